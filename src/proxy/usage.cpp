/*
 * Registers each wanted path under `usage` with a JsonPathScanner, feeds it the text in one pass,
 * then reads each registered slot back as a count. Chat-style paths are always registered. The
 * other styles' names are registered only for UsageNames::Any. Their slots are read only to fill
 * counts the chat names left absent, so a chat-style count wins when both are present. Paths must
 * be registered before the text is fed.
 */
#include "proxy/usage.h"

#include "proxy/json_path_scanner.h"

namespace korvalin::proxy {

namespace {

// Any capture kind other than Unsigned leaves the count absent, so negative, fractional, null or
// text values never count.
std::optional<std::uint64_t> count_at(const JsonPathScanner& scanner, std::size_t slot) {
  const JsonCapture& capture = scanner.capture(slot);
  if (capture.kind != JsonCapture::Kind::Unsigned) return std::nullopt;
  return capture.number;
}

}  // namespace

std::optional<TokenUsage> read_usage(std::string_view text, UsageNames names) {
  JsonPathScanner scanner;
  const std::size_t prompt = scanner.follow({"usage", "prompt_tokens"});
  const std::size_t completion = scanner.follow({"usage", "completion_tokens"});
  const std::size_t prompt_cached = scanner.follow({"usage", "prompt_tokens_details", "cached_tokens"});
  const std::size_t completion_reasoning =
      scanner.follow({"usage", "completion_tokens_details", "reasoning_tokens"});
  // The other styles' names, followed only when they count.
  std::size_t input = JsonPathScanner::kMaxPaths;
  std::size_t output = JsonPathScanner::kMaxPaths;
  std::size_t input_cached = JsonPathScanner::kMaxPaths;
  std::size_t cache_read = JsonPathScanner::kMaxPaths;
  std::size_t cache_write = JsonPathScanner::kMaxPaths;
  std::size_t output_reasoning = JsonPathScanner::kMaxPaths;
  if (names == UsageNames::Any) {
    input = scanner.follow({"usage", "input_tokens"});
    output = scanner.follow({"usage", "output_tokens"});
    input_cached = scanner.follow({"usage", "input_tokens_details", "cached_tokens"});
    cache_read = scanner.follow({"usage", "cache_read_input_tokens"});
    cache_write = scanner.follow({"usage", "cache_creation_input_tokens"});
    output_reasoning = scanner.follow({"usage", "output_tokens_details", "reasoning_tokens"});
  }
  // The scanner keeps none of the text, so every path followed above has to be registered before
  // this call; one added afterwards would see nothing.
  scanner.feed(text);
  // The end of the text ends a number written last, as in a bare "42".
  if (scanner.feed("\n") != JsonPathScanner::Status::Complete) return std::nullopt;

  TokenUsage usage;
  usage.prompt = count_at(scanner, prompt);
  usage.completion = count_at(scanner, completion);
  usage.cache_read = count_at(scanner, prompt_cached);
  usage.reasoning = count_at(scanner, completion_reasoning);
  if (names == UsageNames::Any) {
    if (!usage.prompt) usage.prompt = count_at(scanner, input);
    if (!usage.completion) usage.completion = count_at(scanner, output);
    if (!usage.cache_read) usage.cache_read = count_at(scanner, input_cached);
    // input_tokens_details.cached_tokens is tried before cache_read_input_tokens, so when an
    // answer carries both, the former is kept.
    if (!usage.cache_read) usage.cache_read = count_at(scanner, cache_read);
    // No chat-style name exists for cache writes, so under Chat this count always stays absent.
    usage.cache_write = count_at(scanner, cache_write);
    if (!usage.reasoning) usage.reasoning = count_at(scanner, output_reasoning);
  }
  // A complete JSON text without `usage` still gives a TokenUsage, with every count absent; only a
  // scan that does not complete gives nothing.
  return usage;
}

}  // namespace korvalin::proxy
