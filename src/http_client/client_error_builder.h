#pragma once
// Turns a failed transfer, or a request refused before it was handed to libcurl, into the
// classified ClientError the callers log and answer with.

#include <string>
#include <string_view>

#include "http_client/client.h"

namespace korvalin::http_client {

// What was known about a transfer when libcurl reported its failure.
struct TransferFailure {
  int code = 0;              // the CURLcode
  std::string detail;        // libcurl's error buffer, possibly empty
  bool connected = false;    // a connection (TLS included) was ready for the request
  bool head_received = false;  // the final response head had been handed on
};

ClientError make_transfer_error(std::string_view url, const TransferFailure& failure);

// A request refused at sending, before any connection: a bad URL or a forbidden header.
ClientError make_refused_error(std::string_view url, std::string cause);

}  // namespace korvalin::http_client
