"""What the client and the API say to each other in headers and query strings crosses korvalin:
the upstream's own response headers (rate limits, retry hints, request ids) reach the client on
every answer, whole and streamed, over HTTP/1.1 and HTTP/2; the client's own headers and query
string reach the upstream on the forwarded APIs; what belongs to one hop, to korvalin or to the
browser stays behind."""
import json

import pytest

from chat_env import chat, chat_config
from fake_upstream import Reply, completion, sse_events
from test_api_endpoints import ANTHROPIC_KEY, config, messages_stream, responses_stream
from test_boundary import curl

# What real APIs send about themselves; every one of them must reach the client as it came.
RELAYED = {
    "retry-after": "2",
    "x-should-retry": "false",
    "request-id": "req_011",
    "x-request-id": "up-7",
    "anthropic-ratelimit-requests-remaining": "49",
    "x-ratelimit-remaining-tokens": "9000",
    "openai-processing-ms": "17",
}
# What must not: hop-by-hop headers, a cookie, another origin's CORS grant, a forged korvalin
# header. The values are looked for in the whole answer.
DROPPED = {
    "connection": "x-hop-only",
    "x-hop-only": "hop-value",
    "set-cookie": "__cf_bm=cookie-value",
    "access-control-allow-origin": "https://evil.example",
    "x-korvalin-request-id": "forged-value",
}
SSE_BODY = sse_events(["a", "b"])


def upstream_reply(status, content_type, body, extra=None):
    headers = {"content-type": content_type, **RELAYED, **DROPPED, **(extra or {})}
    return Reply(status=status, headers=headers, body=body)


# (path, model, upstream, stream, upstream status, its content-type, its body, content-type the client gets)
ANSWERS = [
    ("/v1/chat/completions", "gpt-x", "default", False, 200, "application/json", completion(), "application/json"),
    ("/v1/chat/completions", "gpt-x", "default", True, 200, "text/event-stream", SSE_BODY, "text/event-stream"),
    # An error answer to a streamed request is not an event stream.
    ("/v1/chat/completions", "gpt-x", "default", True, 429, "application/json",
     b'{"error":{"message":"slow down"}}', "application/json"),
    ("/v1/messages", "claude-x", "keyed", False, 429, "application/json",
     b'{"type":"error","error":{"type":"rate_limit_error"}}', "application/json"),
    ("/v1/messages", "claude-x", "keyed", True, 200, "text/event-stream", messages_stream(), "text/event-stream"),
    ("/v1/messages", "claude-x", "keyed", True, 529, "application/json",
     b'{"type":"error","error":{"type":"overloaded_error"}}', "application/json"),
    ("/v1/responses", "gpt-x", "default", True, 200, "text/event-stream; charset=utf-8", responses_stream(),
     "text/event-stream"),
    ("/v1/responses", "gpt-x", "default", False, 502, "text/html", b"<html>bad gateway</html>", "text/html"),
]


@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
def test_upstream_headers_reach_the_client(proxy, upstreams, http2):
    p = proxy(config(upstreams))
    for path, model, upstream, stream, status, ctype, body, client_ctype in ANSWERS:
        case = f"{path} stream={stream} status={status}"
        upstreams[upstream].reply = upstream_reply(status, ctype, body)
        request = chat(model, "Hello", stream=stream) if path.endswith("completions") else \
            {"model": model, "stream": stream, "input": "Hello", "messages": [], "max_tokens": 5}
        got, hdrs, data = curl(p, path, http2=http2, body=request)
        assert got == status, case
        assert data == (b"".join(body) if isinstance(body, list) else body), case
        for name, value in RELAYED.items():
            assert hdrs.get(name) == value, f"{case}: {name}"
        shown = json.dumps(hdrs)
        for value in DROPPED.values():
            assert value not in shown, f"{case}: {value}"
        assert hdrs["access-control-allow-origin"] == "*", case
        assert hdrs["content-type"] == client_ctype, case
        if client_ctype == "text/event-stream":
            assert (hdrs["cache-control"], hdrs["x-accel-buffering"]) == ("no-cache", "no"), case
        if not stream and status == 200:
            assert hdrs["x-korvalin-request-id"] == "up-7", case


@pytest.mark.parametrize("stream", [False, True])
def test_anthropic_request_id_names_the_call(proxy, upstreams, stream):
    upstreams["keyed"].reply = Reply(headers={"content-type": "text/event-stream" if stream else "application/json",
                                              "request-id": "req_abc"},
                                     body=messages_stream() if stream else
                                     b'{"type":"message","usage":{"input_tokens":1,"output_tokens":1}}')
    p = proxy(config(upstreams) + "logging:\n  access_log: true\n")
    _, hdrs, _ = curl(p, "/v1/messages", body={"model": "claude-x", "max_tokens": 5, "messages": [],
                                               "stream": stream})
    assert hdrs["request-id"] == "req_abc"
    if not stream:
        assert hdrs["x-korvalin-request-id"] == "req_abc"
    assert 'request_id="req_abc"' in p.wait_log('korvalin::access: method="POST" path="/v1/messages"')


