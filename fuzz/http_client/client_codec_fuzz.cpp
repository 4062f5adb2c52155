// The client codec over arbitrary bytes as an upstream's answer: fed whole, a byte at a time,
// cut at three points the input chooses and, for a short input, cut once at every point, it must
// give the same steps (heads with their fields, the body, the end and whether the connection is
// kept, the failure). Only whether the connection is kept may differ when bytes follow the
// answer: cut before them, the answer ends with nothing left over. Besides, no step takes more
// than it was given, a body piece lies within the input, the body bytes counted are the body
// handed on, and after the end every call repeats it and takes nothing.
//
// The first byte chooses the request (POST, or HEAD, whose answers have no body) and how the
// input ends (an end of file or a failed read), the next three the cut points.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/client_codec.h"

namespace {

using korvalin::http_client::ClientCodec;
using korvalin::http_client::OutgoingRequest;
using korvalin::http_client::Request;
using korvalin::http_client::Url;
using Event = ClientCodec::Event;

void check(bool holds) {
  if (!holds) std::abort();
}

struct Outcome {
  std::vector<std::string> steps;  // consecutive body pieces joined
  std::string left;                // bytes never consumed
};

void note(Outcome& out, Event event, std::string text) {
  if (event == Event::Body && !out.steps.empty() && out.steps.back().starts_with("body ")) {
    out.steps.back() += text;
    return;
  }
  out.steps.push_back((event == Event::Body ? "body " : "") + std::move(text));
}

std::string describe(ClientCodec& codec, const ClientCodec::Step& step) {
  switch (step.event) {
    case Event::NeedMore: return "need-more";
    case Event::Interim: return "interim";
    case Event::Head: {
      std::string text = "head " + std::to_string(codec.head().status);
      for (const auto& [name, value] : codec.head().headers) text += "\n" + name + ": " + value;
      return text;
    }
    case Event::Body: return std::string(step.body);
    case Event::Done: return step.reusable ? "done keep" : "done close";
    case Event::Fail: {
      const auto& failure = codec.failure();
      return "fail " + std::to_string(static_cast<int>(failure.code)) + (failure.refused ? " refused " : " ") +
             failure.detail;
    }
  }
  return "?";
}

Outcome run(const std::vector<std::string_view>& pieces, bool head_request, bool clean_close) {
  static const Url url = korvalin::http_client::parse_url("http://upstream.example/v1").value();
  static const Request request;
  ClientCodec codec;
  std::string sent;
  codec.begin(OutgoingRequest{head_request ? OutgoingRequest::Method::Head : OutgoingRequest::Method::Post, url,
                              request},
              sent);
  Outcome out;
  std::string pending;
  std::uint64_t body = 0;
  bool ended = false;
  for (std::size_t i = 0; i < pieces.size() && !ended; ++i) {
    pending.append(pieces[i]);
    for (;;) {
      const ClientCodec::Step step = codec.receive(pending);
      check(step.consumed <= pending.size());
      if (step.event == Event::Body) {
        check(!step.body.empty());
        check(step.body.data() >= pending.data() && step.body.data() + step.body.size() <= pending.data() + step.consumed);
        body += step.body.size();
        check(codec.body_bytes() == body);
      }
      if (step.event != Event::NeedMore) note(out, step.event, describe(codec, step));
      pending.erase(0, step.consumed);
      if (step.event == Event::NeedMore) break;
      if (step.event == Event::Done || step.event == Event::Fail) {
        const ClientCodec::Step again = codec.receive(pending);
        check(again.event == step.event && again.consumed == 0 && again.reusable == step.reusable);
        ended = true;
        break;
      }
    }
  }
  if (!ended) {
    const ClientCodec::Step step = codec.end_of_input(clean_close, "Connection reset by peer");
    check(step.event == Event::Done || step.event == Event::Fail);
    check(step.event != Event::Done || !step.reusable);
    note(out, step.event, describe(codec, step));
  }
  out.left = std::move(pending);
  return out;
}

// `cut` agrees with `whole`; the last step may keep the connection where the whole did not
// because bytes followed the answer.
void same(const Outcome& whole, const Outcome& cut) {
  check(whole.steps.size() == cut.steps.size());
  for (std::size_t i = 0; i + 1 < whole.steps.size(); ++i) check(whole.steps[i] == cut.steps[i]);
  if (whole.steps.empty()) return;
  const std::string& a = whole.steps.back();
  const std::string& b = cut.steps.back();
  if (a == "done close" && !whole.left.empty()) {
    check(b == "done close" || b == "done keep");
  } else {
    check(a == b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool head_request = data[0] & 1;
  const bool clean_close = !(data[0] & 2);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 4, size - 4);
  const Outcome whole = run({bytes}, head_request, clean_close);

  std::vector<std::string_view> singles;
  for (std::size_t i = 0; i < bytes.size(); ++i) singles.push_back(bytes.substr(i, 1));
  same(whole, run(singles, head_request, clean_close));

  std::size_t cuts[3];
  for (int i = 0; i < 3; ++i) cuts[i] = data[1 + i] * (bytes.size() + 1) / 256;
  std::sort(std::begin(cuts), std::end(cuts));
  same(whole, run({bytes.substr(0, cuts[0]), bytes.substr(cuts[0], cuts[1] - cuts[0]),
                   bytes.substr(cuts[1], cuts[2] - cuts[1]), bytes.substr(cuts[2])},
                  head_request, clean_close));

  if (bytes.size() <= 512) {
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      same(whole, run({bytes.substr(0, cut), bytes.substr(cut)}, head_request, clean_close));
    }
  }
  return 0;
}
