#include "http_client/client_error_builder.h"

#include <fmt/format.h>

#include "http_client/url_display.h"
#include "util/debug_string.h"

namespace korvalin::http_client {

namespace {

// Failures that can only arise while setting up the connection (name resolution, TCP, proxy,
// TLS handshake and certificate checks).
bool is_connect_code(FailureCode code) {
  switch (code) {
    case FailureCode::CouldntResolveProxy:
    case FailureCode::CouldntResolveHost:
    case FailureCode::CouldntConnect:
    case FailureCode::SslConnectError:
    case FailureCode::PeerFailedVerification:
      return true;
    default:
      return false;
  }
}

// Failures of the socket itself, which count as connecting while no connection is ready yet.
bool is_transport_code(FailureCode code) {
  switch (code) {
    case FailureCode::OperationTimedOut:
    case FailureCode::SendError:
    case FailureCode::RecvError:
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
  const FailureCode code = failure.code;
  ClientError e;
  e.timeout = code == FailureCode::OperationTimedOut;
  e.decode = code == FailureCode::BadContentEncoding;
  e.memory = code == FailureCode::OutOfMemory;
  e.connect = !failure.head_received &&
              (is_connect_code(code) || (!failure.connected && is_transport_code(code)));
  e.body = !e.decode && failure.head_received;

  const std::string shown_url = display_url(url);
  const std::string reason(failure_text(code));
  const std::string detail = trimmed(failure.detail);
  // A body that cannot be decoded says why in the description itself, which is what the client
  // reads in its error answer: whether its coding is unknown (found with the head) or its data
  // corrupt. A refusal comes before the head is handed on: its detail ends the description too.
  const bool stated = !detail.empty() && (e.decode || (failure.refused && !failure.head_received));
  if (e.decode) {
    e.description = stated ? "error decoding response body: " + detail : "error decoding response body";
  } else if (!failure.head_received) {
    e.description = fmt::format("error sending request for url ({})", shown_url);
    if (stated) e.description += ": " + detail;
  } else {
    e.description = "error reading response body";
  }

  e.causes.push_back(reason);
  if (!stated && !detail.empty() && detail != reason) e.causes.push_back(detail);

  e.debug = fmt::format("ClientError {{ kind: {}, url: {}, code: {}, message: {} }}",
                        kind_name(e, false), debug_quote(shown_url), static_cast<int>(code),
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
