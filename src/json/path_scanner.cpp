/*
 * Reads one JSON document, fed in chunks of any size, and picks out the values at key paths
 * registered beforehand, without building a tree. follow() puts each path into a small trie of
 * nodes, each holding a parent, a key and a capture slot. While scanning, a byte-driven state
 * machine tracks the trie node of the current value, and each open object remembers the node its
 * keys hang under. String bytes are copied only when they can matter: a key under a followed node,
 * or a value whose slot is still empty.
 */
#include "json/path_scanner.h"

#include <bit>
#include <cstring>
#include <limits>

#include "util/ascii.h"

namespace korvalin::json {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte of [p, end) that stops a run of plain string bytes: a quote, a backslash or a
// control character; end when there is none. Strings make up nearly all of a long answer, so
// this looks at eight bytes at a time.
const char* find_string_stop(const char* p, const char* end) {
  // countr_zero finds the first marked byte in memory only on little-endian machines; other
  // machines use the byte loop alone.
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      // The high bit of a byte is set where it is zero (a quote or backslash once xored) or below
      // 0x20. A borrow can also mark a byte above a true hit, never one below, so the lowest
      // marked byte is a true hit.
      const std::uint64_t hits = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                  ((word - kOnes * 0x20) & ~word)) &
                                 kHigh;
      // Each marked high bit is bit 8k+7 of byte k, so a hit in byte 3 sets bit 31, and 31 / 8 =
      // 3.
      if (hits != 0) return p + std::countr_zero(hits) / 8;
      p += 8;
    }
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

}  // namespace

// Walks the keys from root node 0 and adds nodes for keys not yet seen. The same keys give the
// same slot again. kMaxPaths means there is no room, and capture(kMaxPaths) returns the default
// capture.
std::size_t PathScanner::follow(std::initializer_list<std::string_view> keys) {
  std::int8_t node = 0;
  for (std::string_view key : keys) {
    std::int8_t next = child(node, key);
    if (next == kNoNode) {
      if (node_count_ == kMaxNodes) return kMaxPaths;
      nodes_[node_count_] = Node{node, kNoNode, key};
      next = static_cast<std::int8_t>(node_count_++);
    }
    node = next;
  }
  if (nodes_[node].slot != kNoNode) return static_cast<std::size_t>(nodes_[node].slot);
  if (path_count_ == kMaxPaths) return kMaxPaths;
  nodes_[node].slot = static_cast<std::int8_t>(path_count_);
  return path_count_++;
}

void PathScanner::reset() {
  // Only used slots are cleared and registered paths stay. value_node_ 0 puts the top-level value
  // at the root node.
  for (std::size_t i = 0; i < path_count_; ++i) captures_[i] = PathCapture{};
  state_ = State::Value;
  depth_ = 0;
  value_node_ = 0;
  skip_depth_ = 0;
  skip_in_string_ = false;
  skip_escape_ = false;
}

PathScanner::Status PathScanner::status() const {
  if (state_ == State::Done) return Status::Complete;
  if (state_ == State::Malformed) return Status::Malformed;
  return Status::Open;
}

const PathCapture& PathScanner::capture(std::size_t slot) const {
  static const PathCapture kNever;
  return slot < path_count_ ? captures_[slot] : kNever;
}

// State carries over between calls, so a token may be split across chunks. Once the state is
// Malformed, the remaining bytes are ignored.
PathScanner::Status PathScanner::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end && state_ != State::Malformed) p = step(p, end);
  return status();
}

// Returns where reading goes on. String and Skip consume whole runs, a Number may hand its stop
// byte back unread, and every other state takes one byte.
const char* PathScanner::step(const char* p, const char* end) {
  const char c = *p;
  switch (state_) {
    case State::String:
      return scan_string(p, end);
    case State::Skip:
      return skip_nested(p, end);
    case State::Value:
      if (!ascii::is_space(c)) start_value(c);
      break;
    case State::ValueOrClose:
      if (ascii::is_space(c)) break;
      // A ']' here closes an empty array. After a ',' the state is Value instead, so "[1,]" is
      // malformed.
      if (c == ']') {
        close(false);
      } else {
        start_value(c);
      }
      break;
    case State::KeyOrClose:
    case State::Key:
      if (ascii::is_space(c)) break;
      if (c == '"') {
        start_string(true);
      } else if (c == '}' && state_ == State::KeyOrClose) {
        close(true);
      } else {
        state_ = State::Malformed;
      }
      break;
    case State::Colon:
      if (ascii::is_space(c)) break;
      state_ = c == ':' ? State::Value : State::Malformed;
      break;
    case State::AfterValue:
      if (ascii::is_space(c)) break;
      if (c == ',') {
        if (levels_[depth_ - 1].object) {
          state_ = State::Key;
        } else {
          value_node_ = kNoNode;
          state_ = State::Value;
        }
      } else if (c == '}' || c == ']') {
        close(c == '}');
      } else {
        state_ = State::Malformed;
      }
      break;
    case State::Escape: {
      char decoded = c;
      switch (c) {
        case '"':
        case '\\':
        case '/':
          break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u':
          unicode_digits_ = 0;
          unicode_value_ = 0;
          state_ = State::Unicode;
          return p + 1;
        default:
          state_ = State::Malformed;
          return p + 1;
      }
      keep(decoded);
      state_ = State::String;
      break;
    }
    case State::Unicode: {
      const int digit = hex_value(c);
      if (digit < 0) {
        state_ = State::Malformed;
        break;
      }
      unicode_value_ = static_cast<std::uint16_t>(unicode_value_ * 16 + digit);
      if (++unicode_digits_ < 4) break;
      // Every name and value followed is ASCII: anything beyond can only spoil a match.
      if (unicode_value_ < 0x80) {
        keep(static_cast<char>(unicode_value_));
      } else if (keeping_) {
        // Marking overflow makes the key match no node and makes a kept value be captured as
        // Other.
        kept_overflow_ = true;
      }
      state_ = State::String;
      break;
    }
    case State::Number:
      if (!number_byte(c)) return p;  // the byte after the number is read in the next state
      break;
    case State::Literal:
      // literal_pos_ starts at 1 because start_value() already read the first letter, so "nul"
      // followed by "x" is malformed.
      if (c != literal_[literal_pos_]) {
        state_ = State::Malformed;
      } else if (++literal_pos_ == literal_.size()) {
        capture_other();
        value_done();
      }
      break;
    case State::Done:
      if (!ascii::is_space(c)) state_ = State::Malformed;
      break;
    case State::Malformed:
      break;
  }
  return p + 1;
}

