/*
 * Turns a parsed YAML tree into a Config through one Decoder per call. decode_config starts at
 * config, which hands the root mapping to record with a static table of Field rows; each row's
 * reader either fills a leaf (text, list, number, boolean) or recurses into the next section's own
 * table. Every refusal goes through fail, which stores the message with the node's position and
 * returns false, and each caller returns false at once, so decoding stops at the first problem.
 * The mode decides how strictly text is read, and a visit counter bounds the work over aliased
 * nodes.
 */
#include "config/config_decode.h"

#include <bitset>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "config/shown_value.h"
#include "config/yaml_scalar.h"

namespace korvalin {
namespace {

using yaml::Node;
using yaml::Scalar;

// Every mapping pair and sequence item looked at counts, so that aliases repeated many times
// (each pointing at a large node) cannot make decoding expensive.
constexpr std::size_t kMaxVisits = 1000000;

// Declared ahead because Field's reader pointer names Decoder before the class is defined.
class Decoder;

// One key of a record: its name and how its value is read into the record. A record's keys are
// a table of these, so a key's row number is also its place in the "seen" set.
template <class Record>
struct Field {
  // Compared byte for byte with a mapping key's text, so a key that differs only in case is an
  // unknown key.
  std::string_view name;
  // A plain function pointer, so the captureless lambdas in each table convert to it and the
  // tables can be static constexpr; the Decoder passed in lets a reader call the leaf readers and
  // fail.
  bool (*read)(Decoder&, const Node&, Record&);
  bool required = false;  // a missing key is refused
};

// Holds the state shared across one decode: the mode, the visit count and the error, all of which
// last from decode_config's call to its return.
class Decoder {
 public:
  explicit Decoder(DecodeMode mode) : mode_(mode) {}

  // Set only by fail. Since every false return stops decoding, it holds exactly one message, and
  // it stays empty when decoding succeeds.
  std::optional<yaml::Error> error;

  // A null root leaves out as it came in, so a document with no content decodes to a
  // default-constructed Config.
  bool config(const Node* root, Config& out) {
    if (root == nullptr) return true;
    using R = Config;
    // Row order only sets the search order and each row's bit in record's seen set; keys are read
    // in the order the document gives them.
    static constexpr Field<R> kFields[] = {
        {"server", [](Decoder& d, const Node& v, R& o) { return d.server(v, o.server); }},
        {"llm", [](Decoder& d, const Node& v, R& o) { return d.llm(v, o.llm); }},
        {"routing", [](Decoder& d, const Node& v, R& o) { return d.routing(v, o.routing); }},
        {"text_compression",
         [](Decoder& d, const Node& v, R& o) { return d.text_compression(v, o.text_compression); }},
        {"image_pipeline", [](Decoder& d, const Node& v, R& o) { return d.image_pipeline(v, o.image_pipeline); }},
        {"tool_execution",
         [](Decoder& d, const Node& v, R& o) {
           // A section that is given has no confirmation list unless it names one.
           o.tool_execution.require_confirmation_for.clear();
           return d.tool_execution(v, o.tool_execution);
         }},
        {"cache", [](Decoder& d, const Node& v, R& o) { return d.cache(v, o.cache); }},
        {"logging", [](Decoder& d, const Node& v, R& o) { return d.logging(v, o.logging); }},
        {"upstreams", [](Decoder& d, const Node& v, R& o) { return d.upstreams(v, o.upstreams); }},
        {"guard", [](Decoder& d, const Node& v, R& o) { return d.guard(v, o.guard); }},
        {"pricing", [](Decoder& d, const Node& v, R& o) { return d.pricing(v, o.pricing); }},
    };
    // The second argument is the text shown as "expected" when the root is neither a mapping nor
    // null.
    return record(*root, "struct Config", kFields, out);
  }

