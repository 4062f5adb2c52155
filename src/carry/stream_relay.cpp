/*
 * Passes an upstream streamed body on unchanged while watching it. Each chunk's bytes are counted
 * and fed to a usage parser for the stream's dialect, whose new tokens go to the request's track.
 * The end is logged, and a mid-stream break is logged and marked on the track.
 */
#include "carry/stream_relay.h"

#include "log/log.h"
#include "carry/elapsed.h"

namespace korvalin::carry {

StreamRelay::StreamRelay(std::unique_ptr<http_client::Body> upstream, std::string model, usage::Dialect dialect,
                         std::shared_ptr<RequestTrack> track)
    : upstream_(std::move(upstream)),
      model_(std::move(model)),
      track_(std::move(track)),
      usage_(dialect),
      start_(std::chrono::steady_clock::now()) {}

http::BodyItem StreamRelay::pull(std::function<void()> wake) {
  using Kind = http::BodyItem::Kind;
  http::BodyItem item = upstream_->pull(std::move(wake));
  switch (item.kind) {
    case Kind::Chunk: {
      bytes_relayed_ += item.data.size();
      // feed yields a value only when the chunk reported tokens, so chunks without usage leave the
      // track untouched.
      if (auto added = usage_.feed(item.data)) track_->stream_tokens(*added);
      break;
    }
    case Kind::End:
      log::info(log::kServer, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_, seconds_since(start_),
                bytes_relayed_);
      break;
    case Kind::Error: {
      // The body may hold no error of its own; an empty ClientError is then logged and counted.
      http_client::ClientError error = upstream_->error().value_or(http_client::ClientError{});
      log::error(log::kServer,
                 "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
                 model_, seconds_since(start_), bytes_relayed_, error.connect, error.timeout,
                 http_client::describe_error_chain(error));
      track_->stream_broke(error);
      break;
    }
    case Kind::NotReady:
      break;
  }
  return item;
}

}  // namespace korvalin::carry
