#pragma once
// Builds a response head from the lines libcurl hands to its header callback. Every status line
// starts a new head, so interim (1xx) and redirect heads are replaced by the ones that follow.

#include <string_view>

#include "http_client/client.h"

namespace korvalin::http_client {

class HeadParser {
 public:
  enum class Line { Status, Field, End, Other };

  // One line as libcurl delivers it, line ending included.
  Line feed(std::string_view line);

  int status() const { return head_.status; }
  bool has_field(std::string_view lower_name) const;
  ResponseHead take_head();

 private:
  ResponseHead head_;
};

}  // namespace korvalin::http_client
