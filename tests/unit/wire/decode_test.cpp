// Bodies that decode, and what the records hold afterwards.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "wire/body_reader.h"

namespace korvalin::wire {
namespace {

// Reads the body with an application/json content type and returns the decoded request. A refusal
// is logged as a non-fatal failure with its message, and an empty request is returned, so the
// test's own size checks fail in place.
ChatCompletionRequest decode(std::string body) {
  auto result = read_json_body("application/json", body, false);
  if (!result.ok()) {
    ADD_FAILURE() << result.error().message;
    return {};
  }
  return std::move(result).value();
}

// Content comes in three shapes. An empty string stays text rather than becoming absent, and an
// empty array stays a list of parts. Parts carrying unknown members such as "extra" or "x" still
// decode, wherever their type tag sits.
TEST(Decode, MessageContentFormsAndRoles) {
  ChatCompletionRequest r = decode(R"({"model":"m","messages":[
      {"role":"system","content":""},
      {"role":"user","content":[]},
      {"role":"assistant","content":[{"type":"text","text":"hi","extra":1},
                                     {"image_url":{"url":"u","detail":"low","x":2},"type":"image_url"},
                                     {"type":"image_url","image_url":{"url":"v","detail":null}}]},
      {"role":"tool","content":"ok","tool_call_id":"c1","name":null}]})");
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0].role, Role::System);
  ASSERT_TRUE(r.messages[0].content.is_text());
  EXPECT_EQ(r.messages[0].content.text(), "");

  EXPECT_EQ(r.messages[1].role, Role::User);
  ASSERT_FALSE(r.messages[1].content.is_text());
  EXPECT_TRUE(r.messages[1].content.parts().empty());

  const auto& parts = r.messages[2].content.parts();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].type, ContentPart::Type::Text);
  EXPECT_EQ(parts[0].text, "hi");
  EXPECT_EQ(parts[1].type, ContentPart::Type::ImageUrl);  // the tag may follow the other keys
  EXPECT_EQ(parts[1].image_url.url, "u");
  EXPECT_EQ(parts[1].image_url.detail, "low");
  EXPECT_EQ(parts[2].image_url.url, "v");
  // An explicit null detail leaves the optional empty rather than holding an empty string.
  EXPECT_FALSE(parts[2].image_url.detail.has_value());

  EXPECT_EQ(r.messages[3].role, Role::Tool);
  EXPECT_EQ(r.messages[3].tool_call_id, "c1");
  // A name set to null reads as unset, like the other optional fields.
  EXPECT_FALSE(r.messages[3].name.has_value());
}

TEST(Decode, AssistantContentNullOrAbsentDeveloperRoleAndPartsOfOtherTypes) {
  ChatCompletionRequest r = decode(R"({"model":"m","messages":[
      {"role":"developer","content":"rules"},
      {"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}],
       "role":"assistant"},
      {"role":"assistant","tool_calls":[]},
      {"role":"user","content":[{"file":{"file_id":"f1"},"type":"file"},{"type":"text","text":"t"}]}],
      "tools":[{"type":"function","function":{"name":"a","parameters":{}}},
               {"type":"function","function":{"name":"b","description":"","parameters":{}}}]})");
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0].role, Role::Developer);
  EXPECT_EQ(r.messages[0].content.text(), "rules");

  EXPECT_EQ(r.messages[1].role, Role::Assistant);  // content read before the role
  // Explicit null content is its own state, NoContent::Null, so is_absent() stays false. Message
  // 2, which has no content member at all, is the absent case checked below.
  ASSERT_TRUE(std::holds_alternative<NoContent>(r.messages[1].content.v));
  EXPECT_EQ(std::get<NoContent>(r.messages[1].content.v), NoContent::Null);
  EXPECT_FALSE(r.messages[1].content.is_absent());
  ASSERT_TRUE(r.messages[1].tool_calls && r.messages[1].tool_calls->size() == 1);
  EXPECT_EQ((*r.messages[1].tool_calls)[0].function.name, "f");
  EXPECT_TRUE(r.messages[2].content.is_absent());
  // tool_calls is a declared member even when empty, so nothing from this message goes to extra.
  EXPECT_TRUE(r.messages[2].extra.empty());

  const auto& parts = r.messages[3].content.parts();
  ASSERT_EQ(parts.size(), 2u);
  // A part whose type is neither text nor image_url is kept whole as a generic value in other, its
  // type member included.
  EXPECT_EQ(parts[0].type, ContentPart::Type::Other);
  const json::Object* file = parts[0].other.as_object();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(*file->at("type").as_string(), "file");
  EXPECT_EQ(*file->at("file").as_object()->at("file_id").as_string(), "f1");
  EXPECT_EQ(parts[1].type, ContentPart::Type::Text);
  EXPECT_EQ(parts[1].text, "t");

  ASSERT_TRUE(r.tools && r.tools->size() == 2);
  // A missing description stays empty while an empty string is held as a value, so the two are
  // told apart.
  EXPECT_FALSE((*r.tools)[0].function.description.has_value());
  EXPECT_EQ((*r.tools)[1].function.description, "");
}

TEST(Decode, NullMeansAbsentForOptionalFields) {
  ChatCompletionRequest r = decode(R"({"model":"m","messages":[],"temperature":null,"top_p":null,
      "max_tokens":null,"stream":null,"stream_options":null,"tools":null,"tool_choice":null,"stop":null})");
  EXPECT_FALSE(r.temperature || r.top_p || r.max_tokens || r.stream || r.stream_options || r.tools ||
               r.tool_choice || r.stop);
  // Each null member is consumed as its declared field, so none of them spills into extra.
  EXPECT_TRUE(r.extra.empty());
  EXPECT_FALSE(r.is_streaming());
}

