/*
 * Turns a response's header lines, fed one at a time, into a ResponseHead: a status line resets
 * the head and sets its code, "name: value" lines append a lower-cased name with a trimmed value,
 * indented lines extend the last value, and a blank line reports the end; take_head() hands the
 * head over and leaves an empty one.
 */
#include "http_client/head_parser.h"

#include <utility>

#include "util/ascii.h"

namespace korvalin::http_client {

namespace {

// "HTTP/1.1 200 OK" and "HTTP/2 200" alike: the three digits after the first space.
int parse_status(std::string_view line) {
  const std::size_t space = line.find(' ');
  // Three characters must follow the space: "HTTP/2 200" has its space at 6 and size 10, so digits
  // 2, 0, 0 give 200; a short or non-digit code gives 0.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

HeadParser::Line HeadParser::feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // Resetting drops the fields of an earlier interim or redirect head.
    head_ = ResponseHead{};
    head_.status = parse_status(ascii::trim_space(line));
    return Line::Status;
  }
  // A line of only whitespace, such as the bare line ending after the fields, ends the head; this
  // test also guarantees that line.front() below has a character.
  if (ascii::trim_space(line).empty()) return Line::End;
  // An obsolete folded line continues the previous field's value.
  if (ascii::is_ows(line.front()) && !head_.headers.empty()) {
    std::string& value = head_.headers.back().second;
    value += ' ';
    value += ascii::trim_space(line);
    return Line::Field;
  }
  const std::size_t colon = line.find(':');
  // A line with no colon, or with an empty name, leaves the head unchanged.
  if (colon == std::string_view::npos || colon == 0) return Line::Other;
  // Duplicate names stay as separate entries, in arrival order.
  head_.headers.emplace_back(ascii::to_lower(line.substr(0, colon)),
                             std::string(ascii::trim_space(line.substr(colon + 1))));
  return Line::Field;
}

// Stored names are lower-case, so the argument must be too.
bool HeadParser::has_field(std::string_view lower_name) const {
  for (const auto& field : head_.headers) {
    if (field.first == lower_name) return true;
  }
  return false;
}

ResponseHead HeadParser::take_head() { return std::exchange(head_, ResponseHead{}); }

}  // namespace korvalin::http_client
