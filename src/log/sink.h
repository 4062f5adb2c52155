#pragma once
// Where formatted log lines go.

#include <string>

#include "log/line_format.h"

namespace korvalin::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // `line` is one whole formatted line ending in '\n'; `time` is the event's time.
  virtual void put(Clock::time_point time, std::string&& line) = 0;
  // Returns once every line put so far has been written.
  virtual void flush() {}
};

}  // namespace korvalin::log
