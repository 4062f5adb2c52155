// Decoding and validating the shipped config/default.yaml: from text in memory, and from the
// file (read included).

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"

namespace {

// The path is built from KORVALIN_SOURCE_DIR, so the benchmarks read the source tree's file
// whatever directory they run from.
const std::string kDefaultPath = std::string(KORVALIN_SOURCE_DIR) + "/config/default.yaml";

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
std::string read_default() {
  std::ifstream in(kDefaultPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_DecodeAndValidateDefault(benchmark::State& state) {
  // Read once before the loop, so only decoding and validation are timed.
  const std::string text = read_default();
  for (auto _ : state) {
    auto config = korvalin::Config::from_yaml(text);
    // A load or validation failure marks the run as failed and leaves the loop at once, so no time
    // is reported for a broken config.
    if (!config.ok() || !config->validate().ok()) {
      state.SkipWithError("config/default.yaml does not load");
      break;
    }
    benchmark::DoNotOptimize(config);
  }
  // Throughput is iterations times the text's length: 1,000 iterations over a 5,000-byte file
  // report 5 MB processed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAndValidateDefault)->Unit(benchmark::kMicrosecond);

void BM_FromFileDefault(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration opens and reads the file again, so file I/O is in the time; this one neither
    // validates nor reports bytes.
    auto config = korvalin::Config::from_file(kDefaultPath);
    if (!config.ok()) {
      state.SkipWithError("config/default.yaml does not load");
      break;
    }
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_FromFileDefault)->Unit(benchmark::kMicrosecond);

// A document whose first pass fails (a merge key), so both passes run.
void BM_DecodeWithMergeKey(benchmark::State& state) {
  const std::string text = "b: &b {top_k: 8, model: m}\nllm:\n  <<: *b\n  max_context: 4096\n";
  for (auto _ : state) {
    // The result is not checked, so the time holds whatever both passes produce, success or
    // failure.
    auto config = korvalin::Config::from_yaml(text);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_DecodeWithMergeKey)->Unit(benchmark::kMicrosecond);

}  // namespace
