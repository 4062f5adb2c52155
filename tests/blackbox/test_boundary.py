"""The boundary between web pages and the user's keys: the origin check where a configured key
would be used, the Host check against DNS rebinding, keys from the environment, the permission
warning, secrets kept out of every shown URL, and header values that could split a response."""
import json
import os
import socket
import subprocess

import pytest

from chat_env import CLIENT_AUTH, LOCAL_MODEL, SECRET_KEY, chat, chat_config, get_json
from fake_upstream import FakeUpstream, Reply, completion, sse_events
from harness import free_port, minimal_config

SSE = {"content-type": "text/event-stream"}
EVIL = "https://evil.example"


def curl(proxy, path, *, http2=False, body=None, headers=None, host=None, method=None):
    """One request with curl; returns (status, headers dict, body bytes)."""
    cmd = ["curl", "-s", "-i", "--max-time", "10", "--http2-prior-knowledge" if http2 else "--http1.1"]
    if method:
        cmd += ["-X", method]
    for k, v in (headers or {}).items():
        cmd += ["-H", f"{k}: {v}"]
    if host:
        cmd += ["-H", f"Host: {host}"]
    if body is not None:
        cmd += ["-H", "content-type: application/json", "--data-binary", json.dumps(body)]
    cmd.append(f"{proxy.url}{path}")
    out = subprocess.run(cmd, capture_output=True, timeout=20).stdout
    head, _, data = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return status, hdrs, data


def start(proxy, upstreams, extra=""):
    return proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], extra=extra))


@pytest.mark.parametrize("http2", [False, True])
def test_origin_check_where_a_configured_key_would_be_used(proxy, upstreams, http2):
    upstreams["keyed"].reply = lambda r: (Reply(headers=SSE, body=sse_events(["x"])) if r.json().get("stream")
                                          else Reply(body=completion()))
    upstreams["default"].reply = Reply(body=completion())
    p = start(proxy, upstreams)
    cases = [
        # (model, origin, own authorization, stream, expected status, upstream that must see it)
        ("model-a", EVIL, None, False, 403, None),
        ("model-a", EVIL, None, True, 403, None),
        ("model-a", EVIL, CLIENT_AUTH, False, 403, None),   # the configured key would replace it
        ("model-a", "http://localhost:5173", None, False, 200, "keyed"),
        ("model-a", "http://127.0.0.1:3000", None, True, 200, "keyed"),
        ("model-a", None, None, False, 200, "keyed"),
        ("gpt-x", EVIL, CLIENT_AUTH, False, 200, "default"),  # the page's own credential
        ("gpt-x", EVIL, None, False, 200, "default"),         # no key at all
    ]
    for model, origin, auth, stream, status, seen_by in cases:
        before = {name: len(u.requests) for name, u in upstreams.items()}
        headers = {}
        if origin:
            headers["origin"] = origin
        if auth:
            headers["authorization"] = auth
        body = chat(model, "Hello", stream=True) if stream else chat(model, "Hello")
        got, hdrs, data = curl(p, "/v1/chat/completions", http2=http2, body=body, headers=headers)
        case = (model, origin, auth, stream)
        assert got == status, (case, data)
        after = {name: len(u.requests) for name, u in upstreams.items()}
        if status == 403:
            assert after == before, case
            err = json.loads(data)["error"]
            assert err["code"] == "FORBIDDEN_ORIGIN"
            assert origin in err["message"] and "server.allowed_origins" in err["message"]
            assert hdrs["access-control-allow-origin"] == "*"
        else:
            assert after[seen_by] == before[seen_by] + 1, case
    assert SECRET_KEY not in p.stdout()


