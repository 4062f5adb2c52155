#include "script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace korvalin::http_client::testing {

namespace {

// ASCII-only lower-casing, so stored names can be compared with lower-case literals.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips spaces and tabs at both ends and a trailing CR; "  10\r" becomes "10".
std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Reads one request (head and Content-Length body) from `fd`, keeping surplus bytes in `buffer`.
bool read_request(int fd, std::string& buffer, ReceivedRequest& out) {
  char chunk[16384];
  std::size_t head_end;
  // Reads until the blank line ending the head; a closed peer or an error (recv of 0 or less) ends
  // with false.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head = buffer.substr(0, head_end);
  // Bytes past the head stay in buffer: they are the body or the next request on this connection.
  buffer.erase(0, head_end + 4);

  // The head excludes its final CRLFCRLF, so with no header lines line_end is npos and the field
  // loop is skipped.
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  out.method = request_line.substr(0, first_space);
  // "GET /v1 HTTP/1.1" gives method "GET" and target "/v1".
  out.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  std::size_t content_length = 0;
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    // The last line has no CRLF inside head, so npos takes it to the end.
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                              : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
    if (out.headers.back().first == "content-length") {
      // A non-numeric value parses as 0, reading the body as empty; a later Content-Length line
      // replaces an earlier one.
      content_length = std::strtoull(out.headers.back().second.c_str(), nullptr, 10);
    }
  }
  while (buffer.size() < content_length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  out.body = buffer.substr(0, content_length);
  // Leaves any surplus for the next read_request on the same connection.
  buffer.erase(0, content_length);
  return true;
}

}  // namespace

// Exact comparison: callers must pass lower-case names.
bool ReceivedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& field) { return field.first == name; });
}

// Returns the first match, or an empty string, which cannot be told apart from an empty value; use
// has_header for that.
std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (field.first == name) return field.second;
  }
  return {};
}

void Gate::open() {
  {
    // The flag is set under the lock before notifying, so a waiter checking the predicate cannot
    // miss it.
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate form covers spurious wakeups and an open() that came before wait; false only on
  // timeout.
  return cv_.wait_for(lock, limit, [this] { return open_; });
}

bool Gate::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

bool ServerTurn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may write only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent_ += static_cast<std::size_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ServerTurn::wait_peer_close(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Polls in 50 ms slices so the deadline is rechecked.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is an orderly close and a negative value an error; both count as the peer gone. Data
    // read is discarded.
    if (n <= 0) return true;
  }
  return false;
}

ScriptServer::ScriptServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the choice back.
  address.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listen_fd_, 64);
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, after port_ is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptServer::~ScriptServer() {
  // The listening socket is shut down to make accept4 fail. The acceptor is joined before workers_
  // is walked so the vector stops growing.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    // Unblocks workers waiting in recv.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
  // Closed only after the joins, so no worker uses a descriptor number already reused.
  for (int fd : open_fds_) ::close(fd);
}

std::string ScriptServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> ScriptServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string ScriptServer::response(int status, std::string_view reason, std::string_view body,
                                   std::string_view extra_headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  // Each extra header must end in CRLF, since the text is pasted between the status line and
  // Content-Length.
  text += extra_headers;
  // response(200, "OK", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  return text;
}

void ScriptServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Connections are numbered from 0 in accept order.
    const int index = connections_++;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    // The worker is registered under the lock, so the destructor's shutdown pass sees its
    // descriptor.
    workers_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

void ScriptServer::serve(int fd, int index) {
  std::string buffer;
  for (;;) {
    ReceivedRequest request;
    if (!read_request(fd, buffer, request)) break;
    request.connection = index;
    {
      std::lock_guard lock(mutex_);
      // Logged before the handler runs, so requests() shows it even while the handler blocks.
      requests_.push_back(request);
    }
    ServerTurn turn(fd, std::move(request));
    handler_(turn);
    if (turn.closing()) break;
  }
  // Shut down rather than close: the destructor may still shut this descriptor down.
  ::shutdown(fd, SHUT_RDWR);
}

// Binds port 0 for a free port, then closes the socket, so nothing listens there.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace korvalin::http_client::testing
