#pragma once
// Connection-level limits shared by the HTTP/1.1 and HTTP/2 sides.

#include <chrono>
#include <cstddef>

#include "util/body_limit.h"

namespace korvalin::http {

// The largest request body kept for a handler; a longer one is flagged, not kept.
using korvalin::kMaxBodyBytes;
// Request bodies held by the whole process at once, every connection of both protocols
// together: those being received and those handed to a handler that still holds its request.
// Past it a new body, or more of one, is refused rather than kept (see BodyBudget).
inline constexpr std::size_t kMaxBufferedBodiesBytes = 256 << 20;
// Spare bytes reserved after a body so the JSON parser can read it in place.
inline constexpr std::size_t kBodyPadding = 64;
// HTTP/1.1 request line plus header fields, however many reads they arrive in; the same bound
// holds for the last chunk of a chunked body with its trailer fields.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// One chunk-size line of a chunked body, extensions included, counted with the line end that
// closes the previous chunk's data.
inline constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;
// The most an HTTP/1.1 connection holds of what it received and has not parsed: what the codec
// may wait on (below kMaxHeaderBytes) and one read.
inline constexpr std::size_t kMaxReadBuffer = kMaxHeaderBytes + 16 * 1024;
// What one socket write gathers at most, about: the frames of every answer that has bytes ready
// go out together up to this, and a streamed body is pulled no further ahead of its client.
inline constexpr std::size_t kWriteBatchBytes = 64 * 1024;
// A connection that sends nothing while no request of it is in progress is closed after this.
// Requests in progress and responses being written have no time limit.
inline constexpr std::chrono::seconds kIdleTimeout{300};
// After answering a request whose body was not read, unread input is read and dropped this long before
// the socket is closed, so that the client gets the answer instead of a reset.
inline constexpr std::chrono::seconds kLingerTimeout{2};

}  // namespace korvalin::http
