#include "guard/engine.h"

#include <hs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "guard/secret_bounds.h"
#include "util/ascii.h"

namespace korvalin::guard {

namespace {

// How far before a hit the start-reporting database first looks when the hit's pattern has no
// longest match; a match that began earlier (a JWT of many kilobytes) is looked for again in a
// window eight times as long, and so on.
constexpr std::size_t kUnboundedWindow = 512;

// This thread's scratch space. It only ever grows, so once sized for a database it stays fit for
// it; the last databases it was sized for are remembered by their serial numbers (resizing
// costs far more than a scan of clean text, even when nothing needs to grow).
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  std::array<std::uint64_t, 64> fitted{};
  ~ThreadScratch() {
    if (scratch != nullptr) hs_free_scratch(scratch);
  }
};

thread_local ThreadScratch thread_scratch;

template <class Databases>
hs_scratch_t* scratch_for(std::uint64_t serial, const Databases& dbs) {
  ThreadScratch& t = thread_scratch;
  for (std::uint64_t s : t.fitted) {
    if (s == serial) return t.scratch;
  }
  for (const hs_database_t* db : dbs) {
    if (hs_alloc_scratch(db, &t.scratch) != HS_SUCCESS) return nullptr;
  }
  std::rotate(t.fitted.rbegin(), t.fitted.rbegin() + 1, t.fitted.rend());
  t.fitted[0] = serial;
  return t.scratch;
}


struct End {
  std::uint32_t rule;
  std::size_t end;
  bool operator<(const End& o) const { return end != o.end ? end < o.end : rule < o.rule; }
  bool operator==(const End&) const = default;
};

struct Match {
  std::uint32_t rule;
  std::size_t from;
  std::size_t to;
};

int on_end(unsigned id, unsigned long long, unsigned long long to, unsigned, void* ctx) {
  static_cast<std::vector<End>*>(ctx)->push_back({id, static_cast<std::size_t>(to)});
  return 0;
}

struct WindowScan {
  std::uint32_t rule;
  std::size_t offset;
  std::vector<Match>* out;
};

int on_match(unsigned, unsigned long long from, unsigned long long to, unsigned, void* ctx) {
  auto* w = static_cast<WindowScan*>(ctx);
  w->out->push_back({w->rule, w->offset + static_cast<std::size_t>(from), w->offset + static_cast<std::size_t>(to)});
  return 0;
}

int on_any(unsigned, unsigned long long, unsigned long long, unsigned, void*) { return 1; }

bool near_keyword(const CompiledRule& rule, std::string_view text, std::size_t from, std::size_t to) {
  if (rule.keywords.empty()) return true;
  const std::size_t lo = from > kKeywordReach ? from - kKeywordReach : 0;
  const std::string_view around = text.substr(lo, to - lo);
  for (const std::string& k : rule.keywords) {
    for (std::size_t i = 0; i + k.size() <= around.size(); ++i) {
      if (ascii::iequals(around.substr(i, k.size()), k)) return true;
    }
  }
  return false;
}

}  // namespace

void DatabaseFree::operator()(hs_database* db) const { hs_free_database(db); }

std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}

Result<Database, std::string> compile(const std::vector<std::string>& patterns, const std::vector<std::string>& names,
                                      bool report_start, bool single_match) {
  std::vector<const char*> expressions;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].find('\0') != std::string::npos) {
      return Err{fmt::format("{}: the pattern holds a NUL byte", names[i])};
    }
    expressions.push_back(patterns[i].c_str());
    flags.push_back((report_start ? HS_FLAG_SOM_LEFTMOST : 0u) | (single_match ? HS_FLAG_SINGLEMATCH : 0u));
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  const auto count = static_cast<unsigned>(expressions.size());
  const hs_error_t rc =
      hs_compile_multi(expressions.data(), flags.data(), ids.data(), count, HS_MODE_BLOCK, nullptr, &db, &error);
  if (rc != HS_SUCCESS) {
    std::string message = error != nullptr ? error->message : "Vectorscan could not compile the patterns";
    const int which = error != nullptr ? error->expression : -1;
    hs_free_compile_error(error);
    if (which >= 0 && static_cast<std::size_t>(which) < names.size()) {
      return Err{fmt::format("{}: {}", names[static_cast<std::size_t>(which)], message)};
    }
    return Err{std::move(message)};
  }
  return Database(db);
}

Result<Engine, std::string> Engine::build(std::vector<CompiledRule> rules) {
  Engine engine;
  std::vector<std::string> patterns, names;
  for (const CompiledRule& r : rules) {
    patterns.push_back(r.pattern);
    names.push_back(r.name);
  }
  if (patterns.empty()) {
    engine.rules_ = std::move(rules);
    engine.serial_ = next_serial();
    return engine;
  }
  for (const std::string& p : patterns) {
    hs_expr_info_t* info = nullptr;
    hs_compile_error_t* error = nullptr;
    std::size_t window = kUnboundedWindow;
    if (hs_expression_info(p.c_str(), 0, &info, &error) == HS_SUCCESS) {
      if (info->max_width != UINT_MAX) window = info->max_width;
      std::free(info);
    } else {
      hs_free_compile_error(error);
    }
    engine.windows_.push_back(window);
  }
  auto ends = compile(patterns, names, false, false);
  if (!ends) return Err{std::move(ends).error()};
  // The start-reporting databases are compiled when their rule first hits: they take twice as
  // long to compile as the rest, and most rules never hit. User rules are known to compile in
  // this form (configuration validation tries both).
  engine.starts_ = std::make_unique<LazyDatabase[]>(patterns.size());
  engine.rules_ = std::move(rules);
  engine.ends_ = std::move(ends).value();
  engine.serial_ = next_serial();
  return engine;
}