@pytest.mark.parametrize("setting, origin, status", [
    ('  allowed_origins: ["https://tool.example"]\n', "https://tool.example", 200),
    ('  allowed_origins: ["https://tool.example"]\n', "http://localhost:3000", 403),
    ('  allowed_origins: ["*"]\n', EVIL, 200),
    # Written with the scheme's own port: matches the origin a browser sends, which has none.
    ('  allowed_origins: ["https://tool.example:443"]\n', "https://tool.example", 200),
    ('  allowed_origins: ["http://tool.example:80"]\n', "http://tool.example", 200),
    ('  allowed_origins: ["http://tool.example:80"]\n', "http://tool.example:8080", 403),
    ('  allowed_origins: ["http://tool.example:80"]\n', "https://tool.example", 403),
])
def test_configured_origins(proxy, upstreams, setting, origin, status):
    config = chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"])
    config = config.replace("server:\n", "server:\n" + setting, 1)
    p = proxy(config)
    got, _, _ = curl(p, "/v1/chat/completions", body=chat("model-a", "Hello"), headers={"origin": origin})
    assert got == status


def test_preflight_from_any_origin_is_answered_as_before(proxy, upstreams):
    p = start(proxy, upstreams)
    out = subprocess.run(["curl", "-s", "-i", "-X", "OPTIONS", "-H", f"Origin: {EVIL}",
                          "-H", "Access-Control-Request-Method: POST", f"{p.url}/v1/chat/completions"],
                         capture_output=True, timeout=10).stdout
    assert out.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"access-control-allow-origin: *\r\n" in out and b"access-control-allow-headers: *\r\n" in out


PAGE = "http://localhost:5173"  # an allowed origin (the default list: loopback, any port)


@pytest.mark.parametrize("http2", [False, True])
def test_cross_origin_answers_name_only_allowed_origins_where_this_machine_answers(proxy, upstreams, http2):
    for u in upstreams.values():
        u.reply = lambda r: (Reply(headers=SSE, body=sse_events(["x"])) if r.json().get("stream")
                             else Reply(body=completion()))
    p = start(proxy, upstreams)
    shell = "list the files in this directory"  # fast-routed to the local model when allowed
    cases = [
        # (method, path, body, origin, own authorization, status, allow-origin, upstream that sees it)
        ("GET", "/stats", None, EVIL, None, 200, None, None),
        ("GET", "/stats", None, PAGE, None, 200, PAGE, None),
        ("GET", "/metrics", None, EVIL, None, 200, None, None),
        ("GET", "/v1/models", None, EVIL, None, 200, None, None),
        ("GET", "/v1/models", None, PAGE, None, 200, PAGE, None),
        ("GET", "/health", None, EVIL, None, 200, "*", None),
        ("POST", "/v1/chat/completions", chat(LOCAL_MODEL, "Hello"), EVIL, CLIENT_AUTH, 403, "*", None),
        ("POST", "/v1/chat/completions", chat(LOCAL_MODEL, "Hello", stream=True), EVIL, None, 403, "*", None),
        ("POST", "/v1/embeddings", {"model": LOCAL_MODEL, "input": "x"}, EVIL, None, 403, "*", None),
        ("POST", "/v1/chat/completions", chat(LOCAL_MODEL, "Hello"), PAGE, None, 200, PAGE, "local"),
        ("POST", "/v1/chat/completions", chat(LOCAL_MODEL, "Hello", stream=True), PAGE, None, 200, PAGE, "local"),
        ("POST", "/v1/embeddings", {"model": LOCAL_MODEL, "input": "x"}, PAGE, None, 200, PAGE, "local"),
        ("POST", "/v1/chat/completions", chat("gpt-x", shell), PAGE, None, 200, PAGE, "local"),
        # A page elsewhere is never fast-routed: its call goes where it named, with its own key.
        ("POST", "/v1/chat/completions", chat("gpt-x", shell), EVIL, CLIENT_AUTH, 200, "*", "default"),
        ("POST", "/v1/chat/completions", chat("gpt-x", shell, stream=True), EVIL, CLIENT_AUTH, 200, "*", "default"),
        ("POST", "/v1/responses", {"model": "gpt-x", "input": "x"}, EVIL, CLIENT_AUTH, 200, "*", "default"),
    ]
    for method, path, body, origin, auth, status, allow, seen_by in cases:
        case = (method, path, body, origin, auth)
        before = {name: len(u.requests) for name, u in upstreams.items()}
        headers = {"origin": origin}
        if auth:
            headers["authorization"] = auth
        if method == "GET":
            got, hdrs, data = curl(p, path, http2=http2, headers=headers)
        else:
            got, hdrs, data = curl(p, path, http2=http2, body=body, headers=headers)
        assert got == status, (case, data)
        assert hdrs.get("access-control-allow-origin") == allow, case
        after = {name: len(u.requests) for name, u in upstreams.items()}
        assert after == {name: n + (name == seen_by) for name, n in before.items()}, case
        if status == 403:
            err = json.loads(data)["error"]
            assert err["code"] == "FORBIDDEN_ORIGIN" and "the local model" in err["message"], case
    assert len([l for l in p.log_lines() if "may not use the local model" in l]) == 3


