"""The Messages and Responses APIs answered by the local model: by name (llm.model, aliases) or by
intent, translated into chat completions and back, whole and streamed (llm.messages: translate),
or sent as they came to a local Messages API (native); the context-overflow fallback; a local
server that fails; and how all of it is counted."""
import http.client
import json
import re
import time

import pytest

from chat_env import CLIENT_AUTH, LOCAL_MODEL, chat_config, get_json, post
from fake_upstream import Reply
from local_chat import SSE, chat_answer, chat_stream, events, weather_model

HAIKU = "claude-3-5-haiku-20241022"
NANO = "gpt-5-nano"
WEATHER_TOOL = {"name": "get_weather", "description": "The weather in a city",
                "input_schema": {"type": "object", "properties": {"city": {"type": "string"}}}}
RESPONSES_TOOL = {"type": "function", "name": "get_weather", "description": "The weather in a city",
                  "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}


def config(upstreams, extra_llm="", timeout=5):
    text = chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], timeout=timeout)
    llm = '  aliases: ["claude-*haiku-*", "gpt-*-nano"]\n' + extra_llm
    return text.replace('/v1/chat/completions"\n', '/v1/chat/completions"\n' + llm, 1)


def messages_body(model, text="What is the weather in Paris?", stream=False, **extra):
    body = {"model": model, "max_tokens": 100, "messages": [{"role": "user", "content": text}]}
    if stream:
        body["stream"] = True
    body.update(extra)
    return body


def responses_body(model, text="What is the weather in Paris?", stream=False, **extra):
    body = {"model": model, "input": text}
    if stream:
        body["stream"] = True
    body.update(extra)
    return body


def post_stream(proxy, body, path, timeout=15):
    """POST; returns (status, headers, body bytes, whether the body ended normally)."""
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=timeout)
    conn.request("POST", path, body=json.dumps(body).encode(), headers={"content-type": "application/json"})
    resp = conn.getresponse()
    try:
        data, whole = resp.read(), True
    except http.client.IncompleteRead as e:
        data, whole = e.partial, False
    hdrs = {k.lower(): v for k, v in resp.getheaders()}
    conn.close()
    return resp.status, hdrs, data, whole


def metric(proxy, name, **labels):
    """The sum of the samples of `name` whose labels include `labels`."""
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    conn.close()
    total = 0.0
    for line in text.splitlines():
        m = re.match(r"(\w+)\{(.*)\} (\S+)$", line)
        if not m or m.group(1) != name:
            continue
        have = dict(re.findall(r'(\w+)="([^"]*)"', m.group(2)))
        if all(have.get(k) == v for k, v in labels.items()):
            total += float(m.group(3))
    return total


def settled(proxy, requests):
    """/stats once `requests` proxied requests are recorded (a request is recorded as its answer
    ends, which a client may see a moment before): per route, requests, input and output tokens,
    whole and streamed together."""
    deadline = time.monotonic() + 5
    while metric(proxy, "korvalin_requests_total", route="local") + \
            metric(proxy, "korvalin_requests_total", route="remote") < requests and time.monotonic() < deadline:
        time.sleep(0.02)
    stats = get_json(proxy, "/stats")

    def total(section):
        s = stats[section]
        return (s["requests"] + s["stream_requests"], s["input_tokens"] + s["stream_input_tokens"],
                s["output_tokens"] + s["stream_output_tokens"])
    return total("llm"), total("remote")


