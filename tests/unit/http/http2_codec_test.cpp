// The HTTP/2 codec against a scripted client: an in-memory nghttp2 client session, with bytes
// moved both ways by hand, so every socket write and its completion is a step of the test.
#include "http/http2_codec.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>

#include "http/limits.h"

namespace korvalin::http {
namespace {

// The client side of the connection, recording what arrives on each stream.
class Peer {
 public:
  struct Answer {
    std::string status;
    Headers headers;
    std::string body;
    std::vector<std::string> events;  // "data" and "rst" in order of arrival
    bool ended_on_headers = false;
    bool closed = false;
    std::uint32_t close_code = 0;
  };

  Peer() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Room to send a header block past the server's limit.
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
    // Every stream the server allows, also before its SETTINGS arrive.
    nghttp2_option_set_peer_max_concurrent_streams(option, Http2Codec::kMaxConcurrentStreams);
    nghttp2_session_client_new2(&session_, cbs, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    // Windows as wide as common clients open them, so that a test meets the server's own
    // limits before flow control.
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  }
  ~Peer() { nghttp2_session_del(session_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::int32_t request(const std::string& method, const std::string& path,
                       const Headers& extra = {}, std::optional<std::string> body = std::nullopt) {
    Headers all{
        {":method", method}, {":path", path}, {":scheme", "http"}, {":authority", "localhost"}};
    all.insert(all.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    if (!body) {
      return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    }
    auto& upload = uploads_.emplace_back(Upload{std::move(*body)});
    nghttp2_data_provider provider{};
    provider.source.ptr = &upload;
    provider.read_callback = &read_upload;
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
  }

  // A request whose body follows through data(); END_STREAM comes with the last data() call.
  std::int32_t open_request(const std::string& path, const Headers& extra = {}) {
    Headers all{
        {":method", "POST"}, {":path", path}, {":scheme", "http"}, {":authority", "localhost"}};
    all.insert(all.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = &read_open;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    open_[id];
    return id;
  }
  void data(std::int32_t id, const std::string& bytes, bool end) {
    Upload& upload = open_[id];
    upload.data += bytes;
    upload.end = end;
    nghttp2_session_resume_data(session_, id);
  }

  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  void goaway() {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
  }

  // Everything the client has to send now.
  std::string output() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      EXPECT_GE(n, 0);
      if (n <= 0) return out;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  void input(const std::string& bytes) {
    const auto n = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(n, static_cast<ssize_t>(bytes.size())) << nghttp2_strerror(static_cast<int>(n));
  }

  Answer& answer(std::int32_t id) { return answers_[id]; }
  // The last stream named by a GOAWAY from the server; none before one arrives.
  std::optional<std::int32_t> goaway_last_stream() const { return goaway_last_; }
  nghttp2_session* session() { return session_; }

 private:
  struct Upload {
    std::string data;
    std::size_t offset = 0;
    bool end = true;  // for open_request(): set by the last data()
  };

  // The body of an open_request(): what data() gave so far, then a wait for more.
  static ssize_t read_open(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Upload& upload = static_cast<Peer*>(user)->open_[id];
    if (upload.offset == upload.data.size()) {
      if (!upload.end) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    const std::size_t n = std::min(length, upload.data.size() - upload.offset);
    std::memcpy(buf, upload.data.data() + upload.offset, n);
    upload.offset += n;
    return static_cast<ssize_t>(n);
  }

  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* upload = static_cast<Upload*>(source->ptr);
    const std::size_t n = std::min(length, upload->data.size() - upload->offset);
    std::memcpy(buf, upload->data.data() + upload->offset, n);
    upload->offset += n;
    if (upload->offset == upload->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    Answer& a = static_cast<Peer*>(user)->answers_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      a.status = v;
    } else {
      a.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    Answer& a = static_cast<Peer*>(user)->answers_[id];
    a.body.append(reinterpret_cast<const char*>(data), len);
    a.events.emplace_back("data");
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Answer& a = static_cast<Peer*>(user)->answers_[frame->hd.stream_id];
    if (frame->hd.type == NGHTTP2_RST_STREAM) a.events.emplace_back("rst");
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Peer*>(user)->goaway_last_ = frame->goaway.last_stream_id;
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      a.ended_on_headers = true;
    }
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    static_cast<Peer*>(user)->open_.erase(id);  // a refused body is never sent: drop it
    Answer& a = static_cast<Peer*>(user)->answers_[id];
    a.closed = true;
    a.close_code = code;
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::list<Upload> uploads_;
  std::map<std::int32_t, Upload> open_;  // bodies of open_request()s, keyed by stream
  std::map<std::int32_t, Answer> answers_;
  std::optional<std::int32_t> goaway_last_;
};

// What a streamed body's source did, kept past the source's life.
struct SourceLog {
  int pulls = 0;
  int chunks = 0;
  bool destroyed = false;
  std::function<void()> wake;  // the last wake handed to pull
};

// Plays its script, an empty entry standing for a pull that throws; then answers `rest`.
class ScriptedSource : public BodySource {
 public:
  ScriptedSource(std::deque<std::optional<BodyItem>> script, SourceLog* log,
                 BodyItem rest = {BodyItem::Kind::NotReady, {}})
      : script_(std::move(script)), rest_(std::move(rest)), log_(log) {}
  ~ScriptedSource() override { log_->destroyed = true; }

  BodyItem pull(std::function<void()> wake) override {
    ++log_->pulls;
    log_->wake = std::move(wake);
    if (script_.empty()) return count(rest_);
    std::optional<BodyItem> item = std::move(script_.front());
    script_.pop_front();
    if (!item) throw std::runtime_error("source failed");
    return count(*item);
  }

 private:
  BodyItem count(BodyItem item) {
    if (item.kind == BodyItem::Kind::Chunk) ++log_->chunks;
    return item;
  }
  std::deque<std::optional<BodyItem>> script_;
  BodyItem rest_;
  SourceLog* log_;
};

BodyItem chunk(std::string data) { return {BodyItem::Kind::Chunk, std::move(data)}; }
const BodyItem kEnd{BodyItem::Kind::End, {}};
const BodyItem kNotReady{BodyItem::Kind::NotReady, {}};
const BodyItem kError{BodyItem::Kind::Error, {}};

Response streamed(std::deque<std::optional<BodyItem>> script, SourceLog* log,
                  BodyItem rest = kNotReady) {
  Response r;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.stream = std::make_shared<ScriptedSource>(std::move(script), log, std::move(rest));
  return r;
}

class Http2CodecTest : public ::testing::Test, protected Http2Codec::Owner {
 protected:
  void SetUp() override { start(BodyBudget::process()); }

  // A fresh server side drawing on `budget`; before anything was exchanged.
  void start(BodyBudget& budget) {
    auto codec = Http2Codec::create(*this, budget);
    ASSERT_TRUE(codec.ok()) << codec.error();
    codec_ = std::move(codec).value();
  }

  Http2Codec::Clock::time_point now() override { return now_; }
  void on_request(std::int32_t id, Request request) override {
    requests_.emplace_back(id, std::move(request));
  }
  std::function<void()> wake_for(std::int32_t id) override {
    return [this, id] { wakes_.push_back(id); };
  }
  void on_request_closed(std::int32_t id) override { closed_.push_back(id); }

  // The client's pending frames, received by the server.
  void send_to_server() {
    const std::string up = client_output();
    if (up.empty()) return;
    ASSERT_TRUE(codec_->receive(up).ok());
  }

  // One server socket write handed to the client; it has not completed yet.
  std::string server_write() {
    std::string out;
    EXPECT_TRUE(codec_->take_output(out).ok());
    if (!out.empty()) peer_.input(withhold_settings_ ? with_settings_withheld(out, false) : out);
    return out;
  }

  // What the client sends, less its SETTINGS acknowledgements while settings are withheld.
  std::string client_output() {
    std::string up = peer_.output();
    if (!withhold_settings_ || up.empty()) return up;
    std::string kept;
    if (!preface_passed_) {
      kept = up.substr(0, NGHTTP2_CLIENT_MAGIC_LEN);
      up.erase(0, NGHTTP2_CLIENT_MAGIC_LEN);
      preface_passed_ = true;
    }
    return kept + with_settings_withheld(up, true);
  }

  // Withheld SETTINGS: the client is shown the server's SETTINGS emptied, and the server never
  // sees them acknowledged, so both keep the protocol's defaults (64 KiB on every stream), as
  // when a client sends before the server's SETTINGS reach it. `from_client` picks which frames
  // go: the acknowledgements from the client, or the parameters from the server.
  static std::string with_settings_withheld(std::string_view frames, bool from_client) {
    std::string kept;
    while (frames.size() >= 9) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frames[i]); };
      const std::size_t size =
          std::min(frames.size(), 9 + ((std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2)));
      const bool settings = byte(3) == NGHTTP2_SETTINGS;
      const bool ack = (byte(4) & NGHTTP2_FLAG_ACK) != 0;
      if (settings && ack && from_client) {
        // dropped
      } else if (settings && !ack && !from_client) {
        kept += std::string("\0\0\0\x04\0\0\0\0\0", 9);  // SETTINGS with no parameter
      } else {
        kept += frames.substr(0, size);
      }
      frames.remove_prefix(size);
    }
    return kept;
  }

  // Both ways until neither side has anything to send, each server write completing at once.
  void pump() {
    for (int round = 0; round < 1000; ++round) {
      const std::string up = client_output();
      if (!up.empty()) {
        ASSERT_TRUE(codec_->receive(up).ok());
      }
      const std::string down = server_write();
      if (!down.empty()) codec_->write_completed();
      if (up.empty() && down.empty()) return;
    }
    FAIL() << "the frames back and forth do not settle";
  }

  // pump(), with the client's bytes received a few at a time, so that every DATA frame arrives
  // in pieces; returns the most body bytes the server held after any piece.
  std::size_t pump_watching_bodies() {
    std::size_t most = codec_->buffered_body_bytes();
    for (int round = 0; round < 1000; ++round) {
      const std::string up = client_output();
      for (std::size_t at = 0; at < up.size(); at += 1000) {
        EXPECT_TRUE(codec_->receive(std::string_view(up).substr(at, 1000)).ok());
        most = std::max(most, codec_->buffered_body_bytes());
      }
      const std::string down = server_write();
      if (!down.empty()) codec_->write_completed();
      if (up.empty() && down.empty()) return most;
    }
    ADD_FAILURE() << "the frames back and forth do not settle";
    return most;
  }

  // Sends a request and returns the server's view of it.
  std::pair<std::int32_t, Request> deliver(const std::string& method, const std::string& path,
                                           const Headers& extra = {},
                                           std::optional<std::string> body = std::nullopt) {
    const std::int32_t id = peer_.request(method, path, extra, std::move(body));
    requests_.clear();
    pump();
    EXPECT_EQ(requests_.size(), 1u);
    if (requests_.empty()) return {id, Request{}};
    EXPECT_EQ(requests_.front().first, id);
    return std::move(requests_.front());
  }

  // A log for one streamed body; it outlives the codec, which may still hold the body.
  SourceLog& new_log() { return logs_.emplace_back(); }

  Peer peer_;
  bool withhold_settings_ = false;
  bool preface_passed_ = false;
  BodyBudget small_budget_{3 * kMaxBodyBytes};  // before codec_ and requests_: it outlives them
  Http2Codec::Clock::time_point now_ = Http2Codec::Clock::time_point{} + std::chrono::hours(1);
  std::deque<SourceLog> logs_;
  std::unique_ptr<Http2Codec> codec_;
  std::vector<std::pair<std::int32_t, Request>> requests_;
  std::vector<std::int32_t> wakes_;
  std::vector<std::int32_t> closed_;  // on_request_closed, in order
};

TEST_F(Http2CodecTest, AnnouncesItsSettingsAndConnectionWindow) {
  pump();
  EXPECT_EQ(
      nghttp2_session_get_remote_settings(peer_.session(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
      256u);
  // A small window on every stream until it is admitted: see BodiesWaitForWindowInTheOrderStreamsOpened.
  EXPECT_EQ(
      nghttp2_session_get_remote_settings(peer_.session(), NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE),
      16u << 10);
  EXPECT_EQ(nghttp2_session_get_remote_window_size(peer_.session()), 16 << 20);
}

TEST_F(Http2CodecTest, RequestCarriesMethodPathWithoutQueryAndHeadersInOrder) {
  auto [id, request] = deliver("GET", "/v1/models?limit=2", {{"x-b", "2"}, {"x-a", "1"}});
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/v1/models");
  // :authority is handed on as Host, the name HTTP/1.1 gives it, for the host check.
  EXPECT_EQ(request.headers, (Headers{{"host", "localhost"}, {"x-b", "2"}, {"x-a", "1"}}));
  EXPECT_TRUE(request.body.empty());
  EXPECT_FALSE(request.body_too_large);
  EXPECT_TRUE(codec_->has_streams());  // waiting for its answer
}

TEST_F(Http2CodecTest, FixedBodyAnswers) {
  struct Case {
    const char* method;
    std::string body;
    std::string sent;  // what the client receives as the body
  };
  const Case cases[] = {
      {"GET", "hello", "hello"},
      {"GET", "", ""},
      {"HEAD", "hello", ""},  // the length of the body it would have had, no body
      {"POST", std::string(100'000, 'b'), std::string(100'000, 'b')},  // past the client's window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.body.size()) + " bytes");
    auto [id, request] = deliver(c.method, "/x");
    Response response = Response::json(201, c.body);
    response.headers.emplace_back("x-id", "7");
    EXPECT_TRUE(codec_->submit_response(id, std::move(response)));
    pump();
    const Peer::Answer& a = peer_.answer(id);
    EXPECT_EQ(a.status, "201");
    EXPECT_EQ(a.headers, (Headers{{"content-type", "application/json"},
                                  {"x-id", "7"},
                                  {"content-length", std::to_string(c.body.size())}}));
    EXPECT_EQ(a.body, c.sent);
    EXPECT_EQ(a.ended_on_headers, c.sent.empty());
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.close_code, NGHTTP2_NO_ERROR);
    EXPECT_FALSE(codec_->has_streams());
  }
}

// Framing headers, and values that no peer could take, never go out.
TEST_F(Http2CodecTest, HandlerFramingHeadersAreDropped) {
  auto [id, request] = deliver("GET", "/x");
  Response response;
  response.status = 404;
  response.headers = {{"content-length", "999"}, {"transfer-encoding", "chunked"},
                      {"connection", "close"},   {"keep-alive", "timeout=5"},
                      {"proxy-connection", "x"}, {"upgrade", "h2c"},
                      {"te", "trailers"},        {"x-id", "1"},
                      {"x-bad", "a\rb"},           {"x-nul", std::string("a\0b", 3)}};
  response.body = "abc";
  EXPECT_TRUE(codec_->submit_response(id, std::move(response)));
  pump();
  const Peer::Answer& a = peer_.answer(id);
  EXPECT_EQ(a.status, "404");
  EXPECT_EQ(a.headers, (Headers{{"x-id", "1"}, {"content-length", "3"}}));
  EXPECT_EQ(a.body, "abc");
  EXPECT_EQ(a.close_code, NGHTTP2_NO_ERROR);
}

TEST_F(Http2CodecTest, RequestBodyIsAssembledUpToTheCap) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  // 131'190 bytes in 16 KiB frames leave the growing buffer a few bytes short of the padding.
  // Past the 1 MiB stream window, the request completes only if flow control keeps running.
  const Case cases[] = {{131'190, true}, {kMaxBodyBytes, true}, {kMaxBodyBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    auto [id, request] = deliver("POST", "/v1/chat/completions", {}, body);
    EXPECT_EQ(request.body_too_large, !c.kept);
    if (c.kept) {
      EXPECT_TRUE(request.body == body);
      EXPECT_GE(request.body.capacity(), request.body.size() + kBodyPadding);
    } else {
      EXPECT_TRUE(request.body.empty());
    }
    codec_->submit_response(id, Response::text(200, "ok"));
    pump();
  }
}

TEST_F(Http2CodecTest, HeaderBlockPastTheLimitResetsOnlyThatStream) {
  // The pseudo headers the client sends: ":method" "GET", ":path" "/", ":scheme" "http",
  // ":authority" "localhost"; every name and value counts.
  const std::size_t pseudo = 10 + 6 + 11 + 19;
  for (const std::size_t total : {kMaxHeaderBytes, kMaxHeaderBytes + 1}) {
    SCOPED_TRACE(total);
    // Two fields, each under nghttp2's own limit for one field.
    const std::size_t first = 32'000;
    const std::size_t second = total - pseudo - first - 6;  // the names "x-a" and "x-b"
    const std::int32_t id = peer_.request(
        "GET", "/", {{"x-a", std::string(first, 'a')}, {"x-b", std::string(second, 'b')}});
    requests_.clear();
    pump();
    if (total <= kMaxHeaderBytes) {
      ASSERT_EQ(requests_.size(), 1u);
      codec_->submit_response(id, Response::text(200, "ok"));
      pump();
      EXPECT_EQ(peer_.answer(id).status, "200");
    } else {
      EXPECT_TRUE(requests_.empty());
      EXPECT_EQ(peer_.answer(id).events, std::vector<std::string>{"rst"});
      EXPECT_EQ(peer_.answer(id).close_code, NGHTTP2_INTERNAL_ERROR);
    }
    EXPECT_FALSE(codec_->has_streams());
  }
  // The connection goes on.
  auto [id, request] = deliver("GET", "/after");
  EXPECT_EQ(request.path, "/after");
}

TEST_F(Http2CodecTest, StreamedBodyWaitsForItsWake) {
  auto [id, request] = deliver("POST", "/stream");
  SourceLog& log = new_log();
  EXPECT_TRUE(
      codec_->submit_response(id, streamed({chunk("one "), kNotReady, chunk("two"), kEnd}, &log)));
  pump();
  EXPECT_EQ(peer_.answer(id).body, "one ");
  EXPECT_EQ(log.pulls, 2);
  EXPECT_FALSE(peer_.answer(id).closed);
  EXPECT_TRUE(codec_->has_streams());

  // Nothing moves until the source's wake reaches the codec as resume().
  pump();
  EXPECT_EQ(log.pulls, 2);
  ASSERT_TRUE(log.wake);
  log.wake();
  EXPECT_EQ(wakes_, std::vector<std::int32_t>{id});
  EXPECT_TRUE(codec_->resume(id));
  EXPECT_FALSE(codec_->resume(id));  // no longer waiting
  pump();

  const Peer::Answer& a = peer_.answer(id);
  EXPECT_EQ(a.status, "200");
  EXPECT_EQ(a.headers, (Headers{{"content-type", "text/event-stream"}}));  // no length
  EXPECT_EQ(a.body, "one two");
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.close_code, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(log.destroyed);
  EXPECT_FALSE(codec_->has_streams());
}

TEST_F(Http2CodecTest, StreamsShareOneWriteBatchPerCompletedWrite) {
  auto [a, ra] = deliver("GET", "/a");
  auto [b, rb] = deliver("GET", "/b");
  SourceLog& log_a = new_log();
  SourceLog& log_b = new_log();
  codec_->submit_response(a, streamed({}, &log_a, chunk(std::string(1000, 'a'))));
  codec_->submit_response(b, streamed({}, &log_b, chunk(std::string(1000, 'b'))));
  int before_a = 0;
  int before_b = 0;
  for (int write = 1; write <= 3; ++write) {
    SCOPED_TRACE(write);
    EXPECT_FALSE(server_write().empty());
    // Both streams took turns, many chunks in one write.
    EXPECT_GT(log_a.chunks - before_a, 10);
    EXPECT_GT(log_b.chunks - before_b, 10);
    // However often the codec is asked while the write is under way, the streams take one
    // batch in all (the last pull may pass it by one chunk), then wait.
    for (int more = 0; more < 10 && !server_write().empty(); ++more) {
    }
    const std::size_t taken = 1000u * (log_a.chunks - before_a + log_b.chunks - before_b);
    EXPECT_GE(taken, Http2Codec::kWriteBatch);
    EXPECT_LT(taken, Http2Codec::kWriteBatch + 1000);
    const int pulls = log_a.pulls + log_b.pulls;
    EXPECT_TRUE(server_write().empty());
    EXPECT_EQ(log_a.pulls + log_b.pulls, pulls);
    before_a = log_a.chunks;
    before_b = log_b.chunks;
    codec_->write_completed();
  }
  // Everything taken was sent, each stream's bytes on its own stream.
  EXPECT_EQ(peer_.answer(a).body, std::string(1000u * log_a.chunks, 'a'));
  EXPECT_EQ(peer_.answer(b).body, std::string(1000u * log_b.chunks, 'b'));
}

TEST_F(Http2CodecTest, WhatIsReadyOnEveryStreamGoesOutInOneWrite) {
  auto [a, ra] = deliver("GET", "/a");
  auto [b, rb] = deliver("GET", "/b");
  SourceLog& log_a = new_log();
  SourceLog& log_b = new_log();
  // Stream a has three events ready, then waits; b has one, then ends.
  codec_->submit_response(a, streamed({chunk("a1 "), chunk("a2 "), chunk("a3")}, &log_a));
  codec_->submit_response(b, streamed({chunk("b1"), kEnd}, &log_b));
  EXPECT_FALSE(server_write().empty());
  EXPECT_EQ(peer_.answer(a).body, "a1 a2 a3");
  EXPECT_EQ(peer_.answer(b).body, "b1");
  EXPECT_TRUE(peer_.answer(b).closed);
  // Each chunk is a DATA frame of its own.
  EXPECT_EQ(peer_.answer(a).events, std::vector<std::string>(3, "data"));
  codec_->write_completed();

  // An event that comes alone is sent alone, at once.
  EXPECT_TRUE(server_write().empty());
  ASSERT_TRUE(log_a.wake);
  log_a.wake();
  ASSERT_TRUE(codec_->resume(a));
  EXPECT_TRUE(server_write().empty());  // the source had nothing more after all
  EXPECT_EQ(peer_.answer(a).body, "a1 a2 a3");
}

TEST_F(Http2CodecTest, SourceFailureAfterDataResetsTheStreamBehindTheData) {
  struct Case {
    const char* name;
    std::deque<std::optional<BodyItem>> script;
    std::string sent;
  };
  const Case cases[] = {
      {"error first", {kError}, ""},
      {"error after data", {chunk("partial"), chunk(" more"), kError}, "partial more"},
      {"pull throws after data", {chunk("partial"), std::nullopt}, "partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [id, request] = deliver("POST", "/stream");
    SourceLog& log = new_log();
    codec_->submit_response(id, streamed(c.script, &log));
    pump();
    const Peer::Answer& a = peer_.answer(id);
    EXPECT_EQ(a.status, "200");
    EXPECT_EQ(a.body, c.sent);
    std::vector<std::string> events = a.events;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "rst");
    events.pop_back();
    EXPECT_EQ(events, std::vector<std::string>(events.size(), "data"));
    EXPECT_EQ(a.close_code, NGHTTP2_INTERNAL_ERROR);
    EXPECT_TRUE(log.destroyed);
    EXPECT_FALSE(codec_->has_streams());
  }
}

TEST_F(Http2CodecTest, ClientResetReleasesTheSourceAtOnce) {
  // Waiting for the source's wake, or for the write of its last chunk to complete.
  for (const bool deferred : {true, false}) {
    SCOPED_TRACE(deferred ? "deferred" : "parked");
    auto [id, request] = deliver("POST", "/stream");
    SourceLog& log = new_log();
    // Parked: the first write took a whole batch, and the source has more.
    const std::string batch(Http2Codec::kWriteBatch, 'n');
    const std::string sent = deferred ? "first" : "first" + batch;
    codec_->submit_response(id,
                            streamed({chunk("first")}, &log, deferred ? kNotReady : chunk(batch)));
    if (deferred) {
      pump();
    } else {
      EXPECT_FALSE(server_write().empty());  // its completion is still to come
      EXPECT_TRUE(server_write().empty());   // so the stream waits for it
    }
    EXPECT_EQ(peer_.answer(id).body, sent);
    ASSERT_FALSE(log.destroyed);

    peer_.reset(id);
    send_to_server();
    EXPECT_TRUE(log.destroyed);  // before anything more is written
    EXPECT_FALSE(codec_->has_streams());

    // What was under way for the stream finds nothing and does nothing.
    if (!deferred) codec_->write_completed();
    ASSERT_TRUE(log.wake);
    log.wake();
    EXPECT_FALSE(codec_->resume(id));
    EXPECT_FALSE(codec_->submit_response(id, Response::text(200, "late")));
    const int pulls = log.pulls;
    pump();
    EXPECT_EQ(log.pulls, pulls);
    EXPECT_EQ(peer_.answer(id).body, sent);
  }
  auto [id, request] = deliver("GET", "/after");
  EXPECT_EQ(request.path, "/after");
}

TEST_F(Http2CodecTest, SecondAnswerForAStreamIsIgnored) {
  auto [id, request] = deliver("GET", "/x");
  EXPECT_TRUE(codec_->submit_response(id, Response::text(200, "first")));
  EXPECT_FALSE(codec_->submit_response(id, Response::text(500, "second")));
  pump();
  EXPECT_EQ(peer_.answer(id).status, "200");
  EXPECT_EQ(peer_.answer(id).body, "first");
}

TEST_F(Http2CodecTest, ServerResetEndsTheStreamAndReleasesItsSource) {
  auto [id, request] = deliver("POST", "/stream");
  SourceLog& log = new_log();
  codec_->submit_response(id, streamed({chunk("first")}, &log));
  pump();
  codec_->reset(id, NGHTTP2_INTERNAL_ERROR);
  EXPECT_TRUE(log.destroyed);
  pump();
  EXPECT_EQ(peer_.answer(id).body, "first");
  EXPECT_EQ(peer_.answer(id).close_code, NGHTTP2_INTERNAL_ERROR);
  EXPECT_FALSE(codec_->has_streams());
  codec_->reset(id, NGHTTP2_INTERNAL_ERROR);  // gone: nothing to send
  std::string out;
  ASSERT_TRUE(codec_->take_output(out).ok());
  EXPECT_TRUE(out.empty());
}

// A request's cancel signal fires when its stream goes before the answer is complete, however
// that happens, and never for an answer that went out whole or broke on the server's side.
TEST_F(Http2CodecTest, RequestCancelFiresOnlyWhenTheStreamGoesUnanswered) {
  enum class Then { Answer, Stream, Reset, ResetWhileStreaming, ServerReset, SourceFails, CodecGone };
  struct Case {
    const char* name;
    Then then;
    bool fired;
  };
  const Case cases[] = {
      {"fixed answer sent", Then::Answer, false},
      {"streamed answer sent to its end", Then::Stream, false},
      {"source fails mid-answer", Then::SourceFails, false},
      {"client resets while waiting", Then::Reset, true},
      {"client resets while streaming", Then::ResetWhileStreaming, true},
      {"server resets", Then::ServerReset, true},
      {"connection closes while waiting", Then::CodecGone, true},  // last: ends the connection
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [id, request] = deliver("POST", "/v1/chat/completions");
    std::shared_ptr<CancelSignal> cancel = request.cancel;
    ASSERT_TRUE(cancel);
    EXPECT_FALSE(cancel->fired());
    SourceLog& log = new_log();
    switch (c.then) {
      case Then::Answer:
        codec_->submit_response(id, Response::text(200, "done"));
        break;
      case Then::Stream:
        codec_->submit_response(id, streamed({chunk("a"), chunk("b"), kEnd}, &log));
        break;
      case Then::SourceFails:
        codec_->submit_response(id, streamed({chunk("a"), kError}, &log));
        break;
      case Then::Reset:
        peer_.reset(id);
        break;
      case Then::ResetWhileStreaming:
        codec_->submit_response(id, streamed({chunk("a")}, &log));
        pump();
        EXPECT_FALSE(cancel->fired());
        peer_.reset(id);
        break;
      case Then::ServerReset:
        codec_->reset(id, NGHTTP2_INTERNAL_ERROR);
        break;
      case Then::CodecGone:
        codec_.reset();
        break;
    }
    if (codec_) pump();
    EXPECT_EQ(cancel->fired(), c.fired);
    // The owner hears once of the close of each stream it was handed, however it ended; not of
    // those that went with the codec.
    EXPECT_EQ(std::count(closed_.begin(), closed_.end(), id), c.then == Then::CodecGone ? 0 : 1);
  }
}

TEST_F(Http2CodecTest, ClosesOnceGoawayLeavesNoStream) {
  pump();
  EXPECT_FALSE(codec_->should_close());  // an idle connection keeps reading

  auto [id, request] = deliver("GET", "/x");
  peer_.goaway();
  pump();
  EXPECT_FALSE(codec_->should_close());  // the request in progress is still answered

  codec_->submit_response(id, Response::text(200, "bye"));
  pump();
  EXPECT_EQ(peer_.answer(id).body, "bye");
  EXPECT_TRUE(codec_->should_close());
}

// A stop: GOAWAY names the last stream received, which is still answered; then the connection
// is done. An idle one is done once the GOAWAY is out.
TEST_F(Http2CodecTest, ShutDownAnswersTheOpenStreamThenCloses) {
  auto [id, request] = deliver("GET", "/x");
  codec_->shut_down();
  pump();
  EXPECT_EQ(peer_.goaway_last_stream(), id);
  EXPECT_FALSE(codec_->should_close());

  codec_->submit_response(id, Response::text(200, "bye"));
  pump();
  EXPECT_EQ(peer_.answer(id).body, "bye");
  EXPECT_TRUE(codec_->should_close());
}

TEST_F(Http2CodecTest, ShutDownOfAnIdleConnectionClosesIt) {
  pump();
  codec_->shut_down();
  pump();
  EXPECT_EQ(peer_.goaway_last_stream(), 0);
  EXPECT_TRUE(codec_->should_close());
}

TEST_F(Http2CodecTest, IncompleteBodyIsResetOnceItTookTheIdleTimeout) {
  using std::chrono::seconds;
  const auto opened = now_;
  const std::int32_t slow = peer_.open_request("/slow");
  peer_.data(slow, "part of it", false);
  pump();
  auto [waiting, request] = deliver("GET", "/answer-pending");  // complete: never expires
  requests_.clear();
  now_ += seconds(100);
  const std::int32_t later = peer_.open_request("/later");
  peer_.data(later, "abc", false);
  pump();
  EXPECT_EQ(codec_->buffered_body_bytes(), 13u);
  EXPECT_EQ(codec_->body_deadline(), opened + kIdleTimeout);

  EXPECT_EQ(codec_->expire_bodies(opened + kIdleTimeout - seconds(1)), 0u);
  EXPECT_EQ(codec_->expire_bodies(opened + kIdleTimeout), 1u);
  EXPECT_EQ(codec_->buffered_body_bytes(), 3u);  // released before the reset is even sent
  EXPECT_EQ(codec_->body_deadline(), opened + seconds(100) + kIdleTimeout);
  // What the client sent before it saw the reset is not kept, nor taken for a request.
  peer_.data(slow, "the rest", true);
  send_to_server();
  EXPECT_EQ(codec_->buffered_body_bytes(), 3u);
  pump();
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(peer_.answer(slow).close_code, NGHTTP2_CANCEL);
  EXPECT_FALSE(peer_.answer(later).closed);

  EXPECT_EQ(codec_->expire_bodies(now_ + kIdleTimeout), 1u);
  pump();
  EXPECT_EQ(peer_.answer(later).close_code, NGHTTP2_CANCEL);
  EXPECT_EQ(codec_->body_deadline(), std::nullopt);
  EXPECT_EQ(codec_->buffered_body_bytes(), 0u);
  // The request that was complete still gets its answer.
  EXPECT_TRUE(codec_->submit_response(waiting, Response::text(200, "late but whole")));
  pump();
  EXPECT_EQ(peer_.answer(waiting).body, "late but whole");
}

TEST_F(Http2CodecTest, BodyWaitingForWindowIsTimedFromWhenItGetsIt) {
  using std::chrono::seconds;
  const auto start = now_;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(peer_.open_request("/upload"));
    peer_.data(ids.back(), std::string(kMaxBodyBytes - 1, 'u'), false);
  }
  pump();  // two whole bodies are admitted; the third waits with its first 16 KiB
  EXPECT_EQ(codec_->body_deadline(), start + kIdleTimeout);
  now_ = start + seconds(200);
  peer_.data(ids[0], "u", true);
  pump();  // the first completes and the third gets its window now
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(codec_->body_deadline(), start + kIdleTimeout);  // the second's
  EXPECT_EQ(codec_->expire_bodies(start + kIdleTimeout), 1u);
  pump();
  EXPECT_EQ(peer_.answer(ids[1]).close_code, NGHTTP2_CANCEL);
  EXPECT_FALSE(peer_.answer(ids[2]).closed);
  EXPECT_EQ(codec_->body_deadline(), start + seconds(200) + kIdleTimeout);
  EXPECT_EQ(codec_->buffered_body_bytes(), kMaxBodyBytes - 1);  // all of it came in meanwhile
}

TEST_F(Http2CodecTest, BufferedBodiesAtTheCapRefuseNewStreams) {
  // A client that sends without the server's SETTINGS has 64 KiB on every stream, more than
  // flow control would let it hold: it fills the connection to the cap exactly with two whole
  // bodies (admitted), 64 streams of 64 KiB - 1 and 64 bytes.
  withhold_settings_ = true;
  std::vector<std::int32_t> parked;
  const auto park = [&](std::size_t size) {
    parked.push_back(peer_.open_request("/parked"));
    peer_.data(parked.back(), std::string(size, 'p'), false);
    pump();
  };
  park(kMaxBodyBytes);
  park(kMaxBodyBytes);
  for (int i = 0; i < 64; ++i) park(65535);
  park(64);
  ASSERT_EQ(codec_->buffered_body_bytes(), Http2Codec::kMaxBufferedBodyBytes);

  const std::int32_t refused = peer_.request("GET", "/refused");
  pump();
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(peer_.answer(refused).close_code, NGHTTP2_REFUSED_STREAM);
  for (std::int32_t id : parked) EXPECT_FALSE(peer_.answer(id).closed);

  // A stream already receiving keeps its own cap: past it the body is flagged, not kept, and
  // that frees its share.
  peer_.data(parked[0], "x", true);
  pump();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(requests_[0].second.body_too_large);
  EXPECT_EQ(codec_->buffered_body_bytes(), Http2Codec::kMaxBufferedBodyBytes - kMaxBodyBytes);
  // A body handed over leaves the count too.
  peer_.data(parked[1], "", true);
  pump();
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[1].second.body.size(), kMaxBodyBytes);
  EXPECT_EQ(codec_->buffered_body_bytes(), Http2Codec::kMaxBufferedBodyBytes - 2 * kMaxBodyBytes);

  auto [id, request] = deliver("GET", "/after");
  EXPECT_EQ(request.path, "/after");
  // A client reset releases a parked body.
  peer_.reset(parked[2]);
  pump();
  EXPECT_EQ(codec_->buffered_body_bytes(), Http2Codec::kMaxBufferedBodyBytes - 2 * kMaxBodyBytes - 65535);
}

TEST_F(Http2CodecTest, ManyUnfinishedBodiesStayUnderTheCap) {
  // As the connection was found to be filled: stream after stream, 2 MiB - 1 each, none ended
  // (32 streams rather than 256: past the third every one goes the same way).
  const std::size_t streams = 32;
  const std::size_t body = kMaxBodyBytes - 1;
  std::vector<std::int32_t> ids;
  std::size_t most = 0;
  for (std::size_t i = 0; i < streams; ++i) {
    ids.push_back(peer_.open_request("/v1/chat/completions"));
    peer_.data(ids.back(), std::string(body, '{'), false);
    most = std::max(most, pump_watching_bodies());
  }
  // Nothing is refused: the first two bodies are admitted whole, every later stream waits for
  // window with the 16 KiB it may send before.
  for (std::int32_t id : ids) EXPECT_FALSE(peer_.answer(id).closed) << "stream " << id;
  EXPECT_EQ(codec_->buffered_body_bytes(), 2 * body + (streams - 2) * (16 << 10));
  EXPECT_LE(most, Http2Codec::kMaxBufferedBodyBytes);
  EXPECT_TRUE(requests_.empty());

  // Once they end, every body comes through whole, in turn.
  for (std::int32_t id : ids) peer_.data(id, "", true);
  most = std::max(most, pump_watching_bodies());
  ASSERT_EQ(requests_.size(), streams);
  for (std::size_t i = 0; i < streams; ++i) {
    EXPECT_EQ(requests_[i].first, ids[i]);
    EXPECT_EQ(requests_[i].second.body.size(), body);
  }
  EXPECT_LE(most, Http2Codec::kMaxBufferedBodyBytes);
  EXPECT_EQ(codec_->buffered_body_bytes(), 0u);
}

TEST_F(Http2CodecTest, BodiesSentOnceEveryStreamIsOpenStayUnderTheCap) {
  // Every stream opened while nothing is held, then each filled a slice at a time, in turns:
  // twice the cap in all. Flow control holds the client back; nothing is refused, and every
  // body arrives whole once the streams end.
  std::vector<std::int32_t> ids;
  for (std::uint32_t i = 0; i < Http2Codec::kMaxConcurrentStreams; ++i) {
    ids.push_back(peer_.open_request("/v1/chat/completions"));
    peer_.data(ids.back(), "", false);  // headers alone for now
  }
  pump();
  ASSERT_TRUE(requests_.empty());
  const std::size_t slice = 16 * 1024;
  const std::size_t rounds = 2 * Http2Codec::kMaxBufferedBodyBytes / (slice * ids.size());
  std::size_t most = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::int32_t id : ids) peer_.data(id, std::string(slice, ' '), false);
    most = std::max(most, pump_watching_bodies());
  }
  EXPECT_LE(most, Http2Codec::kMaxBufferedBodyBytes);
  EXPECT_LT(codec_->buffered_body_bytes(), rounds * slice * ids.size());  // held back
  for (std::int32_t id : ids) EXPECT_FALSE(peer_.answer(id).closed) << "stream " << id;

