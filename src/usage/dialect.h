#pragma once
// The API an answer comes from, which says where it reports usage: the names a whole answer
// uses, and the shape of its stream.

namespace korvalin::usage {

enum class Dialect {
  // Chat completions. A whole answer: prompt_tokens and completion_tokens, with
  // prompt_tokens_details.cached_tokens and completion_tokens_details.reasoning_tokens, and no
  // other names. A stream, read one complete line at a time: every "data:" line whose JSON
  // carries usage.prompt_tokens and usage.completion_tokens, not both zero (the final usage chunk
  // of a streamed completion), adds them, with the details that line gives.
  Chat,
  // Text completions. A stream: "data:" lines whose JSON carries usage.prompt_tokens and
  // usage.completion_tokens, not both zero, each adding to the totals with its
  // usage.prompt_tokens_details.cached_tokens and usage.completion_tokens_details.reasoning_tokens;
  // read as an event stream, so one JSON text may span the data lines of an event.
  Completions,
  // The Responses API. A stream: the response.completed, response.incomplete or
  // response.failed event sets the totals from response.usage.input_tokens and
  // response.usage.output_tokens, and from response.usage.input_tokens_details.cached_tokens and
  // response.usage.output_tokens_details.reasoning_tokens.
  Responses,
  // Anthropic's Messages API (and its count_tokens). A stream: message_start sets input from
  // message.usage.input_tokens; each message_delta sets output from usage.output_tokens (a
  // running count, so the last one wins). The cache counts, cache_read_input_tokens and
  // cache_creation_input_tokens, are set by either event from the same place as its other count,
  // the last one winning too.
  Messages,
  // Embeddings: a whole answer has prompt_tokens alone. It never streams; a stream an upstream
  // sends anyway is read as Completions.
  Embeddings,
};

}  // namespace korvalin::usage
