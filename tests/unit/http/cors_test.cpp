#include "http/cors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvalin::http {
namespace {

constexpr const char* kAllowed = "http://localhost:5173";
constexpr const char* kOther = "https://evil.example";

// Allows kAllowed; answers on /stats are for allowed origins only; a route answering on
// /local marks its answer so.
Handler app(int* inner_calls = nullptr) {
  CorsPolicy policy;
  policy.origin_allowed = [](std::string_view origin) { return origin == kAllowed; };
  policy.allowed_only_path = [](std::string_view path) { return path == "/stats"; };
  return with_cors(
      [inner_calls](Request request, Respond respond) {
        if (inner_calls) ++*inner_calls;
        if (request.path == "/local") respond = for_allowed_origins(std::move(respond));
        respond(Response::json(200, "{}"));
      },
      std::move(policy));
}

Response call(const Handler& handler, std::string method, std::string path, std::optional<std::string> origin) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  if (origin) request.headers.emplace_back("origin", *origin);
  std::optional<Response> out;
  handler(std::move(request), [&](Response r) { out = std::move(r); });
  EXPECT_TRUE(out);
  return out.value_or(Response{});
}

TEST(Cors, AllowOriginNamesOnlyAllowedOriginsWhereTheAnswerIsNotOpen) {
  struct Case {
    const char* path;
    std::optional<std::string> origin;
    std::optional<std::string> allow;  // the access-control-allow-origin sent, if any
  };
  const std::vector<Case> cases = {
      {"/open", std::nullopt, "*"},
      {"/open", kOther, "*"},
      {"/open", kAllowed, "*"},
      {"/stats", std::nullopt, std::nullopt},
      {"/stats", kOther, std::nullopt},
      {"/stats", kAllowed, kAllowed},
      {"/local", std::nullopt, std::nullopt},
      {"/local", kOther, std::nullopt},
      {"/local", kAllowed, kAllowed},
  };
  const Handler handler = app();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " from " + c.origin.value_or("no origin"));
    const Response r = call(handler, "POST", c.path, c.origin);
    EXPECT_EQ(find_header(r.headers, "access-control-allow-origin"), c.allow);
    EXPECT_EQ(find_header(r.headers, "vary"), kVaryValue);
    EXPECT_EQ(r.body, "{}");
  }
}

TEST(Cors, PreflightFollowsThePathAndNeverReachesARoute) {
  struct Case {
    const char* path;
    std::optional<std::string> origin;
    std::optional<std::string> allow;
  };
  const std::vector<Case> cases = {
      {"/open", kOther, "*"},
      {"/local", kOther, "*"},  // the path does not tell: the route decides on the call itself
      {"/stats", kAllowed, kAllowed},
      {"/stats", kOther, std::nullopt},
      {"/stats", std::nullopt, std::nullopt},
  };
  int inner_calls = 0;
  const Handler handler = app(&inner_calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " from " + c.origin.value_or("no origin"));
    const Response r = call(handler, "OPTIONS", c.path, c.origin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    Headers expected;
    if (c.allow) {
      expected = {{"access-control-allow-origin", *c.allow},
                  {"access-control-allow-methods", "GET,POST,OPTIONS"},
                  {"access-control-allow-headers", "*"}};
    }
    expected.emplace_back("vary", kVaryValue);
    EXPECT_EQ(r.headers, expected);
  }
  EXPECT_EQ(inner_calls, 0);
}

TEST(Cors, WithoutAPolicyOnlyOpenAnswersAreNamed) {
  const Handler handler = with_cors([](Request request, Respond respond) {
    if (request.path == "/local") respond = for_allowed_origins(std::move(respond));
    respond(Response::text(200, "x"));
  });
  EXPECT_EQ(find_header(call(handler, "GET", "/open", kAllowed).headers, "access-control-allow-origin"), "*");
  EXPECT_EQ(find_header(call(handler, "GET", "/local", kAllowed).headers, "access-control-allow-origin"),
            std::nullopt);
}

}  // namespace
}  // namespace korvalin::http
