#pragma once
// libcurl's multi interface driven by an Asio io_context: one multi handle (and so one
// connection pool) for the process, every multi call made on one strand. libcurl's sockets are
// watched through duplicates of their descriptors, so nothing here ever closes or deregisters a
// descriptor number that libcurl may already have closed and the process reused.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/version.hpp>
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/result.h"

// Whether a descriptor wait started with no other wait pending reports a readiness that already
// holds (Asio's epoll reactor re-registers the descriptor then, from Boost 1.81 on).
#if BOOST_VERSION >= 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define KORVALIN_LEVEL_BASED_WAITS 1
#else
#define KORVALIN_LEVEL_BASED_WAITS 0
#endif

namespace korvalin::http_client {

class Transfer;

class MultiDriver : public std::enable_shared_from_this<MultiDriver> {
 public:
  static Result<std::shared_ptr<MultiDriver>, std::string> create(boost::asio::io_context& io);

  explicit MultiDriver(boost::asio::io_context& io);
  ~MultiDriver();
  MultiDriver(const MultiDriver&) = delete;
  MultiDriver& operator=(const MultiDriver&) = delete;

  // Callable from any thread; the work happens on the strand.
  void start(std::shared_ptr<Transfer> transfer);
  void resume(std::weak_ptr<Transfer> transfer);
  void cancel(std::weak_ptr<Transfer> transfer);

 private:
  struct Watch;

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);

  int watch_socket(CURL* easy, curl_socket_t socket, int what, Watch* known);
  // Ends a transfer whose socket cannot be watched, with `reason` as the failure's detail.
  void abandon(CURL* easy, std::string reason);
  void forget_socket(curl_socket_t socket);
  void retire(Watch& watch);
  void arm(const std::shared_ptr<Watch>& watch);
#if !KORVALIN_LEVEL_BASED_WAITS
  void kick_if_ready(const std::shared_ptr<Watch>& watch);
#endif
  void on_ready(const std::shared_ptr<Watch>& watch, int events);
  void schedule_timeout(long timeout_ms);
  void arm_timer(std::chrono::steady_clock::time_point when);
  void on_timeout();
  void drain_messages();

  boost::asio::io_context& io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer timer_;
  // libcurl names each deadline once, so one that is not yet due must stay covered: `wanted_` is
  // the last one it named, `armed_` when timer_ fires (if it is pending).
  std::optional<std::chrono::steady_clock::time_point> wanted_;
  std::optional<std::chrono::steady_clock::time_point> armed_;
  std::uint64_t timer_generation_ = 0;
  bool timeout_posted_ = false;
  CURLM* multi_ = nullptr;
  bool closing_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace korvalin::http_client
