#pragma once
// The process-wide logger: one line per event with UTC time, level, (console only) thread id,
// target and message. Formatting happens only for events the filter lets through.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "log/level.h"
#include "util/result.h"

namespace korvalin::log {

inline constexpr std::string_view kMain = "korvalin";
inline constexpr std::string_view kServer = "korvalin::server";
inline constexpr std::string_view kConfig = "korvalin::config";
inline constexpr std::string_view kGuard = "korvalin::guard";

struct Options {
  std::string filter;                // filter expression, e.g. "info,korvalin::server=debug"
  bool colour = true;
  std::optional<std::string> file;   // daily-rotated file prefix; console when absent
};

// Installs the logger once. Fails with "initializing rolling file appender failed: …" when the
// log file or its directory cannot be created, and with "failed to set global default
// subscriber" when a logger is already installed. The calling thread becomes ThreadId(01)
// unless another thread logged before.
Result<void, std::string> init(const Options& options);

// False for every event until init() has run.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
// Returns once every line logged so far has been written out.
void flush();

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  emit(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace korvalin::log
