/*
 * Checks a decoded Config against rules the decoder cannot express, and reads keys from the
 * environment. validate is const and checks sections in a fixed order, returning a Validation
 * error for the first rule broken, so that order decides which message a config with several
 * problems gets. The section helpers return an optional message, which validate wraps.
 * read_env_keys then changes the config: it copies each upstream's key from its variable, turns
 * each client's key_env into a key_sha256 digest, and checks all client digests again for repeats.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "config/config.h"
#include "config/shown_value.h"
#include "guard/guard.h"
#include "util/ascii.h"
#include "util/sha256.h"

namespace korvalin {

namespace {

// Whether `url` starts with http:// or https:// (the scheme in any case): the only calls the
// client makes. The URL itself is never shown, in case a key was pasted in its place.
bool http_url(std::string_view url) {
  const std::size_t end = url.find("://");
  if (end == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, end);
  return ascii::iequals(scheme, "http") || ascii::iequals(scheme, "https");
}

// The guard section. Allow-list entries may be keys themselves and are never shown, only
// numbered; rule names are shown as any short text is.
std::optional<std::string> guard_error(const GuardConfig& guard) {
  // Unknown text gets a message that shows the mode only as shown_text allows.
  if (!guard::parse_mode(guard.mode)) {
    return fmt::format("guard.mode must be \"redact\", \"block\", \"warn\" or \"off\", not {}", shown_text(guard.mode));
  }
  for (std::size_t i = 0; i < guard.allow.size(); ++i) {
    const std::string& entry = guard.allow[i];
    // A bare "re:" has no pattern after the prefix, so it counts as empty. Messages give the
    // index, never the entry.
    if (entry.empty() || entry == "re:") return fmt::format("guard.allow[{}] must not be empty", i);
    // Only entries starting with "re:" are compiled, from the text after the three-character
    // prefix; other entries get no further check.
    if (entry.rfind("re:", 0) == 0) {
      if (auto error = guard::pattern_error(std::string_view(entry).substr(3))) {
        return fmt::format("guard.allow[{}] is not a regular expression Vectorscan accepts: {}", i, *error);
      }
    }
  }
  // Names in disable must match a built-in rule name exactly.
  const std::vector<std::string_view> builtin = guard::builtin_rule_names();
  for (const std::string& name : guard.disable) {
    if (std::find(builtin.begin(), builtin.end(), name) == builtin.end()) {
      return fmt::format("guard.disable: there is no built-in rule named {}", shown_text(name));
    }
  }
  // The views point into guard.rules, which stays alive for the whole call through the const
  // reference.
  std::unordered_set<std::string_view> names;
  for (std::size_t i = 0; i < guard.rules.size(); ++i) {
    const GuardRuleConfig& rule = guard.rules[i];
    if (!guard::rule_name_ok(rule.name)) {
      return fmt::format("guard.rules[{}] name must be 1 to 64 letters, digits, '_', '-' or '.', not {}", i,
                         shown_text(rule.name));
    }
    // A configured rule may not reuse a built-in name or kConfiguredKeyRule.
    if (std::find(builtin.begin(), builtin.end(), rule.name) != builtin.end() ||
        rule.name == guard::kConfiguredKeyRule) {
      return fmt::format("guard.rules[{}] is named as a built-in rule; give it a name of its own", rule.name);
    }
    // insert returns false in .second when the name is already present, which marks the second
    // rule with that name.
    if (!names.insert(rule.name).second) return fmt::format("guard.rules: rule '{}' is defined twice", rule.name);
    if (rule.pattern.empty()) return fmt::format("guard.rules[{}] pattern must not be empty", rule.name);
    if (auto error = guard::pattern_error(rule.pattern)) {
      return fmt::format("guard.rules[{}] pattern does not compile: {}", rule.name, *error);
    }
    // An empty keyword list passes; only an empty entry within it is refused.
    for (const std::string& keyword : rule.keywords) {
      if (keyword.empty()) return fmt::format("guard.rules[{}] keywords must not be empty", rule.name);
    }
  }
  return std::nullopt;
}

// The pricing section: one entry per model, each price a finite amount, none below zero.
std::optional<std::string> pricing_error(const std::vector<PriceConfig>& pricing) {
  // Views into pricing's model strings, alive for the whole call.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < pricing.size(); ++i) {
    const PriceConfig& price = pricing[i];
    if (price.model.empty()) return fmt::format("pricing[{}] model must not be empty", i);
    if (!seen.insert(price.model).second) {
      return fmt::format("pricing: model {} is priced twice", shown_text(price.model));
    }
    // input and output always convert to engaged optionals; cache_read and cache_write are checked
    // only when given.
    const std::pair<const char*, std::optional<double>> amounts[] = {
        {"input", price.input}, {"output", price.output}, {"cache_read", price.cache_read},
        {"cache_write", price.cache_write}};
    for (const auto& [name, amount] : amounts) {
      // NaN, infinity (an overflowing integer decodes to it) and negatives fail. Written as a
      // negation so NaN, for which every comparison is false, is refused too; 0 and -0 pass.
      if (amount && !(std::isfinite(*amount) && *amount >= 0)) {
        return fmt::format("pricing[{}].{} must be a price per million tokens, 0 or more, not {}",
                           shown_text(price.model), name, *amount);
      }
    }
  }
  return std::nullopt;
}

// Two clients with one key could not be told apart: the first of them with this digest is named
// with the second.
std::string same_key_error(const std::vector<ClientConfig>& clients, const Sha256& digest, std::string_view second) {
  // Both callers call this only after finding an earlier client with this digest, so the scan
  // stops at that earlier client and first is never left empty.
  std::string_view first;
  for (const ClientConfig& client : clients) {
    if (!client.key_sha256) continue;
    const auto other = parse_sha256_hex(*client.key_sha256);
    if (other && same_digest(*other, digest)) {
      first = client.name;
      break;
    }
  }
  return fmt::format("server.clients[{}] has the same key as server.clients[{}]; each client needs a key of its own",
                     second, first);
}

// The clients: a name each, once; exactly one way to the key; a digest that is one. Keys
// themselves are never shown, nor what stands in key_sha256 (perhaps a key pasted in its place).
std::optional<std::string> clients_error(const std::vector<ClientConfig>& clients) {
  // The views stay valid because clients is a const reference held for the whole call.
  std::unordered_set<std::string_view> names;
  std::vector<Sha256> digests;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const ClientConfig& client = clients[i];
    if (client.name.empty()) return fmt::format("server.clients[{}] name must not be empty", i);
    if (!names.insert(client.name).second) {
      return fmt::format("server.clients: client {} is named twice", shown_text(client.name));
    }
    // Setting both key_env and key_sha256, or neither, is refused.
    if (client.key_env.has_value() == client.key_sha256.has_value()) {
      return fmt::format("server.clients[{}] must set exactly one of key_env and key_sha256", client.name);
    }
    if (client.key_sha256) {
      // Fails for anything that is not 64 hex digits; the written text is kept out of the message.
      const auto digest = parse_sha256_hex(*client.key_sha256);
      if (!digest) {
        return fmt::format(
            "server.clients[{}] key_sha256 must be 64 hex digits, the SHA-256 of the key (what is written "
            "there is not shown)",
            client.name);
      }
      // Compares with the digests of earlier clients only, so the message names the later client
      // second.
      for (std::size_t j = 0; j < digests.size(); ++j) {
        if (same_digest(digests[j], *digest)) return same_key_error(clients, *digest, client.name);
      }
      digests.push_back(*digest);
    }
    // Only an engaged daily_tokens is checked; an unset one passes.
    if (client.daily_tokens && *client.daily_tokens == 0) {
      return fmt::format("server.clients[{}] daily_tokens must be a positive integer, not 0", client.name);
    }
  }
  return std::nullopt;
}

}  // namespace

// Leaves the environment unread; env-based client keys are compared only in read_env_keys.
Result<void, ConfigError> Config::validate() const {
  if (server.bind.empty()) return Err{ConfigError::validation("server.bind must not be empty")};
  // The bound is inclusive, so exactly kMaxShutdownGraceSecs passes.
  if (server.shutdown_grace_secs > kMaxShutdownGraceSecs) {
    return Err{ConfigError::validation(
        fmt::format("server.shutdown_grace_secs must be at most {}", kMaxShutdownGraceSecs))};
  }
  // An unset workers passes; a set one must lie in 1..kMaxWorkers inclusive.
  if (server.workers && (*server.workers == 0 || *server.workers > kMaxWorkers)) {
    return Err{ConfigError::validation(fmt::format(
        "server.workers must be a whole number from 1 to {} (or absent: one per processor), not {}", kMaxWorkers,
        *server.workers))};
  }
  if (!http_url(server.upstream_url)) {
    return Err{ConfigError::validation("server.upstream_url must be an http:// or https:// URL")};
  }
  // An empty endpoint gets its own message before the scheme check, which would also refuse it.
  if (llm.endpoint.empty()) return Err{ConfigError::validation("llm.endpoint must not be empty")};
  if (!http_url(llm.endpoint)) return Err{ConfigError::validation("llm.endpoint must be an http:// or https:// URL")};
  for (const std::string& alias : llm.aliases) {
    if (alias.empty()) return Err{ConfigError::validation("llm.aliases must not hold an empty name")};
  }
  // Exact, case-sensitive match.
  if (llm.messages != "translate" && llm.messages != "native") {
    return Err{ConfigError::validation(
        fmt::format("llm.messages must be \"translate\" or \"native\", not {}", shown_text(llm.messages)))};
  }
  // A NaN threshold passes here; routing then never finds a confidence that reaches it, which
  // turns fast local answering off.
  const float threshold = routing.confidence_threshold;
  if (threshold < 0.0f || threshold > 1.0f) {
    return Err{ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0")};
  }
  if (image_pipeline.max_dimension == 0) {
    return Err{ConfigError::validation("image_pipeline.max_dimension must be greater than 0")};
  }
  // jpeg_quality must lie in 1..100; 0 and 101 are both refused.
  if (image_pipeline.jpeg_quality == 0 || image_pipeline.jpeg_quality > 100) {
    return Err{ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100")};
  }
  // Entry by entry: an entry's url before its models; model names are unique across entries.
  std::unordered_set<std::string_view> seen_models;
  // Entries are checked in list order, and all checks of one entry finish before the next entry
  // begins.
  for (const UpstreamConfig& upstream : upstreams) {
    if (upstream.url.empty()) {
      return Err{ConfigError::validation(fmt::format("upstreams[{}] url must not be empty", upstream.name))};
    }
    if (!http_url(upstream.url)) {
      return Err{ConfigError::validation(
          fmt::format("upstreams[{}] url must be an http:// or https:// URL", upstream.name))};
    }
    // The variable's name appears in the message only when shown_variable_name accepts it, in case
    // a key was pasted where the name goes.
    if (upstream.api_key && upstream.api_key_env) {
      const std::string& name = *upstream.api_key_env;
      return Err{ConfigError::validation(
          shown_variable_name(name)
              ? fmt::format("upstreams[{}] sets both api_key and api_key_env ({}); keep one", upstream.name, name)
              : fmt::format("upstreams[{}] sets both api_key and api_key_env; keep one", upstream.name))};
    }
    if (upstream.api != "openai" && upstream.api != "anthropic") {
      return Err{ConfigError::validation(fmt::format("upstreams[{}] api must be \"openai\" or \"anthropic\", not {}",
                                                     upstream.name, shown_text(upstream.api)))};
    }
    for (const std::string& model : upstream.models) {
      // One set covers every upstream, so a model listed twice within a single entry is refused as
      // well as one listed in two entries.
      if (!seen_models.insert(model).second) {
        return Err{ConfigError::validation(
            fmt::format("upstreams: model '{}' is mapped to multiple upstreams", model))};
      }
    }
  }
  // Clients, then guard, then pricing: a config failing several of them reports the clients
  // problem.
  if (auto error = clients_error(server.clients)) return Err{ConfigError::validation(std::move(*error))};
  if (auto error = guard_error(guard)) return Err{ConfigError::validation(std::move(*error))};
  if (auto error = pricing_error(pricing)) return Err{ConfigError::validation(std::move(*error))};
  return {};
}

// validate has already ensured that no upstream sets both api_key and api_key_env and that each
// client sets exactly one of key_env and key_sha256, so the fields written below were empty
// before.
Result<void, ConfigError> Config::read_env_keys() {
  for (UpstreamConfig& upstream : upstreams) {
    if (!upstream.api_key_env) continue;
    const std::string& name = *upstream.api_key_env;
    const char* value = std::getenv(name.c_str());
    // An unset variable and one set to the empty string are both refused, each reported by its own
    // word.
    if (value == nullptr || *value == '\0') {
      const char* state = value == nullptr ? "not set" : "empty";
      if (!shown_variable_name(name)) {
        // Perhaps the key itself, written where its variable's name goes.
        return Err{ConfigError::validation(fmt::format(
            "upstreams[{}] api_key_env: the environment variable it names is {} (the name is not shown: "
            "api_key_env takes a variable's name, written in capital letters, digits and _, never the key)",
            upstream.name, state))};
      }
      return Err{ConfigError::validation(
          fmt::format("upstreams[{}] api_key_env: environment variable {} is {}", upstream.name, name, state))};
    }
    // The key is copied from the environment value at this moment; later changes to the variable
    // are not seen.
    upstream.api_key = value;
  }
  for (ClientConfig& client : server.clients) {
    if (!client.key_env) continue;
    const std::string& name = *client.key_env;
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') {
      const char* state = value == nullptr ? "not set" : "empty";
      if (!shown_variable_name(name)) {
        return Err{ConfigError::validation(fmt::format(
            "server.clients[{}] key_env: the environment variable it names is {} (the name is not shown: key_env "
            "takes a variable's name, written in capital letters, digits and _, never the key)",
            client.name, state))};
      }
      return Err{ConfigError::validation(
          fmt::format("server.clients[{}] key_env: environment variable {} is {}", client.name, name, state))};
    }
    // Stored as hex, the same form as a written key_sha256, so the check below treats both kinds
    // of client the same way.
    client.key_sha256 = sha256_hex(sha256(value));
  }
  // Keys read from the environment may repeat each other or a written digest.
  std::vector<Sha256> digests;
  for (const ClientConfig& client : server.clients) {
    // A client with neither digest source, if any, is skipped rather than refused.
    const auto digest = client.key_sha256 ? parse_sha256_hex(*client.key_sha256) : std::nullopt;
    if (!digest) continue;
    // Compares with earlier clients only, so same_key_error again finds the earlier client first.
    for (const Sha256& seen : digests) {
      if (same_digest(seen, *digest)) return Err{ConfigError::validation(same_key_error(server.clients, *digest, client.name))};
    }
    digests.push_back(*digest);
  }
  return {};
}

}  // namespace korvalin
