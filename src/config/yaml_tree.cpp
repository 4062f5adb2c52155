/*
 * Turns YAML text into a tree of nodes by walking libfyaml's event stream, and turns libfyaml's
 * first diagnostic into an Error with a position. TreeBuilder::run handles each event in turn:
 * scalars and aliases attach to the innermost open collection at once. A collection's start pushes
 * a Frame; its end pops it, applies merge keys when TreeOptions ask, records its anchor and
 * attaches it. Nodes are linked by pointer, so an alias reuses the anchored node, and depth and
 * node-count limits are checked as events arrive.
 */
#include "config/yaml_tree.h"

#include <libfyaml.h>

#include <charconv>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "util/ascii.h"

namespace korvalin::yaml {

// A mark with no known line renders as the bare message; otherwise " at line L column C" is
// appended.
std::string Error::render() const {
  if (mark.line <= 0) return message;
  return fmt::format("{} at line {} column {}", message, mark.line, mark.column);
}

namespace {

// libfyaml writes its diagnostics as text ("<input>:L:C: error: message", then the source line
// and a caret); only the first error line is kept, split into message and position.
class DiagCapture {
 public:
  // Sends error-level diagnostics to output() instead of a stream, with colour, source excerpts
  // and prefixes off, so each chunk is plain text for take().
  DiagCapture() {
    fy_diag_cfg cfg;
    fy_diag_cfg_default(&cfg);
    cfg.fp = nullptr;
    cfg.output_fn = &DiagCapture::output;
    cfg.user = this;
    cfg.level = FYET_ERROR;
    cfg.colorize = false;
    cfg.show_source = false;
    cfg.show_position = false;
    cfg.show_type = false;
    cfg.show_module = false;
    diag_ = fy_diag_create(&cfg);
  }
  ~DiagCapture() {
    if (diag_ != nullptr) fy_diag_destroy(diag_);
  }
  // Not copyable: libfyaml holds `this` as its user pointer and the destructor frees diag_, so a
  // copy would dangle or free it twice.
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  fy_diag* get() const { return diag_; }
  const std::optional<Error>& first_error() const { return first_; }

 private:
  static void output(fy_diag*, void* user, const char* buf, size_t len) {
    static_cast<DiagCapture*>(user)->take(std::string_view(buf, len));
  }

  // Reads the digits ending just before `end` and sets `start` to the first of them; 0 when there
  // are none or they overflow int. In "<input>:3:7: error: x", ending at ": error: " gives 7, and
  // ending at the colon before 7 gives 3.
  static int number_before(std::string_view text, std::size_t end, std::size_t& start) {
    start = end;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    int value = 0;
    if (start == end || std::from_chars(text.data() + start, text.data() + end, value).ec != std::errc{}) {
      return 0;
    }
    return value;
  }

  // Only the first error line is kept; every later chunk is ignored.
  void take(std::string_view chunk) {
    if (first_) return;
    constexpr std::string_view kTag = ": error: ";
    const std::size_t at = chunk.find(kTag);
    if (at == std::string_view::npos) return;
    std::string_view message = chunk.substr(at + kTag.size());
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
      message.remove_suffix(1);
    }
    Error error{std::string(message), {}};
    std::size_t column_start = 0;
    std::size_t line_start = 0;
    const int column = number_before(chunk, at, column_start);
    // The position is kept only when line and column are both positive and joined by ':';
    // otherwise the mark stays unset and render() shows the message alone.
    if (column > 0 && column_start > 0 && chunk[column_start - 1] == ':') {
      const int line = number_before(chunk, column_start - 1, line_start);
      if (line > 0) error.mark = {line, column};
    }
    first_ = std::move(error);
  }

