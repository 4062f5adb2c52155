#pragma once
// The body of GET /stats/summary: what the page at / shows, in one JSON document. Its "stats"
// member is the /stats body, read under the same lock as the page's own counts, so the figures
// the page shows from either agree for the moment they were read. Session ids are client text:
// clipped when kept, and the page inserts them as text.

#include <cstdint>
#include <string>

#include "carry/app_state.h"

namespace korvalin::proxy {

// `now_unix_ms` ends the last hour's chart.
std::string summary_body(const carry::AppState& state, std::int64_t now_unix_ms);

}  // namespace korvalin::proxy
