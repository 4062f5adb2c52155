#pragma once
// A tiny scripted HTTP/1.1 server for the client tests: it records each request it receives and
// lets the test's handler answer it byte by byte, pause, cut the connection, or never answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvalin::http_client::testing {

using namespace std::chrono_literals;

// Generous bound on every wait of the tests: only there so a fault shows as a failure, not a hang.
inline constexpr auto kPatience = 20s;

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  int connection = 0;  // index of the TCP connection it arrived on, from 0

  bool has_header(std::string_view name) const;
  std::string header(std::string_view name) const;
};

// A one-shot signal between threads.
class Gate {
 public:
  void open();
  bool wait(std::chrono::milliseconds limit = kPatience);
  bool is_open();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The server's turn: the handler's view of one request on its connection, and its answer.
class ServerTurn {
 public:
  ServerTurn(int fd, ReceivedRequest request) : fd_(fd), request_(std::move(request)) {}

  const ReceivedRequest& request() const { return request_; }
  // The connection's socket, for a handler that relays it elsewhere (a CONNECT tunnel).
  int fd() const { return fd_; }
  // Writes all bytes, blocking while the peer does not read. False once the peer is gone.
  bool send(std::string_view bytes);
  std::size_t bytes_sent() const { return sent_; }
  // Close the connection once the handler returns.
  void close_after() { close_ = true; }
  bool closing() const { return close_; }
  // Waits until the peer closes the connection, discarding anything it sends.
  bool wait_peer_close(std::chrono::milliseconds limit = kPatience);

 private:
  int fd_;
  ReceivedRequest request_;
  std::size_t sent_ = 0;
  bool close_ = false;
};

class ScriptServer {
 public:
  using Handler = std::function<void(ServerTurn&)>;

  explicit ScriptServer(Handler handler);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "/v1/chat/completions") const;
  std::vector<ReceivedRequest> requests() const;
  int connections() const { return connections_.load(); }

  // A complete response with a body and Content-Length.
  static std::string response(int status, std::string_view reason, std::string_view body,
                              std::string_view extra_headers = "");

 private:
  void accept_loop();
  void serve(int fd, int index);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port();

}  // namespace korvalin::http_client::testing
