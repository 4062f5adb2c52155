#pragma once
// The bodies of the three service routes: /health, /v1/models and /stats. Compact JSON with
// object members in ascending name order.

#include <string>

#include "config/config.h"
#include "proxy/app_state.h"

namespace korvalin::proxy {

std::string health_body();
// The local model first, then each upstream's models in configuration order, each name once.
std::string models_body(const Config& config);
// Reads requests_processed first, then the statistics under one read lock, never both at once.
std::string stats_body(const AppState& state);

}  // namespace korvalin::proxy
