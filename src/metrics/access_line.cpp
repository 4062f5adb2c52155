/*
 * Builds the access line field by field into one reserved string: quoted text fields, the route
 * label, the upstream name from the label sets, the status, durations in milliseconds and token
 * counts, with client_name added only when set.
 */
#include "metrics/access_line.h"

#include <fmt/format.h>

#include "log/clip.h"

namespace korvalin::metrics {

namespace {

void append_quoted(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  // An empty value prints a bare - without quotes, the same as a value not known.
  if (value.empty()) {
    out += '-';
    return;
  }
  out += '"';
  // Escaping runs over the clipped text: for value a"b the output is key="a\"b".
  for (char c : log::clip(value)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void append_millis(std::string& out, std::string_view key, RequestRecord::Clock::duration d) {
  // Converted to fractional milliseconds with one decimal: 812437 microseconds prints 812.4.
  fmt::format_to(std::back_inserter(out), " {}={:.1f}", key, std::chrono::duration<double, std::milli>(d).count());
}

void append_count(std::string& out, std::string_view key, const std::optional<std::uint64_t>& n) {
  // A count not reported prints -, while a reported zero prints 0.
  if (n) {
    fmt::format_to(std::back_inserter(out), " {}={}", key, *n);
  } else {
    fmt::format_to(std::back_inserter(out), " {}=-", key);
  }
}

}  // namespace

std::string access_line(const RequestRecord& r, RequestRecord::Clock::time_point end, const LabelSets& labels) {
  std::string out;
  out.reserve(256);
  append_quoted(out, "method", r.method);
  out += ' ';
  append_quoted(out, "path", r.path);
  out += ' ';
  append_quoted(out, "model", r.model_name);
  out += " route=";
  out += r.route == Route::None ? std::string_view("-") : route_label(r.route);
  out += ' ';
  // A request routed nowhere gets an empty value here, so its upstream prints as -.
  append_quoted(out, "upstream", r.route == Route::None ? std::string_view() : labels.upstream_name(r.upstream));
  fmt::format_to(std::back_inserter(out), " status={}", r.status);
  append_millis(out, "duration_ms", end - r.start);
  // Measured from the same start as duration_ms; - when no first byte was recorded.
  if (r.first_byte) {
    append_millis(out, "ttfb_ms", *r.first_byte - r.start);
  } else {
    out += " ttfb_ms=-";
  }
  append_count(out, "input_tokens", r.input_tokens);
  append_count(out, "output_tokens", r.output_tokens);
  out += ' ';
  append_quoted(out, "request_id", r.request_id);
  out += ' ';
  append_quoted(out, "client", r.client);
  // Only where client keys are configured: the member whose key the request carried.
  if (!r.client_name.empty()) {
    out += ' ';
    append_quoted(out, "client_name", r.client_name);
  }
  return out;
}

}  // namespace korvalin::metrics
