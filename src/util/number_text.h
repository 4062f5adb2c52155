#pragma once
// An integer appended to text, with no formatter and no allocation of its own: status codes,
// lengths and chunk sizes are written for every answer and every chunk.

#include <charconv>
#include <string>

namespace korvalin {

template <class Integer>
void append_number(std::string& out, Integer value, int base = 10) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value, base).ptr);
}

}  // namespace korvalin
