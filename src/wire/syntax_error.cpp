#include "wire/syntax_error.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "util/ascii.h"
#include "util/utf8.h"

namespace korvalin::wire {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  std::optional<SyntaxError> run() {
    bool want_value = true;
    for (;;) {
      skip_blanks();
      if (want_value) {
        opened_ = false;
        if (auto e = value()) return e;
        want_value = opened_;
        continue;
      }
      if (stack_.empty()) {
        if (i_ < t_.size()) return at("trailing characters");
        return std::nullopt;
      }
      bool in_list = stack_.back() == '[';
      if (i_ == t_.size()) return eof(in_list ? "EOF while parsing a list" : "EOF while parsing an object");
      char c = t_[i_];
      if (c == ',') {
        ++i_;
        skip_blanks();
        if (in_list) {
          if (i_ < t_.size() && t_[i_] == ']') return at("trailing comma");
        } else {
          if (i_ < t_.size() && t_[i_] == '}') return at("trailing comma");
          if (auto e = member_key()) return e;
        }
        want_value = true;
      } else if (c == (in_list ? ']' : '}')) {
        ++i_;
        stack_.pop_back();
      } else {
        return at(in_list ? "expected `,` or `]`" : "expected `,` or `}`");
      }
    }
  }

 private:
  // A fault at the current byte (consumed) or at the end of the text.
  std::optional<SyntaxError> at(const char* message) const {
    return SyntaxError{message, i_ < t_.size() ? i_ + 1 : t_.size()};
  }
  std::optional<SyntaxError> eof(const char* message) const { return SyntaxError{message, t_.size()}; }

  void skip_blanks() {
    while (i_ < t_.size() && ascii::is_space(t_[i_])) ++i_;
  }

  // One value, or the opening of a container (its contents follow in the main loop).
  std::optional<SyntaxError> value() {
    if (i_ == t_.size()) return eof("EOF while parsing a value");
    char c = t_[i_];
    bool opens = c == '{' || c == '[';
    if (stack_.size() + 1 > kMaxNesting) return at("recursion limit exceeded");
    if (!opens) {
      if (c == '"') return string();
      if (c == '-' || is_digit(c)) return number();
      if (c == 't') return literal("true");
      if (c == 'f') return literal("false");
      if (c == 'n') return literal("null");
      return at("expected value");
    }
    stack_.push_back(c);
    ++i_;
    skip_blanks();
    if (c == '[') {
      if (i_ == t_.size()) return eof("EOF while parsing a list");
      if (t_[i_] != ']') {
        opened_ = true;
        return std::nullopt;
      }
    } else {
      if (i_ == t_.size()) return eof("EOF while parsing an object");
      if (t_[i_] != '}') {
        opened_ = true;
        return member_key();
      }
    }
    // An empty container is a whole value; at most the nesting limit of empty ones is fine.
    ++i_;
    stack_.pop_back();
    return std::nullopt;
  }

  // A member's key and colon; the value follows.
  std::optional<SyntaxError> member_key() {
    if (i_ == t_.size()) return eof("EOF while parsing an object");
    if (t_[i_] != '"') return at("key must be a string");
    if (auto e = string()) return e;
    skip_blanks();
    if (i_ == t_.size()) return eof("EOF while parsing an object");
    if (t_[i_] != ':') return at("expected `:`");
    ++i_;
    return std::nullopt;
  }

  std::optional<SyntaxError> literal(std::string_view word) {
    for (char expected : word) {
      if (i_ == t_.size()) return eof("EOF while parsing a value");
      if (t_[i_] != expected) return at("expected ident");
      ++i_;
    }
    return std::nullopt;
  }