@pytest.mark.parametrize("path,body,local", [
    ("/v1/messages", messages_body(HAIKU), True),
    ("/v1/messages", messages_body("claude-haiku-4-5-20251001"), True),
    ("/v1/messages", messages_body("claude-sonnet-4-5"), False),
    ("/v1/responses", responses_body(NANO), True),
    ("/v1/responses", responses_body("gpt-4.1-nano"), True),
    ("/v1/responses", responses_body("gpt-5"), False),
])
def test_alias_wildcards_send_either_api_to_the_local_chat_completions(proxy, upstreams, path, body, local):
    upstreams["local"].reply = Reply(body=chat_answer("Sunny."))
    upstreams["default"].reply = Reply(body=b'{"usage":{"input_tokens":1,"output_tokens":1}}')
    p = proxy(config(upstreams))
    status, _, data = post(p, body, path=path, headers={"authorization": CLIENT_AUTH, "x-api-key": "client-key"})
    assert status == 200, data
    if not local:
        assert not upstreams["local"].requests
        (sent,) = upstreams["default"].requests
        assert sent.path == path and sent.json() == body
        return
    assert not upstreams["default"].requests
    (sent,) = upstreams["local"].requests
    assert sent.path == "/v1/chat/completions"
    assert "authorization" not in sent.headers and "x-api-key" not in sent.headers
    assert sent.json()["model"] == LOCAL_MODEL
    assert sent.json()["messages"][-1] == {"role": "user", "content": "What is the weather in Paris?"}
    answer = json.loads(data)
    assert answer["model"] == body["model"]  # the client's name, not the local one
    if path == "/v1/messages":
        assert answer["type"] == "message" and answer["content"] == [{"type": "text", "text": "Sunny."}]
        assert answer["usage"] == {"input_tokens": 12, "output_tokens": 5}
    else:
        assert answer["object"] == "response" and answer["output"][0]["content"][0]["text"] == "Sunny."
    assert settled(p, 1) == ((1, 12, 5), (0, 0, 0))
    endpoint = path.rsplit("/", 1)[1]
    assert metric(p, "korvalin_requests_total", endpoint=endpoint, route="local") == 1
    assert metric(p, "korvalin_tokens_total", route="local", type="output") == 5


def test_native_messages_go_as_they_came_to_the_local_messages_api(proxy, upstreams):
    local = upstreams["local"]

    def answer(request):
        if request.path.endswith("/count_tokens"):
            return Reply(body=b'{"input_tokens":21}')
        return Reply(body=json.dumps({"type": "message", "role": "assistant", "model": "m",
                                      "content": [{"type": "text", "text": "hi"}], "stop_reason": "end_turn",
                                      "usage": {"input_tokens": 8, "output_tokens": 2}}).encode())
    local.reply = answer
    p = proxy(config(upstreams, "  messages: native\n"))
    body = b'{"model":"claude-3-5-haiku-latest","max_tokens":10,"messages":[{"role":"user","content":"hi"}]}'
    status, _, data = post(p, body, path="/v1/messages", headers={"x-api-key": "client-key"})
    assert status == 200 and json.loads(data)["content"][0]["text"] == "hi"
    status, headers, data = post(p, body, path="/v1/messages/count_tokens")
    assert status == 200 and json.loads(data) == {"input_tokens": 21}
    assert "x-korvalin-token-count" not in headers  # the local server's own count
    sent, counted = local.requests
    assert (sent.path, counted.path) == ("/v1/messages", "/v1/messages/count_tokens")
    assert sent.body == body.replace(b'"claude-3-5-haiku-latest"', json.dumps(LOCAL_MODEL).encode())
    assert "x-api-key" not in sent.headers
    assert not upstreams["default"].requests
    assert settled(p, 2)[0] == (2, 8, 2)


def test_count_tokens_for_the_local_model_is_an_estimate_said_so(proxy, upstreams):
    p = proxy(config(upstreams))
    body = messages_body(HAIKU, "x" * 400, tools=[WEATHER_TOOL])
    del body["max_tokens"]
    status, headers, data = post(p, body, path="/v1/messages/count_tokens")
    assert status == 200, data
    assert headers["x-korvalin-token-count"] == "estimate"
    assert json.loads(data)["input_tokens"] >= 100
    # Not a Messages request at all: refused, not a 500.
    status, _, data = post(p, {"model": HAIKU, "messages": "hi"}, path="/v1/messages/count_tokens")
    assert status == 400 and "messages" in json.loads(data)["error"]["message"]
    assert not upstreams["local"].requests and not upstreams["default"].requests


