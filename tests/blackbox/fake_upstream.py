"""A scripted OpenAI-compatible upstream that speaks real HTTP/1.1 on loopback.

Each request is recorded (method, path, headers, body) and answered by `reply`, which is a Reply
or a function of the recorded request returning one. A Reply's body is bytes, or a list of bytes
chunks and float pauses (seconds) sent with chunked transfer encoding, flushed one by one; or a
Reply's `raw` bytes follow the head as they are, for framing no well-behaved server sends.
"""
import json
import select
import socket
import threading
import time
from dataclasses import dataclass, field

from harness import free_port


@dataclass
class Reply:
    status: int = 200
    headers: dict = field(default_factory=lambda: {"content-type": "application/json"})
    body: object = b"{}"          # bytes, or list of bytes / float pauses (streamed, chunked)
    delay: float = 0.0            # pause before the head is sent
    cut: bool = False             # close the connection before the body is complete
    reason: str = "X"
    raw: bytes | None = None      # sent as it is after the head, no framing added; then close


def completion(prompt=10, completion_tokens=5, text="hello") -> bytes:
    return json.dumps({
        "id": "chatcmpl-1", "object": "chat.completion", "created": 1, "model": "m",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": prompt, "completion_tokens": completion_tokens,
                  "total_tokens": prompt + completion_tokens},
    }).encode()


def sse_events(texts, usage=(3, 4), done=True) -> list:
    """A list of SSE event chunks as an OpenAI-style stream, ending with a usage chunk."""
    chunks = []
    for t in texts:
        chunks.append(b"data: " + json.dumps({"object": "chat.completion.chunk", "choices": [
            {"index": 0, "delta": {"content": t}, "finish_reason": None}]}).encode() + b"\n\n")
    if usage:
        chunks.append(b"data: " + json.dumps({"object": "chat.completion.chunk", "choices": [],
                                              "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1],
                                                        "total_tokens": usage[0] + usage[1]}}).encode() + b"\n\n")
    if done:
        chunks.append(b"data: [DONE]\n\n")
    return chunks


@dataclass
class Recorded:
    method: str
    path: str
    headers: dict      # lower-case names; first value wins
    raw_headers: list  # (name, value) in order
    body: bytes

    def json(self):
        return json.loads(self.body)


class FakeUpstream:
    def __init__(self, reply=None):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.reply = reply or Reply(body=completion())
        self.requests: list[Recorded] = []
        self.closed_early = threading.Event()  # a client went away while we were sending
        self.disconnects: list[float] = []     # time.monotonic() when a client closed during a pause
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", self.port))
        self._sock.listen(128)
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._stop = True
        try:
            self._sock.close()
        except OSError:
            pass

    def wait_requests(self, n, timeout=5.0):
        deadline = time.monotonic() + timeout
        while len(self.requests) < n and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(self.requests) >= n, f"upstream saw {len(self.requests)} requests, wanted {n}"
        return self.requests

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                raw = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:] if ":" in line]
                headers = {}
                for k, v in raw:
                    headers.setdefault(k.lower(), v)
                length = int(headers.get("content-length", "0"))
                while len(buf) < length:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buf += data
                body, buf = buf[:length], buf[length:]
                rec = Recorded(method, path, headers, raw, body)
                self.requests.append(rec)
                reply = self.reply(rec) if callable(self.reply) else self.reply
                if not self._send(conn, reply):
                    return
        except OSError:
            self.closed_early.set()
        finally:
            conn.close()

    def _send(self, conn, reply: Reply) -> bool:
        if reply.delay:
            self._pause(conn, reply.delay)
        head = f"HTTP/1.1 {reply.status} {reply.reason}\r\n"
        for k, v in reply.headers.items():
            head += f"{k}: {v}\r\n"
        if reply.raw is not None:
            conn.sendall((head + "\r\n").encode("latin-1") + reply.raw)
            return False
        if isinstance(reply.body, (bytes, bytearray)):
            body = bytes(reply.body)
            if reply.cut:
                conn.sendall((head + f"content-length: {len(body) + 100}\r\n\r\n").encode("latin-1") + body)
                return False
            conn.sendall((head + f"content-length: {len(body)}\r\n\r\n").encode("latin-1") + body)
            return True
        conn.sendall((head + "transfer-encoding: chunked\r\n\r\n").encode("latin-1"))
        try:
            for item in reply.body:
                if isinstance(item, (int, float)):
                    self._pause(conn, item)
                    continue
                conn.sendall(f"{len(item):x}\r\n".encode() + item + b"\r\n")
            if reply.cut:
                return False
            conn.sendall(b"0\r\n\r\n")
        except OSError:
            self.closed_early.set()
            return False
        return True

    def _pause(self, conn, seconds):
        """Sleeps `seconds`, noting in `disconnects` the moment the client closes meanwhile."""
        deadline = time.monotonic() + seconds
        # poll, not select: a long test run holds descriptors past select's limit of 1024.
        poller = select.poll()
        poller.register(conn, select.POLLIN)
        if poller.poll(seconds * 1000):
            try:
                closed = conn.recv(1, socket.MSG_PEEK) == b""
            except OSError:
                closed = True
            if closed:
                self.disconnects.append(time.monotonic())
        time.sleep(max(0.0, deadline - time.monotonic()))
