// The Client implementation: each call becomes an Exchange on the client's worker, over the
// connections of one pool.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <optional>
#include <utility>

#include "http_client/client.h"
#include "http_client/client_core.h"
#include "http_client/client_error_builder.h"
#include "http_client/collecting_sink.h"
#include "http_client/exchange.h"
#include "http_client/request_check.h"
#include "http_client/streaming_sink.h"
#include "http_client/tls_context.h"
#include "log/log.h"

namespace korvalin::http_client {

namespace {

class UpstreamClient final : public Client {
 public:
  UpstreamClient(boost::asio::io_context& io, std::shared_ptr<ClientCore> core)
      : io_(io), core_(std::move(core)) {}

  ~UpstreamClient() override {
    boost::asio::post(core_->executor, [core = core_] {
      core->pool->close_all();
      core->deadlines->clear();
    });
  }

  void send_streaming(Request request, std::shared_ptr<CancelSignal> cancel,
                      std::function<void(Result<StreamedResponse, ClientError>)> done) override {
    run(std::move(request), cancel, std::make_shared<StreamingSink>(io_, std::move(done)));
  }

  void send(Request request, std::shared_ptr<CancelSignal> cancel,
            std::function<void(Result<FullResponse, ClientError>)> done) override {
    run(std::move(request), cancel,
        std::make_shared<CollectingSink>(io_, std::move(done), core_->settings.whole_bodies));
  }

  ConnectionCounts connection_counts() const override { return core_->pool->counts(); }
  void shut_down() override {
    core_->pool->shut_down();
    core_->deadlines->clear();
  }

 private:
  void run(Request request, const std::shared_ptr<CancelSignal>& cancel,
           std::shared_ptr<ResponseSink> sink) {
    if (cancel && cancel->fired()) return;  // the caller is gone already: nothing is sent
    auto url = parsed(request.url);
    std::optional<std::string> fault;
    if (!url) {
      fault = std::move(url).error();
    } else {
      fault = find_header_fault(request.headers);
    }
    if (fault) {
      // Refused before anything was sent; still reported asynchronously, like every other outcome.
      boost::asio::post(core_->executor, [sink, error = make_refused_error(request.url, std::move(*fault))]() mutable {
        sink->on_failure(std::move(error));
      });
      return;
    }
    auto exchange = std::make_shared<Exchange>(core_, std::move(request), std::move(url).value(), sink);
    TransferControl control{exchange, core_->executor};
    sink->attach(control);
    // Dispatched: on the worker's own thread the call starts here and now rather than after a
    // trip through the queue (and the poll of the sockets that comes with each queued handler).
    // Every outcome still reaches the sink's caller through a post, never from inside this call.
    boost::asio::dispatch(core_->executor, [exchange] { exchange->start(); });
    // Subscribed after the start was dispatched, so that a cancel (carried out on the same
    // worker) always finds the call started.
    if (cancel) cancel->subscribe([control] { control.cancel(); });
  }

  // Calls go to the same few URLs call after call: the last one parsed is kept, and a call to
  // it copies the parts instead of parsing the text again. Used on the worker's thread only.
  Result<Url, std::string> parsed(const std::string& text) {
    if (last_parsed_ && text == last_text_) return *last_parsed_;
    auto url = parse_url(text);
    if (url) {
      last_text_ = text;
      last_parsed_ = url.value();
    }
    return url;
  }

  boost::asio::io_context& io_;
  std::shared_ptr<ClientCore> core_;
  std::string last_text_;
  std::optional<Url> last_parsed_;
};

}  // namespace

Result<std::shared_ptr<Client>, std::string> make_client(boost::asio::io_context& io,
                                                         const Settings& settings) {
  auto core = std::make_shared<ClientCore>(ClientCore{
      io.get_executor(), settings, nullptr, nullptr, nullptr,
      read_proxy_env([](const char* name) -> const char* { return std::getenv(name); })});
  core->pool = std::make_shared<Pool>(core->executor, std::chrono::seconds(settings.idle_timeout_secs),
                                      settings.max_idle_per_host);
  core->deadlines = std::make_shared<DeadlineList>(core->executor);
  for (const std::string& proxy : unsupported_proxies(core->proxy_env)) {
    log::warn(log::kServer,
              "Proxy variable {} names a scheme the upstream client cannot use (only http:// proxies); "
              "calls it covers will fail to connect",
              proxy);
  }
  return std::shared_ptr<Client>(std::make_shared<UpstreamClient>(io, std::move(core)));
}

}  // namespace korvalin::http_client
