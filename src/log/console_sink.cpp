/*
 * Lines go to a QueuedWriter, whose thread joins each batch into one write to the descriptor, and
 * a callback formats the WARN line reporting how many lines were dropped. write_all retries
 * partial writes and EINTR, and waits out a full non-blocking descriptor.
 */
#include "log/console_sink.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "log/thread_number.h"

namespace korvalin::log {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A full non-blocking descriptor is polled with no timeout until it takes bytes again, and
      // any other error ends the write.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

ConsoleSink::ConsoleSink(int fd, LineStyle style, std::size_t capacity)
    : fd_(fd),
      writer_(
          capacity, [this](const std::vector<QueuedLine>& batch) { write_batch(batch); },
          [style](std::uint64_t dropped) {
            std::string line;
            append_line(line, style, Clock::now(), Level::Warn, style.thread_id ? thread_number() : 0, "korvalin",
                        fmt::format("{} log lines dropped: standard output did not keep up", dropped));
            return line;
          }) {}

void ConsoleSink::put(Clock::time_point, std::string&& line) { writer_.push({0, std::move(line)}); }

void ConsoleSink::flush() { writer_.flush_for(kFlushLimit); }

void ConsoleSink::write_batch(const std::vector<QueuedLine>& batch) {
  // A whole batch in one write; a failing standard output (closed pipe, full disk) loses the
  // lines, and logging never fails.
  buffer_.clear();
  for (const auto& line : batch) buffer_ += line.text;
  write_all(fd_, buffer_.data(), buffer_.size());
  // A buffer grown past 1 MiB by one large batch is released rather than held for good.
  if (buffer_.capacity() > (1u << 20)) buffer_ = std::string();
}

}  // namespace korvalin::log
