#include "http_client/transfer_control.h"

#include "http_client/multi_driver.h"

namespace korvalin::http_client {

void TransferControl::resume() const {
  if (auto d = driver.lock()) d->resume(transfer);
}

void TransferControl::cancel() const {
  if (auto d = driver.lock()) d->cancel(transfer);
}

}  // namespace korvalin::http_client
