// Decoding YAML text into Config: defaults, per-type acceptance, the two passes, and the exact
// messages (with positions) of every decoding failure.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"

namespace korvalin {
namespace {

const auto by_name = [](const auto& info) { return std::string(info.param.name); };

struct Accepted {
  const char* name;
  std::string yaml;
  // Turns the defaults into the expected record.
  std::function<void(Config&)> expect;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class DecodeAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(DecodeAccepted, GivesExactlyTheExpectedRecord) {
  const Accepted& c = GetParam();
  auto decoded = Config::from_yaml(c.yaml);
  ASSERT_TRUE(decoded.ok()) << decoded.error().debug();
  Config expected;
  c.expect(expected);
  EXPECT_TRUE(*decoded == expected);
  // Field-level detail for a failing comparison.
  EXPECT_EQ(decoded->llm.model, expected.llm.model);
  EXPECT_EQ(decoded->server.bind, expected.server.bind);
  EXPECT_EQ(decoded->tool_execution.require_confirmation_for, expected.tool_execution.require_confirmation_for);
  EXPECT_EQ(decoded->upstreams.size(), expected.upstreams.size());
}

const auto no_change = [](Config&) {};

INSTANTIATE_TEST_SUITE_P(
    Defaults, DecodeAccepted,
    ::testing::Values(
        Accepted{"empty_mapping", "{}", no_change},
        Accepted{"empty_text", "", no_change},
        Accepted{"comments_only", "# nothing here\n", no_change},
        Accepted{"null_top_level", "~\n", no_change},
        Accepted{"explicit_empty_document", "---\n", no_change},
        Accepted{"null_routing_keeps_fast_intents", "routing:\n", no_change},
        Accepted{"null_section_tilde", "server: ~\nllm: null\n", no_change},
        Accepted{"misspelled_section_is_skipped", "Server:\n  bind: ''\n", no_change},
        Accepted{"null_upstreams", "upstreams:\n", no_change},
        Accepted{"unknown_keys_everywhere",
                 "extra: {a: [1, {b: c}]}\nserver:\n  nope: [[1]]\nllm:\n  ? [complex, key]\n  : 1\n",
                 no_change},
        Accepted{"repeated_unknown_key", "foo: 1\nfoo: 2\n", no_change}), by_name);

INSTANTIATE_TEST_SUITE_P(
    ToolExecutionDefault, DecodeAccepted,
    ::testing::Values(
        Accepted{"section_absent_keeps_rm", "server: {}\n", no_change},
        Accepted{"section_with_enabled_only_has_empty_list", "tool_execution:\n  enabled: false\n",
                 [](Config& c) {
                   c.tool_execution.enabled = false;
                   c.tool_execution.require_confirmation_for.clear();
                 }},
        Accepted{"null_section_has_empty_list", "tool_execution:\n",
                 [](Config& c) { c.tool_execution.require_confirmation_for.clear(); }},
        Accepted{"list_given", "tool_execution: {require_confirmation_for: [rm, dd]}\n",
                 [](Config& c) { c.tool_execution.require_confirmation_for = {"rm", "dd"}; }}), by_name);

INSTANTIATE_TEST_SUITE_P(
    TextValues, DecodeAccepted,
    ::testing::Values(
        Accepted{"model_and_unknown_key", "llm:\n  model: tiny\n  colour: blue\n",
                 [](Config& c) { c.llm.model = "tiny"; }},
        Accepted{"unquoted_number_is_text", "llm:\n  model: 123\n", [](Config& c) { c.llm.model = "123"; }},
        Accepted{"number_text_as_written", "llm:\n  model: 0x1F\n", [](Config& c) { c.llm.model = "0x1F"; }},
        Accepted{"fraction_text_as_written", "llm:\n  model: 1.50\n", [](Config& c) { c.llm.model = "1.50"; }},
        Accepted{"boolean_word_is_text", "llm:\n  model: true\n", [](Config& c) { c.llm.model = "true"; }},
        Accepted{"tilde_is_text", "llm:\n  model: ~\n", [](Config& c) { c.llm.model = "~"; }},
        Accepted{"key_without_value_is_empty_text", "server:\n  bind:\n", [](Config& c) { c.server.bind = ""; }},
        // Read without fy_token_get_text(), which leaks for this scalar (caught by the sanitizer build).
        Accepted{"single_quoted_many_escapes", "llm:\n  model: '" + std::string(64, '\'') + "'\n",
                 [](Config& c) { c.llm.model = std::string(32, '\''); }},
        Accepted{"single_quoted_folding", "llm:\n  model: 'it''s\n    folded  \n\n    twice '\n",
                 [](Config& c) { c.llm.model = "it's folded\ntwice "; }},
        Accepted{"single_quoted_break_before_quote", "llm:\n  model: 'a\n    '\n", [](Config& c) { c.llm.model = "a "; }},
        Accepted{"single_quoted_crlf", "llm:\r\n  model: 'a\r\n   b'\r\n", [](Config& c) { c.llm.model = "a b"; }},
        Accepted{"single_quoted_after_bom", "\xef\xbb\xbfllm: {model: 'x''y'}", [](Config& c) { c.llm.model = "x'y"; }},
        Accepted{"single_quoted", "server:\n  bind: '0.0.0.0:1'\n", [](Config& c) { c.server.bind = "0.0.0.0:1"; }},
        Accepted{"double_quoted_escapes", "llm:\n  model: \"a\\tb\\u00e9\"\n",
                 [](Config& c) { c.llm.model = "a\tb\xc3\xa9"; }},
        Accepted{"literal_block", "llm:\n  model: |\n    two\n    lines\n",
                 [](Config& c) { c.llm.model = "two\nlines\n"; }},
        Accepted{"multi_line_plain", "llm:\n  model: one\n    two\n", [](Config& c) { c.llm.model = "one two"; }},
        Accepted{"quoted_key_matches", "\"llm\":\n  'model': q\n", [](Config& c) { c.llm.model = "q"; }},
        Accepted{"flow_top_level", "{server: {bind: \"[::1]:9\"}}", [](Config& c) { c.server.bind = "[::1]:9"; }},
        Accepted{"utf8_bom", "\xef\xbb\xbfllm: {model: m}\n", [](Config& c) { c.llm.model = "m"; }}), by_name);

INSTANTIATE_TEST_SUITE_P(
    OptionalAndLists, DecodeAccepted,
    ::testing::Values(
        Accepted{"file_given", "logging:\n  file: logs/k.log\n", [](Config& c) { c.logging.file = "logs/k.log"; }},
        Accepted{"file_empty_is_absent", "logging:\n  file:\n", no_change},
        Accepted{"file_null_is_absent", "logging:\n  file: null\n", no_change},
        Accepted{"file_quoted_null_is_text", "logging:\n  file: 'null'\n", [](Config& c) { c.logging.file = "null"; }},
        Accepted{"access_log_on", "logging:\n  access_log: true\n", [](Config& c) { c.logging.access_log = true; }},
        Accepted{"list_empty_value", "image_pipeline:\n  allowed_extensions:\n",
                 [](Config& c) { c.image_pipeline.allowed_extensions.clear(); }},
        Accepted{"list_null", "image_pipeline:\n  allowed_extensions: ~\n",
                 [](Config& c) { c.image_pipeline.allowed_extensions.clear(); }},
        Accepted{"list_empty_flow", "routing:\n  fast_local_intents: []\n",
                 [](Config& c) { c.routing.fast_local_intents.clear(); }},
        Accepted{"list_items_as_written_duplicates_kept", "routing:\n  fast_local_intents: [1, true, ~, a, a]\n",
                 [](Config& c) { c.routing.fast_local_intents = {"1", "true", "~", "a", "a"}; }},
        Accepted{"list_block_style", "routing:\n  local_only_intents:\n    - B\n    - A\n",
                 [](Config& c) { c.routing.local_only_intents = {"B", "A"}; }}), by_name);

INSTANTIATE_TEST_SUITE_P(
    Numbers, DecodeAccepted,
    ::testing::Values(
        Accepted{"shutdown_grace", "server: {shutdown_grace_secs: 30}",
                 [](Config& c) { c.server.shutdown_grace_secs = 30; }},
        Accepted{"workers", "server: {workers: 3}", [](Config& c) { c.server.workers = 3; }},
        Accepted{"u64_max", "llm: {max_context: 18446744073709551615}",
                 [](Config& c) { c.llm.max_context = 18446744073709551615ull; }},
        Accepted{"hex_and_octal", "llm: {max_context: 0x10, timeout_secs: 0o17}",
                 [](Config& c) {
                   c.llm.max_context = 16;
                   c.llm.timeout_secs = 15;
                 }},
        Accepted{"plus_sign_and_minus_zero", "llm: {max_context: +5, timeout_secs: -0}",
                 [](Config& c) {
                   c.llm.max_context = 5;
                   c.llm.timeout_secs = 0;
                 }},
        Accepted{"u8_bounds", "image_pipeline: {jpeg_quality: 255}",
                 [](Config& c) { c.image_pipeline.jpeg_quality = 255; }},
        Accepted{"jpeg_quality_zero_decodes", "image_pipeline: {jpeg_quality: 0}",
                 [](Config& c) { c.image_pipeline.jpeg_quality = 0; }},
        Accepted{"u32_max", "llm: {top_k: 4294967295}", [](Config& c) { c.llm.top_k = 4294967295u; }},
        Accepted{"integer_for_float", "routing:\n  confidence_threshold: 1\n",
                 [](Config& c) { c.routing.confidence_threshold = 1.0f; }},
        Accepted{"negative_integer_for_float", "llm: {temperature: -2}", [](Config& c) { c.llm.temperature = -2.0f; }},
        Accepted{"local_model_aliases", "llm: {aliases: [\"claude-*-haiku-*\", gpt-4.1-nano], keep_model_name: true}",
                 [](Config& c) {
                   c.llm.aliases = {"claude-*-haiku-*", "gpt-4.1-nano"};
                   c.llm.keep_model_name = true;
                 }},
        Accepted{"local_messages_native", "llm: {messages: native}", [](Config& c) { c.llm.messages = "native"; }},
        Accepted{"float_forms", "llm: {temperature: .5, top_p: 1e-3, repeat_penalty: 2.}",
                 [](Config& c) {
                   c.llm.temperature = 0.5f;
                   c.llm.top_p = 0.001f;
                   c.llm.repeat_penalty = 2.0f;
                 }},
        Accepted{"float_nearest_single", "cache: {similarity_threshold: 0.92}",
                 [](Config& c) { c.cache.similarity_threshold = 0.92f; }},
        Accepted{"booleans_core_schema", "cache: {enabled: False, image_hash_cache: TRUE}",
                 [](Config& c) {
                   c.cache.enabled = false;
                   c.cache.image_hash_cache = true;
                 }}), by_name);

INSTANTIATE_TEST_SUITE_P(
    Upstreams, DecodeAccepted,
    ::testing::Values(
        Accepted{"entries_in_order",
                 "upstreams:\n"
                 "  - name: b\n    url: https://b/v1\n    api_key: 12345\n    user_agent: ua/1\n"
                 "    models: [m1, m2]\n    weight: 3\n"
                 "  - name: a\n    url: https://a/v1\n",
                 [](Config& c) {
                   c.upstreams = {{"b", "https://b/v1", "12345", "ua/1", {"m1", "m2"}, {}},
                                  {"a", "https://a/v1", std::nullopt, std::nullopt, {}, {}}};
                 }},
        Accepted{"api_key_null_is_absent", "upstreams: [{name: n, url: u, api_key: ~, models: ~}]",
                 [](Config& c) { c.upstreams = {{"n", "u", std::nullopt, std::nullopt, {}, {}}}; }},
        Accepted{"empty_name_and_url_decode", "upstreams: [{name: , url: }]",
                 [](Config& c) { c.upstreams = {{"", "", std::nullopt, std::nullopt, {}, {}}}; }},
        // The value is checked by validation, which names the entry.
        Accepted{"api_and_stream_usage", "upstreams: [{name: n, url: u, api: anthropic, stream_usage: false}]",
                 [](Config& c) {
                   UpstreamConfig entry{"n", "u", std::nullopt, std::nullopt, {}, {}};
                   entry.api = "anthropic";
                   entry.stream_usage = false;
                   c.upstreams = {entry};
                 }}), by_name);

INSTANTIATE_TEST_SUITE_P(
    Guard, DecodeAccepted,
    ::testing::Values(
        Accepted{"guard_defaults", "guard:\n", no_change},
        Accepted{"guard_every_key",
                 "guard:\n  mode: block\n  allow: [sk-test-fixture, 're:^AKIA.*TEST$']\n"
                 "  rules:\n    - name: acme-token\n      pattern: 'acme_[a-z0-9]{32}'\n      keywords: [acme]\n"
                 "    - {name: internal, pattern: 'int-[0-9]{12}'}\n"
                 "  disable: [jwt]\n",
                 [](Config& c) {
                   c.guard.mode = "block";
                   c.guard.allow = {"sk-test-fixture", "re:^AKIA.*TEST$"};
                   c.guard.rules = {{"acme-token", "acme_[a-z0-9]{32}", {"acme"}}, {"internal", "int-[0-9]{12}", {}}};
                   c.guard.disable = {"jwt"};
                 }},
        Accepted{"guard_null_lists", "guard: {allow: ~, rules: ~, disable: ~}", no_change}), by_name);

INSTANTIATE_TEST_SUITE_P(
    Pricing, DecodeAccepted,
    ::testing::Values(
        Accepted{"pricing_null", "pricing: ~\n", no_change},
        Accepted{"pricing_entries",
                 "pricing:\n  - {model: claude-sonnet-4, input: 3, output: 15, cache_read: 0.3, cache_write: 3.75}\n"
                 "  - {model: gpt-4.1-mini, input: 0.4, output: 1.6}\n",
                 [](Config& c) {
                   c.pricing = {{"claude-sonnet-4", 3, 15, 0.3, 3.75}, {"gpt-4.1-mini", 0.4, 1.6, std::nullopt, std::nullopt}};
                 }}), by_name);

INSTANTIATE_TEST_SUITE_P(
    Clients, DecodeAccepted,
    ::testing::Values(
        Accepted{"clients_null", "server: {clients: ~}\n", no_change},
        Accepted{"clients_every_key",
                 "server:\n  open_service_routes: true\n  clients:\n"
                 "    - {name: alice, key_env: ALICE_KEY, daily_tokens: 100000}\n"
                 "    - {name: bob, key_sha256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08}\n"
                 "    - {name: carol, key_env: CAROL_KEY, daily_tokens: ~}\n",
                 [](Config& c) {
                   c.server.open_service_routes = true;
                   c.server.clients = {
                       {"alice", "ALICE_KEY", std::nullopt, 100000},
                       {"bob", std::nullopt, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                        std::nullopt},
                       {"carol", "CAROL_KEY", std::nullopt, std::nullopt}};
                 }}), by_name);

INSTANTIATE_TEST_SUITE_P(
    AnchorsAndMerges, DecodeAccepted,
    ::testing::Values(
        Accepted{"alias_to_scalar", "name: &m qwen\nllm: {model: *m}\n", [](Config& c) { c.llm.model = "qwen"; }},
        Accepted{"alias_to_list", "x: &l [a, b]\nrouting: {fast_local_intents: *l, local_only_intents: *l}\n",
                 [](Config& c) {
                   c.routing.fast_local_intents = {"a", "b"};
                   c.routing.local_only_intents = {"a", "b"};
                 }},
        Accepted{"alias_to_section", "common: &c {bind: 'h:1'}\nserver: *c\n",
                 [](Config& c) { c.server.bind = "h:1"; }},
        Accepted{"merge_own_keys_win",
                 "base: &b {model: m1, max_context: 100}\nllm:\n  <<: *b\n  model: m2\n",
                 [](Config& c) {
                   c.llm.model = "m2";
                   c.llm.max_context = 100;
                 }},
        Accepted{"merge_list_earlier_wins",
                 "a: &a {model: from_a}\nb: &b {model: from_b, top_k: 7}\nllm:\n  <<: [*a, *b]\n",
                 [](Config& c) {
                   c.llm.model = "from_a";
                   c.llm.top_k = 7;
                 }},
        Accepted{"merge_into_upstream_entry",
                 "u: &u {url: 'https://x/v1', models: [m]}\nupstreams:\n  - <<: *u\n    name: x\n",
                 [](Config& c) { c.upstreams = {{"x", "https://x/v1", std::nullopt, std::nullopt, {"m"}, {}}}; }},
        // A merge key in a part that is never decoded does not force the typed pass.
        Accepted{"merge_outside_known_keys_keeps_text_rule",
                 "a: &a {x: 1}\nextra: {<<: *a}\nllm: {model: 42}\n", [](Config& c) { c.llm.model = "42"; }},
        Accepted{"alias_bomb_under_unknown_key",
                 "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n"
                 "a1: &a1 [*a0, *a0, *a0, *a0, *a0, *a0, *a0, *a0, *a0, *a0]\n"
                 "a2: &a2 [*a1, *a1, *a1, *a1, *a1, *a1, *a1, *a1, *a1, *a1]\n"
                 "a3: &a3 [*a2, *a2, *a2, *a2, *a2, *a2, *a2, *a2, *a2, *a2]\n"
                 "a4: &a4 [*a3, *a3, *a3, *a3, *a3, *a3, *a3, *a3, *a3, *a3]\n"
                 "a5: &a5 [*a4, *a4, *a4, *a4, *a4, *a4, *a4, *a4, *a4, *a4]\n"
                 "a6: &a6 [*a5, *a5, *a5, *a5, *a5, *a5, *a5, *a5, *a5, *a5]\n"
                 "a7: &a7 [*a6, *a6, *a6, *a6, *a6, *a6, *a6, *a6, *a6, *a6]\n"
                 "a8: &a8 [*a7, *a7, *a7, *a7, *a7, *a7, *a7, *a7, *a7, *a7]\n"
                 "a9: &a9 [*a8, *a8, *a8, *a8, *a8, *a8, *a8, *a8, *a8, *a8]\n",
                 no_change},
        Accepted{"nesting_at_the_limit", "a: " + std::string(63, '[') + std::string(63, ']') + "\n", no_change}), by_name);

struct Refused {
  const char* name;
  std::string yaml;
  const char* message;  // the Parse payload
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class DecodeRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(DecodeRefused, FailsWithTheExactMessage) {
  const Refused& c = GetParam();
  auto decoded = Config::from_yaml(c.yaml);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind, ConfigError::Kind::Parse);
  EXPECT_EQ(decoded.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Integers, DecodeRefused,
    ::testing::Values(
        Refused{"fraction", "llm:\n  max_context: 30.0\n",
                "invalid type: floating point `30.0`, expected u64 at line 2 column 16"},
        Refused{"fraction_half", "llm: {max_context: 2.5}", "invalid type: floating point `2.5`, expected u64 at line 1 column 20"},
        Refused{"exponent", "llm: {max_context: 1e3}",
                "invalid type: floating point `1000.0`, expected u64 at line 1 column 20"},
        Refused{"quoted_number", "llm:\n  max_context: \"30\"\n",
                "invalid type: string \"30\", expected u64 at line 2 column 16"},
        Refused{"word", "llm:\n  max_context: abc\n", "invalid type: string \"abc\", expected u64 at line 2 column 16"},
        Refused{"negative", "llm:\n  max_context: -1\n", "invalid value: integer `-1`, expected u64 at line 2 column 16"},
        Refused{"workers_negative", "server: {workers: -2}", "invalid value: integer `-2`, expected u32 at line 1 column 19"},
        Refused{"u8_out_of_range", "image_pipeline:\n  jpeg_quality: 300\n",
                "invalid value: integer `300`, expected u8 at line 2 column 17"},
        Refused{"u8_hex_out_of_range", "image_pipeline: {jpeg_quality: 0x100}",
                "invalid value: integer `256`, expected u8 at line 1 column 32"},
        Refused{"u32_out_of_range", "llm: {top_k: 4294967296}",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 14"},
        Refused{"u64_out_of_range", "llm: {max_context: 18446744073709551616}",
                "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
        Refused{"boolean", "llm: {max_context: true}", "invalid type: boolean `true`, expected u64 at line 1 column 20"},
        Refused{"no_value", "llm:\n  max_context:\n", "invalid type: unit value, expected u64 at line 2 column 3"},
        Refused{"sequence", "llm: {max_context: [1]}", "invalid type: sequence, expected u64 at line 1 column 20"},
        Refused{"tagged_string", "llm: {max_context: !!str 5}",
                "invalid type: string \"5\", expected u64 at line 1 column 26"}), by_name);

INSTANTIATE_TEST_SUITE_P(
    Pricing, DecodeRefused,
    ::testing::Values(
        Refused{"pricing_not_a_list", "pricing: {model: m}", "invalid type: map, expected a sequence at line 1 column 10"},
        Refused{"pricing_missing_output", "pricing:\n  - {model: m, input: 1}\n",
                "missing field `output` at line 2 column 5"},
        Refused{"pricing_price_as_text", "pricing:\n  - {model: m, input: '1', output: 2}\n",
                "invalid type: string \"1\", expected f64 at line 2 column 23"}), by_name);

INSTANTIATE_TEST_SUITE_P(
    OtherTypes, DecodeRefused,
    ::testing::Values(
        Refused{"float_quoted", "llm: {temperature: '0.5'}", "invalid type: string \"0.5\", expected f32 at line 1 column 20"},
        Refused{"float_null", "llm: {temperature: ~}", "invalid type: unit value, expected f32 at line 1 column 20"},
        Refused{"bool_yes", "cache: {enabled: yes}", "invalid type: string \"yes\", expected a boolean at line 1 column 18"},
        Refused{"bool_quoted", "cache: {enabled: \"true\"}",
                "invalid type: string \"true\", expected a boolean at line 1 column 18"},
        Refused{"bool_number", "cache: {enabled: 1}", "invalid type: integer `1`, expected a boolean at line 1 column 18"},
        Refused{"text_sequence", "server: {bind: [a]}", "invalid type: sequence, expected a string at line 1 column 16"},
        Refused{"text_map", "server:\n  bind:\n    a: 1\n", "invalid type: map, expected a string at line 3 column 5"},
        Refused{"optional_text_sequence", "logging: {file: []}", "invalid type: sequence, expected a string at line 1 column 17"},
        Refused{"list_scalar", "routing: {fast_local_intents: SHELL}",
                "invalid type: string \"SHELL\", expected a sequence at line 1 column 31"},
        Refused{"list_nested", "routing: {fast_local_intents: [[a]]}",
                "invalid type: sequence, expected a string at line 1 column 32"},
        Refused{"section_scalar", "server: 5", "invalid type: integer `5`, expected struct ServerConfig at line 1 column 9"},
        Refused{"section_quoted_empty", "server: ''", "invalid type: string \"\", expected struct ServerConfig at line 1 column 9"},
        Refused{"section_sequence", "tool_execution: [a]",
                "invalid type: sequence, expected struct ToolExecutionConfig at line 1 column 17"},
        Refused{"top_level_sequence", "- a\n", "invalid type: sequence, expected struct Config at line 1 column 1"},
        Refused{"top_level_scalar", "hello\n", "invalid type: string \"hello\", expected struct Config at line 1 column 1"},
        Refused{"upstreams_map", "upstreams: {a: 1}", "invalid type: map, expected a sequence at line 1 column 12"},
        Refused{"upstream_entry_scalar", "upstreams: [x]",
                "invalid type: string \"x\", expected struct UpstreamConfig at line 1 column 13"},
        Refused{"stream_usage_text", "upstreams: [{name: n, url: u, stream_usage: 'no'}]",
                "invalid type: string \"no\", expected a boolean at line 1 column 45"},
        Refused{"guard_scalar", "guard: redact", "invalid type: string \"redact\", expected struct GuardConfig at line 1 column 8"},
        Refused{"guard_rules_map", "guard: {rules: {name: a}}", "invalid type: map, expected a sequence at line 1 column 16"},
        Refused{"guard_rule_without_pattern", "guard:\n  rules:\n    - name: a\n",
                "missing field `pattern` at line 3 column 7"},
        Refused{"guard_rule_without_name", "guard: {rules: [{pattern: x}]}", "missing field `name` at line 1 column 17"},
        Refused{"guard_mode_sequence", "guard: {mode: [block]}", "invalid type: sequence, expected a string at line 1 column 15"},
        Refused{"guard_allow_scalar", "guard: {allow: AKIA}",
                "invalid type: string \"AKIA\", expected a sequence at line 1 column 16"}), by_name);

// A key pasted where another value goes is never echoed: a string longer than any key's shortest
// is described by its size.
INSTANTIATE_TEST_SUITE_P(
    PastedKeys, DecodeRefused,
    ::testing::Values(
        Refused{"sixteen_bytes_shown", "llm: {max_context: abcdefghijklmnop}",
                "invalid type: string \"abcdefghijklmnop\", expected u64 at line 1 column 20"},
        Refused{"seventeen_bytes_not", "llm: {max_context: abcdefghijklmnopq}",
                "invalid type: string of 17 bytes (not shown), expected u64 at line 1 column 20"},
        Refused{"in_a_number", "server:\n  upstream_timeout_secs: sk-proj-0123456789abcdefABCDEF\n",
                "invalid type: string of 30 bytes (not shown), expected u64 at line 2 column 26"},
        Refused{"in_a_list", "upstreams: [{name: n, url: u, models: \"sk-ant-api03-0123456789abcdef\"}]",
                "invalid type: string of 29 bytes (not shown), expected a sequence at line 1 column 39"},
        Refused{"in_a_switch", "upstreams: [{name: n, url: u, stream_usage: sk-or-v1-0123456789abcdef}]",
                "invalid type: string of 25 bytes (not shown), expected a boolean at line 1 column 45"},
        Refused{"in_a_section", "llm: gsk_0123456789abcdefghij",
                "invalid type: string of 24 bytes (not shown), expected struct LlmConfig at line 1 column 6"}), by_name);

INSTANTIATE_TEST_SUITE_P(
    KeysAndFields, DecodeRefused,
    ::testing::Values(
        Refused{"duplicate_in_section", "server:\n  bind: a\n  bind: b\n", "duplicate field `bind` at line 3 column 3"},
        Refused{"duplicate_section", "llm: {}\nllm: {}\n", "duplicate field `llm` at line 2 column 1"},
        Refused{"duplicate_in_upstream", "upstreams: [{name: a, url: b, name: c}]",
                "duplicate field `name` at line 1 column 31"},
        Refused{"missing_name", "upstreams:\n  - url: http://x\n", "missing field `name` at line 2 column 5"},
        Refused{"missing_url", "upstreams:\n  - name: a\n", "missing field `url` at line 2 column 5"},
        Refused{"missing_both_reports_name", "upstreams:\n  - api_key: k\n", "missing field `name` at line 2 column 5"},
        Refused{"empty_entry", "upstreams: [{}]", "missing field `name` at line 1 column 13"},
        Refused{"null_entry", "upstreams: [~]", "missing field `name` at line 1 column 13"},
        // Errors are reported in document order: the first broken key wins.
        Refused{"first_error_wins", "llm: {max_context: x, top_k: y}",
                "invalid type: string \"x\", expected u64 at line 1 column 20"}), by_name);

INSTANTIATE_TEST_SUITE_P(
    SecondPass, DecodeRefused,
    ::testing::Values(
        // With a merge key the typed pass decides: an unquoted number is no text there.
        Refused{"merge_then_number_for_text", "b: &b {top_k: 1}\nllm:\n  <<: *b\n  model: 123\n",
                "invalid type: integer `123`, expected a string at line 4 column 10"},
        Refused{"merge_then_empty_text", "b: &b {}\nserver:\n  <<: *b\n  bind:\n",
                "invalid type: unit value, expected a string at line 4 column 3"},
        // The first pass fails on max_context; the second pass, which is final, stops earlier
        // at the unquoted number given for bind.
        Refused{"second_pass_reports_its_own_first_error", "server: {bind: 8080}\nllm: {max_context: 1.5}\n",
                "invalid type: integer `8080`, expected a string at line 1 column 16"},
        Refused{"invalid_merge_value", "llm: {<<: 5}", "invalid merge key value at line 1 column 11"},
        Refused{"invalid_merge_item", "llm: {<<: [x]}", "invalid merge key value at line 1 column 12"}), by_name);

// A daily_tokens that is no positive integer is refused naming the entry, whichever key comes
// first in it; a long value is not repeated (it may be a key pasted into the wrong place).
INSTANTIATE_TEST_SUITE_P(
    Clients, DecodeRefused,
    ::testing::Values(
        Refused{"daily_tokens_zero", "server: {clients: [{name: alice, key_env: K, daily_tokens: 0}]}",
                "server.clients[alice] daily_tokens must be a positive integer, not integer `0` at line 1 column 60"},
        Refused{"daily_tokens_negative", "server: {clients: [{daily_tokens: -5, name: alice, key_env: K}]}",
                "server.clients[alice] daily_tokens must be a positive integer, not integer `-5` at line 1 column 35"},
        Refused{"daily_tokens_fraction", "server: {clients: [{name: bob, key_env: K, daily_tokens: 1.5}]}",
                "server.clients[bob] daily_tokens must be a positive integer, not floating point `1.5` at line 1 "
                "column 58"},
        Refused{"daily_tokens_text", "server: {clients: [{name: bob, key_env: K, daily_tokens: lots}]}",
                "server.clients[bob] daily_tokens must be a positive integer, not string \"lots\" at line 1 column 58"},
        Refused{"daily_tokens_key_pasted",
                "server: {clients: [{name: bob, key_env: K, daily_tokens: sk-proj-0123456789abcdef}]}",
                "server.clients[bob] daily_tokens must be a positive integer, not a value of 24 bytes (not shown) at "
                "line 1 column 58"},
        Refused{"daily_tokens_list", "server: {clients: [{name: bob, key_env: K, daily_tokens: [1]}]}",
                "server.clients[bob] daily_tokens must be a positive integer, not a sequence at line 1 column 58"},
        Refused{"client_without_name", "server: {clients: [{key_env: K}]}",
                "missing field `name` at line 1 column 20"}), by_name);

INSTANTIATE_TEST_SUITE_P(
    Reader, DecodeRefused,
    ::testing::Values(
        Refused{"two_documents", "server: {}\n---\nllm: {}\n",
                "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
        Refused{"unclosed_flow", "server: [a\n", "flow sequence without a closing bracket at line 2 column 1"},
        Refused{"unclosed_quote", "server: {bind: \"a}\n",
                "double-quoted scalar without closing quote at line 1 column 17"},
        Refused{"tab_indentation", "llm:\n\tmodel: x\n", "tab character may not be used as indentation at line 2 column 1"},
        Refused{"unknown_anchor", "llm: {model: *nope}", "unknown anchor `nope` at line 1 column 14"},
        Refused{"self_referencing_anchor", "a: &a [*a]", "unknown anchor `a` at line 1 column 8"},
        Refused{"nul_byte", std::string("llm: {model: a\0b}", 17), "control character NUL is not allowed at line 1 column 15"},
        Refused{"invalid_utf8", "llm:\n  model: \xc3\x28\n", "invalid UTF-8 at line 2 column 10"},
        Refused{"nesting_beyond_limit", "a: " + std::string(64, '[') + std::string(64, ']') + "\n",
                "recursion limit exceeded: nesting deeper than 64 levels at line 1 column 67"},
        Refused{"deep_unclosed", std::string(100000, '['),
                "recursion limit exceeded: nesting deeper than 64 levels at line 1 column 65"}), by_name);

TEST(DecodeLimits, AliasBombInsideAKnownListFailsOnTheFirstItem) {
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) yaml += (k ? ", *a" : "*a") + std::to_string(i - 1);
    yaml += "]\n";
  }
  yaml += "tool_execution: {allowed_commands: *a9}\n";
  auto decoded = Config::from_yaml(yaml);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message, "invalid type: sequence, expected a string at line 9 column 9");
}

TEST(DecodeLimits, ManyAliasesOfALargeEntryHitTheRepetitionLimit) {
  std::string yaml = "e: &e {name: n, url: u";
  for (int i = 0; i < 1000; ++i) yaml += ", k" + std::to_string(i) + ": 0";
  yaml += "}\nupstreams: [*e";
  for (int i = 0; i < 5000; ++i) yaml += ", *e";
  yaml += "]\n";
  auto decoded = Config::from_yaml(yaml);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind, ConfigError::Kind::Parse);
  EXPECT_NE(decoded.error().message.find("repetition limit exceeded"), std::string::npos) << decoded.error().message;
}

TEST(DecodeLimits, RepeatedMergesHitTheNodeBudget) {
  std::string yaml = "m: &m {k0: 0";
  for (int i = 1; i < 100; ++i) yaml += ", k" + std::to_string(i) + ": 0";
  yaml += "}\nllm:\n  <<: [*m";
  for (int i = 0; i < 2000; ++i) yaml += ", *m";
  yaml += "]\n";
  auto decoded = Config::from_yaml(yaml);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().message.find("document too large"), std::string::npos) << decoded.error().message;
}

TEST(DecodeLimits, AHugeListIsRefusedByTheNodeBudget) {
  std::string yaml = "routing:\n  fast_local_intents:\n";
  for (int i = 0; i < 200000; ++i) yaml += "    - x\n";
  auto decoded = Config::from_yaml(yaml);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().message.find("document too large: more than 100000 nodes"), std::string::npos)
      << decoded.error().message;
}

}  // namespace
}  // namespace korvalin
