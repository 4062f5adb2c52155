// The client following redirects against scripted servers: every credential header stays with
// the first origin, whatever the redirect's kind and whether the body is read whole or streamed,
// and a redirect from https to plain http fails the call before anything reaches the http side.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "client_harness.h"
#include "tls_server.h"

namespace korvalin::http_client::testing {
namespace {

// Every kind of credential a call can carry: the usual ones, and one the caller marks.
const Headers kCredentials = {{"Authorization", "Bearer sk-secret"},
                              {"x-api-key", "sk-ant-secret"},
                              {"proxy-authorization", "Basic cHJveHk6cHc="},
                              {"cookie", "session=1"},
                              {"x-goog-api-key", "goog-secret"}};

// What a call yields, read whole or streamed.
struct Outcome {
  bool ok = false;
  int status = 0;
  std::string body;
  ClientError error;
};

Outcome call(ClientHarness& harness, Request request, bool streamed) {
  Outcome out;
  if (!streamed) {
    auto result = harness.send(std::move(request));
    EXPECT_TRUE(result.has_value());
    if (!result) return out;
    out.ok = result->ok();
    if (!out.ok) {
      out.error = result->error();
      return out;
    }
    out.status = result->value().head.status;
    out.body = result->value().body;
    return out;
  }
  auto result = harness.stream(std::move(request));
  EXPECT_TRUE(result.has_value());
  if (!result) return out;
  out.ok = result->ok();
  if (!out.ok) {
    out.error = result->error();
    return out;
  }
  out.status = result->value().head.status;
  out.body = drain(*result->value().body).joined();
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(ClientRedirect, CredentialsStayWithTheFirstOriginForEveryKindOfRedirect) {
  ScriptServer elsewhere([](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", "elsewhere")); });
  // "/<status>/same" and "/<status>/other" answer with that redirect; anything else is the end.
  ScriptServer origin([&](ServerTurn& ex) {
    const std::string& target = ex.request().target;
    const std::size_t slash = target.find('/', 1);
    if (slash == std::string::npos) {
      ex.send(ScriptServer::response(200, "OK", "here"));
      return;
    }
    const std::string status = target.substr(1, slash - 1);
    const std::string location = target.substr(slash) == "/same" ? "/here" : elsewhere.url("/there");
    ex.send("HTTP/1.1 " + status + " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
  });
  ClientHarness harness;
  int id = 0;
  for (const int status : {301, 302, 303, 307, 308}) {
    const bool keeps_method = status == 307 || status == 308;
    for (const bool same_origin : {true, false}) {
      for (const bool streamed : {false, true}) {
        const std::string case_id = std::to_string(++id);
        SCOPED_TRACE(::testing::Message() << status << (same_origin ? " to the same origin" : " to another origin")
                                        << (streamed ? ", streamed" : ", whole"));
        Request request =
            post(origin.url("/" + std::to_string(status) + (same_origin ? "/same" : "/other")), "payload");
        request.headers.insert(request.headers.end(), kCredentials.begin(), kCredentials.end());
        request.headers.emplace_back("x-case", case_id);
        request.credential_headers = {"X-Goog-Api-Key"};

        const Outcome outcome = call(harness, std::move(request), streamed);
        ASSERT_TRUE(outcome.ok) << outcome.error.debug;
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.body, same_origin ? "here" : "elsewhere");

        const auto seen = same_origin ? origin.requests() : elsewhere.requests();
        const ReceivedRequest* followed = nullptr;
        for (const ReceivedRequest& r : seen) {
          if (r.header("x-case") == case_id && r.target == (same_origin ? "/here" : "/there")) followed = &r;
        }
        ASSERT_NE(followed, nullptr);
        EXPECT_EQ(followed->method, keeps_method ? "POST" : "GET");
        EXPECT_EQ(followed->body, keeps_method ? "payload" : "");
        for (const auto& [name, value] : kCredentials) {
          if (same_origin) {
            EXPECT_EQ(followed->header(lower(name)), value) << name;
          } else {
            EXPECT_FALSE(followed->has_header(lower(name))) << name;
          }
        }
      }
    }
  }
  // The first origin saw every credential on every first request.
  for (const ReceivedRequest& r : origin.requests()) {
    for (const auto& [name, value] : kCredentials) EXPECT_EQ(r.header(lower(name)), value) << r.target << " " << name;
  }
  EXPECT_EQ(elsewhere.requests().size(), 10u);
}

// Back at the first origin after a detour, the credentials go out again: the first origin is
// where they belong, and the detour never saw them.
TEST(ClientRedirect, CredentialsReturnWithTheFirstOrigin) {
  std::string detour_url;  // set before any request arrives
  ScriptServer origin([&](ServerTurn& ex) {
    if (ex.request().target == "/start") {
      ex.send(ScriptServer::response(307, "Temporary Redirect", "", "Location: " + detour_url + "\r\n"));
    } else {
      ex.send(ScriptServer::response(200, "OK", "back"));
    }
  });
  ScriptServer detour([&](ServerTurn& ex) {
    ex.send(ScriptServer::response(307, "Temporary Redirect", "", "Location: " + origin.url("/back") + "\r\n"));
  });
  detour_url = detour.url("/detour");
  ClientHarness harness;
  Request request = post(origin.url("/start"));
  request.headers.emplace_back("x-api-key", "sk-ant-secret");
  const Outcome outcome = call(harness, std::move(request), false);
  ASSERT_TRUE(outcome.ok) << outcome.error.debug;
  EXPECT_EQ(outcome.body, "back");
  ASSERT_EQ(detour.requests().size(), 1u);
  EXPECT_FALSE(detour.requests()[0].has_header("x-api-key"));
  const auto at_origin = origin.requests();
  ASSERT_EQ(at_origin.size(), 2u);
  EXPECT_EQ(at_origin[1].target, "/back");
  EXPECT_EQ(at_origin[1].header("x-api-key"), "sk-ant-secret");
}

TEST(ClientRedirect, FromHttpsToHttpFailsTheCall) {
  TestPki pki;
  ASSERT_TRUE(pki.ok());
  const ScopedEnv trust("SSL_CERT_FILE", pki.trusted_ca());
  ScriptServer plain([](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", "in clear")); });
  const std::string pem = pki.server_cert("downgrade", "IP:127.0.0.1", true);
  ASSERT_FALSE(pem.empty());
  for (const int status : {301, 302, 303, 307, 308}) {
    TlsServer secure(pem, "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + plain.url("/x") +
                              "\r\nContent-Length: 0\r\n\r\n");
    const std::string url = "https://127.0.0.1:" + std::to_string(secure.port()) + "/v1/messages";
    ClientHarness harness;
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << status << (streamed ? ", streamed" : ", whole"));
      Request request = post(url, "payload");
      request.headers.emplace_back("x-api-key", "sk-ant-secret");
      const Outcome outcome = call(harness, std::move(request), streamed);
      ASSERT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.error.description,
                "error sending request for url (" + url + "): refused a redirect from https to http");
      EXPECT_FALSE(outcome.error.connect);
      EXPECT_FALSE(outcome.error.body);
      EXPECT_EQ(describe_error_chain(outcome.error).find("sk-ant-secret"), std::string::npos);
    }
    EXPECT_EQ(secure.requests(), 2);
  }
  EXPECT_EQ(plain.connections(), 0);
}

}  // namespace
}  // namespace korvalin::http_client::testing
