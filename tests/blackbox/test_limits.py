"""Ceilings on what clients can make the server hold: an HTTP/1.1 head or chunk-size line that
never ends, HTTP/2 request bodies left unfinished on many streams, and request bodies of many
connections together. Each client is answered (or its stream refused) long before it has sent
what it meant to, and the server goes on serving others."""
import json
import os
import select
import socket
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import pytest

from harness import minimal_config


def ready(sock) -> bool:
    """Whether `sock` has something to read now (poll: select stops at descriptor 1024)."""
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(0))


HEALTH = b'{"service":"korvalin","status":"healthy","version":"0.1.0"}'
BODY_LIMIT = 2_097_152          # one request body
BUFFERED_LIMIT = 8 * 1024 * 1024  # request bodies held for one HTTP/2 connection
PROCESS_LIMIT = 256 * 1024 * 1024  # request bodies held by the whole process
WAITING_WINDOW = 16 * 1024  # what an HTTP/2 stream may send before it is admitted
# Under the sanitizers freed memory is held in quarantine: resident size says nothing there.
SANITIZED = os.environ.get("KORVALIN_SANITIZED") == "1"


@pytest.fixture
def server(proxy):
    return proxy(minimal_config())


def send_until_answered(port, head: bytes, filler: bytes, most=1 << 20, seconds=10.0, pause=0.0):
    """Sends `head`, then `filler` over and over, `pause` seconds apart, until the server answers,
    `most` bytes or `seconds` at most; then reads to the end of the connection. Returns (filler
    bytes sent, everything received, whether the server closed)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    sock.sendall(head)
    sent = 0
    deadline = time.monotonic() + seconds
    try:
        while sent < most and time.monotonic() < deadline:
            if ready(sock):
                break
            sock.sendall(filler)
            sent += len(filler)
            time.sleep(pause)
    except (BrokenPipeError, ConnectionResetError):
        pass
    received = b""
    closed = False
    try:
        while time.monotonic() < deadline:
            data = sock.recv(65536)
            if not data:
                closed = True
                break
            received += data
    except ConnectionResetError:
        closed = True
    except socket.timeout:
        pass
    sock.close()
    return sent, received, closed


def rss(pid):
    """The process's resident size in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def wait_until_read(port, seconds=30.0):
    """Waits until no byte sent to or from `port` over loopback waits in a socket queue: the
    server has read everything its clients sent."""
    deadline = time.monotonic() + seconds
    while True:
        queued = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    local, remote, (tx, rx) = fields[1], fields[2], fields[4].split(":")
                    if int(local.rsplit(":", 1)[1], 16) == port or int(remote.rsplit(":", 1)[1], 16) == port:
                        queued += int(tx, 16) + int(rx, 16)
        if queued == 0:
            return
        assert time.monotonic() < deadline, f"{queued} bytes still unread"
        time.sleep(0.05)


