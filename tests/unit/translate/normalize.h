#pragma once
// Translated answers name themselves with random ids and the clock: the tests compare them with
// those replaced by fixed marks ("msg_*", "created_at":0).

#include <regex>
#include <string>

namespace korvalin::translate {

inline std::string normalized(const std::string& text) {
  static const std::regex ids(R"(\b(msg|resp|fc|ctc|call|toolu)_[0-9A-Za-z]{24}\b)");
  static const std::regex created(R"("created_at":\d+)");
  return std::regex_replace(std::regex_replace(text, ids, "$1_*"), created, "\"created_at\":0");
}

}  // namespace korvalin::translate
