#include "guard/guard.h"

#include <algorithm>

#include <fmt/format.h>

#include "guard/locate.h"

namespace korvalin::guard {

namespace {

constexpr std::string_view kAllowPattern = "re:";

// A held key as a pattern over JSON text: letters and digits as they are, '/' possibly written
// "\/", '"' and '\' as JSON escapes them, every other byte by its code.
std::string literal_pattern(std::string_view key) {
  std::string out;
  for (char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == '/') {
      out += R"(\\?/)";
    } else if (c == '"') {
      out += R"(\\")";
    } else if (c == '\\') {
      out += R"(\\\\)";
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string listed(const std::vector<Finding>& findings, std::string_view joiner) {
  constexpr std::size_t kMaxListed = 10;
  std::string out;
  for (std::size_t i = 0; i < findings.size() && i < kMaxListed; ++i) {
    if (i > 0) out += ", ";
    out += findings[i].rule;
    out += joiner;
    out += findings[i].location;
  }
  if (findings.size() > kMaxListed) out += fmt::format(" and {} more", findings.size() - kMaxListed);
  return out;
}

}  // namespace

std::optional<Mode> parse_mode(std::string_view text) {
  if (text == "redact") return Mode::Redact;
  if (text == "block") return Mode::Block;
  if (text == "warn") return Mode::Warn;
  if (text == "off") return Mode::Off;
  return std::nullopt;
}

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Redact: return "redact";
    case Mode::Block: return "block";
    case Mode::Warn: return "warn";
    case Mode::Off: return "off";
  }
  return "redact";
}

std::string_view action_name(Action action) {
  switch (action) {
    case Action::Pass: return "pass";
    case Action::Redact: return "redacted";
    case Action::Block: return "blocked";
    case Action::Warn: return "warned";
    case Action::Failed: return "failed";
  }
  return "pass";
}

const std::vector<std::string>& builtin_allow() {
  static const std::vector<std::string> kAllow = {
      // AWS documentation's example access keys.
      "AKIAIOSFODNN7EXAMPLE",
      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "AKIAI44QH8DHBEXAMPLE",
      "je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY",
      // AWS-style example ids and keys elsewhere in AWS's and others' guides.
      "re:^A[A-Z0-9]{3}[A-Z0-9]{0,12}EXAMPLE$",
      "re:EXAMPLEKEY$",
      // The sample token of jwt.io and of most JWT tutorials.
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
      // Slack's documentation token.
      "xoxb-not-a-real-token-this-will-not-work",
      // Tokens written out with a run of x or X, as every provider's guide does.
      "re:x{16}|X{16}",
  };
  return kAllow;
}

bool rule_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> builtin_rule_names() {
  std::vector<std::string_view> names;
  for (const Rule& r : builtin_rules()) names.push_back(r.name);
  return names;
}

std::optional<std::string> pattern_error(std::string_view pattern) {
  const std::vector<std::string> patterns{std::string(pattern)};
  const std::vector<std::string> names{"pattern"};
  for (bool report_start : {false, true}) {
    auto db = compile(patterns, names, report_start, false);
    if (!db) {
      std::string message = std::move(db).error();
      // compile() puts the name first.
      const std::string prefix = "pattern: ";
      if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
      return message;
    }
  }
  return std::nullopt;
}

Result<Guard, std::string> Guard::build(const Settings& settings) {
  Guard guard;
  guard.mode_ = settings.mode;

  std::vector<CompiledRule> rules;
  for (const Rule& r : builtin_rules()) {
    if (std::find(settings.disable.begin(), settings.disable.end(), r.name) != settings.disable.end()) continue;
    rules.push_back({std::string(r.name), std::string(r.pattern), r, {}});
  }
  for (const UserRule& u : settings.rules) {
    if (!rule_name_ok(u.name)) {
      return Err{std::string("a rule's name must be 1 to 64 letters, digits, '_', '-' or '.'")};
    }
    CompiledRule rule{u.name, u.pattern, Rule{}, {}};
    for (const std::string& k : u.keywords) {
      if (!k.empty()) rule.keywords.push_back(lower(k));
    }
    rules.push_back(std::move(rule));
  }
  std::unordered_set<std::string> held;
  for (const std::string& key : settings.held_keys) {
    if (key.size() < kMinHeldKey || !held.insert(key).second) continue;
    rules.push_back({std::string(kConfiguredKeyRule), literal_pattern(key), Rule{}, {}});
  }
  for (const CompiledRule& r : rules) {
    if (std::find(guard.rule_names_.begin(), guard.rule_names_.end(), r.name) == guard.rule_names_.end()) {
      guard.rule_names_.push_back(r.name);
    }
  }
  auto engine = Engine::build(std::move(rules));
  if (!engine) return Err{fmt::format("guard.rules: {}", std::move(engine).error())};
  guard.engine_.emplace(std::move(engine).value());

  std::vector<std::string> patterns, names;
  auto add_allow = [&](const std::string& entry, std::string name) {
    if (entry.rfind(kAllowPattern, 0) == 0) {
      patterns.push_back(entry.substr(kAllowPattern.size()));
      names.push_back(std::move(name));
    } else {
      guard.allow_exact_.insert(entry);
    }
  };
  for (const std::string& entry : builtin_allow()) add_allow(entry, "built-in allow-list entry");
  for (std::size_t i = 0; i < settings.allow.size(); ++i) {
    add_allow(settings.allow[i], fmt::format("guard.allow[{}]", i));
  }
  if (!patterns.empty()) {
    auto db = compile(patterns, names, false, true);
    if (!db) return Err{std::move(db).error()};
    guard.allow_patterns_ = std::move(db).value();
    guard.allow_serial_ = next_serial();
  }
  return guard;
}

