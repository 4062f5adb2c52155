#pragma once
// Collects a whole response body, up to kMaxWholeBodyBytes and within the ceiling all whole
// bodies share, before handing the response on. Serves send.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>

#include "http_client/response_sink.h"

namespace korvalin::http_client {

class CollectingSink final : public ResponseSink {
 public:
  using Done = std::function<void(Result<FullResponse, ClientError>)>;

  // `ceiling` may be null: then only kMaxWholeBodyBytes bounds the body.
  CollectingSink(boost::asio::io_context& io, Done done, std::shared_ptr<MemoryCeiling> ceiling);

  void attach(TransferControl control) override;
  void on_failure(ClientError error) override;
  void on_head(ResponseHead head) override;
  Intake on_data(std::string_view data) override;
  void on_finish(std::optional<ClientError> error) override;
  void on_cancel(ClientError error) override;

 private:
  boost::asio::io_context& io_;
  Done done_;
  FullResponse response_;
};

}  // namespace korvalin::http_client
