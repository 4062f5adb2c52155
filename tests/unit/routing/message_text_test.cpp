/*
 * Checks that message_text flattens a message's content into the text routing reads, whether the
 * content is a plain string, a list of parts, or null or absent, and that message_text_size agrees
 * with the length of that text. A plain string comes back unchanged. Text parts are joined by one
 * line feed between neighbours, while image and other parts add neither text nor a separator, so
 * "a", image, image, "b" yields "a", line feed, "b". Two empty text parts still give a lone line
 * feed.
 */
#include "routing/message_text.h"

#include <gtest/gtest.h>

#include "test_messages.h"

namespace korvalin::routing {
namespace {

using namespace test;

// Each row holds content to flatten and its expected text, whose length also serves as the
// expected size.
struct TextCase {
  const char* name;
  wire::MessageContent content;
  std::string expected;
};

wire::MessageContent text(std::string s) { return {std::move(s)}; }
wire::MessageContent parts(std::vector<wire::ContentPart> p) { return {std::move(p)}; }

TEST(MessageText, TextAndPartListsGiveTheirPlainTextAndItsSize) {
  const std::vector<TextCase> cases = {
      {"plain text as is", text("Hello\nWorld"), "Hello\nWorld"},
      {"empty text", text(""), ""},
      {"no parts", parts({}), ""},
      {"one text part", parts({text_part("abc")}), "abc"},
      {"text parts joined by line feed", parts({text_part("list"), text_part("the")}), "list\nthe"},
      {"images add nothing, not even a separator",
       parts({image_part(), text_part("a"), image_part(), image_part(), text_part("b"), image_part()}), "a\nb"},
      {"images only", parts({image_part(), image_part()}), ""},
      {"empty text parts still separated", parts({text_part(""), text_part("")}), "\n"},
      {"non-ASCII bytes kept", parts({text_part("\xCE\xA3"), text_part("\xff")}), "\xCE\xA3\n\xff"},
      {"parts of other types add nothing, not even a separator",
       parts({other_part(), text_part("a"), other_part("input_audio"), text_part("b")}), "a\nb"},
      {"parts of other types only", parts({other_part(), image_part()}), ""},
      {"null content", no_content_msg(wire::NoContent::Null).content, ""},
      {"absent content", no_content_msg(wire::NoContent::Absent).content, ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_text(c.content), c.expected);
    EXPECT_EQ(message_text_size(c.content), c.expected.size());
  }
}

}  // namespace
}  // namespace korvalin::routing
