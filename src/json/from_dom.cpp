/*
 * Converts a simdjson DOM element into a json::Value by recursion, with one case per element type.
 * Strings are copied out into std::string. Arrays keep their order, and object members are
 * inserted one by one with emplace.
 */
#include "json/from_dom.h"

#include <utility>

namespace korvalin::json {

Value from_dom(simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  // The type was just read from the element, so each value_unsafe() below is of the right kind.
  switch (e.type()) {
    case T::NULL_VALUE: return Value{Null{}};
    case T::BOOL: return Value{bool(e.get_bool().value_unsafe())};
    case T::INT64: return Value{std::int64_t(e.get_int64().value_unsafe())};
    case T::UINT64: return Value{std::uint64_t(e.get_uint64().value_unsafe())};
    case T::DOUBLE: return Value{double(e.get_double().value_unsafe())};
    case T::STRING: return Value{std::string(e.get_string().value_unsafe())};
    case T::ARRAY: {
      Array items;
      simdjson::dom::array array = e.get_array().value_unsafe();
      items.reserve(array.size());
      for (simdjson::dom::element item : array) items.push_back(from_dom(item));
      return Value{std::move(items)};
    }
    case T::OBJECT: {
      Object members;
      simdjson::dom::object object = e.get_object().value_unsafe();
      for (auto field : object) {
        members.emplace(std::string(field.key), from_dom(field.value));  // emplace keeps the first
      }
      return Value{std::move(members)};
    }
  }
  // Reached only for an element type that has no case above, which then reads as null.
  return Value{Null{}};
}

}  // namespace korvalin::json
