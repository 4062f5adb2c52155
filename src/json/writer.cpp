/*
 * Writes a Value as compact JSON by visiting the alternative it holds: numbers through to_chars,
 * strings through write_string, and arrays and objects recursively, with commas between their
 * elements.
 */
#include <charconv>
#include <cmath>

#include "json/value.h"

namespace korvalin::json {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void write_double(double d, std::string& out) {
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  // to_chars without a format gives the shortest text that reads back as the same double, and 32
  // bytes hold any such text.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  // For example, 3.0 formats as 3 and is written as 3.0.
  out += text;
  // Keep a fraction so the value reads back as a floating-point number.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

}  // namespace

void write(const Value& value, std::string& out) {
  std::visit(Overloaded{
                 [&](const Null&) { out += "null"; },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](std::int64_t i) {
                   // 24 bytes hold the 20 digits of any 64-bit integer and a sign.
                   char buf[24];
                   auto r = std::to_chars(buf, buf + sizeof buf, i);
                   out.append(buf, r.ptr);
                 },
                 [&](std::uint64_t u) {
                   char buf[24];
                   auto r = std::to_chars(buf, buf + sizeof buf, u);
                   out.append(buf, r.ptr);
                 },
                 [&](double d) { write_double(d, out); },
                 [&](const std::string& s) { write_string(s, out); },
                 [&](const Array& a) {
                   out.push_back('[');
                   for (std::size_t i = 0; i < a.size(); ++i) {
                     if (i) out.push_back(',');
                     write(a[i], out);
                   }
                   out.push_back(']');
                 },
                 [&](const Object& o) {
                   out.push_back('{');
                   bool first = true;
                   // Members come out in the map's key order, with a comma before each member but
                   // the first.
                   for (const auto& [k, v] : o) {
                     if (!first) out.push_back(',');
                     first = false;
                     write_string(k, out);
                     out.push_back(':');
                     write(v, out);
                   }
                   out.push_back('}');
                 },
             },
             value.v);
}

std::string to_string(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace korvalin::json
