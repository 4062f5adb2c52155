/*
 * Provides TLS fixtures for the client tests. TestPki makes a temporary directory and uses the
 * openssl command-line tool to create two self-signed EC authorities, then signs server
 * certificates with either one. TlsServer listens on an ephemeral loopback port, accepts on one
 * thread and serves each connection on its own worker: it completes a handshake with the given PEM
 * and answers every request head with the fixed answer. ScopedEnv sets an environment variable for
 * its lifetime, then restores the old value or its absence.
 */
#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace korvalin::http_client::testing {

TestPki::TestPki() {
  char pattern[] = "/tmp/kv-pki-XXXXXX";
  // mkdtemp fills in the XXXXXX in place; on failure dir_ stays empty, so the destructor removes
  // nothing.
  if (!::mkdtemp(pattern)) return;
  dir_ = pattern;
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Both authorities get unencrypted P-256 keys valid two days; && stops at the first failing
  // command, so ok_ holds only if both succeed.
  ok_ = run("openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=kv-test-ca") &&
        run("openssl req -x509 " + key + " -keyout other.key -out other.pem -days 2 -subj /CN=kv-other-ca");
}

TestPki::~TestPki() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool TestPki::run(const std::string& command) {
  // Runs in dir_ through the shell with output discarded; true only on exit status 0.
  return std::system(("cd " + dir_ + " && (" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// names is subjectAltName text in openssl syntax; trusted_issuer picks the "ca" or "other"
// authority. Returns the combined PEM path, or an empty string on failure.
std::string TestPki::server_cert(const std::string& label, const std::string& names, bool trusted_issuer) {
  const std::string ca = trusted_issuer ? "ca" : "other";
  const bool made =
      run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + label +
          ".key -out " + label + ".csr -subj /CN=" + label) &&
      run("printf 'subjectAltName=" + names + "' > " + label + ".ext") &&
      run("openssl x509 -req -in " + label + ".csr -CA " + ca + ".pem -CAkey " + ca +
          ".key -CAcreateserial -days 2 -extfile " + label + ".ext -out " + label + ".crt") &&
      run("cat " + label + ".crt " + label + ".key > " + label + ".pem");
  return made ? dir_ + "/" + label + ".pem" : std::string();
}

TlsServer::TlsServer(const std::string& cert_and_key, std::string answer)
    : pem_(cert_and_key), answer_(std::move(answer)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listen_fd_, 16);
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Only the acceptor thread touches workers_ until the destructor joins it.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

TlsServer::~TlsServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (std::thread& worker : workers_) worker.join();
}

// One connection: handshake, then the answer for every request head (requests carry small bodies that
// arrive with their head), until the client closes.
void TlsServer::serve(int fd) {
  // A fresh context per connection. Load errors are printed but the handshake is still attempted.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(context, pem_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, pem_.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
  }
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  // The 5-second receive timeout keeps SSL_read from blocking forever on a silent client, so the
  // destructor's joins finish.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    std::string received;
    char chunk[4096];
    for (;;) {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
      // A head ends at CRLFCRLF; the clear drops anything after it in the same read.
      if (received.find("\r\n\r\n") == std::string::npos) continue;
      received.clear();
      ++requests_;
      SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  ::close(fd);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // getenv's result is copied into old_ before setenv can overwrite the storage it points to.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace korvalin::http_client::testing
