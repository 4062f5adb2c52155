#include "http_client/collecting_sink.h"

#include <boost/asio/post.hpp>

#include <charconv>
#include <cstdint>
#include <utility>

namespace korvalin::http_client {

CollectingSink::CollectingSink(boost::asio::io_context& io, Done done, std::shared_ptr<MemoryCeiling> ceiling)
    : io_(io), done_(std::move(done)) {
  response_.share = MemoryCeiling::Share(std::move(ceiling));
}

// Nothing to control: the body is taken as it comes, and a cancel reaches the transfer directly.
void CollectingSink::attach(TransferControl) {}

void CollectingSink::on_failure(ClientError error) {
  if (!done_) return;
  boost::asio::post(io_, [done = std::exchange(done_, nullptr), error = std::move(error)]() mutable {
    done(Err{std::move(error)});
  });
}

void CollectingSink::on_head(ResponseHead head) {
  response_.head = std::move(head);
  // A body of known length is held in one piece of its size rather than grown by doubling, which
  // would hold it twice while it moves. Only what arrives counts against the ceiling.
  for (const auto& [name, value] : response_.head.headers) {
    if (name != "content-length") continue;
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size() && length <= kMaxWholeBodyBytes) {
      response_.body.reserve(length);
    }
    break;
  }
}

ResponseSink::Intake CollectingSink::on_data(std::string_view data) {
  if (data.size() > kMaxWholeBodyBytes - response_.body.size()) return Intake::TooLarge;
  if (!response_.share.grow(data.size())) return Intake::OverCeiling;
  response_.body.append(data);
  return Intake::Taken;
}

void CollectingSink::on_finish(std::optional<ClientError> error) {
  if (!done_) return;
  response_.body_error = std::move(error);
  boost::asio::post(io_, [done = std::exchange(done_, nullptr),
                          response = std::move(response_)]() mutable { done(std::move(response)); });
}

// Nobody waits for the answer any more: the caller's callback (and what it holds) goes now.
void CollectingSink::on_cancel(ClientError) {
  done_ = nullptr;
  response_ = FullResponse{};
}

}  // namespace korvalin::http_client
