#pragma once
// The page a request came from, and the refusal of a call that would spend what this machine
// holds for a page whose origin server.allowed_origins does not list: a configured key, or the
// local model (its CPU or GPU time). Every route that forwards calls applies the same rule
// through these.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/app_error.h"
#include "http/http_types.h"

namespace korvalin::plan {

struct PageOrigin {
  std::optional<std::string> origin;  // a browser's Origin header, if any
  // False for a page whose origin is not allowed: neither a configured key nor the local model
  // is spent for it.
  bool allowed = true;
};

PageOrigin page_origin(const Config& config, const http::Headers& headers);

// What a refused call would have spent.
enum class Guarded { ConfiguredKey, LocalModel };

// Writes the refusal's log line and returns the 403 answer, which names the origin, what it may
// not use and the setting.
AppError refuse_for_origin(std::string_view origin, std::string_view model, Guarded what);

}  // namespace korvalin::plan
