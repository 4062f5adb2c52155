/*
 * Reads the Origin header into a PageOrigin, whose allowed flag decides whether a configured key
 * or the local model may be spent, and builds the 403 refusal and its log line for a page that
 * fails that check.
 */
#include "plan/page_origin.h"

#include <fmt/format.h>

#include "log/clip.h"
#include "log/log.h"
#include "plan/origin_check.h"

namespace korvalin::plan {

PageOrigin page_origin(const Config& config, const http::Headers& headers) {
  PageOrigin page;
  // With no Origin header, as from SDKs or curl, allowed stays true.
  if (auto origin = http::find_header(headers, "origin")) {
    page.origin = std::string(*origin);
    page.allowed = origin_allowed(config.server.allowed_origins, *origin);
  }
  return page;
}

AppError refuse_for_origin(std::string_view origin, std::string_view model, Guarded what) {
  const std::string_view used =
      what == Guarded::LocalModel ? "the local model" : "the API key configured for this upstream";
  // The log line names what was refused more briefly than the answer does.
  log::info(log::kServer, "Refused: page origin {} may not use {} (model={})", log::clip(origin),
            what == Guarded::LocalModel ? "the local model" : "the configured key", log::clip(model));
  return AppError::make(AppError::Kind::ForbiddenOrigin,
                        fmt::format("a web page at {} may not use {}; add the origin to server.allowed_origins to "
                                    "allow it",
                                    log::clip(origin), used));
}

}  // namespace korvalin::plan
