"""Request loops: every call korvalin sends names this instance in `via`, a request that comes back
naming it is refused with 508 at the first round, and a configuration whose upstream is korvalin
itself does not start."""
import json
import time
import re

import pytest

from chat_env import LOCAL_MODEL, SECRET_KEY, chat, chat_config, post
from fake_upstream import Reply, completion, sse_events
from harness import minimal_config

SSE = {"content-type": "text/event-stream"}
VIA = re.compile(r"^1\.1 (korvalin-[0-9a-f]{16})$")


def start(proxy, upstreams):
    return proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]))


def stream_or_whole(r):
    return Reply(headers=SSE, body=sse_events(["x"])) if r.json().get("stream") else Reply(body=completion())


def test_every_outgoing_call_names_this_instance_in_via(proxy, upstreams):
    for u in upstreams.values():
        u.reply = stream_or_whole
    p = start(proxy, upstreams)
    cases = [
        # (path, body, upstreams that see a call)
        ("/v1/chat/completions", chat("gpt-x", "Hello"), ["default"]),
        ("/v1/chat/completions", chat("model-a", "Hello", stream=True), ["keyed"]),
        ("/v1/chat/completions", chat(LOCAL_MODEL, "Hello"), ["local"]),
        ("/v1/chat/completions", chat("gpt-x", "list the files in this directory", stream=True), ["local"]),
        ("/v1/responses", {"model": "gpt-x", "input": "Hello"}, ["default"]),
        ("/v1/embeddings", {"model": LOCAL_MODEL, "input": "Hello"}, ["local"]),
    ]
    names = set()
    for path, body, seen_by in cases:
        before = {name: len(u.requests) for name, u in upstreams.items()}
        status, _, data = post(p, body, path=path)
        assert status == 200, (path, body, data)
        for name in seen_by:
            req = upstreams[name].wait_requests(before[name] + 1)[-1]
            assert [v for k, v in req.raw_headers if k.lower() == "via"] == [req.headers["via"]], (path, name)
            m = VIA.match(req.headers["via"])
            assert m, (path, name, req.headers["via"])
            names.add(m[1])
    assert len(names) == 1  # one name for the process's whole life

    # The fallback of a local call that did not fit: the remote call names it too.
    upstreams["local"].reply = Reply(status=400, body=b'{"error":"context length exceeded"}')
    before = len(upstreams["keyed"].requests)
    status, _, _ = post(p, chat("model-a", "list the files in this directory", stream=True))
    assert status == 200
    assert upstreams["keyed"].wait_requests(before + 1)[-1].headers["via"] == f"1.1 {names.pop()}"


def test_a_request_naming_this_instance_is_refused_as_a_loop(proxy, upstreams):
    p = start(proxy, upstreams)
    post(p, chat("gpt-x", "Hello"))
    own = upstreams["default"].wait_requests(1)[0].headers["via"]
    for via in (own, f"1.0 client-proxy, {own} (comment)"):
        status, _, data = post(p, chat("gpt-x", "Hello"), headers={"via": via})
        assert status == 508, data
        err = json.loads(data)["error"]
        assert err["code"] == "REQUEST_LOOP" and own.split()[1] in err["message"]
    assert len(upstreams["default"].requests) == 1
    # Log lines reach the output a moment after the answer: wait for the second.
    deadline = time.monotonic() + 5
    while len([l for l in p.log_lines() if " ERROR " in l]) < 2 and time.monotonic() < deadline:
        time.sleep(0.02)
    lines = [l for l in p.log_lines() if " ERROR " in l]
    assert len(lines) == 2 and all("Request loop" in l and "/v1/chat/completions" in l for l in lines), lines
    # Another hop's entry, even another korvalin's, is nothing special.
    status, _, _ = post(p, chat("gpt-x", "Hello"), headers={"via": "1.1 korvalin-0000000000000000"})
    assert status == 200


@pytest.mark.parametrize("stream", [False, True])
def test_a_redirect_back_to_this_proxy_ends_at_the_first_round(proxy, upstreams, stream):
    p = start(proxy, upstreams)
    upstreams["default"].reply = Reply(status=307, headers={"location": f"{p.url}/v1/chat/completions"}, body=b"")
    status, _, _ = post(p, chat("gpt-x", "Hello", stream=stream))
    assert status == 508
    assert len(upstreams["default"].requests) == 1
    p.wait_log("Request loop")
    assert len([l for l in p.log_lines() if "Request loop" in l]) == 1


@pytest.mark.parametrize("place, key", [
    ("upstream_url", "server.upstream_url"),
    ("upstream", "upstreams[self] url"),
    ("endpoint", "llm.endpoint"),
])
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_an_upstream_that_is_this_proxy_is_refused_at_start_up(proxy, place, key, host):
    url = f"http://{host}:{{port}}/v1"
    config = {
        "upstream_url": minimal_config(f'  upstream_url: "{url}"\n'),
        "upstream": minimal_config(f'upstreams:\n  - name: self\n    url: "{url}"\n    api_key: "{SECRET_KEY}"\n'),
        "endpoint": minimal_config(f'llm:\n  endpoint: "{url}/chat/completions"\n'),
    }[place]
    p = proxy(config, wait=False)
    assert p.wait_exit() == 1
    err = p.stderr()
    assert err.startswith(f'Error: Config(Validation("{key} (http://{host}:{p.port}/v1')
    assert f"is this proxy's own address (server.bind 127.0.0.1:{p.port})" in err and err.count("\n") == 1
    assert SECRET_KEY not in err

