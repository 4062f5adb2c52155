#pragma once
// Cleartext HTTP/2 (prior knowledge) on one accepted connection: the socket, the idle timer and
// the strand around an Http2Codec, which does the protocol side.

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string_view>

#include "http/http_types.h"

namespace korvalin::http {

class Drain;

// Serves the connection's streams concurrently; `initial` holds the bytes already read from
// it, the connection preface first. With a drain, the connection is on its list while open and
// sends GOAWAY when a stop begins.
void serve_http2(boost::asio::ip::tcp::socket socket, std::string_view initial,
                 std::shared_ptr<const Handler> app, std::shared_ptr<Drain> drain = {});

}  // namespace korvalin::http
