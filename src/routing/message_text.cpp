/*
 * Flattens message content into text, joining text parts with line feeds, and measures that text's
 * length without building it. message_text reserves exactly that measured length before appending.
 */
#include "routing/message_text.h"

namespace korvalin::routing {

using wire::ContentPart;

std::string message_text(const wire::MessageContent& content) {
  if (content.is_text()) return content.text();
  if (!content.is_parts()) return {};
  std::string out;
  out.reserve(message_text_size(content));
  bool first = true;
  for (const ContentPart& part : content.parts()) {
    if (part.type != ContentPart::Type::Text) continue;
    if (!first) out += '\n';
    out += part.text;
    first = false;
  }
  return out;
}

std::size_t message_text_size(const wire::MessageContent& content) {
  if (content.is_text()) return content.text().size();
  if (!content.is_parts()) return 0;
  std::size_t size = 0;
  std::size_t texts = 0;
  for (const ContentPart& part : content.parts()) {
    if (part.type != ContentPart::Type::Text) continue;
    size += part.text.size();
    ++texts;
  }
  // n text parts need n - 1 line feeds: parts of 3 and 5 bytes give 3 + 5 + 1 = 9.
  return texts == 0 ? 0 : size + (texts - 1);
}

}  // namespace korvalin::routing
