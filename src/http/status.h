#pragma once
// The one table of HTTP reason phrases, for status lines and for log lines.

#include <string>
#include <string_view>

namespace korvalin::http {

// The standard reason phrase of a status, or "" when it has none.
std::string_view reason_phrase(int status);

// A status as log lines print it: the code, a space and the reason phrase, e.g. "200 OK",
// "503 Service Unavailable", "599 <unknown status code>".
std::string status_text(int status);

}  // namespace korvalin::http
