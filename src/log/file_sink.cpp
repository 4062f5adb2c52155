#include "log/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/console_sink.h"
#include "util/os_error.h"

namespace korvalin::log {
namespace {

// Opens `path` for appending, creating it and its missing directories; -1 and errno on failure.
int open_append(const std::string& path, std::string* cause) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      if (cause) *cause = os_error_text(ec.value());
      return -1;
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && cause) *cause = os_error_text(errno);
  return fd;
}

}  // namespace

std::string FileSink::path_for(const std::string& prefix, Clock::time_point time) {
  std::string path = prefix;
  path.push_back('.');
  append_date(path, time);
  return path;
}

Result<std::unique_ptr<FileSink>, std::string> FileSink::open(std::string prefix,
                                                              Clock::time_point now,
                                                              std::size_t capacity) {
  std::string cause;
  const int fd = open_append(path_for(prefix, now), &cause);
  if (fd < 0) return Err{"initializing rolling file appender failed: " + cause};
  return std::unique_ptr<FileSink>(new FileSink(std::move(prefix), fd, utc_day(now), capacity));
}

FileSink::FileSink(std::string prefix, int fd, std::int64_t day, std::size_t capacity)
    : prefix_(std::move(prefix)),
      fd_(fd),
      day_(day) {
  writer_.emplace(capacity, [this](const std::vector<QueuedLine>& batch) { write_batch(batch); });
}

FileSink::~FileSink() {
  writer_.reset();  // writes what is queued and ends the thread
  ::close(fd_);
}

void FileSink::put(Clock::time_point time, std::string&& line) {
  writer_->push({utc_day(time), std::move(line)});
}

void FileSink::flush() { writer_->flush_for(ConsoleSink::kFlushLimit); }

void FileSink::write_batch(const std::vector<QueuedLine>& batch) {
  std::string& buffer = buffer_;  // kept between batches, so steady logging allocates nothing
  // Consecutive lines of the same day go out in one write.
  buffer.clear();
  for (const auto& line : batch) {
    if (line.day > day_) {
      write_all(fd_, buffer.data(), buffer.size());
      buffer.clear();
      switch_day(line.day);
    }
    buffer += line.text;
  }
  write_all(fd_, buffer.data(), buffer.size());
  if (buffer.capacity() > (1u << 20)) buffer = std::string();
}

void FileSink::switch_day(std::int64_t day) {
  const auto time = Clock::time_point(std::chrono::hours(24 * day));
  const int fd = open_append(path_for(prefix_, time), nullptr);
  // If the new file cannot be opened, keep writing to the old one and try again next line.
  if (fd < 0) return;
  ::close(fd_);
  fd_ = fd;
  day_ = day;
}

}  // namespace korvalin::log
