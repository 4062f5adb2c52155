/*
 * Keeps one process-wide Logger. init builds it under a mutex and publishes it with a release
 * store, and every other call reads it with an acquire load, so a caller sees either no logger or
 * a fully built one.
 */
#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "log/console_sink.h"
#include "log/file_sink.h"
#include "log/logger.h"
#include "log/thread_number.h"

namespace korvalin::log {
namespace {

// Installed once and never destroyed: worker threads and the file writer may log or write
// until the very end of the process.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

Result<void, std::string> init(const Options& options) {
  static std::mutex init_mutex;
  std::lock_guard lock(init_mutex);
  // The mutex makes this check and the store below one step, so two concurrent calls cannot both
  // install a logger.
  if (g_logger.load(std::memory_order_acquire) != nullptr) {
    return Err{std::string("failed to set global default subscriber")};
  }
  thread_number();

  // Thread ids are printed only when logging to the console, not to a file.
  const LineStyle style{options.colour, !options.file.has_value()};
  std::unique_ptr<Sink> sink;
  if (options.file) {
    auto file = FileSink::open(*options.file, Clock::now());
    if (!file) return Err{std::move(file).error()};
    sink = std::move(file).value();
  } else {
    sink = std::make_unique<ConsoleSink>(STDOUT_FILENO, style);
  }
  g_logger.store(new Logger(Filter::from_expression(options.filter), style, std::move(sink)),
                 std::memory_order_release);
  return {};
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) {
    logger->write(level, target, message);
  }
}

void flush() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->flush();
}

}  // namespace korvalin::log
