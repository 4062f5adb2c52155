#include "guard/locate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace korvalin::guard {

namespace {

constexpr std::uint32_t kNotHex = 0xFFFFFFFFu;

std::uint32_t hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return kNotHex;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return kNotHex;
    }
  }
  return v;
}

bool high_surrogate(std::uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool low_surrogate(std::uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Whether the backslash at q starts an escape: an odd run of backslashes ends there (the
// string's content starts at `from`).
bool escape_at(std::string_view s, std::size_t from, std::size_t q) {
  if (s[q] != '\\') return false;
  std::size_t run = 0;
  for (std::size_t k = q + 1; k > from && s[k - 1] == '\\'; --k) ++run;
  return run % 2 == 1;
}

// Whether a \u escape at q is the low half of a pair whose high half comes just before.
bool pair_low_half(std::string_view s, std::size_t from, std::size_t q) {
  return q >= from + 6 && low_surrogate(hex4(s, q + 2)) && s[q - 5] == 'u' && escape_at(s, from, q - 6) &&
         high_surrogate(hex4(s, q - 4));
}

// The first byte of the character (escape, surrogate pair, UTF-8 sequence or byte) that holds
// byte p of a string whose content starts at `from`.
std::size_t char_start(std::string_view s, std::size_t from, std::size_t p) {
  for (std::size_t k = 1; k <= 5 && k <= p - from; ++k) {
    const std::size_t q = p - k;
    if (s[q + 1] == 'u' && escape_at(s, from, q)) return pair_low_half(s, from, q) ? q - 6 : q;
  }
  if (p > from && escape_at(s, from, p - 1)) return p - 1;
  // A \u escape that p starts may be the low half of a pair.
  if (p < s.size() && s[p] == '\\' && p + 1 < s.size() && s[p + 1] == 'u' && escape_at(s, from, p) &&
      pair_low_half(s, from, p)) {
    return p - 6;
  }
  std::size_t q = p;
  while (q > from && p - q < 3 && (static_cast<unsigned char>(s[q]) & 0xC0) == 0x80) --q;
  return q;
}

// Just past the character that starts at p (not past `to`).
std::size_t char_end(std::string_view s, std::size_t to, std::size_t p) {
  std::size_t end = p + 1;
  const auto c = static_cast<unsigned char>(s[p]);
  if (c == '\\' && p + 1 < to) {
    end = p + 2;
    if (s[p + 1] == 'u') {
      end = p + 6;
      if (high_surrogate(hex4(s, p + 2)) && p + 12 <= to && s[p + 6] == '\\' && s[p + 7] == 'u' &&
          low_surrogate(hex4(s, p + 8))) {
        end = p + 12;
      }
    }
  } else if (c >= 0xC0) {
    end = p + (c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2);
  }
  return std::min(end, to);
}

// A member name shown in a path as written: short and plain, nothing a secret could hide in
// unseen (anything found inside a name hides it anyway).
bool plain_name(std::string_view key) {
  if (key.empty() || key.size() > 40) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '$' || c == '@';
    if (!ok) return false;
  }
  return true;
}

struct Frame {
  bool object = false;
  std::size_t index = 0;   // arrays: the element being read
  std::string_view key;    // objects: the member being read
  bool key_shown = false;
};

std::string path_of(const std::vector<Frame>& stack, bool in_key) {
  std::string out;
  for (const Frame& f : stack) {
    if (f.object) {
      if (!out.empty()) out += '.';
      if (in_key && &f == &stack.back()) {
        out += '*';
      } else {
        out += f.key_shown ? f.key : std::string_view("*");
      }
    } else {
      out += '[';
      out += std::to_string(f.index);
      out += ']';
    }
  }
  return out;
}

// Just past the closing quote of the string whose opening quote is at i (or the body's end):
// the first quote not escaped, found with memchr since strings are most of a request.
std::size_t string_end(std::string_view s, std::size_t i) {
  const char* const base = s.data();
  const char* p = base + i + 1;
  const char* const end = base + s.size();
  while (p < end) {
    const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
    if (q == nullptr) break;
    const char* quote = static_cast<const char*>(q);
    std::size_t run = 0;
    for (const char* k = quote; k > base + i + 1 && k[-1] == '\\'; --k) ++run;
    if (run % 2 == 0) return static_cast<std::size_t>(quote - base) + 1;
    p = quote + 1;
  }
  return s.size();
}

}  // namespace

std::vector<Place> locate(std::string_view body, std::span<const Span> spans) {
  std::vector<Place> places(spans.size());
  std::vector<Frame> stack;
  bool expect_key = false;
  std::size_t lo = 0;  // spans before lo are placed for good

  for (std::size_t i = 0; i < body.size() && lo < spans.size(); ++i) {
    switch (body[i]) {
      case '{':
        stack.push_back({true, 0, {}, false});
        expect_key = true;
        break;
      case '[':
        stack.push_back({false, 0, {}, false});
        expect_key = false;
        break;
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        expect_key = false;
        break;
      case ',':
        if (!stack.empty()) {
          if (stack.back().object) {
            expect_key = true;
          } else {
            ++stack.back().index;
          }
        }
        break;
      case ':':
        expect_key = false;
        break;
      case '"': {
        const std::size_t close = string_end(body, i);
        const std::size_t cb = i + 1;
        const std::size_t ce = close > cb && close <= body.size() && body[close - 1] == '"' ? close - 1 : close;
        const bool in_key = expect_key && !stack.empty() && stack.back().object;
        bool touched = false;
        for (std::size_t k = lo; k < spans.size() && spans[k].begin < ce; ++k) {
          const Span& s = spans[k];
          if (s.end <= cb) {
            if (k == lo) ++lo;
            continue;
          }
          touched = true;
          Place& place = places[k];
          if (place.pieces.empty()) {
            place.path = path_of(stack, in_key);
            place.in_string = true;
          }
          const std::size_t b = char_start(body, cb, std::max(s.begin, cb));
          std::size_t e = std::min(s.end, ce);
          if (e < ce) {
            const std::size_t st = char_start(body, cb, e);
            if (st != e) e = char_end(body, ce, st);
          }
          if (!place.pieces.empty() && place.pieces.back().end >= b) {
            place.pieces.back().end = std::max(place.pieces.back().end, e);
          } else {
            place.pieces.push_back({b, e});
          }
          if (s.end <= ce && k == lo) ++lo;
        }
        if (in_key) {
          stack.back().key = body.substr(cb, ce - cb);
          stack.back().key_shown = plain_name(stack.back().key) && !touched;
        }
        i = close - 1;
        break;
      }
      default:
        break;
    }
  }
  for (std::size_t k = 0; k < spans.size(); ++k) {
    if (places[k].pieces.empty()) places[k].pieces.push_back(spans[k]);
  }
  return places;
}

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto put = [&out](std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[i + 1];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case '/': case '\\': case '"': out += e; break;
      case 'u': {
        std::uint32_t cp = hex4(s, i + 2);
        if (cp == kNotHex) {
          out += s.substr(i, 2);
          break;
        }
        if (high_surrogate(cp) && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
            low_surrogate(hex4(s, i + 8))) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(s, i + 8) - 0xDC00);
          i += 6;
        }
        put(cp);
        i += 4;
        break;
      }
      default: out += s.substr(i, 2); break;
    }
    ++i;
  }
  return out;
}

}  // namespace korvalin::guard
