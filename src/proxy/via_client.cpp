/*
 * Wraps an http_client::Client so that each request, streaming or not, gets one fixed via entry
 * through append_via before it goes to the inner client along with its cancel signal and callback.
 * Connection counts and shut-down pass straight through to the inner client. with_via builds the
 * wrapper, which shares ownership of the inner client.
 */
#include "proxy/via_client.h"

#include <utility>

#include "proxy/via.h"

namespace korvalin::proxy {

namespace {

class ViaClient final : public http_client::Client {
 public:
  ViaClient(std::shared_ptr<http_client::Client> inner, std::string entry)
      : inner_(std::move(inner)), entry_(std::move(entry)) {}

  void send_streaming(
      http_client::Request request, std::shared_ptr<CancelSignal> cancel,
      std::function<void(Result<http_client::StreamedResponse, http_client::ClientError>)> done) override {
    append_via(request.headers, entry_);
    inner_->send_streaming(std::move(request), std::move(cancel), std::move(done));
  }

  void send(http_client::Request request, std::shared_ptr<CancelSignal> cancel,
            std::function<void(Result<http_client::FullResponse, http_client::ClientError>)> done) override {
    append_via(request.headers, entry_);
    inner_->send(std::move(request), std::move(cancel), std::move(done));
  }

  http_client::ConnectionCounts connection_counts() const override { return inner_->connection_counts(); }
  void shut_down() override { inner_->shut_down(); }

 private:
  std::shared_ptr<http_client::Client> inner_;
  // Made once when the wrapper is built and appended unchanged to every request.
  std::string entry_;
};

}  // namespace

std::shared_ptr<http_client::Client> with_via(std::shared_ptr<http_client::Client> inner, std::string entry) {
  return std::make_shared<ViaClient>(std::move(inner), std::move(entry));
}

}  // namespace korvalin::proxy
