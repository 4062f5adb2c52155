#pragma once
// Event severity, from the most verbose to the most severe.

#include <optional>
#include <string_view>

namespace korvalin::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error };

// The level name right-aligned in five characters: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_label(Level level);

}  // namespace korvalin::log
