#include "carry/request_track.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <sstream>

#include "carry/app_state.h"

namespace korvalin::carry {
namespace {

// The value of one series of the exposition (labels as prometheus-cpp writes them, sorted).
std::optional<double> sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

// A body that hands out the given items in order.
class ScriptedBody : public http::BodySource {
 public:
  explicit ScriptedBody(std::deque<http::BodyItem> items) : items_(std::move(items)) {}
  http::BodyItem pull(std::function<void()>) override {
    http::BodyItem item = items_.front();
    items_.pop_front();
    return item;
  }

 private:
  std::deque<http::BodyItem> items_;
};

http::BodyItem chunk(std::string data) { return {http::BodyItem::Kind::Chunk, std::move(data)}; }
http::BodyItem item(http::BodyItem::Kind kind) { return {kind, {}}; }

class RequestTrackTest : public ::testing::Test {
 protected:
  RequestTrackTest() {
    state.config.logging.access_log = true;
    state.metrics = std::make_shared<metrics::Metrics>(state.config);
  }

  std::string scrape() { return state.metrics->scrape({}); }
  std::optional<double> requests(const std::string& endpoint, const std::string& status_class) {
    return sample(scrape(), R"(korvalin_requests_total{endpoint=")" + endpoint +
                                R"(",route="none",status_class=")" + status_class + R"(",upstream="none"})");
  }
  std::optional<double> ttfb_count(const std::string& endpoint) {
    return sample(scrape(), R"(korvalin_time_to_first_byte_seconds_count{endpoint=")" + endpoint + R"(",route="none"})");
  }

  std::shared_ptr<AppState> shared_state = std::make_shared<AppState>();
  AppState& state = *shared_state;
  std::optional<http::Response> delivered;
  http::Respond respond = [this](http::Response r) { delivered = std::move(r); };
};

TEST_F(RequestTrackTest, AWholeAnswerFinishesTheRecordWhenHandedOn) {
  http::Request request{"GET", "/health", {}, {}, false, "127.0.0.1:4000"};
  auto track = track_request(shared_state, request, respond);
  EXPECT_EQ(track->record().client, "127.0.0.1:4000");
  respond(http::Response::json(200, "{}"));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->body, "{}");
  EXPECT_EQ(requests("health", "2xx"), 1);
  EXPECT_EQ(ttfb_count("health"), 1);
  track.reset();
  respond = nullptr;  // the last holders let go: no second count
  EXPECT_EQ(requests("health", "2xx"), 1);
}

TEST_F(RequestTrackTest, AClientThatLeavesBeforeAnyAnswerIsCountedOnceAs499) {
  http::Request request{"POST", "/v1/chat/completions", {}, {}, false};
  auto track = track_request(shared_state, request, respond);
  EXPECT_FALSE(requests("chat_completions", "4xx"));
  track.reset();
  respond = nullptr;
  EXPECT_EQ(requests("chat_completions", "4xx"), 1);
  EXPECT_FALSE(ttfb_count("chat_completions"));
}

TEST_F(RequestTrackTest, AStreamedAnswerIsTimedAtItsFirstChunkAndEndsOnceWithItsBody) {
  using Kind = http::BodyItem::Kind;
  struct Case {
    const char* name;
    std::deque<http::BodyItem> items;
    int pulls;           // how many items the connection takes before it drops the body
    bool first_byte;     // a chunk with data went out
  };
  const Case cases[] = {
      {"ends", {item(Kind::NotReady), chunk(""), chunk("data: 1\n\n"), item(Kind::End)}, 4, true},
      {"breaks", {chunk("data: 1\n\n"), item(Kind::Error)}, 2, true},
      {"client_leaves_mid_stream", {chunk("data: 1\n\n"), chunk("data: 2\n\n")}, 1, true},
      {"client_leaves_before_a_byte", {item(Kind::NotReady)}, 1, false},
  };
  double finished = 0;
  double timed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Respond respond_here = [this](http::Response r) { delivered = std::move(r); };
    http::Request request{"GET", "/stats", {}, {}, false};
    auto track = track_request(shared_state, request, respond_here);
    http::Response response;
    response.stream = std::make_shared<ScriptedBody>(c.items);
    respond_here(std::move(response));
    track.reset();
    respond_here = nullptr;
    ASSERT_TRUE(delivered && delivered->stream);
    EXPECT_EQ(sample(scrape(), "korvalin_streams_in_flight"), 1);
    EXPECT_EQ(requests("stats", "2xx").value_or(0), finished);  // not before the body is done

    for (int i = 0; i < c.pulls; ++i) delivered->stream->pull([] {});
    delivered.reset();  // the connection drops the body
    finished += 1;
    timed += c.first_byte;
    EXPECT_EQ(requests("stats", "2xx"), finished);
    EXPECT_EQ(ttfb_count("stats").value_or(0), timed);
    EXPECT_EQ(sample(scrape(), "korvalin_streams_in_flight"), 0);
  }
}