def test_messages_tool_round_trip_whole_and_streamed(proxy, upstreams):
    upstreams["local"].reply = weather_model
    p = proxy(config(upstreams))
    for stream in (False, True):
        first = messages_body(HAIKU, stream=stream, tools=[WEATHER_TOOL])
        status, headers, data, whole = post_stream(p, first, "/v1/messages")
        assert status == 200 and whole
        if stream:
            assert headers["content-type"] == "text/event-stream"
            got = events(data)
            names = [n for n, _ in got]
            assert names[0] == "message_start" and names[-2:] == ["message_delta", "message_stop"]
            start = next(d for n, d in got if n == "content_block_start")
            assert start["content_block"]["type"] == "tool_use" and start["content_block"]["name"] == "get_weather"
            partial = "".join(d["delta"]["partial_json"] for n, d in got
                              if n == "content_block_delta" and d["delta"]["type"] == "input_json_delta")
            tool_use = {**start["content_block"], "input": json.loads(partial)}
            delta = next(d for n, d in got if n == "message_delta")
            assert delta["delta"]["stop_reason"] == "tool_use" and delta["usage"]["output_tokens"] == 5
        else:
            answer = json.loads(data)
            assert answer["stop_reason"] == "tool_use"
            (tool_use,) = [b for b in answer["content"] if b["type"] == "tool_use"]
        assert tool_use["input"] == {"city": "Paris"}
        # The tool's result goes back; the local model sees it as a tool message.
        second = dict(first)
        second["messages"] = first["messages"] + [
            {"role": "assistant", "content": [{"type": "tool_use", "id": tool_use["id"], "name": "get_weather",
                                               "input": tool_use["input"]}]},
            {"role": "user", "content": [{"type": "tool_result", "tool_use_id": tool_use["id"], "content": "22C"}]}]
        status, _, data, whole = post_stream(p, second, "/v1/messages")
        assert status == 200 and whole
        sent = upstreams["local"].requests[-1].json()
        assert sent["tools"][0]["function"]["name"] == "get_weather"
        assert sent["messages"][-2]["tool_calls"][0]["id"] == tool_use["id"]
        assert sent["messages"][-1] == {"role": "tool", "tool_call_id": tool_use["id"], "content": "22C"}
        if stream:
            assert sent["stream"] is True and sent["stream_options"] == {"include_usage": True}
            text = "".join(d["delta"]["text"] for n, d in events(data)
                           if n == "content_block_delta" and d["delta"]["type"] == "text_delta")
        else:
            text = json.loads(data)["content"][0]["text"]
        assert text == "It is sunny."
    assert settled(p, 4) == ((4, 48, 20), (0, 0, 0))


def test_responses_tool_round_trip_whole_and_streamed(proxy, upstreams):
    upstreams["local"].reply = weather_model
    p = proxy(config(upstreams))
    for stream in (False, True):
        first = responses_body(NANO, stream=stream, tools=[RESPONSES_TOOL], store=False,
                               reasoning={"effort": "low"})
        status, _, data, whole = post_stream(p, first, "/v1/responses")
        assert status == 200 and whole
        if stream:
            got = events(data)
            names = [n for n, _ in got]
            assert names[:2] == ["response.created", "response.in_progress"] and names[-1] == "response.completed"
            assert [d["sequence_number"] for _, d in got] == list(range(len(got)))
            deltas = [d["delta"] for n, d in got if n == "response.function_call_arguments.delta"]
            done = next(d for n, d in got if n == "response.output_item.done")["item"]
            assert "".join(deltas) == done["arguments"]
            call = done
            assert got[-1][1]["response"]["usage"]["input_tokens"] == 12
        else:
            (call,) = json.loads(data)["output"]
        assert call["type"] == "function_call" and json.loads(call["arguments"]) == {"city": "Paris"}
        second = dict(first)
        second["input"] = [{"role": "user", "content": first["input"]},
                           {"type": "function_call", "call_id": call["call_id"], "name": "get_weather",
                            "arguments": call["arguments"]},
                           {"type": "function_call_output", "call_id": call["call_id"], "output": "22C"}]
        status, _, data, whole = post_stream(p, second, "/v1/responses")
        assert status == 200 and whole
        sent = upstreams["local"].requests[-1].json()
        assert sent["messages"][-1] == {"role": "tool", "tool_call_id": call["call_id"], "content": "22C"}
        if stream:
            text = next(d for n, d in events(data) if n == "response.output_text.done")["text"]
        else:
            text = json.loads(data)["output"][0]["content"][0]["text"]
        assert text == "It is sunny."
    assert settled(p, 4) == ((4, 48, 20), (0, 0, 0))


