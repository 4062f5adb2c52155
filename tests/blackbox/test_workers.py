"""Several workers, each with its own listening socket on the same address, its connections and
its counters: whichever worker a connection lands on, /stats, /stats/summary and /metrics read
every worker's counts summed."""
import http.client
import json
import re

import pytest

from chat_env import chat, chat_config, get_json, post
from fake_upstream import Reply, completion, sse_events
from harness import minimal_config

SSE = {"content-type": "text/event-stream"}


def with_workers(config, workers):
    return config.replace("  upstream_timeout_secs: 5\n", f"  upstream_timeout_secs: 5\n  workers: {workers}\n", 1)


def remote_requests_in_metrics(text):
    total = 0
    for line in text.splitlines():
        m = re.match(r'korvalin_requests_total\{([^}]*)\} (\S+)$', line)
        if m and 'route="remote"' in m.group(1):
            total += float(m.group(2))
    return total


def test_counts_of_connections_spread_over_workers_are_summed_when_read(proxy, upstreams):
    upstreams["default"].reply = lambda req: (
        Reply(headers=SSE, body=sse_events(["a", "b"], usage=(3, 2))) if req.json().get("stream")
        else Reply(body=completion(10, 5)))
    p = proxy(with_workers(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]), 4))
    # Each on a connection of its own, which the kernel hands to any of the four listeners: with
    # 24 connections, every worker has some (all on one has a chance of 4 in 4^24).
    whole, streamed = 20, 4
    for _ in range(whole):
        status, _, _ = post(p, chat("gpt-x", "Hello"))
        assert status == 200
    for _ in range(streamed):
        status, _, body = post(p, chat("gpt-x", "Hello", stream=True))
        assert status == 200 and b"[DONE]" in body

    # Each read is itself answered by some worker: it must show the others' counts too.
    for _ in range(4):
        stats = get_json(p, "/stats")
        assert stats["requests_processed"] == whole + streamed
        assert stats["remote"]["requests"] == whole
        assert stats["remote"]["input_tokens"] == 10 * whole
        assert stats["remote"]["stream_requests"] == streamed
        assert stats["per_model"]["gpt-x"]["requests"] == whole

        summary = get_json(p, "/stats/summary")
        assert summary["stats"]["requests_processed"] == whole + streamed
        assert summary["all_time"]["remote"]["requests"] == whole + streamed
        assert summary["timings"]["remote"]["duration"]["count"] == whole + streamed

        conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=10)
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
        conn.close()
        assert remote_requests_in_metrics(text) == whole + streamed


@pytest.mark.parametrize("value", ["0", "1025"])
def test_a_number_of_workers_out_of_range_is_refused_naming_the_setting(proxy, value):
    p = proxy(minimal_config().replace("server:\n", f"server:\n  workers: {value}\n"), wait=False)
    assert p.wait_exit() == 1
    assert p.stderr() == ('Error: Validation("server.workers must be a whole number from 1 to 1024 '
                          f'(or absent: one per processor), not {value}")\n')