void PathScanner::start_value(char c) {
  switch (c) {
    case '{':
      open_container(true);
      return;
    case '[':
      open_container(false);
      return;
    case '"':
      start_string(false);
      return;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      if (c != '-' && !is_digit(c)) {
        state_ = State::Malformed;
        return;
      }
      number_negative_ = c == '-';
      number_integral_ = true;
      number_overflow_ = false;
      number_ = 0;
      // A '-' waits for a digit, a '0' admits no further digits, and any other digit starts
      // number_ with its value.
      number_part_ = c == '-' ? NumberPart::Minus : c == '0' ? NumberPart::Zero : NumberPart::Integer;
      if (number_part_ == NumberPart::Integer) number_ = static_cast<std::uint64_t>(c - '0');
      state_ = State::Number;
      return;
  }
  literal_pos_ = 1;
  state_ = State::Literal;
}

bool PathScanner::number_byte(char c) {
  const bool digit = is_digit(c);
  const bool exponent = c == 'e' || c == 'E';
  switch (number_part_) {
    case NumberPart::Minus:
      if (!digit) break;
      number_part_ = c == '0' ? NumberPart::Zero : NumberPart::Integer;
      return true;
    case NumberPart::Zero:
    case NumberPart::Integer:
      if (digit) {
        // Another digit after a leading 0 is malformed, so "01" and "-01" fail.
        if (number_part_ == NumberPart::Zero) break;  // no leading zeros
        const auto d = static_cast<std::uint64_t>(c - '0');
        // With number_ at 1844674407370955161, a next digit 5 gives exactly the uint64 maximum,
        // while 6 overflows. Digits keep being read either way.
        if (number_ > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          number_overflow_ = true;
        } else {
          number_ = number_ * 10 + d;
        }
        return true;
      }
      if (c == '.' || exponent) {
        number_integral_ = false;
        number_part_ = c == '.' ? NumberPart::Dot : NumberPart::Exponent;
        return true;
      }
      // A number ends only at the byte after it, so a top-level "42" leaves the status Open until
      // a further byte such as a space arrives.
      end_number();
      return false;
    case NumberPart::Dot:
      if (!digit) break;
      number_part_ = NumberPart::Fraction;
      return true;
    case NumberPart::Fraction:
      if (digit) return true;
      if (exponent) {
        number_part_ = NumberPart::Exponent;
        return true;
      }
      end_number();
      return false;
    case NumberPart::Exponent:
      if (!digit && c != '+' && c != '-') break;
      number_part_ = digit ? NumberPart::ExponentDigits : NumberPart::ExponentSign;
      return true;
    case NumberPart::ExponentSign:
      if (!digit) break;
      number_part_ = NumberPart::ExponentDigits;
      return true;
    case NumberPart::ExponentDigits:
      if (digit) return true;
      end_number();
      return false;
  }
  // Reached through a break, when the byte fits no number part. Returning true consumes that byte.
  state_ = State::Malformed;
  return true;
}

void PathScanner::end_number() {
  const std::int8_t slot = slot_to_fill();
  if (slot != kNoNode) {
    PathCapture& capture = captures_[static_cast<std::size_t>(slot)];
    // Only a non-negative integer within uint64 is Unsigned; "-1", "1.5", "1e3" and an overflowed
    // integer are captured as Other.
    if (!number_negative_ && number_integral_ && !number_overflow_) {
      capture.kind = PathCapture::Kind::Unsigned;
      capture.number = number_;
    } else {
      capture.kind = PathCapture::Kind::Other;
    }
  }
  value_done();
}

