#pragma once
// An HTTP status as log lines print it: the code, a space and the standard reason phrase.

#include <string>

namespace korvalin::server {

// e.g. "200 OK", "503 Service Unavailable", "599 <unknown status code>".
std::string status_text(int status);

}  // namespace korvalin::server
