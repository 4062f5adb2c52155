#pragma once
// What a response body may ask of its running call, from any thread: go on after a pause, or
// stop. Both are carried out later on the client's worker, and do nothing once the call has
// ended or the client is gone.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

namespace korvalin::http_client {

class Exchange;

struct TransferControl {
  std::weak_ptr<Exchange> exchange;
  std::optional<boost::asio::io_context::executor_type> executor;

  void resume() const;
  void cancel() const;
};

}  // namespace korvalin::http_client
