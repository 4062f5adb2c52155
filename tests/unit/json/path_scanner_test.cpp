/*
 * Tests a scanner that reads a JSON text fed in pieces and records the value at each registered
 * key path, along with a status of open, complete or malformed. The scan helper registers a.b and
 * t, feeds the text, and turns the status and both captures into one Outcome of strings, so a
 * table row compares as a whole. Each row is run whole, byte by byte, and split in two at every
 * possible cut, so no result may depend on where a piece ends. Other tests cover what reset keeps
 * and what happens to paths registered past kMaxPaths.
 */
#include "json/path_scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace korvalin::json {
namespace {

using Status = PathScanner::Status;

// "absent" means the path was never reached, as when "a" holds null. "other" means a value sits at
// the path but is not an unsigned number or short text.
std::string describe(const PathCapture& c) {
  switch (c.kind) {
    case PathCapture::Kind::Absent: return "absent";
    case PathCapture::Kind::Unsigned: return "u:" + std::to_string(c.number);
    case PathCapture::Kind::Text: return "text:" + std::string(c.text());
    case PathCapture::Kind::Other: return "other";
  }
  // Reached only for a kind outside the four listed above.
  return "?";
}

const char* describe(Status s) {
  switch (s) {
    case Status::Open: return "open";
    case Status::Complete: return "complete";
    case Status::Malformed: return "malformed";
  }
  return "?";
}

// The status and the captures of a.b and t after the text, as one line.
struct Outcome {
  std::string status, ab, t;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << o.status << " " << o.ab << " " << o.t; }

// Feeds the text in pieces of `piece` bytes (the whole text when 0), after a first piece of
// `first` bytes.
Outcome scan(std::string_view text, std::size_t first = 0, std::size_t piece = 0) {
  PathScanner scanner;
  const std::size_t ab = scanner.follow({"a", "b"});
  const std::size_t t = scanner.follow({"t"});
  // Paths are registered before reset and reset is called before the first feed, the same order
  // the reset test uses.
  scanner.reset();
  std::string_view rest = text;
  // With first = 3, `{"t":"x"}` goes in as `{"t` and then `":"x"}` in one piece, because piece 0
  // takes the rest at once.
  if (first > 0) {
    scanner.feed(rest.substr(0, first));
    rest.remove_prefix(first);
  }
  while (!rest.empty()) {
    // min keeps the last piece inside the text: 10 bytes in pieces of 4 go in as 4, 4 and 2.
    const std::size_t n = piece == 0 ? rest.size() : std::min(piece, rest.size());
    scanner.feed(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  // Status and captures are read only after every piece has been fed.
  return {describe(scanner.status()), describe(scanner.capture(ab)), describe(scanner.capture(t))};
}

TEST(PathScanner, CapturesFollowedPathsAndChecksForm) {
  // One hundred open brackets surround a string that holds brackets, an escaped quote and a brace.
  // Skipping the deep part must still track where that string begins and ends, or the closers
  // would be miscounted and the a.b that follows would be missed.
  const std::string deep_array = std::string(100, '[') + R"("]]\"{")" + std::string(100, ']');
  // Eighty objects are nested under "a" keys with "b" only in the innermost, so no b lies directly
  // under the top-level a and a.b must stay absent.
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += R"({"a":)";
    s += R"({"b":1})";
    return s + std::string(80, '}');
  }();
  struct Case {
    std::string text;
    Outcome expected;
  };
  // A number is captured only as a non-negative integer that fits 64 bits: 18446744073709551615 is
  // the largest such value, so one more, a sign, a fraction or an exponent gives "other". Text
  // over 32 bytes, or holding an escape beyond ASCII, is "other" too. A bare "5" stays open
  // because more digits could follow.
  const Case cases[] = {
      // What a followed path holds.
      {R"({"a":{"b":5},"t":"x"})", {"complete", "u:5", "text:x"}},
      {R"({"t":"x","a":{"b":0}} )", {"complete", "u:0", "text:x"}},
      {R"({"a":{"b":18446744073709551615}})", {"complete", "u:18446744073709551615", "absent"}},
      {R"({"a":{"b":18446744073709551616}})", {"complete", "other", "absent"}},
      {R"({"a":{"b":99999999999999999999999}})", {"complete", "other", "absent"}},
      {R"({"a":{"b":-5},"t":1.0})", {"complete", "other", "other"}},
      {R"({"a":{"b":-0},"t":1e2})", {"complete", "other", "other"}},
      {R"({"a":{"b":5E+1},"t":0.5e-3})", {"complete", "other", "other"}},
      {R"({"a":{"b":null},"t":true})", {"complete", "other", "other"}},
      {R"({"a":{"b":{"c":1}},"t":[1]})", {"complete", "other", "other"}},
      {R"({"a":{"b":"7"},"t":false})", {"complete", "text:7", "other"}},
      {R"({"t":"a\"b\\c\/\u0041\n"})", {"complete", "absent", "text:a\"b\\c/A\n"}},
      {R"({"t":"caf\u00e9"})", {"complete", "absent", "other"}},
      {R"({"t":")" + std::string(33, 'x') + R"("})", {"complete", "absent", "other"}},
      {R"({"t":")" + std::string(32, 'x') + R"("})", {"complete", "absent", "text:" + std::string(32, 'x')}},
      // Only the real path counts: not text inside strings, not other places, not arrays.
      {R"({"x":"{\"a\":{\"b\":5}}","t":"\"t\":\"y\""})", {"complete", "absent", "text:\"t\":\"y\""}},
      {R"({"x":{"a":{"b":5}},"a":[{"b":6}],"b":7})", {"complete", "absent", "absent"}},
      {R"({"a":null,"t":null})", {"complete", "absent", "other"}},
      {R"([{"a":{"b":5}}])", {"complete", "absent", "absent"}},
      {R"({"a":{"b\u0000":5,"bb":6,"B":7}})", {"complete", "absent", "absent"}},
      {R"({"a":{")" + std::string(40, 'b') + R"(":5}})", {"complete", "absent", "absent"}},
      // An escaped key is the same key; the first occurrence of a path wins.
      {R"({"\u0061":{"\u0062":7}})", {"complete", "u:7", "absent"}},
      {R"({"a":{"b":5,"b":6},"a":{"b":7}})", {"complete", "u:5", "absent"}},
      // Nesting past the depth limit is passed over, brackets in its strings included.
      {R"({"z":)" + deep_array + R"(,"a":{"b":3}})", {"complete", "u:3", "absent"}},
      {deep_object, {"complete", "absent", "absent"}},
      // Other root values.
      {R"("s")", {"complete", "absent", "absent"}},
      {"  [1, 2.5, true, null, {}, []]\n", {"complete", "absent", "absent"}},
      {"5", {"open", "absent", "absent"}},
      {"5 ", {"complete", "absent", "absent"}},
      // Unfinished texts.
      {"", {"open", "absent", "absent"}},
      {R"({"a":{"b":5})", {"open", "u:5", "absent"}},
      {R"({"t":"x)", {"open", "absent", "absent"}},
      {R"({"a":{"b":5},"t":nul)", {"open", "u:5", "absent"}},
      // Malformed texts.
      {R"({"a":{"b":05}})", {"malformed", "absent", "absent"}},
      {R"({"a":{"b":5,}})", {"malformed", "u:5", "absent"}},
      {R"({"a" {"b":5}})", {"malformed", "absent", "absent"}},
      {R"({"a":{"b":5}])", {"malformed", "u:5", "absent"}},
      {R"([1,2})", {"malformed", "absent", "absent"}},
      {R"({"a":{"b":5}} x)", {"malformed", "u:5", "absent"}},
      {R"({"a":{"b":5}} {})", {"malformed", "u:5", "absent"}},
      {R"({"t":"\x"})", {"malformed", "absent", "absent"}},
      {R"({"t":"\u12G4"})", {"malformed", "absent", "absent"}},
      {"{\"t\":\"a\tb\"}", {"malformed", "absent", "absent"}},
      {"{\"t\":\"a\nb\"}", {"malformed", "absent", "absent"}},
      {R"({"t":tru})", {"malformed", "absent", "absent"}},
      {R"({"t":-})", {"malformed", "absent", "absent"}},
      {R"({"t":1.})", {"malformed", "absent", "absent"}},
      {R"({"t":1e})", {"malformed", "absent", "absent"}},
      {R"({"t":.5})", {"malformed", "absent", "absent"}},
      {R"({'t':1})", {"malformed", "absent", "absent"}},
      {R"({"t"})", {"malformed", "absent", "absent"}},
      {"data: [DONE]", {"malformed", "absent", "absent"}},
  };
  // A capture made before the text turns malformed is still reported, as the rows with a trailing
  // comma or trailing junk show. ASSERT in the cut loop stops at the first bad cut, since a long
  // row has hundreds of them.
  for (const auto& c : cases) {
    EXPECT_EQ(scan(c.text), c.expected) << c.text;
    EXPECT_EQ(scan(c.text, 0, 1), c.expected) << "byte by byte: " << c.text;
    for (std::size_t cut = 1; cut < c.text.size(); ++cut) {
      ASSERT_EQ(scan(c.text, cut), c.expected) << "cut at " << cut << ": " << c.text;
    }
  }
}

