#pragma once
// While an answer is prepared or streamed, the HTTP/1.1 session reads nothing, yet must notice
// a client that hangs up so the work behind the answer is dropped at once. A peek at the
// socket, taking nothing, tells a departed client from one whose next request is on its way.

namespace korvalin::http {

enum class PeerInput {
  Gone,     // end of stream or a reset
  None,     // nothing to read yet
  Pending,  // bytes wait in the socket: the next request is arriving
};

// Looks at a connected socket without blocking and without taking any byte from it.
PeerInput peek_peer_input(int fd);

}  // namespace korvalin::http
