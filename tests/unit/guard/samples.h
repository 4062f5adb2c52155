#pragma once
// Secrets made at test time, one per built-in rule, shaped as each provider's public
// description has them, and the JSON places a coding agent's request puts them in.

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::guard::test {

using Rng = std::mt19937_64;

// The seed of the secrets table: fixed, so a failure can be replayed; KORVALIN_GUARD_SEED
// draws another table.
std::uint64_t table_seed();

struct Sample {
  std::string rule;
  std::string text;    // as the secret stands in a file or a command line
  std::string secret;  // the bytes that must be redacted (a part of text)
};

// One sample per built-in rule, in table order.
std::vector<Sample> make_samples(Rng& rng);

// The text as a JSON string literal's content: quotes, backslashes and control bytes escaped,
// '/' too when `slash` is set (as PHP's encoder writes it).
std::string escape(std::string_view text, bool slash = false);

struct Context {
  std::string name;
  // The request body with `text` in its place.
  std::function<std::string(const std::string& text)> body;
  // How a secret's bytes read inside that body.
  std::function<std::string(const std::string& secret)> escaped;
  std::string location;
};

std::vector<Context> contexts();

// A random string of n bytes of `alphabet`.
std::string draw(Rng& rng, std::string_view alphabet, std::size_t n);

}  // namespace korvalin::guard::test
