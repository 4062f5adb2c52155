#pragma once
// Reads the rest of an upstream body into memory, for error answers that are logged and
// answered whole rather than streamed.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>

#include "http_client/client.h"
#include "util/cancel_signal.h"

namespace korvalin::proxy {

// Calls `done` once with the bytes read and whether the body ended normally; a body past
// http_client::kMaxWholeBodyBytes is not read further and counts as one that did not. Once
// `cancel` fires, the body is dropped (which ends its transfer) and `done` is never called.
void drain_body(boost::asio::io_context& io, std::unique_ptr<http_client::Body> body,
                std::shared_ptr<CancelSignal> cancel, std::function<void(std::string bytes, bool complete)> done);

}  // namespace korvalin::proxy
