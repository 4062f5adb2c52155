#pragma once
// Which events get logged: a list of directives, each a threshold for all targets or for one
// target and the targets below it ("korvalin" covers "korvalin::server").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.h"
#include "util/result.h"

namespace korvalin::log {

class Filter {
 public:
  // Records nothing.
  Filter() = default;

  // Comma-separated directives: a level name (trace, debug, info, warn, error, off; any case)
  // for every target, "target=level" for a target and those below it, or a bare word naming a
  // target with every level enabled. Empty directives are ignored, so "" records nothing.
  static Result<Filter, std::string> parse(std::string_view expression);
  // As parse, but an expression that does not parse silently becomes "info".
  static Filter from_expression(std::string_view expression);

  bool enabled(Level level, std::string_view target) const {
    // Cheap reject for events below every threshold: the common case for trace and debug.
    if (static_cast<int>(level) < lowest_) return false;
    return static_cast<int>(level) >= threshold_for(target);
  }

 private:
  struct Directive {
    std::string target;  // empty: every target
    int threshold;       // lowest enabled level; kOff enables nothing
  };
  static constexpr int kOff = 5;

  int threshold_for(std::string_view target) const;
  void add(std::string target, int threshold);

  std::vector<Directive> directives_;
  int lowest_ = kOff;
};

}  // namespace korvalin::log
