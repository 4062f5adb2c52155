// Bytes as a request body into the secret guard in redact mode (with a rule of the user's own
// and a held key). Whatever the bytes, the guard must not crash; when they are valid JSON the
// redacted body must be valid JSON too, and it must hold each secret found (of 8 bytes or more)
// at least once fewer than the input did, so every found place was replaced.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <string_view>

#include "guard/guard.h"

namespace {

using namespace korvalin::guard;

const Guard& guard() {
  static const Guard g = [] {
    Settings s;
    s.mode = Mode::Redact;
    s.rules = {{"fuzz-rule", "fz_[a-z]{6}", {"fuzz"}}};
    s.held_keys = {"held/key+0123456789"};
    auto built = Guard::build(s);
    if (!built) std::abort();
    return std::move(built).value();
  }();
  return g;
}

bool valid_json(std::string_view text) {
  static simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element doc;
  return parser.parse(padded).get(doc) == simdjson::SUCCESS;
}

std::size_t count(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Guard& g = guard();
  const Verdict v = g.check(body);
  if (v.action == Action::Failed) std::abort();
  if (v.action == Action::Pass) {
    if (!g.find(body).empty()) std::abort();
    return 0;
  }
  if (v.action != Action::Redact || v.findings.empty()) std::abort();
  if (valid_json(body) && !valid_json(v.body)) std::abort();

  // Each place once, however many rules found it.
  std::set<std::pair<std::size_t, std::size_t>> places;
  for (const Hit& h : g.find(body)) places.insert({h.span.begin, h.span.end});
  std::map<std::string_view, std::size_t> found;
  for (const auto& [begin, end] : places) {
    const std::string_view secret = body.substr(begin, end - begin);
    if (secret.size() >= 8) ++found[secret];
  }
  for (const auto& [secret, times] : found) {
    if (count(v.body, secret) + times > count(body, secret)) std::abort();
  }
  return 0;
}
