#include "log/clip.h"

#include <gtest/gtest.h>

namespace korvalin::log {
namespace {

TEST(Clip, BoundedWithAMarkerOnASequenceBoundary) {
  EXPECT_EQ(clip("gpt-4o"), "gpt-4o");
  EXPECT_EQ(clip(std::string(256, 'm')), std::string(256, 'm'));
  EXPECT_EQ(clip(std::string(1 << 20, 'm')), std::string(256, 'm') + "\u2026(+1048320 bytes)");
  // "é" is two bytes; a cut inside it backs off to before it.
  EXPECT_EQ(clip("abc\xC3\xA9z", 4), "abc\u2026(+3 bytes)");
  EXPECT_EQ(clip("abc\xC3\xA9z", 5), "abc\xC3\xA9\u2026(+1 bytes)");
}

}  // namespace
}  // namespace korvalin::log
