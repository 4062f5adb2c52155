#pragma once
// The plain text of a message content: the size measure of routing and logging.

#include <cstddef>
#include <string>

#include "wire/chat_request.h"

namespace korvalin::routing {

// Text content as is; for a part list, the texts of its text parts joined by "\n" (images and
// parts of other types add nothing, so a list of them alone gives the empty text); null or
// absent content gives the empty text.
std::string message_text(const wire::MessageContent& content);

// The byte length of message_text(content), without building the text.
std::size_t message_text_size(const wire::MessageContent& content);

}  // namespace korvalin::routing
