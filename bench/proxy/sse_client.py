"""Event-stream client for the streaming benchmarks (HTTP/1.1, raw sockets).

latency PORT STREAMS
    Runs STREAMS streamed chat requests one after another against 127.0.0.1:PORT and, for
    every event that carries a "t" stamp (CLOCK_MONOTONIC ns at the upstream's write), takes
    the delay from that stamp to the moment the event's last byte was read here. Prints one
    JSON line: delay median/p99/max in ms, time to first event (request sent -> first event)
    median/max in ms, event and stream counts, and any problems seen.

hold PORT STREAMS PID UPSTREAM_STATUS_PORT MODE
    Opens STREAMS concurrent streamed requests to 127.0.0.1:PORT and samples the process PID
    (VmRSS, VmHWM, open descriptors, threads) before, while all are open, and after.
    MODE "abort": once every stream has shown its first event, sample twice, then reset every
    client connection mid-stream and sample again after the server had time to notice.
    MODE "finish": read every stream to its end, then sample right away and a few seconds later.
    The upstream's /status (streams active/completed/aborted) is read at each sample.
    Prints one JSON line.
"""
import asyncio
import json
import re
import socket
import sys
import time

BODY = b'{"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"Hello"}]}'
REQUEST = (b"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
           b"accept: text/event-stream\r\ncontent-length: %d\r\n\r\n%s" % (len(BODY), BODY))
STAMP = re.compile(rb'"t":(\d+)')


class Body:
    """Incremental HTTP/1.1 response body decoder (chunked, content-length or until close)."""

    def __init__(self, head: bytes):
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split(" ")[1])
        h = {}
        for ln in lines[1:]:
            if ":" in ln:
                k, v = ln.split(":", 1)
                h.setdefault(k.strip().lower(), v.strip())
        self.headers = h
        self.chunked = h.get("transfer-encoding", "").lower() == "chunked"
        self.left = int(h["content-length"]) if "content-length" in h and not self.chunked else None
        self.buf = b""
        self.state = "size"
        self.remaining = 0
        self.done = self.left == 0

    def feed(self, data: bytes) -> bytes:
        if not self.chunked:
            if self.left is not None:
                data = data[: self.left]
                self.left -= len(data)
                self.done = self.left == 0
            return data
        self.buf += data
        out = []
        while True:
            if self.state == "size":
                i = self.buf.find(b"\r\n")
                if i < 0:
                    break
                size = int(self.buf[:i].split(b";")[0], 16)
                self.buf = self.buf[i + 2:]
                if size == 0:
                    self.done = True
                    break
                self.state, self.remaining = "data", size
            elif self.state == "data":
                if not self.buf:
                    break
                take = self.buf[: self.remaining]
                out.append(take)
                self.buf = self.buf[len(take):]
                self.remaining -= len(take)
                if self.remaining == 0:
                    self.state = "crlf"
            else:
                if len(self.buf) < 2:
                    break
                self.buf = self.buf[2:]
                self.state = "size"
        return b"".join(out)


def pct(sorted_vals, p):
    if not sorted_vals:
        return None
    k = min(len(sorted_vals) - 1, max(0, int(round(p / 100.0 * (len(sorted_vals) - 1)))))
    return sorted_vals[k]


def latency(port: int, streams: int):
    delays, ttfe, problems, events = [], [], [], 0
    for _ in range(streams):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.settimeout(30)
        sent = time.monotonic_ns()
        s.sendall(REQUEST)
        raw, body, text, first = b"", None, b"", None
        try:
            while True:
                data = s.recv(65536)
                now = time.monotonic_ns()
                if not data:
                    if body is None or not body.done:
                        problems.append("connection closed before the end of the stream")
                    break
                if body is None:
                    raw += data
                    i = raw.find(b"\r\n\r\n")
                    if i < 0:
                        continue
                    body = Body(raw[: i + 4])
                    if body.status != 200:
                        problems.append("status %d" % body.status)
                    data = raw[i + 4:]
                text += body.feed(data)
                while True:
                    j = text.find(b"\n")
                    if j < 0:
                        break
                    line, text = text[:j], text[j + 1:]
                    if line.startswith(b"data:"):
                        events += 1
                        if first is None:
                            first = now
                            ttfe.append((now - sent) / 1e6)
                        m = STAMP.search(line)
                        if m:
                            delays.append((now - int(m.group(1))) / 1e6)
                if body.done:
                    break
        except socket.timeout:
            problems.append("read timed out")
        finally:
            s.close()
    delays.sort()
    ttfe.sort()
    print(json.dumps({
        "streams": streams, "events": events, "stamped": len(delays),
        "delay_p50_ms": pct(delays, 50), "delay_p99_ms": pct(delays, 99),
        "delay_max_ms": delays[-1] if delays else None,
        "ttfe_p50_ms": pct(ttfe, 50), "ttfe_max_ms": ttfe[-1] if ttfe else None,
        "problems": sorted(set(problems)),
    }))


