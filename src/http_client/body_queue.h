#pragma once
// The chunks of one streamed response body between the call (the producer, on the client's worker)
// and the consumer pulling them from any thread. Bounded: once it holds kBodyQueueLimit bytes it
// refuses further chunks (the call stops reading) until the consumer has drained it to half.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/client.h"

namespace korvalin::http_client {

inline constexpr std::size_t kBodyQueueLimit = 64 * 1024;

class BodyQueue {
 public:
  // `resume` is called, outside the lock, when a producer that was refused may go on.
  explicit BodyQueue(std::function<void()> resume);

  // Producer side. False: the chunk was not taken and the producer must pause until resumed.
  bool offer(std::string_view chunk);
  // The end of the body, clean (no error) or failed.
  void finish(std::optional<ClientError> error);

  // Consumer side.
  BodyItem pull(std::function<void()> wake);
  // The failure the body ended with, if it did; read it once pull() has answered Error.
  std::optional<ClientError> error() const;
  // The consumer is gone: drop what is queued and anything offered later.
  void close();
  std::size_t buffered_bytes() const;

 private:
  std::function<void()> take_wake_locked();

  mutable std::mutex mutex_;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  bool closed_ = false;
  std::optional<ClientError> error_;
  std::function<void()> wake_;
  const std::function<void()> resume_;
};

}  // namespace korvalin::http_client
