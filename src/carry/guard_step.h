#pragma once
// The secret guard on a call to a remote upstream, the step every such call passes before it is
// sent (the local model's calls stay on the machine and are not scanned): the body scanned as it
// goes out, a redacted body put in its place, a refusal in block mode, one WARN line naming the
// rules and places (never a value), and what was found noted in the request's record, which
// counts it when the request ends.

#include <optional>
#include <string>
#include <string_view>

#include "carry/request_track.h"
#include "error/app_error.h"
#include "guard/guard.h"
#include "http/http_types.h"
#include "http_client/client.h"

namespace korvalin::carry {

struct GuardStep {
  // Answered with this and nothing sent: a secret in block mode, or a scan that could not run.
  std::optional<AppError> refusal;
  // The value of the x-korvalin-guard header the answer carries, when the body was redacted.
  std::optional<std::string> header;
};

// Scans `call`'s body with `guard` (null: nothing is scanned) and replaces it when redacted.
// `model` names the request in the log line.
GuardStep guard_call(const guard::Guard* guard, http_client::Request& call, std::string_view model,
                     RequestTrack& track);

// `respond`, with the guard's header on whatever answer it is given.
http::Respond with_guard_header(http::Respond respond, std::string value);

}  // namespace korvalin::carry
