#include "wire/include_usage.h"

namespace korvalin::wire {

namespace {

constexpr std::string_view kJsonWhitespace = " \t\n\r";

}  // namespace

void add_include_usage(std::string& body) {
  const std::size_t close = body.find_last_not_of(kJsonWhitespace);
  if (close == std::string::npos || body[close] != '}') return;  // not an object: left as it is
  const std::size_t before = body.find_last_not_of(kJsonWhitespace, close == 0 ? 0 : close - 1);
  const bool empty = close == 0 || before == std::string::npos || body[before] == '{';
  std::string member = empty ? std::string() : std::string(",");
  member += kIncludeUsageMember;
  body.insert(close, member);
}

}  // namespace korvalin::wire
