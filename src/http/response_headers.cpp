#include "http/response_headers.h"

#include <array>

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

}  // namespace korvalin::http
