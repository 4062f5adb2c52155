#pragma once
// Reading the generic values the translators parse: a member by key, a string, a count or a
// number, each absent when the value is of another kind. The bodies translated here are read
// leniently where a local server or a client may leave something out, so every read can miss.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace korvalin::translate {

// The member `key` of an object, or null when `value` is no object or has no such member.
const json::Value* member(const json::Value& value, std::string_view key);
// The same through a pointer that may itself be null.
const json::Value* member(const json::Value* value, std::string_view key);

// The string member `key`, or null when absent or of another kind.
const std::string* string_member(const json::Value* value, std::string_view key);

// A JSON integer that is not negative.
std::optional<std::uint64_t> count_of(const json::Value* value);
// Any JSON number.
std::optional<double> number_of(const json::Value* value);

// True for the JSON literal true only.
inline bool is_true(const json::Value* value) {
  const bool* flag = value == nullptr ? nullptr : std::get_if<bool>(&value->v);
  return flag != nullptr && *flag;
}

// "a string", "an object", "null"...: how a value of the wrong kind is named in a refusal.
std::string_view kind_name(const json::Value& value);

}  // namespace korvalin::translate
