/*
 * Posts resume and cancel onto the client's executor and holds the exchange weakly: the expiry
 * check only saves a post, and the later lock decides.
 */
#include "http_client/transfer_control.h"

#include <boost/asio/post.hpp>

#include "http_client/exchange.h"

namespace korvalin::http_client {

void TransferControl::resume() const {
  if (!executor || exchange.expired()) return;
  boost::asio::post(*executor, [weak = exchange] {
    if (auto e = weak.lock()) e->resume();
  });
}

void TransferControl::cancel() const {
  if (!executor || exchange.expired()) return;
  boost::asio::post(*executor, [weak = exchange] {
    if (auto e = weak.lock()) e->cancel();
  });
}

}  // namespace korvalin::http_client
