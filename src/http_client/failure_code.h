#pragma once
// The kinds of failure an outgoing call can end with. Their numbers and general texts are the ones
// the error texts and log lines have always carried (the codes libcurl used when it made the
// calls), so that an operator reading the logs sees the same words and numbers as before.

#include <string_view>

namespace korvalin::http_client {

enum class FailureCode : int {
  UnsupportedProtocol = 1,
  UrlMalformed = 3,
  CouldntResolveProxy = 5,
  CouldntResolveHost = 6,
  CouldntConnect = 7,
  WeirdServerReply = 8,
  PartialFile = 18,
  OutOfMemory = 27,
  OperationTimedOut = 28,
  SslConnectError = 35,
  AbortedByCallback = 42,
  TooManyRedirects = 47,
  GotNothing = 52,
  SendError = 55,
  RecvError = 56,
  PeerFailedVerification = 60,
  BadContentEncoding = 61,
  FilesizeExceeded = 63,
};

// The general text of a code, e.g. "Couldn't connect to server".
std::string_view failure_text(FailureCode code);

}  // namespace korvalin::http_client