@pytest.mark.parametrize("path, origin, allow", [
    ("/stats", EVIL, None),
    ("/stats", PAGE, PAGE),
    ("/v1/models", EVIL, None),
    ("/health", EVIL, "*"),
    ("/v1/chat/completions", EVIL, "*"),  # the body decides; the call itself is checked
])
def test_preflight_follows_the_same_rule_where_the_path_tells_it(proxy, upstreams, path, origin, allow):
    p = start(proxy, upstreams)
    got, hdrs, _ = curl(p, path, headers={"origin": origin, "access-control-request-method": "GET"},
                        method="OPTIONS")
    assert got == 200
    assert hdrs.get("access-control-allow-origin") == allow
    assert ("access-control-allow-methods" in hdrs) == (allow is not None)


@pytest.mark.parametrize("http2", [False, True])
def test_foreign_host_is_refused_on_a_loopback_bind(proxy, http2):
    p = proxy('server:\n  bind: "127.0.0.1:{port}"\n  allowed_hosts: ["devbox.lan"]\n')
    for path in ("/stats", "/health", "/v1/models"):
        got, _, data = curl(p, path, http2=http2, host="evil.example")
        assert got == 403, path
        err = json.loads(data)["error"]
        assert err["code"] == "FORBIDDEN_HOST" and "evil.example" in err["message"]
        assert "server.allowed_hosts" in err["message"]
    for host in (f"localhost:{p.port}", f"127.0.0.1:{p.port}", f"[::1]:{p.port}", "devbox.lan", "DEVBOX.LAN:8080"):
        got, _, _ = curl(p, "/health", http2=http2, host=host)
        assert got == 200, host


def raw_status(proxy, request: bytes):
    """Sends `request` as it is on a new connection; returns the answer's status and body."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(request)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
            if b"\r\n\r\n" in answer and b"connection: close" not in answer.lower():
                head, _, body = answer.partition(b"\r\n\r\n")
                length = [l for l in head.lower().split(b"\r\n") if l.startswith(b"content-length:")]
                if length and len(body) >= int(length[0].split(b":")[1]):
                    break
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


@pytest.mark.parametrize("request_text, status", [
    ("GET /health HTTP/1.1\r\n\r\n", 400),
    ("GET /health HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400),
    ("GET /health HTTP/1.1\r\nHost: localhost\r\nhost: evil.example\r\n\r\n", 400),
    ("GET /health HTTP/1.0\r\n\r\n", 200),
    # An absolute-form target names the host the request is addressed to, whatever Host says.
    ("GET http://evil.example/health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", 403),
    ("GET http://evil.example:{port}/health HTTP/1.0\r\n\r\n", 403),
    ("GET http://localhost:{port}/health HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200),
])
def test_host_is_one_field_or_the_absolute_targets_authority(proxy, request_text, status):
    p = proxy(minimal_config())
    got, body = raw_status(p, request_text.replace("{port}", str(p.port)).encode())
    assert got == status, body
    if status == 403:
        assert json.loads(body)["error"]["code"] == "FORBIDDEN_HOST" and b"evil.example" in body


@pytest.mark.parametrize("host, status", [
    ("devbox.lan", 200), ("devbox.lan:80", 200), ("devbox.lan:8080", 403),
    ("front.lan", 200), ("front.lan:443", 200), ("front.lan:80", 403),
])
def test_allowed_host_written_with_a_default_port_matches_the_host_browsers_send(proxy, host, status):
    p = proxy('server:\n  bind: "127.0.0.1:{port}"\n  allowed_hosts: ["devbox.lan:80", "front.lan:443"]\n')
    got, _, _ = curl(p, "/health", host=host)
    assert got == status


def test_any_address_bind_has_no_host_check(proxy):
    p = proxy('server:\n  bind: "0.0.0.0:{port}"\n')
    got, _, _ = curl(p, "/health", host="evil.example")
    assert got == 200


def keyed_env_config(upstreams, key_lines):
    return f"""server:
  bind: "127.0.0.1:{{port}}"
  upstream_url: "{upstreams['default'].url}/v1"
