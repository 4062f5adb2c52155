/*
 * Decides whether a requested model is local, by exact llm.model match or any wildcard alias, and
 * which name a local call forwards.
 */
#include "config/local_names.h"

#include "util/wildcard.h"

namespace korvalin {

bool names_local_model(const LlmConfig& llm, std::string_view model) {
  if (model == llm.model) return true;
  for (const std::string& alias : llm.aliases) {
    if (wildcard_match(alias, model)) return true;
  }
  return false;
}

std::string_view local_model_name(const LlmConfig& llm, std::string_view model) {
  return llm.keep_model_name ? model : std::string_view(llm.model);
}

}  // namespace korvalin
