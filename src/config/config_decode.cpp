#include "config/config_decode.h"

#include <array>
#include <bitset>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "config/yaml_scalar.h"

namespace korvalin {
namespace {

using yaml::Node;
using yaml::Scalar;

// Every mapping pair and sequence item looked at counts, so that aliases repeated many times
// (each pointing at a large node) cannot make decoding expensive.
constexpr std::size_t kMaxVisits = 1000000;

template <class... Names>
constexpr std::array<std::string_view, sizeof...(Names)> names(Names... n) {
  return {std::string_view(n)...};
}

class Decoder {
 public:
  explicit Decoder(DecodeMode mode) : mode_(mode) {}

  std::optional<yaml::Error> error;

  bool config(const Node* root, Config& out) {
    if (root == nullptr) return true;
    static constexpr auto kNames = names("server", "llm", "routing", "text_compression", "image_pipeline",
                                         "tool_execution", "cache", "logging", "upstreams");
    std::bitset<kNames.size()> seen;
    return fields(*root, "struct Config", kNames, seen, [&](std::size_t i, const Node& v) {
      switch (i) {
        case 0: return server(v, out.server);
        case 1: return llm(v, out.llm);
        case 2: return routing(v, out.routing);
        case 3: return text_compression(v, out.text_compression);
        case 4: return image_pipeline(v, out.image_pipeline);
        case 5:
          // A section that is given has no confirmation list unless it names one.
          out.tool_execution.require_confirmation_for.clear();
          return tool_execution(v, out.tool_execution);
        case 6: return cache(v, out.cache);
        case 7: return logging(v, out.logging);
        default: return upstreams(v, out.upstreams);
      }
    });
  }

 private:
  bool server(const Node& n, ServerConfig& out) {
    static constexpr auto kNames = names("bind", "upstream_url", "upstream_timeout_secs", "sanitize_tools");
    std::bitset<kNames.size()> seen;
    return fields(n, "struct ServerConfig", kNames, seen, [&](std::size_t i, const Node& v) {
      switch (i) {
        case 0: return text(v, out.bind);
        case 1: return text(v, out.upstream_url);
        case 2: return unsigned_int(v, out.upstream_timeout_secs, "u64");
        default: return boolean(v, out.sanitize_tools);
      }
    });
  }

  bool llm(const Node& n, LlmConfig& out) {
    static constexpr auto kNames = names("endpoint", "model", "max_context", "temperature", "top_p", "top_k",
                                         "repeat_penalty", "timeout_secs");
    std::bitset<kNames.size()> seen;
    return fields(n, "struct LlmConfig", kNames, seen, [&](std::size_t i, const Node& v) {
      switch (i) {
        case 0: return text(v, out.endpoint);
        case 1: return text(v, out.model);
        case 2: return unsigned_int(v, out.max_context, "u64");
        case 3: return f32(v, out.temperature);
        case 4: return f32(v, out.top_p);
        case 5: return unsigned_int(v, out.top_k, "u32");
        case 6: return f32(v, out.repeat_penalty);
        default: return unsigned_int(v, out.timeout_secs, "u64");
      }
    });
  }

  bool routing(const Node& n, RoutingConfig& out) {
    static constexpr auto kNames = names("local_only_intents", "remote_only_intents", "fast_local_intents",
                                         "confidence_threshold", "uncertain_fallback_to_remote");
    std::bitset<kNames.size()> seen;
    return fields(n, "struct RoutingConfig", kNames, seen, [&](std::size_t i, const Node& v) {
      switch (i) {
        case 0: return list(v, out.local_only_intents);
        case 1: return list(v, out.remote_only_intents);
        case 2: return list(v, out.fast_local_intents);
        case 3: return f32(v, out.confidence_threshold);
        default: return boolean(v, out.uncertain_fallback_to_remote);
      }
    });
  }

  bool text_compression(const Node& n, TextCompressionConfig& out) {
    static constexpr auto kNames = names("max_files_in_listing", "max_lines_per_file", "max_diff_hunks",
                                         "include_file_sizes", "include_timestamps");
    std::bitset<kNames.size()> seen;
    return fields(n, "struct TextCompressionConfig", kNames, seen, [&](std::size_t i, const Node& v) {
      switch (i) {
        case 0: return unsigned_int(v, out.max_files_in_listing, "u64");
        case 1: return unsigned_int(v, out.max_lines_per_file, "u64");
        case 2: return unsigned_int(v, out.max_diff_hunks, "u64");
        case 3: return boolean(v, out.include_file_sizes);
        default: return boolean(v, out.include_timestamps);
      }
    });
  }

