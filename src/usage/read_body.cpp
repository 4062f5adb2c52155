/*
 * Reads a whole answer with a single PathScanner: every usage path is registered before the text
 * is fed, and each count is then read from its slot. Chat's names are always followed. For other
 * dialects the alternative names are followed as well, and they fill only counts that chat's names
 * left absent.
 */
#include "usage/read_body.h"

#include "json/path_scanner.h"

namespace korvalin::usage {

namespace {

using json::PathCapture;
using json::PathScanner;

// Only an unsigned integer capture counts, and any other kind leaves the count absent.
std::optional<std::uint64_t> count_at(const PathScanner& scanner, std::size_t slot) {
  const PathCapture& capture = scanner.capture(slot);
  if (capture.kind != PathCapture::Kind::Unsigned) return std::nullopt;
  return capture.number;
}

}  // namespace

std::optional<Usage> read_body(std::string_view text, Dialect dialect) {
  // Only Chat limits the scan to chat's names, and every other dialect also accepts the Responses
  // and Messages names.
  const bool any_names = dialect != Dialect::Chat;
  PathScanner scanner;
  const std::size_t prompt = scanner.follow({"usage", "prompt_tokens"});
  const std::size_t completion = scanner.follow({"usage", "completion_tokens"});
  const std::size_t prompt_cached = scanner.follow({"usage", "prompt_tokens_details", "cached_tokens"});
  const std::size_t completion_reasoning =
      scanner.follow({"usage", "completion_tokens_details", "reasoning_tokens"});
  // The other styles' names, followed only when they count.
  std::size_t input = PathScanner::kMaxPaths;
  // Slots left at kMaxPaths are never followed, and they are read only when any_names is set.
  std::size_t output = PathScanner::kMaxPaths;
  std::size_t input_cached = PathScanner::kMaxPaths;
  std::size_t cache_read = PathScanner::kMaxPaths;
  std::size_t cache_write = PathScanner::kMaxPaths;
  std::size_t output_reasoning = PathScanner::kMaxPaths;
  if (any_names) {
    input = scanner.follow({"usage", "input_tokens"});
    output = scanner.follow({"usage", "output_tokens"});
    input_cached = scanner.follow({"usage", "input_tokens_details", "cached_tokens"});
    cache_read = scanner.follow({"usage", "cache_read_input_tokens"});
    cache_write = scanner.follow({"usage", "cache_creation_input_tokens"});
    output_reasoning = scanner.follow({"usage", "output_tokens_details", "reasoning_tokens"});
  }
  // The first feed's status is not checked. The status after the closing line end decides whether
  // the text was complete JSON.
  scanner.feed(text);
  // The end of the text ends a number written last, as in a bare "42".
  if (scanner.feed("\n") != PathScanner::Status::Complete) return std::nullopt;

  Usage usage;
  usage.input = count_at(scanner, prompt);
  usage.output = count_at(scanner, completion);
  usage.cache_read = count_at(scanner, prompt_cached);
  usage.reasoning = count_at(scanner, completion_reasoning);
  if (any_names) {
    // Chat's name takes precedence: a body with prompt_tokens 10 and input_tokens 12 gives input
    // 10.
    if (!usage.input) usage.input = count_at(scanner, input);
    if (!usage.output) usage.output = count_at(scanner, output);
    if (!usage.cache_read) usage.cache_read = count_at(scanner, input_cached);
    // The Messages cache-read name is tried only after input_tokens_details.cached_tokens is also
    // absent.
    if (!usage.cache_read) usage.cache_read = count_at(scanner, cache_read);
    // The cache-write count exists only in other dialects' names, so a Chat read always leaves it
    // absent.
    usage.cache_write = count_at(scanner, cache_write);
    if (!usage.reasoning) usage.reasoning = count_at(scanner, output_reasoning);
  }
  return usage;
}

}  // namespace korvalin::usage
