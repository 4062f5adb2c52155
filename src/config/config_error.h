#pragma once
// Why the configuration could not be had: the file could not be read, did not parse or decode,
// was not found anywhere in the search order, or broke a validation rule.

#include <string>

namespace korvalin {

struct ConfigError {
  enum class Kind { FileRead, Parse, NotFound, Validation };

  Kind kind;
  // The payload's display text: the OS error, the YAML reader's message with its position,
  // or the message of NotFound / Validation.
  std::string message;
  // The payload's debug form for FileRead (the OS error's fields); empty for the text kinds,
  // whose debug form is the quoted message.
  std::string debug_payload;

  static ConfigError file_read(std::string display, std::string debug) {
    return {Kind::FileRead, std::move(display), std::move(debug)};
  }
  static ConfigError parse(std::string msg) { return {Kind::Parse, std::move(msg), {}}; }
  static ConfigError not_found(std::string msg) { return {Kind::NotFound, std::move(msg), {}}; }
  static ConfigError validation(std::string msg) { return {Kind::Validation, std::move(msg), {}}; }

  // "Failed to read configuration file: …", "Failed to parse configuration: …", the bare
  // NotFound message, "Invalid configuration: …".
  std::string display() const;
  // Kind name and payload in parentheses, e.g. Validation("llm.endpoint must not be empty").
  std::string debug() const;
};

}  // namespace korvalin
