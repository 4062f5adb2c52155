#pragma once

#include <chrono>

namespace korvalin::carry {

// Seconds since `start` as log lines print them (one decimal of a single-precision value).
inline float seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace korvalin::carry
