#pragma once
// A fresh simdjson parser allocates buffers the size of its document on every parse, one on the
// hot path of every request (its body). Each thread keeps one parser for documents up to
// kScratchParserBytes and lends it out, so a typical request is parsed with no allocation. A
// larger document gets a parser of its own, freed after it, so no thread keeps the buffers of a
// large body alive. (Answers are not parsed this way: their usage is read in place.)

#include <simdjson.h>

#include <cstddef>
#include <optional>

namespace korvalin::json {

inline constexpr std::size_t kScratchParserBytes = 16 * 1024;

// Borrows this thread's parser for one document of `document_bytes`, or makes a parser of its
// own when the document is larger or the thread's parser is lent out already. What the parser
// returns lives until the next parse with it or the end of the borrow.
class ScratchParser {
 public:
  explicit ScratchParser(std::size_t document_bytes);
  ~ScratchParser();
  ScratchParser(const ScratchParser&) = delete;
  ScratchParser& operator=(const ScratchParser&) = delete;

  simdjson::dom::parser& get() { return *parser_; }

 private:
  std::optional<simdjson::dom::parser> own_;
  simdjson::dom::parser* parser_ = nullptr;
  bool borrowed_ = false;
};

}  // namespace korvalin::json
