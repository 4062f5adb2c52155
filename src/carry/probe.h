#pragma once
// A diagnostic TCP connection to a remote upstream's host on port 443, started after a streaming
// call to it could not be made. It only logs whether the host is reachable.

#include <boost/asio/io_context.hpp>

#include <string>
#include <string_view>

namespace korvalin::carry {

// The host of a base URL with ":443": leading "https://" and then "http://" prefixes removed
// (case-sensitive, repeatedly), the text up to the first "/", "?" or "#" kept, less any user
// information ("user:password@"). A host that already names a port keeps it instead, so that
// the probe tries the port the calls go to.
std::string probe_address(std::string_view base_url);

// Starts a detached attempt bounded by 5 seconds (name resolution included) and returns at
// once. Logs "reachable", "unreachable: …" or "timed out (5s)". Sends no byte.
void tcp_probe(boost::asio::io_context& io, std::string address);

}  // namespace korvalin::carry
