#pragma once
// The request target as both protocols carry it (the HTTP/1.1 request line, the HTTP/2 :path):
// endpoints match on the path alone, while the forwarded APIs pass the query on as it came.

#include <string>
#include <string_view>

namespace korvalin::http {

// An origin-form or absolute-form target split into its path and its query: the query keeps
// its '?' and is empty when the target has none, so path + query is the target as it came
// (less scheme and authority).
struct TargetParts {
  std::string path;
  std::string query;
};
TargetParts split_target(std::string_view target);

}  // namespace korvalin::http
