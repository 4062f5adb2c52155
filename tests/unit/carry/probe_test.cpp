#include "carry/probe.h"

#include <gtest/gtest.h>

namespace korvalin::carry {
namespace {

TEST(ProbeAddress, HostOfTheBaseUrlOnPort443) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v1", "api.example.com:443"},
      {"https://https://api.example.com", "api.example.com:443"},
      {"http://plain.example/v1", "plain.example:443"},
      {"https://host:8443/v1", "host:8443"},
      {"https://[::1]:8443/v1", "[::1]:8443"},
      {"https://[::1]/v1", "[::1]:443"},
      {"HTTPS://caps.example/v1", "HTTPS::443"},
      {"bare-host", "bare-host:443"},
      // Never the user information: it may hold a password.
      {"http://proxyuser:s3cr3t-pw@127.0.0.1:18081/v1", "127.0.0.1:18081"},
      {"https://user@host/v1", "host:443"},
      {"https://host?key=abc", "host:443"},
  };
  for (const auto& [url, address] : cases) EXPECT_EQ(probe_address(url), address) << url;
}

}  // namespace
}  // namespace korvalin::carry
