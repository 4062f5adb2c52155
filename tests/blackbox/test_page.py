"""The page at / and the summary it reads: the page is one self-contained document whose policy lets
only its own script and style run; the summary's counts are /stats's for the same moment, with the
estimated spend at the configured prices and the coding sessions by their header."""
import base64
import hashlib
import http.client
import json
import re
import time

from chat_env import LOCAL_MODEL, chat, chat_config, get_json, post
from fake_upstream import Reply

SSE = {"content-type": "text/event-stream"}

# Dollars per million tokens. The local model's price is what its answers would have cost remotely.
PRICING = f"""pricing:
  - {{model: gpt-x, input: 2, output: 8, cache_read: 0.5}}
  - {{model: {LOCAL_MODEL}, input: 1, output: 1}}
"""

REMOTE_USAGE = {"prompt_tokens": 1200, "completion_tokens": 80, "prompt_tokens_details": {"cached_tokens": 1024}}
LOCAL_USAGE = {"prompt_tokens": 50, "completion_tokens": 5}


def answer(usage):
    return json.dumps({"id": "c1", "object": "chat.completion", "choices": [
        {"index": 0, "message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}],
        "usage": usage}).encode()


def get(proxy, path, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10)
    conn.request("GET", path, headers=headers or {})
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body


def settled_summary(proxy, requests):
    """The summary once `requests` requests are counted (a request is counted as its answer ends)."""
    deadline = time.monotonic() + 5
    while True:
        s = get_json(proxy, "/stats/summary")
        counted = s["all_time"]["local"]["requests"] + s["all_time"]["remote"]["requests"]
        if counted >= requests or time.monotonic() > deadline:
            return s
        time.sleep(0.02)


def csp_source(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


def test_page_is_self_contained_under_a_strict_policy(proxy, upstreams):
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]))
    status, headers, body = get(p, "/")
    assert status == 200
    assert headers["content-type"] == "text/html; charset=utf-8"
    page = body.decode()
    policy = dict(d.strip().split(" ", 1) for d in headers["content-security-policy"].split(";"))
    assert policy["default-src"] == "'none'"
    assert policy["connect-src"] == "'self'"
    assert policy["frame-ancestors"] == "'none'"
    # Exactly the page's one script and one style sheet, by hash: nothing inline besides, nothing
    # from elsewhere.
    scripts = re.findall(r"<script>(.*?)</script>", page, re.S)
    styles = re.findall(r"<style>(.*?)</style>", page, re.S)
    assert len(scripts) == 1 and len(styles) == 1
    assert policy["script-src"] == csp_source(scripts[0])
    assert policy["style-src"] == csp_source(styles[0])
    assert "unsafe" not in headers["content-security-policy"]
    # Nothing to fetch: the only reference is the empty icon, so that the browser asks for none.
    assert re.findall(r"\b(?:src|href)\s*=\s*\S+", page) == ['href="data:,">']
    assert policy["img-src"] == "data:"
    assert "innerHTML" not in page and "insertAdjacentHTML" not in page and "eval(" not in page
    assert '"/stats/summary"' in scripts[0]


def test_page_and_summary_behind_the_host_check(proxy, upstreams):
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]))
    for path in ("/", "/stats/summary"):
        status, _, _ = get(p, path, headers={"host": "attacker.example"})
        assert status == 403, path


def test_summary_counts_are_those_of_stats_with_spend_and_sessions(proxy, upstreams):
    upstreams["default"].reply = Reply(body=answer(REMOTE_USAGE))
    upstreams["local"].reply = Reply(body=answer(LOCAL_USAGE))
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], extra=PRICING))

    hostile = "<img src=x onerror=alert(1)>" + "z" * 300
    sent = [
        ("gpt-x", {"x-claude-code-session-id": "sess-A"}),
        (LOCAL_MODEL, {"x-claude-code-session-id": "sess-A"}),
        ("gpt-x", {"session-id": hostile}),
        ("gpt-x", {}),
    ]
    for model, headers in sent:
        status, _, _ = post(p, chat(model, "Hello"), headers=headers)
        assert status == 200

    summary = settled_summary(p, len(sent))
    assert summary["stats"] == get_json(p, "/stats")
    assert summary["pricing_configured"] is True

    remote_cost = ((1200 - 1024) * 2 + 80 * 8 + 1024 * 0.5) / 1e6
    for period in ("today", "all_time"):
        s = summary[period]
        assert s["remote"]["requests"] == 3 and s["local"]["requests"] == 1
        assert (s["remote"]["input_tokens"], s["remote"]["output_tokens"], s["remote"]["cache_read_tokens"]) == (
            3600, 240, 3072)
        assert (s["local"]["input_tokens"], s["local"]["output_tokens"]) == (50, 5)
        assert abs(s["remote_cost"] - 3 * remote_cost) < 1e-12
        assert abs(s["kept_local_cost"] - 55 / 1e6) < 1e-12
        assert s["unpriced_requests"] == 0

    # Most recent first; the request without a session header is in none.
    sessions = summary["sessions"]
    assert [len(e["id"]) for e in sessions] == [128, 6]
    codex, claude = sessions
    assert codex["id"] == hostile[:128]
    assert (claude["id"], claude["requests"], claude["local_requests"]) == ("sess-A", 2, 1)
    assert (claude["input_tokens"], claude["output_tokens"], claude["cache_read_tokens"]) == (1250, 85, 1024)
    assert abs(claude["estimated_cost"] - remote_cost) < 1e-12
    assert claude["last_unix_ms"] <= summary["now_unix_ms"]

    hour = summary["last_hour"]
    assert len(hour) == 60
    assert sum(m["remote_requests"] for m in hour) == 3 and sum(m["local_requests"] for m in hour) == 1
    assert summary["timings"]["remote"]["duration"]["count"] == 3
    assert summary["timings"]["local"]["ttfb"]["count"] == 1
    assert summary["timings"]["remote"]["duration"]["p50_seconds"] > 0