llm:
  endpoint: "{upstreams['local'].url}/v1/chat/completions"
upstreams:
  - name: envkeyed
    url: "{upstreams['keyed'].url}/v1"
{key_lines}    models: ["model-a"]
"""


def test_api_key_from_the_environment(proxy, upstreams):
    p = proxy(keyed_env_config(upstreams, '    api_key_env: "KV_TEST_KEY"\n'), env={"KV_TEST_KEY": SECRET_KEY})
    got, _, _ = curl(p, "/v1/chat/completions", body=chat("model-a", "Hello"))
    assert got == 200
    (req,) = upstreams["keyed"].wait_requests(1)
    assert req.headers["authorization"] == f"Bearer {SECRET_KEY}"
    stats = get_json(p, "/stats")
    assert stats["upstreams"][0]["has_api_key"] is True
    assert SECRET_KEY not in json.dumps(stats) and SECRET_KEY not in p.stdout()


@pytest.mark.parametrize("key_lines, env, message", [
    ('    api_key_env: "KV_TEST_KEY"\n', {}, "KV_TEST_KEY"),
    ('    api_key_env: "KV_TEST_KEY"\n', {"KV_TEST_KEY": ""}, "KV_TEST_KEY"),
    ('    api_key: "inline-key"\n    api_key_env: "KV_TEST_KEY"\n', {"KV_TEST_KEY": "env-key"}, "api_key_env"),
])
def test_api_key_env_refusals_name_entry_and_variable_never_the_value(proxy, upstreams, key_lines, env, message):
    env = dict(env)
    p = proxy(keyed_env_config(upstreams, key_lines), env=env, wait=False)
    assert p.wait_exit() == 1
    err = p.stderr()
    assert err.startswith("Error: Validation(") and "envkeyed" in err and message in err
    assert "env-key" not in err and "inline-key" not in err


@pytest.mark.parametrize("place", [
    'upstreams:\n  - name: pasted\n    url: "http://127.0.0.1:9/v1"\n    api: "{key}"\n',
    'upstreams:\n  - name: pasted\n    url: "http://127.0.0.1:9/v1"\n    api_key_env: "{key}"\n',
    'upstreams:\n  - name: pasted\n    url: "http://127.0.0.1:9/v1"\n    api_key: "{key}"\n    api_key_env: "{key}"\n',
    'upstreams:\n  - name: pasted\n    url: "http://127.0.0.1:9/v1"\n    models: {key}\n',
    'upstreams:\n  - name: pasted\n    url: "http://127.0.0.1:9/v1"\n    stream_usage: {key}\n',
    'upstreams:\n  - name: pasted\n    url: "{key}"\n',
    'server:\n  upstream_timeout_secs: {key}\n',
    'server:\n  upstream_url: "{key}"\n',
    'llm: {key}\n',
])
def test_a_key_pasted_in_another_keys_place_is_never_echoed(proxy, place):
    p = proxy(place.replace("{key}", SECRET_KEY), wait=False)
    assert p.wait_exit() == 1
    err = p.stderr()
    assert err.startswith("Error: ") and err.count("\n") == 1, err
    assert SECRET_KEY not in err and SECRET_KEY not in p.stdout()


@pytest.mark.parametrize("mode, warned", [(0o644, True), (0o640, True), (0o600, False)])
def test_configuration_holding_a_key_readable_by_others_is_warned_about(proxy, upstreams, mode, warned):
    # The file is written by the harness; its mode is set just before korvalin starts.
    prefix = ("sh", "-c", f'chmod {mode:o} korvalin.yaml && exec "$0" "$@"')
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]), prefix=prefix)
    p.wait_log("Starting KORVALIN proxy server")
    lines = [l for l in p.log_lines() if " WARN " in l and "korvalin.yaml" in l]
    assert len(lines) == (1 if warned else 0)
    if warned:
        assert "chmod 600" in lines[0] and "api_key_env" in lines[0]


def test_start_up_says_which_origins_and_hosts_are_allowed(proxy, upstreams):
    p = start(proxy, upstreams)
    line = p.wait_log("Allowed origins")
    assert "http://localhost" in line and "hosts" in line


def test_passwords_and_key_parameters_never_shown(proxy, upstreams):
    dead = free_port()
    secret = "s3cr3t-pw"
    config = f"""server:
  bind: "127.0.0.1:{{port}}"
  upstream_url: "http://proxyuser:{secret}@127.0.0.1:{dead}/v1?key=querysecret"
