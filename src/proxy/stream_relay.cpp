/*
 * Relays an upstream body to the client unchanged while counting token usage as it passes. Each
 * pull forwards one item from the upstream body. Chunks go through usage::StreamReader, and
 * whatever they add goes to count(). count() adds it to the request track and, under the stats
 * write lock, to the local or remote stream counters and to the model's entry. End and error items
 * are logged, and an error also counts a mid-stream failure and marks the track.
 */
#include "proxy/stream_relay.h"

#include "log/log.h"
#include "proxy/elapsed.h"

namespace korvalin::proxy {

StreamRelay::StreamRelay(std::unique_ptr<http_client::Body> upstream, std::string model, bool local,
                         std::shared_ptr<Locked<ProxyStats>> stats, usage::Dialect dialect,
                         std::shared_ptr<RequestTrack> track)
    : upstream_(std::move(upstream)),
      model_(std::move(model)),
      local_(local),
      stats_(std::move(stats)),
      track_(std::move(track)),
      usage_(dialect),
      start_(std::chrono::steady_clock::now()) {}

http::BodyItem StreamRelay::pull(std::function<void()> wake) {
  using Kind = http::BodyItem::Kind;
  http::BodyItem item = upstream_->pull(std::move(wake));
  switch (item.kind) {
    case Kind::Chunk: {
      bytes_relayed_ += item.data.size();
      // A chunk that reports no new usage counts nothing.
      if (auto added = usage_.feed(item.data)) count(*added);
      break;
    }
    case Kind::End:
      log::info(log::kServer, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_, seconds_since(start_),
                bytes_relayed_);
      break;
    case Kind::Error: {
      // Where the upstream recorded no error, a default ClientError is what gets logged and
      // classified.
      http_client::ClientError error = upstream_->error().value_or(http_client::ClientError{});
      log::error(log::kServer,
                 "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
                 model_, seconds_since(start_), bytes_relayed_, error.connect, error.timeout,
                 http_client::describe_error_chain(error));
      stats_->write([](ProxyStats& s) { ++s.remote_stream_mid_errors; });
      if (track_) {
        // Past the head a connection carried the call: what broke is the body, unless it timed out
        // or failed to decode.
        track_->fail(error.timeout  ? metrics::FailureKind::Timeout
                     : error.decode ? metrics::FailureKind::Decode
                                    : metrics::FailureKind::Body);
      }
      break;
    }
    case Kind::NotReady:
      break;
  }
  return item;
}

void StreamRelay::count(const usage::Usage& added) {
  // A count that is absent adds zero.
  const std::uint64_t input = added.input.value_or(0);
  const std::uint64_t output = added.output.value_or(0);
  const DetailTokens details = DetailTokens::of(added);
  if (track_) {
    track_->record().add_tokens(input, output, details.cache_read, details.cache_write, details.reasoning);
  }
  stats_->write([&](ProxyStats& s) {
    ModelStats& entry = s.model(model_);
    // Detail tokens go both to the route's totals and to the model's entry, as input and output
    // do.
    DetailTokens& route = local_ ? s.llm_stream_details : s.remote_stream_details;
    if (local_) {
      s.llm_stream_input_tokens += input;
      s.llm_stream_output_tokens += output;
    } else {
      s.remote_stream_input_tokens += input;
      s.remote_stream_output_tokens += output;
    }
    entry.input_tokens += input;
    entry.output_tokens += output;
    route.add(details);
    entry.details.add(details);
  });
}

}  // namespace korvalin::proxy
