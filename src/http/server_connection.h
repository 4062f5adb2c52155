#pragma once
// One accepted connection: the first bytes decide between HTTP/1.1 and HTTP/2.

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "http/http_types.h"

namespace korvalin::http {

class StopList;

// `socket` lives on its worker's loop, which one thread runs; everything the connection does runs
// there. With a
// stop list, the connection is on it while it is open (see http/stop_list.h).
void serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Handler> app,
                      std::shared_ptr<StopList> stop_list = {});

}  // namespace korvalin::http
