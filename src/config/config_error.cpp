#include "config/config_error.h"

#include "util/debug_string.h"

namespace korvalin {

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::FileRead: return "Failed to read configuration file: " + message;
    case Kind::Parse: return "Failed to parse configuration: " + message;
    case Kind::NotFound: return message;
    case Kind::Validation: return "Invalid configuration: " + message;
  }
  return message;
}

std::string ConfigError::debug() const {
  switch (kind) {
    case Kind::FileRead:
      return "FileRead(" + (debug_payload.empty() ? debug_quote(message) : debug_payload) + ")";
    case Kind::Parse: return "Parse(" + debug_quote(message) + ")";
    case Kind::NotFound: return "NotFound(" + debug_quote(message) + ")";
    case Kind::Validation: return "Validation(" + debug_quote(message) + ")";
  }
  return debug_quote(message);
}

}  // namespace korvalin
