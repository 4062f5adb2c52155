/*
 * Parses a comma-separated filter expression into directives, then for each event checks whether
 * its level reaches the threshold of the most specific directive that covers its target. add keeps
 * one directive per target and caches the lowest threshold. The inline enabled() check uses that
 * cache to reject an event before threshold_for scans the list.
 */
#include "log/filter.h"

#include <algorithm>
#include <array>

#include "util/ascii.h"

namespace korvalin::log {
namespace {

// The threshold a level name stands for, or -1 when the word is not a level name.
int threshold_of(std::string_view word) {
  // A name's index is its threshold and matches Level's values, with "off" one above Error so that
  // it enables nothing.
  static constexpr std::array<std::string_view, 6> kNames = {"trace", "debug", "info",
                                                             "warn",  "error", "off"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (ascii::iequals(word, kNames[i])) return static_cast<int>(i);
  }
  return -1;
}

// "korvalin" covers "korvalin" and "korvalin::server", not "korvalinx".
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) {
    return false;
  }
  return target.size() == directive.size() ||
         target.substr(directive.size()).starts_with("::");
}

}  // namespace

Result<Filter, std::string> Filter::parse(std::string_view expression) {
  Filter filter;
  std::size_t start = 0;
  // Using "<=" lets the text after the last comma be read as a directive; for "info," that extra
  // directive is empty and skipped.
  while (start <= expression.size()) {
    std::size_t comma = expression.find(',', start);
    if (comma == std::string_view::npos) comma = expression.size();
    const std::string_view directive = ascii::trim_space(expression.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;

    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      const int threshold = threshold_of(directive);
      if (threshold >= 0) {
        filter.add({}, threshold);
      } else {
        // A bare word that is not a level name is a target with every level enabled, e.g.
        // "korvalin::guard" gets threshold Trace.
        filter.add(std::string(directive), static_cast<int>(Level::Trace));
      }
      continue;
    }
    const std::string_view target = ascii::trim_space(directive.substr(0, eq));
    const std::string_view level = ascii::trim_space(directive.substr(eq + 1));
    // A second '=' as in "a=b=c" makes the directive invalid rather than taking "b=c" as a level.
    if (target.empty() || level.find('=') != std::string_view::npos) {
      return Err{std::string("invalid filter directive: ") + std::string(directive)};
    }
    const int threshold = threshold_of(level);
    if (threshold < 0) {
      return Err{std::string("invalid level in filter directive: ") + std::string(directive)};
    }
    filter.add(std::string(target), threshold);
  }
  return filter;
}

Filter Filter::from_expression(std::string_view expression) {
  auto parsed = parse(expression);
  if (parsed) return std::move(parsed).value();
  // "info" always parses, so value() here cannot fail.
  return std::move(parse("info")).value();
}

void Filter::add(std::string target, int threshold) {
  // A later directive for the same target replaces the earlier one.
  bool replaced = false;
  for (auto& d : directives_) {
    if (d.target == target) {
      d.threshold = threshold;
      replaced = true;
    }
  }
  if (!replaced) directives_.push_back({std::move(target), threshold});
  // lowest_ is recomputed over all directives because a replacement can raise the old minimum:
  // "debug,info" leaves one every-target directive at 2, so lowest_ becomes 2.
  lowest_ = kOff;
  for (const auto& d : directives_) lowest_ = std::min(lowest_, d.threshold);
}

int Filter::threshold_for(std::string_view target) const {
  // The longest matching target is the most specific directive.
  int threshold = kOff;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : directives_) {
    if (!covers(d.target, target)) continue;
    // The found flag lets the empty every-target directive win when it is the only match. With
    // "info,korvalin::server=debug", target "korvalin::server::x" gets 1 and "other" gets 2; no
    // match leaves kOff.
    if (!found || d.target.size() > best) {
      threshold = d.threshold;
      best = d.target.size();
      found = true;
    }
  }
  return threshold;
}

}  // namespace korvalin::log
