/*
 * Tests the Host check: which Host values count as loopback, and how a HostPolicy combines that
 * with a list of allowed hosts. The policy's first field turns the check on or off. Listed hosts
 * match without regard to case, and a listed port must match, unless it is the scheme's default
 * port.
 */
#include "http/host_check.h"

#include <gtest/gtest.h>

namespace korvalin::http {
namespace {

TEST(HostCheck, LoopbackNames) {
  for (const char* yes : {"localhost", "LOCALHOST:8080", "localhost.", "127.0.0.1", "127.0.0.1:8080",
                          "127.1.2.3:1", "[::1]", "[::1]:8080"}) {
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  }
  // Rejected: loopback text used only as a prefix or a port, an octet over 255, three octets,
  // another IPv6 address, an unclosed bracket, a bad port and an empty value.
  for (const char* no : {"evil.example", "localhost.evil.example", "127.0.0.1.evil.example", "128.0.0.1",
                         "127.0.0.256", "127.0.0", "[::2]", "[::1", "localhost:80a", "", "0.0.0.0",
                         "evil.example:127.0.0.1"}) {
    EXPECT_FALSE(is_loopback_host(no)) << no;
  }
}

TEST(HostCheck, PolicyDecides) {
  // With the check on, an empty list still lets loopback names through.
  const HostPolicy loopback{true, {}};
  const HostPolicy listed{true, {"devbox.lan", "proxy.example:9000", "plain.example:80", "front.example:443"}};
  const HostPolicy off{false, {}};
  struct Case {
    const HostPolicy& policy;
    std::optional<std::string_view> host;
    bool allowed;
  };
  const Case cases[] = {
      {loopback, "127.0.0.1:8080", true},
      {loopback, "evil.example", false},
      {loopback, "evil.example:8080", false},
      {loopback, std::nullopt, true},  // HTTP/1.0 without Host: not a browser
      {listed, "devbox.lan:8080", true},
      {listed, "DEVBOX.LAN", true},
      {listed, "proxy.example:9000", true},
      {listed, "proxy.example:9001", false},
      {listed, "evil.example", false},
      {listed, "localhost:8080", true},
      // Written with the scheme's own port: the Host a browser sends for it has none.
      {listed, "plain.example", true},
      {listed, "plain.example:80", true},
      {listed, "plain.example:8080", false},
      {listed, "front.example", true},
      {listed, "front.example:443", true},
      {listed, "front.example:80", false},
      {listed, "proxy.example", false},
      {off, "evil.example", true},
  };
  // A missing Host prints as "(none)" so a failure shows which case broke.
  for (const Case& c : cases) EXPECT_EQ(host_allowed(c.policy, c.host), c.allowed) << c.host.value_or("(none)");
}

}  // namespace
}  // namespace korvalin::http