def test_previous_response_id_is_refused_clearly(proxy, upstreams):
    p = proxy(config(upstreams))
    status, _, data = post(p, responses_body(NANO, previous_response_id="resp_1"), path="/v1/responses")
    assert status == 400 and "previous_response_id" in json.loads(data)["error"]["message"]
    assert not upstreams["local"].requests


@pytest.mark.parametrize("path,make", [("/v1/messages", messages_body), ("/v1/responses", responses_body)])
@pytest.mark.parametrize("text,tools,local", [
    ("who are you?", False, True),                  # META: fast
    ("list the files here", False, True),           # SHELL: fast
    ("Explain the design of a hash map", False, False),
    ("who are you?", True, False),                  # tools: by name only
])
def test_fast_intent_goes_local_translated(proxy, upstreams, path, make, text, tools, local):
    upstreams["local"].reply = Reply(body=chat_answer("I am a local model."))
    upstreams["default"].reply = Reply(body=b'{"usage":{"input_tokens":1,"output_tokens":1}}')
    p = proxy(config(upstreams))
    extra = {"tools": [WEATHER_TOOL if path == "/v1/messages" else RESPONSES_TOOL]} if tools else {}
    body = make("claude-sonnet-4-5" if path == "/v1/messages" else "gpt-5", text, **extra)
    status, _, data = post(p, body, path=path)
    assert status == 200, data
    hit, missed = ("local", "default") if local else ("default", "local")
    assert len(upstreams[hit].requests) == 1 and not upstreams[missed].requests
    if local:
        sent = upstreams["local"].requests[0].json()
        assert sent["model"] == LOCAL_MODEL and sent["messages"][-1]["content"] == text
        assert json.loads(data)["model"] == body["model"]
        p.wait_log("Fast routing (non-stream): intent=")
        assert metric(p, "korvalin_requests_total", route="local") == 1
    else:
        assert upstreams["default"].requests[0].json() == body


def test_fast_intent_trims_to_the_local_budget(proxy, upstreams):
    upstreams["local"].reply = Reply(body=chat_answer("ok"))
    p = proxy(config(upstreams, "  max_context: 1000\n"))
    long_turns = [{"role": "user", "content": "a" * 3000}, {"role": "assistant", "content": "b"}]
    body = messages_body("claude-sonnet-4-5", "list the files", system="Be brief.")
    body["messages"] = long_turns + body["messages"]
    assert post(p, body, path="/v1/messages")[0] == 200
    sent = upstreams["local"].requests[0].json()
    assert [m["role"] for m in sent["messages"]] == ["system", "user"]
    p.wait_log("Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 local LLM, messages 2/4")


