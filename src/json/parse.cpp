#include <simdjson.h>

#include "json/value.h"

namespace korvalin::json {

namespace {

Value convert(simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::NULL_VALUE: return Value{Null{}};
    case T::BOOL: return Value{bool(e.get_bool().value_unsafe())};
    case T::INT64: return Value{std::int64_t(e.get_int64().value_unsafe())};
    case T::UINT64: return Value{std::uint64_t(e.get_uint64().value_unsafe())};
    case T::DOUBLE: return Value{double(e.get_double().value_unsafe())};
    case T::STRING: return Value{std::string(e.get_string().value_unsafe())};
    case T::ARRAY: {
      Array a;
      simdjson::dom::array items;
      if (e.get_array().get(items)) return Value{Null{}};
      for (auto item : items) a.push_back(convert(item));
      return Value{std::move(a)};
    }
    case T::OBJECT: {
      Object o;
      simdjson::dom::object fields;
      if (e.get_object().get(fields)) return Value{Null{}};
      // On a repeated key the first occurrence is kept.
      for (auto field : fields) {
        o.emplace(std::string(field.key), convert(field.value));
      }
      return Value{std::move(o)};
    }
  }
  return Value{Null{}};
}

}  // namespace

Result<Value, std::string> parse(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (auto error = parser.parse(padded).get(root)) {
    return Err{std::string(simdjson::error_message(error))};
  }
  return convert(root);
}

}  // namespace korvalin::json
