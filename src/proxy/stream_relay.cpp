#include "proxy/stream_relay.h"

#include "log/log.h"
#include "proxy/elapsed.h"

namespace korvalin::proxy {

namespace {

std::variant<SseUsageScanner, EventUsageScanner> make_scanner(std::optional<UsageDialect> dialect) {
  if (!dialect) return SseUsageScanner{};
  return EventUsageScanner{*dialect};
}

// What a running total adds to the part already counted (nothing when it went down).
std::uint64_t growth(const std::optional<std::uint64_t>& total, std::uint64_t& counted) {
  if (!total || *total <= counted) return 0;
  const std::uint64_t added = *total - counted;
  counted = *total;
  return added;
}

}  // namespace

StreamRelay::StreamRelay(std::unique_ptr<http_client::Body> upstream, std::string model,
                         std::optional<UsageDialect> dialect, std::shared_ptr<RequestTrack> track)
    : upstream_(std::move(upstream)),
      model_(std::move(model)),
      track_(std::move(track)),
      scanner_(make_scanner(dialect)),
      start_(std::chrono::steady_clock::now()) {}

std::vector<StreamUsage> StreamRelay::scan(std::string_view chunk) {
  if (auto* chat = std::get_if<SseUsageScanner>(&scanner_)) return chat->feed(chunk);
  auto& events = std::get<EventUsageScanner>(scanner_);
  events.feed(chunk);
  const ReportedUsage& totals = events.usage();
  StreamUsage added{growth(totals.input, counted_.prompt), growth(totals.output, counted_.completion),
                    growth(totals.cache_read, counted_.cache_read), growth(totals.cache_write, counted_.cache_write),
                    growth(totals.reasoning, counted_.reasoning)};
  if (added.prompt == 0 && added.completion == 0 && added.cache_read == 0 && added.cache_write == 0 &&
      added.reasoning == 0) {
    return {};
  }
  return {added};
}

http::BodyItem StreamRelay::pull(std::function<void()> wake) {
  using Kind = http::BodyItem::Kind;
  http::BodyItem item = upstream_->pull(std::move(wake));
  switch (item.kind) {
    case Kind::Chunk: {
      bytes_relayed_ += item.data.size();
      for (const StreamUsage& added : scan(item.data)) track_->stream_tokens(added);
      break;
    }
    case Kind::End:
      log::info(log::kServer, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_, seconds_since(start_),
                bytes_relayed_);
      break;
    case Kind::Error: {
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

}  // namespace korvalin::proxy
