#include "routing/classifier.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "routing/keyword_matcher.h"
#include "routing/unicode_lower.h"

namespace korvalin::routing {

namespace {

struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reason;
  std::vector<std::string_view> keywords;  // lower-case ASCII; trailing spaces are significant
};

// Groups are tested in this order, and keywords within a group in theirs.
const std::vector<KeywordGroup>& keyword_groups() {
  static const std::vector<KeywordGroup> groups = {
      {Intent::Shell, 0.8f, "Matched shell-related keywords",
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
        "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
      {Intent::Meta, 0.9f, "Matched meta-question keywords",
       {"who are you", "what are you", "about you", "your name", "your capabilities",
        "limitations"}},
      {Intent::SimpleCode, 0.7f, "Matched simple code keywords",
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does",
        "help me ", "one-liner", "shorten", "simplify"}},
      {Intent::Debug, 0.75f, "Matched debug/error keywords",
       {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working",
        "why is it", "debug"}},
      {Intent::Vision, 0.8f, "Matched vision-related keywords",
       {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
        "see the"}},
      {Intent::Review, 0.7f, "Matched review/analysis keywords",
       {"review", "audit", "security", "performance", "analyze", "check ", "assess",
        "evaluate"}},
      {Intent::Architecture, 0.7f, "Matched architecture/design keywords",
       {"design", "refactor", "architecture", "improve", "restructure", "pattern",
        "new feature", "implement", "plan "}},
      {Intent::Exploration, 0.7f, "Matched exploration/understanding keywords",
       {"how does", "how does this work", "where is", "find where", "understand", "explain",
        "document", "show me the"}},
  };
  return groups;
}

// All keywords of the table in test order, each knowing its group: the earliest keyword found
// in a text is then the one the group-by-group, keyword-by-keyword test would stop at.
struct FlatTable {
  std::vector<const KeywordGroup*> group_of;
  KeywordMatcher matcher;
};

const FlatTable& flat_table() {
  static const FlatTable table = [] {
    std::vector<std::string_view> keywords;
    std::vector<const KeywordGroup*> group_of;
    for (const KeywordGroup& g : keyword_groups()) {
      for (std::string_view k : g.keywords) {
        keywords.push_back(k);
        group_of.push_back(&g);
      }
    }
    return FlatTable{std::move(group_of), KeywordMatcher(keywords)};
  }();
  return table;
}

constexpr float kUnknownConfidence = 0.3f;

IntentClassification unknown(std::string_view reason) {
  return {Intent::Unknown, kUnknownConfidence, std::string(reason)};
}

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

}  // namespace

IntentClassification classify_intent(const std::vector<wire::ChatMessage>& messages) {
  const wire::ChatMessage* user = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == wire::Role::User) {
      user = &*it;
      break;
    }
  }
  if (user == nullptr) return unknown("No user message found");

  const FlatTable& table = flat_table();
  const wire::MessageContent& content = user->content;
  std::size_t hit = KeywordMatcher::npos;
  if (content.is_text()) {
    const std::string& text = content.text();
    if (text.empty()) return unknown("No user message found");
    // ASCII text has the same full lower-case mapping as its ASCII lower case, which the
    // matcher applies on the fly; other text goes through the Unicode mapping first.
    if (is_ascii(text)) {
      hit = table.matcher.first_match(text, true);
    } else {
      hit = table.matcher.first_match(to_lower_unicode(text), false);
    }
  } else {
    if (!content.is_parts() || content.parts().empty()) return unknown("No user message found");
    // The texts are read as joined by line feeds, without joining them: no keyword holds a line
    // feed, so none runs across two parts, and the earliest keyword of the whole is the
    // earliest of the parts' own.
    for (const wire::ContentPart& part : content.parts()) {
      if (part.type != wire::ContentPart::Type::Text) continue;
      hit = std::min(hit, table.matcher.first_match(part.text, false));
    }
  }

  if (hit == KeywordMatcher::npos) return unknown("No patterns matched, using default");
  const KeywordGroup& group = *table.group_of[hit];
  return {group.intent, group.confidence, std::string(group.reason)};
}

}  // namespace korvalin::routing
