#include "log/clip.h"

namespace korvalin::log {

std::string clip(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back off continuation bytes (10xxxxxx) so the cut lands at the start of a sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026(+";
  out += std::to_string(text.size() - cut);
  out += " bytes)";
  return out;
}

}  // namespace korvalin::log
