#include "carry/request_track.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "log/log.h"
#include "util/local_day.h"
#include "metrics/access_line.h"
#include "carry/app_state.h"
#include "plan/daily_budget.h"

namespace korvalin::carry {

namespace {

using Clock = metrics::RequestRecord::Clock;

// A streamed answer's body as the client receives it: notes the first chunk handed on and the
// end, whether the body ends, breaks or is dropped because the client left.
class TrackedBody : public http::BodySource {
 public:
  TrackedBody(std::shared_ptr<http::BodySource> inner, std::shared_ptr<RequestTrack> track)
      : inner_(std::move(inner)), track_(std::move(track)) {}
  ~TrackedBody() override {
    inner_.reset();  // the relay's own end (and its counts) first
    track_->finish();
  }

  http::BodyItem pull(std::function<void()> wake) override {
    http::BodyItem item = inner_->pull(std::move(wake));
    switch (item.kind) {
      case http::BodyItem::Kind::Chunk:
        if (!item.data.empty()) track_->first_byte();
        break;
      case http::BodyItem::Kind::End:
      case http::BodyItem::Kind::Error:
        track_->finish();
        break;
      case http::BodyItem::Kind::NotReady:
        break;
    }
    return item;
  }

 private:
  std::shared_ptr<http::BodySource> inner_;
  std::shared_ptr<RequestTrack> track_;
};

// Milliseconds since the epoch, and the number of the local calendar day they fall on (what the
// page's "today" means). Each worker thread keeps its own offset from UTC (util/local_day.h).
std::pair<std::int64_t, std::int64_t> wall_clock_now() {
  thread_local LocalDay local_day;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t day = local_day.day_of(std::chrono::system_clock::to_time_t(now));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return {static_cast<std::int64_t>(ms), day};
}

}  // namespace

metrics::FailureKind failure_kind(const http_client::ClientError& error) {
  using metrics::FailureKind;
  if (error.timeout) return FailureKind::Timeout;
  if (error.connect) return FailureKind::Connect;
  if (error.decode) return FailureKind::Decode;
  if (error.body) return FailureKind::Body;
  // Refused at sending or broken before a status: no connection carried the call.
  return FailureKind::Connect;
}

RequestTrack::RequestTrack(std::shared_ptr<const AppState> state, bool access_log, metrics::RequestRecord record)
    : state_(std::move(state)),
      metrics_(state_ ? state_->metrics.get() : nullptr),
      access_log_(access_log),
      record_(std::move(record)) {}

RequestTrack::~RequestTrack() { finish(); }

void RequestTrack::set_local(std::string_view model) {
  record_.route = metrics::Route::Local;
  record_.model_name = model;
  if (!metrics_) return;
  record_.upstream = metrics_->labels().local_upstream();
  record_.model = metrics_->labels().local_model();
}

void RequestTrack::set_remote(std::string_view model) {
  record_.route = metrics::Route::Remote;
  record_.model_name = model;
  if (!metrics_) return;
  const auto labels = metrics_->labels().remote(model);
  record_.upstream = labels.upstream;
  record_.model = labels.model;
}

void RequestTrack::fail(const http_client::ClientError& error) { record_.fail(failure_kind(error)); }

void RequestTrack::set_request_id(std::string_view id) {
  if (access_log_) record_.request_id = id;
}

void RequestTrack::add_usage(const usage::Usage& u) {
  record_.add_tokens(u.input.value_or(0), u.output.value_or(0), u.cache_read.value_or(0), u.cache_write.value_or(0),
                     u.reasoning.value_or(0));
}

void RequestTrack::planned() {
  record_.planned = true;
  if (state_ && state_->requests_processed) state_->requests_processed->write([](std::uint64_t& n) { ++n; });
}

void RequestTrack::stream_sent() {
  if (record_.stream_started != metrics::Route::None) return;
  record_.stream_started = record_.route;
  if (!state_ || !state_->stats) return;
  state_->stats->write([&](metrics::ProxyStats& s) {
    if (record_.route == metrics::Route::Local) {
      s.record_local_stream_start(state_->config.llm.model);
    } else {
      s.record_remote_stream_start(record_.model_name);
    }
  });
}

void RequestTrack::whole_answer(const std::optional<usage::Usage>& usage, bool bypass) {
  if (usage) add_usage(*usage);
  if (bypass) {
    record_.tokens_from = metrics::TokenSource::BypassAnswer;
  } else if (usage) {
    record_.tokens_from = metrics::TokenSource::WholeAnswer;
  }
}

void RequestTrack::stream_tokens(const usage::Usage& added) {
  add_usage(added);
  record_.tokens_from = metrics::TokenSource::Stream;
}

void RequestTrack::stream_broke(const http_client::ClientError& error) {
  record_.stream_broke = true;
  // Past the head a connection carried the call: what broke is the body, unless it timed out or
  // failed to decode.
  record_.fail(error.timeout  ? metrics::FailureKind::Timeout
               : error.decode ? metrics::FailureKind::Decode
                              : metrics::FailureKind::Body);
}

void RequestTrack::stream_broke(metrics::FailureKind kind) {
  record_.stream_broke = true;
  record_.fail(kind);
}

void RequestTrack::answered(http::Response& response) {
  record_.status = response.status;
  if (!response.stream) {
    first_byte();
    return finish();
  }
  record_.streamed = true;
  if (metrics_) metrics_->stream_started();
  // The body holds the track; the track never holds the body.
  response.stream = std::make_shared<TrackedBody>(std::move(response.stream), shared_from_this());
}

void RequestTrack::first_byte() {
  if (!record_.first_byte) record_.first_byte = Clock::now();
}

void RequestTrack::finish() {
  if (finished_.exchange(true, std::memory_order_acq_rel)) return;
  const auto end = Clock::now();
  // No answer reached the client: it left first (nginx's 499).
  if (record_.status == 0) record_.status = 499;
  // Only a request that reached a planner has anything for the traffic report.
  if (state_ && record_.planned) {
    const auto [end_ms, day] = wall_clock_now();
    if (state_->stats) {
      state_->stats->write([&](metrics::ProxyStats& s) {
        s.count(record_, state_->config.llm.model);
        s.page.count(record_, record_.session, state_->config.pricing, end_ms, day);
        s.count_client(record_, plan::utc_day(end_ms));
      });
    }
  }
  if (!metrics_) return;
  if (record_.streamed) metrics_->stream_ended();
  metrics_->record(record_, end);
  if (access_log_ && log::enabled(log::Level::Info, metrics::kAccessTarget)) {
    log::write(log::Level::Info, metrics::kAccessTarget, metrics::access_line(record_, end, metrics_->labels()));
  }
}

std::shared_ptr<RequestTrack> track_request(std::shared_ptr<const AppState> state, const http::Request& request,
                                            http::Respond& respond) {
  metrics::RequestRecord record;
  record.start = Clock::now();
  record.endpoint = api::find_endpoint(request.path);
  if (state->metrics) record.upstream = state->metrics->labels().no_upstream();
  // Claude Code's header, else Codex's.
  auto session = http::find_header(request.headers, "x-claude-code-session-id");
  if (!session) session = http::find_header(request.headers, "session-id");
  if (session) record.session = metrics::SessionTable::clip_id(*session);
  const bool access_log = state->config.logging.access_log;
  if (access_log) {
    record.method = request.method;
    record.path = request.path;
    record.client = request.peer;
  }
  auto track = std::make_shared<RequestTrack>(std::move(state), access_log, std::move(record));
  respond = [track, inner = std::move(respond)](http::Response response) {
    track->answered(response);
    inner(std::move(response));
  };
  return track;
}

}  // namespace korvalin::carry
