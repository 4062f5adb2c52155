#include "proxy/own_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin::proxy {
namespace {

http::BindAddress listening_on(const std::string& text) { return http::parse_bind_address(text).value(); }

TEST(OwnAddress, WhichUrlsReachTheListener) {
  struct Case {
    const char* bind;
    const char* url;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080/v1", true},
      {"127.0.0.1:8080", "https://127.0.0.1:8080/v1", true},
      {"127.0.0.1:8080", "http://localhost:8080/v1", true},
      {"127.0.0.1:8080", "http://LocalHost.:8080/v1/chat/completions", true},
      {"127.0.0.1:8080", "http://api.localhost:8080/v1", true},
      {"127.0.0.1:8080", "http://user:pw@127.0.0.1:8080/v1", true},
      {"127.0.0.1:8080", "http://[::ffff:127.0.0.1]:8080/v1", true},
      {"127.0.0.1:8080", "http://127.0.0.1:8081/v1", false},  // another port
      {"127.0.0.1:8080", "http://127.0.0.2:8080/v1", false},  // not listened on
      {"127.0.0.1:8080", "http://[::1]:8080/v1", false},      // the other family
      {"127.0.0.1:8080", "http://notlocalhost:8080/v1", false},
      {"127.0.0.1:8080", "http://localhost.example:8080/v1", false},
      {"127.0.0.1:80", "http://localhost/v1", true},          // the scheme's own port
      {"127.0.0.1:443", "https://127.0.0.1/v1", true},
      {"127.0.0.1:443", "http://127.0.0.1/v1", false},
      {"[::1]:8080", "http://[::1]:8080/v1", true},
      {"[::1]:8080", "http://localhost:8080/v1", true},
      {"[::1]:8080", "http://127.0.0.1:8080/v1", false},
      {"0.0.0.0:8080", "http://127.0.0.5:8080/v1", true},
      {"0.0.0.0:8080", "http://0.0.0.0:8080/v1", true},
      {"0.0.0.0:8080", "http://localhost:8080/v1", true},
      {"0.0.0.0:8080", "http://[::1]:8080/v1", false},
      {"0.0.0.0:8080", "http://192.0.2.7:8080/v1", false},    // names are not resolved, nor
                                                               // interface addresses listed
      {"[::]:8080", "http://127.0.0.1:8080/v1", true},
      {"[::]:8080", "http://[::1]:8080/v1", true},
      {"192.0.2.7:8080", "http://192.0.2.7:8080/v1", true},
      {"192.0.2.7:8080", "http://localhost:8080/v1", false},
      {"192.0.2.7:8080", "http://127.0.0.1:8080/v1", false},
      {"127.0.0.1:0", "http://127.0.0.1:80/v1", false},       // a port picked by the system
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " " + c.url);
    EXPECT_EQ(reaches_listener(http_client::parse_url(c.url).value(), listening_on(c.bind)), c.reaches);
  }
}

TEST(OwnAddress, RefusalNamesTheFirstKeyAndMasksThePassword) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* message;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {}, nullptr},
      {"default upstream", [](Config& c) { c.server.upstream_url = "http://localhost:8080/v1"; },
       "server.upstream_url (http://localhost:8080/v1) is this proxy's own address (server.bind 127.0.0.1:8080): "
       "its calls would come back to it"},
      {"an upstream entry, password masked",
       [](Config& c) {
         c.upstreams.push_back({"ok", "https://api.example/v1", {}, {}, {}, {}});
         c.upstreams.push_back({"self", "http://me:secret@127.0.0.1:8080/v1", {}, {}, {}, {}});
       },
       "upstreams[self] url (http://me:***@127.0.0.1:8080/v1) is this proxy's own address (server.bind "
       "127.0.0.1:8080): its calls would come back to it"},
      {"the local model", [](Config& c) { c.llm.endpoint = "http://127.0.0.1:8080/v1/chat/completions"; },
       "llm.endpoint (http://127.0.0.1:8080/v1/chat/completions) is this proxy's own address (server.bind "
       "127.0.0.1:8080): its calls would come back to it"},
      {"the default upstream first",
       [](Config& c) {
         c.llm.endpoint = "http://127.0.0.1:8080/v1/chat/completions";
         c.server.upstream_url = "http://127.0.0.1:8080/v1";
       },
       "server.upstream_url (http://127.0.0.1:8080/v1) is this proxy's own address (server.bind 127.0.0.1:8080): "
       "its calls would come back to it"},
      {"a URL that does not parse is left to the call", [](Config& c) { c.server.upstream_url = "localhost:8080"; },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.change(config);
    auto result = refuse_calls_to_self(config, listening_on(config.server.bind));
    if (c.message == nullptr) {
      EXPECT_TRUE(result.ok());
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ConfigError::Kind::Validation);
    EXPECT_EQ(result.error().message, c.message);
  }
}

}  // namespace
}  // namespace korvalin::proxy
