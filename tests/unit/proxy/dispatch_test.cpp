/*
 * Drives the handler built by make_app, and handlers wrapped by http::with_cors, through whole
 * requests and checks the status, headers and body that come back. A handler takes a Request and a
 * respond callback; the call helper invokes it synchronously and captures the single response. The
 * tests cover exact-path routing regardless of method, preflight answered by the CORS wrapper
 * alone, allowed origins for the service endpoints, plain-text refusals of chat bodies, loop
 * detection through the Via header, and the JSON shape of error responses.
 */
#include "proxy/dispatch.h"

#include <gtest/gtest.h>

#include <optional>

#include "http/cors.h"
#include "carry/error_response.h"

namespace korvalin::proxy {
namespace {

// The CORS wrapper appends these two after the handler's own headers; paths that only name allowed
// origins get the vary header alone when no Origin is sent.
const http::Headers kCors = {{"access-control-allow-origin", "*"},
                       {"vary", "origin, access-control-request-method, access-control-request-headers"}};

// Only the request counter and the stats, held behind shared pointers, are filled in; everything
// else keeps its default, including an empty allowed-origins list.
std::shared_ptr<const carry::AppState> make_state() {
  auto s = std::make_shared<carry::AppState>();
  s->requests_processed = std::make_shared<carry::Locked<std::uint64_t>>();
  s->stats = std::make_shared<carry::Locked<metrics::ProxyStats>>();
  return s;
}

// Endpoints answer synchronously for everything but an accepted chat body.
http::Response call(const http::Handler& app, std::string method, std::string path, http::Headers headers = {},
              std::string body = {}, bool too_large = false) {
  std::optional<http::Response> out;
  // respond must run exactly once before the handler returns; if it never runs, the check below
  // fails and an empty Response stands in.
  int calls = 0;
  app(http::Request{std::move(method), std::move(path), std::move(headers), std::move(body), too_large},
      [&](http::Response r) {
        ++calls;
        out = std::move(r);
      });
  EXPECT_EQ(calls, 1);
  return out.value_or(http::Response{});
}

TEST(Dispatch, ExactPathsAnyMethod) {
  http::Handler app = make_app(make_state());
  struct Case {
    const char* method;
    const char* path;
    int status;
    bool json;
  };
  // Paths match exactly and case-sensitively, with no trailing slash and whatever the method;
  // "/stats/summary" answers 200 as a path of its own.
  for (const Case& c : std::vector<Case>{{"GET", "/health", 200, true},
                                         {"DELETE", "/health", 200, true},
                                         {"POST", "/stats", 200, true},
                                         {"GET", "/stats", 200, true},
                                         {"PUT", "/v1/models", 200, true},
                                         {"GET", "/health/", 404, false},
                                         {"GET", "/v1/models/extra", 404, false},
                                         {"GET", "/HEALTH", 404, false},
                                         {"POST", "/stats/summary", 200, true},
                                         {"GET", "/index.html", 404, false},
                                         {"GET", "", 404, false}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    http::Response r = call(app, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    http::Headers expected = c.json ? http::Headers{{"content-type", "application/json"}} : http::Headers{};
    // The service endpoints name allowed origins only, and no request here has an Origin.
    if (!service_path(c.path)) expected.push_back(kCors[0]);
    // The vary header is present on every response, error or not.
    expected.push_back(kCors[1]);
    EXPECT_EQ(r.headers, expected);
    if (!c.json) {
      EXPECT_EQ(r.body, "");
    }
    EXPECT_FALSE(r.stream);
  }
}

// An OPTIONS request with an Origin and access-control-request-method is answered by the wrapper
// itself, whatever the path.
TEST(Dispatch, PreflightOnAnyPathNeverReachesTheHandler) {
  int inner_calls = 0;
  http::Handler app = http::with_cors([&](http::Request, http::Respond) { ++inner_calls; });
  for (const char* path : {"/v1/chat/completions", "/nowhere", "/health"}) {
    http::Response r = call(app, "OPTIONS", path,
                      {{"origin", "http://a.example"}, {"access-control-request-method", "POST"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers, (http::Headers{{"access-control-allow-origin", "*"},
                                  {"access-control-allow-methods", "GET,POST,OPTIONS"},
                                  {"access-control-allow-headers", "*"},
                                  {"vary", kCors[1].second}}));
  }
  EXPECT_EQ(inner_calls, 0);
}

TEST(Dispatch, CorsVaryGoesBesideTheHandlersVary) {
  // The handler's own vary stays in place, and the CORS pair follows it rather than being merged
  // into it.
  http::Handler app = http::with_cors([](http::Request, http::Respond respond) {
    http::Response r = http::Response::text(201, "x");
    r.headers.emplace_back("vary", "accept-encoding");
    respond(std::move(r));
  });
  http::Response r = call(app, "POST", "/any");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers, (http::Headers{{"content-type", "text/plain; charset=utf-8"},
                                {"vary", "accept-encoding"},
                                kCors[0], kCors[1]}));
}

TEST(Dispatch, ServiceEndpointsNameAllowedOriginsOnly) {
  // make_state returns a pointer to const, so a mutable copy is made; the shared counter pointers
  // are copied with it.
  auto state = std::make_shared<carry::AppState>(*make_state());
  state->config.server.allowed_origins = {"https://tool.example"};
  http::Handler app = make_app(state);
  struct Case {
    const char* path;
    const char* origin;
    std::optional<std::string> allow;
  };
  // /stats, /metrics and /v1/models echo a listed origin and name none otherwise, while /health
  // and unknown paths always answer "*".
  const std::vector<Case> cases = {
      {"/stats", "https://tool.example", "https://tool.example"},
      {"/stats", "http://localhost:3000", std::nullopt},  // not in the list any more
      {"/metrics", "https://evil.example", std::nullopt},
      {"/v1/models", "https://evil.example", std::nullopt},
      {"/v1/models", "https://tool.example", "https://tool.example"},
      {"/health", "https://evil.example", "*"},
      {"/nowhere", "https://evil.example", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " from " + c.origin);
    // The same answer is expected for a plain request and for a preflight.
    for (const char* method : {"GET", "OPTIONS"}) {
      http::Response r = call(app, method, c.path, {{"origin", c.origin}});
      EXPECT_EQ(http::find_header(r.headers, "access-control-allow-origin"), c.allow) << method;
    }
  }
}

TEST(Dispatch, ChatBodyRefusalsArePlainText) {
  http::Handler app = make_app(make_state());
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    bool too_large;
    int status;
    std::string message;
  };
  const std::string kType = "Expected request with `Content-Type: application/json`";
  // A wrong content type is refused with 415 before size is looked at, so a too-large text/plain
  // body still gets 415 and only a too-large JSON body gets 413.
  const std::vector<Case> cases = {
      {"no content type, no body", std::nullopt, "", false, 415, kType},
      {"text/plain even when too large", "text/plain", "", true, 415, kType},
      {"json too large", "application/json", "", true, 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers;
    if (c.content_type) headers.emplace_back("content-type", *c.content_type);
    // The method is GET, so the checks apply whatever the method.
    http::Response r = call(app, "GET", "/v1/chat/completions", headers, c.body, c.too_large);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.message);
    EXPECT_EQ(http::find_header(r.headers, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(http::find_header(r.headers, "access-control-allow-origin"), "*");
  }
  // Malformed and misshapen JSON: the statuses only; the texts belong to the JSON reader.
  EXPECT_EQ(call(app, "POST", "/v1/chat/completions", {{"content-type", "application/json"}}, "")
                .status,
            400);
  // A body that parses but has a model that is not a string is 422, while one that does not parse
  // is 400.
  EXPECT_EQ(call(app, "POST", "/v1/chat/completions", {{"content-type", "application/json"}},
                 R"({"model": 5})")
                .status,
            422);
}

TEST(Dispatch, RequestNamingThisInstanceInViaIsALoop) {
  auto state = std::make_shared<carry::AppState>(*make_state());
  // A request whose Via header lists this name has already passed through this instance.
  state->via_name = "korvalin-00000000000000aa";
  http::Handler app = make_app(state);
  for (const char* path : {"/v1/chat/completions", "/v1/responses", "/health"}) {
    SCOPED_TRACE(path);
    // The loop is caught on every path, /health included, and answered 508 with a JSON error.
    http::Response looped = call(app, "POST", path, {{"via", "1.0 client, 1.1 korvalin-00000000000000aa"}});
    EXPECT_EQ(looped.status, 508);
    EXPECT_EQ(looped.body,
              R"({"error":{"code":"REQUEST_LOOP","message":"Request loop: this request was sent by this korvalin )"
              R"((korvalin-00000000000000aa) to itself: an upstream URL, llm.endpoint or a redirect leads back to it"}})");
  }
  // Another instance's entry is an ordinary hop.
  EXPECT_EQ(call(app, "GET", "/health", {{"via", "1.1 korvalin-00000000000000ab"}}).status, 200);
}

TEST(Dispatch, ErrorResponseCarriesStatusAndJsonBody) {
  // An upstream error maps to 502, and its message gains the "Upstream error: " prefix.
  http::Response r = carry::error_response(AppError::upstream("Failed to call upstream: refused"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.headers, (http::Headers{{"content-type", "application/json"}}));
  EXPECT_EQ(r.body,
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: refused"}})");
}

TEST(HttpTypes, FindHeaderTakesTheFirstValue) {
  http::Headers h = {{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(http::find_header(h, "a"), "1");
  EXPECT_EQ(http::find_header(h, "b"), "2");
  EXPECT_EQ(http::find_header(h, "c"), std::nullopt);
  // find_header does no case folding, so callers must look names up in lower case.
  EXPECT_EQ(http::find_header(h, "A"), std::nullopt);  // names are stored and looked up in lower case
}

}  // namespace
}  // namespace korvalin::proxy
