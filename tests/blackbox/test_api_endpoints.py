"""The Responses, Embeddings, Completions and Messages APIs: forwarded to the same upstreams as chat
with the body untouched, the right credential, and usage counted in /stats, streamed or not."""
import json
import socket
import time

import pytest

from chat_env import CLIENT_AUTH, LOCAL_MODEL, SECRET_KEY, chat_config, get_json, post
from fake_upstream import Reply
from harness import free_port
from test_cancel import PAUSE, Http1Client

SSE = {"content-type": "text/event-stream"}
ANTHROPIC_KEY = "sk-ant-configured-789"

# An upstream entry of each style; "claude-open" has no key, so the client's own travels.
EXTRA = f"""  - name: anthropic
    url: "{{anthropic}}/v1"
    api: anthropic
    api_key: "{ANTHROPIC_KEY}"
    models: ["claude-x"]
  - name: strict
    url: "{{strict}}/v1"
    stream_usage: false
    models: ["strict-model"]
"""


def config(upstreams, **extra):
    text = EXTRA.format(anthropic=upstreams["keyed"].url, strict=upstreams["default"].url)
    return chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], extra=text, **extra)


def event(name, data) -> bytes:
    return f"event: {name}\ndata: {json.dumps(data)}\n\n".encode()


def responses_stream(usage=(7, 9), padding=0):
    completed = {"type": "response.completed",
                 "response": {"id": "r1", "output": [{"type": "message", "content": [
                     {"type": "output_text", "text": "x" * padding}]}],
                     "usage": {"input_tokens": usage[0], "output_tokens": usage[1]}}}
    return [event("response.created", {"type": "response.created", "response": {"id": "r1"}}),
            event("response.output_text.delta", {"type": "response.output_text.delta", "delta": "hi"}),
            event("response.completed", completed)]


def completions_stream(usage=(7, 9)):
    return [b'data: {"choices":[{"text":"hi","index":0}]}\n\n',
            b'data: {"choices":[],"usage":{"prompt_tokens":%d,"completion_tokens":%d}}\n\n' % usage,
            b"data: [DONE]\n\n"]


def messages_stream(usage=(7, 9)):
    return [event("message_start", {"type": "message_start", "message": {"usage": {"input_tokens": usage[0],
                                                                                   "output_tokens": 1}}}),
            event("content_block_delta", {"type": "content_block_delta", "delta": {"text": "hi"}}),
            event("message_delta", {"type": "message_delta", "usage": {"output_tokens": usage[1]}}),
            event("message_stop", {"type": "message_stop"})]


# path, model, upstream, its path, plain answer, its usage, stream (None: the API has none)
ENDPOINTS = [
    ("/v1/responses", "gpt-x", "default", "/v1/responses",
     {"object": "response", "usage": {"input_tokens": 7, "output_tokens": 9}}, (7, 9), responses_stream),
    ("/v1/embeddings", "gpt-x", "default", "/v1/embeddings",
     {"object": "list", "data": [], "usage": {"prompt_tokens": 7, "total_tokens": 7}}, (7, 0), None),
    ("/v1/completions", "gpt-x", "default", "/v1/completions",
     {"object": "text_completion", "usage": {"prompt_tokens": 7, "completion_tokens": 9}}, (7, 9),
     completions_stream),
    ("/v1/messages", "claude-x", "keyed", "/v1/messages",
     {"type": "message", "usage": {"input_tokens": 7, "output_tokens": 9}}, (7, 9), messages_stream),
    # A count is no use of the model: counted as a request, with no tokens.
    ("/v1/messages/count_tokens", "claude-x", "keyed", "/v1/messages/count_tokens", {"input_tokens": 7}, (0, 0),
     None),
]

# A body as a tool sends it: members korvalin never reads, odd spacing, escapes and raw UTF-8.
def raw_body(model, stream=False):
    return ('{ "model" :"%s",\n "stream": %s , "input":[{"role":"user","content":"caf\u00e9 \\u00e9"}],'
            '"tools":[{"type":"function","name":"f","parameters":{}}],"tool_choice":"auto",'
            '"parallel_tool_calls":false,"reasoning":{"effort":"low"},"max_output_tokens":5,'
            '"store":false,"thinking":{"type":"enabled","budget_tokens":1024},'
            '"cache_control":{"type":"ephemeral"},"encoding_format":"float","x":1.50e0 }\n'
            % (model, "true" if stream else "false")).encode()


@pytest.mark.parametrize("path, model, upstream, upstream_path, answer, usage, stream", ENDPOINTS,
                         ids=[e[0] for e in ENDPOINTS])