llm:
  endpoint: "http://llmuser:{secret}@{upstreams['local'].url[len('http://'):]}/v1/chat/completions"
upstreams:
  - name: keyed
    url: "http://keyuser:{secret}@{upstreams['keyed'].url[len('http://'):]}/v1"
    models: ["model-a"]
"""
    upstreams["local"].reply = Reply(status=400, body=b'{"error":"context length exceeded"}')
    upstreams["keyed"].reply = Reply(headers=SSE, body=sse_events(["remote"]))
    p = proxy(config)
    stats = json.dumps(get_json(p, "/stats"))
    # A streamed request to the dead default upstream: the error body and the probe line.
    _, _, data = curl(p, "/v1/chat/completions", body=chat("gpt-x", "Hello", stream=True))
    p.wait_log("TCP probe 127.0.0.1:", timeout=7)
    # A fast-routed shell question whose local answer overflows: the fallback line.
    curl(p, "/v1/chat/completions", body=chat("model-a", "list the files in this directory", stream=True))
    p.wait_log("Fallback request: url=")
    shown = stats + data.decode() + p.stdout()
    assert secret not in shown and "querysecret" not in shown
    assert "proxyuser:***@" in stats and "keyuser:***@" in stats and "llmuser:***@" in stats


@pytest.mark.parametrize("http2", [False, True])
def test_upstream_header_values_that_could_split_a_response_are_dropped(proxy, upstreams, http2):
    upstreams["default"].reply = Reply(headers={"content-type": "application/json",
                                                "x-request-id": "abc\rinjected: yes"}, body=completion(1, 1))
    p = start(proxy, upstreams)
    got, hdrs, data = curl(p, "/v1/chat/completions", http2=http2, body=chat("gpt-x", "Hello"))
    assert got == 200 and data == completion(1, 1)
    assert "x-korvalin-request-id" not in hdrs and "injected" not in hdrs


def test_upstream_header_value_with_nul_never_reaches_the_client(proxy, upstreams):
    # The outgoing client refuses such an answer as malformed (502); the value is never relayed.
    upstreams["default"].reply = Reply(headers={"content-type": "application/json", "x-request-id": "abc\x00def"},
                                       body=completion(1, 1))
    p = start(proxy, upstreams)
    got, hdrs, data = curl(p, "/v1/chat/completions", body=chat("gpt-x", "Hello"))
    assert got in (200, 502)
    assert "x-korvalin-request-id" not in hdrs and b"\x00" not in data
