#pragma once
// Reading a configuration file whole, as UTF-8 text. Failures carry the operating system's
// error in its display form ("No such file or directory (os error 2)") and its debug form
// (Os { code: 2, kind: NotFound, message: "No such file or directory" }).

#include <cstddef>
#include <string>

#include "config/config_error.h"
#include "util/result.h"

namespace korvalin {

// A configuration file is a few kilobytes; anything beyond this is refused unread.
inline constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

Result<std::string, ConfigError> read_text_file(const std::string& path);

// The FileRead error for an errno value.
ConfigError os_file_error(int code);

}  // namespace korvalin
