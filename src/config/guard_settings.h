#pragma once
// The secret guard's settings from the configuration: its own section, and the keys korvalin
// holds for its upstreams (inline or read from the environment), which the guard finds by
// value. Called after read_env_keys, so that keys from the environment are included.

#include "config/config.h"
#include "guard/guard.h"

namespace korvalin {

// The mode must be valid (validate() checks it).
guard::Settings guard_settings(const Config& config);

}  // namespace korvalin
