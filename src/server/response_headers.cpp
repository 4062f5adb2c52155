/*
 * Writes the head of an HTTP/1.1 response: the status line, the response's own headers, then the
 * framing headers decided here. Connection and framing headers are dropped from the response's
 * list, so the content-length, transfer-encoding and connection lines written here are the only
 * ones in the head.
 */
#include "server/response_headers.h"

#include <array>
#include <utility>

namespace korvalin::server {

// Names are matched exactly against these lower-case forms, so a name in another case is not
// recognised.
bool is_connection_header(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames{
      "content-length", "transfer-encoding", "connection", "keep-alive",
      "proxy-connection", "upgrade", "te"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

std::string_view reason_phrase(int status) {
  static constexpr std::array<std::pair<int, std::string_view>, 41> kReasons{{
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {412, "Precondition Failed"},
      {417, "Expectation Failed"}, {414, "URI Too Long"},
  }};
  // A linear search, so the table's order does not matter. A status not in it gives an empty
  // phrase, and the status line then ends with the space after the code, e.g. "HTTP/1.1 599 ".
  for (const auto& [code, text] : kReasons) {
    if (code == status) return text;
  }
  return {};
}

std::string http1_head(const Response& response, std::optional<std::size_t> content_length,
                       bool chunked, bool close) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reason_phrase(response.status);
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (is_connection_header(name)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // A known length wins over chunked, and with neither no framing header is written. E.g. status
  // 200, length 12 and close give "HTTP/1.1 200 OK", the kept headers, "content-length: 12",
  // "connection: close" and a blank line.
  if (content_length) {
    out += "content-length: ";
    out += std::to_string(*content_length);
    out += "\r\n";
  } else if (chunked) {
    out += "transfer-encoding: chunked\r\n";
  }
  if (close) out += "connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace korvalin::server
