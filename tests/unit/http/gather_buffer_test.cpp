/*
 * Checks that GatherBuffer hands out its bytes as an ordered list of pieces without copying more
 * than it has to. Copied text and rendered text share one growing storage that neighbouring
 * appends merge into, while refs and large owned strings stay separate pieces. The tests compare
 * the joined pieces, the size and the piece count, and use data pointers to show which bytes were
 * not copied.
 */
#include "http/gather_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin::http {
namespace {

// Joins the pieces in order so the whole output can be compared with one expected string.
std::string flatten(GatherBuffer& out) {
  std::string s;
  for (std::string_view piece : out.pieces()) s += piece;
  return s;
}

TEST(GatherBuffer, TextOutlivesItsStorageGrowingAndRefsAreNotCopied) {
  GatherBuffer out;
  const std::string body = "body";
  std::string expected;
  // Enough text after the first piece that the text storage moves several times.
  out.append_text("head;");
  expected += "head;";
  for (int i = 0; i < 200; ++i) {
    out.append_ref(body);
    out.append_rendered([i](std::string& text) { text += std::to_string(i) + ";"; });
    out.append_text("|");
    expected += body + std::to_string(i) + ";|";
  }
  EXPECT_EQ(flatten(out), expected);
  EXPECT_EQ(out.size(), expected.size());
  const auto pieces = out.pieces();
  // Piece 0 is "head;", then each of the 200 rounds adds a ref piece and one text piece (rendered
  // number plus "|"): 1 + 2 × 200 = 401, so the first ref is piece 1 and the last is piece 399.
  ASSERT_EQ(pieces.size(), 401u);  // text next to text is one piece
  EXPECT_EQ(pieces[1].data(), body.data());
  EXPECT_EQ(pieces[399].data(), body.data());

  out.clear();
  EXPECT_TRUE(out.empty());
  // Empty appends add no piece, whether ref or text.
  out.append_ref("");
  out.append_text("");
  EXPECT_TRUE(out.pieces().empty());
}

TEST(GatherBuffer, OwnedBytesAreCopiedWhenSmallAndKeptWhenLarge) {
  GatherBuffer out;
  // Exactly kCopyBelow bytes is already large enough to be kept rather than copied.
  std::string large(GatherBuffer::kCopyBelow, 'L');
  const char* large_data = large.data();
  out.append_text("[");
  out.append_owned("small");
  out.append_text("|");
  out.append_owned(std::move(large));
  out.append_text("]");
  out.append_owned(std::string(GatherBuffer::kCopyBelow + 1, 'M'));
  out.append_owned("");
  const std::string expected = "[small|" + std::string(GatherBuffer::kCopyBelow, 'L') + "]" +
                               std::string(GatherBuffer::kCopyBelow + 1, 'M');
  EXPECT_EQ(flatten(out), expected);
  EXPECT_EQ(out.size(), expected.size());
  const auto pieces = out.pieces();
  ASSERT_EQ(pieces.size(), 4u);  // "[small|", the large bytes, "]", the larger ones
  EXPECT_EQ(pieces[0], "[small|");
  EXPECT_EQ(pieces[1].data(), large_data);  // moved in, not copied

  out.clear();
  EXPECT_TRUE(out.pieces().empty());
  out.append_owned("again");
  EXPECT_EQ(flatten(out), "again");
}

}  // namespace
}  // namespace korvalin::http