 private:
  // workers and allowed_hosts are optionals engaged by emplace before reading, so a given key
  // leaves them set even when it holds null (an empty host list), while an absent key leaves them
  // unset.
  bool server(const Node& n, ServerConfig& out) {
    using R = ServerConfig;
    static constexpr Field<R> kFields[] = {
        {"bind", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.bind); }},
        {"upstream_url", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.upstream_url); }},
        {"upstream_timeout_secs",
         [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.upstream_timeout_secs, "u64"); }},
        {"shutdown_grace_secs",
         [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.shutdown_grace_secs, "u64"); }},
        {"workers", [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.workers.emplace(), "u32"); }},
        {"sanitize_tools", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.sanitize_tools); }},
        {"allowed_origins", [](Decoder& d, const Node& v, R& o) { return d.list(v, o.allowed_origins); }},
        {"allowed_hosts",
         [](Decoder& d, const Node& v, R& o) { return d.list(v, o.allowed_hosts.emplace()); }},
        {"clients", [](Decoder& d, const Node& v, R& o) { return d.clients(v, o.clients); }},
        {"open_service_routes",
         [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.open_service_routes); }},
    };
    return record(n, "struct ServerConfig", kFields, out);
  }

  // A client as read: its daily_tokens is looked at once the entry's name is known, so that a
  // value that is no positive integer is refused naming the entry.
  struct ClientEntry {
    // Filled by the row readers; daily_tokens is set here only after the check below.
    ClientConfig client;
    // Points into the tree being decoded, which outlives this entry because the entry is checked
    // and discarded within one loop pass.
    const Node* daily_tokens = nullptr;
  };

  // Clearing first makes a given section replace any default list; a null section yields no
  // clients.
  bool clients(const Node& n, std::vector<ClientConfig>& out) {
    out.clear();
    if (is_null(n)) return true;
    if (n.kind != Node::Kind::Sequence) return fail_type(n, "a sequence");
    for (const Node* item : n.items) {
      // Each item counts toward the visit limit before its mapping is walked.
      if (!visit(*item)) return false;
      using R = ClientEntry;
      static constexpr Field<R> kFields[] = {
          {"name", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.client.name); }, true},
          {"key_env", [](Decoder& d, const Node& v, R& o) { return d.optional_text(v, o.client.key_env); }},
          {"key_sha256", [](Decoder& d, const Node& v, R& o) { return d.optional_text(v, o.client.key_sha256); }},
          {"daily_tokens",
           [](Decoder&, const Node& v, R& o) {
             // Only remembered here: its check needs the client's name, which may come later in
             // the mapping.
             o.daily_tokens = &v;
             return true;
           }},
      };
      ClientEntry entry;
      // A successful record guarantees name was present, as the row is required, so it can label
      // any error below.
      if (!record(*item, "struct ClientConfig", kFields, entry)) return false;
      // An absent or null daily_tokens leaves the client's default untouched.
      if (entry.daily_tokens != nullptr && !is_null(*entry.daily_tokens)) {
        const Node& v = *entry.daily_tokens;
        const Scalar s = yaml::resolve(v);
        // Accepts only a plain positive integer scalar that fits. For example "1000" gives 1000,
        // while 0, -5, 1.5, an overflowing integer, a quoted string or a sequence are all refused.
        if (v.kind != Node::Kind::Scalar || s.type != Scalar::Type::Int || s.overflow || s.negative ||
            s.magnitude == 0) {
          // A key pasted into the number's place is not repeated.
          const std::string found = v.kind != Node::Kind::Scalar       ? "a " + yaml::describe(v)
                                    : v.text.size() > kMaxShownText ? fmt::format("a value of {} bytes (not shown)", v.text.size())
                                                                    : yaml::describe(v);
          // Texts longer than kMaxShownText bytes are reported by length alone, so the message
          // never echoes a long value.
          return fail(v, fmt::format("server.clients[{}] daily_tokens must be a positive integer, not {}",
                                     entry.client.name, found));
        }
        // Assigning the magnitude engages the client's daily_tokens.
        entry.client.daily_tokens = s.magnitude;
      }
      // Only entries that passed every check reach the output.
      out.push_back(std::move(entry.client));
    }
    return true;
  }

  // The f32 rows accept integers as well as floats, since number converts both.
  bool llm(const Node& n, LlmConfig& out) {
    using R = LlmConfig;
    static constexpr Field<R> kFields[] = {
        {"endpoint", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.endpoint); }},
        {"model", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.model); }},
        {"max_context", [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.max_context, "u64"); }},
        {"temperature", [](Decoder& d, const Node& v, R& o) { return d.f32(v, o.temperature); }},
        {"top_p", [](Decoder& d, const Node& v, R& o) { return d.f32(v, o.top_p); }},
        {"top_k", [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.top_k, "u32"); }},
        {"repeat_penalty", [](Decoder& d, const Node& v, R& o) { return d.f32(v, o.repeat_penalty); }},
        {"timeout_secs", [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.timeout_secs, "u64"); }},
        {"aliases", [](Decoder& d, const Node& v, R& o) { return d.list(v, o.aliases); }},
        {"keep_model_name", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.keep_model_name); }},
        {"messages", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.messages); }},
    };
    return record(n, "struct LlmConfig", kFields, out);
  }

  // Each list given replaces its default; a list given as null becomes empty.
  bool routing(const Node& n, RoutingConfig& out) {
    using R = RoutingConfig;
    static constexpr Field<R> kFields[] = {
        {"local_only_intents", [](Decoder& d, const Node& v, R& o) { return d.list(v, o.local_only_intents); }},
        {"remote_only_intents", [](Decoder& d, const Node& v, R& o) { return d.list(v, o.remote_only_intents); }},
        {"fast_local_intents", [](Decoder& d, const Node& v, R& o) { return d.list(v, o.fast_local_intents); }},
        {"confidence_threshold", [](Decoder& d, const Node& v, R& o) { return d.f32(v, o.confidence_threshold); }},
        {"uncertain_fallback_to_remote",
         [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.uncertain_fallback_to_remote); }},
    };
    return record(n, "struct RoutingConfig", kFields, out);
  }

  // Every count here is read as u64, so a negative or overflowing integer is refused with the
  // field's integer shown.
  bool text_compression(const Node& n, TextCompressionConfig& out) {
    using R = TextCompressionConfig;
    static constexpr Field<R> kFields[] = {
        {"max_files_in_listing",
         [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.max_files_in_listing, "u64"); }},
        {"max_lines_per_file",
         [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.max_lines_per_file, "u64"); }},
        {"max_diff_hunks", [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.max_diff_hunks, "u64"); }},
        {"include_file_sizes", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.include_file_sizes); }},
        {"include_timestamps", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.include_timestamps); }},
    };
    return record(n, "struct TextCompressionConfig", kFields, out);
  }

  // jpeg_quality is read against the limit of its field's type. If that type is 8-bit, 300 fails
  // here with "expected u8", while 0 and values above 100 but within range pass here and are
  // refused by validate.
  bool image_pipeline(const Node& n, ImagePipelineConfig& out) {
    using R = ImagePipelineConfig;
    static constexpr Field<R> kFields[] = {
        {"enabled", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.enabled); }},
        {"max_dimension", [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.max_dimension, "u32"); }},
        {"jpeg_quality", [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.jpeg_quality, "u8"); }},
        {"strip_metadata", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.strip_metadata); }},
        {"ocr_engine", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.ocr_engine); }},
        {"ocr_fallback_threshold",
         [](Decoder& d, const Node& v, R& o) { return d.f32(v, o.ocr_fallback_threshold); }},
        {"vision_caption_max_tokens",
         [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.vision_caption_max_tokens, "u32"); }},
        {"drop_decorative", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.drop_decorative); }},
        {"allowed_extensions", [](Decoder& d, const Node& v, R& o) { return d.list(v, o.allowed_extensions); }},
        {"ignored_directories", [](Decoder& d, const Node& v, R& o) { return d.list(v, o.ignored_directories); }},
    };
    return record(n, "struct ImagePipelineConfig", kFields, out);
  }

  // Reached only through config's row, which has already cleared require_confirmation_for, so the
  // list holds only what this section names.
  bool tool_execution(const Node& n, ToolExecutionConfig& out) {
    using R = ToolExecutionConfig;
    static constexpr Field<R> kFields[] = {
        {"enabled", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.enabled); }},
        {"allowed_commands", [](Decoder& d, const Node& v, R& o) { return d.list(v, o.allowed_commands); }},
        {"command_timeout_sec",
         [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.command_timeout_sec, "u64"); }},
        {"max_output_bytes",
         [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.max_output_bytes, "u64"); }},
        {"require_confirmation_for",
         [](Decoder& d, const Node& v, R& o) { return d.list(v, o.require_confirmation_for); }},
    };
    return record(n, "struct ToolExecutionConfig", kFields, out);
  }

  bool cache(const Node& n, CacheConfig& out) {
    using R = CacheConfig;
    static constexpr Field<R> kFields[] = {
        {"enabled", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.enabled); }},
        {"ttl_minutes", [](Decoder& d, const Node& v, R& o) { return d.unsigned_int(v, o.ttl_minutes, "u64"); }},
        {"similarity_threshold", [](Decoder& d, const Node& v, R& o) { return d.f32(v, o.similarity_threshold); }},
        {"image_hash_cache", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.image_hash_cache); }},
        {"cache_dir", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.cache_dir); }},
    };
    return record(n, "struct CacheConfig", kFields, out);
  }

  bool logging(const Node& n, LoggingConfig& out) {
    using R = LoggingConfig;
    static constexpr Field<R> kFields[] = {
        {"level", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.level); }},
        {"format", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.format); }},
        {"file", [](Decoder& d, const Node& v, R& o) { return d.optional_text(v, o.file); }},
        {"include_request_id", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.include_request_id); }},
        {"access_log", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.access_log); }},
    };
    return record(n, "struct LoggingConfig", kFields, out);
  }

  // Like clients, a given section replaces the default list and a null one empties it.
  bool upstreams(const Node& n, std::vector<UpstreamConfig>& out) {
    out.clear();
    if (is_null(n)) return true;
    if (n.kind != Node::Kind::Sequence) return fail_type(n, "a sequence");
    for (const Node* item : n.items) {
      if (!visit(*item)) return false;
      UpstreamConfig entry;
      // Each entry starts from a fresh UpstreamConfig, so a key one entry leaves out takes the
      // struct's default, never an earlier entry's value.
      if (!upstream(*item, entry)) return false;
      out.push_back(std::move(entry));
    }
    return true;
  }

  // name and url are required; every other key keeps its default when absent.
  bool upstream(const Node& n, UpstreamConfig& out) {
    using R = UpstreamConfig;
    static constexpr Field<R> kFields[] = {
        {"name", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.name); }, true},
        {"url", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.url); }, true},
        {"api_key", [](Decoder& d, const Node& v, R& o) { return d.optional_text(v, o.api_key); }},
        {"api_key_env", [](Decoder& d, const Node& v, R& o) { return d.optional_text(v, o.api_key_env); }},
        {"user_agent", [](Decoder& d, const Node& v, R& o) { return d.optional_text(v, o.user_agent); }},
        {"models", [](Decoder& d, const Node& v, R& o) { return d.list(v, o.models); }},
        {"api", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.api); }},
        {"stream_usage", [](Decoder& d, const Node& v, R& o) { return d.boolean(v, o.stream_usage); }},
    };
    return record(n, "struct UpstreamConfig", kFields, out);
  }

  // rules goes through guard_rules so each rule is checked as a record with its own required keys.
  bool guard(const Node& n, GuardConfig& out) {
    using R = GuardConfig;
    static constexpr Field<R> kFields[] = {
        {"mode", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.mode); }},
        {"allow", [](Decoder& d, const Node& v, R& o) { return d.list(v, o.allow); }},
        {"rules", [](Decoder& d, const Node& v, R& o) { return d.guard_rules(v, o.rules); }},
        {"disable", [](Decoder& d, const Node& v, R& o) { return d.list(v, o.disable); }},
    };
    return record(n, "struct GuardConfig", kFields, out);
  }

  // Same list shape as clients and pricing: cleared first, null gives none, and every item is
  // counted and must be a mapping.
  bool guard_rules(const Node& n, std::vector<GuardRuleConfig>& out) {
    out.clear();
    if (is_null(n)) return true;
    if (n.kind != Node::Kind::Sequence) return fail_type(n, "a sequence");
    for (const Node* item : n.items) {
      if (!visit(*item)) return false;
      using R = GuardRuleConfig;
      static constexpr Field<R> kFields[] = {
          {"name", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.name); }, true},
          {"pattern", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.pattern); }, true},
          {"keywords", [](Decoder& d, const Node& v, R& o) { return d.list(v, o.keywords); }},
      };
      GuardRuleConfig rule;
      if (!record(*item, "struct GuardRuleConfig", kFields, rule)) return false;
      out.push_back(std::move(rule));
    }
    return true;
  }

  // input and output are required. cache_read and cache_write are engaged only when given, so an
  // absent one stays unset rather than zero.
  bool pricing(const Node& n, std::vector<PriceConfig>& out) {
    out.clear();
    if (is_null(n)) return true;
    if (n.kind != Node::Kind::Sequence) return fail_type(n, "a sequence");
    for (const Node* item : n.items) {
      if (!visit(*item)) return false;
      using R = PriceConfig;
      static constexpr Field<R> kFields[] = {
          {"model", [](Decoder& d, const Node& v, R& o) { return d.text(v, o.model); }, true},
          {"input", [](Decoder& d, const Node& v, R& o) { return d.f64(v, o.input); }, true},
          {"output", [](Decoder& d, const Node& v, R& o) { return d.f64(v, o.output); }, true},
          {"cache_read", [](Decoder& d, const Node& v, R& o) { return d.f64(v, o.cache_read.emplace()); }},
          {"cache_write", [](Decoder& d, const Node& v, R& o) { return d.f64(v, o.cache_write.emplace()); }},
      };
      PriceConfig price;
      if (!record(*item, "struct PriceConfig", kFields, price)) return false;
      out.push_back(std::move(price));
    }
    return true;
  }

  // Reads a mapping, or a null standing for an empty one, into a record: each known key's value
  // goes to its row's reader, in document order. Unknown and non-scalar keys are skipped; a
  // repeated key, and once the mapping is read a missing required one, are refused.
  template <class Record, std::size_t N>
  bool record(const Node& n, std::string_view expected, const Field<Record> (&fields)[N], Record& out) {
    // A null is a scalar, so it has no pairs to walk; its required keys are still missing.
    if (!is_null(n) && n.kind != Node::Kind::Mapping) return fail_type(n, expected);
    // One bit per table row, used both to refuse a repeated key and to find required keys that
    // never appeared.
    std::bitset<N> seen;
    for (const auto& [key, value] : n.pairs) {
      // Keys are counted even when skipped, so a mapping with many unknown keys still spends
      // visits.
      if (!visit(*key)) return false;
      // A key that is a mapping or sequence cannot name a field, so it is ignored like an unknown
      // key.
      if (key->kind != Node::Kind::Scalar) continue;
      // In AsWritten mode a plain, untagged "<<" key means the document relies on merging, which
      // only the Typed pass sees applied, so this pass is refused. A quoted or tagged "<<" is an
      // ordinary key; in Typed mode "<<" names no row and is skipped.
      if (mode_ == DecodeMode::AsWritten && key->plain && !key->str_tag && key->text == "<<") {
        return fail(*key, "merge keys are only applied when the document is resolved");
      }
      std::size_t i = 0;
      while (i < N && fields[i].name != key->text) ++i;
      // The value of an unknown key is never walked, so nothing under it counts toward the visit
      // limit or is type-checked.
      if (i == N) continue;
      // Only the second occurrence is refused; the first has already been read into out.
      if (seen[i]) return fail(*key, fmt::format("duplicate field `{}`", fields[i].name));
      seen[i] = true;
      // A reader that fails has already set error, so its false is passed straight up.
      if (!fields[i].read(*this, *value, out)) return false;
    }
    // Runs after the whole mapping so every key has had its chance. For a null node no key was
    // seen, so every required row is reported missing, at the null's position.
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) return fail(n, fmt::format("missing field `{}`", fields[i].name));
    }
    return true;
  }

  // In AsWritten mode any scalar is taken as its written text, so an unquoted 123 or ~ becomes the
  // text "123" or "~".
  bool text(const Node& n, std::string& out) {
    if (n.kind != Node::Kind::Scalar) return fail_type(n, "a string");
    // In Typed mode the resolved type must be String, so 123, true or null written for a text key
    // are refused.
    if (mode_ == DecodeMode::Typed && yaml::resolve(n).type != Scalar::Type::String) {
      return fail_type(n, "a string");
    }
    out = n.text;
    return true;
  }

  // The null check comes before text, so null clears the value in both modes rather than becoming
  // the text "~" in AsWritten mode.
  bool optional_text(const Node& n, std::optional<std::string>& out) {
    if (is_null(n)) {
      out.reset();
      return true;
    }
    std::string value;
    if (!text(n, value)) return false;
    out = std::move(value);
    return true;
  }

  // Items go through text, so the same mode rules apply to each element; a nested sequence or
  // mapping in the list is refused.
  bool list(const Node& n, std::vector<std::string>& out) {
    out.clear();
    if (is_null(n)) return true;
    if (n.kind != Node::Kind::Sequence) return fail_type(n, "a sequence");
    for (const Node* item : n.items) {
      if (!visit(*item)) return false;
      std::string value;
      if (!text(*item, value)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }

  // Integers resolve the same way in both modes. T's maximum sets the range: with a 32-bit T,
  // 4294967296 is refused and 4294967295 accepted.
  template <class T>
  bool unsigned_int(const Node& n, T& out, std::string_view expected) {
    const Scalar s = yaml::resolve(n);
    if (n.kind != Node::Kind::Scalar || s.type != Scalar::Type::Int) return fail_type(n, expected);
    // A negative sign is refused only with a nonzero magnitude, so -0 is accepted as 0.
    if (s.overflow || (s.negative && s.magnitude != 0) || s.magnitude > std::numeric_limits<T>::max()) {
      return fail(n, fmt::format("invalid value: integer `{}`, expected {}", yaml::describe_integer(s, n.text),
                                 expected));
    }
    // The cast cannot narrow a value, since anything above T's maximum was refused above.
    out = static_cast<T>(s.magnitude);
    return true;
  }

  // Integers are accepted as well as floats; the double is then cast to float.
  bool f32(const Node& n, float& out) {
    double value = 0;
    if (!number(n, value)) return fail_type(n, "f32");
    out = static_cast<float>(value);
    return true;
  }

  // Reads straight into out, which number changes only when it succeeds.
  bool f64(const Node& n, double& out) {
    if (!number(n, out)) return fail_type(n, "f64");
    return true;
  }

  // A float or an integer scalar, as a double; false for anything else.
  static bool number(const Node& n, double& out) {
    const Scalar s = yaml::resolve(n);
    if (n.kind == Node::Kind::Scalar && s.type == Scalar::Type::Float) {
      out = s.number;
      return true;
    }
    if (n.kind == Node::Kind::Scalar && s.type == Scalar::Type::Int) {
      const double magnitude =
          s.overflow ? std::numeric_limits<double>::infinity() : static_cast<double>(s.magnitude);
      out = s.negative ? -magnitude : magnitude;
      return true;
    }
    return false;
  }

  // Only a scalar that resolves as a boolean is accepted; quoted text or a number is refused.
  bool boolean(const Node& n, bool& out) {
    const Scalar s = yaml::resolve(n);
    if (n.kind != Node::Kind::Scalar || s.type != Scalar::Type::Bool) return fail_type(n, "a boolean");
    out = s.boolean;
    return true;
  }

  // Only a scalar can be null; an empty mapping or sequence is not.
  static bool is_null(const Node& n) {
    return n.kind == Node::Kind::Scalar && yaml::resolve(n).type == Scalar::Type::Null;
  }

  // The count runs over the whole decode. With kMaxVisits at 1000000, the 1000001st item or key
  // fails, reported at that node.
  bool visit(const Node& n) {
    if (++visits_ <= kMaxVisits) return true;
    return fail(n, fmt::format("repetition limit exceeded: the document expands to more than {} nodes", kMaxVisits));
  }

  // Names what was found, via yaml::describe, beside what the reader wanted.
  bool fail_type(const Node& n, std::string_view expected) {
    return fail(n, fmt::format("invalid type: {}, expected {}", yaml::describe(n), expected));
  }

  // Always returns false, so readers can return its result directly.
  bool fail(const Node& n, std::string message) {
    error = yaml::Error{std::move(message), n.mark};
    return false;
  }

  // Fixed for the decoder's life; it changes only how text readers and merge keys are handled.
  DecodeMode mode_;
  // Starts at zero for each decode_config call, as each call builds its own Decoder.
  std::size_t visits_ = 0;
};

}  // namespace

// A null root gives a default Config with no error.
Result<Config, yaml::Error> decode_config(const yaml::Node* root, DecodeMode mode) {
  Decoder decoder(mode);
  Config config;
  // Every false path passes through fail first, so error is set whenever config returns false.
  if (!decoder.config(root, config)) return Err{std::move(*decoder.error)};
  return config;
}

}  // namespace korvalin
