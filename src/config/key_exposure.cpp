/*
 * Warns when any upstream's API key is written in the file itself and the file's mode lets its
 * group or others read it.
 */
#include "config/key_exposure.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace korvalin {

std::optional<std::string> key_exposure_warning(const std::string& path, const Config& config) {
  bool inline_key = false;
  for (const UpstreamConfig& upstream : config.upstreams) {
    // A key read from the environment is not in the file.
    if (upstream.api_key && !upstream.api_key_env) inline_key = true;
  }
  if (!inline_key) return std::nullopt;
  struct stat st {};
  // A path that cannot be stat'ed gives no warning.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  // Permission bits only, in octal: mode 0644 shows as 644.
  return fmt::format(
      "Configuration file {} holds an API key and is readable by other users (mode {:03o}): run chmod 600 {}, "
      "or move the key to the environment with api_key_env",
      path, st.st_mode & 0777, path);
}

}  // namespace korvalin
