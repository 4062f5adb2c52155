#include "plan/origin_check.h"

#include <gtest/gtest.h>

namespace korvalin::plan {
namespace {

TEST(OriginCheck, DefaultsAllowLoopbackPagesOnAnyPort) {
  const auto defaults = default_allowed_origins();
  for (const char* yes : {"http://localhost", "http://localhost:3000", "https://127.0.0.1:8443", "http://[::1]:5173",
                          "HTTP://LOCALHOST:3000"}) {
    EXPECT_TRUE(origin_allowed(defaults, yes)) << yes;
  }
  for (const char* no : {"https://evil.example", "http://localhost.evil.example", "http://127.0.0.1.evil.example:80",
                         "null", "file://", "http://localhost@evil.example", ""}) {
    EXPECT_FALSE(origin_allowed(defaults, no)) << no;
  }
}

TEST(OriginCheck, ConfiguredEntries) {
  const std::vector<std::string> listed{"https://tool.example", "http://app.example:8080"};
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://tool.example", true},  {"https://tool.example:444", true},
      {"http://tool.example", false},  {"http://app.example:8080", true},
      {"http://app.example:8081", false}, {"http://app.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_allowed(listed, c.origin), c.allowed) << c.origin;
  // An entry written with its scheme's own port allows what a browser sends: no port.
  const std::vector<std::string> default_ports{"http://plain.example:80", "https://secure.example:443"};
  const Case defaults[] = {
      {"http://plain.example", true},        {"http://plain.example:80", true},
      {"http://plain.example:8080", false},  {"https://plain.example", false},
      {"https://secure.example", true},      {"HTTPS://SECURE.EXAMPLE", true},
      {"https://secure.example:443", true},  {"http://secure.example", false},
      {"https://secure.example:80", false},
  };
  for (const Case& c : defaults) EXPECT_EQ(origin_allowed(default_ports, c.origin), c.allowed) << c.origin;
  // Ports are not swapped between schemes.
  EXPECT_FALSE(origin_allowed({"http://a.example:443"}, "https://a.example"));
  EXPECT_FALSE(origin_allowed({"https://a.example:80"}, "http://a.example"));
  EXPECT_TRUE(origin_allowed({"*"}, "https://evil.example"));
  EXPECT_TRUE(origin_allowed({"*"}, "null"));
  EXPECT_FALSE(origin_allowed({}, "http://localhost"));
}

}  // namespace
}  // namespace korvalin::plan
