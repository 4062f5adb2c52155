"""Whole (non-streamed) answers: a body that fails after its head is logged like every other
upstream failure, and all whole answers in flight share one memory ceiling, past which a call is
answered 503 rather than the process growing; an answer's memory counts until it is sent. The
ceiling is lowered for these tests through its test hook, KORVALIN_WHOLE_ANSWERS_CEILING_BYTES."""
import gzip
import json
import socket
import threading
import time

import h2.config
import h2.connection
import h2.events
import pytest

from chat_env import LOCAL_MODEL, SECRET_KEY, chat, chat_config, get_json, post
from fake_upstream import Reply, completion

JSON = {"content-type": "application/json"}
MIB = 1024 * 1024
CEILING = {"KORVALIN_WHOLE_ANSWERS_CEILING_BYTES": str(MIB)}


def start(proxy, upstreams, env=None, **kw):
    return proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], **kw), env=env)


def error_lines(p):
    return [line for line in p.log_lines() if " ERROR " in line]


# name, the upstream's reply, what the ERROR line says after its opening
BODY_FAILURES = [
    ("short body", Reply(body=completion(), cut=True),
     "timeout=false decode=false): error reading response body \u2192 Transferred a partial file \u2192 "
     "transfer closed with 100 bytes remaining to read"),
    ("bad chunk size", Reply(headers={**JSON, "transfer-encoding": "chunked"}, raw=b"5\r\n{\"id\"\r\nzz\r\n"),
     "timeout=false decode=false): error reading response body \u2192 Weird server reply \u2192 bad chunk"),
    ("time-out mid-body", Reply(body=[b'{"id":"c",', 5.0, b'"x":1}']),
     "timeout=true decode=false): error reading response body \u2192 Timeout was reached \u2192 "
     "Operation timed out after "),
    ("corrupt gzip", Reply(headers={**JSON, "content-encoding": "gzip"}, body=b"\x1f\x8b\x08\x00" + b"\xff" * 30),
     "timeout=false decode=true): error decoding response body: the compressed data is corrupt"),
]


@pytest.mark.parametrize("name, reply, said", BODY_FAILURES, ids=[b[0] for b in BODY_FAILURES])
@pytest.mark.parametrize("route", ["remote", "local"])
def test_body_failure_writes_one_error_line(proxy, upstreams, route, name, reply, said):
    upstreams["keyed" if route == "remote" else "local"].reply = reply
    p = start(proxy, upstreams, timeout=2)
    model = "model-a" if route == "remote" else LOCAL_MODEL
    status, _, data = post(p, chat(model, "Hello"))
    assert status == 502
    message = json.loads(data)["error"]["message"]
    assert message.startswith("Upstream error: Failed to read " +
                              ("upstream response: " if route == "remote" else "local LLM response: "))
    opening = ("Non-stream body failed (model=model-a elapsed=" if route == "remote"
               else f"Local LLM body failed (model={LOCAL_MODEL} elapsed=")
    line = p.wait_log(opening)
    assert " ERROR " in line and " korvalin::server: " in line
    assert "status=200 OK " in line
    assert said in line, line
    time.sleep(0.2)
    assert len(error_lines(p)) == 1, error_lines(p)
    assert SECRET_KEY not in p.stdout()


def big_answer(size, prompt=1):
    """A chat completion of about `size` bytes."""
    return completion(prompt=prompt, completion_tokens=1, text="x" * size)


# A small compressed body counts as what it unpacks to.
@pytest.mark.parametrize("coding", ["identity", "gzip"])
def test_answer_past_the_ceiling_is_a_503(proxy, upstreams, coding):
    answer = big_answer(MIB + 1000)
    upstreams["default"].reply = Reply(headers={**JSON, "content-encoding": coding},
                                       body=gzip.compress(answer) if coding == "gzip" else answer)
    p = start(proxy, upstreams, env=CEILING)
    status, _, data = post(p, chat("gpt-x", "Hello"))
    assert status == 503
    assert json.loads(data)["error"] == {
        "code": "OVERLOADED",
        "message": "Overloaded: whole answers in flight would hold more than 1 MiB together with this one; "
                   "try again shortly"}
    line = p.wait_log("Non-stream body failed (model=gpt-x elapsed=")
    assert "error reading response body \u2192 Out of memory \u2192 whole answers in flight would hold " \
           f"more than {MIB} bytes together" in line