  bool image_pipeline(const Node& n, ImagePipelineConfig& out) {
    static constexpr auto kNames =
        names("enabled", "max_dimension", "jpeg_quality", "strip_metadata", "ocr_engine", "ocr_fallback_threshold",
              "vision_caption_max_tokens", "drop_decorative", "allowed_extensions", "ignored_directories");
    std::bitset<kNames.size()> seen;
    return fields(n, "struct ImagePipelineConfig", kNames, seen, [&](std::size_t i, const Node& v) {
      switch (i) {
        case 0: return boolean(v, out.enabled);
        case 1: return unsigned_int(v, out.max_dimension, "u32");
        case 2: return unsigned_int(v, out.jpeg_quality, "u8");
        case 3: return boolean(v, out.strip_metadata);
        case 4: return text(v, out.ocr_engine);
        case 5: return f32(v, out.ocr_fallback_threshold);
        case 6: return unsigned_int(v, out.vision_caption_max_tokens, "u32");
        case 7: return boolean(v, out.drop_decorative);
        case 8: return list(v, out.allowed_extensions);
        default: return list(v, out.ignored_directories);
      }
    });
  }

  bool tool_execution(const Node& n, ToolExecutionConfig& out) {
    static constexpr auto kNames = names("enabled", "allowed_commands", "command_timeout_sec", "max_output_bytes",
                                         "require_confirmation_for");
    std::bitset<kNames.size()> seen;
    return fields(n, "struct ToolExecutionConfig", kNames, seen, [&](std::size_t i, const Node& v) {
      switch (i) {
        case 0: return boolean(v, out.enabled);
        case 1: return list(v, out.allowed_commands);
        case 2: return unsigned_int(v, out.command_timeout_sec, "u64");
        case 3: return unsigned_int(v, out.max_output_bytes, "u64");
        default: return list(v, out.require_confirmation_for);
      }
    });
  }

  bool cache(const Node& n, CacheConfig& out) {
    static constexpr auto kNames =
        names("enabled", "ttl_minutes", "similarity_threshold", "image_hash_cache", "cache_dir");
    std::bitset<kNames.size()> seen;
    return fields(n, "struct CacheConfig", kNames, seen, [&](std::size_t i, const Node& v) {
      switch (i) {
        case 0: return boolean(v, out.enabled);
        case 1: return unsigned_int(v, out.ttl_minutes, "u64");
        case 2: return f32(v, out.similarity_threshold);
        case 3: return boolean(v, out.image_hash_cache);
        default: return text(v, out.cache_dir);
      }
    });
  }

  bool logging(const Node& n, LoggingConfig& out) {
    static constexpr auto kNames = names("level", "format", "file", "include_request_id");
    std::bitset<kNames.size()> seen;
    return fields(n, "struct LoggingConfig", kNames, seen, [&](std::size_t i, const Node& v) {
      switch (i) {
        case 0: return text(v, out.level);
        case 1: return text(v, out.format);
        case 2: return optional_text(v, out.file);
        default: return boolean(v, out.include_request_id);
      }
    });
  }

  bool upstreams(const Node& n, std::vector<UpstreamConfig>& out) {
    out.clear();
    if (is_null(n)) return true;
    if (n.kind != Node::Kind::Sequence) return fail_type(n, "a sequence");
    for (const Node* item : n.items) {
      if (!visit(*item)) return false;
      UpstreamConfig entry;
      if (!upstream(*item, entry)) return false;
      out.push_back(std::move(entry));
    }
    return true;
  }

  bool upstream(const Node& n, UpstreamConfig& out) {
    static constexpr auto kNames = names("name", "url", "api_key", "user_agent", "models");
    std::bitset<kNames.size()> seen;
    const bool ok = fields(n, "struct UpstreamConfig", kNames, seen, [&](std::size_t i, const Node& v) {
      switch (i) {
        case 0: return text(v, out.name);
        case 1: return text(v, out.url);
        case 2: return optional_text(v, out.api_key);
        case 3: return optional_text(v, out.user_agent);
        default: return list(v, out.models);
      }
    });
    if (!ok) return false;
    if (!seen[0]) return fail(n, "missing field `name`");
    if (!seen[1]) return fail(n, "missing field `url`");
    return true;
  }

