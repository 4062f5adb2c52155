#include "wire/value_name.h"

#include <fmt/format.h>

#include <charconv>

#include "util/debug_string.h"

namespace korvalin::wire {

namespace {

std::string double_text(double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, r.ptr);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string value_name(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::NULL_VALUE: return "null";
    case element_type::BOOL: return fmt::format("boolean `{}`", e.get_bool().value_unsafe());
    case element_type::INT64: return fmt::format("integer `{}`", e.get_int64().value_unsafe());
    case element_type::UINT64: return fmt::format("integer `{}`", e.get_uint64().value_unsafe());
    case element_type::DOUBLE: return "floating point `" + double_text(e.get_double().value_unsafe()) + "`";
    case element_type::STRING: return "string " + debug_quote(e.get_string().value_unsafe());
    case element_type::ARRAY: return "sequence";
    case element_type::OBJECT: return "map";
  }
  return "value";
}

}  // namespace korvalin::wire
