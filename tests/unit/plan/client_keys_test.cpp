// Which client a request's key names, which endpoints ask for one, and that the client's
// credentials are gone before planning.

#include "plan/client_keys.h"

#include <gtest/gtest.h>

#include "http_client/basic_auth.h"

namespace korvalin::plan {
namespace {

// Builds a client whose stored key is the hex of the SHA-256 digest of the raw key, so the tables
// can name clients by plain keys while ClientKeys holds only the hashed form; the two optional
// fields stay empty.
ClientConfig client(std::string name, std::string_view key) {
  return ClientConfig{std::move(name), std::nullopt, sha256_hex(sha256(key)), std::nullopt};
}

// Header names and the Bearer scheme match in any letter case, and spaces around a key are
// ignored. A known x-api-key wins even beside an unknown Bearer key. A credential header with no
// usable key gives UNKNOWN, while no credential header at all gives MISSING.
TEST(ClientKeys, IdentifiesTheClientByEitherHeaderForm) {
  const ClientKeys keys({client("alice", "alice-key-1"), client("bob", "bob-key-2")});
  struct Case {
    const char* name;
    http::Headers headers;
    const char* client;  // nullptr: refused
    // Expected refusal code, left empty for rows that name a client.
    std::string_view code;
  };
  const Case cases[] = {
      {"bearer", {{"authorization", "Bearer alice-key-1"}}, "alice", ""},
      {"bearer_scheme_in_any_case", {{"Authorization", "bEaReR bob-key-2"}}, "bob", ""},
      {"bearer_with_spaces_around_the_key", {{"authorization", "Bearer   bob-key-2  "}}, "bob", ""},
      {"x_api_key", {{"x-api-key", "bob-key-2"}}, "bob", ""},
      {"x_api_key_name_in_any_case", {{"X-Api-Key", "alice-key-1"}}, "alice", ""},
      {"unknown_bearer_and_known_x_api_key",
       {{"authorization", "Bearer sk-someone-elses"}, {"x-api-key", "alice-key-1"}}, "alice", ""},
      {"missing", {{"content-type", "application/json"}}, nullptr, "MISSING_CLIENT_KEY"},
      {"unknown_bearer", {{"authorization", "Bearer alice-key-2"}}, nullptr, "UNKNOWN_CLIENT_KEY"},
      {"unknown_x_api_key", {{"x-api-key", "bob-key-"}}, nullptr, "UNKNOWN_CLIENT_KEY"},
      {"key_without_the_bearer_scheme", {{"authorization", "alice-key-1"}}, nullptr, "UNKNOWN_CLIENT_KEY"},
      {"basic_scheme", {{"authorization", "Basic alice-key-1"}}, nullptr, "UNKNOWN_CLIENT_KEY"},
      {"bearer_without_a_key", {{"authorization", "Bearer "}}, nullptr, "UNKNOWN_CLIENT_KEY"},
      {"empty_x_api_key", {{"x-api-key", ""}}, nullptr, "UNKNOWN_CLIENT_KEY"},
      {"key_as_a_query_like_header", {{"api-key", "alice-key-1"}}, nullptr, "MISSING_CLIENT_KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called without the second argument, so a Basic authorization counts as no key, as the
    // basic_scheme row expects.
    auto found = keys.identify(c.headers);
    if (c.client != nullptr) {
      // ASSERT ends the row before value() is read on a failed result; the streamed message is
      // evaluated only when the assertion fails, so error() is read only then.
      ASSERT_TRUE(found.ok()) << found.error().debug();
      EXPECT_EQ(found.value()->name, c.client);
      continue;
    }
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().code(), c.code);
    // Both refusal codes share this one status.
    EXPECT_EQ(found.error().status(), 401);
    // The refusal never repeats what was sent.
    EXPECT_EQ(found.error().display().find("key-"), std::string::npos) << found.error().display();
  }
}

// Basic authentication's password is a key only where a browser comes in (the page), and only
// in that form: the user name is free, and a broken encoding is no key.
TEST(ClientKeys, BasicPasswordOnlyWhereAsked) {
  const ClientKeys keys({client("alice", "alice-key-1")});
  struct Case {
    const char* name;
    std::string authorization;
    bool with_basic;
    bool without_basic;
  };
  // The key as a Basic password is accepted only when that form is asked for, whatever the user
  // name, even an empty one. The key as the user name, a decoded value with no colon, an invalid
  // encoding and padding alone are refused either way. Bearer works either way.
  const Case cases[] = {
      {"user_and_key", http_client::basic_authorization("anyone", "alice-key-1"), true, false},
      {"empty_user", http_client::basic_authorization("", "alice-key-1"), true, false},
      {"key_as_the_user", http_client::basic_authorization("alice-key-1", "x"), false, false},
      {"no_colon", "Basic " + std::string("YWxpY2Uta2V5LTE="), false, false},  // "alice-key-1"
      {"not_base64", "Basic !!!!", false, false},
      {"padding_alone", "Basic ====", false, false},
      {"bearer_either_way", "Bearer alice-key-1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Headers headers{{"authorization", c.authorization}};
    // The second argument turns the Basic password form on (true) or off (false).
    EXPECT_EQ(keys.identify(headers, true).ok(), c.with_basic);
    EXPECT_EQ(keys.identify(headers, false).ok(), c.without_basic);
  }
  EXPECT_TRUE(browser_endpoint(api::Endpoint::Page));
  EXPECT_TRUE(browser_endpoint(api::Endpoint::Summary));
  EXPECT_FALSE(browser_endpoint(api::Endpoint::Stats));
  EXPECT_FALSE(browser_endpoint(api::Endpoint::ChatCompletions));
}

// The second argument of needs_client_key is open_service_routes. Health never needs a key, and
// the API endpoints and Other always do. Stats, Metrics, Page and Summary need one only while
// open_service_routes is false.
TEST(ClientKeys, NeedsAKeyEverywhereButHealthAndOpenServiceRoutes) {
  struct Case {
    api::Endpoint endpoint;
    bool closed;  // open_service_routes: false
    bool open;    // open_service_routes: true
  };
  const Case cases[] = {
      {api::Endpoint::ChatCompletions, true, true}, {api::Endpoint::Responses, true, true},
      {api::Endpoint::Embeddings, true, true},      {api::Endpoint::Completions, true, true},
      {api::Endpoint::Messages, true, true},        {api::Endpoint::CountTokens, true, true},
      {api::Endpoint::Models, true, true},          {api::Endpoint::Other, true, true},
      {api::Endpoint::Health, false, false},        {api::Endpoint::Stats, true, false},
      {api::Endpoint::Metrics, true, false},        {api::Endpoint::Page, true, false},
      {api::Endpoint::Summary, true, false},
  };
  // One row per endpoint: adding an endpoint to api without a row here stops the build.
  static_assert(std::size(cases) == api::kEndpoints);
  for (const Case& c : cases) {
    SCOPED_TRACE(api::endpoint_info(c.endpoint).label);
    EXPECT_EQ(needs_client_key(c.endpoint, false), c.closed);
    EXPECT_EQ(needs_client_key(c.endpoint, true), c.open);
  }
}

// Credential headers are matched by name in any letter case, and every copy goes, four here. The
// rest keep their order, since the whole list is compared.
TEST(ClientKeys, DropsEveryCredentialHeaderAndNothingElse) {
  http::Headers headers{{"Authorization", "Bearer a"},  {"content-type", "application/json"},
                        {"x-api-key", "b"},             {"anthropic-version", "2023-06-01"},
                        {"AUTHORIZATION", "Bearer c"},  {"X-API-KEY", "d"}};
  drop_client_credentials(headers);
  EXPECT_EQ(headers, (http::Headers{{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}}));
}

TEST(ClientKeys, AKeyedCallGoesOnlyWithAConfiguredKey) {
  // Only a key from the upstream's config lets a keyed call go ahead. No credential and a
  // passed-through client credential both get NO_UPSTREAM_KEY, with the model quoted in the
  // displayed text.
  EXPECT_FALSE(keyed_call_refusal(AuthSource::UpstreamConfig, "gpt-x").has_value());
  for (AuthSource source : {AuthSource::None, AuthSource::ClientPassthrough}) {
    auto refusal = keyed_call_refusal(source, "gpt-x");
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->code(), "NO_UPSTREAM_KEY");
    EXPECT_NE(refusal->display().find("'gpt-x'"), std::string::npos);
  }
}

// The upstream call built for a request whose credentials were dropped carries the configured
// key alone, and none where the upstream has none.
TEST(ClientKeys, TheClientKeyNeverReachesTheUpstreamCall) {
  http::Headers headers{{"authorization", "Bearer alice-key-1"}, {"x-api-key", "alice-key-1"}};
  drop_client_credentials(headers);
  EXPECT_TRUE(headers.empty());
  UpstreamTarget keyed{"http://u/v1", "sk-configured", std::nullopt};
  // No client credentials are passed, as for a request whose credentials were dropped, so
  // auth_source follows the target alone: its configured key gives UpstreamConfig, and no key
  // gives None.
  UpstreamCall call = build_upstream_call(keyed, "/responses", "{}", ClientCredentials{});
  EXPECT_EQ(call.auth_source, AuthSource::UpstreamConfig);
  UpstreamTarget bare{"http://u/v1", std::nullopt, std::nullopt};
  UpstreamCall none = build_upstream_call(bare, "/responses", "{}", ClientCredentials{});
  EXPECT_EQ(none.auth_source, AuthSource::None);
  // With no key, the call is then refused as a keyed call.
  EXPECT_TRUE(keyed_call_refusal(none.auth_source, "m").has_value());
}

}  // namespace
}  // namespace korvalin::plan
