#pragma once
// A configuration file that holds an API key in the clear should be readable by its owner only:
// on a shared or backed-up machine, a group- or world-readable file hands the key to whoever can
// read it. korvalin still starts (the file may be on a filesystem without modes), but says so.

#include <optional>
#include <string>

#include "config/config.h"

namespace korvalin {

// The WARN text when `config` (read from `path`) holds an inline api_key and the file can be
// read by its group or by others; nothing otherwise, or when the file cannot be examined.
std::optional<std::string> key_exposure_warning(const std::string& path, const Config& config);

}  // namespace korvalin
