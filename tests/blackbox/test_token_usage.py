"""Cache and reasoning tokens: read from every API's answers, whole and streamed, and counted in
/stats and /metrics under their own names, beside input and output counts left as each API reports
them (Anthropic's input_tokens leaves the cached tokens out, OpenAI's prompt_tokens holds them)."""
import json
import time
from dataclasses import dataclass

import pytest

from chat_env import LOCAL_MODEL, chat, get_json, post
from fake_upstream import Reply
from test_api_endpoints import SSE, config, event, raw_body
from test_metrics import Scrape

TYPES = ("input", "output", "cache_read", "cache_write", "reasoning")


@dataclass
class Case:
    name: str
    path: str
    model: str
    upstream: str        # which fake upstream answers
    answer: dict         # the whole answer
    stream: list         # the streamed answer's chunks
    counts: tuple        # input, output, cache read, cache write, reasoning, as korvalin counts them
    local: bool = False  # the local model's route
    headers: dict = None

    def body(self, streamed):
        if self.path == "/v1/chat/completions":
            return chat(self.model, "Hello", stream=streamed)
        return raw_body(self.model, stream=streamed)


def data(obj) -> bytes:
    return b"data: " + json.dumps(obj).encode() + b"\n\n"


def chat_case(name, model, upstream, usage, counts, local=False, headers=None):
    answer = {"id": "chatcmpl-1", "object": "chat.completion", "choices": [
        {"index": 0, "message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}], "usage": usage}
    stream = [data({"object": "chat.completion.chunk", "choices": [{"index": 0, "delta": {"content": "hi"}}]}),
              data({"object": "chat.completion.chunk", "choices": [], "usage": usage}), b"data: [DONE]\n\n"]
    return Case(name, "/v1/chat/completions", model, upstream, answer, stream, counts, local, headers)


CHAT_USAGE = {"prompt_tokens": 1200, "completion_tokens": 80, "total_tokens": 1280,
              "prompt_tokens_details": {"cached_tokens": 1024, "audio_tokens": 0},
              "completion_tokens_details": {"reasoning_tokens": 64, "audio_tokens": 0}}

RESPONSES_USAGE = {"input_tokens": 300, "input_tokens_details": {"cached_tokens": 256}, "output_tokens": 40,
                   "output_tokens_details": {"reasoning_tokens": 32}, "total_tokens": 340}

COMPLETIONS_USAGE = {"prompt_tokens": 70, "completion_tokens": 9, "total_tokens": 79,
                     "prompt_tokens_details": {"cached_tokens": 64}}

# What the coding CLI's calls look like: a few fresh input tokens, most of the prompt read from the
# cache, some of it written to it. The running counts in message_delta repeat the cache counts.
MESSAGES_START = {"input_tokens": 31, "cache_creation_input_tokens": 200, "cache_read_input_tokens": 1000,
                  "output_tokens": 1}
MESSAGES_FINAL = {"input_tokens": 31, "cache_creation_input_tokens": 200, "cache_read_input_tokens": 1000,
                  "output_tokens": 9}


def messages_case(name, start, final, counts):
    stream = [event("message_start", {"type": "message_start", "message": {"id": "msg_1", "usage": start}}),
              event("content_block_delta", {"type": "content_block_delta", "delta": {"text": "hi"}}),
              event("message_delta", {"type": "message_delta", "usage": {"output_tokens": 3}}),
              event("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": final}),
              event("message_stop", {"type": "message_stop"})]
    whole = {"type": "message", "usage": {**start, **final}}
    return Case(name, "/v1/messages", "claude-x", "keyed", whole, stream, counts)


CASES = [
    chat_case("chat", "gpt-x", "default", CHAT_USAGE, (1200, 80, 1024, 0, 64)),
    chat_case("chat-bypass", "gpt-x", "default", CHAT_USAGE, (1200, 80, 1024, 0, 64),
              headers={"x-korvalin-bypass": "true"}),
    chat_case("chat-local", LOCAL_MODEL, "local",
              {"prompt_tokens": 50, "completion_tokens": 5, "prompt_tokens_details": {"cached_tokens": 48}},
              (50, 5, 48, 0, 0), local=True),
    Case("responses", "/v1/responses", "gpt-x", "default", {"object": "response", "usage": RESPONSES_USAGE},
         [event("response.created", {"type": "response.created", "response": {"id": "r1", "usage": None}}),
          event("response.output_text.delta", {"type": "response.output_text.delta", "delta": "cached_tokens"}),
          event("response.completed", {"type": "response.completed",
                                        "response": {"id": "r1", "usage": RESPONSES_USAGE}})],
         (300, 40, 256, 0, 32)),
    Case("completions", "/v1/completions", "gpt-x", "default",
         {"object": "text_completion", "usage": COMPLETIONS_USAGE},
         [data({"choices": [{"text": "hi", "index": 0}]}), data({"choices": [], "usage": COMPLETIONS_USAGE}),
          b"data: [DONE]\n\n"],
         (70, 9, 64, 0, 0)),
    messages_case("messages", MESSAGES_START, MESSAGES_FINAL, (31, 9, 1000, 200, 0)),
    messages_case("messages-no-cache", {"input_tokens": 31, "output_tokens": 1}, {"output_tokens": 9},
                  (31, 9, 0, 0, 0)),
]

ENDPOINT = {"/v1/chat/completions": "chat_completions", "/v1/responses": "responses",
            "/v1/completions": "completions", "/v1/messages": "messages"}


def settled_scrape(proxy, case):
    """The metrics once the request is recorded (a request is recorded as its answer ends)."""
    labels = {"endpoint": ENDPOINT[case.path], "route": "local" if case.local else "remote",
              "upstream": case.upstream, "status_class": "2xx"}
    deadline = time.monotonic() + 5
    while True:
        s = Scrape(proxy)
        if s.value("korvalin_requests_total", **labels) == 1 or time.monotonic() > deadline:
            return s
        time.sleep(0.02)


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_cache_and_reasoning_tokens_in_stats_and_metrics(proxy, upstreams, case, streamed):
    up = upstreams[case.upstream]
    up.reply = Reply(headers=SSE, body=case.stream) if streamed else Reply(body=json.dumps(case.answer).encode())
    p = proxy(config(upstreams))
    status, _, _ = post(p, case.body(streamed), headers=case.headers, path=case.path)
    assert status == 200
    assert len(up.requests) == 1

    inp, out, cache_read, cache_write, reasoning = case.counts
    details = (cache_read, cache_write, reasoning)
    stats = get_json(p, "/stats")
    section = stats["llm" if case.local else "remote"]
    idle = stats["remote" if case.local else "llm"]
    this, other = ("stream_", "") if streamed else ("", "stream_")

    def detail(s, prefix):
        return tuple(s[f"{prefix}{name}_tokens"] for name in ("cache_read", "cache_write", "reasoning"))

    # Input and output as the answer reported them: no cached token added in or taken out.
    assert (section[this + "input_tokens"], section[this + "output_tokens"]) == (inp, out)
    assert detail(section, this) == details
    assert detail(section, other) == (0, 0, 0)
    assert section["total_tokens"] == inp + out
    if not case.local:
        assert detail(section, "total_") == details
        assert (section["total_input_tokens"], section["total_output_tokens"]) == (inp, out)
    assert detail(idle, "") == detail(idle, "stream_") == (0, 0, 0)
    entry = stats["per_model"][case.model]
    assert (entry["input_tokens"], entry["output_tokens"]) == (inp, out)
    assert detail(entry, "") == details
    assert entry["total_tokens"] == inp + out

    s = settled_scrape(p, case)
    route = "local" if case.local else "remote"
    model = "other" if case.model == "gpt-x" else case.model  # gpt-x is no configured model
    operation = "text_completion" if case.path == "/v1/completions" else "chat"
    for token_type, count in zip(TYPES, case.counts):
        assert s.value("korvalin_tokens_total", route=route, model=model, type=token_type) == count, token_type
        # A part never reported (or reported as zero) is no observation; input and output always are.
        observed = 1 if count or token_type in ("input", "output") else 0
        assert s.value("gen_ai_client_token_usage_count", gen_ai_operation_name=operation,
                       gen_ai_request_model=model, gen_ai_token_type=token_type) == observed, token_type
        assert s.value("gen_ai_client_token_usage_sum", gen_ai_operation_name=operation,
                       gen_ai_request_model=model, gen_ai_token_type=token_type) == count, token_type
    assert s.label_values("korvalin_tokens_total", "type") <= set(TYPES)
