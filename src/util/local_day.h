#pragma once
// The local calendar day a moment falls on, without glibc's time zone lock on every call:
// localtime_r takes a process-wide lock, so a worker that asked it per request would contend
// with every other. A LocalDay asks it once per quarter of an hour of UTC (every time zone's
// offset changes only on a quarter hour) and adds the offset it got meanwhile. One per thread.

#include <cstdint>
#include <ctime>

namespace korvalin {

class LocalDay {
 public:
  // Days since 1970-01-01 of the local date of `t` (seconds since the epoch).
  std::int64_t day_of(std::time_t t);

 private:
  std::int64_t quarter_ = -1;  // the quarter hour since the epoch the offset was read for
  std::int64_t offset_ = 0;    // seconds east of UTC then
};

}  // namespace korvalin
