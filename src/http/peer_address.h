#pragma once
// The address of a connection's client as text, for the request record and the access log.

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace korvalin::http {

// "127.0.0.1:51234" or "[::1]:51234"; empty when the socket has no peer any more.
std::string peer_address(const boost::asio::ip::tcp::socket& socket);

}  // namespace korvalin::http
