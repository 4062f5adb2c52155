/*
 * Checks Logger and the process-wide logger. Logger matches each event against a Filter, formats
 * enabled ones with append_line and passes the line to a Sink. The global logger sits behind init,
 * write and the level helpers. CaptureSink collects lines under a mutex so writes from another
 * thread can be gathered, and fixed_now pins the clock so timestamps compare exactly.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "log/file_sink.h"
#include "log/log.h"
#include "temp_dir.h"

namespace korvalin::log {
namespace {

using namespace std::chrono;

struct Captured {
  std::mutex mutex;
  std::vector<std::string> lines;
};

class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(Captured& into) : into_(into) {}
  // put may be called from any writing thread, hence the lock around the shared vector.
  void put(Clock::time_point, std::string&& line) override {
    std::lock_guard lock(into_.mutex);
    into_.lines.push_back(std::move(line));
  }

 private:
  Captured& into_;
};

Clock::time_point fixed_now() {
  return Clock::time_point(sys_days(year(2025) / March / 1).time_since_epoch() + hours(12));
}

TEST(Logger, FormatsEnabledEventsWithThreadNumbers) {
  Captured captured;
  // The filter allows the server target from debug up and every other target from warn up. So Info
  // for "korvalin" is off, while the Warn written from the second thread passes.
  Logger logger(Filter::from_expression("korvalin::server=debug,warn"), LineStyle{false, true},
                std::make_unique<CaptureSink>(captured), &fixed_now);
  EXPECT_TRUE(logger.enabled(Level::Debug, "korvalin::server"));
  EXPECT_FALSE(logger.enabled(Level::Info, "korvalin"));
  logger.write(Level::Info, "korvalin::server", "Starting");

  // Another thread gets another, larger number.
  std::thread([&] { logger.write(Level::Warn, "korvalin", "other"); }).join();

  ASSERT_EQ(captured.lines.size(), 2u);
  const std::string& first = captured.lines[0];
  EXPECT_TRUE(first.starts_with("2025-03-01T12:00:00.000000Z  INFO ThreadId(")) << first;
  EXPECT_TRUE(first.ends_with(") korvalin::server: Starting\n")) << first;
  // Takes the text from "ThreadId(" up to the first ')' in the line, e.g. "ThreadId(01", so the
  // thread parts of two lines can be compared.
  const auto thread_of = [](const std::string& line) {
    const auto open = line.find("ThreadId(");
    return open == std::string::npos ? std::string() : line.substr(open, line.find(')') - open);
  };
  EXPECT_FALSE(thread_of(first).empty());
  EXPECT_FALSE(thread_of(captured.lines[1]).empty());
  EXPECT_NE(thread_of(captured.lines[1]), thread_of(first));
}

// The process-wide logger: silent until installed, installed once. Kept in one test because the
// installation lasts for the rest of the process.
TEST(GlobalLogger, SilentUntilInitThenInstalledOnce) {
  // Before init, even Error is disabled and the write is discarded.
  EXPECT_FALSE(enabled(Level::Error, kMain));
  write(Level::Error, kMain, "dropped before init");

  testing::TempDir dir;
  const std::string prefix = (dir.path() / "logs" / "proxy.log").string();
  ASSERT_TRUE(init(Options{"korvalin=info", false, prefix}).ok());
  info(kMain, "Starting KORVALIN v{}", "0.1.0");
  info(kServer, "Configuration loaded from: {}", "korvalin.yaml");
  trace(kMain, "not logged {}", 1);
  info("other", "not logged either");
  // flush makes the written lines reach the file before it is read back.
  flush();

  // The file name comes from FileSink::path_for with the same prefix and the current time,
  // matching the file the sink opened.
  const std::string text = testing::read_file(FileSink::path_for(prefix, Clock::now()));
  const auto first = text.find(" INFO korvalin: Starting KORVALIN v0.1.0\n");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(" INFO korvalin::server: Configuration loaded from: korvalin.yaml\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not logged"), std::string::npos) << text;
  // Lines from the global logger installed here carry no thread id.
  EXPECT_EQ(text.find("ThreadId"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped before init"), std::string::npos) << text;

  // A second init fails with this message and leaves the first filter in place, so trace stays
  // disabled.
  auto again = init(Options{"trace", true, std::nullopt});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "failed to set global default subscriber");
  EXPECT_FALSE(enabled(Level::Trace, kMain));
}

}  // namespace
}  // namespace korvalin::log
