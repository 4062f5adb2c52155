// Cost of logging on the request path: an event formatted and queued to the file sink, and an
// event the filter turns away.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "log/file_sink.h"
#include "log/logger.h"

namespace {

using namespace korvalin::log;

void BM_FileLineQueued(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "korvalin_log_bench";
  auto opened = FileSink::open((dir / "bench.log").string(), Clock::now());
  if (!opened) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  FileSink* sink = opened->get();
  Logger logger(Filter::from_expression("info"), LineStyle{true, false}, std::move(opened).value());
  for (auto _ : state) {
    if (logger.enabled(Level::Info, "korvalin::server")) {
      logger.write(Level::Info, "korvalin::server",
                   "Routing to remote upstream: model=gpt-4o-mini intent=CODE confidence=0.42");
    }
  }
  logger.flush();
  // Lines the writer could not keep up with were dropped, not waited for.
  state.counters["dropped"] = static_cast<double>(sink->dropped());
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "korvalin_log_bench");
}
BENCHMARK(BM_FileLineQueued);

void BM_FilteredOut(benchmark::State& state) {
  const Filter filter = Filter::from_expression("info,korvalin::config=warn");
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.enabled(Level::Debug, "korvalin::server"));
  }
}
BENCHMARK(BM_FilteredOut);

void BM_FilteredOutByTarget(benchmark::State& state) {
  const Filter filter = Filter::from_expression("warn,korvalin::server=debug");
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.enabled(Level::Info, "korvalin::config"));
  }
}
BENCHMARK(BM_FilteredOutByTarget);

}  // namespace
