#include "http_client/streaming_sink.h"

#include <boost/asio/post.hpp>

#include <utility>

#include "http_client/stream_body.h"

namespace korvalin::http_client {

StreamingSink::StreamingSink(boost::asio::io_context& io, Done done)
    : io_(io), done_(std::move(done)) {}

void StreamingSink::attach(TransferControl control) { control_ = std::move(control); }

// The caller's callback runs on the io_context, never inside the client's own handlers.
void StreamingSink::on_failure(ClientError error) {
  if (!done_) return;
  boost::asio::post(io_, [done = std::exchange(done_, nullptr), error = std::move(error)]() mutable {
    done(Err{std::move(error)});
  });
}

void StreamingSink::on_head(ResponseHead head) {
  if (!done_) return;
  queue_ = std::make_shared<BodyQueue>([control = control_] { control.resume(); });
  StreamedResponse response{std::move(head), std::make_unique<StreamBody>(queue_, control_)};
  boost::asio::post(io_, [done = std::exchange(done_, nullptr),
                          response = std::move(response)]() mutable {
    done(std::move(response));
  });
}

ResponseSink::Intake StreamingSink::on_data(std::string_view data) {
  return !queue_ || queue_->offer(data) ? Intake::Taken : Intake::Paused;
}

void StreamingSink::on_finish(std::optional<ClientError> error) {
  if (queue_) queue_->finish(std::move(error));
}

// Before the head: the caller hears nothing. After it: a body still being read ends with the
// error, so that a consumer waiting for it is not left waiting.
void StreamingSink::on_cancel(ClientError error) {
  done_ = nullptr;
  if (queue_) queue_->finish(std::move(error));
}

}  // namespace korvalin::http_client
