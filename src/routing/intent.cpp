/*
 * Maps each Intent to the upper-case name that appears in log lines and is matched against
 * configured intent lists; the final return covers a value outside the listed enumerators.
 */
#include "routing/intent.h"

namespace korvalin::routing {

std::string_view intent_name(Intent intent) {
  switch (intent) {
    case Intent::Shell: return "SHELL";
    case Intent::SimpleCode: return "SIMPLE_CODE";
    case Intent::Debug: return "DEBUG";
    case Intent::Architecture: return "ARCHITECTURE";
    case Intent::Exploration: return "EXPLORATION";
    case Intent::Review: return "REVIEW";
    case Intent::Meta: return "META";
    case Intent::Vision: return "VISION";
    case Intent::Unknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

}  // namespace korvalin::routing
