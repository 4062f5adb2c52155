#pragma once
// How many client connections are open now, for the metrics. A connection holds one
// OpenConnection from its first byte to its close; the transport keeps the count and knows
// nothing of who reads it.

#include <cstddef>

namespace korvalin::http {

class OpenConnection {
 public:
  OpenConnection();
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
};

// The number of OpenConnection objects alive; safe to call from any thread.
std::size_t open_connections();

}  // namespace korvalin::http
