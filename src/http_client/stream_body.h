#pragma once
// The Body handed to callers of send_streaming: pulls from the transfer's queue; destroying it
// cancels the transfer.

#include <cstddef>
#include <memory>

#include "http_client/body_queue.h"
#include "http_client/client.h"
#include "http_client/transfer_control.h"

namespace korvalin::http_client {

class StreamBody final : public Body {
 public:
  StreamBody(std::shared_ptr<BodyQueue> queue, TransferControl control);
  ~StreamBody() override;
  StreamBody(const StreamBody&) = delete;
  StreamBody& operator=(const StreamBody&) = delete;

  BodyItem pull(std::function<void()> wake) override;
  std::optional<ClientError> error() const override { return queue_->error(); }

  // Bytes received and not yet pulled.
  std::size_t buffered_bytes() const { return queue_->buffered_bytes(); }

 private:
  std::shared_ptr<BodyQueue> queue_;
  TransferControl control_;
};

}  // namespace korvalin::http_client
