#pragma once
// A request of another API translated into a chat completion call for the local server.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvalin::translate {

struct ChatCall {
  std::string body;          // the chat completions JSON body
  bool stream = false;       // the client asked for a stream (the body asks for one, with usage)
  // Content the local server cannot take, left out: thinking blocks, documents, server tools,
  // reasoning items... The caller writes one DEBUG line when it is not zero.
  std::size_t dropped = 0;
  // The input count where the local server reports none: estimate_tokens() of the body, except
  // that each image counts as 768 tokens rather than by the bytes of its URL.
  std::uint64_t input_estimate = 1;
  // Responses only: the custom (free-form) tools, passed to the model as functions of one
  // string argument "input"; the answer's translator turns their calls back into custom calls.
  std::vector<std::string> custom_tools;
};

}  // namespace korvalin::translate
