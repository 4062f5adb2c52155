// https against a TLS server whose certificates are made at test time: the peer is verified
// against the trust store (here SSL_CERT_FILE, as OpenSSL reads it) and the URL's host name.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "client_harness.h"
#include "tls_server.h"

namespace korvalin::http_client::testing {
namespace {

TEST(ClientTls, VerifiesTheChainAndTheHostName) {
  TestPki pki;
  ASSERT_TRUE(pki.ok());
  const ScopedEnv trust("SSL_CERT_FILE", pki.trusted_ca());
  struct Case {
    const char* name;
    std::string names;  // in the server certificate
    bool trusted_issuer;
    const char* host;   // in the URL
    bool ok;
    const char* detail;  // the failure's particular cause
  };
  const Case cases[] = {
      {"good certificate, by name", "DNS:localhost", true, "localhost", true, ""},
      {"good certificate, by address", "IP:127.0.0.1", true, "127.0.0.1", true, ""},
      {"another host name", "DNS:other.example", true, "localhost", false,
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {"another address", "DNS:localhost", true, "127.0.0.1", false,
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"unknown CA", "DNS:localhost", false, "localhost", false,
       "SSL certificate problem: unable to get local issuer certificate"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pem = pki.server_cert("srv" + std::to_string(index++), c.names, c.trusted_issuer);
    ASSERT_FALSE(pem.empty());
    TlsServer server(pem);
    ClientHarness harness;
    const std::string url = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/v1";
    for (int call = 0; call < 2; ++call) {
      auto result = harness.send(post(url));
      ASSERT_TRUE(result.has_value());
      ASSERT_EQ(result->ok(), c.ok);
      if (c.ok) {
        EXPECT_EQ(result->value().body, "ok");
        continue;
      }
      const ClientError& e = result->error();
      EXPECT_TRUE(e.connect);
      EXPECT_EQ(e.description, "error sending request for url (" + url + ")");
      EXPECT_EQ(e.causes, (std::vector<std::string>{"SSL peer certificate or SSH remote key was not OK", c.detail}));
    }
    // The second call went over the first call's connection.
    EXPECT_EQ(server.handshakes(), c.ok ? 1 : 0);
    EXPECT_EQ(server.requests(), c.ok ? 2 : 0);
  }
}

TEST(ClientTls, HandshakeWithAPlainServerIsAConnectError) {
  // A server that answers whatever arrives with plain HTTP and closes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread plain([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  });
  ClientHarness harness;
  auto result = harness.send(post("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1"));
  plain.join();
  ::close(listener);
  ASSERT_TRUE(result.has_value() && !result->ok());
  EXPECT_TRUE(result->error().connect);
  ASSERT_EQ(result->error().causes.size(), 2u);
  EXPECT_EQ(result->error().causes[0], "SSL connect error");
  EXPECT_TRUE(result->error().causes[1].starts_with("OpenSSL SSL_connect: ")) << result->error().causes[1];
}

}  // namespace
}  // namespace korvalin::http_client::testing
