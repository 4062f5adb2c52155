"""A korvalin shared by a team: with server.clients set, every request but /health carries one of
the members' keys (authorization: Bearer, or x-api-key), over HTTP/1.1 and HTTP/2 alike; the key
names whose requests and tokens are counted, is never sent upstream nor written to the log, and a
member's daily_tokens, once used, is answered with 429 until the next UTC midnight."""
import base64
import hashlib
import json
import re
import time

import pytest

from chat_env import LOCAL_MODEL, SECRET_KEY, chat, chat_config
from fake_upstream import Reply, completion, sse_events
from test_boundary import curl

ALICE = "team-key-alice-0123456789"
BOB = "team-key-bob-9876543210"
CAROL = "team-key-carol-5555555555"
SSE = {"content-type": "text/event-stream"}


def clients_config(upstreams, open_service_routes=False):
    bob_digest = hashlib.sha256(BOB.encode()).hexdigest().upper()
    extra = f"""logging:
  level: debug
guard:
  mode: "off"
"""
    config = chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], extra=extra)
    return config.replace('  upstream_timeout_secs: 5\n', f"""  upstream_timeout_secs: 5
  open_service_routes: {'true' if open_service_routes else 'false'}
  clients:
    - {{name: alice, key_env: KV_TEST_ALICE_KEY}}
    - {{name: bob, key_sha256: "{bob_digest}"}}
    - {{name: carol, key_env: KV_TEST_CAROL_KEY, daily_tokens: 20}}
""")


ENV = {"KV_TEST_ALICE_KEY": ALICE, "KV_TEST_CAROL_KEY": CAROL}


def start(proxy, upstreams, open_service_routes=False):
    def answer(r):
        if r.body and r.json().get("stream"):
            return Reply(headers=SSE, body=sse_events(["Hello"], usage=(3, 4)))
        return Reply(body=completion(prompt=10, completion_tokens=5))
    for up in upstreams.values():
        up.reply = answer
    return proxy(clients_config(upstreams, open_service_routes), env=ENV)


def error_code(body):
    return json.loads(body)["error"]["code"]


# (case, headers, status, error code)
KEY_CASES = [
    ("missing", {}, 401, "MISSING_CLIENT_KEY"),
    ("unknown_bearer", {"authorization": "Bearer team-key-mallory"}, 401, "UNKNOWN_CLIENT_KEY"),
    ("unknown_x_api_key", {"x-api-key": "team-key-mallory"}, 401, "UNKNOWN_CLIENT_KEY"),
    ("upstream_key_is_no_client_key", {"authorization": f"Bearer {SECRET_KEY}"}, 401, "UNKNOWN_CLIENT_KEY"),
    ("bearer_from_env", {"authorization": f"Bearer {ALICE}"}, 200, None),
    ("x_api_key_from_env", {"x-api-key": ALICE}, 200, None),
    ("bearer_from_digest", {"authorization": f"Bearer {BOB}"}, 200, None),
    ("x_api_key_from_digest", {"x-api-key": BOB}, 200, None),
]


@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
def test_api_routes_need_a_client_key(proxy, upstreams, http2):
    p = start(proxy, upstreams)
    for name, headers, status, code in KEY_CASES:
        for path, body in [("/v1/chat/completions", chat("model-a", "Hello")),
                           ("/v1/responses", {"model": "model-a", "input": "Hello"}),
                           ("/v1/models", None)]:
            got, hdrs, data = curl(p, path, http2=http2, body=body, headers=headers)
            assert got == status, (name, path, data)
            if code:
                assert error_code(data) == code, (name, path)
                assert hdrs["www-authenticate"] == "Bearer"
                # The refusal never repeats what was sent.
                assert b"team-key" not in data and SECRET_KEY.encode() not in data
    # Refused requests went nowhere: only the admitted chat and responses calls reached upstream.
    admitted = sum(1 for _, _, status, _ in KEY_CASES if status == 200)
    assert len(upstreams["keyed"].requests) == 2 * admitted


# (path, closed status, open status): /health is always open, the service routes only with
# open_service_routes, /v1/models (an API route) never.
SERVICE = [("/health", 200, 200), ("/stats", 401, 200), ("/metrics", 401, 200), ("/", 401, 200),
           ("/stats/summary", 401, 200), ("/v1/models", 401, 401), ("/nowhere", 401, 401)]


@pytest.mark.parametrize("open_routes", [False, True], ids=["closed", "open"])
@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
def test_service_routes_open_or_closed(proxy, upstreams, open_routes, http2):
    p = start(proxy, upstreams, open_service_routes=open_routes)
    for path, closed, opened in SERVICE:
        got, _, data = curl(p, path, http2=http2)
        assert got == (opened if open_routes else closed), (path, data)
        got, _, _ = curl(p, path, http2=http2, headers={"x-api-key": BOB})
        assert got == (404 if path == "/nowhere" else 200), path


