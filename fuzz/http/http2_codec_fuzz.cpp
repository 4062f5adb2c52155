// Arbitrary bytes from an HTTP/2 client into the server codec. After the connection preface the
// input is fed one frame at a time (by the length in each frame header), and after each piece
// every complete request is answered and the output drained, so resets, window updates and
// GOAWAYs also land on streams that are being answered, streaming or waiting for a wake.
// Answers, by stream: a fixed body, a streamed body that waits for its wake, one that fails
// after data, one whose pull throws, and an empty answer with framing headers to drop.
// Checks, beyond "no crash, no leak, no undefined behaviour":
//  - streamed bodies are not pulled once the write batch is taken, until a write completes;
//  - a stream takes one answer: a second one for it is refused;
//  - a body script is never pulled past its end;
//  - a request body left incomplete is reset once it took kIdleTimeout (a minute passes with
//    each piece of input), and no body bytes are counted once no stream is left;
//  - the body bytes held never pass kMaxBufferedBodyBytes, and what the bodies draw on their
//    budget (a small one here, so that inputs meet it) is exactly what the codec holds, since
//    requests are dropped as they are handed over; nothing is left drawn once the codec is gone;
//  - with no stream left, or once the codec is gone, no streamed body is left alive.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_budget.h"
#include "http/http2_codec.h"

using namespace korvalin::http;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "http2_codec_fuzz: %s\n", what);
  std::abort();
}

constexpr std::size_t kPrefaceSize = 24;
constexpr int kMaxRounds = 64;  // writes per drain; every answer here ends well before

class Harness;

// A scripted streamed body; an empty entry stands for a pull that throws.
class Source : public BodySource {
 public:
  Source(Harness& harness, std::deque<std::optional<BodyItem>> script);
  ~Source() override;
  BodyItem pull(std::function<void()> wake) override;

 private:
  Harness& harness_;
  std::deque<std::optional<BodyItem>> script_;
};

class Harness : public Http2Codec::Owner {
 public:
  // A minute passes with each piece of input, so bodies left incomplete expire within a few.
  Http2Codec::Clock::time_point now() override { return now_; }
  void tick() { now_ += std::chrono::minutes(1); }
  void on_request(std::int32_t id, Request) override { pending_.push_back(id); }

  std::function<void()> wake_for(std::int32_t id) override {
    return [this, id] { woken_.push_back(id); };
  }
  void on_request_closed(std::int32_t) override {}

  // Answers the requests, fires the wakes held since the last piece of input, then writes
  // until nothing is left. False when the connection is to be closed.
  bool exchange(Http2Codec& codec) {
    answer(codec);
    codec.expire_bodies(now_);
    if (const auto deadline = codec.body_deadline(); deadline && *deadline <= now_) {
      fault("an incomplete body outlived its deadline");
    }
    if (codec.buffered_body_bytes() > 0 && !codec.has_streams()) {
      fault("body bytes counted for no stream");
    }
    if (codec.buffered_body_bytes() > Http2Codec::kMaxBufferedBodyBytes) {
      fault("the bodies held passed the connection's ceiling");
    }
    if (budget.in_use() != codec.buffered_body_bytes() || budget.in_use() > budget.limit()) {
      fault("the budget drawn is not what the bodies hold");
    }
    std::vector<std::function<void()>> held;
    held.swap(held_);
    for (auto& wake : held) wake();
    std::string out;
    for (int round = 0; round < kMaxRounds; ++round) {
      for (std::int32_t id : woken_) codec.resume(id);
      woken_.clear();
      if (!codec.take_output(out)) return false;
      if (!codec.has_streams() && !live_.empty()) fault("a streamed body outlived its stream");
      if (out.empty()) return !codec.should_close();
      codec.write_completed();
      taken_ = 0;
    }
    return true;
  }

  // A NotReady body waits for the next piece of input before its wake fires.
  void hold(std::function<void()> wake) { held_.push_back(std::move(wake)); }

