#include "util/os_error.h"

#include <cstring>

namespace korvalin {

std::string os_error_text(int code) {
  char buf[256];
  const char* text = ::strerror_r(code, buf, sizeof buf);  // GNU variant: returns the text
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace korvalin
