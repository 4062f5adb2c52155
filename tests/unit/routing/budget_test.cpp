#include "routing/budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "routing/message_text.h"
#include "test_messages.h"

namespace korvalin::routing {
namespace {

using namespace test;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(LocalBudget, IsTheExactFloorOfThreeQuartersForEveryContext) {
  const std::vector<std::uint64_t> contexts = {0,
                                               1,
                                               2,
                                               3,
                                               4,
                                               5,
                                               8192,
                                               8193,
                                               kMax / 3,
                                               kMax / 3 + 1,
                                               6148914691236517206ull,  // 3x wraps to 2 in 64 bits
                                               std::uint64_t{1} << 63,
                                               kMax - 1,
                                               kMax};
  for (std::uint64_t m : contexts) {
    SCOPED_TRACE(m);
    const auto exact = static_cast<std::uint64_t>((static_cast<unsigned __int128>(m) * 3) >> 2);
    EXPECT_EQ(local_budget(m), exact);
  }
  EXPECT_EQ(local_budget(8192), 6144u);
  EXPECT_EQ(local_budget(kMax), 13835058055282163711ull);
}

// A message as the tests see it: its role and its text.
struct Msg {
  Role role;
  std::string text;
  bool operator==(const Msg&) const = default;
};

std::vector<Msg> view(const std::vector<ChatMessage>& messages) {
  std::vector<Msg> out;
  for (const ChatMessage& m : messages) out.push_back({m.role, message_text(m.content)});
  return out;
}

void PrintTo(const Msg& m, std::ostream* os) {
  *os << static_cast<int>(m.role) << ":" << m.text.size() << "x" << (m.text.empty() ? '-' : m.text[0]);
}

struct FitCase {
  const char* name;
  std::vector<ChatMessage> messages;
  std::uint64_t budget;
  std::vector<std::size_t> kept;  // indices into `messages`, in the expected output order
};

const ChatMessage S1000 = sized_msg(Role::System, 1000, 's');

TEST(FitToLocalBudget, KeepsTheNewestMessagesThatFitAfterTheSystemMessages) {
  const std::vector<FitCase> cases = {
      {"system, then a long conversation: the leading assistant message is dropped",
       {S1000, sized_msg(Role::User, 5000, 'a'), sized_msg(Role::Assistant, 4000, 'b'),
        sized_msg(Role::User, 3000, 'c')},
       6144,
       {0, 3}},
      {"same without system: allowance 12288 stops at 12600",
       {sized_msg(Role::User, 5000, 'a'), sized_msg(Role::Assistant, 4000, 'b'), sized_msg(Role::User, 3000, 'c')},
       6144,
       {2}},
      {"a single message over budget gives nothing", {sized_msg(Role::User, 20000, 'a')}, 6144, {}},
      {"with a system message it gives the system message alone",
       {S1000, sized_msg(Role::User, 20000, 'a')},
       6144,
       {0}},
      {"system larger than twice the budget: allowance 0",
       {sized_msg(Role::System, 13000, 's'), sized_msg(Role::User, 0, 'u')},
       6144,
       {0}},
      {"an assistant message that fits without its user message is dropped",
       {sized_msg(Role::User, 12000, 'a'), sized_msg(Role::Assistant, 10, 'b')},
       6144,
       {}},
      {"system in the middle moves to the front, others keep their order",
       {sized_msg(Role::User, 10, 'a'), sized_msg(Role::System, 20, 's'), sized_msg(Role::Assistant, 10, 'b'),
        sized_msg(Role::System, 5, 't'), sized_msg(Role::User, 10, 'c')},
       6144,
       {1, 3, 0, 2, 4}},
      {"the walk stops at the first message that does not fit, even if older ones would",
       {sized_msg(Role::User, 10, 'a'), sized_msg(Role::User, 12000, 'b'), sized_msg(Role::User, 10, 'c')},
       6144,
       {2}},
      {"leading assistant and tool messages are dropped up to the first user message",
       {sized_msg(Role::User, 5000, 'a'), sized_msg(Role::Assistant, 10, 'b'), sized_msg(Role::Tool, 10, 'c'),
        sized_msg(Role::User, 10, 'd'), sized_msg(Role::Assistant, 10, 'e')},
       1000,
       {3, 4}},
      {"a total equal to the allowance still fits", {sized_msg(Role::User, 10, 'a')}, 105, {0}},
      {"one byte more does not", {sized_msg(Role::User, 11, 'a')}, 105, {}},
      {"system messages cost no overhead",
       {sized_msg(Role::System, 10, 's'), sized_msg(Role::User, 10, 'a')},
       110,
       {0, 1}},
      {"a part list costs its joined text: 6 bytes + 200 = 206",
       {parts_msg(Role::User, {text_part("abc"), image_part(), text_part("de")})},
       103,
       {0}},
      {"images cost nothing but the overhead",
       {parts_msg(Role::User, {image_part()}), parts_msg(Role::User, {image_part()})},
       200,
       {0, 1}},
      {"zero budget keeps the system messages only",
       {sized_msg(Role::System, 0, 's'), sized_msg(Role::User, 0, 'a')},
       0,
       {0}},
      {"a huge budget saturates instead of wrapping: everything fits",
       {sized_msg(Role::Assistant, 50000, 'a'), sized_msg(Role::User, 50000, 'b'), sized_msg(Role::System, 10, 's')},
       kMax,
       {2, 1}},
      {"empty conversation", {}, 6144, {}},
      {"developer messages are kept and moved to the front like system messages",
       {sized_msg(Role::User, 10, 'a'), sized_msg(Role::Developer, 20, 'd'), sized_msg(Role::Assistant, 10, 'b'),
        sized_msg(Role::System, 5, 's'), sized_msg(Role::User, 10, 'c')},
       6144,
       {1, 3, 0, 2, 4}},
      {"developer messages cost no overhead", {sized_msg(Role::Developer, 10, 'd'), sized_msg(Role::User, 10, 'a')},
       110, {0, 1}},
      {"developer text counts against the allowance: 10 + 10 + 200 is one byte over",
       {sized_msg(Role::Developer, 11, 'd'), sized_msg(Role::User, 10, 'a')},
       110,
       {0}},
      {"a developer message is not where the kept part may start",
       {sized_msg(Role::Assistant, 10, 'b'), sized_msg(Role::Developer, 10, 'd'), sized_msg(Role::User, 10, 'a')},
       6144,
       {1, 2}},
      {"zero budget keeps the developer messages only",
       {sized_msg(Role::Developer, 0, 'd'), sized_msg(Role::User, 0, 'a')},
       0,
       {0}},
      {"a tool call without content and parts of other types cost the overhead alone",
       {parts_msg(Role::User, {other_part()}), no_content_msg(wire::NoContent::Null),
        no_content_msg(wire::NoContent::Absent), sized_msg(Role::Tool, 0, 't')},
       400,
       {0, 1, 2, 3}},
      {"one byte of text more does not fit",
       {parts_msg(Role::User, {other_part(), text_part("x")}), no_content_msg(wire::NoContent::Null),
        no_content_msg(wire::NoContent::Absent), sized_msg(Role::Tool, 0, 't')},
       400,
       {}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Msg> expected;
    for (std::size_t i : c.kept) expected.push_back(view({c.messages[i]})[0]);
    const std::vector<ChatMessage> before = c.messages;
    EXPECT_EQ(view(fit_to_local_budget(c.messages, c.budget)), expected);
    EXPECT_EQ(view(c.messages), view(before));
  }
}

TEST(FitToLocalBudget, CopiesEveryFieldOfTheKeptMessages) {
  ChatMessage m = text_msg(Role::User, "hi");
  m.name = "alice";
  m.tool_call_id = "call_1";
  m.extra.emplace("x_trace", json::Value("t-1"));
  const std::vector<ChatMessage> fitted = fit_to_local_budget({m}, 6144);
  ASSERT_EQ(fitted.size(), 1u);
  EXPECT_EQ(fitted[0].name, m.name);
  EXPECT_EQ(fitted[0].tool_call_id, m.tool_call_id);
  ASSERT_EQ(fitted[0].extra.count("x_trace"), 1u);
  EXPECT_EQ(*fitted[0].extra.at("x_trace").as_string(), "t-1");
}

}  // namespace
}  // namespace korvalin::routing
