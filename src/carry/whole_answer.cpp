/*
 * Helpers for a whole answer: tying its memory share to the response, and turning a body failure
 * into an error answer.
 */
#include "carry/whole_answer.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "carry/error_response.h"

namespace korvalin::carry {

// A zero-byte share holds nothing, so the response gets no keep pointer.
void keep_until_sent(http::Response& response, MemoryCeiling::Share share) {
  if (share.bytes() == 0) return;
  response.keep = std::make_shared<const MemoryCeiling::Share>(std::move(share));
}

namespace {

std::string amount(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // 67108864 prints as "64 MiB", and 1000000 prints as "1000000 bytes".
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

http::Response whole_body_failure(const http_client::ClientError& error, std::string_view prefix,
                                  std::size_t ceiling_bytes) {
  if (error.memory) {
    return error_response(AppError::make(
        AppError::Kind::Overloaded,
        fmt::format("whole answers in flight would hold more than {} together with this one; try again shortly",
                    amount(ceiling_bytes))));
  }
  return error_response(AppError::upstream(std::string(prefix) + error.description));
}

std::size_t ceiling_bytes(const std::shared_ptr<MemoryCeiling>& ceiling) {
  // With no ceiling object, the client's built-in limit is the one named.
  return ceiling ? ceiling->limit() : http_client::kWholeBodiesCeilingBytes;
}

}  // namespace korvalin::carry
