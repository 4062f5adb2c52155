#include "routing/unicode_lower.h"

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace korvalin::routing {

namespace {

// ICU measures strings in int32_t; longer texts are converted in pieces cut before a byte that
// starts a character. Only a final sigma right at a cut could then differ.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

void lower_piece(std::string_view piece, std::string& out) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (text.size() > kMaxPiece) {
    std::size_t cut = kMaxPiece;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = kMaxPiece;  // no character start at all: the bytes are ill-formed anyway
    lower_piece(text.substr(0, cut), out);
    text.remove_prefix(cut);
  }
  lower_piece(text, out);
  return out;
}

}  // namespace korvalin::routing
