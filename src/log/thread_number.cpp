/*
 * Each thread takes the next counter value on its first call and keeps it afterwards.
 */
#include "log/thread_number.h"

#include <atomic>

namespace korvalin::log {

unsigned thread_number() {
  static std::atomic<unsigned> next{1};
  thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace korvalin::log
