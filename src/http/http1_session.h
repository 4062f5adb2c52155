#pragma once
// HTTP/1.1 with keep-alive on one accepted connection.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "http/http_types.h"

namespace korvalin::http {

// Serves requests until the connection ends; `buffer` holds bytes already read from it.
void serve_http1(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                 std::shared_ptr<const Handler> app);

}  // namespace korvalin::http
