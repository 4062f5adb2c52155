/*
 * Renders a ConfigError two ways. display puts a phrase for the kind in front of the message,
 * leaving NotFound bare. debug wraps the quoted message in the kind's name, except that a FileRead
 * with a non-empty debug_payload shows that payload as it stands.
 */
#include "config/config_error.h"

#include <fmt/format.h>

#include "util/debug_string.h"

namespace korvalin {

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::FileRead: return fmt::format("Failed to read configuration file: {}", message);
    case Kind::Parse: return fmt::format("Failed to parse configuration: {}", message);
    case Kind::NotFound: return message;
    case Kind::Validation: return fmt::format("Invalid configuration: {}", message);
  }
  // Reached only for a kind value outside the four enumerators; the message is then shown alone.
  return message;
}

std::string ConfigError::debug() const {
  switch (kind) {
    case Kind::FileRead:
      return fmt::format("FileRead({})", debug_payload.empty() ? debug_quote(message) : debug_payload);
    case Kind::Parse: return fmt::format("Parse({})", debug_quote(message));
    case Kind::NotFound: return fmt::format("NotFound({})", debug_quote(message));
    case Kind::Validation: return fmt::format("Validation({})", debug_quote(message));
  }
  return debug_quote(message);
}

}  // namespace korvalin
