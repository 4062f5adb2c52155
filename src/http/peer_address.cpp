/*
 * Formats the remote endpoint as address:port and brackets IPv6 addresses so their colons stay
 * apart from the port.
 */
#include "http/peer_address.h"

#include <fmt/format.h>

namespace korvalin::http {

std::string peer_address(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace korvalin::http
