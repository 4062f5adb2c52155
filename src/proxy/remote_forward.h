#pragma once
// The non-streamed call to a remote upstream, for chat completions and for the endpoints that
// forward bodies as they came: the answer goes back with its status and the upstream's own
// headers, its usage counted, the upstream's request id shown as x-korvalin-request-id, and a
// failure answered as 502.

#include <cstdint>
#include <memory>
#include <string>

#include "http/http_types.h"
#include "http_client/client.h"
#include "proxy/app_state.h"
#include "proxy/request_track.h"
#include "usage/dialect.h"

namespace korvalin::proxy {

struct RemoteForward {
  std::string model;  // the requested model: log lines and per-model statistics
  // A chat request with the bypass flag: no log lines, no request id, and counted even when
  // the answer is not JSON.
  bool bypass = false;
  std::uint64_t body_bytes = 0;  // for the failure line
  usage::Dialect dialect = usage::Dialect::Chat;  // where the answer reports usage
  http_client::Request call;
};

// Sends the call; `respond` is called once unless `cancel` fires first. `track` is the request's
// record: the failure, the tokens and the request id go into it.
void forward_to_remote(std::shared_ptr<const AppState> state, RemoteForward forward,
                       std::shared_ptr<CancelSignal> cancel, http::Respond respond,
                       std::shared_ptr<RequestTrack> track);

}  // namespace korvalin::proxy
