#pragma once
// What every call of one client shares: the worker's executor all of the client's work runs on, the
// settings, the connection pool, the calls' deadlines, the TLS context and the proxy variables
// read at start-up.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "http_client/client.h"
#include "http_client/connection.h"
#include "http_client/deadline_list.h"
#include "http_client/pool.h"
#include "http_client/proxy_env.h"

namespace korvalin::http_client {

struct ClientCore {
  ClientExecutor executor;
  Settings settings;
  std::shared_ptr<Pool> pool;
  std::shared_ptr<DeadlineList> deadlines;
  std::shared_ptr<boost::asio::ssl::context> tls;  // made for the first https call
  ProxyEnv proxy_env;
};

}  // namespace korvalin::http_client
