#include "http/response_headers.h"

#include <array>
#include <utility>

#include "http/status.h"

namespace korvalin::http {

bool is_connection_header(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames{
      "content-length", "transfer-encoding", "connection", "keep-alive",
      "proxy-connection", "upgrade", "te"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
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

}  // namespace korvalin::http
