/*
 * The caller's pull side of a streamed body, reading from the queue it shares with the transfer.
 */
#include "http_client/stream_body.h"

#include <utility>

namespace korvalin::http_client {

StreamBody::StreamBody(std::shared_ptr<BodyQueue> queue, TransferControl control)
    : queue_(std::move(queue)), control_(std::move(control)) {}

StreamBody::~StreamBody() {
  // Closing comes first, then the transfer is cancelled.
  queue_->close();
  control_.cancel();
}

BodyItem StreamBody::pull(std::function<void()> wake) { return queue_->pull(std::move(wake)); }

}  // namespace korvalin::http_client
