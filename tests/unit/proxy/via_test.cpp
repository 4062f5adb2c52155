#include "proxy/via.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "proxy/via_client.h"

namespace korvalin::proxy {
namespace {

constexpr const char* kName = "korvalin-0123456789abcdef";

TEST(Via, NamesAreRandomHexOfFixedShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string name = make_via_name();
    ASSERT_EQ(name.size(), 25u) << name;
    EXPECT_TRUE(name.starts_with("korvalin-")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 9), std::string::npos) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(via_entry(kName), "1.1 korvalin-0123456789abcdef");
}

TEST(Via, EntryGoesAfterTheClientsOwnValueOnOneLine) {
  struct Case {
    const char* name;
    http_client::Headers before;
    http_client::Headers after;
  };
  const std::string entry = via_entry(kName);
  const std::vector<Case> cases = {
      {"none: a field of its own", {{"content-type", "application/json"}},
       {{"content-type", "application/json"}, {"via", entry}}},
      {"the client's value first", {{"via", "1.0 fred, 1.1 p.example (Apache/1.1)"}},
       {{"via", "1.0 fred, 1.1 p.example (Apache/1.1), " + entry}}},
      {"spaces around the client's value dropped", {{"via", "  2 edge \t"}}, {{"via", "2 edge, " + entry}}},
      {"an empty value replaced", {{"via", ""}}, {{"via", entry}}},
      {"two lines: the last one carries it", {{"via", "1.0 a"}, {"x", "y"}, {"Via", "1.1 b"}},
       {{"via", "1.0 a"}, {"x", "y"}, {"Via", "1.1 b, " + entry}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_client::Headers headers = c.before;
    append_via(headers, entry);
    EXPECT_EQ(headers, c.after);
  }
}

TEST(Via, LoopIsFoundByReceivedByOnly) {
  struct Case {
    const char* name;
    http::Headers headers;
    bool names;
  };
  const std::vector<Case> cases = {
      {"no via", {{"host", kName}}, false},
      {"own entry", {{"via", "1.1 korvalin-0123456789abcdef"}}, true},
      {"own entry after others", {{"via", "1.0 fred, 2 edge (cache), 1.1 korvalin-0123456789abcdef"}}, true},
      {"own entry before others, with a comment", {{"via", "1.1 korvalin-0123456789abcdef (x, y), 1.1 z"}}, true},
      {"protocol with a name", {{"via", "HTTP/1.1 KORVALIN-0123456789ABCDEF"}}, true},
      {"in a second via line", {{"via", "1.1 a"}, {"via", "1.1 korvalin-0123456789abcdef"}}, true},
      {"another instance", {{"via", "1.1 korvalin-0123456789abcdee"}}, false},
      {"a longer name", {{"via", "1.1 korvalin-0123456789abcdef0"}}, false},
      {"with a port: another listener", {{"via", "1.1 korvalin-0123456789abcdef:8080"}}, false},
      {"only in a comment", {{"via", "1.1 proxy (korvalin-0123456789abcdef)"}}, false},
      {"as the protocol", {{"via", "korvalin-0123456789abcdef other"}}, false},
      {"another header", {{"x-via", "1.1 korvalin-0123456789abcdef"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(via_names(c.headers, kName), c.names);
  }
}

// Records what it is asked to send.
class RecordingClient final : public http_client::Client {
 public:
  void send_streaming(http_client::Request request, std::shared_ptr<CancelSignal>,
                      std::function<void(Result<http_client::StreamedResponse, http_client::ClientError>)>) override {
    sent.push_back(std::move(request));
  }
  void send(http_client::Request request, std::shared_ptr<CancelSignal>,
            std::function<void(Result<http_client::FullResponse, http_client::ClientError>)>) override {
    sent.push_back(std::move(request));
  }
  http_client::ConnectionCounts connection_counts() const override { return {3, 4}; }
  void shut_down() override { shut = true; }

  std::vector<http_client::Request> sent;
  bool shut = false;
};

TEST(ViaClient, EveryCallCarriesTheEntry) {
  auto inner = std::make_shared<RecordingClient>();
  auto client = with_via(inner, "1.1 korvalin-x");
  http_client::Request whole;
  whole.url = "http://a/v1";
  whole.headers = {{"content-type", "application/json"}};
  http_client::Request streamed;
  streamed.url = "http://b/v1";
  streamed.headers = {{"via", "1.0 client"}};
  client->send(whole, nullptr, [](auto) {});
  client->send_streaming(streamed, nullptr, [](auto) {});
  ASSERT_EQ(inner->sent.size(), 2u);
  EXPECT_EQ(inner->sent[0].url, "http://a/v1");
  EXPECT_EQ(inner->sent[0].headers,
            (http_client::Headers{{"content-type", "application/json"}, {"via", "1.1 korvalin-x"}}));
  EXPECT_EQ(inner->sent[1].headers, (http_client::Headers{{"via", "1.0 client, 1.1 korvalin-x"}}));
  EXPECT_EQ(client->connection_counts().idle, 3u);
  client->shut_down();
  EXPECT_TRUE(inner->shut);
}

}  // namespace
}  // namespace korvalin::proxy
