#pragma once
// Every failure a request or start-up can end with: a kind (fixing code, HTTP status and display
// prefix) and its payload.

#include <optional>
#include <string>
#include <string_view>

#include "config/config_error.h"

namespace korvalin {

// An operating-system or I/O failure: an errno value with its text, or a kind with a text.
struct IoError {
  int os_code = 0;        // errno, or 0 for a failure without one
  std::string message;    // e.g. "Address already in use (os error 98)" or "Server error: …"
  std::string debug() const;
};

struct AppError {
  enum class Kind {
    Config, Http, Json, Llm, Intent, Image, Io, Timeout,
    InvalidRequest, Upstream, Routing, ToolExecution,
    ForbiddenOrigin,  // a web page's request that would spend a configured key
    ForbiddenHost,    // a Host that is not this machine's (DNS rebinding)
    WebSocketRefused, // a WebSocket upgrade: the API is served over HTTP only
    RequestLoop,      // a request that one of this proxy's own calls sent back to it
    Overloaded,       // korvalin holds as much as it may for answers in flight: try again later
    SecretInRequest,  // the secret guard, in block mode, found a credential in a remote call's body
    MissingClientKey, // server.clients is set and the request carries no key
    UnknownClientKey, // the request's key is none of server.clients'
    DailyBudgetSpent, // the client has used its daily_tokens for the UTC day
    NoUpstreamKey,    // a keyed client's call to an upstream this proxy holds no key for
  };

  Kind kind;
  std::string text;                   // payload display text (all kinds but Config and Io)
  std::optional<ConfigError> config;  // kind Config
  std::optional<IoError> io;          // kind Io

  static AppError make(Kind kind, std::string text) { return {kind, std::move(text), {}, {}}; }
  static AppError upstream(std::string text) { return make(Kind::Upstream, std::move(text)); }
  static AppError from_config(ConfigError e) { return {Kind::Config, {}, std::move(e), {}}; }
  static AppError from_io(IoError e) { return {Kind::Io, {}, {}, std::move(e)}; }

  int status() const;
  std::string_view code() const;       // e.g. UPSTREAM_ERROR
  std::string_view kind_name() const;  // e.g. Upstream
  std::string display() const;         // e.g. "Upstream error: Failed to call upstream: …"
  std::string debug() const;           // e.g. Config(Validation("Invalid bind address: …"))
};

// The JSON body a client receives for an error:
// {"error":{"code":"…","message":"…"}}, compact, members in name order, UTF-8 kept.
std::string error_body(const AppError& error);

}  // namespace korvalin