@pytest.mark.parametrize("path,make,model", [
    ("/v1/messages", messages_body, HAIKU),
    ("/v1/messages", messages_body, "claude-sonnet-4-5"),  # by intent
    ("/v1/responses", responses_body, NANO),
])
def test_context_overflow_sends_the_clients_own_body_to_the_remote_upstream(proxy, upstreams, path, make, model):
    upstreams["local"].reply = Reply(status=400, body=b'{"error":{"message":"the request exceeds the context size"}}')
    remote_stream = [b'event: message_start\ndata: {"type":"message_start","message":{"usage":{"input_tokens":30}}}\n\n',
                     b'event: message_delta\ndata: {"type":"message_delta","usage":{"output_tokens":7}}\n\n']
    if path == "/v1/responses":
        remote_stream = [b'event: response.completed\ndata: {"type":"response.completed","response":'
                         b'{"usage":{"input_tokens":30,"output_tokens":7}}}\n\n']
    upstreams["default"].reply = Reply(headers=SSE, body=remote_stream)
    p = proxy(config(upstreams))
    body = make(model, "who are you?", stream=True)
    status, _, data, whole = post_stream(p, body, path)
    assert status == 200 and whole
    assert data == b"".join(remote_stream)  # the remote stream as it came, not translated
    assert len(upstreams["local"].requests) == 1
    (sent,) = upstreams["default"].requests
    assert sent.path == path and sent.json() == body
    p.wait_log("Context overflow")
    # As on chat: the stream started local, its tokens are the remote upstream's.
    assert settled(p, 1) == ((1, 0, 0), (0, 30, 7))
    assert metric(p, "korvalin_requests_total", route="remote") == 1


@pytest.mark.parametrize("path,make,model", [("/v1/messages", messages_body, HAIKU),
                                             ("/v1/responses", responses_body, NANO)])
@pytest.mark.parametrize("stream", [False, True])
def test_local_error_status_in_the_clients_error_shape(proxy, upstreams, path, make, model, stream):
    upstreams["local"].reply = Reply(status=500, body=b'{"error":{"code":500,"message":"model crashed"}}')
    p = proxy(config(upstreams))
    status, _, data, _ = post_stream(p, make(model, stream=stream), path)
    assert status == 500
    error = json.loads(data)
    if path == "/v1/messages":
        assert error == {"type": "error", "error": {"type": "api_error", "message": "local model: model crashed"}}
    else:
        assert error["error"]["message"] == "local model: model crashed" and error["error"]["type"] == "server_error"
    assert not upstreams["default"].requests
    assert settled(p, 1)[0] == (1, 0, 0)
    assert metric(p, "korvalin_upstream_failures_total", kind="http_status") == 1


@pytest.mark.parametrize("path,make,model,fail_event", [
    ("/v1/messages", messages_body, HAIKU, "error"),
    ("/v1/responses", responses_body, NANO, "response.failed"),
])
@pytest.mark.parametrize("case", ["garbage", "no_done", "endless"])
def test_broken_local_stream_fails_clearly_and_counts_once(proxy, upstreams, path, make, model, fail_event, case):
    good = chat_stream(["Hel", "lo"], usage=(12, 5), done=False)
    bodies = {
        "garbage": good[:2] + [b"data: {not json\n\n"],
        "no_done": good,                      # ends without [DONE]
        "endless": good[:2] + [30.0],         # stops talking; the total timeout ends it
    }
    upstreams["local"].reply = Reply(headers=SSE, body=bodies[case])
    p = proxy(config(upstreams, timeout=2))
    status, _, data, whole = post_stream(p, make(model, stream=True), path)
    assert status == 200
    assert not whole  # an abnormal end after the failure event
    got = events(data)
    assert got[-1][0] == fail_event, got
    message = got[-1][1]["error"]["message"] if path == "/v1/messages" else got[-1][1]["response"]["error"]["message"]
    assert "local model" in message
    # Counted once, as a local stream, with what the stream reported.
    assert settled(p, 1) == ((1, 12, 5) if case == "no_done" else (1, 0, 0), (0, 0, 0))
    kind = {"garbage": "decode", "no_done": "body", "endless": "timeout"}[case]
    assert metric(p, "korvalin_upstream_failures_total", kind=kind) == 1


def test_local_answer_that_is_not_a_chat_answer_is_502(proxy, upstreams):
    upstreams["local"].reply = Reply(body=b"<html>oops</html>")
    p = proxy(config(upstreams))
    status, _, data = post(p, messages_body(HAIKU), path="/v1/messages")
    assert status == 502
    error = json.loads(data)
    assert error["type"] == "error" and "could not be read" in error["error"]["message"]
