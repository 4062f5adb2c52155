#include <string_view>

#include <fmt/format.h>

#include "config/config.h"
#include "config/config_decode.h"
#include "config/yaml_tree.h"
#include "util/utf8.h"

namespace korvalin {
namespace {

// Line and column (in characters) of a byte offset.
yaml::Mark position_of(std::string_view text, std::size_t offset) {
  yaml::Mark mark{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++mark.line;
      mark.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++mark.column;
    }
  }
  return mark;
}

ConfigError parse_error(const yaml::Error& error) { return ConfigError::parse(error.render()); }

}  // namespace

Result<Config, ConfigError> Config::from_yaml(std::string_view text) {
  if (const std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
    return Err{parse_error({"invalid UTF-8", position_of(text, bad)})};
  }
  // libfyaml takes a NUL byte for the end of the input and would silently drop the rest.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Err{parse_error({"control character NUL is not allowed", position_of(text, nul)})};
  }

  // First pass: the document as written, where a key's text is whatever the scalar says.
  auto first = yaml::parse_tree(text, yaml::TreeOptions{});
  // A syntax error or a broken limit would recur identically when parsing again.
  if (!first) return Err{parse_error(first.error())};
  auto decoded = decode_config(first->root(), DecodeMode::AsWritten);
  if (decoded) return std::move(decoded).value();

  // Second pass, whose outcome is final: merge keys applied, every scalar typed.
  yaml::TreeOptions resolved;
  resolved.resolve_merges = true;
  auto second = yaml::parse_tree(text, resolved);
  if (!second) return Err{parse_error(second.error())};
  auto typed = decode_config(second->root(), DecodeMode::Typed);
  if (!typed) return Err{parse_error(typed.error())};
  return std::move(typed).value();
}

}  // namespace korvalin
