#pragma once
// An operating-system error as every message of this program shows it:
// "Address already in use (os error 98)".

#include <string>

namespace korvalin {

// strerror's text of `code` followed by " (os error N)".
std::string os_error_text(int code);

}  // namespace korvalin
