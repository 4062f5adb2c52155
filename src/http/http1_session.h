#pragma once
// HTTP/1.1 with keep-alive on one accepted connection.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "http/http_types.h"

namespace korvalin::http {

class StopList;

// Serves requests until the connection ends; `buffer` holds bytes already read from it. With a
// stop list, the connection is on it while open and ends as a stop asks.
void serve_http1(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                 std::shared_ptr<const Handler> app, std::shared_ptr<StopList> stop_list = {});

}  // namespace korvalin::http
