#pragma once
// One logger: a filter, a line style and a sink. The process-wide logger of log.h is one of
// these; tests build their own with a capturing sink and a fixed clock.

#include <memory>
#include <string_view>

#include "log/filter.h"
#include "log/line_format.h"
#include "log/sink.h"

namespace korvalin::log {

class Logger {
 public:
  using Now = Clock::time_point (*)();

  Logger(Filter filter, LineStyle style, std::unique_ptr<Sink> sink, Now now = &Clock::now)
      : filter_(std::move(filter)), style_(style), sink_(std::move(sink)), now_(now) {}

  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  // Formats and hands over one event; the caller has checked enabled().
  void write(Level level, std::string_view target, std::string_view message);
  void flush() { sink_->flush(); }

 private:
  Filter filter_;
  LineStyle style_;
  std::unique_ptr<Sink> sink_;
  Now now_;
};

}  // namespace korvalin::log