def test_forwarded_untouched_with_credential_and_counted(proxy, upstreams, path, model, upstream, upstream_path,
                                                         answer, usage, stream):
    up = upstreams[upstream]
    p = proxy(config(upstreams))
    headers = {"authorization": CLIENT_AUTH, "x-api-key": "client-key", "anthropic-version": "2023-06-01",
               "anthropic-beta": "b1", "x-request-id": "r"}

    up.reply = Reply(body=json.dumps(answer).encode(), headers={"content-type": "application/json",
                                                                 "x-request-id": "up-1"})
    status, got_headers, data = post(p, raw_body(model), headers=headers, path=path)
    assert status == 200 and json.loads(data) == answer
    assert got_headers["x-korvalin-request-id"] == "up-1"
    sent = up.requests[-1]
    assert (sent.path, sent.body) == (upstream_path, raw_body(model))
    if upstream == "keyed":  # Anthropic-style with a configured key
        assert sent.headers["x-api-key"] == ANTHROPIC_KEY and "authorization" not in sent.headers
    else:  # no key configured: the client's own credentials pass
        assert sent.headers["authorization"] == CLIENT_AUTH and sent.headers["x-api-key"] == "client-key"
    assert (sent.headers["anthropic-version"], sent.headers["anthropic-beta"]) == ("2023-06-01", "b1")
    assert SECRET_KEY not in json.dumps(sent.headers)

    stats = get_json(p, "/stats")
    assert stats["remote"]["requests"] == 1 and stats["per_model"][model]["requests"] == 1
    assert (stats["remote"]["input_tokens"], stats["remote"]["output_tokens"]) == usage

    if stream is None:
        return
    up.reply = Reply(headers=SSE, body=stream())
    status, got_headers, data = post(p, raw_body(model, stream=True), headers=headers, path=path)
    assert status == 200 and got_headers["content-type"] == "text/event-stream"
    assert data == b"".join(stream())  # relayed byte for byte
    stats = get_json(p, "/stats")
    assert stats["remote"]["stream_requests"] == 1
    assert (stats["remote"]["stream_input_tokens"], stats["remote"]["stream_output_tokens"]) == (7, 9)
    assert stats["per_model"][model]["stream_requests"] == 1
    assert stats["requests_processed"] == 2


def test_streamed_completions_ask_for_usage_unless_the_upstream_is_strict(proxy, upstreams):
    up = upstreams["default"]
    up.reply = Reply(headers=SSE, body=completions_stream())
    p = proxy(config(upstreams))
    body = b'{"model":"gpt-x","stream":true,  "prompt":"caf\xc3\xa9"}'
    assert post(p, body, path="/v1/completions")[0] == 200
    assert up.requests[-1].body == body[:-1] + b',"stream_options":{"include_usage":true}}'
    # The client's own choice stands; a strict upstream is not asked, its usage still counted.
    own = b'{"model":"gpt-x","stream":true,"stream_options":{"include_usage":false}}'
    assert post(p, own, path="/v1/completions")[0] == 200
    assert up.requests[-1].body == own
    strict = b'{"model":"strict-model","stream":true}'
    assert post(p, strict, path="/v1/completions")[0] == 200
    assert up.requests[-1].body == strict
    # Chat completions follow the same setting.
    assert post(p, {"model": "strict-model", "stream": True, "messages": [{"role": "user", "content": "x"}]})[0] == 200
    assert "stream_options" not in up.requests[-1].json()
    assert get_json(p, "/stats")["per_model"]["strict-model"]["input_tokens"] == 14


def test_over_long_response_completed_line_is_counted(proxy, upstreams):
    up = upstreams["default"]
    up.reply = Reply(headers=SSE, body=responses_stream(usage=(11, 13), padding=300_000))
    p = proxy(config(upstreams))
    status, _, data = post(p, raw_body("gpt-x", stream=True), path="/v1/responses")
    assert status == 200 and len(data) > 300_000
    stats = get_json(p, "/stats")
    assert (stats["remote"]["stream_input_tokens"], stats["remote"]["stream_output_tokens"]) == (11, 13)


def test_local_model_at_the_endpoints_path_without_credentials(proxy, upstreams):
    local = upstreams["local"]
    local.reply = Reply(body=b'{"data":[],"usage":{"prompt_tokens":4,"total_tokens":4}}')
    p = proxy(config(upstreams))
    body = raw_body(LOCAL_MODEL)
    status, _, _ = post(p, body, headers={"authorization": CLIENT_AUTH}, path="/v1/embeddings")
    assert status == 200
    assert (local.requests[-1].path, local.requests[-1].body) == ("/v1/embeddings", body)
    assert "authorization" not in local.requests[-1].headers
    assert get_json(p, "/stats")["llm"]["input_tokens"] == 4
    # The Messages API is not the local server's: a Messages call is translated for its chat
    # completions (test_local_apis.py), and a body that is no Messages request is refused first.
    status, _, data = post(p, body, path="/v1/messages")
    assert status == 400 and "Not a valid Messages request" in json.loads(data)["error"]["message"]
    assert len(local.requests) == 1


