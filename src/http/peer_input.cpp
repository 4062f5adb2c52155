/*
 * Peeks one byte without blocking; the byte stays queued for the next read.
 */
#include "http/peer_input.h"

#include <sys/socket.h>

#include <cerrno>

namespace korvalin::http {

PeerInput peek_peer_input(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeerInput::Pending;
  if (n == 0) return PeerInput::Gone;
  // An interrupted call counts as no input yet; any other error counts as gone.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeerInput::None;
  return PeerInput::Gone;
}

}  // namespace korvalin::http
