"""A client that hangs up cancels its upstream call at once, whatever the call is doing: the upstream
sees its connection closed, nothing is counted, and the log says so in one DEBUG line only."""
import json
import socket
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import pytest

from chat_env import LOCAL_MODEL, chat, chat_config, get_json, post
from fake_upstream import Reply, completion, sse_events

SSE = {"content-type": "text/event-stream"}
CAP = 64 * 1024 * 1024  # the most of an answer the proxy reads whole
PAUSE = 1.2  # how long the upstream stalls in the phase under test
LEFT = "Client disconnected before its answer was delivered"


def reply_for(phase):
    """What the upstream answers: it stalls in `phase` for PAUSE seconds, then would go on."""
    whole = completion(10, 5)
    events = sse_events(["one", "two"], usage=(3, 4))
    return {
        "head": Reply(delay=PAUSE, body=whole),
        "body": Reply(body=[whole[:20], PAUSE, whole[20:]]),
        "stream-head": Reply(headers=SSE, delay=PAUSE, body=events),
        "stream": Reply(headers=SSE, body=[events[0], PAUSE] + events[1:]),
    }[phase]


class Http1Client:
    def __init__(self, port, body, path="/v1/chat/completions"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.sendall(f"POST {path} HTTP/1.1\r\nhost: 127.0.0.1\r\n".encode()
                          + b"content-type: application/json\r\n"
                          + f"content-length: {len(body)}\r\n\r\n".encode() + body)

    def wait_first_event(self):
        got = b""
        while b"data:" not in got:
            data = self.sock.recv(65536)
            assert data, "the proxy closed the connection"
            got += data

    def hang_up(self):
        self.sock.close()

    def close(self):
        self.sock.close()


class Http2Client:
    """`reset`: RST_STREAM on a connection that stays open; otherwise the connection is closed."""

    def __init__(self, port, body, reset):
        self.reset = reset
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(self.sid, [(":method", "POST"), (":path", "/v1/chat/completions"),
                                          (":scheme", "http"), (":authority", f"127.0.0.1:{port}"),
                                          ("content-type", "application/json")])
        self.conn.send_data(self.sid, body, end_stream=True)
        self.sock.sendall(self.conn.data_to_send())

    def wait_first_event(self):
        while True:
            data = self.sock.recv(65536)
            assert data, "the proxy closed the connection"
            for ev in self.conn.receive_data(data):
                if isinstance(ev, h2.events.DataReceived) and ev.stream_id == self.sid:
                    return
            self.sock.sendall(self.conn.data_to_send())

    def hang_up(self):
        if self.reset:
            self.conn.reset_stream(self.sid, error_code=h2.errors.ErrorCodes.CANCEL)
            self.sock.sendall(self.conn.data_to_send())
        else:
            self.sock.close()

    def close(self):
        self.sock.close()


def connect(protocol, port, body):
    if protocol == "http1":
        return Http1Client(port, body)
    return Http2Client(port, body, reset=protocol == "h2-reset")


@pytest.mark.parametrize("phase", ["head", "body", "stream-head", "stream"])
@pytest.mark.parametrize("protocol", ["http1", "h2-reset", "h2-close"])
def test_hang_up_closes_the_upstream_connection_at_once(proxy, upstreams, protocol, phase):
    upstream = upstreams["default"]
    upstream.reply = reply_for(phase)
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]),
              args=["-l", "info,korvalin::server=debug"])
    streamed = phase.startswith("stream")
    client = connect(protocol, p.port, json.dumps(chat("gpt-x", "Hello", stream=streamed)).encode())
    try:
        upstream.wait_requests(1)
        if phase == "stream":
            client.wait_first_event()
        else:
            time.sleep(0.3)  # the proxy now waits in the phase: for the head, or the rest of the body
        assert upstream.disconnects == []
        hung_up = time.monotonic()
        client.hang_up()

        deadline = hung_up + PAUSE
        while not upstream.disconnects and time.monotonic() < deadline:
            time.sleep(0.005)
        assert upstream.disconnects, "the upstream stayed connected after the client left"
        assert upstream.disconnects[0] - hung_up < 0.1

        # Past the point where the upstream would have finished its answer.
        time.sleep(PAUSE + 0.3)
        stats = get_json(p, "/stats")
    finally:
        client.close()
    assert stats["remote"]["total_tokens"] == 0
    assert stats["per_model"].get("gpt-x", {}).get("total_tokens", 0) == 0
    assert len(upstream.requests) == 1

    lines = p.log_lines()
    assert sum(LEFT in line for line in lines) == 1, p.stdout()
    left = next(line for line in lines if LEFT in line)
    assert " DEBUG " in left and "korvalin::server" in left
    for line in lines:
        # korvalin::config's start-up warning about the key file's mode is not about the hang-up.
        if "korvalin::config" in line:
            continue
        assert " ERROR " not in line and " WARN " not in line, line
        assert "complete (model=" not in line, line


def test_hang_up_while_a_local_refusal_is_read_ends_it_before_any_fallback(proxy, upstreams):
    local = upstreams["local"]
    local.reply = Reply(status=400, body=[b'{"error":"maximum context', PAUSE, b' length exceeded"}'])
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]))
    client = Http1Client(p.port, json.dumps(chat(LOCAL_MODEL, "Hello", stream=True)).encode())
    try:
        local.wait_requests(1)
        time.sleep(0.3)
        hung_up = time.monotonic()
        client.hang_up()
        while not local.disconnects and time.monotonic() < hung_up + PAUSE:
            time.sleep(0.005)
        assert local.disconnects and local.disconnects[0] - hung_up < 0.1
        time.sleep(PAUSE + 0.3)
    finally:
        client.close()
    assert upstreams["default"].requests == [] and upstreams["keyed"].requests == []
    assert not [line for line in p.log_lines()
                if (" ERROR " in line or " WARN " in line) and "korvalin::config" not in line]


@pytest.mark.parametrize("path, status, message", [
    ("remote", 502, "Upstream error: Failed to read upstream response: error reading response body"),
    ("local", 502, "Upstream error: Failed to read local LLM response: error reading response body"),
    # An error answer read whole to be logged: past the cap it is one that could not be read.
    ("local refusal", 400, None),
])
def test_answer_read_whole_stops_at_the_cap(proxy, upstreams, path, status, message):
    too_large = b"x" * (CAP + 1)
    if path == "remote":
        upstreams["default"].reply = Reply(body=too_large)
        body = chat("gpt-x", "Hello")
    else:
        upstreams["local"].reply = Reply(status=400 if path == "local refusal" else 200, body=too_large)
        body = chat(LOCAL_MODEL, "Hello", stream=path == "local refusal")
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]))
    got, _, data = post(p, body, timeout=60)
    assert got == status
    if message is None:
        assert data == b""
    else:
        assert json.loads(data)["error"]["message"] == message
