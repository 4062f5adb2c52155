// The Client implementation: each call becomes a Transfer run by the process's one MultiDriver.

#include <boost/asio/post.hpp>

#include <mutex>
#include <utility>

#include "http_client/client.h"
#include "http_client/collecting_sink.h"
#include "http_client/multi_driver.h"
#include "http_client/streaming_sink.h"
#include "http_client/transfer.h"

namespace korvalin::http_client {

namespace {

class CurlClient final : public Client {
 public:
  CurlClient(boost::asio::io_context& io, Settings settings, std::shared_ptr<MultiDriver> driver)
      : io_(io), settings_(settings), driver_(std::move(driver)) {}

  void send_streaming(Request request, std::shared_ptr<CancelSignal> cancel,
                      std::function<void(Result<StreamedResponse, ClientError>)> done) override {
    run(std::move(request), cancel, std::make_shared<StreamingSink>(io_, std::move(done)));
  }

  void send(Request request, std::shared_ptr<CancelSignal> cancel,
            std::function<void(Result<FullResponse, ClientError>)> done) override {
    run(std::move(request), cancel, std::make_shared<CollectingSink>(io_, std::move(done)));
  }

 private:
  void run(Request request, const std::shared_ptr<CancelSignal>& cancel,
           std::shared_ptr<ResponseSink> sink) {
    if (cancel && cancel->fired()) return;  // the caller is gone already: nothing is sent
    auto transfer = Transfer::create(std::move(request), settings_, sink);
    if (!transfer) {
      // Refused before libcurl saw it; still reported asynchronously, like every other outcome.
      boost::asio::post(io_, [sink, error = std::move(transfer).error()]() mutable {
        sink->on_failure(std::move(error));
      });
      return;
    }
    TransferControl control{driver_, transfer.value()};
    sink->attach(control);
    driver_->start(std::move(transfer).value());
    // Subscribed after the start was queued, so that a cancel (carried out on the same strand)
    // always finds the transfer started.
    if (cancel) cancel->subscribe([control] { control.cancel(); });
  }

  boost::asio::io_context& io_;
  const Settings settings_;
  std::shared_ptr<MultiDriver> driver_;
};

Result<void, std::string> init_libcurl() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Err{std::string(curl_easy_strerror(rc))};
  return {};
}

}  // namespace

Result<std::shared_ptr<Client>, std::string> make_client(boost::asio::io_context& io,
                                                         const Settings& settings) {
  if (auto init = init_libcurl(); !init) return Err{std::move(init).error()};
  auto driver = MultiDriver::create(io);
  if (!driver) return Err{std::move(driver).error()};
  return std::shared_ptr<Client>(std::make_shared<CurlClient>(io, settings, std::move(driver).value()));
}

}  // namespace korvalin::http_client
