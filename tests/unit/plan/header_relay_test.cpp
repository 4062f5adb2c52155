// What crosses korvalin in headers on the forwarded APIs, in each direction.

#include "plan/header_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace korvalin::plan {
namespace {

using Headers = http_client::Headers;

// Exact, case-sensitive name match, which is enough because every header name in these tests is
// lower case.
bool has(const Headers& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return true;
  }
  return false;
}

// Dropped from the client's headers: hop-by-hop ones (x-hop too, because connection names it),
// content-length, content-type and expect, cookie, origin and referer, accept-encoding, both
// credentials, the x-korvalin- header, and any value holding CR, LF or another control byte.
TEST(HeaderRelay, ClientHeadersForwardedOrKept) {
  const Headers client = {
      {"host", "127.0.0.1:8080"},
      {"connection", "keep-alive, x-hop"},
      {"x-hop", "named by connection"},
      {"keep-alive", "timeout=5"},
      {"te", "trailers"},
      {"trailer", "x-t"},
      {"transfer-encoding", "chunked"},
      {"upgrade", "h2c"},
      {"proxy-authorization", "Basic eDp5"},
      {"content-length", "12"},
      {"content-type", "application/json; charset=utf-8"},
      {"expect", "100-continue"},
      {"cookie", "session=1"},
      {"origin", "http://localhost:3000"},
      {"referer", "http://localhost:3000/page"},
      {"accept-encoding", "gzip, br"},
      {"authorization", "Bearer client"},
      {"x-api-key", "client-key"},
      {"x-korvalin-bypass", "true"},
      {"x-stainless-os", "Linux"},
      {"user-agent", "Anthropic/JS 1.10.0"},
      {"anthropic-beta", "a,b"},
      {"x-claude-code-session-id", "s-1"},
      {"originator", "codex_exec"},
      {"session-id", "abc"},
      {"openai-organization", "org"},
      {"x-bad", "split\r\nx-evil: 1"},
      {"x-ctl", std::string("a\x01z")},
      {"accept", "application/json"},
  };
  const Headers expected = {
      {"x-stainless-os", "Linux"}, {"user-agent", "Anthropic/JS 1.10.0"}, {"anthropic-beta", "a,b"},
      {"x-claude-code-session-id", "s-1"}, {"originator", "codex_exec"}, {"session-id", "abc"},
      {"openai-organization", "org"}, {"accept", "application/json"},
  };
  // The whole list is compared, so the kept headers must stay in the client's order.
  EXPECT_EQ(client_headers_to_forward(client, false), expected);
  // A configured user agent takes the client's place.
  EXPECT_FALSE(has(client_headers_to_forward(client, true), "user-agent"));
}

// On a whole answer, content-type, cache-control and the retry, request-id, rate-limit and timing
// headers go through. Hop-by-hop ones, content-length, proxy-authenticate, set-cookie, the CORS
// header, x-korvalin- names and values with CR, LF or NUL are dropped.
TEST(HeaderRelay, UpstreamHeadersRelayedOrDropped) {
  const Headers upstream = {
      {"content-type", "application/json"},
      {"content-length", "42"},
      {"connection", "close, x-hop"},
      {"x-hop", "1"},
      {"transfer-encoding", "chunked"},
      {"keep-alive", "timeout=5"},
      {"proxy-authenticate", "Basic"},
      {"set-cookie", "__cf_bm=1"},
      {"access-control-allow-origin", "https://evil.example"},
      {"x-korvalin-request-id", "forged"},
      {"cache-control", "no-store"},
      {"retry-after", "2"},
      {"x-should-retry", "false"},
      {"request-id", "req_1"},
      {"anthropic-ratelimit-requests-remaining", "9"},
      {"x-ratelimit-remaining-tokens", "100"},
      {"openai-processing-ms", "12"},
      {"x-split", "a\r\nx-evil: 1"},
      {"x-nul", std::string("a\0b", 3)},
      {"vary", "accept-encoding"},
  };
  const Headers relayed = {
      {"retry-after", "2"}, {"x-should-retry", "false"}, {"request-id", "req_1"},
      {"anthropic-ratelimit-requests-remaining", "9"}, {"x-ratelimit-remaining-tokens", "100"},
      {"openai-processing-ms", "12"}, {"vary", "accept-encoding"},
  };
  Headers whole = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
  whole.insert(whole.end(), relayed.begin(), relayed.end());
  // Both sides are sorted, so only which headers arrive is checked, not the order
  // add_upstream_headers appends them in.
  std::sort(whole.begin(), whole.end());

  http::Headers out;
  add_upstream_headers(upstream, false, out);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, whole);

  // On an event stream the stream headers are korvalin's own.
  http::Headers stream;
  // With the stream flag set, content-type and cache-control are left out as well, leaving only
  // the relayed set.
  add_upstream_headers(upstream, true, stream);
  std::sort(stream.begin(), stream.end());
  Headers expected = relayed;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stream, expected);
}

TEST(HeaderRelay, WholeAnswerKeepsItsContentTypeOrIsJson) {
  // relayed_response keeps an upstream content-type as it is, even on an error page, and appends
  // application/json after the other headers when there is none.
  http::Response html = relayed_response(502, {{"content-type", "text/html"}}, "<html>");
  EXPECT_EQ(html.headers, (Headers{{"content-type", "text/html"}}));
  EXPECT_EQ(html.body, "<html>");
  http::Response bare = relayed_response(200, {{"x-request-id", "r"}}, "{}");
  EXPECT_EQ(bare.headers, (Headers{{"x-request-id", "r"}, {"content-type", "application/json"}}));
}

// Only a 2xx status streams. The media type matches in any case with parameters ignored, a 200
// with no content-type counts as a stream, and any other type does not.
TEST(HeaderRelay, EventStreamOnlyForA2xxStream) {
  const struct {
    int status;
    Headers headers;
    bool stream;
  } cases[] = {
      {200, {{"content-type", "text/event-stream"}}, true},
      {200, {{"content-type", "Text/Event-Stream; charset=utf-8"}}, true},
      {200, {}, true},
      {200, {{"content-type", "application/json"}}, false},
      {429, {{"content-type", "text/event-stream"}}, false},
      {500, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_event_stream(c.status, c.headers), c.stream) << c.status;
}

TEST(HeaderRelay, RequestIdOfEitherStyle) {
  // x-request-id is preferred over request-id whatever their order; with neither, the result is
  // empty.
  EXPECT_EQ(upstream_request_id({{"request-id", "req_a"}, {"x-request-id", "x"}}), "x");
  EXPECT_EQ(upstream_request_id({{"request-id", "req_a"}}), "req_a");
  EXPECT_FALSE(upstream_request_id({{"x-other", "1"}}));
}

}  // namespace
}  // namespace korvalin::plan
