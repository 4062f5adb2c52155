/*
 * Tests log filter expressions, which are comma-separated directives that are each a level, a
 * target, or target=level. The passed helper runs a fixed set of probes through a filter and lists
 * the ones it enables as "LEVEL target" strings, so a failing case prints which probes differ.
 * from_expression turns any unparsable expression into plain "info", parse reports an error for
 * it, and a default Filter enables nothing.
 */
#include "log/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin::log {
namespace {

struct Probe {
  Level level;
  std::string_view target;
};

// "korvalinx" shares a prefix with "korvalin" but not a :: boundary, so directives for korvalin
// must not reach it. "verbose" and "hyper::client" lie outside korvalin, and trace and error probe
// both ends of the level range.
constexpr Probe kProbes[] = {
    {Level::Trace, "korvalin"},         {Level::Debug, "korvalin"},
    {Level::Info, "korvalin"},          {Level::Warn, "korvalin"},
    {Level::Error, "korvalin"},         {Level::Debug, "korvalin::server"},
    {Level::Info, "korvalin::server"},  {Level::Warn, "korvalin::server"},
    {Level::Info, "korvalin::config"},  {Level::Warn, "korvalin::config"},
    {Level::Trace, "verbose"},          {Level::Error, "verbose"},
    {Level::Info, "korvalinx"},         {Level::Trace, "hyper::client"},
};

// The probes a filter lets through, as "LEVEL target" strings, for readable failures.
std::vector<std::string> passed(const Filter& filter) {
  std::vector<std::string> out;
  for (const auto& p : kProbes) {
    if (filter.enabled(p.level, p.target)) {
      // The expected strings show level_label padding to five characters, so INFO and WARN begin
      // with a space.
      out.push_back(std::string(level_label(p.level)) + " " + std::string(p.target));
    }
  }
  return out;
}

TEST(Filter, ExpressionsSelectLevelAndTarget) {
  struct Case {
    std::string_view expression;
    std::vector<std::string> enabled;
  };
  // "hyper::client" passes only at trace, so no row lists it. In "korvalin::server=debug,warn"
  // only the server target gets debug while the rest stay at warn. Spaces around tokens are
  // ignored, and the second korvalin directive in the "error" row leaves korvalin at error. In the
  // fallback rows, one bad directive discards the valid trace part too, giving the same list as
  // "info".
  const std::vector<Case> cases = {
      {"", {}},
      {" , ,", {}},
      {"off", {}},
      {"info",
       {" INFO korvalin", " WARN korvalin", "ERROR korvalin", " INFO korvalin::server",
        " WARN korvalin::server", " INFO korvalin::config", " WARN korvalin::config",
        "ERROR verbose", " INFO korvalinx"}},
      {"WARN", {" WARN korvalin", "ERROR korvalin", " WARN korvalin::server",
                " WARN korvalin::config", "ERROR verbose"}},
      // A bare non-level word is a target with every level on, and nothing else.
      {"verbose", {"TRACE verbose", "ERROR verbose"}},
      // A target covers the targets below it on :: boundaries only.
      {"korvalin=error", {"ERROR korvalin"}},
      {"korvalin=Info",
       {" INFO korvalin", " WARN korvalin", "ERROR korvalin", " INFO korvalin::server",
        " WARN korvalin::server", " INFO korvalin::config", " WARN korvalin::config"}},
      // The most specific directive wins, whatever the order.
      {"korvalin::server=debug,warn",
       {" WARN korvalin", "ERROR korvalin", "DEBUG korvalin::server", " INFO korvalin::server",
        " WARN korvalin::server", " WARN korvalin::config", "ERROR verbose"}},
      {"korvalin=trace,korvalin::config=off",
       {"TRACE korvalin", "DEBUG korvalin", " INFO korvalin", " WARN korvalin", "ERROR korvalin",
        "DEBUG korvalin::server", " INFO korvalin::server", " WARN korvalin::server"}},
      {"korvalin::config=off,korvalin=trace",
       {"TRACE korvalin", "DEBUG korvalin", " INFO korvalin", " WARN korvalin", "ERROR korvalin",
        "DEBUG korvalin::server", " INFO korvalin::server", " WARN korvalin::server"}},
      // Later directive for the same target replaces the earlier one.
      {"error, korvalin = warn ,korvalin=error", {"ERROR korvalin", "ERROR verbose"}},
      // Unparsable expressions fall back to "info" as a whole.
      {"korvalin=loud",
       {" INFO korvalin", " WARN korvalin", "ERROR korvalin", " INFO korvalin::server",
        " WARN korvalin::server", " INFO korvalin::config", " WARN korvalin::config",
        "ERROR verbose", " INFO korvalinx"}},
      {"trace,a=b=c",
       {" INFO korvalin", " WARN korvalin", "ERROR korvalin", " INFO korvalin::server",
        " WARN korvalin::server", " INFO korvalin::config", " WARN korvalin::config",
        "ERROR verbose", " INFO korvalinx"}},
  };
  for (const auto& c : cases) {
    // from_expression always returns a filter; the next test uses parse to see the errors it
    // hides.
    EXPECT_EQ(passed(Filter::from_expression(c.expression)), c.enabled)
        << "expression: \"" << c.expression << "\"";
  }
}

TEST(Filter, ParseRejectsMalformedDirectives) {
  // "x=verbose" fails because "verbose" is not a level after "=", even though it is accepted as a
  // bare target, and that one directive fails the whole "info,x=verbose".
  for (std::string_view bad : {"korvalin=loud", "a=b=c", "=debug", "korvalin=", "info,x=verbose"}) {
    EXPECT_FALSE(Filter::parse(bad).ok()) << bad;
  }
  // The empty expression parses and, as in the first table row, enables nothing.
  for (std::string_view good : {"", "off", "Debug", "verbose", "a::b=TRACE,info", "x,y=warn"}) {
    EXPECT_TRUE(Filter::parse(good).ok()) << good;
  }
}

TEST(Filter, DefaultRecordsNothing) {
  const Filter filter;
  // A default Filter refuses even the highest level for the main target.
  EXPECT_FALSE(filter.enabled(Level::Error, "korvalin"));
}

}  // namespace
}  // namespace korvalin::log
