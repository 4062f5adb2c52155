"""The HTTP service of the real binary: routes and their exact answers, the cross-origin layer,
HTTP/1.1 framing and limits, HTTP/2 with prior knowledge, and start-up failures."""
import json
import socket
import subprocess
import threading
import time

import h2.config
import h2.connection
import h2.events
import pytest

from harness import free_port, minimal_config

VARY = "origin, access-control-request-method, access-control-request-headers"
HEALTH = b'{"service":"korvalin","status":"healthy","version":"0.1.0"}'
LIMIT = 2_097_152


# --- small HTTP/1.1 client over a raw socket ------------------------------------------------

class Conn:
    """One keep-alive HTTP/1.1 connection that parses answers itself, byte for byte."""

    def __init__(self, port, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data: bytes):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def read_until(self, marker: bytes) -> bytes:
        while marker not in self.buf:
            self._fill()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def read_exact(self, n: int) -> bytes:
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_response(self, head_request=False):
        """Returns (raw head bytes, status, headers as list of (name, value), body)."""
        head = self.read_until(b"\r\n\r\n")
        lines = head[:-4].decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
        names = {k.lower(): v for k, v in headers}
        body = b""
        if head_request:
            pass
        elif "content-length" in names:
            body = self.read_exact(int(names["content-length"]))
        elif names.get("transfer-encoding") == "chunked":
            while True:
                size = int(self.read_until(b"\r\n")[:-2], 16)
                data = self.read_exact(size + 2)[:-2]
                if size == 0:
                    break
                body += data
        return head, status, headers, body

    def request(self, method, path, headers=(), body=b""):
        req = f"{method} {path} HTTP/1.1\r\nhost: localhost\r\n"
        for k, v in headers:
            req += f"{k}: {v}\r\n"
        if body or method in ("POST", "PUT"):
            req += f"content-length: {len(body)}\r\n"
        self.send(req.encode() + b"\r\n" + body)
        return self.read_response(head_request=(method == "HEAD"))

    def is_closed(self, timeout=5.0) -> bool:
        """True when the server closed (or reset) the connection, after any pending bytes."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


def header(headers, name):
    values = [v for k, v in headers if k.lower() == name]
    return values[0] if values else None


@pytest.fixture
def server(proxy):
    return proxy(minimal_config())


def chat_body(size: int) -> bytes:
    """Well-formed JSON of the wrong shape, padded with blanks to exactly `size` bytes."""
    core = b'{"model": 5}'
    return core + b" " * (size - len(core))


# --- routes and exact answers ---------------------------------------------------------------

def test_service_routes_answer_byte_for_byte_on_one_keep_alive_connection(server):
    c = Conn(server.port)
    head, status, _, body = c.request("GET", "/health")
    assert head == (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                    b"access-control-allow-origin: *\r\nvary: " + VARY.encode() + b"\r\n"
                    b"content-length: 59\r\n\r\n")
    assert body == HEALTH

    _, status, headers, body = c.request("GET", "/v1/models?verbose=1")
    assert status == 200 and header(headers, "content-type") == "application/json"
    assert body == (b'{"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m",'
                    b'"object":"model","owned_by":"korvalin-local"}],"object":"list"}')

    _, status, headers, body = c.request("POST", "/stats")
    assert status == 200
    assert body.startswith(b'{"guard":{"blocked_requests":0,"mode":"redact","redacted_requests":0,"secrets_found":0,'
                           b'"warned_requests":0},"image_pipeline_enabled":true,"llm":{"cache_read_tokens":0,')
    stats = json.loads(body)
    assert stats["requests_processed"] == 0 and stats["per_model"] == {} and stats["upstreams"] == []
    c.close()


def test_every_method_reaches_the_routes_and_head_gets_no_body(server):
    c = Conn(server.port)
    for method, path in [("GET", "/stats"), ("POST", "/stats"), ("DELETE", "/health"),
                         ("PUT", "/health"), ("PATCH", "/v1/models")]:
        _, status, headers, body = c.request(method, path)
        assert status == 200, (method, path)
        # Without an Origin only /health names one: the others are for allowed origins only.
        assert header(headers, "access-control-allow-origin") == ("*" if path == "/health" else None)
        assert json.loads(body)
    head, status, headers, body = c.request("HEAD", "/health")
    assert status == 200 and header(headers, "content-length") == "59" and body == b""
    # The connection is still in step after the bodiless answer.
    assert c.request("GET", "/health")[3] == HEALTH
    c.close()


@pytest.mark.parametrize("path", ["/health/", "/v1/models/extra", "/Health", "/index.html", "/stats/x", "/stats/summary/",
                                  "/v1/chat/completions/"])
def test_other_paths_are_404_with_cors_and_empty_body(server, path):
    head, status, headers, body = Conn(server.port).request("GET", path)
    assert head == (b"HTTP/1.1 404 Not Found\r\naccess-control-allow-origin: *\r\nvary: "
                    + VARY.encode() + b"\r\ncontent-length: 0\r\n\r\n")


@pytest.mark.parametrize("path", ["/v1/chat/completions", "/nowhere"])
@pytest.mark.parametrize("preflight", [False, True])
def test_options_is_answered_by_the_cors_layer(server, path, preflight):
    extra = [("origin", "http://a.example"), ("access-control-request-method", "POST"),
             ("access-control-request-headers", "content-type")] if preflight else []
    head, status, headers, body = Conn(server.port).request("OPTIONS", path, extra)
    assert head == (b"HTTP/1.1 200 OK\r\naccess-control-allow-origin: *\r\n"
                    b"access-control-allow-methods: GET,POST,OPTIONS\r\n"
                    b"access-control-allow-headers: *\r\nvary: " + VARY.encode() + b"\r\n"
                    b"content-length: 0\r\n\r\n")
    assert body == b""


def test_chat_route_refusals_are_plain_text_with_cors(server):
    c = Conn(server.port)
    cases = [
        ("GET", [], b"", 415, b"Expected request with `Content-Type: application/json`"),
        ("POST", [("content-type", "text/plain")], b"x" * 3_000_000, 415,
         b"Expected request with `Content-Type: application/json`"),
        ("POST", [("content-type", "application/json")], b"", 400, None),
        ("POST", [("content-type", "application/json; charset=utf-8")], b'{"model": 5}', 422, None),
    ]
    for method, headers, body, status, text in cases:
        c = Conn(server.port)
        _, got, hdrs, data = c.request(method, "/v1/chat/completions", headers, body)
        assert got == status, (method, headers, data)
        assert header(hdrs, "content-type") == "text/plain; charset=utf-8"
        assert header(hdrs, "access-control-allow-origin") == "*"
        if text is not None:
            assert data == text
        c.close()


# --- the 2 MiB body rule --------------------------------------------------------------------

def send_chunked(c: Conn, body: bytes, piece=100_000):
    c.send(b"POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
           b"transfer-encoding: chunked\r\n\r\n")
    try:
        for i in range(0, len(body), piece):
            part = body[i:i + piece]
            c.send(b"%x\r\n" % len(part) + part + b"\r\n")
        c.send(b"0\r\n\r\n")
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server may answer and stop reading once the limit is passed


@pytest.mark.parametrize("framing", ["content-length", "chunked", "expect-continue"])
def test_body_limit_boundary_over_http1(server, framing):
    for size, status in [(LIMIT, 422), (LIMIT + 1, 413)]:
        c = Conn(server.port)
        body = chat_body(size)
        if framing == "chunked":
            send_chunked(c, body)
        elif framing == "expect-continue":
            c.send(b"POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                   b"expect: 100-continue\r\ncontent-length: %d\r\n\r\n" % size)
            if size <= LIMIT:
                assert c.read_until(b"\r\n\r\n") == b"HTTP/1.1 100 Continue\r\n\r\n"
                c.send(body)
            # Over the limit the answer comes at once, without 100 Continue and without the body.
        else:
            try:
                c.send(b"POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
                       b"content-length: %d\r\n\r\n" % size + body)
            except (BrokenPipeError, ConnectionResetError):
                pass
        _, got, headers, data = c.read_response()
        assert got == status, (size, data)
        if status == 413:
            assert data == b"Failed to buffer the request body: length limit exceeded"
            assert header(headers, "connection") == "close"
            assert c.is_closed()
        else:
            # An accepted size keeps the connection usable.
            assert c.request("GET", "/health")[3] == HEALTH
        c.close()


def test_body_limit_with_curl_large_upload(server, tmp_path):
    """curl sends Expect: 100-continue for big bodies; the answer must not stall on it."""
    for size, status in [(LIMIT, "422"), (LIMIT + 1, "413"), (3_000_000, "413")]:
        f = tmp_path / f"body{size}"
        f.write_bytes(chat_body(size))
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                              "-H", "content-type: application/json", "--data-binary", f"@{f}",
                              f"{server.url}/v1/chat/completions"],
                             capture_output=True, text=True, timeout=30)
        assert out.stdout == status


# --- framing errors and isolation ----------------------------------------------------------

BAD_REQUESTS = [
    ("transfer-encoding gzip", b"POST /health HTTP/1.1\r\nhost: localhost\r\ntransfer-encoding: gzip\r\n\r\nabc", 400),
    ("gzip then chunked", b"POST /health HTTP/1.1\r\nhost: localhost\r\ntransfer-encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400),
    ("content-length with chunked", b"POST /health HTTP/1.1\r\nhost: localhost\r\ncontent-length: 5\r\n"
                                    b"transfer-encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    ("two content-lengths", b"POST /health HTTP/1.1\r\nhost: localhost\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab", 400),
    ("bad chunk size", b"POST /health HTTP/1.1\r\nhost: localhost\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", 400),
    ("oversized headers", b"GET /health HTTP/1.1\r\nhost: localhost\r\nx-big: " + b"a" * 70_000 + b"\r\n\r\n", 431),
    ("garbage", b"\x16\x03\x01\x02\x00garbage that is not http\r\n\r\n", 400),
    ("garbage after the h2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\xff" * 64, None),
]


@pytest.mark.parametrize("name,data,status", BAD_REQUESTS, ids=[b[0] for b in BAD_REQUESTS])
def test_bad_framing_is_refused_without_disturbing_a_healthy_client(server, name, data, status):
    healthy = Conn(server.port)
    assert healthy.request("GET", "/health")[3] == HEALTH

    bad = Conn(server.port)
    try:
        bad.send(data)
    except (BrokenPipeError, ConnectionResetError):
        pass
    if status is not None:
        head, got, headers, body = bad.read_response()
        assert got == status
        assert header(headers, "connection") == "close"
    assert bad.is_closed()
    bad.close()

    assert healthy.request("GET", "/stats")[1] == 200
    healthy.close()


def test_stalled_half_requests_do_not_hold_up_others(server):
    stalled = []
    for data in [b"POST /health HTTP/1.1\r\nhost: localhost\r\ncontent-length: 100\r\n\r\nabc",
                 b"GET /hea", b"PRI * HTTP/2.0\r\n", b"POST /v1/chat/completions HTTP/1.1\r\n"
                 b"transfer-encoding: chunked\r\ncontent-type: application/json\r\n\r\n10\r\nab"]:
        s = Conn(server.port)
        s.send(data)
        stalled.append(s)
    for _ in range(20):
        c = Conn(server.port)
        assert c.request("GET", "/health")[3] == HEALTH
        c.close()
    # A client leaving mid-request frees its connection quietly; the server carries on.
    for s in stalled:
        s.close()
    assert Conn(server.port).request("GET", "/health")[3] == HEALTH


def test_pipelined_requests_are_answered_in_order(server):
    c = Conn(server.port)
    c.send(b"GET /health HTTP/1.1\r\nhost: localhost\r\n\r\nGET /nope HTTP/1.1\r\nhost: localhost\r\n\r\n"
           b"OPTIONS /stats HTTP/1.1\r\nhost: localhost\r\n\r\n")
    assert [c.read_response()[1] for _ in range(3)] == [200, 404, 200]
    c.close()


def test_connection_close_and_http10_end_the_connection(server):
    c = Conn(server.port)
    c.send(b"GET /health HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n")
    _, status, headers, body = c.read_response()
    assert (status, body, header(headers, "connection")) == (200, HEALTH, "close")
    assert c.is_closed()

    c = Conn(server.port)
    c.send(b"GET /health HTTP/1.0\r\n\r\n")
    _, status, _, body = c.read_response()
    assert (status, body) == (200, HEALTH)
    assert c.is_closed()


# --- HTTP/2 ---------------------------------------------------------------------------------

class H2Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.flush()
        self.pending = []  # events that arrived while a request body was being sent

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def send_request(self, method, path, headers=(), body=b""):
        sid = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":path", path), (":scheme", "http"), (":authority", "localhost")]
        hdrs += list(headers)
        self.conn.send_headers(sid, hdrs, end_stream=not body)
        sent = 0
        while sent < len(body):
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window <= 0:
                self.pending += self.pump_once()
                continue
            part = body[sent:sent + window]
            sent += len(part)
            self.conn.send_data(sid, part, end_stream=sent == len(body))
            self.flush()
        self.flush()
        return sid

    def pump_once(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        events = self.conn.receive_data(data)
        self.flush()
        return events

    def responses(self, ids):
        """Collects (status, headers dict, body) per stream until all have ended."""
        out = {i: [None, {}, b""] for i in ids}
        done = set()
        while done != set(ids):
            events, self.pending = self.pending or self.pump_once(), []
            for ev in events:
                if isinstance(ev, h2.events.ResponseReceived):
                    hd = {k.decode(): v.decode() for k, v in ev.headers}
                    out[ev.stream_id][0] = int(hd.pop(":status"))
                    out[ev.stream_id][1] = hd
                elif isinstance(ev, h2.events.DataReceived):
                    out[ev.stream_id][2] += ev.data
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    done.add(ev.stream_id)
                elif isinstance(ev, h2.events.StreamReset):
                    raise AssertionError(f"stream {ev.stream_id} reset")
            self.flush()
        return {i: tuple(v) for i, v in out.items()}


def test_http2_prior_knowledge_serves_concurrent_streams(server):
    c = H2Client(server.port)
    ids = [c.send_request("GET", "/health"), c.send_request("POST", "/stats"),
           c.send_request("GET", "/health/"), c.send_request("OPTIONS", "/v1/chat/completions"),
           c.send_request("GET", "/v1/chat/completions")]
    r = c.responses(ids)
    status, headers, body = r[ids[0]]
    assert (status, body) == (200, HEALTH)
    assert headers == {"content-type": "application/json", "access-control-allow-origin": "*",
                       "vary": VARY, "content-length": "59"}
    assert r[ids[1]][0] == 200 and json.loads(r[ids[1]][2])["requests_processed"] == 0
    assert r[ids[2]][0] == 404 and r[ids[2]][2] == b"" and r[ids[2]][1]["access-control-allow-origin"] == "*"
    assert r[ids[3]][0] == 200 and r[ids[3]][1]["access-control-allow-methods"] == "GET,POST,OPTIONS"
    assert r[ids[4]][0] == 415 and r[ids[4]][2] == b"Expected request with `Content-Type: application/json`"


def test_http2_body_limit_boundary(server):
    c = H2Client(server.port)
    json_type = [("content-type", "application/json")]
    ids = [c.send_request("POST", "/v1/chat/completions", json_type, chat_body(LIMIT)),
           c.send_request("POST", "/v1/chat/completions", json_type, chat_body(LIMIT + 1)),
           c.send_request("POST", "/v1/chat/completions", [("content-type", "text/plain")],
                          b"x" * 3_000_000)]
    r = c.responses(ids)
    assert [r[i][0] for i in ids] == [422, 413, 415]
    assert r[ids[1]][2] == b"Failed to buffer the request body: length limit exceeded"
    # The connection stays usable after the refusals.
    (sid,) = [c.send_request("GET", "/health")]
    assert c.responses([sid])[sid][2] == HEALTH


def test_http2_with_curl_and_nghttp(server):
    out = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "-i", f"{server.url}/health"],
                         capture_output=True, timeout=30)
    assert out.stdout.startswith(b"HTTP/2 200 \r\n")
    assert out.stdout.endswith(b"\r\n\r\n" + HEALTH)
    out = subprocess.run(["nghttp", "-n", "-s", f"{server.url}/health", f"{server.url}/stats"],
                         capture_output=True, timeout=30)
    assert out.returncode == 0


def test_http2_client_that_vanishes_leaves_the_server_serving(server):
    for _ in range(5):
        c = H2Client(server.port)
        c.send_request("POST", "/v1/chat/completions", [("content-type", "application/json")],
                       b"{" * 1000)
        c.sock.close()
    c = H2Client(server.port)
    sid = c.send_request("GET", "/health")
    assert c.responses([sid])[sid][2] == HEALTH


# --- start-up -------------------------------------------------------------------------------

def test_host_name_bind_is_refused_before_listening(proxy):
    p = proxy('server:\n  bind: "localhost:8080"\n', wait=False)
    assert p.wait_exit() == 1
    assert p.stderr() == 'Error: Config(Validation("Invalid bind address: invalid socket address syntax"))\n'
    assert "Starting KORVALIN proxy server" not in p.stdout()


def test_a_second_korvalin_on_the_same_port_fails_instead_of_sharing_it(proxy, tmp_path):
    # The workers' listeners share their port with SO_REUSEPORT: a second instance must not
    # slip in beside the first and take some of its connections.
    first = proxy('server:\n  bind: "127.0.0.1:{port}"\n  workers: 2\n')
    (tmp_path / "second").mkdir()
    second = proxy(f'server:\n  bind: "127.0.0.1:{first.port}"\n  workers: 2\n', wait=False,
                   workdir=tmp_path / "second")
    assert second.wait_exit() == 1
    assert "Address already in use" in second.stderr()
    assert first.proc.poll() is None


def test_port_in_use_fails_with_io_error_after_the_start_line(proxy):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        p = proxy(f'server:\n  bind: "127.0.0.1:{port}"\n', wait=False)
        assert p.wait_exit() == 1
    finally:
        holder.close()
    err = p.stderr()
    assert err.startswith("Error: Io(") and err.endswith("\n") and err.count("\n") == 1
    assert "Address already in use" in err
    lines = p.log_lines()
    assert lines[-1].endswith(f"korvalin::server: Starting KORVALIN proxy server on 127.0.0.1:{port}")
    assert "Starting KORVALIN v0.1.0" in lines[0]


def test_all_interfaces_bind_is_shown_in_the_start_line(proxy):
    port = free_port()
    p = proxy(f'server:\n  bind: "0.0.0.0:{port}"\n', wait=False)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert time.monotonic() < deadline and p.proc.poll() is None
            time.sleep(0.05)
    line = p.wait_log("Starting KORVALIN proxy server on")
    assert " INFO " in line
    assert line.endswith(f" korvalin::server: Starting KORVALIN proxy server on 0.0.0.0:{port}")
