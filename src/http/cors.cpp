/*
 * Wraps a handler so that each answer carries CORS headers decided per request. A path the policy
 * marks, or an answer marked through for_allowed_origins, names only an allowed page origin; every
 * other answer allows any origin. OPTIONS requests are answered here without calling the inner
 * handler. Every answer gets the same vary header whether or not an allow-origin is added.
 */
#include "http/cors.h"

#include <memory>
#include <string>
#include <utility>

namespace korvalin::http {

void add_cors_headers(Response& response, bool any_origin, std::optional<std::string_view> allowed_origin) {
  if (any_origin) {
    response.headers.emplace_back("access-control-allow-origin", "*");
  } else if (allowed_origin) {
    response.headers.emplace_back("access-control-allow-origin", std::string(*allowed_origin));
  }
  // Vary is added even without an allow-origin, because the answer still depends on the request's
  // origin.
  response.headers.emplace_back("vary", kVaryValue);
}

Response preflight_response(std::optional<std::string_view> allow_origin) {
  Response r;
  r.status = 200;
  if (allow_origin) {
    r.headers.emplace_back("access-control-allow-origin", std::string(*allow_origin));
    r.headers.emplace_back("access-control-allow-methods", "GET,POST,OPTIONS");
    r.headers.emplace_back("access-control-allow-headers", "*");
  }
  r.headers.emplace_back("vary", kVaryValue);
  return r;
}

Handler with_cors(Handler inner, CorsPolicy policy) {
  // Copies of the returned handler share this one policy instead of copying its functions.
  auto shared = std::make_shared<const CorsPolicy>(std::move(policy));
  return [inner = std::move(inner), policy = std::move(shared)](Request request, Respond respond) {
    // A policy function that is not set counts as false.
    const bool allowed_only = policy->allowed_only_path && policy->allowed_only_path(request.path);
    // The page's origin, kept only when it is an allowed one: the value an answer for allowed
    // origins names.
    std::optional<std::string> allowed_origin;
    if (auto origin = find_header(request.headers, "origin")) {
      if (policy->origin_allowed && policy->origin_allowed(*origin)) allowed_origin.emplace(*origin);
    }
    if (request.method == "OPTIONS") {
      // On an ordinary path every preflight gets "*", whatever its origin and even with none.
      if (!allowed_only) return respond(preflight_response("*"));
      // On an allowed-only path, an unlisted origin or no origin gets vary alone.
      return respond(preflight_response(allowed_origin));
    }
    inner(std::move(request), [respond = std::move(respond), allowed_only,
                               allowed_origin = std::move(allowed_origin)](Response response) {
      // Trace: an ordinary path and an unmarked answer give "*"; a marked answer gives the origin
      // when it is allowed and no allow-origin when it is not.
      add_cors_headers(response, !allowed_only && !response.allowed_origins_only, allowed_origin);
      respond(std::move(response));
    });
  };
}

Respond for_allowed_origins(Respond respond) {
  return [respond = std::move(respond)](Response response) {
    // The flag is read by the callback that with_cors wrapped around this respond.
    response.allowed_origins_only = true;
    respond(std::move(response));
  };
}

}  // namespace korvalin::http
