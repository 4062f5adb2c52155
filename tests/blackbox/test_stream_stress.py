"""Many concurrent streams whose clients leave at random: nothing crashes, no descriptor or
transfer is left behind, and the counters stay consistent."""
import asyncio
import json
import os
import random
import time

import pytest

from chat_env import chat_config, get_json
from fake_upstream import FakeUpstream, Reply, sse_events

STREAMS = 500


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


async def one_client(port, rng):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    body = json.dumps({"model": "gpt-x", "messages": [{"role": "user", "content": "Hello"}], "stream": True}).encode()
    writer.write(b"POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                 b"content-length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    await writer.drain()
    leave_after = rng.choice([0, 1, 200, 600, None, None])  # bytes to read before leaving; None = all
    got = b""
    try:
        while leave_after is None or len(got) < leave_after:
            data = await asyncio.wait_for(reader.read(65536), timeout=20)
            if not data:
                break
            got += data
            if got.endswith(b"0\r\n\r\n"):
                break
    finally:
        writer.close()
    return leave_after is None and got.endswith(b"0\r\n\r\n")


async def run_clients(port):
    rng = random.Random(7)
    return await asyncio.gather(*(one_client(port, rng) for _ in range(STREAMS)))


def test_concurrent_streams_with_random_disconnects(proxy, tmp_path):
    events = [x for e in sse_events([f"t{i}" for i in range(20)], usage=(3, 4)) for x in (e, 0.01)]
    ups = {k: FakeUpstream(Reply(headers={"content-type": "text/event-stream", "connection": "close"}, body=events))
           for k in ("local", "default", "keyed")}
    try:
        p = proxy(chat_config(ups["local"], ups["default"], ups["keyed"]))
        get_json(p, "/stats")  # warm up: the first outgoing client set-up is not a leak
        baseline = fd_count(p.proc.pid)

        finished = asyncio.run(run_clients(p.port))

        assert p.proc.poll() is None, "korvalin died under load"
        deadline = time.monotonic() + 10
        while fd_count(p.proc.pid) > baseline + 4 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert fd_count(p.proc.pid) <= baseline + 4, "descriptors left open after every client left"

        stats = get_json(p, "/stats")
        complete = sum(finished)
        assert complete > 0
        assert stats["requests_processed"] == STREAMS
        assert stats["remote"]["stream_requests"] == STREAMS
        assert stats["remote"]["stream_mid_errors"] == 0
        # Usage is counted when the relay passes its line: every finished stream counted it,
        # and no stream counted it twice.
        assert complete * 3 <= stats["remote"]["stream_input_tokens"] <= STREAMS * 3
        assert stats["remote"]["stream_output_tokens"] * 3 == stats["remote"]["stream_input_tokens"] * 4
    finally:
        for u in ups.values():
            u.close()


async def forward_many(port, n):
    async def one():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            return None
        body = json.dumps({"model": "gpt-x", "messages": [{"role": "user", "content": "Hello"}]}).encode()
        writer.write(b"POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                     b"connection: close\r\ncontent-length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        try:
            head = await asyncio.wait_for(reader.read(64), timeout=20)
        except (OSError, asyncio.TimeoutError):
            head = b""
        writer.close()
        return head[:12]
    return await asyncio.gather(*(one() for _ in range(n)))


# The sanitizers test whether memory is readable through a pipe of their own; with the
# descriptor table full that fails and they report a bad object where there is none.
@pytest.mark.skipif(os.environ.get("KORVALIN_SANITIZED") == "1",
                    reason="the sanitizers' own checks need free descriptors")
def test_running_out_of_descriptors_fails_requests_not_the_process(proxy):
    # A slow upstream keeps every forward in flight while far more arrive than descriptors allow.
    ups = {k: FakeUpstream(Reply(delay=0.3, body=b'{"ok":true}')) for k in ("local", "default", "keyed")}
    try:
        p = proxy(chat_config(ups["local"], ups["default"], ups["keyed"]), prefix=("prlimit", "--nofile=48:48"))
        heads = asyncio.run(forward_many(p.port, 120))
        assert p.proc.poll() is None, "korvalin died when its descriptor table was full"
        assert any(h and h.startswith(b"HTTP/1.1 200") for h in heads)
        # Once the load is gone it serves again.
        again = asyncio.run(forward_many(p.port, 1))
        assert again[0].startswith(b"HTTP/1.1 200")
    finally:
        for u in ups.values():
            u.close()
