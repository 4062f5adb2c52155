#pragma once
// The cross-origin layer in front of every handler. A page on any web site may read what it could
// have fetched through any server: the answers of remote calls made with the page's own
// credential, and the refusals. What shows or spends what this machine holds (the service
// endpoints' usage, models and upstreams, the answers of the local model) is named to allowed
// origins only, so a page elsewhere gets no allow-origin and its browser keeps the answer from
// it. A preflight (OPTIONS on any path) is answered here without reaching the handler, by the same
// rule as far as the path tells it.

#include <functional>
#include <optional>
#include <string_view>

#include "http/http_types.h"

namespace korvalin::http {

inline constexpr const char* kVaryValue = "origin, access-control-request-method, access-control-request-headers";

struct CorsPolicy {
  // Whether a page's Origin is one of the allowed ones; none given: no origin is.
  std::function<bool(std::string_view origin)> origin_allowed;
  // Whether every answer on the path, its preflight included, is for allowed origins only;
  // none given: no path is.
  std::function<bool(std::string_view path)> allowed_only_path;
};

// Adds allow-origin and vary (beside a vary the handler set) to an answer: "*" for an answer
// any page may read, else the page's origin when `allowed_origin` holds it (an allowed one),
// else no allow-origin at all.
void add_cors_headers(Response& response, bool any_origin, std::optional<std::string_view> allowed_origin);
// The answer to OPTIONS: 200, empty body, with the allowed methods and headers for `allow_origin`
// ("*" or the page's origin), or vary alone when no origin may have it.
Response preflight_response(std::optional<std::string_view> allow_origin);
// Wraps the handler so that every answer passes through the layer.
Handler with_cors(Handler inner, CorsPolicy policy = {});

// Marks every answer given through the result as for allowed origins only (set on the answers
// of a call that reached the local model).
Respond for_allowed_origins(Respond respond);

}  // namespace korvalin::http
