#include "log/file_sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "temp_dir.h"

namespace korvalin::log {
namespace {

using namespace std::chrono;
using testing::read_file;
using testing::TempDir;

Clock::time_point at(year_month_day date, hours h, minutes m, seconds s) {
  return Clock::time_point(sys_days(date).time_since_epoch() + h + m + s);
}

TEST(FileSink, OpensTodaysFileInNewDirectoriesAndAppends) {
  TempDir dir;
  const auto prefix = (dir.path() / "logs" / "deep" / "proxy.log").string();
  const auto now = at(year(2025) / March / 1, hours(12), minutes(0), seconds(0));
  const auto file = dir.path() / "logs" / "deep" / "proxy.log.2025-03-01";
  {
    auto sink = FileSink::open(prefix, now);
    ASSERT_TRUE(sink.ok()) << sink.error();
    EXPECT_TRUE(std::filesystem::exists(file));  // created before any line
    (*sink)->put(now, "one\n");
  }
  {
    auto sink = FileSink::open(prefix, now);
    ASSERT_TRUE(sink.ok());
    (*sink)->put(now, "two\n");
    (*sink)->flush();
    EXPECT_EQ(read_file(file), "one\ntwo\n");
  }
}

TEST(FileSink, FirstLineAfterUtcMidnightGoesToTheNextDaysFile) {
  TempDir dir;
  const auto prefix = (dir.path() / "proxy.log").string();
  const auto before = at(year(2025) / March / 1, hours(23), minutes(59), seconds(59));
  const auto after = at(year(2025) / March / 2, hours(0), minutes(0), seconds(1));
  auto sink = FileSink::open(prefix, before);
  ASSERT_TRUE(sink.ok());
  (*sink)->put(before, "late\n");
  (*sink)->flush();
  (*sink)->put(after, "early\n");
  // A line stamped before midnight that arrives after the switch stays in the open file.
  (*sink)->put(before, "straggler\n");
  (*sink)->flush();
  EXPECT_EQ(read_file(dir.path() / "proxy.log.2025-03-01"), "late\n");
  EXPECT_EQ(read_file(dir.path() / "proxy.log.2025-03-02"), "early\nstraggler\n");
}

TEST(FileSink, SwitchesDayWithinOneBatch) {
  TempDir dir;
  const auto prefix = (dir.path() / "p").string();
  const auto d1 = at(year(2024) / December / 31, hours(23), minutes(0), seconds(0));
  const auto d2 = at(year(2025) / January / 1, hours(1), minutes(0), seconds(0));
  auto sink = FileSink::open(prefix, d1);
  ASSERT_TRUE(sink.ok());
  for (int i = 0; i < 100; ++i) (*sink)->put(i < 50 ? d1 : d2, std::to_string(i) + "\n");
  (*sink)->flush();
  const std::string first = read_file(dir.path() / "p.2024-12-31");
  const std::string second = read_file(dir.path() / "p.2025-01-01");
  EXPECT_TRUE(first.starts_with("0\n1\n") && first.ends_with("49\n")) << first;
  EXPECT_TRUE(second.starts_with("50\n") && second.ends_with("99\n")) << second;
}

TEST(FileSink, OpenFailureNamesTheCause) {
  TempDir dir;
  // A regular file where a directory is needed.
  const auto blocker = dir.path() / "file";
  { std::ofstream(blocker) << "x"; }
  auto sink = FileSink::open((blocker / "proxy.log").string(), Clock::now());
  ASSERT_FALSE(sink.ok());
  EXPECT_TRUE(sink.error().starts_with("initializing rolling file appender failed: ")) << sink.error();
  EXPECT_NE(sink.error().find("os error"), std::string::npos) << sink.error();

  // A directory where the file should be.
  const auto now = at(year(2025) / March / 1, hours(0), minutes(0), seconds(0));
  std::filesystem::create_directory(dir.path() / "busy.2025-03-01");
  auto dir_sink = FileSink::open((dir.path() / "busy").string(), now);
  ASSERT_FALSE(dir_sink.ok());
  EXPECT_EQ(dir_sink.error(),
            "initializing rolling file appender failed: Is a directory (os error 21)");
}

TEST(FileSink, FullQueueDropsInsteadOfBlocking) {
  TempDir dir;
  // The "file" is a FIFO nobody reads yet, so the writer stalls once the pipe buffer is full.
  const auto prefix = (dir.path() / "fifo").string();
  const auto now = at(year(2025) / March / 1, hours(0), minutes(0), seconds(0));
  const std::string fifo = FileSink::path_for(prefix, now);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = -1;
  // Opening a FIFO for writing waits for a reader.
  std::thread opener([&] { reader = ::open(fifo.c_str(), O_RDONLY); });
  auto sink = FileSink::open(prefix, now, 4);
  opener.join();
  ASSERT_TRUE(sink.ok()) << sink.error();
  ASSERT_GE(reader, 0);

  (*sink)->put(now, std::string(1 << 20, 'x'));  // far beyond the pipe buffer
  for (int i = 0; i < 20; ++i) (*sink)->put(now, "line\n");
  // At most four lines wait in the queue; the rest were dropped without waiting.
  const std::uint64_t dropped = (*sink)->dropped();
  EXPECT_GE(dropped, 16u);

  std::size_t total = 0;
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
  });
  (*sink)->flush();
  sink = Err{std::string()};  // closes the writer's end, which ends the drain
  drain.join();
  ::close(reader);
  // Everything that was not dropped reached the file.
  EXPECT_EQ(total, (1u << 20) + 5u * (20u - dropped));
}

}  // namespace
}  // namespace korvalin::log
