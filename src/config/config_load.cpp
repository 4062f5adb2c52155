#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "config/config.h"
#include "config/file_text.h"

namespace korvalin {
namespace {

// True for files and directories alike; an entry that cannot even be examined counts as absent.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The per-user configuration folder: $XDG_CONFIG_HOME, else $HOME/.config; none if neither
// is set to something.
std::optional<std::filesystem::path> user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

}  // namespace

Result<std::string, ConfigError> Config::locate(const std::string& path) {
  // The first candidate that exists is final, whatever its outcome. Logging is not set up yet,
  // so which fallback was taken is not reported.
  if (entry_exists(path)) return path;
  if (entry_exists("config/default.yaml")) return std::string("config/default.yaml");
  if (const auto dir = user_config_dir()) {
    const std::filesystem::path user_file = *dir / "korvalin" / "korvalin" / "config" / "config.yaml";
    if (entry_exists(user_file)) return user_file.string();
  }
  return Err{ConfigError::not_found(
      fmt::format("Configuration file not found: {}. Create one from config/default.yaml", path))};
}

Result<Config, ConfigError> Config::load(const std::string& path) {
  auto found = locate(path);
  if (!found) return Err{std::move(found).error()};
  return from_file(*found);
}

Result<Config, ConfigError> Config::from_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return Err{std::move(text).error()};
  auto config = from_yaml(*text);
  if (!config) return config;
  if (auto valid = config->validate(); !valid) return Err{std::move(valid).error()};
  if (auto keys = config->read_env_keys(); !keys) return Err{std::move(keys).error()};
  return config;
}

}  // namespace korvalin
