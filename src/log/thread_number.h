#pragma once
// A small per-process thread number for log lines: 1 for the first thread that asks, then 2, ...

namespace korvalin::log {

unsigned thread_number();

}  // namespace korvalin::log
