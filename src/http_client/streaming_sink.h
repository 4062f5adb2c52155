#pragma once
// Delivers a response as soon as its head is complete, with the body streamed through a
// bounded queue. Serves send_streaming.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

#include "http_client/body_queue.h"
#include "http_client/response_sink.h"

namespace korvalin::http_client {

class StreamingSink final : public ResponseSink {
 public:
  using Done = std::function<void(Result<StreamedResponse, ClientError>)>;

  StreamingSink(boost::asio::io_context& io, Done done);

  void attach(TransferControl control) override;
  void on_failure(ClientError error) override;
  void on_head(ResponseHead head) override;
  Intake on_data(std::string_view data) override;
  void on_finish(std::optional<ClientError> error) override;
  void on_cancel(ClientError error) override;

 private:
  boost::asio::io_context& io_;
  Done done_;
  TransferControl control_;
  std::shared_ptr<BodyQueue> queue_;
};

}  // namespace korvalin::http_client