bool Guard::allowed(std::string_view value) const {
  if (allow_exact_.contains(std::string(value))) return true;
  return allow_patterns_ && any_match(allow_patterns_.get(), allow_serial_, value);
}

std::vector<Hit> Guard::find(std::string_view body, bool* failed) const {
  std::vector<Hit> hits;
  if (failed != nullptr) *failed = false;
  if (!engine_->scan(body, hits)) {
    if (failed != nullptr) *failed = true;
    return {};
  }
  std::erase_if(hits, [&](const Hit& h) {
    // Inside a tool call's arguments (JSON within JSON) the value is escaped twice.
    const std::string value = unescape(body.substr(h.span.begin, h.span.end - h.span.begin));
    return allowed(value) || (value.find('\\') != std::string::npos && allowed(unescape(value)));
  });
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.span.begin != b.span.begin) return a.span.begin < b.span.begin;
    if (a.span.end != b.span.end) return a.span.end > b.span.end;
    return a.rule < b.rule;
  });
  return hits;
}

Verdict Guard::check(std::string_view body) const {
  Verdict verdict;
  if (mode_ == Mode::Off) return verdict;
  bool failed = false;
  const std::vector<Hit> hits = find(body, &failed);
  if (failed) {
    verdict.action = Action::Failed;
    return verdict;
  }
  if (hits.empty()) return verdict;

  // Overlapping findings are one secret, named by the one that starts first (the longest of
  // those that start together).
  std::vector<Span> spans;
  std::vector<std::uint32_t> named;
  for (const Hit& h : hits) {
    if (!spans.empty() && h.span.begin < spans.back().end) {
      spans.back().end = std::max(spans.back().end, h.span.end);
      continue;
    }
    spans.push_back(h.span);
    named.push_back(h.rule);
  }
  const std::vector<Place> places = locate(body, spans);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    std::string location = !places[i].in_string       ? fmt::format("byte {}", spans[i].begin)
                           : places[i].path.empty() ? std::string("the body")
                                                    : places[i].path;
    verdict.findings.push_back({rule_name(named[i]), std::move(location)});
  }

  switch (mode_) {
    case Mode::Block:
      verdict.action = Action::Block;
      break;
    case Mode::Warn:
      verdict.action = Action::Warn;
      break;
    case Mode::Redact:
    case Mode::Off: {
      verdict.action = Action::Redact;
      std::string& out = verdict.body;
      out.reserve(body.size());
      std::size_t cursor = 0;
      for (std::size_t i = 0; i < places.size(); ++i) {
        for (Span piece : places[i].pieces) {
          if (piece.end <= cursor) continue;
          piece.begin = std::max(piece.begin, cursor);
          out.append(body.substr(cursor, piece.begin - cursor));
          out += "[REDACTED:";
          out += verdict.findings[i].rule;
          out += ']';
          cursor = piece.end;
        }
      }
      out.append(body.substr(cursor));
      break;
    }
  }
  return verdict;
}

std::string Verdict::header_value() const { return fmt::format("redacted={}", findings.size()); }

std::string Verdict::block_message() const {
  return fmt::format(
      "the request holds {} {} and was not sent: {}. If a value is no secret, add it to guard.allow in korvalin's "
      "configuration (the value itself, or re: and a regular expression); guard.disable turns a rule off, and "
      "guard.mode: redact sends such requests with each secret replaced",
      findings.size(), findings.size() == 1 ? "secret" : "secrets", listed(findings, " in "));
}

std::string Verdict::summary() const {
  return fmt::format("{} {}: {}", findings.size(), findings.size() == 1 ? "secret" : "secrets",
                     listed(findings, " at "));
}

}  // namespace korvalin::guard
