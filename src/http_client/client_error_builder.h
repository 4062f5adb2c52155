#pragma once
// Turns a failed call, or a request refused before it reached the network, into the classified
// ClientError the callers log and answer with.

#include <string>
#include <string_view>

#include "http_client/client.h"
#include "http_client/failure_code.h"

namespace korvalin::http_client {

// What was known about a call when it failed.
struct TransferFailure {
  FailureCode code = FailureCode::GotNothing;
  std::string detail;        // the particular reason, possibly empty
  bool connected = false;    // a connection (TLS included) was ready for the request
  bool head_received = false;  // the final response head had been handed on
  // The answer broke one of the client's own rules (a redirect it will not follow, a status that
  // is no final one, too many interim answers): the detail is said in the description itself,
  // so that whoever is answered with it learns why.
  bool refused = false;
};

ClientError make_transfer_error(std::string_view url, const TransferFailure& failure);

// A request refused at sending, before any connection: a bad URL or a forbidden header.
ClientError make_refused_error(std::string_view url, std::string cause);

}  // namespace korvalin::http_client
