"""The page at / in a real browser: Debian's chromium, headless, loads it from korvalin wired to a
fake upstream and a fake local server after some traffic. The figures it shows are /stats's, a
coding session shows with its tokens, the page asks nothing of any other host and no script fails.
The screenshot is kept (KORVALIN_PAGE_SCREENSHOT, else in the test's temporary directory)."""
import json
import os
import subprocess
from pathlib import Path

from chat_env import LOCAL_MODEL, chat, chat_config, get_json, post
from fake_upstream import Reply
from test_page import LOCAL_USAGE, PRICING, REMOTE_USAGE, answer, settled_summary

HERE = Path(__file__).resolve().parent


def fmt(n):
    return f"{n:,}"


def test_page_in_chromium_shows_the_stats_figures_and_the_session(proxy, upstreams, tmp_path):
    upstreams["default"].reply = Reply(body=answer(REMOTE_USAGE))
    upstreams["local"].reply = Reply(body=answer(LOCAL_USAGE))
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], extra=PRICING))
    hostile = '<img src="http://other.example/x.png">'
    for model, headers in [("gpt-x", {"x-claude-code-session-id": "sess-browser"}),
                           (LOCAL_MODEL, {"x-claude-code-session-id": "sess-browser"}),
                           ("gpt-x", {"session-id": hostile})]:
        assert post(p, chat(model, "Hello"), headers=headers)[0] == 200
    settled_summary(p, 3)

    shot = Path(os.environ.get("KORVALIN_PAGE_SCREENSHOT", tmp_path / "page.png"))
    shot.parent.mkdir(parents=True, exist_ok=True)
    page_url = f"http://127.0.0.1:{p.port}/"
    run = subprocess.run(["node", str(HERE / "page_check.mjs"), page_url, str(shot)], cwd=HERE,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout)
    print(f"screenshot: {shot}")

    assert seen["errors"] == [] and seen["console"] == []
    assert seen["status"] == 200 and "default-src 'none'" in seen["csp"]
    # The page and its reads of the summary, all from korvalin; nothing else.
    assert seen["requests"] and all(u.startswith(page_url) for u in seen["requests"]), seen["requests"]
    assert any(u == page_url + "stats/summary" for u in seen["requests"])
    assert shot.stat().st_size > 0

    # No traffic since: /stats now is /stats when the page read it.
    stats = get_json(p, "/stats")
    remote, llm = stats["remote"], stats["llm"]
    figures = dict(seen["figures"])
    expected = {
        "all_time.remote.requests": remote["requests"] + remote["stream_requests"] + remote["bypass_requests"],
        "all_time.remote.input": remote["total_input_tokens"],
        "all_time.remote.output": remote["total_output_tokens"],
        "all_time.remote.cache_read": remote["total_cache_read_tokens"],
        "all_time.local.requests": llm["requests"] + llm["stream_requests"],
        "all_time.local.input": llm["input_tokens"] + llm["stream_input_tokens"],
        "all_time.local.output": llm["output_tokens"] + llm["stream_output_tokens"],
        "today.remote.requests": 2,
        "today.local.requests": 1,
    }
    for key, value in expected.items():
        assert figures[key] == fmt(value), key
    assert expected["all_time.remote.input"] == 2400  # the figures are not all zero

    # The session with its tokens; the hostile id shown as its own text, not made an element.
    rows = {r[0]: r for r in seen["sessions"]}
    assert rows["sess-browser"][1:6] == ["2", "1", fmt(1250), fmt(85), fmt(1024)]
    assert hostile in rows
    assert seen["images"] == 0
    assert seen["chart_bars"] == 60


def test_page_with_client_keys_asks_for_one_and_shows_the_clients(proxy, upstreams, tmp_path):
    """With server.clients, the browser is asked for a key (typed as the password), and the
    clients table shows each member's figures as /stats has them."""
    upstreams["keyed"].reply = Reply(body=answer(REMOTE_USAGE))
    config = chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"])
    config = config.replace("  upstream_timeout_secs: 5\n", """  upstream_timeout_secs: 5
  clients:
    - {name: alice, key_env: KV_PAGE_ALICE, daily_tokens: 1000000}
    - {name: bob, key_env: KV_PAGE_BOB}
""")
    keys = {"KV_PAGE_ALICE": "page-key-alice-0123456789", "KV_PAGE_BOB": "page-key-bob-9876543210"}
    p = proxy(config, env=keys)
    for key in [keys["KV_PAGE_ALICE"], keys["KV_PAGE_ALICE"], keys["KV_PAGE_BOB"]]:
        assert post(p, chat("model-a", "Hello"), headers={"x-api-key": key})[0] == 200

    page_url = f"http://127.0.0.1:{p.port}/"
    shot = tmp_path / "page-clients.png"
    env = dict(os.environ)

    env["KORVALIN_PAGE_CREDENTIALS"] = "anyone:" + keys["KV_PAGE_BOB"]
    run = subprocess.run(["node", str(HERE / "page_check.mjs"), page_url, str(shot)], cwd=HERE,
                         capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout)
    assert seen["errors"] == [] and seen["console"] == []
    assert seen["status"] == 200 and seen["clients_shown"]
    assert all(u.startswith(page_url) for u in seen["requests"]), seen["requests"]

    conn_stats = get_json_with_key(p, "/stats", keys["KV_PAGE_BOB"])["clients"]
    rows = {r[0]: r[1:] for r in seen["clients"]}
    assert set(rows) == {"alice", "bob"}
    for name, row in rows.items():
        c = conn_stats[name]
        assert row[:4] == [fmt(c["requests"]), fmt(c["input_tokens"]), fmt(c["output_tokens"]), fmt(c["today_tokens"])]
    assert rows["alice"][0] == "2" and rows["alice"][4] == fmt(1000000) and rows["bob"][4] == "none"
    # No key shows anywhere on the page.
    assert not any(k in json.dumps(seen) for k in keys.values())


def get_json_with_key(p, path, key):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=10)
    conn.request("GET", path, headers={"x-api-key": key})
    data = json.loads(conn.getresponse().read())
    conn.close()
    return data
