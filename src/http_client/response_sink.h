#pragma once
// Where a call delivers its response. Called on the client's worker only, in this order:
// either on_failure, or on_head, any number of on_data, then on_finish; or, at any point after
// attach, on_cancel and nothing more.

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
  enum class Intake {
    Taken,
    Paused,       // not taken: the call stops reading and offers the bytes again after a resume
    TooLarge,     // the body would pass kMaxWholeBodyBytes: the call fails with a body error
    OverCeiling,  // the body would pass the ceiling whole bodies share: the call fails too
  };
  virtual Intake on_data(std::string_view data) = 0;
  // The body ended, cleanly or with an error.
  virtual void on_finish(std::optional<ClientError> error) = 0;
  // The caller cancelled the call. `error` says so, for a body that was already handed out.
  virtual void on_cancel(ClientError error) = 0;
};

}  // namespace korvalin::http_client
