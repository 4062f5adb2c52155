// The per-chunk cost of reading usage from a passing event stream.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "usage/event_scanner.h"
#include "usage/line_scanner.h"

namespace {

std::vector<std::string> canned_stream() {
  std::vector<std::string> chunks;
  for (int i = 0; i < 40; ++i) {
    chunks.push_back(R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m",)"
                     R"("choices":[{"index":0,"delta":{"content":"token )" + std::to_string(i) +
                     R"("},"finish_reason":null}]})" "\n\n");
  }
  chunks.push_back(R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":40}})" "\n\n");
  chunks.push_back("data: [DONE]\n\n");
  return chunks;
}

// One whole 40-event stream, chunk by chunk, as the relay scans it.
void BM_ScanStream(benchmark::State& state) {
  auto chunks = canned_stream();
  std::size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  for (auto _ : state) {
    korvalin::usage::LineScanner scanner;
    std::uint64_t total = 0;
    for (const auto& c : chunks) {
      for (const auto& u : scanner.feed(c)) total += *u.input + *u.output;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size()));
}
BENCHMARK(BM_ScanStream);

// A 16 KiB chunk of a long line that holds no line feed: only the search for one.
void BM_ScanChunkWithoutLineFeed(benchmark::State& state) {
  std::string chunk(16384, 'x');
  korvalin::usage::LineScanner scanner;
  for (auto _ : state) {
    benchmark::DoNotOptimize(scanner.feed(chunk));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_ScanChunkWithoutLineFeed);

using korvalin::usage::Dialect;
using korvalin::usage::EventScanner;

// Feeds every chunk to a new scanner per iteration and reports the bytes read.
void scan_events(benchmark::State& state, Dialect dialect, const std::vector<std::string>& chunks) {
  std::size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  for (auto _ : state) {
    EventScanner scanner(dialect);
    for (const auto& c : chunks) scanner.feed(c);
    benchmark::DoNotOptimize(scanner.usage());
    if (!scanner.usage().input) state.SkipWithError("the stream's usage was not counted");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The chat stream above read as a completions stream: the cost next to BM_ScanStream.
void BM_EventScanCompletionsStream(benchmark::State& state) {
  scan_events(state, Dialect::Completions, canned_stream());
}
BENCHMARK(BM_EventScanCompletionsStream);

// A chat-size Responses stream: 40 text deltas, then a response.completed that repeats the text.
void BM_EventScanResponsesStream(benchmark::State& state) {
  std::vector<std::string> chunks;
  std::string text;
  for (int i = 0; i < 40; ++i) {
    const std::string delta = "token " + std::to_string(i) + " ";
    text += delta;
    chunks.push_back("event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
                     "\"sequence_number\":" + std::to_string(i) + ",\"item_id\":\"msg_1\",\"output_index\":0,"
                     "\"content_index\":0,\"delta\":\"" + delta + "\"}\n\n");
  }
  chunks.push_back("event: response.completed\n"
                   R"(data: {"type":"response.completed","sequence_number":41,"response":{"id":"resp_1","status":"completed",)"
                   R"("output":[{"type":"message","content":[{"type":"output_text","text":")" + text +
                   R"("}]}],"usage":{"input_tokens":12,"output_tokens":40,"total_tokens":52}}})" "\n\n");
  scan_events(state, Dialect::Responses, chunks);
}
BENCHMARK(BM_EventScanResponsesStream);

// A 4 MiB response.completed line in 16 KiB chunks: nearly all of it the text of the answer,
// with escapes, read at the speed of the string scan.
void BM_EventScanLongCompleted(benchmark::State& state) {
  std::string text;
  while (text.size() < (4u << 20)) {
    text += R"(A line of the answer with \"quotes\" and a path C:\\dir\\file, then a new line.\n)";
  }
  const std::string stream =
      "event: response.completed\n"
      R"(data: {"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":")" +
      text + R"("}]}],"usage":{"input_tokens":111,"output_tokens":222,"total_tokens":333}}})" "\n\n";
  std::vector<std::string> chunks;
  for (std::size_t pos = 0; pos < stream.size(); pos += 16384) chunks.push_back(stream.substr(pos, 16384));
  scan_events(state, Dialect::Responses, chunks);
}
BENCHMARK(BM_EventScanLongCompleted);

}  // namespace
