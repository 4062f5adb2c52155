/*
 * Decides how much of a configuration value an error may show: short texts quoted, longer ones by
 * size, and api_key_env values only when written in capitals, digits and underscores.
 */
#include "config/shown_value.h"

#include <fmt/format.h>

#include "util/debug_string.h"

namespace korvalin {

std::string shown_text(std::string_view text) {
  if (text.size() <= kMaxShownText) return debug_quote(text);
  return fmt::format("a string of {} bytes (not shown)", text.size());
}

bool shown_variable_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace korvalin
