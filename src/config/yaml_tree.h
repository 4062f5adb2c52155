#pragma once
// One YAML document read into a small tree of our own, from libfyaml's event stream. Aliases
// point at the anchored node instead of copying it, so a "billion laughs" document costs no
// more than its text; nesting depth and node count are bounded; merge keys (`<<`) are applied
// on request.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace korvalin::yaml {

// 1-based line and column; 0 when unknown.
struct Mark {
  int line = 0;
  int column = 0;
};

// A reader or decoder failure: the message and where it happened.
struct Error {
  std::string message;
  Mark mark;

  // "message at line L column C" (the position left out when unknown).
  std::string render() const;
};

struct Node {
  enum class Kind { Scalar, Sequence, Mapping };

  Kind kind = Kind::Scalar;
  // Scalars: written without quotes or block indicator, i.e. subject to type resolution.
  bool plain = false;
  // Scalars: carries the explicit tag !!str, which makes it a string whatever it looks like.
  bool str_tag = false;
  std::string text;
  Mark mark;
  std::vector<const Node*> items;                           // Sequence
  std::vector<std::pair<const Node*, const Node*>> pairs;  // Mapping, in document order
};

struct TreeOptions {
  // Apply `<<` merge keys; when false they stay ordinary keys.
  bool resolve_merges = false;
  std::size_t max_depth = 64;
  // Nodes, alias uses and merged pairs together.
  std::size_t max_nodes = 100000;
};

// Owns every node of one document; nodes refer to each other by plain pointers.
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  // Null for a stream without any document (empty or comments only).
  const Node* root() const { return root_; }

 private:
  friend class TreeBuilder;
  std::deque<Node> nodes_;
  const Node* root_ = nullptr;
};

// Parses exactly one document: a second document, a syntax error or a broken limit is an Error.
Result<Document, Error> parse_tree(std::string_view text, const TreeOptions& options);

}  // namespace korvalin::yaml