@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
def test_the_client_key_is_never_forwarded_nor_logged(proxy, upstreams, http2):
    p = start(proxy, upstreams)
    calls = [
        ("/v1/chat/completions", chat("model-a", "Hello"), {"authorization": f"Bearer {ALICE}"}),
        ("/v1/chat/completions", chat("model-a", "Hello", stream=True), {"x-api-key": ALICE}),
        ("/v1/responses", {"model": "model-a", "input": "Hello"}, {"x-api-key": BOB, "authorization": f"Bearer {BOB}"}),
        ("/v1/embeddings", {"model": "model-a", "input": "Hello"}, {"authorization": f"Bearer {BOB}"}),
    ]
    for path, body, headers in calls:
        got, _, data = curl(p, path, http2=http2, body=body, headers=headers)
        assert got == 200, data
    sent = upstreams["keyed"].wait_requests(len(calls))
    for r in sent:
        # The upstream's configured key, and nothing of the client's.
        assert r.headers["authorization"] == f"Bearer {SECRET_KEY}"
        assert "x-api-key" not in r.headers
        everything = json.dumps(r.raw_headers) + r.body.decode()
        assert ALICE not in everything and BOB not in everything
    # Refusals are logged too (at debug): none of them shows a key either.
    assert curl(p, "/v1/models", http2=http2, headers={"x-api-key": ALICE + "x"})[0] == 401
    log = p.stdout() + p.stderr()
    for key in (ALICE, BOB, CAROL):
        assert key not in log


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
def test_an_upstream_without_a_configured_key_is_refused_to_a_keyed_client(proxy, upstreams, stream):
    p = start(proxy, upstreams)
    # gpt-x goes to server.upstream_url, for which no key is configured.
    for path, body in [("/v1/chat/completions", chat("gpt-x", "Hello", stream=stream)),
                       ("/v1/responses", {"model": "gpt-x", "input": "Hello", "stream": stream})]:
        got, _, data = curl(p, path, body=body, headers={"authorization": f"Bearer {ALICE}"})
        assert got == 403, data
        assert error_code(data) == "NO_UPSTREAM_KEY"
        assert b"api_key" in data and b"gpt-x" in data
    assert upstreams["default"].requests == []


def test_a_fallback_to_an_upstream_without_a_key_is_refused_to_a_keyed_client(proxy, upstreams):
    p = start(proxy, upstreams)
    # The local model has no room for a stream; its fallback would go to server.upstream_url,
    # which has no key. (A whole local answer never falls back.)
    upstreams["local"].reply = Reply(status=400, body=b'{"error":"maximum context length is exceeded"}')
    got, _, data = curl(p, "/v1/chat/completions", body=chat(LOCAL_MODEL, "Hello", stream=True),
                        headers={"x-api-key": ALICE})
    assert got == 403, data
    assert error_code(data) == "NO_UPSTREAM_KEY"
    assert len(upstreams["local"].requests) == 1
    assert upstreams["default"].requests == []


def stats(p, key=BOB):
    _, _, data = curl(p, "/stats", headers={"x-api-key": key})
    return json.loads(data)


def test_requests_and_tokens_per_client_in_stats_and_metrics(proxy, upstreams):
    p = start(proxy, upstreams)
    for _ in range(2):
        assert curl(p, "/v1/chat/completions", body=chat("model-a", "Hello"), headers={"x-api-key": ALICE})[0] == 200
    assert curl(p, "/v1/chat/completions", body=chat("model-a", "Hello", stream=True),
                headers={"x-api-key": BOB})[0] == 200
    clients = stats(p)["clients"]
    assert clients["alice"] == {"requests": 2, "input_tokens": 20, "output_tokens": 10, "total_tokens": 30,
                                "today_tokens": 30, "daily_tokens": None}
    assert clients["bob"] == {"requests": 1, "input_tokens": 3, "output_tokens": 4, "total_tokens": 7,
                              "today_tokens": 7, "daily_tokens": None}
    assert clients["carol"] == {"requests": 0, "input_tokens": 0, "output_tokens": 0, "total_tokens": 0,
                                "today_tokens": 0, "daily_tokens": 20}
    _, _, metrics = curl(p, "/metrics", headers={"x-api-key": BOB})
    text = metrics.decode()
    samples = dict(re.findall(r'^(korvalin_client_\w+\{[^}]*\}) (\S+)$', text, re.M))
    assert float(samples['korvalin_client_requests_total{client="alice"}']) == 2
    assert float(samples['korvalin_client_tokens_total{client="alice",type="input"}']) == 20
    assert float(samples['korvalin_client_tokens_total{client="bob",type="output"}']) == 4
    assert float(samples['korvalin_client_requests_total{client="carol"}']) == 0
    # Only the configured names: a refused key makes no series of its own.
    curl(p, "/v1/chat/completions", body=chat("model-a", "Hello"), headers={"x-api-key": "team-key-mallory"})
    _, _, metrics = curl(p, "/metrics", headers={"x-api-key": BOB})
    names = set(re.findall(r'client="([^"]*)"', metrics.decode()))
    assert names == {"alice", "bob", "carol"}


def seconds_to_utc_midnight():
    now = time.time()
    return 86400 - int(now) % 86400


