#pragma once
// What a response body may ask of its running transfer, from any thread: go on after a pause,
// or stop. Both are carried out later on the multi strand, and do nothing once the transfer
// has ended or the client is gone.

#include <memory>

namespace korvalin::http_client {

class MultiDriver;
class Transfer;

struct TransferControl {
  std::weak_ptr<MultiDriver> driver;
  std::weak_ptr<Transfer> transfer;

  void resume() const;
  void cancel() const;
};

}  // namespace korvalin::http_client
