#pragma once
// Cleartext HTTP/2 (prior knowledge) on one accepted connection: the socket, the idle timer and
// the worker's loop around an Http2Codec, which does the protocol side.

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string_view>

#include "http/http_types.h"

namespace korvalin::http {

class StopList;

// Serves the connection's streams concurrently; `initial` holds the bytes already read from
// it, the connection preface first. With a stop list, the connection is on it while open and
// sends GOAWAY when a stop begins.
void serve_http2(boost::asio::ip::tcp::socket socket, std::string_view initial,
                 std::shared_ptr<const Handler> app, std::shared_ptr<StopList> stop_list = {});

}  // namespace korvalin::http
