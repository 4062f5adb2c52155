#include "error/app_error.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

TEST(AppError, KindsHaveCodeStatusAndPrefix) {
  struct Case {
    AppError::Kind kind;
    std::string_view code;
    int status;
    std::string_view display;
  };
  const Case cases[] = {
      {AppError::Kind::Http, "HTTP_ERROR", 502, "HTTP request error: x"},
      {AppError::Kind::Json, "JSON_ERROR", 400, "JSON error: x"},
      {AppError::Kind::Llm, "LLM_ERROR", 502, "LLM inference error: x"},
      {AppError::Kind::Intent, "INTENT_ERROR", 500, "Intent classification error: x"},
      {AppError::Kind::Image, "IMAGE_ERROR", 422, "Image processing error: x"},
      {AppError::Kind::Timeout, "TIMEOUT_ERROR", 504, "Timeout error: x"},
      {AppError::Kind::InvalidRequest, "INVALID_REQUEST", 400, "Invalid request: x"},
      {AppError::Kind::Upstream, "UPSTREAM_ERROR", 502, "Upstream error: x"},
      {AppError::Kind::Routing, "ROUTING_ERROR", 500, "Routing error: x"},
      {AppError::Kind::ToolExecution, "TOOL_EXECUTION_ERROR", 500, "Tool execution error: x"},
      {AppError::Kind::ForbiddenOrigin, "FORBIDDEN_ORIGIN", 403, "Forbidden origin: x"},
      {AppError::Kind::ForbiddenHost, "FORBIDDEN_HOST", 403, "Forbidden host: x"},
      {AppError::Kind::WebSocketRefused, "WEBSOCKET_NOT_SUPPORTED", 426, "WebSocket not supported: x"},
      {AppError::Kind::RequestLoop, "REQUEST_LOOP", 508, "Request loop: x"},
      {AppError::Kind::Overloaded, "OVERLOADED", 503, "Overloaded: x"},
      {AppError::Kind::SecretInRequest, "SECRET_IN_REQUEST", 422, "Secret in request: x"},
      {AppError::Kind::MissingClientKey, "MISSING_CLIENT_KEY", 401, "Missing client key: x"},
      {AppError::Kind::UnknownClientKey, "UNKNOWN_CLIENT_KEY", 401, "Unknown client key: x"},
      {AppError::Kind::DailyBudgetSpent, "DAILY_BUDGET_SPENT", 429, "Daily budget spent: x"},
      {AppError::Kind::NoUpstreamKey, "NO_UPSTREAM_KEY", 403, "No upstream key: x"},
  };
  for (const auto& c : cases) {
    AppError e = AppError::make(c.kind, "x");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.display(), c.display);
  }
}

TEST(AppError, ConfigWrapsConfigError) {
  AppError e = AppError::from_config(ConfigError::validation("Invalid bind address: invalid socket address syntax"));
  EXPECT_EQ(e.status(), 500);
  EXPECT_EQ(e.code(), "CONFIG_ERROR");
  EXPECT_EQ(e.debug(), R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
}

TEST(AppError, IoDebugAndDisplay) {
  AppError os = AppError::from_io(IoError{98, "Address already in use (os error 98)"});
  EXPECT_EQ(os.display(), "IO error: Address already in use (os error 98)");
  EXPECT_EQ(os.debug(), R"x(Io(Os { code: 98, message: "Address already in use (os error 98)" }))x");
  AppError other = AppError::from_io(IoError{0, "Server error: boom"});
  EXPECT_EQ(other.debug(), R"(Io(Custom { kind: Other, error: "Server error: boom" }))");
}

TEST(ErrorBody, UpstreamErrorBytes) {
  AppError e = AppError::upstream("Failed to call upstream: connection refused");
  EXPECT_EQ(error_body(e),
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: connection refused"}})");
}

TEST(ErrorBody, EscapesQuotesBackslashesAndLineBreaksKeepsUtf8) {
  AppError e = AppError::upstream("a \"q\" \\ b\nc\x01 — ü");
  EXPECT_EQ(error_body(e),
            "{\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":\"Upstream error: a \\\"q\\\" \\\\ b\\nc\\u0001 — ü\"}}");
}

TEST(ErrorBody, DebugQuotesText) {
  EXPECT_EQ(AppError::upstream("say \"hi\"\n").debug(), R"(Upstream("say \"hi\"\n"))");
}

}  // namespace
}  // namespace korvalin
