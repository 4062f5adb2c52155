// The redirect decision: which answers are followed, how the next request looks, when the chain
// stops, and which headers are credentials that stay with the first origin.

#include <gtest/gtest.h>

#include "http_client/redirect.h"

namespace korvalin::http_client {
namespace {

// Unwraps the parse result without checking it, so every literal passed here must be a valid URL.
Url url(const char* text) { return parse_url(text).value(); }

// The table sets status against method and limit. 301, 302 and 303 turn a non-GET into a GET, and
// 307 and 308 keep the method. 300 is followed without conversion. A missing Location, a status
// outside the redirect codes, or a limit of 0 yields NotARedirect.
TEST(DecideRedirect, FollowsOrHandsOn) {
  const Url first = url("https://api.example.com/v1/chat");
  struct Case {
    int status;
    const char* location;  // nullptr: no Location
    bool is_get;
    // The limit on hops; 0 switches following off, so even a valid 302 is handed on as the answer.
    long max;
    bool follows;
    // Whether the next request is sent as a GET.
    bool as_get;
    const char* next;
  };
  const Case cases[] = {
      {301, "/moved", false, 10, true, true, "https://api.example.com/moved"},
      {302, "/moved", false, 10, true, true, "https://api.example.com/moved"},
      {303, "/moved", false, 10, true, true, "https://api.example.com/moved"},
      {307, "/moved", false, 10, true, false, "https://api.example.com/moved"},
      {308, "/moved", false, 10, true, false, "https://api.example.com/moved"},
      {308, "/moved", true, 10, true, true, "https://api.example.com/moved"},  // a GET stays a GET
      {300, "/moved", false, 10, true, false, "https://api.example.com/moved"},
      {302, "https://other.example/x", false, 10, true, true, "https://other.example/x"},  // another origin
      {307, "//other.example/x", false, 10, true, false, "https://other.example/x"},  // keeps https
      {302, nullptr, false, 10, false, false, ""},
      {200, "/moved", false, 10, false, false, ""},
      {404, "/moved", false, 10, false, false, ""},
      {302, "/moved", false, 0, false, false, ""},  // following is off: the 302 is the answer
  };
  for (const Case& c : cases) {
    // Tags each failure with status and location, "-" for none, since rows are otherwise
    // indistinguishable in the output.
    SCOPED_TRACE(testing::Message() << c.status << " " << (c.location ? c.location : "-"));
    // A nullptr becomes an empty optional, so decide_redirect sees no Location header rather than
    // an empty one.
    const auto location = c.location ? std::optional<std::string_view>(c.location) : std::nullopt;
    // The first and current URL are the same and no hop has been followed yet (the 0), so only
    // status, Location, method and limit vary.
    const RedirectDecision d = decide_redirect(c.status, location, {first, first, c.is_get, 0, c.max});
    const auto* hop = std::get_if<RedirectHop>(&d);
    // ASSERT, not EXPECT: hop is dereferenced below whenever a follow is expected.
    ASSERT_EQ(hop != nullptr, c.follows);
    if (!hop) {
      // An answer that is not followed must be NotARedirect, not a RedirectRefusal; a missing
      // Location or a zero limit hands the response on instead of failing the call.
      EXPECT_TRUE(std::holds_alternative<NotARedirect>(d));
      continue;
    }
    EXPECT_EQ(hop->as_get, c.as_get);
    EXPECT_EQ(hop->url.absolute(), c.next);
  }
}

TEST(DecideRedirect, CredentialsStayWithTheFirstOrigin) {
  const Url first = url("https://api.example.com/v1");
  const Url elsewhere = url("https://cdn.example.com/x");
  const Url plain = url("http://api.example.com/v1");
  struct Case {
    // References to the Url locals above; the table must not outlive them.
    const Url& first;
    const Url& current;
    const char* location;
    bool credentials;
  };
  const Case cases[] = {
      {first, first, "/same", true},
      {first, first, "https://API.example.com:443/same", true},
      {first, first, "https://cdn.example.com/x", false},
      {first, first, "https://api.example.com:8443/x", false},  // another port
      {plain, plain, "https://api.example.com/x", false},       // another scheme
      {plain, plain, "http://api.example.com:80/x", true},
      {first, elsewhere, "https://api.example.com/back", true},  // back at the first origin
      {first, elsewhere, "/on", false},                          // still elsewhere
  };
  for (const Case& c : cases) {
    // With one hop followed and a limit of 10, the limit never interferes here.
    const RedirectDecision d = decide_redirect(302, c.location, {c.first, c.current, false, 1, 10});
    ASSERT_TRUE(std::holds_alternative<RedirectHop>(d)) << c.location;
    EXPECT_EQ(std::get<RedirectHop>(d).send_credentials, c.credentials) << c.location;
  }
}

// Each row must give a RedirectRefusal with an exact code and detail. With 10 hops followed and a
// limit of 10, the next hop is TooManyRedirects. Schemes other than http(s) are
// UnsupportedProtocol, and an unparsable location is UrlMalformed. Any https to http step is
// refused, judged from the current URL rather than the first.
TEST(DecideRedirect, StopsTheChain) {
  const Url plain = url("http://h/");
  const Url secure = url("https://h/");
  const Url plain_start = url("http://start.example/");
  constexpr const char* kDowngrade = "refused a redirect from https to http";
  struct Case {
    const Url& first;
    const Url& current;
    const char* location;
    // Hops already taken; 10 equals the limit passed below, which triggers the first row.
    long followed;
    FailureCode code;
    const char* detail;
  };
  const Case cases[] = {
      {plain, plain, "/again", 10, FailureCode::TooManyRedirects, "Maximum (10) redirects followed"},
      {plain, plain, "ftp://h/file", 0, FailureCode::UnsupportedProtocol, "Protocol \"ftp\" not supported or disabled"},
      {plain, plain, "file:///etc/passwd", 0, FailureCode::UnsupportedProtocol,
       "Protocol \"file\" not supported or disabled"},
      {plain, plain, "http://[::1/", 0, FailureCode::UrlMalformed,
       "the redirect's location is an invalid URL: bad IPv6 address"},
      // From https to plain http, whatever the origin: what the request carries would go in clear.
      {secure, secure, "http://h/x", 0, FailureCode::UnsupportedProtocol, kDowngrade},
      {secure, secure, "HTTP://elsewhere.example:8080/x", 0, FailureCode::UnsupportedProtocol, kDowngrade},
      {secure, secure, "http://h:443/x", 0, FailureCode::UnsupportedProtocol, kDowngrade},
      // An http call that went over to https does not come back down either.
      {plain_start, secure, "http://start.example/", 1, FailureCode::UnsupportedProtocol, kDowngrade},
  };
  for (const Case& c : cases) {
    const RedirectDecision d = decide_redirect(302, c.location, {c.first, c.current, false, c.followed, 10});
    const auto* refusal = std::get_if<RedirectRefusal>(&d);
    // Stops the row before refusal is dereferenced when the call did not refuse.
    ASSERT_NE(refusal, nullptr) << c.location;
    EXPECT_EQ(refusal->code, c.code) << c.location;
    EXPECT_EQ(refusal->detail, c.detail) << c.location;
  }
}

// Without marks, authorization, proxy-authorization, cookie and x-api-key are credentials,
// compared case-insensitively. Marked names extend the set, also case-insensitively. Whole names
// must match, so "x-api-keys" and "authorization2" are not credentials.
TEST(IsCredentialHeader, TheUsualOnesAndThoseMarked) {
  const std::vector<std::string> none;
  const std::vector<std::string> marked = {"X-Goog-Api-Key", "api-key"};
  struct Case {
    const char* name;
    bool unmarked;     // a credential with nothing marked
    bool with_marked;  // a credential with `marked`
  };
  const Case cases[] = {
      {"authorization", true, true},  {"Authorization", true, true}, {"proxy-authorization", true, true},
      {"cookie", true, true},         {"COOKIE", true, true},        {"x-api-key", true, true},
      {"X-Api-Key", true, true},      {"x-goog-api-key", false, true}, {"API-KEY", false, true},
      {"content-type", false, false}, {"anthropic-version", false, false}, {"x-api-keys", false, false},
      {"authorization2", false, false}, {"user-agent", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_credential_header(c.name, none), c.unmarked) << c.name;
    EXPECT_EQ(is_credential_header(c.name, marked), c.with_marked) << c.name;
  }
}

}  // namespace
}  // namespace korvalin::http_client
