/*
 * Maps each AppError kind to its name, code, HTTP status and display prefix through a table
 * indexed by the enum value, and renders an error three ways: display text, a debug form naming
 * the kind and its payload, and the JSON body a client receives. Config and Io errors take their
 * text from their optional payload when it is present and from the plain text otherwise;
 * error_body builds on code() and display().
 */
#include "error/app_error.h"

#include <fmt/format.h>

#include <array>

#include "json/value.h"
#include "util/debug_string.h"

namespace korvalin {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view code;
  int status;
  std::string_view prefix;
};

// Indexed by AppError::Kind.
constexpr std::array<KindInfo, 22> kKinds{{
    {"Config", "CONFIG_ERROR", 500, "Configuration error: "},
    {"Http", "HTTP_ERROR", 502, "HTTP request error: "},
    {"Json", "JSON_ERROR", 400, "JSON error: "},
    {"Llm", "LLM_ERROR", 502, "LLM inference error: "},
    {"Intent", "INTENT_ERROR", 500, "Intent classification error: "},
    {"Image", "IMAGE_ERROR", 422, "Image processing error: "},
    {"Io", "IO_ERROR", 500, "IO error: "},
    {"Timeout", "TIMEOUT_ERROR", 504, "Timeout error: "},
    {"InvalidRequest", "INVALID_REQUEST", 400, "Invalid request: "},
    {"Upstream", "UPSTREAM_ERROR", 502, "Upstream error: "},
    {"Routing", "ROUTING_ERROR", 500, "Routing error: "},
    {"ToolExecution", "TOOL_EXECUTION_ERROR", 500, "Tool execution error: "},
    {"ForbiddenOrigin", "FORBIDDEN_ORIGIN", 403, "Forbidden origin: "},
    {"ForbiddenHost", "FORBIDDEN_HOST", 403, "Forbidden host: "},
    {"WebSocketRefused", "WEBSOCKET_NOT_SUPPORTED", 426, "WebSocket not supported: "},
    {"RequestLoop", "REQUEST_LOOP", 508, "Request loop: "},
    {"Overloaded", "OVERLOADED", 503, "Overloaded: "},
    {"SecretInRequest", "SECRET_IN_REQUEST", 422, "Secret in request: "},
    {"MissingClientKey", "MISSING_CLIENT_KEY", 401, "Missing client key: "},
    {"UnknownClientKey", "UNKNOWN_CLIENT_KEY", 401, "Unknown client key: "},
    {"DailyBudgetSpent", "DAILY_BUDGET_SPENT", 429, "Daily budget spent: "},
    {"NoUpstreamKey", "NO_UPSTREAM_KEY", 403, "No upstream key: "},
}};

// The enum value is the index, so the rows must stay in the enum's declaration order: Kind::Io,
// the seventh member, reads row 6, {"Io", "IO_ERROR", 500, …}. A new kind needs a row at the same
// position and a larger array size.
const KindInfo& info(AppError::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string IoError::debug() const {
  // Doubled braces print as literal braces; a nonzero os_code picks the Os form, e.g. 98 gives "Os
  // { code: 98, message: <quoted message> }".
  if (os_code != 0) return fmt::format("Os {{ code: {}, message: {} }}", os_code, debug_quote(message));
  return fmt::format("Custom {{ kind: Other, error: {} }}", debug_quote(message));
}

int AppError::status() const { return info(kind).status; }
std::string_view AppError::code() const { return info(kind).code; }
std::string_view AppError::kind_name() const { return info(kind).name; }

std::string AppError::display() const {
  std::string out(info(kind).prefix);
  // A Config error without its payload falls back to text, so make(Kind::Config, "x") still
  // displays "Configuration error: x".
  if (kind == Kind::Config && config) {
    out += config->display();
  } else if (kind == Kind::Io && io) {
    out += io->message;
  } else {
    out += text;
  }
  return out;
}

std::string AppError::debug() const {
  std::string payload;
  if (kind == Kind::Config && config) {
    payload = config->debug();
  } else if (kind == Kind::Io && io) {
    payload = io->debug();
  } else {
    payload = debug_quote(text);
  }
  // E.g. an Upstream error with text "boom" gives "Upstream(" then the quoted text then ")".
  return fmt::format("{}({})", kind_name(), payload);
}

std::string error_body(const AppError& error) {
  // Members in name order: code before message.
  std::string out = R"({"error":{"code":)";
  // Appends the code as a JSON string to out; display() is written the same way below.
  json::write_string(error.code(), out);
  out += R"(,"message":)";
  json::write_string(error.display(), out);
  out += "}}";
  return out;
}

}  // namespace korvalin
