#include "http_client/client_error_builder.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "http_client/url_display.h"
#include "util/debug_string.h"

namespace korvalin::http_client {

namespace {

// Failures that can only arise while setting up the connection (name resolution, TCP, proxy,
// TLS handshake and certificate checks).
bool is_connect_code(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// Failures of the socket itself, which count as connecting while no connection is ready yet.
bool is_transport_code(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

const char* kind_name(const ClientError& e, bool refused) {
  if (e.decode) return "Decode";
  if (e.body) return "Body";
  if (e.connect) return "Connect";
  if (e.timeout) return "Timeout";
  if (refused) return "Builder";
  return "Request";
}

}  // namespace

ClientError make_transfer_error(std::string_view url, const TransferFailure& failure) {
  const int code = failure.code;
  ClientError e;
  e.timeout = code == CURLE_OPERATION_TIMEDOUT;
  e.decode = code == CURLE_BAD_CONTENT_ENCODING;
  e.connect = !failure.head_received &&
              (is_connect_code(code) || (!failure.connected && is_transport_code(code)));
  e.body = !e.decode && (failure.head_received || code == CURLE_READ_ERROR);

  const std::string shown_url = display_url(url);
  if (!failure.head_received) {
    e.description = fmt::format("error sending request for url ({})", shown_url);
  } else if (e.decode) {
    e.description = "error decoding response body";
  } else {
    e.description = "error reading response body";
  }

  const std::string reason = curl_easy_strerror(static_cast<CURLcode>(code));
  const std::string detail = trimmed(failure.detail);
  e.causes.push_back(reason);
  if (!detail.empty() && detail != reason) e.causes.push_back(detail);

  e.debug = fmt::format("ClientError {{ kind: {}, url: {}, code: {}, message: {} }}",
                        kind_name(e, false), debug_quote(shown_url), code,
                        debug_quote(detail.empty() ? reason : detail));
  return e;
}

ClientError make_refused_error(std::string_view url, std::string cause) {
  ClientError e;
  const std::string shown_url = display_url(url);
  e.description = fmt::format("error sending request for url ({})", shown_url);
  e.debug = fmt::format("ClientError {{ kind: {}, url: {}, message: {} }}", kind_name(e, true),
                        debug_quote(shown_url), debug_quote(cause));
  e.causes.push_back(std::move(cause));
  return e;
}

}  // namespace korvalin::http_client