def test_local_endpoint_not_ending_in_chat_completions_is_400(proxy, upstreams):
    text = config(upstreams).replace("/v1/chat/completions", "/generate")
    p = proxy(text)
    status, _, data = post(p, raw_body(LOCAL_MODEL), path="/v1/completions")
    assert status == 400
    assert json.loads(data)["error"]["code"] == "INVALID_REQUEST"
    assert "does not end with /chat/completions" in json.loads(data)["error"]["message"]
    assert upstreams["local"].requests == []


@pytest.mark.parametrize("body, headers, status, text", [
    (b'{"input":"x"}', {}, 422, "missing field `model`"),
    (b'{"model":5}', {}, 422, "model: invalid type: integer `5`, expected a string"),
    (b'{"model":', {}, 400, "Failed to parse the request body as JSON"),
    (b'{"model":"gpt-x"}', {"content-type": "text/plain"}, 415, "Content-Type: application/json"),
    (b"x" * (2 * 1024 * 1024 + 1), {}, 413, "length limit exceeded"),
], ids=["no-model", "model-not-string", "not-json", "not-json-type", "too-large"])
def test_body_refusals_like_chat(proxy, upstreams, body, headers, status, text):
    p = proxy(config(upstreams))
    got, _, data = post(p, body, headers=headers, path="/v1/responses")
    assert got == status and text.encode() in data
    assert upstreams["default"].requests == []


def test_origin_refusal_applies(proxy, upstreams):
    p = proxy(config(upstreams))
    status, _, data = post(p, raw_body("claude-x"), headers={"origin": "https://evil.example"}, path="/v1/messages")
    assert status == 403 and json.loads(data)["error"]["code"] == "FORBIDDEN_ORIGIN"
    assert upstreams["keyed"].requests == []


@pytest.mark.parametrize("stream, line", [(False, "Non-stream connect failed (model=gpt-x"),
                                          (True, "Stream connect failed (model=gpt-x")])
def test_unreachable_upstream_is_502_with_chat_shaped_line(proxy, upstreams, stream, line):
    dead = f"http://127.0.0.1:{free_port()}"
    p = proxy(config(upstreams).replace(upstreams["default"].url, dead))
    status, _, data = post(p, raw_body("gpt-x", stream=stream), path="/v1/responses")
    assert status == 502 and json.loads(data)["error"]["code"] == "UPSTREAM_ERROR"
    assert f"body_bytes=~{len(raw_body('gpt-x', stream=stream))} connect=true" in p.wait_log(line)


@pytest.mark.parametrize("path", [e[0] for e in ENDPOINTS])
def test_websocket_upgrade_is_refused_at_once(proxy, upstreams, path):
    p = proxy(config(upstreams))
    sock = socket.create_connection(("127.0.0.1", p.port), timeout=5)
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        got += sock.recv(65536)
    head, _, body = got.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 426 ")
    length = int([line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")][0])
    while len(body) < length:
        body += sock.recv(65536)
    sock.close()
    assert json.loads(body)["error"]["code"] == "WEBSOCKET_NOT_SUPPORTED"
    assert all(not u.requests for u in upstreams.values())
    # Chat and an h2c upgrade request are served over HTTP/1.1 as before.
    status, _, _ = post(p, raw_body("gpt-x"), headers={"upgrade": "h2c", "connection": "Upgrade"}, path=path)
    assert status == 200


def test_hang_up_mid_stream_on_responses_cancels_the_upstream_call(proxy, upstreams):
    up = upstreams["default"]
    events = responses_stream()
    up.reply = Reply(headers=SSE, body=[events[0], PAUSE] + events[1:])
    p = proxy(config(upstreams))
    client = Http1Client(p.port, raw_body("gpt-x", stream=True), path="/v1/responses")
    try:
        client.wait_first_event()
        hung_up = time.monotonic()
        client.hang_up()
        while not up.disconnects and time.monotonic() < hung_up + PAUSE:
            time.sleep(0.005)
        assert up.disconnects, "the upstream stayed connected after the client left"
        time.sleep(PAUSE)
    finally:
        client.close()
    stats = get_json(p, "/stats")
    assert stats["remote"]["stream_requests"] == 1 and stats["remote"]["total_tokens"] == 0
