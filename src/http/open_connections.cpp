/*
 * Each OpenConnection adds one to a process-wide atomic on construction and subtracts one on
 * destruction. Relaxed order suffices because nothing else depends on it.
 */
#include "http/open_connections.h"

#include <atomic>

namespace korvalin::http {

namespace {
std::atomic<std::size_t> open_count{0};
}  // namespace

OpenConnection::OpenConnection() { open_count.fetch_add(1, std::memory_order_relaxed); }
OpenConnection::~OpenConnection() { open_count.fetch_sub(1, std::memory_order_relaxed); }

std::size_t open_connections() { return open_count.load(std::memory_order_relaxed); }

}  // namespace korvalin::http
