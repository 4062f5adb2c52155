#pragma once
// Turns the loaded configuration into a running HTTP service, until it fails or a SIGTERM or
// SIGINT stops it.

#include "config/config.h"
#include "error/app_error.h"
#include "util/result.h"

namespace korvalin {

// Parses server.bind, builds the shared state and the outgoing client, binds, and serves on one
// worker thread per processor. The first SIGTERM or SIGINT stops accepting and gives requests in
// flight up to server.shutdown_grace_secs to finish; then it returns without error, with the
// worker threads ended (the log may still hold lines: flush it).
Result<void, AppError> run_server(Config config);

}  // namespace korvalin
