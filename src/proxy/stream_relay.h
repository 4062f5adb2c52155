#pragma once
// The body of a streamed answer: passes the upstream's bytes through unchanged, as they arrive,
// while reading token usage on the way (usage::StreamReader), counting what each chunk reports
// as it passes (so a client that leaves mid-stream leaves what was reported counted).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http_client/client.h"
#include "proxy/app_state.h"
#include "proxy/request_track.h"
#include "http/http_types.h"
#include "usage/dialect.h"
#include "usage/stream_reader.h"
#include "usage/usage.h"

namespace korvalin::proxy {

class StreamRelay : public http::BodySource {
 public:
  // `model` names the stream in log lines and statistics; `local` tells which counters it feeds.
  // `dialect` says how the stream reports usage; `track` (may be null) receives the tokens and a
  // failure mid-way.
  StreamRelay(std::unique_ptr<http_client::Body> upstream, std::string model, bool local,
              std::shared_ptr<Locked<ProxyStats>> stats, usage::Dialect dialect = usage::Dialect::Chat,
              std::shared_ptr<RequestTrack> track = nullptr);

  http::BodyItem pull(std::function<void()> wake) override;

 private:
  // Counts what a chunk reported beyond what is already counted.
  void count(const usage::Usage& added);

  std::unique_ptr<http_client::Body> upstream_;
  std::string model_;
  bool local_;
  std::shared_ptr<Locked<ProxyStats>> stats_;
  std::shared_ptr<RequestTrack> track_;
  usage::StreamReader usage_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_relayed_ = 0;
};

}  // namespace korvalin::proxy