def answer_by_text(slow, fast):
    """Answers "slow" with `slow` and anything else with `fast`."""
    return lambda rec: slow if rec.json()["messages"][0]["content"] == "slow" else fast


def test_answers_in_flight_share_the_ceiling_until_sent(proxy, upstreams):
    half = big_answer(600 * 1024)
    # The slow answer is held for two seconds with 600 KiB of it in korvalin.
    slow = Reply(body=[half[:600 * 1024], 2.0, half[600 * 1024:]])
    upstreams["default"].reply = answer_by_text(slow, Reply(body=big_answer(600 * 1024, prompt=2)))
    p = start(proxy, upstreams, env=CEILING, timeout=10)
    results = {}
    slow_call = threading.Thread(target=lambda: results.update(slow=post(p, chat("gpt-x", "slow"))))
    slow_call.start()
    time.sleep(0.8)
    status, _, data = post(p, chat("gpt-x", "fast"))
    assert status == 503 and json.loads(data)["error"]["code"] == "OVERLOADED"
    slow_call.join()
    assert results["slow"][0] == 200 and results["slow"][2] == half
    # Both are done: their memory is free again.
    status, _, data = post(p, chat("gpt-x", "fast"))
    assert status == 200 and len(data) > 600 * 1024
    stats = get_json(p, "/stats")
    assert stats["remote"]["input_tokens"] == 1 + 2


class SlowHttp2Reader:
    """An HTTP/2 client that sends one chat request and reads its answer only when told: until
    then korvalin cannot send past the stream's first window, and holds the rest."""

    def __init__(self, port, body):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(self.sid, [(":method", "POST"), (":path", "/v1/chat/completions"),
                                          (":scheme", "http"), (":authority", "localhost"),
                                          ("content-type", "application/json")])
        self.conn.send_data(self.sid, json.dumps(body).encode(), end_stream=True)
        self.sock.sendall(self.conn.data_to_send())
        self.status = None
        self.data = b""
        self.unacknowledged = 0
        self.ended = False

    def pump(self, acknowledge):
        for ev in self.conn.receive_data(self.sock.recv(65536)):
            if isinstance(ev, h2.events.ResponseReceived):
                self.status = int(dict(ev.headers)[b":status"])
            elif isinstance(ev, h2.events.DataReceived):
                self.data += ev.data
                self.unacknowledged += ev.flow_controlled_length
            elif isinstance(ev, h2.events.StreamEnded):
                self.ended = True
        if acknowledge:
            self.acknowledge()
        self.sock.sendall(self.conn.data_to_send())

    def acknowledge(self):
        if self.unacknowledged:
            self.conn.acknowledge_received_data(self.unacknowledged, self.sid)
            self.unacknowledged = 0

    def read_first_window(self):
        while len(self.data) < 65535 and not self.ended:
            self.pump(acknowledge=False)

    def read_all(self):
        self.acknowledge()
        self.sock.sendall(self.conn.data_to_send())
        while not self.ended:
            self.pump(acknowledge=True)
        self.sock.close()


def test_answer_waiting_for_a_slow_http2_reader_still_counts(proxy, upstreams):
    answer = big_answer(600 * 1024)
    upstreams["default"].reply = Reply(body=answer)
    p = start(proxy, upstreams, env=CEILING)
    reader = SlowHttp2Reader(p.port, chat("gpt-x", "Hello"))
    reader.read_first_window()
    assert reader.status == 200 and not reader.ended
    status, _, data = post(p, chat("gpt-x", "Hello"))
    assert status == 503 and json.loads(data)["error"]["code"] == "OVERLOADED"
    reader.read_all()
    assert reader.data == answer
    status, _, data = post(p, chat("gpt-x", "Hello"))
    assert (status, data) == (200, answer)
