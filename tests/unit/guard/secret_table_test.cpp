// Every built-in rule, with a secret made at test time, in every place a request carries text:
// found under its own rule and at its JSON path, redacted to valid JSON with every other byte
// kept, refused with the place and never the value, and let through when allowed.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <map>
#include <memory>
#include <set>

#include "guard/guard.h"
#include "samples.h"

namespace korvalin::guard {
namespace {

using test::Context;
using test::Sample;

struct Table {
  std::vector<Sample> samples;
  std::vector<Context> places;
};

struct Guards {
  std::unique_ptr<Guard> redact, block, warn, allow_literal, allow_pattern;
};

// Regex text that matches `s` literally.
std::string quoted_regex(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) out += '\\';
    out += c == '\n' ? 'n' : c;
  }
  return out;
}

std::unique_ptr<Guard> build(Settings settings) {
  auto guard = Guard::build(settings);
  EXPECT_TRUE(guard.ok()) << guard.error();
  return std::make_unique<Guard>(std::move(guard).value());
}

const Table& table() {
  static const Table t = [] {
    Table t;
    test::Rng rng(test::table_seed());
    t.samples = test::make_samples(rng);
    t.places = test::contexts();
    return t;
  }();
  return t;
}

// Built on first use, not when the cases are listed.
const Guards& guards() {
  static const Guards g = [] {
    Guards t;
    t.redact = build({Mode::Redact, {}, {}, {}, {}});
    t.block = build({Mode::Block, {}, {}, {}, {}});
    t.warn = build({Mode::Warn, {}, {}, {}, {}});
    Settings literal{Mode::Block, {}, {}, {}, {}};
    Settings pattern{Mode::Block, {}, {}, {}, {}};
    for (const Sample& s : table().samples) {
      literal.allow.push_back(s.secret);
      // The value's first 24 bytes, anchored at its start.
      pattern.allow.push_back("re:^" + quoted_regex(std::string_view(s.secret).substr(0, 24)));
    }
    t.allow_literal = build(literal);
    t.allow_pattern = build(pattern);
    return t;
  }();
  return g;
}

bool valid_json(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  return parser.parse(text).get(doc) == simdjson::SUCCESS;
}

struct Case {
  std::size_t sample;
  std::size_t place;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << table().samples[c.sample].rule << " in " << table().places[c.place].name;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const auto& t = table();
  std::string name = t.samples[info.param.sample].rule + "_in_" + t.places[info.param.place].name;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  const auto& t = table();
  for (std::size_t s = 0; s < t.samples.size(); ++s) {
    for (std::size_t p = 0; p < t.places.size(); ++p) out.push_back({s, p});
  }
  return out;
}

class SecretTable : public ::testing::TestWithParam<Case> {
 protected:
  const Sample& sample() const { return table().samples[GetParam().sample]; }
  const Context& place() const { return table().places[GetParam().place]; }
  std::string body() const { return place().body(sample().text); }
};

TEST(SecretTableCoverage, EveryBuiltInRuleHasASample) {
  std::set<std::string> sampled;
  for (const Sample& s : table().samples) sampled.insert(s.rule);
  for (std::string_view name : builtin_rule_names()) EXPECT_TRUE(sampled.contains(std::string(name))) << name;
  EXPECT_EQ(sampled.size(), builtin_rule_names().size());
}

TEST_P(SecretTable, IsRedactedInPlaceAndTheBodyStaysValid) {
  SCOPED_TRACE("seed " + std::to_string(test::table_seed()));
  const std::string in = body();
  ASSERT_TRUE(valid_json(in)) << in;
  const Verdict v = guards().redact->check(in);
  ASSERT_EQ(v.action, Action::Redact);
  ASSERT_EQ(v.findings.size(), 1u) << v.summary();
  EXPECT_EQ(v.findings[0].rule, sample().rule);
  EXPECT_EQ(v.findings[0].location, place().location);
  EXPECT_EQ(v.header_value(), "redacted=1");

  // Every byte but the secret's is kept: the expected body is the input with the secret, as
  // the body writes it, replaced by the marker.
  const std::string escaped = place().escaped(sample().secret);
  const std::size_t at = in.find(escaped);
  ASSERT_NE(at, std::string::npos);
  std::string expected = in;
  expected.replace(at, escaped.size(), "[REDACTED:" + sample().rule + "]");
  EXPECT_EQ(v.body, expected);
  EXPECT_TRUE(valid_json(v.body)) << v.body;
}

TEST_P(SecretTable, IsRefusedNamingThePlaceNeverTheValue) {
  const Verdict v = guards().block->check(body());
  ASSERT_EQ(v.action, Action::Block);
  ASSERT_EQ(v.findings.size(), 1u);
  EXPECT_EQ(v.findings[0].location, place().location);
  const std::string message = v.block_message();
  EXPECT_NE(message.find(sample().rule + " in " + place().location), std::string::npos) << message;
  EXPECT_NE(message.find("guard.allow"), std::string::npos) << message;
  EXPECT_TRUE(v.body.empty());
  // No eight bytes in a row of the secret's random part appear, in the refusal or the log text.
  const std::string& secret = sample().secret;
  for (const std::string& text : {message, v.summary()}) {
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
      const std::string piece = secret.substr(i, 8);
      EXPECT_EQ(text.find(piece), std::string::npos) << "bytes " << i << " of the secret in: " << text;
    }
  }
}

TEST_P(SecretTable, WarnSendsTheBodyAsItCame) {
  const Verdict v = guards().warn->check(body());
  EXPECT_EQ(v.action, Action::Warn);
  ASSERT_EQ(v.findings.size(), 1u);
  EXPECT_EQ(v.findings[0].rule, sample().rule);
  EXPECT_TRUE(v.body.empty());
}

TEST_P(SecretTable, PassesWhenItsValueIsAllowed) {
  const Verdict literal = guards().allow_literal->check(body());
  EXPECT_EQ(literal.action, Action::Pass) << literal.summary();
  const Verdict pattern = guards().allow_pattern->check(body());
  EXPECT_EQ(pattern.action, Action::Pass) << pattern.summary();
}

INSTANTIATE_TEST_SUITE_P(Rules, SecretTable, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace korvalin::guard
