#include "proxy/usage.h"

#include <gtest/gtest.h>

namespace korvalin::proxy {
namespace {

TEST(ReadUsage, OnlyNonNegativeIntegersCount) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> prompt;
    std::optional<std::uint64_t> completion;
  };
  const Case cases[] = {
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", 10, 5},
      {R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":0}})", 18446744073709551615ull, 0},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":"5"}})", std::nullopt, std::nullopt},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":null}})", std::nullopt, std::nullopt},
      {R"({"usage":{"prompt_tokens":12}})", 12, std::nullopt},
      {R"({"usage":null})", std::nullopt, std::nullopt},
      {R"({"choices":[]})", std::nullopt, std::nullopt},
      {R"([1,2])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto usage = read_usage(c.body);
    ASSERT_TRUE(usage.has_value()) << c.body;
    EXPECT_EQ(usage->prompt, c.prompt) << c.body;
    EXPECT_EQ(usage->completion, c.completion) << c.body;
  }
}

TEST(ReadUsage, TextThatIsNotJsonHasNoUsage) {
  for (const char* body : {"<html>oops</html>", "", "{\"usage\":", "{} trailing"}) {
    EXPECT_FALSE(read_usage(body).has_value()) << body;
  }
}

}  // namespace
}  // namespace korvalin::proxy
