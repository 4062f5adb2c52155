#pragma once
// Where a transfer delivers its response. Called on the multi strand only, in this order:
// either on_failure, or on_head, any number of on_data, then on_finish.

#include <optional>
#include <string_view>

#include "http_client/client.h"
#include "http_client/transfer_control.h"

namespace korvalin::http_client {

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;

  // Given once, before the transfer starts.
  virtual void attach(TransferControl control) = 0;
  // The call failed before the final response head arrived.
  virtual void on_failure(ClientError error) = 0;
  virtual void on_head(ResponseHead head) = 0;
  // False: the bytes were not taken; libcurl pauses and offers them again after a resume.
  virtual bool on_data(std::string_view data) = 0;
  // The body ended, cleanly or with an error.
  virtual void on_finish(std::optional<ClientError> error) = 0;
};

}  // namespace korvalin::http_client
