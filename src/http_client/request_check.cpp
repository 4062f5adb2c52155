#include "http_client/request_check.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "util/ascii.h"

namespace korvalin::http_client {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

std::optional<std::string> find_header_fault(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!ascii::is_token(name)) return "invalid HTTP header name";
    if (!ascii::is_safe_field_value(value)) return "failed to parse header value";
  }
  return std::nullopt;
}

std::optional<std::string> find_url_fault(const std::string& url) {
  if (url.find('\0') != std::string::npos) return "invalid URL: embedded NUL";
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return "out of memory";
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return std::string("invalid URL: ") + curl_url_strerror(rc);
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return "invalid URL: no scheme";
  }
  const std::string_view s(scheme);
  const bool http = s == "http" || s == "https";
  curl_free(scheme);
  if (!http) return "invalid URL: unsupported scheme";
  return std::nullopt;
}

}  // namespace korvalin::http_client
