#pragma once
// The body of a streamed answer: passes the upstream's bytes through unchanged, as they arrive,
// while reading token usage on the way (usage::StreamReader): what each chunk reports goes into
// the request's record as it passes (so a client that leaves mid-stream leaves what was reported
// counted), and the record counts it when the request ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http_client/client.h"
#include "carry/request_track.h"
#include "http/http_types.h"
#include "usage/dialect.h"
#include "usage/stream_reader.h"
#include "usage/usage.h"

namespace korvalin::carry {

class StreamRelay : public http::BodySource {
 public:
  // `model` names the stream in log lines; `dialect` says how the stream reports usage; `track`
  // receives the tokens and a failure mid-way.
  StreamRelay(std::unique_ptr<http_client::Body> upstream, std::string model, usage::Dialect dialect,
              std::shared_ptr<RequestTrack> track);

  http::BodyItem pull(std::function<void()> wake) override;

 private:

  std::unique_ptr<http_client::Body> upstream_;
  std::string model_;
  std::shared_ptr<RequestTrack> track_;
  usage::StreamReader usage_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_relayed_ = 0;
};

}  // namespace korvalin::carry
