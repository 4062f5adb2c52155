// Arbitrary bytes as the text of a JSON string literal written by write_string. The first byte
// chooses how many bytes the output already holds, so the blocks fall at every alignment of the
// output. Checks, beyond "no crash, no undefined behaviour": what is written is the prefix
// untouched, then exactly what the escaper written byte by byte from JSON's rules gives; and
// when the text is valid UTF-8, simdjson reads the literal back as the text.

#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/value.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "string_writer_fuzz: %s\n", what);
  std::abort();
}

std::string escaped_byte_by_byte(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string prefix(data[0] % 32, 'p');

  std::string out = prefix;
  korvalin::json::write_string(text, out);
  if (std::string_view(out).substr(0, prefix.size()) != prefix) fault("the output's prefix changed");
  if (std::string_view(out).substr(prefix.size()) != escaped_byte_by_byte(text)) {
    fault("differs from the byte-by-byte escaper");
  }

  if (simdjson::validate_utf8(text.data(), text.size())) {
    simdjson::dom::parser parser;
    std::string_view read;
    const std::string literal = out.substr(prefix.size());
    if (parser.parse(literal).get_string().get(read)) fault("simdjson refused the literal");
    if (read != text) fault("the literal reads back as another text");
  }
  return 0;
}