def proc_sample(pid: int):
    d = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for ln in f:
                k, _, v = ln.partition(":")
                if k in ("VmRSS", "VmHWM", "Threads"):
                    d[k] = int(v.split()[0])
        import os
        d["fds"] = len(os.listdir("/proc/%d/fd" % pid))
        d["alive"] = True
    except FileNotFoundError:
        d["alive"] = False
    return d


def upstream_status(port: int):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET /status HTTP/1.1\r\nhost: x\r\n\r\n")
        raw = b""
        while not raw.endswith(b"}"):
            data = s.recv(4096)
            if not data:
                break
            raw += data
        s.close()
        return json.loads(raw.split(b"\r\n\r\n", 1)[1])
    except (OSError, ValueError) as e:
        return {"error": str(e)}


async def hold(port: int, streams: int, pid: int, status_port: int, mode: str):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    out = {"streams": streams, "mode": mode, "before": proc_sample(pid)}
    out["before"]["upstream"] = upstream_status(status_port)
    first_seen = 0
    all_first = asyncio.Event()
    problems = []
    writers = []
    finished = 0
    gate = asyncio.Semaphore(100)  # connect in waves rather than 1,000 SYNs at once

    async def one():
        nonlocal first_seen, finished
        async with gate:
            r, w = await asyncio.open_connection("127.0.0.1", port)
        writers.append(w)
        w.write(REQUEST)
        head = await r.readuntil(b"\r\n\r\n")
        body = Body(head)
        if body.status != 200:
            problems.append("status %d" % body.status)
        got_first = False
        while True:
            data = await r.read(65536)
            if not data:
                if not body.done:
                    problems.append("closed before the end")
                break
            text = body.feed(data)
            if not got_first and b"data:" in text:
                got_first = True
                first_seen += 1
                if first_seen == streams:
                    all_first.set()
            if body.done:
                finished += 1
                break

    t0 = time.monotonic()
    tasks = [asyncio.create_task(one()) for _ in range(streams)]
    try:
        await asyncio.wait_for(all_first.wait(), timeout=60)
    except asyncio.TimeoutError:
        problems.append("only %d of %d streams showed a first event within 60 s" % (first_seen, streams))
    out["open_s"] = round(time.monotonic() - t0, 2)
    out["first_events"] = first_seen
    if mode == "abort":
        await asyncio.sleep(1.0)
        out["during"] = proc_sample(pid)
        out["during"]["upstream"] = upstream_status(status_port)
        await asyncio.sleep(2.0)
        out["during_later"] = proc_sample(pid)
        for w in writers:
            try:
                w.transport.abort()
            except Exception:
                pass
        await asyncio.gather(*tasks, return_exceptions=True)
        await asyncio.sleep(3.0)
        out["after"] = proc_sample(pid)
        out["after"]["upstream"] = upstream_status(status_port)
        await asyncio.sleep(5.0)
        out["after_later"] = proc_sample(pid)
        out["after_later"]["upstream"] = upstream_status(status_port)
    else:
        out["during"] = proc_sample(pid)
        out["during"]["upstream"] = upstream_status(status_port)
        done, pending = await asyncio.wait(tasks, timeout=120)
        for t in done:
            if t.exception() is not None:
                problems.append(type(t.exception()).__name__)
        for t in pending:
            t.cancel()
        if pending:
            problems.append("%d streams did not end within 120 s" % len(pending))
        out["finished"] = finished
        out["after"] = proc_sample(pid)
        out["after"]["upstream"] = upstream_status(status_port)
        for w in writers:
            w.close()
        await asyncio.sleep(5.0)
        out["after_later"] = proc_sample(pid)
        out["after_later"]["upstream"] = upstream_status(status_port)
    out["problems"] = sorted(set(problems))
    print(json.dumps(out))


if __name__ == "__main__":
    if sys.argv[1] == "latency":
        latency(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "hold":
        asyncio.run(hold(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]))
    else:
        sys.exit(__doc__)