@pytest.mark.parametrize("stream", [False, True])
def test_upstream_header_block_past_the_limit_is_a_bad_answer(proxy, upstreams, stream):
    big = {f"x-filler-{i}": "v" * 1000 for i in range(64)}  # 64 KiB of fields
    upstreams["default"].reply = Reply(headers={"content-type": "text/event-stream" if stream else
                                                "application/json", **big},
                                       body=SSE_BODY if stream else completion())
    p = proxy(config(upstreams))
    got, hdrs, data = curl(p, "/v1/chat/completions", body=chat("gpt-x", "Hello", stream=stream))
    assert got == 502
    assert "x-filler-0" not in hdrs and b"vvvvvvvvvv" not in data


# Forwarded APIs: (path, model, upstream that serves it, the path it receives)
FORWARDED = [
    ("/v1/messages", "claude-x", "keyed", "/v1/messages"),
    ("/v1/messages/count_tokens", "claude-x", "keyed", "/v1/messages/count_tokens"),
    ("/v1/responses", "gpt-x", "default", "/v1/responses"),
    ("/v1/embeddings", "gpt-x", "default", "/v1/embeddings"),
    ("/v1/completions", "gpt-x", "default", "/v1/completions"),
]
# What the coding CLIs and the SDKs send about themselves.
CLIENT_OWN = {
    "user-agent": "claude-cli/2.1.328 (external, cli)",
    "x-app": "cli",
    "x-claude-code-session-id": "5f1c",
    "x-stainless-lang": "js",
    "x-stainless-retry-count": "0",
    "anthropic-version": "2023-06-01",
    "anthropic-beta": "claude-code-20250219,oauth-2025-04-20",
    "originator": "codex_exec",
    "session-id": "s-1",
    "thread-id": "t-1",
    "x-client-request-id": "c-1",
    "x-codex-turn-metadata": "{}",
    "openai-organization": "org-1",
    "openai-project": "proj-1",
}
# What stays with korvalin: the browser's, one hop's, korvalin's own.
CLIENT_KEPT = {
    "cookie": "session=cookie-value",
    "origin": "http://localhost:5173",
    "referer": "http://localhost:5173/page",
    "accept-encoding": "gzip, br",
    "x-korvalin-bypass": "false",
    "proxy-authorization": "Basic cHJveHktdmFsdWU=",
    "connection": "x-hop-client",
    "x-hop-client": "hop-client-value",
}


@pytest.mark.parametrize("path, model, upstream, upstream_path", FORWARDED, ids=[f[0] for f in FORWARDED])
@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
def test_client_headers_and_query_reach_the_upstream(proxy, upstreams, path, model, upstream, upstream_path, http2):
    up = upstreams[upstream]
    up.reply = Reply(body=b'{"usage":{"input_tokens":1,"output_tokens":1}}')
    p = proxy(config(upstreams))
    kept = dict(CLIENT_KEPT)
    if http2:  # HTTP/2 has no connection header: curl sends neither it nor what it names as such
        del kept["connection"], kept["x-hop-client"]
    got, _, _ = curl(p, path + "?beta=true&x=%2F", http2=http2, body={"model": model, "input": "hi"},
                     headers={**CLIENT_OWN, **kept})
    assert got == 200
    sent = up.requests[-1]
    assert sent.path == upstream_path + "?beta=true&x=%2F"
    for name, value in CLIENT_OWN.items():
        assert sent.headers.get(name) == value, name
    shown = json.dumps(sent.raw_headers)
    for value in kept.values():
        assert value not in shown
    assert sent.headers["host"] == up.url.removeprefix("http://")
    assert sent.headers["content-type"] == "application/json"
    assert sent.headers["accept-encoding"] == "identity"  # korvalin's own, never the client's
    if upstream == "keyed":
        assert sent.headers["x-api-key"] == ANTHROPIC_KEY


def test_clients_via_gets_this_proxy_appended_on_one_line(proxy, upstreams):
    p = proxy(config(upstreams))
    curl(p, "/v1/responses", body={"model": "gpt-x", "input": "hi"}, headers={"via": "1.0 fred"})
    vias = [v for k, v in upstreams["default"].requests[-1].raw_headers if k.lower() == "via"]
    assert len(vias) == 1 and vias[0].startswith("1.0 fred, 1.1 korvalin-"), vias


def test_configured_user_agent_replaces_the_clients(proxy, upstreams):
    extra = """  - name: agent
    url: "{url}/v1"
    user_agent: "team-agent/1"
    models: ["agent-model"]
""".format(url=upstreams["default"].url)
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], extra=extra))
    curl(p, "/v1/responses", body={"model": "agent-model", "input": "hi"}, headers={"user-agent": "codex/0.169"})
    sent = upstreams["default"].requests[-1]
    assert [v for k, v in sent.raw_headers if k.lower() == "user-agent"] == ["team-agent/1"]


def test_chat_sends_the_header_set_it_always_sent(proxy, upstreams):
    upstreams["default"].reply = Reply(body=completion())
    p = proxy(config(upstreams))
    got, _, _ = curl(p, "/v1/chat/completions?beta=true", body=chat("gpt-x", "Hello"), headers=CLIENT_OWN)
    assert got == 200
    sent = upstreams["default"].requests[-1]
    assert sent.path == "/v1/chat/completions"
    assert "x-stainless-lang" not in sent.headers and "originator" not in sent.headers
