#pragma once
// Reads the rest of an upstream body into memory, for error answers that are logged and
// answered whole rather than streamed.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>

#include "http_client/client.h"
#include "util/cancel_signal.h"
#include "util/memory_ceiling.h"

namespace korvalin::carry {

// Calls `done` once with the bytes read, whether the body ended normally, and the share of
// `ceiling` (may be null) the bytes count against, for the answer made of them to keep until it is
// sent. A body past http_client::kMaxWholeBodyBytes, or one that would pass the ceiling, is not
// read further and counts as one that did not end normally. Once `cancel` fires, the body is
// dropped (which ends its transfer) and `done` is never called.
using WholeRead = std::function<void(std::string bytes, bool complete, MemoryCeiling::Share share)>;
void read_whole(boost::asio::io_context& io, std::unique_ptr<http_client::Body> body,
                std::shared_ptr<CancelSignal> cancel, std::shared_ptr<MemoryCeiling> ceiling, WholeRead done);

}  // namespace korvalin::carry
