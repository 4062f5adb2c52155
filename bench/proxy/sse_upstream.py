"""Paced event-stream upstream for the streaming benchmarks.

Answers every POST with an HTTP/1.1 chunked text/event-stream of N chat-completion chunks,
one every INTERVAL milliseconds on an absolute schedule, then a usage chunk and [DONE].
Each chunk carries "t": the CLOCK_MONOTONIC time in nanoseconds at which it was written, so a
client on the same machine can compute the delay every hop added. GET /status answers
{"active":A,"served":S,"aborted":X}: streams in progress, streams completed, streams whose peer
went away before the end.

Usage: sse_upstream.py PORT INTERVAL_MS EVENTS
"""
import asyncio
import json
import socket
import sys
import time

PORT, INTERVAL_MS, EVENTS = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
state = {"active": 0, "served": 0, "aborted": 0}

HEAD = (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
        b"transfer-encoding: chunked\r\n\r\n")


def chunk(data: bytes) -> bytes:
    return b"%x\r\n%s\r\n" % (len(data), data)


async def read_body(reader, headers):
    if headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                while (await reader.readuntil(b"\r\n")) != b"\r\n":
                    pass
                return
            await reader.readexactly(size + 2)
    n = int(headers.get("content-length", "0"))
    if n:
        await reader.readexactly(n)


async def stream(writer):
    state["active"] += 1
    try:
        writer.write(HEAD)
        start = time.monotonic()
        step = INTERVAL_MS / 1000.0
        for i in range(EVENTS):
            ev = (b'data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","model":"gpt-x",'
                  b'"choices":[{"index":0,"delta":{"content":"tok%d "}}],"seq":%d,"t":%d}\n\n'
                  % (i, i, time.monotonic_ns()))
            writer.write(chunk(ev))
            await writer.drain()
            if i + 1 < EVENTS:
                delay = start + (i + 1) * step - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
        tail = (b'data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","model":"gpt-x",'
                b'"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":%d,"total_tokens":%d}}\n\n'
                b"data: [DONE]\n\n" % (EVENTS, EVENTS + 5))
        writer.write(chunk(tail) + b"0\r\n\r\n")
        await writer.drain()
        state["served"] += 1
        return True
    except (ConnectionError, OSError):
        state["aborted"] += 1
        return False
    finally:
        state["active"] -= 1


async def handle(reader, writer):
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, path = lines[0].split(" ")[:2]
            headers = {}
            for ln in lines[1:]:
                if ":" in ln:
                    k, v = ln.split(":", 1)
                    headers.setdefault(k.strip().lower(), v.strip())
            await read_body(reader, headers)
            if method == "GET" and path == "/status":
                body = json.dumps(state).encode()
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                             b"content-length: %d\r\n\r\n%s" % (len(body), body))
                await writer.drain()
                continue
            if not await stream(writer):
                break
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, OSError, ValueError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", PORT, backlog=4096)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main())