def health_over_http1(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


def test_endless_chunk_extension_is_refused_with_400(server):
    head = (b"POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
            b"transfer-encoding: chunked\r\n\r\n1;e=")
    # A short pause between sends: the loopback buffers would otherwise take the whole megabyte
    # before a slow (sanitizer) build has had its turn to read the first few kilobytes.
    sent, received, closed = send_until_answered(server.port, head, b"a" * 16384, pause=0.002)
    assert received == b"HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"
    assert closed
    assert sent < 1 << 20
    assert health_over_http1(server.port).endswith(HEALTH)


def test_head_arriving_in_many_reads_is_limited_as_a_whole(server):
    # Each send, read on its own, completes the fields before it and starts the next one: the
    # parser takes every field whole at each read, and each read alone is far under the limit.
    field = b"-pad: " + b"p" * 91 + b"\r\nx"
    sent, received, closed = send_until_answered(server.port, b"GET /health HTTP/1.1\r\nhost: localhost\r\nx",
                                                 field * 10, pause=0.01)
    assert received == (b"HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n"
                        b"connection: close\r\n\r\n")
    assert closed
    assert sent < 1 << 20


class H2:
    """A prior-knowledge HTTP/2 client that keeps every event it receives."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.events = []
        self.flush()

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def poll(self):
        """Takes in whatever the server has sent, without waiting for more."""
        while ready(self.sock):
            self.pump()

    def pump(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("the server closed the connection")
        for ev in self.conn.receive_data(data):
            self.events.append(ev)
            if isinstance(ev, h2.events.DataReceived):
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        self.flush()

    def open(self, method, path, end_stream):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", method), (":path", path), (":scheme", "http"),
                                     (":authority", "localhost"), ("content-type", "application/json")],
                               end_stream=end_stream)
        self.flush()
        return sid

    def send_body(self, sid, size, deadline):
        """`size` bytes on stream `sid` without ending it, as flow control lets them through."""
        sent = 0
        while sent < size:
            assert time.monotonic() < deadline, "the server stopped taking the body"
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size,
                         size - sent)
            if window <= 0:
                self.pump()
                continue
            self.conn.send_data(sid, b" " * window)
            sent += window
            self.flush()

    def sync(self, deadline):
        """Waits until the server has answered everything sent so far: two pings in turn, so
        that whatever it wrote before answering the first has arrived too."""
        for _ in range(2):
            self.pings = getattr(self, "pings", 0) + 1
            data = self.pings.to_bytes(8, "big")
            self.conn.ping(data)
            self.flush()
            self.wait_for(lambda e: isinstance(e, h2.events.PingAckReceived) and e.ping_data == data, deadline)

    def fill(self, targets, deadline, sent=None):
        """Sends spaces on each stream of `targets` (stream -> bytes in all) as far as flow
        control lets it, without ending it; stops once nothing more can go, even after the
        server has answered all that was sent. Returns the bytes sent on each stream."""
        sent = dict(sent or {})
        while True:
            assert time.monotonic() < deadline, "the server stopped taking the bodies"
            reset = {e.stream_id for e in self.events if isinstance(e, h2.events.StreamReset)}
            moved = False
            for sid, target in targets.items():
                if sid in reset:
                    continue
                n = min(16384, target - sent.get(sid, 0), self.conn.local_flow_control_window(sid))
                if n > 0:
                    self.conn.send_data(sid, b" " * n)
                    sent[sid] = sent.get(sid, 0) + n
                    moved = True
            self.flush()
            if moved:
                self.poll()
                continue
            self.sync(deadline)
            if not any(sid not in reset and sent.get(sid, 0) < target
                       and self.conn.local_flow_control_window(sid) > 0 for sid, target in targets.items()):
                return sent

    def status(self, sid):
        return next(dict(e.headers)[b":status"] for e in self.events
                    if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid)

    def body(self, sid):
        return b"".join(e.data for e in self.events
                        if isinstance(e, h2.events.DataReceived) and e.stream_id == sid)

    def wait_for(self, match, deadline):
        while True:
            for ev in self.events:
                if match(ev):
                    return ev
            assert time.monotonic() < deadline, "no such event"
            self.pump()


def test_http2_bodies_past_the_buffered_cap_wait_for_window(server):
    # Whole bodies, short of their last byte, on as many streams as the cap would hold: the
    # first two are taken whole, the later ones stop at their first 16 KiB and wait for window.
    # Nothing is refused, and the connection keeps answering.
    c = H2(server.port)
    deadline = time.monotonic() + 60
    c.wait_for(lambda e: isinstance(e, h2.events.RemoteSettingsChanged), deadline)
    parked = [c.open("POST", "/v1/chat/completions", end_stream=False)
              for _ in range(BUFFERED_LIMIT // BODY_LIMIT)]
    sent = c.fill({sid: BODY_LIMIT - 1 for sid in parked}, deadline)
    assert [sent[sid] for sid in parked] == [BODY_LIMIT - 1] * 2 + [WAITING_WINDOW] * 2
    assert not any(isinstance(e, h2.events.StreamReset) for e in c.events)
    sid = c.open("GET", "/health", end_stream=True)
    c.wait_for(lambda e: isinstance(e, h2.events.StreamEnded) and e.stream_id == sid, deadline)
    assert c.body(sid) == HEALTH

    # Room freed by the client's own reset lets the next stream in: it sends its whole body.
    c.conn.reset_stream(parked[0])
    c.flush()
    sent = c.fill({sid: BODY_LIMIT - 1 for sid in parked[1:]}, deadline, sent)
    assert [sent[sid] for sid in parked[1:]] == [BODY_LIMIT - 1] * 2 + [WAITING_WINDOW]
    for sid in parked[1:]:
        c.conn.end_stream(sid)
    c.flush()
    for sid in parked[1:]:
        c.wait_for(lambda e, sid=sid: isinstance(e, h2.events.StreamEnded) and e.stream_id == sid, deadline)
        assert c.status(sid) == b"400"  # spaces are no JSON: the request was read and answered
    c.sock.close()


def test_http2_bodies_sent_once_every_stream_is_open_stay_under_the_cap(server):
    # As the connection was found to be filled: all 256 streams opened while nothing is held,
    # then every one filled towards a whole body, a frame at a time in turns.
    c = H2(server.port)
    deadline = time.monotonic() + 120
    c.wait_for(lambda e: isinstance(e, h2.events.RemoteSettingsChanged), deadline)
    before = rss(server.proc.pid)
    ids = [c.open("POST", "/v1/chat/completions", end_stream=False) for _ in range(256)]
    sent = c.fill({sid: BODY_LIMIT - 1 for sid in ids}, deadline)
    grown = rss(server.proc.pid) - before
    if not SANITIZED:
        # 133 MiB and more were parked here before the cap held as data arrived.
        assert grown < 48 * 1024 * 1024, f"resident size grew by {grown} bytes"
    # Flow control held the client back: two whole bodies, 16 KiB of every other, no refusal.
    assert sorted(sent.values()) == [WAITING_WINDOW] * 254 + [BODY_LIMIT - 1] * 2
    assert sent[ids[0]] == sent[ids[1]] == BODY_LIMIT - 1
    assert not any(isinstance(e, h2.events.StreamReset) for e in c.events)

    # Every stream is answered once it ends (a body of spaces is no JSON: 400), and the
    # connection serves a new stream.
    for sid in ids:
        c.conn.end_stream(sid)
    c.flush()
    for sid in ids:
        c.wait_for(lambda e, sid=sid: isinstance(e, h2.events.StreamEnded) and e.stream_id == sid, deadline)
        assert c.status(sid) == b"400"
    sid = c.open("GET", "/health", end_stream=True)
    c.wait_for(lambda e: isinstance(e, h2.events.StreamEnded) and e.stream_id == sid, deadline)
    assert c.body(sid) == HEALTH
    c.sock.close()


def test_bodies_of_many_connections_share_one_ceiling(server):
    # Whole bodies short of their last byte, on as many HTTP/1.1 connections as fill the
    # process-wide ceiling.
    head = (f"POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
            f"content-length: {BODY_LIMIT}\r\n\r\n").encode()
    before = rss(server.proc.pid)
    parked = []
    for _ in range(PROCESS_LIMIT // (BODY_LIMIT - 1)):
        s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
        s.sendall(head + b" " * (BODY_LIMIT - 1))
        parked.append(s)
    wait_until_read(server.port)
    try:
        # A further body, on either protocol, finds the ceiling: 503 with a JSON error over
        # HTTP/1.1, REFUSED_STREAM over HTTP/2. A request without a body is served.
        sent, received, closed = send_until_answered(server.port, head, b" " * 16384, most=BODY_LIMIT,
                                                     pause=0.002)
        answer_head, _, body = received.partition(b"\r\n\r\n")
        assert answer_head.startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
        assert b"content-type: application/json" in answer_head and b"retry-after: 1" in answer_head
        error = json.loads(body)["error"]
        assert error["code"] == "SERVER_BUSY"
        assert "256 MiB" in error["message"]
        assert closed
        assert sent < BODY_LIMIT

        c = H2(server.port)
        deadline = time.monotonic() + 30
        sid = c.open("POST", "/v1/chat/completions", end_stream=False)
        c.conn.send_data(sid, b" " * 16384, end_stream=True)
        c.flush()
        ev = c.wait_for(lambda e: isinstance(e, h2.events.StreamReset) and e.stream_id == sid, deadline)
        assert ev.error_code == h2.errors.ErrorCodes.REFUSED_STREAM
        sid = c.open("GET", "/health", end_stream=True)
        c.wait_for(lambda e: isinstance(e, h2.events.StreamEnded) and e.stream_id == sid, deadline)
        c.sock.close()
        assert health_over_http1(server.port).endswith(HEALTH)
        if not SANITIZED:
            grown = rss(server.proc.pid) - before
            assert grown < PROCESS_LIMIT + 64 * 1024 * 1024, f"resident size grew by {grown} bytes"
    finally:
        # A connection that goes gives its body's share back: the next body is taken again.
        for s in parked:
            s.close()
    deadline = time.monotonic() + 10
    while True:
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.sendall(head.replace(str(BODY_LIMIT).encode(), b"1") + b"{")
            status = s.recv(65536).split(b"\r\n", 1)[0]
        if status != b"HTTP/1.1 503 Service Unavailable" or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert status == b"HTTP/1.1 400 Bad Request"
