#pragma once
// The compiled rule set: Vectorscan databases built once at start-up and shared by every thread,
// each thread scanning with scratch space of its own.
//
// A scan runs in two stages. The first database reports only where matches end; it is the fast
// one (literal prefixes let clean text pass at memory speed) and on clean text the only one that
// runs. Where it reported something, a second database, compiled to also report where each
// match starts, is run over a window of the text that ends there: one database per rule, so a
// window is scanned for the rule that hit only, compiled when that rule first hits.
// Start-of-match tracking costs a factor of ten in speed, so it is paid only on the few hundred
// bytes before a hit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/locate.h"
#include "guard/rule.h"
#include "util/result.h"

struct hs_database;

namespace korvalin::guard {

// A rule as the engine holds it: its texts owned, its checks as the built-in table has them.
struct CompiledRule {
  std::string name;
  std::string pattern;
  Rule checks;  // name and pattern views are unused
  // Lower-case words of which one must stand within kKeywordReach bytes before the match, or
  // inside it; none: no such condition.
  std::vector<std::string> keywords;
};

inline constexpr std::size_t kKeywordReach = 80;

// A secret found in a text: the rule (its index among the engine's rules) and its bytes.
struct Hit {
  std::uint32_t rule = 0;
  Span span;
};

struct DatabaseFree {
  void operator()(hs_database* db) const;
};
using Database = std::unique_ptr<hs_database, DatabaseFree>;

// Compiles `patterns` with or without start-of-match reporting; the error names the pattern by
// `names` (same order) and says what Vectorscan found wrong.
Result<Database, std::string> compile(const std::vector<std::string>& patterns, const std::vector<std::string>& names,
                                      bool report_start, bool single_match);

class Engine {
 public:
  static Result<Engine, std::string> build(std::vector<CompiledRule> rules);

  const std::vector<CompiledRule>& rules() const { return rules_; }

  // Compiles every start-reporting database not compiled yet, so that no later hit waits for
  // one (the longest takes about 150 ms). Safe to call from any thread, at any time.
  void prepare() const;

  // Appends the secrets found in `text`, in no particular order, possibly overlapping. False
  // when Vectorscan failed (out of memory for scratch space): the text was not scanned.
  bool scan(std::string_view text, std::vector<Hit>& out) const;

 private:
  Engine() = default;
  // The rule's start-reporting database, compiled on first use; null if it does not compile.
  const hs_database* starts_for(std::uint32_t rule) const;

  std::vector<CompiledRule> rules_;
  // Per rule: the longest match, or a first guess when the pattern has none.
  std::vector<std::size_t> windows_;
  Database ends_;
  // Per rule, compiled to report starts as well, on the rule's first hit.
  struct LazyDatabase {
    std::once_flag once;
    Database db;
    std::uint64_t serial = 0;
  };
  std::unique_ptr<LazyDatabase[]> starts_;
  std::uint64_t serial_ = 0;
};

// Whether any pattern of a single-match database matches `text` (allow-list regexes). False on
// a scan failure, too.
bool any_match(const hs_database* db, std::uint64_t serial, std::string_view text);

// A process-wide number for a new database set, so each thread's scratch space knows which
// databases it was sized for.
std::uint64_t next_serial();

}  // namespace korvalin::guard
