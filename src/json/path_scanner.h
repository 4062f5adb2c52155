#pragma once
// Follows a few member paths (such as response.usage.input_tokens) through a JSON text that
// arrives in pieces of any size, in a fixed amount of memory whatever the length of the text:
// what lies off those paths, however long, is checked for form and passed over, never held.
// Text inside strings never counts as structure, so an answer that quotes "usage" is harmless.
// The form of the text is checked as JSON's grammar has it, but the bytes inside strings are not
// checked as UTF-8: that is the client's concern, not the count's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace korvalin::json {

// What a followed path held in the text, the first time the text reached it.
struct PathCapture {
  static constexpr std::size_t kMaxText = 32;

  enum class Kind : std::uint8_t {
    Absent,    // the text did not reach the path
    Unsigned,  // a non-negative integer, written without fraction or exponent, within 64 bits
    Text,      // a string of at most kMaxText bytes, escapes decoded (\u escapes: ASCII only)
    Other,     // anything else: null, a boolean, a negative, fractional or too large number, an
               // object, an array, a longer string or one with a \u escape beyond ASCII
  };

  Kind kind = Kind::Absent;
  std::uint64_t number = 0;
  std::uint8_t text_size = 0;
  std::array<char, kMaxText> text_bytes{};

  std::string_view text() const { return {text_bytes.data(), text_size}; }
};

class PathScanner {
 public:
  // Containers nested deeper than this are passed over by counting their brackets only.
  static constexpr std::size_t kMaxDepth = 64;
  // Room for the paths: nodes of the path tree (the root included) and followed paths. A whole
  // answer's usage in every API style takes ten paths over sixteen nodes.
  static constexpr std::size_t kMaxNodes = 16;
  static constexpr std::size_t kMaxPaths = 10;

  enum class Status : std::uint8_t {
    Open,       // the text may go on
    Complete,   // one whole value, followed by whitespace only so far
    Malformed,  // not JSON: everything up to the next reset() is passed over
  };

  // Follows the member path `keys` from the root, e.g. {"usage", "prompt_tokens"}, and returns
  // the slot its capture is read from. The keys are kept by reference: pass string literals.
  // Paths are set up before the first feed; past kMaxPaths or kMaxNodes a path is never captured.
  std::size_t follow(std::initializer_list<std::string_view> keys);

  // Starts a new text: captures and parsing state are cleared, the paths stay.
  void reset();

  // Reads the next piece of the text, split anywhere, and returns the status after it. A number
  // at the very end of a text needs the whitespace (or end of line) after it to complete.
  Status feed(std::string_view bytes);

  Status status() const;

  const PathCapture& capture(std::size_t slot) const;

 private:
  enum class State : std::uint8_t {
    Value,         // a value is expected: at the root, after ':' or after ',' in an array
    ValueOrClose,  // after '[': a value or ']'
    KeyOrClose,    // after '{': a key or '}'
    Key,           // after ',' in an object: a key
    Colon,         // after a key
    AfterValue,    // ',' or the bracket closing the container
    String,        // inside a key or a string value
    Escape,        // after a backslash in a string
    Unicode,       // inside the four hex digits of a \u escape
    Number,
    Literal,       // true, false or null
    Skip,          // inside a container nested past kMaxDepth
    Done,          // the root value is complete
    Malformed,
  };
  enum class NumberPart : std::uint8_t {
    Minus, Zero, Integer, Dot, Fraction, Exponent, ExponentSign, ExponentDigits
  };

  static constexpr std::int8_t kNoNode = -1;

  struct Node {
    std::int8_t parent = kNoNode;
    std::int8_t slot = kNoNode;  // the capture slot when a followed path ends here
    std::string_view key;
  };
  struct Level {
    bool object = false;
    std::int8_t node = kNoNode;  // the path node of this container, if it lies on a path
  };

  const char* step(const char* p, const char* end);
  const char* scan_string(const char* p, const char* end);
  const char* skip_nested(const char* p, const char* end);
  void start_value(char c);
  void start_string(bool key);
  void end_string();
  // Reads one byte of a number; false when the byte ends the number instead.
  bool number_byte(char c);
  void end_number();
  void close(bool object);
  void value_done();
  void open_container(bool object);
  void keep(char c);
  void capture_other();
  std::int8_t child(std::int8_t parent, std::string_view key) const;
  std::int8_t slot_to_fill() const;

  std::array<Node, kMaxNodes> nodes_{};
  std::size_t node_count_ = 1;  // node 0 is the root
  std::array<PathCapture, kMaxPaths> captures_{};
  std::size_t path_count_ = 0;

  State state_ = State::Value;
  std::array<Level, kMaxDepth> levels_{};
  std::size_t depth_ = 0;
  std::int8_t value_node_ = 0;  // the path node of the value being read

  // The string being read: a key inside an object on a path, or a value whose path is followed,
  // is kept (bounded); any other string is only scanned.
  bool in_key_ = false;
  bool keeping_ = false;
  bool kept_overflow_ = false;
  std::uint8_t kept_size_ = 0;
  std::array<char, PathCapture::kMaxText> kept_{};
  std::uint8_t unicode_digits_ = 0;
  std::uint16_t unicode_value_ = 0;

  NumberPart number_part_ = NumberPart::Minus;
  bool number_negative_ = false;
  bool number_integral_ = true;
  bool number_overflow_ = false;
  std::uint64_t number_ = 0;

  std::string_view literal_;
  std::uint8_t literal_pos_ = 0;

  // Inside a container nested past kMaxDepth: its bracket depth and whether inside a string.
  std::uint64_t skip_depth_ = 0;
  bool skip_in_string_ = false;
  bool skip_escape_ = false;
};

}  // namespace korvalin::json
