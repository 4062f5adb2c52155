#pragma once
// The record of one request on its way through the proxy. Every route starts one with
// track_request, which also wraps the route's Respond: the answer sets the status and the time
// to first byte, and ends the record (a streamed answer ends it with its body). The paths that
// learn more (route, upstream, model, tokens, a failure) fill it in through the track. The
// record is finished exactly once: at the end of the answer, or when the last holder lets go
// because the client left first. The track is the one place a request is counted: when it is
// planned and when its stream starts (so /stats shows what is in flight), and when it is
// finished, which feeds the metrics, the rest of the traffic report (/stats: tokens, guard
// findings, broken streams) and, when on, the access log.

#include <atomic>
#include <memory>
#include <string_view>

#include "http/http_types.h"
#include "http_client/client.h"
#include "metrics/metrics.h"
#include "metrics/request_record.h"
#include "usage/usage.h"

namespace korvalin::carry {

struct AppState;

class RequestTrack : public std::enable_shared_from_this<RequestTrack> {
 public:
  // `state` may be null, and its metrics too: the record is then kept but feeds nothing (or only
  // the traffic report).
  RequestTrack(std::shared_ptr<const AppState> state, bool access_log, metrics::RequestRecord record);
  ~RequestTrack();
  RequestTrack(const RequestTrack&) = delete;
  RequestTrack& operator=(const RequestTrack&) = delete;

  metrics::RequestRecord& record() { return record_; }
  bool access_log() const { return access_log_; }

  // The answer comes from the local model (labelled llm.model) for a request naming `model`.
  void set_local(std::string_view model);
  // The answer comes from the remote upstream serving `model`, as the client named it.
  void set_remote(std::string_view model);
  // The upstream call failed in this way; the first failure stands.
  void fail(const http_client::ClientError& error);
  void fail(metrics::FailureKind kind) { record_.fail(kind); }
  void set_request_id(std::string_view id);

  // A planner took the request: it counts in requests_processed, at once, so that a request in
  // flight is counted too.
  void planned();
  // A streamed call went out on the route set last; only the first counts as the stream's start,
  // at once like the request itself.
  void stream_sent();
  // A whole answer arrived: its usage when it was JSON. A bypassed answer counts either way.
  void whole_answer(const std::optional<usage::Usage>& usage, bool bypass);
  // A stream reported these tokens beyond what it reported before.
  void stream_tokens(const usage::Usage& added);
  // The streamed body broke after its head.
  void stream_broke(const http_client::ClientError& error);
  // The streamed body could not be carried on for a reason of its own: it could not be read
  // (Decode) or ended too early (Body).
  void stream_broke(metrics::FailureKind kind);
  // The local model had no room: the call goes on to the remote upstream (set_remote follows).
  void fell_back() { record_.fell_back = true; }

  // The answer is handed to the connection: a whole one ends the record here, a streamed one
  // gets its body wrapped so that its first chunk and its end are seen. The track must be held
  // by a shared_ptr.
  void answered(http::Response& response);
  // The first body bytes went to the client; later calls change nothing.
  void first_byte();
  // Ends the record: counts it and writes its access line. Only the first call does anything.
  void finish();

 private:
  void add_usage(const usage::Usage& usage);

  std::shared_ptr<const AppState> state_;
  metrics::Metrics* metrics_;  // the state's, or null
  bool access_log_;
  metrics::RequestRecord record_;
  std::atomic<bool> finished_{false};
};

// Starts the record of `request` and wraps `respond` to fill it. The one call a route makes;
// the returned track is what the paths behind it fill in.
std::shared_ptr<RequestTrack> track_request(std::shared_ptr<const AppState> state, const http::Request& request,
                                            http::Respond& respond);

// The failure kind of a failed upstream call.
metrics::FailureKind failure_kind(const http_client::ClientError& error);

}  // namespace korvalin::carry
