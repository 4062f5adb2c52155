// The per-chunk cost of reading usage from a passing event stream.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "proxy/sse_usage_scanner.h"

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
    korvalin::proxy::SseUsageScanner scanner;
    std::uint64_t total = 0;
    for (const auto& c : chunks) {
      for (const auto& u : scanner.feed(c)) total += u.prompt + u.completion;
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
  korvalin::proxy::SseUsageScanner scanner;
  for (auto _ : state) {
    benchmark::DoNotOptimize(scanner.feed(chunk));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_ScanChunkWithoutLineFeed);

}  // namespace