TEST(Decode, NumbersAndTheirLimits) {
  ChatCompletionRequest r = decode(R"({"model":"m","messages":[],"temperature":1,"top_p":0.25,"max_tokens":4294967295})");
  EXPECT_EQ(r.temperature, 1.0f);
  EXPECT_EQ(r.top_p, 0.25f);
  // 4294967295 is the largest 32-bit unsigned value and is still accepted.
  EXPECT_EQ(r.max_tokens, 4294967295u);

  // Zero is kept as a value, not treated as absence.
  EXPECT_EQ(decode(R"({"model":"m","messages":[],"max_tokens":0})").max_tokens, 0u);
  // Beyond single precision: held as infinity (written back as null).
  ChatCompletionRequest big = decode(R"({"model":"m","messages":[],"temperature":1e39,"top_p":-1e300})");
  // 1e39 is above the largest float, about 3.4e38, so narrowing gives positive infinity. -1e300
  // likewise gives negative infinity.
  EXPECT_TRUE(std::isinf(*big.temperature) && *big.temperature > 0);
  EXPECT_TRUE(std::isinf(*big.top_p) && *big.top_p < 0);
  // The largest float and values that still round to it stay finite.
  EXPECT_EQ(decode(R"({"model":"m","messages":[],"temperature":3.4028235e38})").temperature, 3.4028235e38f);
  // Too small for a double reads as zero, as the parser has it.
  EXPECT_EQ(decode(R"({"model":"m","messages":[],"temperature":1e-400})").temperature, 0.0f);
}

TEST(Decode, ToolsToolChoiceAndStreamOptions) {
  ChatCompletionRequest r = decode(R"({"model":"m","messages":[],"stream":true,
      "stream_options":{"include_usage":false,"other":1},
      "tools":[{"type":"function","function":{"name":"f","description":"d","parameters":null,"strict":true}}],
      "tool_choice":"any string at all","stop":["a","b"]})");
  EXPECT_TRUE(r.is_streaming());
  ASSERT_TRUE(r.stream_options);
  // include_usage false is kept as false. The unknown member other does not stop the object from
  // decoding.
  EXPECT_FALSE(r.stream_options->include_usage);
  ASSERT_TRUE(r.tools && r.tools->size() == 1);
  EXPECT_EQ((*r.tools)[0].function.name, "f");
  // A null parameters is held as a JSON null, unlike the optional fields where null means absent.
  EXPECT_TRUE((*r.tools)[0].function.parameters.is_null());
  ASSERT_TRUE(r.tool_choice);
  // Any string is accepted as the tool choice; its text is not checked against a set of values.
  EXPECT_EQ(std::get<std::string>(r.tool_choice->v), "any string at all");
  EXPECT_EQ(r.stop, (std::vector<std::string>{"a", "b"}));

  // The object form decodes into ToolChoiceObject even with unknown members x and y at both
  // levels.
  ChatCompletionRequest o = decode(R"({"model":"m","messages":[],
      "tool_choice":{"type":"function","function":{"name":"g","x":1},"y":2}})");
  ASSERT_TRUE(o.tool_choice);
  const auto& choice = std::get<ToolChoiceObject>(o.tool_choice->v);
  EXPECT_EQ(choice.type, "function");
  EXPECT_EQ(choice.function.name, "g");
}

TEST(Decode, ExtraMembersKeptOnRequestAndMessageOnly) {
  ChatCompletionRequest r = decode(R"({"user":"u1","model":"m","seed":-5,
      "messages":[{"role":"user","content":"x","cache":{"b":1,"a":[true,null,1.5]}}],
      "logit_bias":{"50256":-100}})");
  // Three unknown top-level members are kept (user, seed and logit_bias), while the declared model
  // and messages are not.
  ASSERT_EQ(r.extra.size(), 3u);
  EXPECT_EQ(*r.extra.at("user").as_string(), "u1");
  // Integers keep their sign in the int64 alternative of the generic value.
  EXPECT_EQ(std::get<std::int64_t>(r.extra.at("seed").v), -5);
  ASSERT_EQ(r.messages[0].extra.size(), 1u);
  const json::Object* cache = r.messages[0].extra.at("cache").as_object();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->at("a").as_array()->size(), 3u);
}

TEST(Decode, RepeatedExtraMemberKeepsTheFirst) {
  ChatCompletionRequest r = decode(R"({"model":"m","messages":[{"role":"user","content":"x","k":1,"k":2}],
      "user":"first","user":"second","meta":{"a":1,"a":2}})");
  // At the request level, in a nested generic object and on a message, the first value of a
  // repeated key wins.
  EXPECT_EQ(*r.extra.at("user").as_string(), "first");
  EXPECT_EQ(std::get<std::int64_t>(r.extra.at("meta").as_object()->at("a").v), 1);
  EXPECT_EQ(std::get<std::int64_t>(r.messages[0].extra.at("k").v), 1);
}

TEST(Decode, StringsAreUnescaped) {
  ChatCompletionRequest r = decode(R"({"model":"a\"b\\c\u00e9\ud83d\ude00\u0000","messages":[]})");
  EXPECT_EQ(r.model, std::string("a\"b\\c\xc3\xa9\xf0\x9f\x98\x80\0", 12));
}

TEST(Decode, DeepButAllowedNestingInAnExtraMember) {
  // The extra member opens 1000 arrays inside the request object, 1001 levels in all. The body
  // must still be accepted, with deep kept in extra.
  std::string body = R"({"model":"m","messages":[],"deep":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  ChatCompletionRequest r = decode(body);
  EXPECT_EQ(r.extra.count("deep"), 1u);
}

}  // namespace
}  // namespace korvalin::wire
