#pragma once
// TLS for the client tests: certificate authorities and server certificates made at test time
// with the openssl command, and a small TLS server that answers every request alike ("ok" unless
// told otherwise).

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvalin::http_client::testing {

// A directory of keys and certificates: two unrelated CAs, and server certificates signed by the
// first one ("trusted") or by the second ("unknown").
class TestPki {
 public:
  TestPki();
  ~TestPki();
  bool ok() const { return ok_; }
  std::string trusted_ca() const { return dir_ + "/ca.pem"; }
  // A certificate for `names` (subjectAltName entries such as "DNS:localhost,IP:127.0.0.1"), with
  // its key in the same file.
  std::string server_cert(const std::string& label, const std::string& names, bool trusted_issuer);

 private:
  bool run(const std::string& command);
  std::string dir_;
  bool ok_ = false;
};

class TlsServer {
 public:
  explicit TlsServer(const std::string& cert_and_key,
                     std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ~TlsServer();
  int port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }
  int requests() const { return requests_.load(); }

 private:
  void serve(int fd);

  std::string pem_;
  std::string answer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Sets an environment variable for the life of the object, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace korvalin::http_client::testing
