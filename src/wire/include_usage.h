#pragma once
// A streamed completion reports its token usage only when asked with stream_options. The proxy
// asks on the client's behalf, and for a body it otherwise forwards untouched it does so on the
// bytes: the member goes in just before the closing brace and nothing else moves.

#include <string>
#include <string_view>

namespace korvalin::wire {

inline constexpr std::string_view kIncludeUsageMember = R"("stream_options":{"include_usage":true})";

// Adds kIncludeUsageMember as the last member of the object `body` holds (a comma first unless
// the object is empty). The body must be one well-formed JSON object, as decode_passthrough_request
// accepted it; whitespace after the closing brace stays where it is.
void add_include_usage(std::string& body);

}  // namespace korvalin::wire
