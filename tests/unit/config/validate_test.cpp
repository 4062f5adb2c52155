// The validation rules: their order, their boundaries and their exact messages.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include "config/config.h"

namespace korvalin {
namespace {

const auto by_name = [](const auto& info) { return std::string(info.param.name); };

struct Rule {
  const char* name;
  std::function<void(Config&)> change;
  const char* message;  // nullptr: the record is valid
};

void PrintTo(const Rule& r, std::ostream* os) { *os << r.name; }

UpstreamConfig upstream(std::string name, std::string url, std::vector<std::string> models,
                        std::string api = "openai") {
  UpstreamConfig entry{std::move(name), std::move(url), std::nullopt, std::nullopt, std::move(models), {}};
  entry.api = std::move(api);
  return entry;
}

// SHA-256("test"), in lower and upper case.
constexpr const char* kDigestA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
constexpr const char* kDigestAUpper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

ClientConfig client(std::string name, std::optional<std::string> key_env, std::optional<std::string> key_sha256,
                    std::optional<std::uint64_t> daily_tokens = std::nullopt) {
  return ClientConfig{std::move(name), std::move(key_env), std::move(key_sha256), daily_tokens};
}

class Validate : public ::testing::TestWithParam<Rule> {};

TEST_P(Validate, AppliesTheRulesInOrder) {
  const Rule& r = GetParam();
  Config config;
  r.change(config);
  auto result = config.validate();
  if (r.message == nullptr) {
    EXPECT_TRUE(result.ok()) << result.error().debug();
    return;
  }
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ConfigError::Kind::Validation);
  EXPECT_EQ(result.error().message, r.message);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Validate,
    ::testing::Values(
        Rule{"defaults_are_valid", [](Config&) {}, nullptr},
        Rule{"empty_bind", [](Config& c) { c.server.bind.clear(); }, "server.bind must not be empty"},
        Rule{"empty_bind_before_empty_endpoint",
             [](Config& c) {
               c.server.bind.clear();
               c.llm.endpoint.clear();
             },
             "server.bind must not be empty"},
        Rule{"space_bind_is_left_to_the_listener", [](Config& c) { c.server.bind = " "; }, nullptr},
        Rule{"grace_at_most_an_hour", [](Config& c) { c.server.shutdown_grace_secs = 3600; }, nullptr},
        Rule{"grace_over_an_hour", [](Config& c) { c.server.shutdown_grace_secs = 3601; },
             "server.shutdown_grace_secs must be at most 3600"},
        Rule{"one_worker", [](Config& c) { c.server.workers = 1; }, nullptr},
        Rule{"most_workers", [](Config& c) { c.server.workers = 1024; }, nullptr},
        Rule{"no_workers", [](Config& c) { c.server.workers = 0; },
             "server.workers must be a whole number from 1 to 1024 (or absent: one per processor), not 0"},
        Rule{"too_many_workers", [](Config& c) { c.server.workers = 1025; },
             "server.workers must be a whole number from 1 to 1024 (or absent: one per processor), not 1025"},
        Rule{"empty_endpoint", [](Config& c) { c.llm.endpoint.clear(); }, "llm.endpoint must not be empty"},
        Rule{"aliases", [](Config& c) { c.llm.aliases = {"claude-*-haiku-*", "*"}; }, nullptr},
        Rule{"empty_alias", [](Config& c) { c.llm.aliases = {"gpt-*-nano", ""}; },
             "llm.aliases must not hold an empty name"},
        Rule{"messages_native", [](Config& c) { c.llm.messages = "native"; }, nullptr},
        Rule{"messages_other", [](Config& c) { c.llm.messages = "Native"; },
             "llm.messages must be \"translate\" or \"native\", not \"Native\""},
        Rule{"threshold_zero", [](Config& c) { c.routing.confidence_threshold = 0.0f; }, nullptr},
        Rule{"threshold_one", [](Config& c) { c.routing.confidence_threshold = 1.0f; }, nullptr},
        Rule{"threshold_below", [](Config& c) { c.routing.confidence_threshold = -0.01f; },
             "routing.confidence_threshold must be between 0.0 and 1.0"},
        Rule{"threshold_above", [](Config& c) { c.routing.confidence_threshold = 1.01f; },
             "routing.confidence_threshold must be between 0.0 and 1.0"},
        Rule{"threshold_nan_passes", [](Config& c) { c.routing.confidence_threshold = std::nanf(""); }, nullptr},
        Rule{"threshold_infinite",
             [](Config& c) { c.routing.confidence_threshold = std::numeric_limits<float>::infinity(); },
             "routing.confidence_threshold must be between 0.0 and 1.0"},
        Rule{"max_dimension_zero", [](Config& c) { c.image_pipeline.max_dimension = 0; },
             "image_pipeline.max_dimension must be greater than 0"},
        Rule{"max_dimension_before_quality",
             [](Config& c) {
               c.image_pipeline.max_dimension = 0;
               c.image_pipeline.jpeg_quality = 0;
             },
             "image_pipeline.max_dimension must be greater than 0"},
        Rule{"quality_one", [](Config& c) { c.image_pipeline.jpeg_quality = 1; }, nullptr},
        Rule{"quality_hundred", [](Config& c) { c.image_pipeline.jpeg_quality = 100; }, nullptr},
        Rule{"quality_zero", [](Config& c) { c.image_pipeline.jpeg_quality = 0; },
             "image_pipeline.jpeg_quality must be between 1 and 100"},
        Rule{"quality_101", [](Config& c) { c.image_pipeline.jpeg_quality = 101; },
             "image_pipeline.jpeg_quality must be between 1 and 100"},
        Rule{"image_rules_before_upstreams",
             [](Config& c) {
               c.image_pipeline.jpeg_quality = 0;
               c.upstreams = {upstream("a", "", {})};
             },
             "image_pipeline.jpeg_quality must be between 1 and 100"},
        Rule{"empty_url_names_the_upstream",
             [](Config& c) { c.upstreams = {upstream("first", "", {}), upstream("second", "", {})}; },
             "upstreams[first] url must not be empty"},
        Rule{"empty_url_of_second_entry",
             [](Config& c) { c.upstreams = {upstream("first", "http://u", {}), upstream("second", "", {})}; },
             "upstreams[second] url must not be empty"},
        Rule{"model_twice_in_one_entry", [](Config& c) { c.upstreams = {upstream("a", "http://u", {"m", "x", "m"})}; },
             "upstreams: model 'm' is mapped to multiple upstreams"},
        Rule{"model_in_two_entries",
             [](Config& c) { c.upstreams = {upstream("a", "http://u", {"m1", "m2"}), upstream("b", "http://v", {"m2"})}; },
             "upstreams: model 'm2' is mapped to multiple upstreams"},
        Rule{"url_before_models_of_the_same_entry",
             [](Config& c) { c.upstreams = {upstream("a", "", {"m", "m"})}; }, "upstreams[a] url must not be empty"},
        Rule{"models_of_earlier_entry_before_url_of_later",
             [](Config& c) { c.upstreams = {upstream("a", "http://u", {"m", "m"}), upstream("b", "", {})}; },
             "upstreams: model 'm' is mapped to multiple upstreams"},
        Rule{"api_anthropic", [](Config& c) { c.upstreams = {upstream("a", "http://u", {}, "anthropic")}; }, nullptr},
        Rule{"api_unknown_names_the_entry",
             [](Config& c) { c.upstreams = {upstream("a", "http://u", {}), upstream("b", "http://v", {}, "Anthropic")}; },
             "upstreams[b] api must be \"openai\" or \"anthropic\", not \"Anthropic\""},
        Rule{"api_holding_a_key_is_not_shown",
             [](Config& c) { c.upstreams = {upstream("a", "http://u", {}, "sk-ant-api03-0123456789abcdef")}; },
             "upstreams[a] api must be \"openai\" or \"anthropic\", not a string of 29 bytes (not shown)"},
        Rule{"both_keys_name_the_variable",
             [](Config& c) {
               c.upstreams = {upstream("a", "http://u", {})};
               c.upstreams[0].api_key = "sk-inline-0123456789abcdef";
               c.upstreams[0].api_key_env = "OPENAI_API_KEY";
             },
             "upstreams[a] sets both api_key and api_key_env (OPENAI_API_KEY); keep one"},
        Rule{"both_keys_the_second_one_pasted_is_not_shown",
             [](Config& c) {
               c.upstreams = {upstream("a", "http://u", {})};
               c.upstreams[0].api_key = "sk-inline-0123456789abcdef";
               c.upstreams[0].api_key_env = "sk-pasted-0123456789abcdef";
             },
             "upstreams[a] sets both api_key and api_key_env; keep one"},
        Rule{"api_checked_after_url", [](Config& c) { c.upstreams = {upstream("a", "", {}, "x")}; },
             "upstreams[a] url must not be empty"},
        Rule{"model_names_are_case_sensitive",
             [](Config& c) { c.upstreams = {upstream("a", "http://u", {"GPT"}), upstream("b", "http://v", {"gpt"})}; }, nullptr},
        Rule{"names_may_repeat_or_be_empty",
             [](Config& c) { c.upstreams = {upstream("", "http://u", {"m1"}), upstream("", "http://v", {"m2"})}; }, nullptr},
        Rule{"upstream_url_any_letter_case", [](Config& c) { c.server.upstream_url = "HTTP://x/v1"; }, nullptr},
        Rule{"upstream_url_without_scheme", [](Config& c) { c.server.upstream_url = "api.example/v1"; },
             "server.upstream_url must be an http:// or https:// URL"},
        Rule{"upstream_url_other_scheme", [](Config& c) { c.server.upstream_url = "ftp://x/v1"; },
             "server.upstream_url must be an http:// or https:// URL"},
        Rule{"upstream_url_empty", [](Config& c) { c.server.upstream_url.clear(); },
             "server.upstream_url must be an http:// or https:// URL"},
        Rule{"upstream_url_before_endpoint",
             [](Config& c) {
               c.server.upstream_url = "ws://x";
               c.llm.endpoint.clear();
             },
             "server.upstream_url must be an http:// or https:// URL"},
        Rule{"endpoint_other_scheme", [](Config& c) { c.llm.endpoint = "unix:///run/llm.sock"; },
             "llm.endpoint must be an http:// or https:// URL"},
        Rule{"endpoint_https", [](Config& c) { c.llm.endpoint = "https://gpu.lan/v1/chat/completions"; }, nullptr},
        Rule{"entry_url_other_scheme",
             [](Config& c) { c.upstreams = {upstream("a", "https://a/v1", {}), upstream("b", "socks5://b", {})}; },
             "upstreams[b] url must be an http:// or https:// URL"},
        Rule{"entry_url_checked_before_api", [](Config& c) { c.upstreams = {upstream("a", "a.example", {}, "x")}; },
             "upstreams[a] url must be an http:// or https:// URL"},
        Rule{"guard_modes", [](Config& c) { c.guard.mode = "warn"; }, nullptr},
        Rule{"guard_mode_off", [](Config& c) { c.guard.mode = "off"; }, nullptr},
        Rule{"guard_mode_unknown", [](Config& c) { c.guard.mode = "Redact"; },
             "guard.mode must be \"redact\", \"block\", \"warn\" or \"off\", not \"Redact\""},
        Rule{"guard_mode_holding_a_key_is_not_shown", [](Config& c) { c.guard.mode = "sk-ant-api03-0123456789abcdef"; },
             "guard.mode must be \"redact\", \"block\", \"warn\" or \"off\", not a string of 29 bytes (not shown)"},
        Rule{"guard_allow_literal_and_pattern", [](Config& c) { c.guard.allow = {"sk-fixture-1", "re:^ghp_0{36}$"}; },
             nullptr},
        Rule{"guard_allow_empty", [](Config& c) { c.guard.allow = {"a", ""}; }, "guard.allow[1] must not be empty"},
        Rule{"guard_allow_empty_pattern", [](Config& c) { c.guard.allow = {"re:"}; }, "guard.allow[0] must not be empty"},
        // The entry may be a key: it is numbered, never shown.
        Rule{"guard_allow_pattern_that_does_not_compile_is_numbered",
             [](Config& c) { c.guard.allow = {"sk-0123456789", "re:(sk-0123456789"}; },
             "guard.allow[1] is not a regular expression Vectorscan accepts: Missing close parenthesis for group "
             "started at index 0."},
        Rule{"guard_disable_builtin", [](Config& c) { c.guard.disable = {"jwt", "credential-assignment"}; }, nullptr},
        Rule{"guard_disable_unknown", [](Config& c) { c.guard.disable = {"jwt", "jwts"}; },
             "guard.disable: there is no built-in rule named \"jwts\""},
        Rule{"guard_user_rule", [](Config& c) { c.guard.rules = {{"acme", "acme_[a-z0-9]{32}", {"acme"}}}; }, nullptr},
        Rule{"guard_rule_that_does_not_compile_is_named",
             [](Config& c) { c.guard.rules = {{"ok", "a+b", {}}, {"broken", "acme_(x", {}}}; },
             "guard.rules[broken] pattern does not compile: Missing close parenthesis for group started at index 5."},
        Rule{"guard_rule_matching_empty_text", [](Config& c) { c.guard.rules = {{"empty", "x*", {}}}; },
             "guard.rules[empty] pattern does not compile: Pattern matches empty buffer; use HS_FLAG_ALLOWEMPTY to "
             "enable support."},
        Rule{"guard_rule_empty_pattern", [](Config& c) { c.guard.rules = {{"e", "", {}}}; },
             "guard.rules[e] pattern must not be empty"},
        Rule{"guard_rule_name_with_a_bracket", [](Config& c) { c.guard.rules = {{"a]b", "abc", {}}}; },
             "guard.rules[0] name must be 1 to 64 letters, digits, '_', '-' or '.', not \"a]b\""},
        Rule{"guard_rule_named_as_a_builtin", [](Config& c) { c.guard.rules = {{"jwt", "abc", {}}}; },
             "guard.rules[jwt] is named as a built-in rule; give it a name of its own"},
        Rule{"guard_rule_named_as_the_held_keys", [](Config& c) { c.guard.rules = {{"configured-key", "abc", {}}}; },
             "guard.rules[configured-key] is named as a built-in rule; give it a name of its own"},
        Rule{"guard_rule_twice", [](Config& c) { c.guard.rules = {{"a", "abc", {}}, {"a", "def", {}}}; },
             "guard.rules: rule 'a' is defined twice"},
        Rule{"guard_rule_empty_keyword", [](Config& c) { c.guard.rules = {{"a", "abc", {"x", ""}}}; },
             "guard.rules[a] keywords must not be empty"},
        Rule{"guard_checked_after_upstreams",
             [](Config& c) {
               c.upstreams = {upstream("a", "", {})};
               c.guard.mode = "x";
             },
             "upstreams[a] url must not be empty"},
        Rule{"pricing_entries", [](Config& c) { c.pricing = {{"a", 3, 15, 0.3, 3.75}, {"b", 0, 0, {}, {}}}; }, nullptr},
        Rule{"pricing_empty_model", [](Config& c) { c.pricing = {{"a", 1, 1, {}, {}}, {"", 1, 1, {}, {}}}; },
             "pricing[1] model must not be empty"},
        Rule{"pricing_model_twice", [](Config& c) { c.pricing = {{"a", 1, 1, {}, {}}, {"a", 2, 2, {}, {}}}; },
             "pricing: model \"a\" is priced twice"},
        Rule{"pricing_negative_output", [](Config& c) { c.pricing = {{"a", 1, -2, {}, {}}}; },
             "pricing[\"a\"].output must be a price per million tokens, 0 or more, not -2"},
        Rule{"pricing_infinite_cache_read",
             [](Config& c) { c.pricing = {{"a", 1, 1, std::numeric_limits<double>::infinity(), {}}}; },
             "pricing[\"a\"].cache_read must be a price per million tokens, 0 or more, not inf"},
        Rule{"pricing_nan_cache_write", [](Config& c) { c.pricing = {{"a", 1, 1, {}, std::nan("")}}; },
             "pricing[\"a\"].cache_write must be a price per million tokens, 0 or more, not nan"},
        Rule{"clients_each_way_to_a_key",
             [](Config& c) {
               c.server.clients = {client("alice", std::nullopt, kDigestA), client("bob", "BOB_KEY", std::nullopt, 1)};
             },
             nullptr},
        Rule{"client_digest_upper_case", [](Config& c) { c.server.clients = {client("a", std::nullopt, kDigestAUpper)}; },
             nullptr},
        Rule{"client_empty_name", [](Config& c) { c.server.clients = {client("", "K", std::nullopt)}; },
             "server.clients[0] name must not be empty"},
        Rule{"client_named_twice",
             [](Config& c) { c.server.clients = {client("alice", "K1", std::nullopt), client("alice", "K2", std::nullopt)}; },
             "server.clients: client \"alice\" is named twice"},
        Rule{"client_without_key", [](Config& c) { c.server.clients = {client("alice", std::nullopt, std::nullopt)}; },
             "server.clients[alice] must set exactly one of key_env and key_sha256"},
        Rule{"client_with_both_keys", [](Config& c) { c.server.clients = {client("alice", "K", kDigestA)}; },
             "server.clients[alice] must set exactly one of key_env and key_sha256"},
        Rule{"digest_63_digits",
             [](Config& c) { c.server.clients = {client("alice", std::nullopt, std::string(kDigestA).substr(1))}; },
             "server.clients[alice] key_sha256 must be 64 hex digits, the SHA-256 of the key (what is written there is "
             "not shown)"},
        Rule{"digest_65_digits",
             [](Config& c) { c.server.clients = {client("alice", std::nullopt, std::string(kDigestA) + "0")}; },
             "server.clients[alice] key_sha256 must be 64 hex digits, the SHA-256 of the key (what is written there is "
             "not shown)"},
        Rule{"digest_not_hex",
             [](Config& c) {
               std::string digest = kDigestA;
               digest[10] = 'g';
               c.server.clients = {client("alice", std::nullopt, digest)};
             },
             "server.clients[alice] key_sha256 must be 64 hex digits, the SHA-256 of the key (what is written there is "
             "not shown)"},
        Rule{"digest_is_a_key_pasted",
             [](Config& c) { c.server.clients = {client("alice", std::nullopt, "sk-proj-0123456789abcdef")}; },
             "server.clients[alice] key_sha256 must be 64 hex digits, the SHA-256 of the key (what is written there is "
             "not shown)"},
        Rule{"two_clients_one_digest_in_either_case",
             [](Config& c) {
               c.server.clients = {client("alice", std::nullopt, kDigestA), client("bob", "K", std::nullopt),
                                   client("carol", std::nullopt, kDigestAUpper)};
             },
             "server.clients[carol] has the same key as server.clients[alice]; each client needs a key of its own"},
        Rule{"daily_tokens_zero", [](Config& c) { c.server.clients = {client("alice", "K", std::nullopt, 0)}; },
             "server.clients[alice] daily_tokens must be a positive integer, not 0"},
        Rule{"daily_tokens_one", [](Config& c) { c.server.clients = {client("alice", "K", std::nullopt, 1)}; }, nullptr},
        Rule{"nothing_else_is_checked",
             [](Config& c) {
               c.server.upstream_url = "http://not a url";
               c.logging.level = "loud";
               c.llm.max_context = 0;
             },
             nullptr}), by_name);

// The variable api_key_env names is read at start-up; its name is shown only when it is written
// as a variable's name, since a key put in its place would be "not set" too.
TEST(ReadEnvKeys, NamesTheVariableOnlyWhenItIsWrittenAsOne) {
  ::setenv("KV_VALIDATE_EMPTY", "", 1);
  ::unsetenv("KV_VALIDATE_UNSET");
  struct Case {
    const char* variable;
    const char* message;
  };
  const Case cases[] = {
      {"KV_VALIDATE_UNSET", "upstreams[a] api_key_env: environment variable KV_VALIDATE_UNSET is not set"},
      {"KV_VALIDATE_EMPTY", "upstreams[a] api_key_env: environment variable KV_VALIDATE_EMPTY is empty"},
      {"sk-proj-0123456789abcdef",
       "upstreams[a] api_key_env: the environment variable it names is not set (the name is not shown: api_key_env "
       "takes a variable's name, written in capital letters, digits and _, never the key)"},
      {"0123456789ABCDEF0123", "upstreams[a] api_key_env: the environment variable it names is not set (the name is "
                               "not shown: api_key_env takes a variable's name, written in capital letters, digits "
                               "and _, never the key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    Config config;
    config.upstreams = {upstream("a", "http://u", {})};
    config.upstreams[0].api_key_env = c.variable;
    auto result = config.read_env_keys();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
  }
  ::unsetenv("KV_VALIDATE_EMPTY");
}

// A client's key_env is read into the digest of its value; keys that turn out the same, between
// two variables or a variable and a written digest, are refused naming both entries.
TEST(ReadEnvKeys, ClientKeysBecomeDigestsAndMustDiffer) {
  ::setenv("KV_CLIENT_TEST", "test", 1);
  ::setenv("KV_CLIENT_OTHER", "other", 1);
  ::setenv("KV_CLIENT_TEST_AGAIN", "test", 1);
  struct Case {
    const char* name;
    std::vector<ClientConfig> clients;
    const char* message;  // nullptr: read
  };
  const Case cases[] = {
      {"read", {client("alice", "KV_CLIENT_TEST", std::nullopt), client("bob", "KV_CLIENT_OTHER", std::nullopt)}, nullptr},
      {"two_variables_one_key",
       {client("alice", "KV_CLIENT_TEST", std::nullopt), client("bob", "KV_CLIENT_TEST_AGAIN", std::nullopt)},
       "server.clients[bob] has the same key as server.clients[alice]; each client needs a key of its own"},
      {"variable_repeats_a_digest",
       {client("alice", std::nullopt, kDigestAUpper), client("bob", "KV_CLIENT_TEST", std::nullopt)},
       "server.clients[bob] has the same key as server.clients[alice]; each client needs a key of its own"},
      {"variable_unset", {client("alice", "KV_CLIENT_UNSET", std::nullopt)},
       "server.clients[alice] key_env: environment variable KV_CLIENT_UNSET is not set"},
      {"key_in_place_of_the_name", {client("alice", "sk-proj-0123456789abcdef", std::nullopt)},
       "server.clients[alice] key_env: the environment variable it names is not set (the name is not shown: key_env "
       "takes a variable's name, written in capital letters, digits and _, never the key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.server.clients = c.clients;
    auto result = config.read_env_keys();
    if (c.message != nullptr) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().debug();
    EXPECT_EQ(config.server.clients[0].key_sha256, std::optional<std::string>(kDigestA));
    EXPECT_EQ(config.server.clients[1].key_sha256,
              std::optional<std::string>("d9298a10d1b0735837dc4bd85dac641b0f3cef27a47e5d53a54f2f3f5b2fcffa"));
  }
  ::unsetenv("KV_CLIENT_TEST");
  ::unsetenv("KV_CLIENT_OTHER");
  ::unsetenv("KV_CLIENT_TEST_AGAIN");
}

}  // namespace
}  // namespace korvalin
