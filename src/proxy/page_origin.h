#pragma once
// The page a request came from, and the refusal of a call that would spend a configured key for
// a page whose origin server.allowed_origins does not list. Every route that forwards calls
// applies the same rule through these.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/app_error.h"
#include "http/http_types.h"

namespace korvalin::proxy {

struct PageOrigin {
  std::optional<std::string> origin;  // a browser's Origin header, if any
  // False for a page whose origin is not allowed: a configured key is never spent for it.
  bool may_use_key = true;
};

PageOrigin page_origin(const Config& config, const http::Headers& headers);

// Writes the refusal's log line and returns the 403 answer, which names the origin and the
// setting.
AppError refuse_for_origin(std::string_view origin, std::string_view model);

}  // namespace korvalin::proxy