  // Walks a mapping, or a null standing for an empty one, handing each known key's value to
  // on_field(index into names, value). Unknown and non-scalar keys are skipped.
  template <std::size_t N, class F>
  bool fields(const Node& n, std::string_view expected, const std::array<std::string_view, N>& names,
              std::bitset<N>& seen, F&& on_field) {
    if (is_null(n)) return true;
    if (n.kind != Node::Kind::Mapping) return fail_type(n, expected);
    for (const auto& [key, value] : n.pairs) {
      if (!visit(*key)) return false;
      if (key->kind != Node::Kind::Scalar) continue;
      if (mode_ == DecodeMode::AsWritten && key->plain && !key->str_tag && key->text == "<<") {
        return fail(*key, "merge keys are only applied when the document is resolved");
      }
      std::size_t i = 0;
      while (i < N && names[i] != key->text) ++i;
      if (i == N) continue;
      if (seen[i]) return fail(*key, fmt::format("duplicate field `{}`", names[i]));
      seen[i] = true;
      if (!on_field(i, *value)) return false;
    }
    return true;
  }

  bool text(const Node& n, std::string& out) {
    if (n.kind != Node::Kind::Scalar) return fail_type(n, "a string");
    if (mode_ == DecodeMode::Typed && yaml::resolve(n).type != Scalar::Type::String) {
      return fail_type(n, "a string");
    }
    out = n.text;
    return true;
  }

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

  template <class T>
  bool unsigned_int(const Node& n, T& out, std::string_view expected) {
    const Scalar s = yaml::resolve(n);
    if (n.kind != Node::Kind::Scalar || s.type != Scalar::Type::Int) return fail_type(n, expected);
    if (s.overflow || (s.negative && s.magnitude != 0) || s.magnitude > std::numeric_limits<T>::max()) {
      return fail(n, fmt::format("invalid value: integer `{}`, expected {}", yaml::describe_integer(s, n.text),
                                 expected));
    }
    out = static_cast<T>(s.magnitude);
    return true;
  }

  bool f32(const Node& n, float& out) {
    const Scalar s = yaml::resolve(n);
    if (n.kind == Node::Kind::Scalar && s.type == Scalar::Type::Float) {
      out = static_cast<float>(s.number);
      return true;
    }
    if (n.kind == Node::Kind::Scalar && s.type == Scalar::Type::Int) {
      const double magnitude =
          s.overflow ? std::numeric_limits<double>::infinity() : static_cast<double>(s.magnitude);
      out = static_cast<float>(s.negative ? -magnitude : magnitude);
      return true;
    }
    return fail_type(n, "f32");
  }

  bool boolean(const Node& n, bool& out) {
    const Scalar s = yaml::resolve(n);
    if (n.kind != Node::Kind::Scalar || s.type != Scalar::Type::Bool) return fail_type(n, "a boolean");
    out = s.boolean;
    return true;
  }

  static bool is_null(const Node& n) {
    return n.kind == Node::Kind::Scalar && yaml::resolve(n).type == Scalar::Type::Null;
  }

  bool visit(const Node& n) {
    if (++visits_ <= kMaxVisits) return true;
    return fail(n, fmt::format("repetition limit exceeded: the document expands to more than {} nodes", kMaxVisits));
  }

  bool fail_type(const Node& n, std::string_view expected) {
    return fail(n, fmt::format("invalid type: {}, expected {}", yaml::describe(n), expected));
  }

  bool fail(const Node& n, std::string message) {
    error = yaml::Error{std::move(message), n.mark};
    return false;
  }

  DecodeMode mode_;
  std::size_t visits_ = 0;
};

}  // namespace

Result<Config, yaml::Error> decode_config(const yaml::Node* root, DecodeMode mode) {
  Decoder decoder(mode);
  Config config;
  if (!decoder.config(root, config)) return Err{std::move(*decoder.error)};
  return config;
}

}  // namespace korvalin
