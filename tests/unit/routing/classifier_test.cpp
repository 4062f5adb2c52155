/*
 * Checks that classify_intent picks one intent from the latest user message of a conversation by
 * trying keyword groups in a fixed order, and that intent_name spells each intent. A table of
 * conversations is run through the classifier, and each row names the intent, confidence and
 * reason it must yield. Plain-string content is lower-cased before matching, while part lists are
 * read as written, with their text parts joined by a line feed. Separate tests check that the
 * input messages keep their text and that every listed intent has a name.
 */
#include "routing/classifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_messages.h"

namespace korvalin::routing {
namespace {

using namespace test;

// The classifier returns these reasons word for word. The no-user reason is distinct from the
// no-pattern one, so a missing or empty latest user message can be told apart from a message that
// matched nothing.
constexpr const char* kShellReason = "Matched shell-related keywords";
constexpr const char* kNoPattern = "No patterns matched, using default";
constexpr const char* kNoUser = "No user message found";

// Each row holds a conversation and the intent, confidence and reason it must produce. The name
// goes into SCOPED_TRACE so that a failure shows which row broke.
struct ClassifyCase {
  const char* name;
  std::vector<ChatMessage> messages;
  Intent intent;
  float confidence;
  const char* reason;
};

// Wraps text in a one-message conversation from the user, which is the most common row shape.
std::vector<ChatMessage> user(std::string text) { return {text_msg(Role::User, std::move(text))}; }

// The rows pin the group order: meta is tried before simple code, simple code before debug, and
// shell before review and architecture. A text holding keywords of several groups takes the
// earliest group wherever its keyword sits, so "a stack trace" then "show files" is SHELL. Each
// group has a fixed confidence: 0.9 for meta, 0.8 for shell and vision, 0.75 for debug, 0.7 for
// the rest and 0.3 when nothing matches.
TEST(ClassifyIntent, KeywordGroupsOrderAndContentForms) {
  const std::vector<ClassifyCase> cases = {
      {"shell", user("Please list the folders here"), Intent::Shell, 0.8f, kShellReason},
      {"ls at the end of tools", user("What tools do you have?"), Intent::Shell, 0.8f, kShellReason},
      {"shell beats review and architecture", user("Please review this test plan"), Intent::Shell, 0.8f,
       kShellReason},
      {"find where is shell", user("find where the parser lives"), Intent::Shell, 0.8f, kShellReason},
      {"meta beats code", user("Who are you? Fix this regex"), Intent::Meta, 0.9f,
       "Matched meta-question keywords"},
      {"simple code beats debug", user("fix the error in main"), Intent::SimpleCode, 0.7f,
       "Matched simple code keywords"},
      {"what is the with its space", user("What is the capital of France"), Intent::SimpleCode, 0.7f,
       "Matched simple code keywords"},
      {"what is the without space", user("Tell me what is the"), Intent::Unknown, 0.3f, kNoPattern},
      {"debug", user("Why is it throwing an exception?"), Intent::Debug, 0.75f, "Matched debug/error keywords"},
      {"vision", user("Look at this screenshot"), Intent::Vision, 0.8f, "Matched vision-related keywords"},
      {"review", user("Please audit the code"), Intent::Review, 0.7f, "Matched review/analysis keywords"},
      {"architecture", user("Let's refactor the parser"), Intent::Architecture, 0.7f,
       "Matched architecture/design keywords"},
      {"exploration", user("How does this work?"), Intent::Exploration, 0.7f,
       "Matched exploration/understanding keywords"},
      {"no keyword", user("Hello"), Intent::Unknown, 0.3f, kNoPattern},
      {"text is lower-cased", user("SHOW FILES"), Intent::Shell, 0.8f, kShellReason},
      {"part list is not lower-cased", {parts_msg(Role::User, {text_part("SHOW FILES")})}, Intent::Unknown, 0.3f,
       kNoPattern},
      {"part list matched as written", {parts_msg(Role::User, {image_part(), text_part("show files")})},
       Intent::Shell, 0.8f, kShellReason},
      {"part texts joined by a line feed", {parts_msg(Role::User, {text_part("list"), text_part("the")})},
       Intent::Unknown, 0.3f, kNoPattern},
      {"the earliest keyword of all parts, not the first part's",
       {parts_msg(Role::User, {text_part("a stack trace"), image_part(), text_part("then show files")})},
       Intent::Shell, 0.8f, kShellReason},
      {"image only", {parts_msg(Role::User, {image_part()})}, Intent::Unknown, 0.3f, kNoPattern},
      {"empty text", user(""), Intent::Unknown, 0.3f, kNoUser},
      {"empty part list", {parts_msg(Role::User, {})}, Intent::Unknown, 0.3f, kNoUser},
      {"no messages", {}, Intent::Unknown, 0.3f, kNoUser},
      {"no user message",
       {text_msg(Role::System, "list the files"), text_msg(Role::Assistant, "who are you"),
        text_msg(Role::Tool, "run tests")},
       Intent::Unknown, 0.3f, kNoUser},
      {"ends with assistant: last user decides",
       {text_msg(Role::User, "list the files"), text_msg(Role::Assistant, "Who are you?")}, Intent::Shell,
       0.8f, kShellReason},
      {"only the latest user message counts",
       {text_msg(Role::User, "who are you"), text_msg(Role::Assistant, "a model"), text_msg(Role::User, "Hello")},
       Intent::Unknown, 0.3f, kNoPattern},
      {"empty latest user message hides earlier ones",
       {text_msg(Role::User, "who are you"), text_msg(Role::User, "")}, Intent::Unknown, 0.3f, kNoUser},
      {"non-ASCII text still lower-cases ASCII", user("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3: LIST THE FILES"),
       Intent::Shell, 0.8f, kShellReason},
      {"Unicode mapping can yield ASCII (Kelvin sign)", user("LOO\xE2\x84\xAA FOR it"), Intent::Shell, 0.8f,
       kShellReason},
      {"dotted capital I lowers to i plus a combining dot", user("L\xC4\xB0ST THE files"), Intent::Unknown, 0.3f,
       kNoPattern},
      {"ill-formed UTF-8 is read, not refused", user("\xFF\xC3WHO ARE YOU"), Intent::Meta, 0.9f,
       "Matched meta-question keywords"},
      {"ill-formed byte inside a keyword breaks it", user("WHO ARE\xFF YOU"), Intent::Unknown, 0.3f, kNoPattern},
      {"a developer message is not a user message", {text_msg(Role::Developer, "list the files")}, Intent::Unknown,
       0.3f, kNoUser},
      {"a later developer message does not hide the user's",
       {text_msg(Role::User, "list the files"), text_msg(Role::Developer, "who are you")}, Intent::Shell, 0.8f,
       kShellReason},
      {"tool calls without content after the user message",
       {text_msg(Role::User, "who are you"), no_content_msg(wire::NoContent::Null),
        no_content_msg(wire::NoContent::Absent), text_msg(Role::Tool, "list the files")},
       Intent::Meta, 0.9f, "Matched meta-question keywords"},
      {"parts of other types give no text", {parts_msg(Role::User, {other_part()})}, Intent::Unknown, 0.3f,
       kNoPattern},
      {"a part of another type beside text", {parts_msg(Role::User, {other_part(), text_part("show files")})},
       Intent::Shell, 0.8f, kShellReason},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const IntentClassification got = classify_intent(c.messages);
    // Intents are compared through intent_name so that a mismatch prints readable names.
    // Confidences are compared exactly, which holds because every group yields a fixed literal
    // value such as 0.8f.
    EXPECT_EQ(intent_name(got.intent), intent_name(c.intent));
    EXPECT_EQ(got.confidence, c.confidence);
    EXPECT_EQ(got.reason, c.reason);
  }
}

// Classification lower-cases text for matching. This checks that the lowering leaves both the
// plain-text message and the part-list message exactly as written.
TEST(ClassifyIntent, LeavesTheMessagesUnchanged) {
  const std::vector<ChatMessage> messages = {text_msg(Role::User, "SHOW FILES"),
                                             parts_msg(Role::User, {text_part("LIST THE")})};
  // The copy taken before the call is the reference that the contents are compared with
  // afterwards.
  const std::vector<ChatMessage> copy = messages;
  classify_intent(messages);
  ASSERT_EQ(messages.size(), copy.size());
  EXPECT_EQ(messages[0].content.text(), copy[0].content.text());
  EXPECT_EQ(messages[1].content.parts()[0].text, copy[1].content.parts()[0].text);
}

// Every intent maps to its enumerator's name in upper case with words joined by an underscore, so
// SimpleCode becomes SIMPLE_CODE. The classifier test compares intents through these names.
TEST(IntentName, NamesEveryIntent) {
  const std::vector<std::pair<Intent, const char*>> names = {
      {Intent::Shell, "SHELL"},           {Intent::SimpleCode, "SIMPLE_CODE"}, {Intent::Debug, "DEBUG"},
      {Intent::Architecture, "ARCHITECTURE"}, {Intent::Exploration, "EXPLORATION"}, {Intent::Review, "REVIEW"},
      {Intent::Meta, "META"},             {Intent::Vision, "VISION"},          {Intent::Unknown, "UNKNOWN"},
  };
  for (const auto& [intent, name] : names) EXPECT_EQ(intent_name(intent), name);
}

}  // namespace
}  // namespace korvalin::routing