  fy_diag* diag_ = nullptr;
  std::optional<Error> first_;
};

// libfyaml counts lines and columns from zero, messages from one; no mark gives the default Mark,
// which run() treats as unknown.
Mark mark_of(fy_event* event) {
  const fy_mark* m = fy_event_start_mark(event);
  if (m == nullptr || m->line < 0) return {};
  return {m->line + 1, m->column + 1};
}

// The content of a single-quoted scalar from its source text (between the quotes): '' stands
// for ', and line breaks fold (one break becomes a space, n breaks n-1 newlines; the white
// space around breaks goes). Done here because fy_token_get_text() in libfyaml 0.7.12 leaks its
// buffer for runs of '' escapes, and its token iterator returns them unescaped.
std::string single_quoted_text(std::string_view raw) {
  // Splits on \n, \r and \r\n, the last counting as one break.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' || raw[i] == '\r') {
      lines.push_back(raw.substr(start, i - start));
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  lines.push_back(raw.substr(start));

  std::string folded;
  std::size_t pending_breaks = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    const bool first = n == 0;
    const bool last = n + 1 == lines.size();
    // Only the first line keeps its leading space and only the last its trailing space, the parts
    // touching the quotes.
    if (!first) {
      while (!line.empty() && ascii::is_ows(line.front())) line.remove_prefix(1);
    }
    if (!last) {
      while (!line.empty() && ascii::is_ows(line.back())) line.remove_suffix(1);
    }
    if (first) {
      folded.append(line);
      continue;
    }
    // Blank inner lines are counted, not written: a, blank line, b folds to a newline b, while a
    // then b on the next line folds to "a b".
    if (line.empty() && !last) {
      ++pending_breaks;
      continue;
    }
    // An empty last line still gets its separator, so a break just before the closing quote folds
    // to a trailing space.
    if (pending_breaks == 0) {
      folded.push_back(' ');
    } else {
      folded.append(pending_breaks, '\n');
    }
    pending_breaks = 0;
    folded.append(line);
  }

  std::string out;
  out.reserve(folded.size());
  // Each '' pair keeps one quote, so it''s becomes it's.
  for (std::size_t i = 0; i < folded.size(); ++i) {
    out.push_back(folded[i]);
    if (folded[i] == '\'' && i + 1 < folded.size() && folded[i + 1] == '\'') ++i;
  }
  return out;
}

// Anchor names and tags.
std::string token_text(fy_token* token) {
  if (token == nullptr) return {};
  size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  return text == nullptr ? std::string() : std::string(text, len);
}

// Uses the source bytes between the token's marks when they lie in order inside `text`; otherwise
// falls back to libfyaml's own token text.
std::string quoted_source(fy_token* token, std::string_view text) {
  const fy_mark* start = fy_token_start_mark(token);
  const fy_mark* end = fy_token_end_mark(token);
  if (start == nullptr || end == nullptr || start->input_pos > end->input_pos || end->input_pos > text.size()) {
    return token_text(token);
  }
  return single_quoted_text(text.substr(start->input_pos, end->input_pos - start->input_pos));
}

// Only a plain, untagged << is a merge key; a quoted '<<' stays an ordinary key.
bool is_merge_key(const Node* key) {
  return key->kind == Node::Kind::Scalar && key->plain && !key->str_tag && key->text == "<<";
}

}  // namespace

class TreeBuilder {
 public:
  TreeBuilder(Document& doc, const TreeOptions& options) : doc_(doc), options_(options) {}

