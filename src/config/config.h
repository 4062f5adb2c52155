#pragma once
// The configuration record: every setting, with its default, read once at start-up and never
// changed afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.h"
#include "util/result.h"

namespace korvalin {

// The remote endpoint for every model that no upstream lists.
inline constexpr const char* kDefaultUpstreamUrl = "https://api.openai.com/v1";

// More workers than this is a typo, not a machine.
inline constexpr std::uint32_t kMaxWorkers = 1024;

// An hour: a stop that waits longer is no stop.
inline constexpr std::uint64_t kMaxShutdownGraceSecs = 3600;

// A member of a team sharing this proxy: a name for the counts and the key that identifies it.
// Exactly one of key_env and key_sha256 is written; the key itself is never held.
struct ClientConfig {
  std::string name;
  // The name of an environment variable that holds the key; read at start-up into key_sha256.
  std::optional<std::string> key_env;
  // The SHA-256 of the key, 64 hex digits, so that the file holds no usable key.
  std::optional<std::string> key_sha256;
  // Tokens (input and output) the client may use per UTC day on this instance; none: no limit.
  std::optional<std::uint64_t> daily_tokens;

  bool operator==(const ClientConfig&) const = default;
};

struct ServerConfig {
  std::string bind = "127.0.0.1:8080";
  std::string upstream_url = kDefaultUpstreamUrl;
  std::uint64_t upstream_timeout_secs = 120;
  // How long a SIGTERM or SIGINT waits for requests in flight before the process ends; 0 ends
  // it at once.
  std::uint64_t shutdown_grace_secs = 0;
  // Event loops, each on its own thread with its own listening socket, connections and upstream
  // connections. Absent: one per processor the process may run on (its affinity mask).
  std::optional<std::uint32_t> workers;
  bool sanitize_tools = false;
  // Web page origins that may have a configured key spent for them ("*": every origin). An
  // entry without a port allows every port. Requests without Origin are not affected.
  std::vector<std::string> allowed_origins = {"http://localhost",  "http://127.0.0.1",  "http://[::1]",
                                              "https://localhost", "https://127.0.0.1", "https://[::1]"};
  // Host names besides the loopback ones that requests may be addressed to. Absent: checked only
  // on a loopback bind (against DNS rebinding); given: checked whatever the bind.
  std::optional<std::vector<std::string>> allowed_hosts;
  // Given: every request but /health must carry one of these keys (authorization: Bearer, or
  // x-api-key), and calls go upstream with configured keys only.
  std::vector<ClientConfig> clients;
  // /stats, /metrics, the page and its summary are answered without a client key.
  bool open_service_routes = false;

  bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
  std::string endpoint = "http://localhost:8081/v1/chat/completions";
  std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  // Other model names the local server answers as it answers `model`, `*` standing for any run
  // of characters (local_names.h).
  std::vector<std::string> aliases;
  // A local call names the model as the client did, not as `model`.
  bool keep_model_name = false;
  // How a Messages call (and its count_tokens) for the local model reaches the local server:
  // "translate" into chat completions at `endpoint`, or "native", as it came, to the server's
  // own /v1/messages (local_names.h).
  std::string messages = "translate";

  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = {"SHELL", "META"};
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;

  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;

  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = "tesseract";
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  std::vector<std::string> ignored_directories = {"assets", "icons", "images", "img", "static", "public"};

  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = {"ls",  "find", "grep",   "wc",    "cat", "head",
                                               "tail", "git", "dotnet", "cargo", "npm"};
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  // ["rm"] only when the whole section is absent; a section given without this key (or as
  // null) has the empty list.
  std::vector<std::string> require_confirmation_for = {"rm"};

  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = ".cache/korvalin";

  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";
  std::optional<std::string> file;
  bool include_request_id = true;
  // One line per finished request on the korvalin::access target.
  bool access_log = false;

  bool operator==(const LoggingConfig&) const = default;
};

struct UpstreamConfig {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  std::vector<std::string> models;
  // The name of an environment variable that holds the key, read at start-up instead of api_key.
  std::optional<std::string> api_key_env;
  // How the entry takes its key: "openai" (authorization: Bearer) or "anthropic" (x-api-key).
  std::string api = "openai";
  // False for a provider that refuses stream_options: streamed calls to it go without the
  // request for a final usage chunk.
  bool stream_usage = true;

  bool operator==(const UpstreamConfig&) const = default;
};

// A rule of the user's own for the secret guard.
struct GuardRuleConfig {
  std::string name;
  std::string pattern;  // a Vectorscan (PCRE-like) pattern over the body's JSON text
  // If given, the rule fires only where one of these words stands within 80 bytes before its
  // match (or inside it), compared without regard to case.
  std::vector<std::string> keywords;

  bool operator==(const GuardRuleConfig&) const = default;
};

// What the secret guard does with credentials in request bodies bound for remote upstreams.
struct GuardConfig {
  // redact, block, warn or off.
  std::string mode = "redact";
  // Values that are never reported: the value itself, or re: and a regular expression that
  // matches (within) the value. The providers' documentation example keys are always allowed.
  std::vector<std::string> allow;
  std::vector<GuardRuleConfig> rules;
  // Built-in rules turned off, by name.
  std::vector<std::string> disable;

  bool operator==(const GuardConfig&) const = default;
};

// What one model costs, in dollars per million tokens, for the spend the page estimates. A cache
// price left out is the input price: a provider that bills cache reads apart says so here.
struct PriceConfig {
  std::string model;  // as clients name it (or the local model's name, for what it would have cost)
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;
  std::optional<double> cache_write;

  bool operator==(const PriceConfig&) const = default;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;
  std::vector<UpstreamConfig> upstreams;
  GuardConfig guard;
  // Empty: no spend is estimated.
  std::vector<PriceConfig> pricing;

  // Finds the file by the search order (the given path, config/default.yaml, the per-user
  // file), then reads, decodes and validates it.
  static Result<Config, ConfigError> load(const std::string& path);
  // The file the search order picks for `path`, or NotFound.
  static Result<std::string, ConfigError> locate(const std::string& path);
  // Reads, decodes and validates one file, then reads the keys named by api_key_env.
  static Result<Config, ConfigError> from_file(const std::string& path);
  // Decodes YAML text (both passes) without validating; failures are Parse errors.
  static Result<Config, ConfigError> from_yaml(std::string_view text);
  // The first broken rule, as a Validation error.
  Result<void, ConfigError> validate() const;
  // Fills api_key from the environment for each entry with api_key_env, and a client's key_sha256
  // with the digest of the key its key_env names. A variable that is unset or empty is a
  // Validation error naming the entry and the variable, never a value; so are two clients whose
  // keys turn out the same.
  Result<void, ConfigError> read_env_keys();

  bool operator==(const Config&) const = default;
};

}  // namespace korvalin
