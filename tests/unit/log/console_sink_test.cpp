#include "log/console_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace korvalin::log {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// An output nobody reads must not hold up the threads that log: lines are queued, dropped when
// the queue is full, and the loss is reported once the output takes lines again.
TEST(ConsoleSink, StalledOutputNeverBlocksAndReportsDrops) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto sink = std::make_unique<ConsoleSink>(fds[1], LineStyle{false, false}, 8);

  const auto start = std::chrono::steady_clock::now();
  sink->put(Clock::now(), std::string(1 << 20, 'x') + "\n");  // far beyond the pipe buffer
  for (int i = 0; i < 200; ++i) sink->put(Clock::now(), "line " + std::to_string(i) + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The writer may take the long line with a few short ones; the queue keeps at most eight more.
  EXPECT_GE(sink->dropped(), 180u);

  std::string out;
  std::thread reader([&] { out = read_all(fds[0]); });
  sink->flush();
  const std::uint64_t dropped = sink->dropped();
  sink->put(Clock::now(), "after\n");
  sink->flush();
  sink.reset();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  ASSERT_GE(out.size(), std::size_t{1} << 20);
  EXPECT_EQ(out.find_first_not_of('x'), std::size_t{1} << 20);  // the long line arrived whole
  const std::string rest = out.substr((1u << 20) + 1);
  // Kept lines whole and in order; notices (one per stall the writer saw) that add up to what was
  // dropped; the line put after the stall comes last.
  std::size_t at = 0;
  std::uint64_t kept = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    auto found = rest.find(line, at);
    if (found != std::string::npos) {
      at = found + line.size();
      ++kept;
    }
  }
  EXPECT_EQ(kept + dropped, 200u);
  std::uint64_t reported = 0;
  std::size_t last_notice = 0;
  const std::string marker = " WARN korvalin: ";
  for (auto pos = rest.find(marker); pos != std::string::npos; pos = rest.find(marker, pos + 1)) {
    reported += std::stoull(rest.substr(pos + marker.size()));
    EXPECT_EQ(rest.compare(rest.find(' ', pos + marker.size()), 19, " log lines dropped:"), 0);
    last_notice = pos;
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_GT(rest.find("after\n"), last_notice);
}

TEST(ConsoleSink, FlushOfAStalledOutputIsBounded) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 4096) >= 0, true);
  {
    ConsoleSink sink(fds[1], LineStyle{false, false}, 4);
    sink.put(Clock::now(), std::string(1 << 16, 'x') + "\n");
    const auto start = std::chrono::steady_clock::now();
    sink.flush();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, ConsoleSink::kFlushLimit - std::chrono::milliseconds(100));
    EXPECT_LT(waited, ConsoleSink::kFlushLimit + std::chrono::seconds(3));
    // Let the writer finish so that the sink can end.
    std::thread([fd = fds[0]] { read_all(fd); }).detach();
  }
  ::close(fds[1]);
}

}  // namespace
}  // namespace korvalin::log
