#pragma once
// The value of an Authorization or Proxy-Authorization header for credentials written in a URL
// ("http://user:password@host"), as the Basic scheme carries them.

#include <string>
#include <string_view>

namespace korvalin::http_client {

// "Basic " and the base64 of "user:password", both percent-decoded first.
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace korvalin::http_client
