#pragma once
// The secret guard: what a request body holds that must not leave this machine for a remote API
// (cloud, registry, chat, payment and model provider keys, private key blocks, tokens,
// passwords in URLs and in credential-named assignments, and the keys korvalin itself holds),
// and what to do about it. Bytes in, a verdict out: the caller sends the body, the redacted body
// or an error, and logs and counts what the verdict says. No value found is ever kept in a
// verdict, so nothing that reports on one can leak it.
//
// Built once at start-up from the configuration; check() is safe to call from any number of
// threads at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "guard/engine.h"
#include "util/result.h"

namespace korvalin::guard {

enum class Mode : std::uint8_t {
  Redact,  // each secret replaced by [REDACTED:<rule>] in its string; the rest unchanged
  Block,   // the request refused before anything is sent
  Warn,    // sent unchanged; logged and counted
  Off,     // not scanned
};

std::optional<Mode> parse_mode(std::string_view text);
std::string_view mode_name(Mode mode);

struct UserRule {
  std::string name;
  std::string pattern;
  std::vector<std::string> keywords;
};

struct Settings {
  Mode mode = Mode::Redact;
  // Values that are never a finding: literal values, or `re:` and a regular expression that
  // matches (anywhere in) the value. Added to the built-in documentation examples.
  std::vector<std::string> allow;
  std::vector<UserRule> rules;
  // Built-in rules turned off, by name.
  std::vector<std::string> disable;
  // The keys korvalin sends upstream (from the configuration and its environment), found by
  // exact value. Keys shorter than kMinHeldKey bytes are not looked for: they would match
  // ordinary text and cannot be real provider keys.
  std::vector<std::string> held_keys;
};

inline constexpr std::size_t kMinHeldKey = 8;

// The documentation example keys of the major providers, allowed whatever the configuration
// says, so tutorials and test fixtures pass.
const std::vector<std::string>& builtin_allow();

enum class Action : std::uint8_t {
  Pass,    // nothing found (or mode off): send the body as it came
  Redact,  // send `Verdict::body` in place of the request's body
  Block,   // send nothing upstream; answer with `Verdict::block_message()`
  Warn,    // send the body as it came; log and count the findings
  Failed,  // the scanner failed (out of memory): the body was not scanned
};

std::string_view action_name(Action action);

// One secret found: the rule that found it and where it is in the body, never the value.
struct Finding {
  std::string rule;
  // The member path (`messages[3].content`), "" for a body that is a single string, or
  // "byte <n>" when the secret lies outside any string (a body that is not JSON).
  std::string location;
};

struct Verdict {
  Action action = Action::Pass;
  std::vector<Finding> findings;
  // Action::Redact: the body to send.
  std::string body;

  // The value of the x-korvalin-guard answer header: "redacted=<n>".
  std::string header_value() const;
  // The text of a refusal: the rules and places, how to let such a request through.
  std::string block_message() const;
  // For the log line: "<n> secrets: rule at place, ...".
  std::string summary() const;
};

class Guard {
 public:
  // The error names the rule or allow-list entry that does not compile (never its value).
  static Result<Guard, std::string> build(const Settings& settings);

  Verdict check(std::string_view body) const;

  // Finishes compiling: build() leaves the databases that locate a secret's start to each
  // rule's first hit, which then waits for it (up to about 150 ms). Call once from a background
  // thread after start-up and no request waits. Safe to call while check() runs elsewhere.
  void prepare() const { engine_->prepare(); }

  // The secrets in `body` after the allow-list, sorted by position, possibly overlapping: the
  // scan without a decision (benchmarks, reports).
  std::vector<Hit> find(std::string_view body, bool* failed = nullptr) const;

  Mode mode() const { return mode_; }
  // The names findings can carry, each once: the metric's rule label takes no other value.
  const std::vector<std::string>& rule_names() const { return rule_names_; }
  std::size_t rule_count() const { return engine_->rules().size(); }
  const std::string& rule_name(std::uint32_t rule) const { return engine_->rules()[rule].name; }

 private:
  Guard() = default;
  bool allowed(std::string_view value) const;

  Mode mode_ = Mode::Redact;
  std::optional<Engine> engine_;
  std::unordered_set<std::string> allow_exact_;
  Database allow_patterns_;
  std::uint64_t allow_serial_ = 0;
  std::vector<std::string> rule_names_;
};

// Why `pattern` cannot be a rule (Vectorscan's message), or nothing when it compiles in both
// of the engine's forms. For configuration validation.
std::optional<std::string> pattern_error(std::string_view pattern);

// Whether a user rule's name is usable: 1 to 64 letters, digits, '_', '-' or '.' (it goes into
// the body as [REDACTED:<name>] and into a metric label).
bool rule_name_ok(std::string_view name);

// The names of the built-in rules, for configuration validation.
std::vector<std::string_view> builtin_rule_names();

}  // namespace korvalin::guard