  for (std::int32_t id : ids) peer_.data(id, "", true);
  most = std::max(most, pump_watching_bodies());
  EXPECT_LE(most, Http2Codec::kMaxBufferedBodyBytes);
  ASSERT_EQ(requests_.size(), ids.size());
  for (const auto& [id, request] : requests_) {
    EXPECT_EQ(request.body, std::string(rounds * slice, ' ')) << "stream " << id;
  }
  EXPECT_EQ(codec_->buffered_body_bytes(), 0u);
}

// Streams are admitted in order while their bodies fit in half the cap: two of unknown length,
// as many of a declared length as it holds. The others send their first 16 KiB and wait; each
// admitted stream that completes lets the next one in.
struct Admission {
  const char* name;
  std::size_t length;    // of every body
  bool declared;         // content-length sent
  std::size_t admitted;  // streams sending past 16 KiB at once
};

void PrintTo(const Admission& admission, std::ostream* out) { *out << admission.name; }

class Http2AdmissionTest : public Http2CodecTest, public ::testing::WithParamInterface<Admission> {};

TEST_P(Http2AdmissionTest, BodiesWaitForWindowInTheOrderStreamsOpened) {
  const Admission& c = GetParam();
  const std::size_t streams = 20;
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < streams; ++i) {
    Headers extra;
    if (c.declared) extra.emplace_back("content-length", std::to_string(c.length));
    ids.push_back(peer_.open_request("/upload", extra));
    // All but the last byte, so that no body completes yet.
    peer_.data(ids.back(), std::string(c.length - 1, 'u'), false);
  }
  pump();
  EXPECT_EQ(codec_->buffered_body_bytes(), c.admitted * (c.length - 1) + (streams - c.admitted) * (16 << 10));
  // The earliest stream ends: the next waiting one is let in and sends all it has.
  peer_.data(ids[0], "u", true);
  pump();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].second.body.size(), c.length);
  EXPECT_EQ(codec_->buffered_body_bytes(),
            c.admitted * (c.length - 1) + (streams - 1 - c.admitted) * (16 << 10));
  for (std::size_t i = 1; i < streams; ++i) peer_.data(ids[i], "u", true);
  pump();
  ASSERT_EQ(requests_.size(), streams);
  for (const auto& [id, request] : requests_) EXPECT_EQ(request.body.size(), c.length) << id;
  EXPECT_EQ(codec_->buffered_body_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bodies, Http2AdmissionTest,
                         ::testing::Values(Admission{"WholeUnknownLength", kMaxBodyBytes, false, 2},
                                           Admission{"WholeDeclared", kMaxBodyBytes, true, 2},
                                           Admission{"QuarterMiBUnknownLength", 256 << 10, false, 2},
                                           Admission{"QuarterMiBDeclared", 256 << 10, true, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Http2CodecTest, ClientAheadOfItsWindowIsHeldToTheCapByRefusals) {
  // Without the server's SETTINGS a client sends 64 KiB on every stream: 256 streams opened,
  // then filled, is twice the cap. Past it the latest streams holding bytes are refused, so the
  // earliest keep their place and complete.
  withhold_settings_ = true;
  std::vector<std::int32_t> ids;
  for (std::uint32_t i = 0; i < Http2Codec::kMaxConcurrentStreams; ++i) {
    ids.push_back(peer_.open_request("/v1/chat/completions"));
    peer_.data(ids.back(), "", false);
  }
  pump();
  for (std::int32_t id : ids) peer_.data(id, std::string(65535, ' '), false);
  const std::size_t most = pump_watching_bodies();
  EXPECT_LE(most, Http2Codec::kMaxBufferedBodyBytes);
  std::vector<std::int32_t> kept;
  for (std::int32_t id : ids) {
    const auto& answer = peer_.answer(id);
    if (!answer.closed) {
      kept.push_back(id);
    } else {
      EXPECT_EQ(answer.close_code, NGHTTP2_REFUSED_STREAM) << "stream " << id;
    }
  }
  ASSERT_LT(kept.size(), ids.size());
  EXPECT_EQ(kept.front(), ids.front());
  for (std::int32_t id : kept) peer_.data(id, "", true);
  pump();
  ASSERT_EQ(requests_.size(), kept.size());
  EXPECT_EQ(requests_.front().first, ids.front());
  EXPECT_EQ(requests_.front().second.body, std::string(65535, ' '));
  EXPECT_EQ(codec_->buffered_body_bytes(), 0u);
}

TEST_F(Http2CodecTest, InterleavedUploadsAllComplete) {
  // More whole-size bodies at once than the cap holds, their frames interleaved, as a client
  // uploading several requests does: every request gets through, intact, none is refused, and
  // the cap holds.
  const std::size_t uploads = 6;
  std::map<std::int32_t, char> streams;  // stream -> which upload it carries
  for (std::size_t i = 0; i < uploads; ++i) {
    const std::int32_t id = peer_.open_request("/upload");
    peer_.data(id, "", false);
    streams[id] = static_cast<char>('a' + i);
  }
  pump();
  const std::size_t slice = 256 * 1024;
  std::size_t most = 0;
  for (std::size_t sent = 0; sent < kMaxBodyBytes; sent += slice) {
    for (const auto& [id, tag] : streams) {
      peer_.data(id, std::string(slice, tag), sent + slice == kMaxBodyBytes);
    }
    most = std::max(most, pump_watching_bodies());
  }
  EXPECT_LE(most, Http2Codec::kMaxBufferedBodyBytes);
  ASSERT_EQ(requests_.size(), uploads);
  for (const auto& [id, request] : requests_) {
    EXPECT_FALSE(peer_.answer(id).closed);  // open, waiting for its answer
    EXPECT_EQ(request.body, std::string(kMaxBodyBytes, streams[id])) << "stream " << id;
  }
}

TEST_F(Http2CodecTest, BodiesDrawOnTheSharedBudgetUntilTheirRequestGoes) {
  start(small_budget_);  // room for three whole bodies, across connections
  const std::string whole(kMaxBodyBytes, 'w');
  // Requests handed over keep their share while the handler holds them.
  auto first = deliver("POST", "/first", {}, whole).second;
  auto second = deliver("POST", "/second", {}, whole).second;
  EXPECT_EQ(small_budget_.in_use(), 2 * kMaxBodyBytes);
  // A body being received counts as it arrives.
  const std::int32_t partial = peer_.open_request("/partial");
  peer_.data(partial, std::string(kMaxBodyBytes / 2, 'p'), false);
  pump();
  EXPECT_EQ(small_budget_.in_use(), 2 * kMaxBodyBytes + kMaxBodyBytes / 2);
  // Past the budget the body that arrives is refused, although the connection has room; a
  // request without a body is still served.
  requests_.clear();
  const std::int32_t over = peer_.open_request("/over");
  peer_.data(over, std::string(kMaxBodyBytes, 'o'), true);
  pump();
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(peer_.answer(over).close_code, NGHTTP2_REFUSED_STREAM);
  EXPECT_FALSE(peer_.answer(partial).closed);
  EXPECT_EQ(small_budget_.in_use(), 2 * kMaxBodyBytes + kMaxBodyBytes / 2);
  EXPECT_EQ(deliver("GET", "/health").second.path, "/health");
  // Requests let go give their share back, and the next body has room again.
  first = Request{};
  second = Request{};
  EXPECT_EQ(small_budget_.in_use(), kMaxBodyBytes / 2);
  auto again = deliver("POST", "/again", {}, whole).second;
  EXPECT_EQ(again.body, whole);
  EXPECT_EQ(small_budget_.in_use(), kMaxBodyBytes + kMaxBodyBytes / 2);
  // A client reset gives back what an incomplete body held.
  peer_.reset(partial);
  pump();
  EXPECT_EQ(small_budget_.in_use(), kMaxBodyBytes);
}

TEST_F(Http2CodecTest, InputThatIsNotThePrefaceIsRefused) {
  EXPECT_FALSE(codec_->receive("GET / HTTP/1.1\r\nhost: x\r\n\r\n").ok());
}

TEST_F(Http2CodecTest, ProtocolErrorIsAnsweredWithGoawayAndThenCloses) {
  pump();
  // A DATA frame on stream 0 is a connection error.
  const auto received = codec_->receive(std::string("\0\0\1\0\0\0\0\0\0x", 10));
  EXPECT_TRUE(received.ok()) << received.error();
  pump();
  EXPECT_TRUE(codec_->should_close());
}

}  // namespace
}  // namespace korvalin::http
