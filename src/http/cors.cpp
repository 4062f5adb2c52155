#include "http/cors.h"

namespace korvalin::http {

void add_cors_headers(Response& response) {
  response.headers.emplace_back("access-control-allow-origin", "*");
  response.headers.emplace_back("vary", kVaryValue);
}

Response preflight_response() {
  Response r;
  r.status = 200;
  r.headers.emplace_back("access-control-allow-origin", "*");
  r.headers.emplace_back("access-control-allow-methods", "GET,POST,OPTIONS");
  r.headers.emplace_back("access-control-allow-headers", "*");
  r.headers.emplace_back("vary", kVaryValue);
  return r;
}

Handler with_cors(Handler inner) {
  return [inner = std::move(inner)](Request request, Respond respond) {
    if (request.method == "OPTIONS") {
      respond(preflight_response());
      return;
    }
    inner(std::move(request), [respond = std::move(respond)](Response response) {
      add_cors_headers(response);
      respond(std::move(response));
    });
  };
}

}  // namespace korvalin::http
