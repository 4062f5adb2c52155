"""Ceilings on what one client can make the server hold: an HTTP/1.1 head or chunk-size line
that never ends, and HTTP/2 request bodies left unfinished on many streams. Each client is
answered (or its stream refused) long before it has sent what it meant to, and the server goes
on serving others."""
import select
import socket
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import pytest

from harness import minimal_config

HEALTH = b'{"service":"korvalin","status":"healthy","version":"0.1.0"}'
BODY_LIMIT = 2_097_152          # one request body
BUFFERED_LIMIT = 8 * 1024 * 1024  # request bodies held for one HTTP/2 connection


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
            if select.select([sock], [], [], 0)[0]:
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

    def wait_for(self, match, deadline):
        while True:
            for ev in self.events:
                if match(ev):
                    return ev
            assert time.monotonic() < deadline, "no such event"
            self.pump()


def test_http2_stream_past_the_buffered_body_cap_is_refused(server):
    c = H2(server.port)
    deadline = time.monotonic() + 60
    parked = []
    for _ in range(BUFFERED_LIMIT // BODY_LIMIT):
        parked.append(c.open("POST", "/v1/chat/completions", end_stream=False))
        c.send_body(parked[-1], BODY_LIMIT, deadline)

    refused = c.open("GET", "/health", end_stream=True)
    ev = c.wait_for(lambda e: isinstance(e, h2.events.StreamReset) and e.stream_id == refused,
                    deadline)
    assert ev.error_code == h2.errors.ErrorCodes.REFUSED_STREAM
    assert not any(isinstance(e, h2.events.StreamReset) and e.stream_id in parked for e in c.events)

    # Space freed by the client's own reset lets the next stream through.
    c.conn.reset_stream(parked[0])
    c.flush()
    sid = c.open("GET", "/health", end_stream=True)
    c.wait_for(lambda e: isinstance(e, h2.events.StreamEnded) and e.stream_id == sid, deadline)
    body = b"".join(e.data for e in c.events
                    if isinstance(e, h2.events.DataReceived) and e.stream_id == sid)
    assert body == HEALTH
    c.sock.close()