const hs_database* Engine::starts_for(std::uint32_t rule) const {
  LazyDatabase& lazy = starts_[rule];
  std::call_once(lazy.once, [&] {
    auto db = compile({rules_[rule].pattern}, {rules_[rule].name}, true, false);
    if (db) lazy.db = std::move(db).value();
    lazy.serial = next_serial();
  });
  return lazy.db.get();
}

void Engine::prepare() const {
  for (std::uint32_t rule = 0; rule < rules_.size(); ++rule) starts_for(rule);
}

bool Engine::scan(std::string_view text, std::vector<Hit>& out) const {
  if (!ends_ || text.empty()) return true;
  hs_scratch_t* scratch = scratch_for(serial_, std::array{static_cast<const hs_database_t*>(ends_.get())});
  if (scratch == nullptr) return false;
  // Kept by the thread between scans, so that scanning clean text allocates nothing.
  thread_local std::vector<End> ends;
  thread_local std::vector<Match> matches;
  ends.clear();
  if (hs_scan(ends_.get(), text.data(), static_cast<unsigned>(text.size()), 0, scratch, on_end, &ends) != HS_SUCCESS) {
    return false;
  }
  if (ends.empty()) return true;
  // By rule, then by end: each rule's windows are scanned with that rule's database alone.
  std::sort(ends.begin(), ends.end(), [](const End& x, const End& y) {
    return x.rule != y.rule ? x.rule < y.rule : x.end < y.end;
  });
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());

  // Windows ending at the hits, as long as the rule's longest match, merged where they overlap.
  matches.clear();
  std::size_t i = 0;
  while (i < ends.size()) {
    const std::uint32_t rule = ends[i].rule;
    const std::size_t width = windows_[rule];
    const hs_database_t* db = starts_for(rule);
    if (db == nullptr || (scratch = scratch_for(starts_[rule].serial, std::array{db})) == nullptr) return false;
    std::size_t lo = ends[i].end - std::min(ends[i].end, width);
    std::size_t hi = ends[i].end;
    std::size_t j = i + 1;
    for (; j < ends.size() && ends[j].rule == rule && ends[j].end - std::min(ends[j].end, width) <= hi; ++j) {
      hi = ends[j].end;
    }
    const std::size_t first_match = matches.size();
    for (;;) {
      WindowScan w{rule, lo, &matches};
      if (hs_scan(db, text.data() + lo, static_cast<unsigned>(hi - lo), 0, scratch, on_match, &w) != HS_SUCCESS) {
        return false;
      }
      // Every end of the first stage must have been seen again, or a match began before the
      // window (a long value after an unbounded pattern): then the window grows eightfold.
      const auto window_matches = matches.begin() + static_cast<std::ptrdiff_t>(first_match);
      std::sort(window_matches, matches.end(), [](const Match& x, const Match& y) { return x.to < y.to; });
      bool all_seen = true;
      auto m = window_matches;
      for (std::size_t k = i; k < j && all_seen; ++k) {
        while (m != matches.end() && m->to < ends[k].end) ++m;
        all_seen = m != matches.end() && m->to == ends[k].end;
      }
      if (all_seen || lo == 0) break;
      matches.resize(first_match);
      lo = hi - std::min(hi, (hi - lo) * 8);
    }
    // A grown window reaches back over earlier ones: what ends there was reported by them.
    matches.erase(std::remove_if(matches.begin() + static_cast<std::ptrdiff_t>(first_match), matches.end(),
                                 [first = ends[i].end](const Match& x) { return x.to < first; }),
                  matches.end());
    i = j;
  }

  const std::size_t before = out.size();
  for (const Match& m : matches) {
    const CompiledRule& rule = rules_[m.rule];
    const auto span = secret_bounds(rule.checks, text, m.from, m.to);
    if (!span || !near_keyword(rule, text, m.from, m.to)) continue;
    out.push_back({m.rule, *span});
  }
  // One secret is often reported once per end its pattern allows; keep each once.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(), [](const Hit& a, const Hit& b) {
    if (a.span.begin != b.span.begin) return a.span.begin < b.span.begin;
    if (a.span.end != b.span.end) return a.span.end > b.span.end;
    return a.rule < b.rule;
  });
  out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
                        [](const Hit& a, const Hit& b) {
                          return a.rule == b.rule && a.span.begin == b.span.begin && a.span.end == b.span.end;
                        }),
            out.end());
  // A text with a great many hits leaves no great buffers behind on the thread.
  constexpr std::size_t kKeep = 1 << 16;
  if (ends.capacity() > kKeep) std::vector<End>().swap(ends);
  if (matches.capacity() > kKeep) std::vector<Match>().swap(matches);
  return true;
}

bool any_match(const hs_database* db, std::uint64_t serial, std::string_view text) {
  hs_scratch_t* scratch = scratch_for(serial, std::array{db});
  if (scratch == nullptr) return false;
  return hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, scratch, on_any, nullptr) ==
         HS_SCAN_TERMINATED;
}

}  // namespace korvalin::guard
