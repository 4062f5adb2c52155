#pragma once
// The kinds of help a user message can ask for, as guessed by the keyword classifier.

#include <string>
#include <string_view>

namespace korvalin::routing {

enum class Intent { Shell, SimpleCode, Debug, Architecture, Exploration, Review, Meta, Vision, Unknown };

// The upper-case name printed in log lines and compared with the configured intent lists.
std::string_view intent_name(Intent intent);

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0f;
  std::string reason;
};

}  // namespace korvalin::routing
