// Decoding and encoding a 2 MiB chat request of 1,000 messages, next to a bare DOM parse of the
// same body (the floor: decoding parses it once, then walks the tree).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "wire/body_reader.h"

namespace {

using korvalin::wire::ChatCompletionRequest;

// 1,000 messages of 2,000 bytes each, alternating user and assistant, each with a name from n0 to
// n999, plus one tool.
std::string large_request() {
  std::string body = R"({"model":"gpt-4o","temperature":0.7,"stream":true,"user":"bench","messages":[)";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "word\\n \\\"q\\\" \u00e9 ";  // escapes and UTF-8 inside
  // Each appended piece is 16 bytes with a UTF-8 execution character set (é takes two), so 2,000
  // bytes is exactly 125 whole pieces: no escape or é is cut in half.
  text.resize(2000);
  for (int i = 0; i < 1000; ++i) {
    if (i) body += ',';
    body += i % 2 ? R"({"role":"assistant","content":")" : R"({"role":"user","content":")";
    body += text;
    body += R"(","name":"n)" + std::to_string(i) + R"("})";
  }
  body += R"(],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}}]})";
  // simdjson reads up to SIMDJSON_PADDING bytes past the end; with that much spare capacity it can
  // parse the string in place instead of copying it to a padded buffer.
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  return body;
}

const std::string& body() {
  // Built on first use and shared by every benchmark below.
  static const std::string b = large_request();
  return b;
}

// The parser keeps its buffers between iterations; the fresh-parser variant below pays for
// allocating them on every parse.
void BM_DomParseReusedParser(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    benchmark::DoNotOptimize(parser.parse(body()).get(root));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(BM_DomParseReusedParser)->Unit(benchmark::kMillisecond);

void BM_DomParseFreshParser(benchmark::State& state) {
  for (auto _ : state) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    benchmark::DoNotOptimize(parser.parse(body()).get(root));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(BM_DomParseFreshParser)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  for (auto _ : state) {
    auto request = korvalin::wire::decode_chat_request(body());
    // A failed decode marks the run as failed with the decoder's own message.
    if (!request.ok()) state.SkipWithError(request.error().message.c_str());
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  // Decoded once outside the loop, so only encoding is timed; throughput is still measured against
  // the input body's size.
  ChatCompletionRequest request = std::move(korvalin::wire::decode_chat_request(body())).value();
  for (auto _ : state) {
    std::string out = korvalin::wire::encode_chat_request(request);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_DecodeEncode(benchmark::State& state) {
  for (auto _ : state) {
    auto request = korvalin::wire::decode_chat_request(body());
    std::string out = korvalin::wire::encode_chat_request(*request);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body().size()));
}
BENCHMARK(BM_DecodeEncode)->Unit(benchmark::kMillisecond);

// A refusal deep in the body: the text is searched for the failing value's place.
void BM_RefusalAtLastMessage(benchmark::State& state) {
  std::string bad = body();
  // Turns the last assistant role into an invalid value; 18 is the length of the matched text
  // including its quotes, so only that field changes.
  bad.replace(bad.rfind(R"("role":"assistant")"), 18, R"("role":"assistanT")");
  // The copy does not keep the original's spare capacity, so the padding is reserved again.
  bad.reserve(bad.size() + simdjson::SIMDJSON_PADDING);
  for (auto _ : state) {
    auto request = korvalin::wire::decode_chat_request(bad);
    // A successful decode means the refusal path was not exercised, and the run is marked as
    // failed.
    if (request.ok()) state.SkipWithError("decoded");
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_RefusalAtLastMessage)->Unit(benchmark::kMillisecond);

}  // namespace