TEST_F(RequestTrackTest, RemoteAndLocalRoutesLabelTheirUpstreamAndModel) {
  state.config.llm.model = "local-q4";
  UpstreamConfig a;
  a.name = "alpha";
  a.models = {"m1"};
  state.config.upstreams = {a};
  state.metrics = std::make_shared<metrics::Metrics>(state.config);
  const metrics::LabelSets& labels = state.metrics->labels();
  http::Request request{"POST", "/v1/chat/completions", {}, {}, false};

  auto remote = track_request(shared_state, request, respond);
  remote->set_remote("m1");
  EXPECT_EQ(labels.upstream_name(remote->record().upstream), "alpha");
  EXPECT_EQ(labels.model_name(*remote->record().model), "m1");
  EXPECT_EQ(remote->record().model_name, "m1");

  auto local = track_request(shared_state, request, respond);
  local->set_local("gpt-4");  // fast-routed: answered locally under llm.model
  EXPECT_EQ(local->record().route, metrics::Route::Local);
  EXPECT_EQ(labels.upstream_name(local->record().upstream), "local");
  EXPECT_EQ(labels.model_name(*local->record().model), "local-q4");
  EXPECT_EQ(local->record().model_name, "gpt-4");
}

TEST_F(RequestTrackTest, ARequestAndItsStreamAreCountedWhenTheyStartTheTokensWhenItEnds) {
  state.config.llm.model = "local-q4";
  state.requests_processed = std::make_shared<Locked<std::uint64_t>>();
  state.stats = std::make_shared<Locked<metrics::ProxyStats>>();
  auto processed = [&] { return state.requests_processed->read([](const std::uint64_t& n) { return n; }); };
  auto stats = [&] { return state.stats->read([](const metrics::ProxyStats& s) { return s; }); };
  http::Request request{"POST", "/v1/chat/completions", {}, {}, false};

  auto track = track_request(shared_state, request, respond);
  track->set_local("gpt-4");
  track->planned();
  track->stream_sent();
  // The local model had no room: the fallback's call is no second start.
  track->set_remote("gpt-4");
  track->stream_sent();
  EXPECT_EQ(processed(), 1u);
  EXPECT_EQ(stats().llm_stream_requests, 1u);
  EXPECT_EQ(stats().remote_stream_requests, 0u);
  EXPECT_EQ(stats().per_model.at("local-q4").stream_requests, 1u);
  track->stream_tokens(usage::Usage{5, 2, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(stats().remote_stream_input_tokens, 0u);  // not before the request ends

  track.reset();
  respond = nullptr;
  EXPECT_EQ(processed(), 1u);
  EXPECT_EQ(stats().llm_stream_requests, 1u);
  EXPECT_EQ(stats().remote_stream_input_tokens, 5u);
  EXPECT_EQ(stats().per_model.at("gpt-4").input_tokens, 5u);
}

TEST(RequestTrackFailure, KindOfAFailedCall) {
  struct Case {
    bool connect, timeout, body, decode;
    metrics::FailureKind kind;
  };
  using K = metrics::FailureKind;
  const Case cases[] = {
      {true, false, false, false, K::Connect},  {true, true, false, false, K::Timeout},
      {false, true, true, false, K::Timeout},   {false, false, true, false, K::Body},
      {false, false, true, true, K::Decode},    {false, false, false, false, K::Connect},
  };
  for (const Case& c : cases) {
    http_client::ClientError e;
    e.connect = c.connect;
    e.timeout = c.timeout;
    e.body = c.body;
    e.decode = c.decode;
    EXPECT_EQ(failure_kind(e), c.kind) << c.connect << c.timeout << c.body << c.decode;
  }
}

}  // namespace
}  // namespace korvalin::carry
