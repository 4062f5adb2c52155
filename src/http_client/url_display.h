#pragma once
// The form of a request URL that may appear in error texts and logs.

#include <string>
#include <string_view>

namespace korvalin::http_client {

// The URL as given, except that a password in its user information and the value of a query
// parameter that carries a key (key, api_key, api-key, apikey, access_token) are replaced by
// "***", and control characters are percent-encoded, so the text stays on one line and holds
// no secret.
std::string display_url(std::string_view url);

}  // namespace korvalin::http_client
