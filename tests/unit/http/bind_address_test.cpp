#include "http/bind_address.h"

#include <gtest/gtest.h>

namespace korvalin::http {
namespace {

TEST(BindAddress, LiteralAddressesParseAndPrintInStandardForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:9000", "0.0.0.0:9000"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:0", "[::]:0"},
      {"[0:0:0:0:0:0:0:1]:65535", "[::1]:65535"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_bind_address(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed->to_string(), expected);
  }
  auto v6 = parse_bind_address("[::1]:8080");
  EXPECT_TRUE(v6->v6);
  EXPECT_EQ(v6->port, 8080);
}

TEST(BindAddress, AnythingButALiteralAddressIsRefused) {
  for (const char* text : {"localhost:8080", "example.com:80", "127.0.0.1", "127.0.0.1:", ":8080",
                           "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1:80 ",
                           " 127.0.0.1:80", "::1:8080", "[::1]", "[::1]8080", "[127.0.0.1]:80",
                           "1.2.3:80", "01.2.3.4:80", "256.0.0.1:80", "", "[::1%eth0]:80"}) {
    auto parsed = parse_bind_address(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), "invalid socket address syntax") << text;
  }
}

}  // namespace
}  // namespace korvalin::http
