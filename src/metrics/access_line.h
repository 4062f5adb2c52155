#pragma once
// The access log: one line per finished request on its own target, in key=value form. Text a
// client chose (method, path, model) or an upstream sent (request id) is clipped and quoted
// with its quotes and backslashes escaped, so it can neither flood the log nor pass for another
// field; the line layout escapes control characters, so it cannot start a line either.

#include <string>
#include <string_view>

#include "metrics/label_sets.h"
#include "metrics/request_record.h"

namespace korvalin::metrics {

inline constexpr std::string_view kAccessTarget = "korvalin::access";

//   method="POST" path="/v1/chat/completions" model="gpt-4o" route=remote upstream="openai"
//   status=200 duration_ms=812.4 ttfb_ms=95.0 input_tokens=12 output_tokens=40
//   request_id="req_1" client="127.0.0.1:51234"
// A value not known is "-".
std::string access_line(const RequestRecord& record, RequestRecord::Clock::time_point end, const LabelSets& labels);

}  // namespace korvalin::metrics
