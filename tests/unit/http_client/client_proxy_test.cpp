// Calls through an HTTP proxy named by the environment: absolute-form requests, CONNECT tunnels
// for https, credentials, no_proxy, and proxy schemes the client cannot speak.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_harness.h"
#include "tls_server.h"

namespace korvalin::http_client::testing {
namespace {

std::string local(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Copies bytes both ways between the proxy's client and `port` until either side closes.
void tunnel_to(ServerTurn& ex, int port) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  ex.send("HTTP/1.1 200 Connection established\r\n\r\n");
  pollfd fds[2] = {{ex.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
  char chunk[16384];
  for (bool open = true; open && ::poll(fds, 2, 5000) > 0;) {
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      open = n > 0 && ::send(fds[1 - i].fd, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
    }
  }
  ::close(upstream);
  ex.close_after();
}

TEST(ClientProxy, PlainCallsGoInAbsoluteFormWithProxyCredentials) {
  ScriptServer proxy([](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", "via proxy")); });
  const ScopedEnv variable("http_proxy", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port()));
  ClientHarness harness;
  for (int i = 0; i < 2; ++i) {
    // The upstream's name is never resolved here: the proxy does that.
    auto result = harness.send(post("http://upstream.invalid:9/v1/chat?x=1"));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().debug;
    EXPECT_EQ(result->value().body, "via proxy");
  }
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "http://upstream.invalid:9/v1/chat?x=1");
  EXPECT_EQ(requests[0].header("host"), "upstream.invalid:9");
  EXPECT_EQ(requests[0].header("proxy-authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(proxy.connections(), 1);
}

// A call to this machine never goes through a proxy: one elsewhere would reach its own loopback
// (which variables a call to another host follows is proxy_env_test's).
TEST(ClientProxy, LoopbackUpstreamIsReachedDirectlyWhateverTheVariablesSay) {
  const std::string nowhere = local(closed_port());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;
  };
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", nowhere}}},
      {"all_proxy", {{"all_proxy", nowhere}}},
      {"a scheme the client cannot speak", {{"all_proxy", "socks5://127.0.0.1:9"}}},
      {"no_proxy names the address", {{"http_proxy", nowhere}, {"no_proxy", "example.com,127.0.0.1"}}},
      {"NO_PROXY is *", {{"all_proxy", nowhere}, {"NO_PROXY", "*"}}},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", nowhere}}},
      {"HTTPS_PROXY is for https only", {{"HTTPS_PROXY", nowhere}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", "direct")); });
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.vars) env.push_back(std::make_unique<ScopedEnv>(name, value));
    ClientHarness harness;
    auto result = harness.send(post(server.url()));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().debug;
    EXPECT_EQ(result->value().body, "direct");
    EXPECT_EQ(server.requests().at(0).target, "/v1/chat/completions");
  }
}

TEST(ClientProxy, HttpsGoesThroughAConnectTunnel) {
  TestPki pki;
  ASSERT_TRUE(pki.ok());
  // A name the client never resolves (the proxy does): a loopback one would not be tunnelled.
  const std::string pem = pki.server_cert("tunnelled", "DNS:upstream.invalid", true);
  ASSERT_FALSE(pem.empty());
  TlsServer upstream(pem);
  ScriptServer proxy([&](ServerTurn& ex) {
    if (ex.request().method == "CONNECT") tunnel_to(ex, upstream.port());
  });
  const ScopedEnv trust("SSL_CERT_FILE", pki.trusted_ca());
  const ScopedEnv variable("HTTPS_PROXY", "http://u:p@127.0.0.1:" + std::to_string(proxy.port()));
  ClientHarness harness;
  const std::string url = "https://upstream.invalid:" + std::to_string(upstream.port()) + "/v1";
  for (int i = 0; i < 2; ++i) {
    auto result = harness.send(post(url));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().debug;
    EXPECT_EQ(result->value().body, "ok");
  }
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);  // one tunnel carried both calls
  EXPECT_EQ(requests[0].target, "upstream.invalid:" + std::to_string(upstream.port()));
  EXPECT_EQ(requests[0].header("proxy-authorization"), "Basic dTpw");
  EXPECT_EQ(upstream.handshakes(), 1);
  EXPECT_EQ(upstream.requests(), 2);
}

TEST(ClientProxy, RefusedTunnelIsAConnectError) {
  ScriptServer proxy([](ServerTurn& ex) {
    ex.send(ScriptServer::response(403, "Forbidden", "no"));
    ex.close_after();
  });
  const ScopedEnv variable("https_proxy", local(proxy.port()));
  ClientHarness harness;
  auto result = harness.send(post("https://upstream.invalid/v1"));
  ASSERT_TRUE(result.has_value() && !result->ok());
  EXPECT_TRUE(result->error().connect);
  EXPECT_EQ(result->error().causes, (std::vector<std::string>{"Failure when receiving data from the peer",
                                                              "CONNECT tunnel failed, response 403"}));
}

TEST(ClientProxy, UnsupportedProxySchemeFailsEachCallAndNeverGoesDirect) {
  ScriptServer server([](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", "direct")); });
  const std::string socks = "socks5://user:secret@127.0.0.1:" + std::to_string(server.port());
  const ScopedEnv variable("all_proxy", socks);
  ClientHarness harness;
  // Not a loopback name, which would go direct whatever the variables say; going direct to this
  // one would fail to resolve it, with another cause.
  const std::string url = "http://upstream.invalid:" + std::to_string(server.port()) + "/v1";
  for (int i = 0; i < 2; ++i) {
    auto result = harness.stream(post(url));
    ASSERT_TRUE(result.has_value() && !result->ok());
    const ClientError& e = result->error();
    EXPECT_TRUE(e.connect);
    EXPECT_EQ(e.causes, (std::vector<std::string>{
                            "Couldn't connect to server",
                            "Unsupported proxy scheme for 'socks5://user:***@127.0.0.1:" +
                                std::to_string(server.port()) + "'"}));
  }
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace korvalin::http_client::testing
