#pragma once
// The body of a streamed answer: passes the upstream's bytes through unchanged, as they arrive,
// while reading token usage on the way: a chat stream from its complete "data:" lines, the
// other APIs' streams through EventUsageScanner, whose running totals are counted as they grow
// (so a client that leaves mid-stream leaves what was reported counted). What it reads goes
// into the request's record, which counts it when the request ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http_client/client.h"
#include "proxy/request_track.h"
#include "http/http_types.h"
#include "proxy/event_usage_scanner.h"
#include "proxy/sse_usage_scanner.h"

namespace korvalin::proxy {

class StreamRelay : public http::BodySource {
 public:
  // `model` names the stream in log lines. `dialect` is absent for a chat completion stream;
  // `track` receives the tokens and a failure mid-way.
  StreamRelay(std::unique_ptr<http_client::Body> upstream, std::string model, std::optional<UsageDialect> dialect,
              std::shared_ptr<RequestTrack> track);

  http::BodyItem pull(std::function<void()> wake) override;

 private:
  // The usage the chunk reported beyond what is already counted.
  std::vector<StreamUsage> scan(std::string_view chunk);

  std::unique_ptr<http_client::Body> upstream_;
  std::string model_;
  std::shared_ptr<RequestTrack> track_;
  std::variant<SseUsageScanner, EventUsageScanner> scanner_;
  StreamUsage counted_;  // of an EventUsageScanner's totals
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_relayed_ = 0;
};

}  // namespace korvalin::proxy
