// Arbitrary bytes as what an HTTP/1.1 client sends. The first four bytes choose two cut points;
// the rest is the byte stream. Checks, beyond "no crash, no leak, no undefined behaviour":
//  - the stream fed whole and fed in three parts (as a session feeds what each read brings)
//    gives the same requests, refusal and unconsumed bytes. One difference is Beast's own: after
//    a partial head it parses on only once it sees "\r\n\r\n" past where it stopped, so a
//    malformed head refused when given whole may, when cut, still be waited on;
//  - no receive takes more than it was given, and nothing is taken once the connection ends;
//  - the codec never waits for more while kMaxHeaderBytes or more of what it was given lie
//    unconsumed (a head, a chunk-size line or a trailer section past its limit is refused);
//  - a kept body never exceeds kMaxBodyBytes, and a flagged one is not kept;
//  - the answer to each request is its head then exactly its body (none for HEAD), with the
//    matching content-length; a streamed answer is framed chunk by chunk.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/http1_codec.h"
#include "http/limits.h"

using namespace korvalin::http;

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "http1_codec_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

std::string flatten(GatherBuffer& out) {
  std::string s;
  for (std::string_view piece : out.pieces()) s += piece;
  return s;
}

struct NoBody : BodySource {
  BodyItem pull(std::function<void()>) override { return {}; }
};

// Answers a request as a route would: every other one with a streamed body.
void answer(Http1Codec& codec, const Request& request, std::size_t index) {
  GatherBuffer out;
  Response response = Response::text(200, request.body);
  if (index % 2 == 0) {
    if (codec.encode_response(response, out)) fault("a whole body announced a stream", "");
    const std::string bytes = flatten(out);
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) fault("a head without its blank line", bytes);
    const std::string_view head(bytes.data(), head_end + 4);
    const std::string_view body = std::string_view(bytes).substr(head_end + 4);
    if (body != (request.method == "HEAD" ? std::string_view() : std::string_view(request.body))) {
      fault("the body sent is not the body given", bytes);
    }
    if (head.find(fmt::format("\r\ncontent-length: {}\r\n", request.body.size())) ==
        std::string_view::npos) {
      fault("content-length does not match the body", head);
    }
    return;
  }
  response.body.clear();
  response.stream = std::make_shared<NoBody>();
  const bool chunks_follow = codec.encode_response(response, out);
  if (chunks_follow != (request.method != "HEAD")) fault("a stream for HEAD, or none for GET", "");
  if (!chunks_follow) return;
  const std::size_t head_size = out.size();
  const bool chunked = flatten(out).find("transfer-encoding: chunked\r\n") != std::string::npos;
  codec.encode_chunk(request.body, out);
  codec.encode_end(out);
  const std::string framed = flatten(out).substr(head_size);
  std::string expected = request.body;
  if (chunked) {
    expected = request.body.empty()
                   ? "0\r\n\r\n"
                   : fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", request.body.size(), request.body);
  }
  if (framed != expected) fault("chunk framing", framed);
}

struct Outcome {
  std::vector<std::string> events;
  std::string left;  // unconsumed bytes
  bool ended = false;
};

// The same events; after a request that ends the connection, the same bytes left unread. (A
// partial head is taken as far as each cut lets Beast parse it, and what follows a refusal is
// never read, so those bytes may differ.) Or else the same requests before a malformed head
// that one refused and the other still waits on, or refused as too long once it passed the
// limit while waiting.
bool agree(const Outcome& a, const Outcome& b) {
  if (a.events == b.events && a.ended == b.ended) {
    const bool closed_on_request = a.ended && a.events.back().starts_with("request");
    return !closed_on_request || a.left == b.left;
  }
  const auto refused_400 = [](const Outcome& o) {
    return o.ended && !o.events.empty() && o.events.back() == "refused 400";
  };
  const Outcome& refused = refused_400(a) ? a : b;
  const Outcome& other = refused_400(a) ? b : a;
  if (!refused_400(refused)) return false;
  auto other_end = other.events.end();
  if (other.ended) {
    if (other.events.empty() || other.events.back() != "refused 431") return false;
    --other_end;
  }
  return std::equal(other.events.begin(), other_end, refused.events.begin(),
                    refused.events.end() - 1);
}

Outcome run(const std::vector<std::string_view>& pieces) {
  Http1Codec codec;
  Outcome outcome;
  bool& ended = outcome.ended;
  std::size_t requests = 0;
  for (std::string_view piece : pieces) {
    outcome.left += piece;
    while (true) {
      const auto step = codec.receive(outcome.left);
      if (step.consumed > outcome.left.size()) fault("consumed more than given", outcome.left);
      if (ended && step.consumed != 0) fault("took bytes after the end", outcome.left);
      outcome.left.erase(0, step.consumed);
      if (!ended && step.event == Http1Codec::Event::NeedMore &&
          outcome.left.size() >= kMaxHeaderBytes) {
        fault("waits for more while holding the limit", outcome.left.substr(0, 200));
      }
      if (ended || step.event == Http1Codec::Event::NeedMore) break;
      if (step.event == Http1Codec::Event::HeadDone) {
        if (codec.expects_continue()) outcome.events.push_back("continue");
        continue;
      }
      if (step.event == Http1Codec::Event::Refused) {
        const int status = codec.refusal_status();
        if (status != 400 && status != 431) fault("refusal status", std::to_string(status));
        if (!codec.closes_after_answer()) fault("a refusal keeps the connection", "");
        outcome.events.push_back(fmt::format("refused {}", status));
        ended = true;
        continue;
      }
      const Request request = codec.take_request();
      if (request.body.size() > kMaxBodyBytes) fault("body over the cap", "");
      if (request.body_too_large && (!request.body.empty() || !codec.closes_after_answer())) {
        fault("a flagged body was kept or the connection stays", "");
      }
      std::string event = fmt::format("request {} {} {}", request.method, request.path,
                                      request.body_too_large ? "too-large" : request.body);
      for (const auto& [name, value] : request.headers) {
        if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
          fault("header name not lower case", name);
        }
        event += fmt::format(" [{}={}]", name, value);
      }
      answer(codec, request, requests++);
      if (codec.closes_after_answer()) {
        event += " close";
        ended = true;
      }
      outcome.events.push_back(std::move(event));
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::size_t a = (data[0] | data[1] << 8) % (input.size() + 1);
  std::size_t b = (data[2] | data[3] << 8) % (input.size() + 1);
  if (a > b) std::swap(a, b);

  const Outcome whole = run({input});
  const Outcome cut = run({input.substr(0, a), input.substr(a, b - a), input.substr(b)});
  if (!agree(whole, cut)) {
    std::string detail = fmt::format("cuts at {} and {}\nwhole:", a, b);
    for (const auto& e : whole.events) detail += "\n  " + e;
    detail += "\ncut:";
    for (const auto& e : cut.events) detail += "\n  " + e;
    fault("cutting the input changes what it means", detail);
  }
  return 0;
}