  // Four hex digits after "\u"; -1 with the fault set when they are not there.
  int hex4(std::optional<SyntaxError>& fault) {
    int code = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ == t_.size()) {
        fault = eof("EOF while parsing a string");
        return -1;
      }
      int h = hex_value(t_[i_]);
      if (h < 0) {
        fault = at("invalid escape");
        return -1;
      }
      code = code * 16 + h;
      ++i_;
    }
    return code;
  }

  std::optional<SyntaxError> string() {
    ++i_;  // opening quote
    for (;;) {
      if (i_ == t_.size()) return eof("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return at("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t n = utf8_sequence_length(t_, i_);
        if (n == 0) return at("invalid UTF-8");
        i_ += n;
        continue;
      }
      ++i_;
      if (c != '\\') continue;
      if (i_ == t_.size()) return eof("EOF while parsing a string");
      char e = t_[i_];
      if (e != 'u') {
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return at("invalid escape");
        ++i_;
        continue;
      }
      ++i_;
      std::optional<SyntaxError> fault;
      int code = hex4(fault);
      if (code < 0) return fault;
      if (code >= 0xDC00 && code <= 0xDFFF) {
        --i_;
        return at("invalid unicode code point");
      }
      if (code < 0xD800 || code > 0xDBFF) continue;
      if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') {
        if (i_ + 1 >= t_.size()) return eof("EOF while parsing a string");
        return at("lone leading surrogate in hex escape");
      }
      i_ += 2;
      int low = hex4(fault);
      if (low < 0) return fault;
      if (low < 0xDC00 || low > 0xDFFF) {
        --i_;
        return at("lone leading surrogate in hex escape");
      }
    }
  }

  std::optional<SyntaxError> number() {
    std::size_t start = i_;
    auto digits = [&] {
      std::size_t from = i_;
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
      return i_ - from;
    };
    auto need_digit = [&]() -> std::optional<SyntaxError> {
      if (i_ == t_.size()) return eof("EOF while parsing a value");
      if (!is_digit(t_[i_])) return at("invalid number");
      return std::nullopt;
    };
    if (t_[i_] == '-') ++i_;
    if (auto e = need_digit()) return e;
    std::size_t int_start = i_;
    if (t_[i_] == '0') {
      ++i_;
      if (i_ < t_.size() && is_digit(t_[i_])) return at("invalid number");
    } else {
      digits();
    }
    std::size_t int_end = i_;
    bool integer = true;
    if (i_ < t_.size() && t_[i_] == '.') {
      integer = false;
      ++i_;
      if (auto e = need_digit()) return e;
      digits();
    }
    std::size_t mantissa_end = i_;
    std::int64_t exponent = 0;
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      integer = false;
      ++i_;
      bool negative = false;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) negative = t_[i_++] == '-';
      if (auto e = need_digit()) return e;
      for (; i_ < t_.size() && is_digit(t_[i_]); ++i_) {
        if (exponent < 1'000'000'000'000'000) exponent = exponent * 10 + (t_[i_] - '0');
      }
      if (negative) exponent = -exponent;
    }
    std::string_view token = t_.substr(start, i_ - start);
    bool too_large = false;
    if (integer) {
      if (token[0] == '-') {
        std::int64_t v;
        too_large = std::from_chars(token.data(), token.data() + token.size(), v).ec != std::errc{};
      } else {
        std::uint64_t v;
        too_large = std::from_chars(token.data(), token.data() + token.size(), v).ec != std::errc{};
      }
    } else {
      double v;
      auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      if (r.ec == std::errc::result_out_of_range) {
        // Out of range both ways; only an overflow is refused (an underflow reads as zero).
        std::int64_t magnitude = exponent;
        std::size_t first = int_start;
        while (first < mantissa_end && (t_[first] == '0' || t_[first] == '.')) ++first;
        magnitude += first < int_end ? static_cast<std::int64_t>(int_end - first) - 1
                                     : -static_cast<std::int64_t>(first - int_end);
        too_large = magnitude >= 0;
      }
    }
    if (too_large) return SyntaxError{"number out of range", i_};
    return std::nullopt;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::vector<char> stack_;  // open containers, '[' or '{'
  bool opened_ = false;      // the last value() opened a container that has contents
};

}  // namespace

std::optional<SyntaxError> find_syntax_error(std::string_view text) { return Scanner(text).run(); }

}  // namespace korvalin::wire