  Result<void, Error> run(std::string_view text) {
    // Declared before the parser so it is destroyed after it, keeping the diagnostic object alive
    // for the parser's whole life.
    DiagCapture diag;
    fy_parse_cfg cfg{};
    cfg.flags = FYPCF_QUIET;
    cfg.diag = diag.get();
    std::unique_ptr<fy_parser, decltype(&fy_parser_destroy)> parser(fy_parser_create(&cfg),
                                                                     &fy_parser_destroy);
    if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
      return Err{Error{"cannot create the YAML parser", {}}};
    }
    auto free_event = [&](fy_event* e) { fy_parser_event_free(parser.get(), e); };
    bool documents_seen = false;
    for (;;) {
      std::unique_ptr<fy_event, decltype(free_event)> event(fy_parser_parse(parser.get()), free_event);
      // No event means a parse error, reported as libfyaml's first error, or a stream that stopped
      // before its end event.
      if (!event) {
        if (diag.first_error()) return Err{*diag.first_error()};
        return Err{Error{"unexpected end of the YAML stream", last_mark_}};
      }
      const Mark mark = mark_of(event.get());
      // last_mark_ keeps the latest known position, starting at 1:1, for events without a mark and
      // for the end-of-stream error.
      if (mark.line > 0) last_mark_ = mark;
      const Mark at = mark.line > 0 ? mark : last_mark_;
      switch (event->type) {
        case FYET_STREAM_END:
          return {};
        case FYET_DOCUMENT_START:
          if (documents_seen) {
            return Err{Error{"deserializing from YAML containing more than one document is not supported", at}};
          }
          documents_seen = true;
          break;
        case FYET_SCALAR: {
          const fy_scalar_style style = fy_token_scalar_style(event->scalar.value);
          // libfyaml marks a quoted scalar after its opening quote; point at the quote.
          const bool quoted = style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED;
          Node& node = make(Node::Kind::Scalar, quoted && at.column > 1 ? Mark{at.line, at.column - 1} : at);
          // Single-quoted text is rebuilt from the source by quoted_source; other styles take
          // libfyaml's text.
          node.text = style == FYSS_SINGLE_QUOTED ? quoted_source(event->scalar.value, text)
                                                  : token_text(event->scalar.value);
          node.plain = style == FYSS_PLAIN;
          // An explicit !!str tag makes resolve() treat even a plain scalar as a string.
          node.str_tag = token_text(event->scalar.tag) == "tag:yaml.org,2002:str";
          if (auto r = count(at); !r) return r;
          if (auto r = attach(&node, event->scalar.anchor); !r) return r;
          break;
        }
        case FYET_ALIAS: {
          const std::string name = token_text(event->alias.anchor);
          // Only anchors already recorded are found: a collection's anchor is recorded at its end
          // event, so an alias inside the collection it names is an unknown anchor.
          const auto found = anchors_.find(name);
          if (found == anchors_.end()) {
            // The mark is on the name; point at the '*' before it.
            const Mark star = at.column > 1 ? Mark{at.line, at.column - 1} : at;
            return Err{Error{fmt::format("unknown anchor `{}`", name), star}};
          }
          // An alias counts as one node however large the anchored subtree, and attaches that same
          // node again.
          if (auto r = count(at); !r) return r;
          if (auto r = attach(found->second, nullptr); !r) return r;
          break;
        }
        case FYET_SEQUENCE_START:
        case FYET_MAPPING_START: {
          // Depth is the number of open collections; with max_depth already open the next one is
          // refused, so nesting stops at max_depth levels.
          if (open_.size() >= options_.max_depth) {
            return Err{Error{fmt::format("recursion limit exceeded: nesting deeper than {} levels",
                                         options_.max_depth), at}};
          }
          const bool mapping = event->type == FYET_MAPPING_START;
          Node& node = make(mapping ? Node::Kind::Mapping : Node::Kind::Sequence, at);
          if (auto r = count(at); !r) return r;
          fy_token* anchor = mapping ? event->mapping_start.anchor : event->sequence_start.anchor;
          open_.push_back(Frame{&node, nullptr, token_text(anchor)});
          break;
        }
        case FYET_SEQUENCE_END:
        case FYET_MAPPING_END: {
          if (open_.empty()) return Err{Error{"unbalanced YAML events", at}};
          Frame frame = std::move(open_.back());
          open_.pop_back();
          // Merges run when a mapping closes, after all its pairs have arrived; nested mappings
          // close first, so a merged source has had its own merges applied. Without
          // resolve_merges, << stays an ordinary key.
          if (frame.node->kind == Node::Kind::Mapping && options_.resolve_merges) {
            if (auto r = apply_merges(*frame.node); !r) return r;
          }
          // A later anchor of the same name replaces the earlier one.
          if (!frame.anchor.empty()) anchors_[frame.anchor] = frame.node;
          if (auto r = attach(frame.node, nullptr); !r) return r;
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  // One open collection; pending_key holds a mapping's key until its value is attached.
  struct Frame {
    Node* node;
    const Node* pending_key;
    std::string anchor;
  };

  Node& make(Node::Kind kind, Mark mark) {
    Node& node = doc_.nodes_.emplace_back();
    node.kind = kind;
    node.mark = mark;
    return node;
  }

  // used_ is cumulative over the parse, and n lets merges count many pairs at once: with max_nodes
  // 10 and used_ 9, count(at, 3) fails at 12.
  Result<void, Error> count(Mark at, std::size_t n = 1) {
    used_ += n;
    if (used_ > options_.max_nodes) {
      return Err{Error{fmt::format("document too large: more than {} nodes", options_.max_nodes), at}};
    }
    return {};
  }

  // Hands a finished node to its parent (or makes it the root) and records its anchor.
  Result<void, Error> attach(const Node* node, fy_token* anchor) {
    if (anchor != nullptr) anchors_[token_text(anchor)] = node;
    if (open_.empty()) {
      doc_.root_ = node;
      return {};
    }
    Frame& parent = open_.back();
    // Sequences take every child as an item; mappings alternate, the first child of a pair
    // becoming pending_key and the second completing the pair.
    if (parent.node->kind == Node::Kind::Sequence) {
      parent.node->items.push_back(node);
    } else if (parent.pending_key == nullptr) {
      parent.pending_key = node;
    } else {
      parent.node->pairs.emplace_back(parent.pending_key, node);
      parent.pending_key = nullptr;
    }
    return {};
  }

  // The mapping's own keys win over merged ones; of several merged mappings the earlier wins.
  Result<void, Error> apply_merges(Node& map) {
    bool any = false;
    for (const auto& [key, value] : map.pairs) any = any || is_merge_key(key);
    if (!any) return {};

    std::vector<std::pair<const Node*, const Node*>> own;
    std::vector<const Node*> sources;
    for (const auto& [key, value] : map.pairs) {
      if (!is_merge_key(key)) {
        own.emplace_back(key, value);
        continue;
      }
      // A merge value is a mapping or a sequence of mappings, taken in order; anything else is an
      // error at that value's position.
      if (value->kind == Node::Kind::Mapping) {
        sources.push_back(value);
      } else if (value->kind == Node::Kind::Sequence) {
        for (const Node* item : value->items) {
          if (item->kind != Node::Kind::Mapping) return Err{Error{"invalid merge key value", item->mark}};
          sources.push_back(item);
        }
      } else {
        return Err{Error{"invalid merge key value", value->mark}};
      }
    }
    // Only scalar keys are compared, by text; own keys win, then earlier sources. E.g. {a: 1, <<:
    // [{a: 2, b: 3}, {b: 4, c: 5}]} keeps a: 1, b: 3, c: 5.
    std::unordered_set<std::string_view> present;
    for (const auto& [key, value] : own) {
      if (key->kind == Node::Kind::Scalar) present.insert(key->text);
    }
    for (const Node* source : sources) {
      // Each source's pairs count toward max_nodes before copying, so merging a large mapping many
      // times still meets the limit.
      if (auto r = count(map.mark, source->pairs.size()); !r) return r;
      for (const auto& [key, value] : source->pairs) {
        if (key->kind == Node::Kind::Scalar && !present.insert(key->text).second) continue;
        own.emplace_back(key, value);
      }
    }
    // The result is the own pairs in written order followed by merged ones; the << pairs are gone.
    map.pairs = std::move(own);
    return {};
  }

  Document& doc_;
  const TreeOptions& options_;
  std::vector<Frame> open_;
  std::unordered_map<std::string, const Node*> anchors_;
  std::size_t used_ = 0;
  Mark last_mark_{1, 1};
};

// Builds into a local Document and returns it on success; on failure the partly built tree is
// dropped and only the Error is returned.
Result<Document, Error> parse_tree(std::string_view text, const TreeOptions& options) {
  Document doc;
  TreeBuilder builder(doc, options);
  if (auto r = builder.run(text); !r) return Err{std::move(r).error()};
  return doc;
}

}  // namespace korvalin::yaml
