"""The secret guard: what leaves for a remote API is scanned, on every API, HTTP/1.1 and HTTP/2,
whole and streamed; redacted (the default), blocked or warned about; the local model's calls are
not scanned; the log, /stats and /metrics say what was found, never the value."""
import json
import random
import string

import pytest

from chat_env import LOCAL_MODEL, SECRET_KEY, chat, chat_config, get_json, post
from fake_upstream import Reply, completion, sse_events
from test_boundary import curl

SSE = {"content-type": "text/event-stream"}
OK = completion(3, 2, "ok")

# Made at run time: nothing in the sources looks like a real key.
_rng = random.Random(20261218)
GITHUB_TOKEN = "ghp_" + "".join(_rng.choice(string.ascii_letters + string.digits) for _ in range(36))


def start(proxy, upstreams, guard=""):
    extra = f"guard:\n{guard}" if guard else ""
    return proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], extra=extra))


def leaked(text):
    return f"here is my config: GITHUB_TOKEN={text} and more"


# One body per API, the secret inside the text it carries.
BODIES = {
    "/v1/chat/completions": lambda s: chat("gpt-x", leaked(s)),
    "/v1/responses": lambda s: {"model": "gpt-x", "input": [{"role": "user", "content": [
        {"type": "input_text", "text": leaked(s)}]}]},
    "/v1/embeddings": lambda s: {"model": "gpt-x", "input": leaked(s)},
    "/v1/completions": lambda s: {"model": "gpt-x", "prompt": leaked(s)},
    "/v1/messages": lambda s: {"model": "gpt-x", "max_tokens": 5, "messages": [{"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "t1", "content": leaked(s)}]}]},
    "/v1/messages/count_tokens": lambda s: {"model": "gpt-x", "messages": [{"role": "user", "content": leaked(s)}]},
}
LOCATIONS = {
    "/v1/chat/completions": "messages[0].content",
    "/v1/responses": "input[0].content[0].text",
    "/v1/embeddings": "input",
    "/v1/completions": "prompt",
    "/v1/messages": "messages[0].content[0].content",
    "/v1/messages/count_tokens": "messages[0].content",
}


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2"])
@pytest.mark.parametrize("path", list(BODIES))
def test_redacted_on_every_api(proxy, upstreams, path, http2):
    upstreams["default"].reply = Reply(body=OK)
    p = start(proxy, upstreams)
    status, headers, _ = curl(p, path, http2=http2, body=BODIES[path](GITHUB_TOKEN))
    assert status == 200
    assert headers["x-korvalin-guard"] == "redacted=1"
    (sent,) = upstreams["default"].requests
    assert GITHUB_TOKEN.encode() not in sent.body and GITHUB_TOKEN[4:20].encode() not in sent.body
    # Still JSON, the secret's place holding the marker, the rest as it was.
    assert json.loads(sent.body) == json.loads(json.dumps(BODIES[path]("[REDACTED:github-token]")))
    line = p.wait_log("Secrets in request (model=gpt-x action=redacted)")
    assert "github-token" in line and LOCATIONS[path] in line and GITHUB_TOKEN[4:] not in p.stdout()
    stats = get_json(p, "/stats")["guard"]
    assert (stats["mode"], stats["redacted_requests"], stats["secrets_found"]) == ("redact", 1, 1)


def test_streamed_chat_is_redacted_and_the_answer_streams(proxy, upstreams):
    upstreams["default"].reply = Reply(headers=SSE, body=sse_events(["ok"], usage=(3, 1)))
    p = start(proxy, upstreams)
    status, headers, data = curl(p, "/v1/chat/completions", http2=True,
                                 body=chat("gpt-x", leaked(GITHUB_TOKEN), stream=True))
    assert status == 200 and headers["x-korvalin-guard"] == "redacted=1"
    assert data == b"".join(sse_events(["ok"], usage=(3, 1)))
    assert GITHUB_TOKEN.encode() not in upstreams["default"].requests[0].body


def test_block_refuses_before_anything_is_sent(proxy, upstreams):
    p = start(proxy, upstreams, '  mode: "block"\n')
    for path in ("/v1/chat/completions", "/v1/messages"):
        status, headers, data = post(p, BODIES[path](GITHUB_TOKEN), path=path)
        assert status == 422, data
        err = json.loads(data)["error"]
        assert err["code"] == "SECRET_IN_REQUEST"
        assert "github-token" in err["message"] and LOCATIONS[path] in err["message"]
        assert "guard" in err["message"]  # says how to let it through
        assert GITHUB_TOKEN[4:12] not in data.decode()
    assert not upstreams["default"].requests
    assert get_json(p, "/stats")["guard"]["blocked_requests"] == 2


def test_warn_sends_unchanged_and_counts(proxy, upstreams):
    upstreams["default"].reply = Reply(body=OK)
    p = start(proxy, upstreams, '  mode: "warn"\n')
    body = json.dumps(BODIES["/v1/completions"](GITHUB_TOKEN)).encode()
    status, headers, _ = post(p, body, path="/v1/completions")
    assert status == 200 and "x-korvalin-guard" not in headers
    assert upstreams["default"].requests[0].body == body
    assert "WARN" in p.wait_log("Secrets in request (model=gpt-x action=warned)")
    assert get_json(p, "/stats")["guard"]["warned_requests"] == 1
    metrics = post_metrics(p)
    assert 'korvalin_guard_findings_total{action="warned",rule="github-token"} 1' in metrics


def post_metrics(p):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=10)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    conn.close()
    return text


@pytest.mark.parametrize("guard, sent_as_is", [
    ('  mode: "off"\n', True),
    (f'  allow: ["{GITHUB_TOKEN}"]\n', True),
    ('  allow: ["re:^ghp_"]\n', True),
    # The assignment rule finds it too, by its name: both off lets it through.
    ('  disable: ["github-token", "credential-assignment"]\n', True),
    ("", False),
])
def test_off_allowed_and_disabled_pass_untouched(proxy, upstreams, guard, sent_as_is):
    upstreams["default"].reply = Reply(body=OK)
    p = start(proxy, upstreams, guard or '  mode: "redact"\n')
    body = json.dumps(chat("gpt-x", leaked(GITHUB_TOKEN))).encode()
    assert post(p, body)[0] == 200
    assert (GITHUB_TOKEN.encode() in upstreams["default"].requests[0].body) == sent_as_is


def test_local_model_calls_are_not_scanned_and_held_keys_are_found(proxy, upstreams):
    upstreams["local"].reply = Reply(body=OK)
    upstreams["default"].reply = Reply(body=OK)
    p = start(proxy, upstreams)
    # The local model stays on the machine: nothing to redact there.
    assert post(p, chat(LOCAL_MODEL, leaked(GITHUB_TOKEN)))[0] == 200
    assert GITHUB_TOKEN.encode() in upstreams["local"].requests[0].body
    # A key korvalin itself holds is found by its value, whatever its shape.
    status, headers, _ = post(p, chat("gpt-x", f"the proxy key is {SECRET_KEY}"))
    assert status == 200 and headers["x-korvalin-guard"] == "redacted=1"
    assert SECRET_KEY.encode() not in upstreams["default"].requests[0].body
    assert get_json(p, "/stats")["guard"]["redacted_requests"] == 1


def test_the_context_overflow_fallback_is_scanned(proxy, upstreams):
    upstreams["local"].reply = Reply(status=400, body=b'{"error":"maximum context length is exceeded"}')
    upstreams["default"].reply = Reply(headers=SSE, body=sse_events(["remote"], usage=(30, 3)))
    p = start(proxy, upstreams)
    status, headers, _ = curl(p, "/v1/chat/completions",
                              body=chat(LOCAL_MODEL, leaked(GITHUB_TOKEN), stream=True))
    assert status == 200 and headers["x-korvalin-guard"] == "redacted=1"
    assert GITHUB_TOKEN.encode() in upstreams["local"].requests[0].body
    assert GITHUB_TOKEN.encode() not in upstreams["default"].requests[0].body


def test_start_up_names_the_mode(proxy, upstreams):
    p = start(proxy, upstreams)
    assert "rules=" in p.wait_log("Secret guard: mode=redact")
