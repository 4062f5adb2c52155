/*
 * Reads the clock once per event, so the line's timestamp and the time given to the sink agree;
 * the thread number is taken only when it is shown.
 */
#include "log/logger.h"

#include "log/thread_number.h"

namespace korvalin::log {

void Logger::write(Level level, std::string_view target, std::string_view message) {
  const auto time = now_();
  std::string line;
  line.reserve(80 + target.size() + message.size());
  append_line(line, style_, time, level, style_.thread_id ? thread_number() : 0, target, message);
  sink_->put(time, std::move(line));
}

}  // namespace korvalin::log
