#include "wire/passthrough_request.h"

#include <simdjson.h>

#include <fmt/format.h>

#include <optional>

#include "json/scratch_parser.h"
#include "wire/json_path.h"
#include "wire/value_name.h"

namespace korvalin::wire {

namespace {

using simdjson::dom::element;

// The first member named `key`, with its place among the object's members.
struct Member {
  element value;
  std::size_t index = 0;
};

std::optional<Member> first_member(simdjson::dom::object object, std::string_view key) {
  std::size_t index = 0;
  for (auto field : object) {
    if (field.key == key) return Member{field.value, index};
    ++index;
  }
  return std::nullopt;
}

// A member whose value does not fit: placed just inside a container, or just after a scalar.
DecodeRefusal member_refusal(std::string_view text, const Member& member, std::string_view key,
                             const std::string& message) {
  const PathStep step{true, member.index, key};
  const std::size_t start = value_start(text, {&step, 1});
  const bool container = member.value.is_array() || member.value.is_object();
  return shape_refusal(text, std::string(key), message, container ? start + 1 : value_end(text, start));
}

std::string invalid_type(element value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", value_name(value), expected);
}

constexpr std::string_view kExpected = "a request object";

}  // namespace

Result<PassthroughRequest, DecodeRefusal> decode_passthrough_request(const std::string& body) {
  json::ScratchParser parser(body.size());
  element root;
  if (auto error = parser.get().parse(body).get(root)) return Err{syntax_refusal(body, simdjson::error_message(error))};

  simdjson::dom::object object;
  if (root.get_object().get(object)) {
    const std::size_t start = value_start(body, {});
    const bool container = root.is_array();
    return Err{shape_refusal(body, "", invalid_type(root, kExpected), container ? start + 1 : value_end(body, start))};
  }
  PassthroughRequest request;
  auto model = first_member(object, "model");
  if (!model) return Err{shape_refusal(body, "", "missing field `model`", value_end(body, value_start(body, {})))};
  std::string_view name;
  if (model->value.get_string().get(name)) {
    return Err{member_refusal(body, *model, "model", invalid_type(model->value, "a string"))};
  }
  if (name.size() > kMaxModelNameBytes) {
    return Err{member_refusal(body, *model, "model",
                              fmt::format("invalid length {}, expected a model name of at most {} bytes",
                                          name.size(), kMaxModelNameBytes))};
  }
  request.model = std::string(name);
  request.model_index = model->index;

  if (auto stream = first_member(object, "stream"); stream && !stream->value.is_null()) {
    if (stream->value.get_bool().get(request.stream)) {
      return Err{member_refusal(body, *stream, "stream", invalid_type(stream->value, "a boolean"))};
    }
  }
  request.has_stream_options = first_member(object, "stream_options").has_value();
  if (auto tools = first_member(object, "tools")) {
    simdjson::dom::array list;
    request.declares_tools = !tools->value.get_array().get(list) && list.size() > 0;
  }
  return request;
}

}  // namespace korvalin::wire
