#include "proxy/usage.h"

#include <simdjson.h>

#include "json/scratch_parser.h"

namespace korvalin::proxy {

namespace {

std::optional<std::uint64_t> token_count(simdjson::dom::object usage, std::string_view key) {
  simdjson::dom::element value;
  if (usage.at_key(key).get(value)) return std::nullopt;
  switch (value.type()) {
    case simdjson::dom::element_type::UINT64:
      return value.get_uint64().value_unsafe();
    case simdjson::dom::element_type::INT64: {
      std::int64_t n = value.get_int64().value_unsafe();
      if (n < 0) return std::nullopt;
      return static_cast<std::uint64_t>(n);
    }
    default:
      return std::nullopt;
  }
}

// usage.<outer>.<key>, as in prompt_tokens_details.cached_tokens.
std::optional<std::uint64_t> detail_count(simdjson::dom::object usage, std::string_view outer, std::string_view key) {
  simdjson::dom::object details;
  if (usage.at_key(outer).get_object().get(details)) return std::nullopt;
  return token_count(details, key);
}

}  // namespace

std::optional<TokenUsage> read_usage(std::string_view text, UsageNames names) {
  json::ScratchParser parser(text.size());
  simdjson::dom::element root;
  if (parser.get().parse(text.data(), text.size(), true).get(root)) return std::nullopt;
  TokenUsage usage;
  simdjson::dom::object root_object;
  if (root.get_object().get(root_object)) return usage;
  simdjson::dom::object usage_object;
  if (root_object.at_key("usage").get_object().get(usage_object)) return usage;
  usage.prompt = token_count(usage_object, "prompt_tokens");
  usage.completion = token_count(usage_object, "completion_tokens");
  usage.cache_read = detail_count(usage_object, "prompt_tokens_details", "cached_tokens");
  usage.reasoning = detail_count(usage_object, "completion_tokens_details", "reasoning_tokens");
  if (names == UsageNames::Any) {
    if (!usage.prompt) usage.prompt = token_count(usage_object, "input_tokens");
    if (!usage.completion) usage.completion = token_count(usage_object, "output_tokens");
    if (!usage.cache_read) usage.cache_read = detail_count(usage_object, "input_tokens_details", "cached_tokens");
    if (!usage.cache_read) usage.cache_read = token_count(usage_object, "cache_read_input_tokens");
    usage.cache_write = token_count(usage_object, "cache_creation_input_tokens");
    if (!usage.reasoning) usage.reasoning = detail_count(usage_object, "output_tokens_details", "reasoning_tokens");
  }
  return usage;
}

}  // namespace korvalin::proxy
