/*
 * Maps each FailureCode to the fixed sentence that error texts and log lines show for it, through
 * one stateless switch.
 */
#include "http_client/failure_code.h"

namespace korvalin::http_client {

// Each returned view points at a string literal, so it stays valid for the whole program and a
// caller may keep it.
std::string_view failure_text(FailureCode code) {
  // Every enumerator declared in the header has a case that returns at once, so control goes past
  // the switch only for a value outside the enumeration, e.g. static_cast<FailureCode>(2).
  switch (code) {
    case FailureCode::UnsupportedProtocol: return "Unsupported protocol";
    case FailureCode::UrlMalformed: return "URL using bad/illegal format or missing URL";
    case FailureCode::CouldntResolveProxy: return "Couldn't resolve proxy name";
    case FailureCode::CouldntResolveHost: return "Couldn't resolve host name";
    case FailureCode::CouldntConnect: return "Couldn't connect to server";
    case FailureCode::WeirdServerReply: return "Weird server reply";
    case FailureCode::PartialFile: return "Transferred a partial file";
    case FailureCode::OutOfMemory: return "Out of memory";
    case FailureCode::OperationTimedOut: return "Timeout was reached";
    case FailureCode::SslConnectError: return "SSL connect error";
    case FailureCode::AbortedByCallback: return "Operation was aborted by an application callback";
    case FailureCode::TooManyRedirects: return "Number of redirects hit maximum amount";
    case FailureCode::GotNothing: return "Server returned nothing (no headers, no data)";
    case FailureCode::SendError: return "Failed sending data to the peer";
    case FailureCode::RecvError: return "Failure when receiving data from the peer";
    case FailureCode::PeerFailedVerification: return "SSL peer certificate or SSH remote key was not OK";
    case FailureCode::BadContentEncoding: return "Unrecognized or bad HTTP Content or Transfer-Encoding";
    case FailureCode::FilesizeExceeded: return "Maximum file size exceeded";
  }
  // Out-of-range codes get this generic text instead of an empty view.
  return "Unknown error";
}

}  // namespace korvalin::http_client
