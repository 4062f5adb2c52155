#include "http_client/head_parser.h"

#include <utility>

namespace korvalin::http_client {

namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// "HTTP/1.1 200 OK" and "HTTP/2 200" alike: the three digits after the first space.
int parse_status(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

HeadParser::Line HeadParser::feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    head_ = ResponseHead{};
    head_.status = parse_status(trim(line));
    return Line::Status;
  }
  if (trim(line).empty()) return Line::End;
  // An obsolete folded line continues the previous field's value.
  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    std::string& value = head_.headers.back().second;
    value += ' ';
    value += trim(line);
    return Line::Field;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return Line::Other;
  head_.headers.emplace_back(lower(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  return Line::Field;
}

bool HeadParser::has_field(std::string_view lower_name) const {
  for (const auto& field : head_.headers) {
    if (field.first == lower_name) return true;
  }
  return false;
}

ResponseHead HeadParser::take_head() { return std::exchange(head_, ResponseHead{}); }

}  // namespace korvalin::http_client
