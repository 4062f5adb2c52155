#pragma once
// Turns the loaded configuration into a running HTTP service. Returns only on failure.

#include "config/config.h"
#include "error/app_error.h"

namespace korvalin::proxy {

// Parses server.bind, builds the shared state and the outgoing client, binds, and serves on one
// worker thread per processor until the process is terminated.
AppError run_server(Config config);

}  // namespace korvalin::proxy
