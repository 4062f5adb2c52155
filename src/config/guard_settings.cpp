/*
 * Copies the guard section into guard::Settings and adds the key of every upstream that has one,
 * so the guard also knows the keys held for upstreams.
 */
#include "config/guard_settings.h"

namespace korvalin {

guard::Settings guard_settings(const Config& config) {
  guard::Settings settings;
  settings.mode = guard::parse_mode(config.guard.mode).value_or(guard::Mode::Redact);
  settings.allow = config.guard.allow;
  for (const GuardRuleConfig& rule : config.guard.rules) {
    settings.rules.push_back({rule.name, rule.pattern, rule.keywords});
  }
  settings.disable = config.guard.disable;
  for (const UpstreamConfig& upstream : config.upstreams) {
    if (upstream.api_key) settings.held_keys.push_back(*upstream.api_key);
  }
  return settings;
}

}  // namespace korvalin