TEST(PathScanner, ResetStartsANewTextAndKeepsThePaths) {
  PathScanner scanner;
  const std::size_t ab = scanner.follow({"a", "b"});
  // Registering a path that is already followed returns its existing slot instead of taking
  // another.
  EXPECT_EQ(scanner.follow({"a", "b"}), ab);  // the same path twice is one slot
  scanner.reset();
  EXPECT_EQ(scanner.feed(R"({"a":{"b":1}} junk)"), Status::Malformed);
  // Reset clears the malformed status and the a.b value from the junk text while keeping the
  // registration, so the same slot index reads the next text.
  scanner.reset();
  EXPECT_EQ(describe(scanner.capture(ab)), "absent");
  // feed returns the status reached after its piece, so no separate status() call is needed.
  EXPECT_EQ(scanner.feed(R"({"a":{"b":2}})"), Status::Complete);
  EXPECT_EQ(describe(scanner.capture(ab)), "u:2");
}

TEST(PathScanner, PathsPastTheRoomAreNeverCaptured) {
  PathScanner scanner;
  std::size_t last = 0;
  const char* keys[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10"};
  static_assert(std::size(keys) == PathScanner::kMaxPaths + 1);
  // With eleven keys and room for kMaxPaths, which the static_assert fixes at ten, the eleventh
  // follow returns kMaxPaths itself, one past the last slot.
  for (const char* key : keys) last = scanner.follow({key});
  EXPECT_EQ(last, PathScanner::kMaxPaths);
  scanner.reset();
  EXPECT_EQ(scanner.feed(R"({"k0":1,"k3":4,"k9":10,"k10":11})"), Status::Complete);
  EXPECT_EQ(describe(scanner.capture(0)), "u:1");
  EXPECT_EQ(describe(scanner.capture(3)), "u:4");
  EXPECT_EQ(describe(scanner.capture(9)), "u:10");
  // The index returned for a path past the room reads as absent, even though "k10":11 is in the
  // text.
  EXPECT_EQ(describe(scanner.capture(last)), "absent");
}

}  // namespace
}  // namespace korvalin::json