void PathScanner::open_container(bool object) {
  // A container on a followed path fills that slot with Other. An object still carries the path's
  // node, so keys inside it can be followed.
  capture_other();
  // Past kMaxDepth the container is skipped by counting brackets, and skip_depth_ 1 stands for the
  // bracket just read.
  if (depth_ == kMaxDepth) {
    skip_depth_ = 1;
    skip_in_string_ = false;
    skip_escape_ = false;
    state_ = State::Skip;
    return;
  }
  levels_[depth_++] = Level{object, object ? value_node_ : kNoNode};
  value_node_ = kNoNode;
  state_ = object ? State::KeyOrClose : State::ValueOrClose;
}

void PathScanner::close(bool object) {
  if (levels_[depth_ - 1].object != object) {
    state_ = State::Malformed;
    return;
  }
  --depth_;
  value_done();
}

void PathScanner::value_done() { state_ = depth_ == 0 ? State::Done : State::AfterValue; }

void PathScanner::start_string(bool key) {
  in_key_ = key;
  // A key is kept only when its object lies on a followed path, and a value only when its path's
  // slot is still empty.
  keeping_ = key ? levels_[depth_ - 1].node != kNoNode : slot_to_fill() != kNoNode;
  kept_size_ = 0;
  kept_overflow_ = false;
  state_ = State::String;
}

const char* PathScanner::scan_string(const char* p, const char* end) {
  const char* stop = find_string_stop(p, end);
  if (keeping_) {
    for (; p < stop && !kept_overflow_; ++p) keep(*p);
  }
  // The chunk ended inside the string, so the state stays String and the next feed goes on from
  // there.
  if (stop == end) return end;
  if (*stop == '"') {
    end_string();
  } else if (*stop == '\\') {
    state_ = State::Escape;
  } else {
    state_ = State::Malformed;  // a raw control character
  }
  return stop + 1;
}

void PathScanner::keep(char c) {
  if (!keeping_) return;
  // kept_ has a fixed size, so a longer string sets the overflow flag instead of growing it.
  if (kept_size_ == kept_.size()) {
    kept_overflow_ = true;
    return;
  }
  kept_[kept_size_++] = c;
}

void PathScanner::end_string() {
  const std::string_view kept(kept_.data(), kept_size_);
  if (in_key_) {
    // A key that did not fit, or one outside a followed object, maps to kNoNode, so its value is
    // not captured.
    value_node_ = keeping_ && !kept_overflow_ ? child(levels_[depth_ - 1].node, kept) : kNoNode;
    state_ = State::Colon;
    return;
  }
  if (keeping_) {
    PathCapture& capture = captures_[static_cast<std::size_t>(slot_to_fill())];
    if (kept_overflow_) {
      capture.kind = PathCapture::Kind::Other;
    } else {
      capture.kind = PathCapture::Kind::Text;
      capture.text_size = kept_size_;
      std::memcpy(capture.text_bytes.data(), kept_.data(), kept_size_);
    }
  }
  value_done();
}

// Skips a container that is too deep to track, without validating it. Brackets are counted only
// outside strings, a backslash inside a string skips the next byte, and the state persists across
// chunks.
const char* PathScanner::skip_nested(const char* p, const char* end) {
  while (p < end) {
    if (skip_escape_) {
      skip_escape_ = false;
      ++p;
    } else if (skip_in_string_) {
      const char* stop = find_string_stop(p, end);
      if (stop == end) return end;
      if (*stop == '"') skip_in_string_ = false;
      if (*stop == '\\') skip_escape_ = true;
      p = stop + 1;
    } else {
      const char c = *p++;
      if (c == '"') {
        skip_in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++skip_depth_;
      } else if ((c == '}' || c == ']') && --skip_depth_ == 0) {
        value_done();
        return p;
      }
    }
  }
  return p;
}

void PathScanner::capture_other() {
  const std::int8_t slot = slot_to_fill();
  if (slot != kNoNode) captures_[static_cast<std::size_t>(slot)].kind = PathCapture::Kind::Other;
}

// Searches linearly from 1, since node 0 is the root and is no node's child. A kNoNode parent
// yields kNoNode, so detached contexts stay detached.
std::int8_t PathScanner::child(std::int8_t parent, std::string_view key) const {
  if (parent == kNoNode) return kNoNode;
  for (std::size_t i = 1; i < node_count_; ++i) {
    if (nodes_[i].parent == parent && nodes_[i].key == key) return static_cast<std::int8_t>(i);
  }
  return kNoNode;
}

// Gives a slot only while it is Absent, so the first value at a path wins: in {"a":1,"a":2}, a
// followed "a" captures 1.
std::int8_t PathScanner::slot_to_fill() const {
  if (value_node_ == kNoNode) return kNoNode;
  const std::int8_t slot = nodes_[static_cast<std::size_t>(value_node_)].slot;
  if (slot == kNoNode || captures_[static_cast<std::size_t>(slot)].kind != PathCapture::Kind::Absent) return kNoNode;
  return slot;
}

}  // namespace korvalin::json
