#pragma once
// The body of a streamed chat answer: passes the upstream's bytes through unchanged, as they
// arrive, while reading token usage from the complete "data:" lines.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http_client/client.h"
#include "proxy/app_state.h"
#include "proxy/request_track.h"
#include "http/http_types.h"
#include "proxy/sse_usage_scanner.h"

namespace korvalin::proxy {

class StreamRelay : public http::BodySource {
 public:
  // `model` names the stream in log lines and statistics; `local` tells which counters it feeds;
  // `track` (may be null) receives the tokens and a failure mid-way.
  StreamRelay(std::unique_ptr<http_client::Body> upstream, std::string model, bool local,
              std::shared_ptr<Locked<ProxyStats>> stats, std::shared_ptr<RequestTrack> track = nullptr);

  http::BodyItem pull(std::function<void()> wake) override;

 private:
  void count(const std::vector<StreamUsage>& usages);

  std::unique_ptr<http_client::Body> upstream_;
  std::string model_;
  bool local_;
  std::shared_ptr<Locked<ProxyStats>> stats_;
  std::shared_ptr<RequestTrack> track_;
  SseUsageScanner scanner_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_relayed_ = 0;
};

}  // namespace korvalin::proxy