@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
def test_daily_budget_reached(proxy, upstreams, http2):
    p = start(proxy, upstreams)
    carol = {"authorization": f"Bearer {CAROL}"}
    # 15 tokens each: under 20 after the first, past it after the second.
    for _ in range(2):
        got, _, data = curl(p, "/v1/chat/completions", http2=http2, body=chat("model-a", "Hello"), headers=carol)
        assert got == 200, data
    expected_wait = seconds_to_utc_midnight()
    got, hdrs, data = curl(p, "/v1/chat/completions", http2=http2, body=chat("model-a", "Hello"), headers=carol)
    assert got == 429, data
    assert error_code(data) == "DAILY_BUDGET_SPENT"
    assert abs(int(hdrs["retry-after"]) - expected_wait) <= 5
    # Streams and the forwarded APIs are held the same; /health and other members are not.
    assert curl(p, "/v1/responses", http2=http2, body={"model": "model-a", "input": "x"}, headers=carol)[0] == 429
    assert curl(p, "/v1/chat/completions", http2=http2, body=chat("model-a", "Hello", stream=True),
                headers=carol)[0] == 429
    assert curl(p, "/v1/chat/completions", http2=http2, body=chat("model-a", "Hello"),
                headers={"x-api-key": ALICE})[0] == 200
    assert len(upstreams["keyed"].requests) == 3
    assert stats(p)["clients"]["carol"]["today_tokens"] == 30


def test_budget_is_per_instance(proxy, upstreams, tmp_path):
    carol = {"x-api-key": CAROL}
    first = start(proxy, upstreams)
    for _ in range(2):
        curl(first, "/v1/chat/completions", body=chat("model-a", "Hello"), headers=carol)
    assert curl(first, "/v1/chat/completions", body=chat("model-a", "Hello"), headers=carol)[0] == 429
    # Another instance (a replica, or this one restarted) keeps its own count.
    (tmp_path / "second").mkdir()
    second = proxy(clients_config(upstreams), env=ENV, workdir=tmp_path / "second")
    assert curl(second, "/v1/chat/completions", body=chat("model-a", "Hello"), headers=carol)[0] == 200


# (bind, configured key, clients, warned)
WARN_CASES = [
    ("0.0.0.0", True, False, True),
    ("0.0.0.0", True, True, False),
    ("0.0.0.0", False, False, False),
    ("127.0.0.1", True, False, False),
]


@pytest.mark.parametrize("bind, keyed, with_clients, warned", WARN_CASES)
def test_a_network_bind_with_keys_and_no_clients_warns_once(proxy, bind, keyed, with_clients, warned):
    config = f"""server:
  bind: "{bind}:{{port}}"
"""
    if with_clients:
        config += "  clients:\n    - {name: alice, key_env: KV_TEST_ALICE_KEY}\n"
    config += """upstreams:
  - name: keyed
    url: "http://127.0.0.1:9/v1"
    models: [model-a]
"""
    if keyed:
        config += f'    api_key: "{SECRET_KEY}"\n'
    p = proxy(config, env=ENV)
    p.wait_log("Allowed origins")
    lines = [line for line in p.log_lines() if "anyone who can reach" in line]
    if not warned:
        assert lines == []
        return
    assert len(lines) == 1
    assert "WARN" in lines[0] and "server.clients" in lines[0] and "docs/team.md" in lines[0]
    assert SECRET_KEY not in p.stdout()


def basic(key, user="me"):
    return {"authorization": "Basic " + base64.b64encode(f"{user}:{key}".encode()).decode()}


@pytest.mark.parametrize("http2", [False, True], ids=["h1", "h2"])
def test_the_page_asks_the_browser_for_a_key_and_shows_the_clients(proxy, upstreams, http2):
    p = start(proxy, upstreams)
    assert curl(p, "/v1/chat/completions", http2=http2, body=chat("model-a", "Hello"), headers={"x-api-key": ALICE})[0] == 200
    # (path, headers, status, www-authenticate on a refusal)
    cases = [
        ("/", {}, 401, 'Basic realm="korvalin", charset="UTF-8"'),
        ("/", basic("team-key-mallory"), 401, 'Basic realm="korvalin", charset="UTF-8"'),
        ("/", basic(ALICE), 200, None),
        ("/", {"x-api-key": BOB}, 200, None),
        ("/stats/summary", basic(BOB), 200, None),
        ("/stats/summary", {}, 401, 'Basic realm="korvalin", charset="UTF-8"'),
        # Basic is for the browser's routes only.
        ("/stats", basic(BOB), 401, "Bearer"),
        ("/v1/models", basic(BOB), 401, "Bearer"),
    ]
    for path, headers, status, challenge in cases:
        got, hdrs, data = curl(p, path, http2=http2, headers=headers)
        assert got == status, (path, headers, data)
        if challenge:
            assert hdrs["www-authenticate"] == challenge
    _, _, page = curl(p, "/", http2=http2, headers=basic(ALICE))
    assert b'id="clients"' in page
    _, _, summary = curl(p, "/stats/summary", http2=http2, headers=basic(ALICE))
    assert json.loads(summary)["stats"]["clients"] == stats(p)["clients"]
    assert json.loads(summary)["stats"]["clients"]["alice"]["requests"] == 1
