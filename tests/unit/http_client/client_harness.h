#pragma once
// A running client for the tests: an io_context served by one thread, as a worker's loop is (the
// client's handlers keep no strand), and blocking helpers that wait (with a generous bound) for
// the client's callbacks, pulling bodies from the test's own thread as a session would.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http_client/client.h"
#include "script_server.h"

namespace korvalin::http_client::testing {

class ClientHarness {
 public:
  explicit ClientHarness(Settings settings = {}) : guard_(io_.get_executor()) {
    auto made = make_client(io_, settings);
    EXPECT_TRUE(made.ok());
    if (made) client_ = std::move(made).value();
    threads_.emplace_back([this] { io_.run(); });
  }
  ~ClientHarness() {
    client_.reset();
    guard_.reset();
    io_.stop();
    for (std::thread& t : threads_) t.join();
  }

  Client& client() { return *client_; }

  std::optional<Result<FullResponse, ClientError>> send(Request request) {
    auto promise = std::make_shared<std::promise<Result<FullResponse, ClientError>>>();
    auto future = promise->get_future();
    client_->send(std::move(request), nullptr, [promise](Result<FullResponse, ClientError> result) {
      promise->set_value(std::move(result));
    });
    if (future.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  std::optional<Result<StreamedResponse, ClientError>> stream(Request request) {
    auto promise = std::make_shared<std::promise<Result<StreamedResponse, ClientError>>>();
    auto future = promise->get_future();
    client_->send_streaming(std::move(request), nullptr,
                            [promise](Result<StreamedResponse, ClientError> result) {
                              promise->set_value(std::move(result));
                            });
    if (future.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::shared_ptr<Client> client_;
  std::vector<std::thread> threads_;
};

// The next item that is not NotReady, waiting for the wake-up in between. A NotReady result
// means the wake-up never came.
inline BodyItem next_item(Body& body) {
  for (;;) {
    auto woken = std::make_shared<Gate>();
    BodyItem item = body.pull([woken] { woken->open(); });
    if (item.kind != BodyItem::Kind::NotReady) return item;
    if (!woken->wait()) return item;
  }
}

// Everything up to the end of the body, and the way it ended.
struct Drained {
  std::vector<std::string> chunks;
  BodyItem last;
  std::optional<ClientError> error;  // what the body reports once it has ended
  std::string joined() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

inline Drained drain(Body& body) {
  Drained out;
  for (;;) {
    BodyItem item = next_item(body);
    if (item.kind != BodyItem::Kind::Chunk) {
      out.last = std::move(item);
      out.error = body.error();
      return out;
    }
    out.chunks.push_back(std::move(item.data));
  }
}

inline Request post(std::string url, std::string body = "{}") {
  Request r;
  r.url = std::move(url);
  r.headers = {{"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

}  // namespace korvalin::http_client::testing