  BodyBudget budget{8 * 1024};
  std::set<Source*> live_;
  std::size_t taken_ = 0;  // chunk bytes pulled from every source since the last completed write

 private:
  void answer(Http2Codec& codec) {
    for (std::int32_t id : pending_) {
      Response response = make_response(id);
      if (!codec.submit_response(id, std::move(response))) continue;
      if (codec.submit_response(id, Response::text(500, "again"))) {
        fault("a stream took two answers");
      }
    }
    pending_.clear();
  }

  Response make_response(std::int32_t id) {
    const auto chunk = [](std::string s) { return BodyItem{BodyItem::Kind::Chunk, std::move(s)}; };
    const BodyItem not_ready{BodyItem::Kind::NotReady, {}};
    Response r;
    switch ((id / 2) % 5) {
      case 0:
        return Response::json(200, std::string(20'000, 'x'));  // more than one DATA frame
      case 1:
        r.stream = std::make_shared<Source>(
            *this, std::deque<std::optional<BodyItem>>{chunk("data: 1\n\n"), chunk("data: 2\n\n"),
                                                       not_ready, chunk("data: 3\n\n"),
                                                       BodyItem{BodyItem::Kind::End, {}}});
        break;
      case 2:
        r.stream = std::make_shared<Source>(
            *this, std::deque<std::optional<BodyItem>>{chunk("partial"),
                                                       BodyItem{BodyItem::Kind::Error, {}}});
        break;
      case 3:
        r.stream = std::make_shared<Source>(
            *this, std::deque<std::optional<BodyItem>>{chunk(""), chunk("partial"), std::nullopt});
        break;
      default:
        r.status = 204;
        r.headers = {{"content-length", "5"}, {"connection", "close"}, {"x-id", "1"}};
        return r;
    }
    r.headers.emplace_back("content-type", "text/event-stream");
    return r;
  }

  Http2Codec::Clock::time_point now_;
  std::vector<std::int32_t> pending_;
  std::vector<std::int32_t> woken_;
  std::vector<std::function<void()>> held_;
};

Source::Source(Harness& harness, std::deque<std::optional<BodyItem>> script)
    : harness_(harness), script_(std::move(script)) {
  harness_.live_.insert(this);
}

Source::~Source() { harness_.live_.erase(this); }

BodyItem Source::pull(std::function<void()> wake) {
  if (script_.empty()) fault("pulled past the end of a body");
  if (harness_.taken_ >= Http2Codec::kWriteBatch) fault("pulled past the write batch");
  std::optional<BodyItem> item = std::move(script_.front());
  script_.pop_front();
  if (!item) throw std::runtime_error("source failed");
  if (item->kind == BodyItem::Kind::Chunk) harness_.taken_ += item->data.size();
  if (item->kind == BodyItem::Kind::NotReady) harness_.hold(std::move(wake));
  return std::move(*item);
}

// The preface, then each frame whole; a truncated last frame goes as it is.
std::size_t next_piece(std::string_view rest, bool first) {
  if (first) return std::min(rest.size(), kPrefaceSize);
  if (rest.size() < 9) return rest.size();
  const auto byte = [&](std::size_t i) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(rest[i]));
  };
  const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  return std::min(rest.size(), 9 + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Harness harness;
  {
    auto created = Http2Codec::create(harness, harness.budget);
    if (!created) fault("the codec could not be created");
    Http2Codec& codec = *created.value();
    bool open = harness.exchange(codec);  // the server's SETTINGS
    for (bool first = true; open && !input.empty(); first = false) {
      const std::size_t n = next_piece(input, first);
      harness.tick();
      open = codec.receive(input.substr(0, n)).ok() && harness.exchange(codec);
      input.remove_prefix(n);
    }
  }
  if (!harness.live_.empty()) fault("a streamed body outlived the codec");
  if (harness.budget.in_use() != 0) fault("the budget is still drawn on once the codec is gone");
  return 0;
}
