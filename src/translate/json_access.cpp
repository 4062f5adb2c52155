/*
 * Null-tolerant lookups into parsed JSON values. Each returns null or nullopt on a wrong kind or
 * missing member, so callers can chain lookups without checks.
 */
#include "translate/json_access.h"

namespace korvalin::translate {

const json::Value* member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

const json::Value* member(const json::Value* value, std::string_view key) {
  return value == nullptr ? nullptr : member(*value, key);
}

const std::string* string_member(const json::Value* value, std::string_view key) {
  const json::Value* m = member(value, key);
  return m == nullptr ? nullptr : m->as_string();
}

std::optional<std::uint64_t> count_of(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  // Both integer alternatives count. A negative integer or any double, even 3.0, gives nullopt.
  if (const auto* u = std::get_if<std::uint64_t>(&value->v)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&value->v); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

std::optional<double> number_of(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* u = std::get_if<std::uint64_t>(&value->v)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&value->v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value->v)) return *d;
  return std::nullopt;
}

std::string_view kind_name(const json::Value& value) {
  // Reads the variant's alternatives by position. Index 0 is null, 1 bool, 2 to 4 the three number
  // types, 5 string and 6 array. These cases must stay in step with json::Value's variant order.
  switch (value.v.index()) {
    case 0: return "null";
    case 1: return "a boolean";
    case 2:
    case 3:
    case 4: return "a number";
    case 5: return "a string";
    case 6: return "an array";
    default: return "an object";
  }
}

}  // namespace korvalin::translate
