#pragma once
// A generic JSON value as parsed: objects keep their members sorted by key (so they are written
// in ascending byte order), integers stay 64-bit integers, other numbers are doubles.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/result.h"

namespace korvalin::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;
struct Null {};

struct Value {
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v;

  Value() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value>)
  Value(T&& x) : v(std::forward<T>(x)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(int i) : v(std::int64_t{i}) {}

  bool is_null() const { return std::holds_alternative<Null>(v); }
  const Object* as_object() const { return std::get_if<Object>(&v); }
  const Array* as_array() const { return std::get_if<Array>(&v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
};

// Appends the compact JSON text of a value.
void write(const Value& value, std::string& out);
std::string to_string(const Value& value);
// Appends a JSON string literal: quotes, escapes as JSON requires, non-ASCII kept as UTF-8.
// `text` must not point into `out`.
void write_string(std::string_view text, std::string& out);

// Parses one JSON document into a generic value; the error is the parser's message.
Result<Value, std::string> parse(std::string_view text);

}  // namespace korvalin::json
