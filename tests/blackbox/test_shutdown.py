"""The stop on SIGTERM or SIGINT: new connections refused, requests in flight given up to
server.shutdown_grace_secs (streams included, on both protocols), idle connections closed at once,
every queued log line written, exit status 0; a second signal ends the process at once."""
import http.client
import json
import re
import signal
import socket
import subprocess
import threading
import time

from chat_env import chat, chat_config
from fake_upstream import Reply, completion, sse_events

SSE = {"content-type": "text/event-stream"}


def start(proxy, upstreams, grace, extra="", args=()):
    extra = f"  shutdown_grace_secs: {grace}\n" + extra
    config = chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"])
    # The grace key belongs to the server section, which chat_config opens first.
    config = config.replace("  upstream_timeout_secs: 5\n", "  upstream_timeout_secs: 30\n" + extra, 1)
    return proxy(config, args=args)


def open_stream(p, body):
    conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=15)
    conn.request("POST", "/v1/chat/completions", body=json.dumps(body).encode(),
                 headers={"content-type": "application/json"})
    return conn, conn.getresponse()


def read_chunk(resp):
    """One chunk of a chunked body, read off the wire as it arrives."""
    size = int(resp.fp.readline().split(b";")[0], 16)
    data = resp.fp.read(size + 2)
    return data[:-2]


def refused(port, within=2.0):
    """Whether new connections are refused within `within` seconds (the acceptor closes on the
    event loop, just after the stop's first log line)."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        except ConnectionRefusedError:
            return True
        time.sleep(0.02)
    return False


def test_sigterm_writes_every_queued_line_to_the_file_and_exits_0(proxy, upstreams, tmp_path):
    n = 400
    config = chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"],
                         extra='logging:\n  file: "logs/k.log"\n')
    p = proxy(config, args=["-l", "trace"])

    def send(count):
        conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=15)
        for _ in range(count):
            conn.request("POST", "/v1/chat/completions", body=json.dumps(chat("gpt-x", "Hi")).encode(),
                         headers={"content-type": "application/json"})
            assert conn.getresponse().read()
        conn.close()

    threads = [threading.Thread(target=send, args=(n // 4,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # At once after the last answer, while the log thread is still writing the flood out.
    p.proc.send_signal(signal.SIGTERM)
    assert p.wait_exit() == 0
    (log_file,) = (tmp_path / "logs").glob("k.log.*")
    lines = log_file.read_text().splitlines()
    assert sum("Non-stream complete (model=gpt-x" in line for line in lines) == n
    # The last answers may be on the wire before their connections have counted them done.
    assert any(re.search(r"Shutting down on SIGTERM: waiting up to 0 s for \d+ requests in flight", line)
               for line in lines)
    assert lines[-1].endswith("Stopped")
    assert p.stderr() == ""


def test_grace_lets_requests_in_flight_finish_while_new_connections_are_refused(proxy, upstreams):
    events = sse_events(["one", "two", "three"])
    paced = [events[0], 1.0, events[1], 0.5, *events[2:]]
    upstreams["default"].reply = lambda req: (Reply(headers=SSE, body=paced) if req.json().get("stream")
                                              else Reply(body=completion(), delay=1.5))
    p = start(proxy, upstreams, 30)

    # An idle keep-alive connection, a stream under way, and a plain answer being prepared.
    idle = http.client.HTTPConnection("127.0.0.1", p.port, timeout=5)
    idle.request("GET", "/health")
    assert idle.getresponse().read()
    stream_conn, stream_resp = open_stream(p, chat("gpt-x", "Hi", stream=True))
    assert stream_resp.status == 200
    first = read_chunk(stream_resp)
    plain = http.client.HTTPConnection("127.0.0.1", p.port, timeout=15)
    plain.request("POST", "/v1/chat/completions", body=json.dumps(chat("gpt-x", "Hi")).encode(),
                  headers={"content-type": "application/json"})
    upstreams["default"].wait_requests(2)

    p.proc.send_signal(signal.SIGTERM)
    p.wait_log("Shutting down on SIGTERM: waiting up to 30 s for 2 requests in flight")
    assert refused(p.port)
    idle.sock.settimeout(2)
    assert idle.sock.recv(1) == b"", "the idle connection was left open"

    answer = plain.getresponse()
    assert answer.status == 200 and answer.getheader("connection") == "close"
    assert json.loads(answer.read())["usage"]["total_tokens"] == 15
    rest = stream_resp.read()
    assert first + rest == b"".join(events)
    # Over as soon as the last request is, long before the grace period.
    assert p.wait_exit(timeout=10) == 0
    assert p.log_lines()[-1].endswith("Stopped")


def test_http2_gets_goaway_and_its_open_stream_completes(proxy, upstreams, tmp_path):
    events = sse_events(["one", "two"])
    upstreams["default"].reply = Reply(headers=SSE, body=[events[0], 1.0, *events[1:]])
    p = start(proxy, upstreams, 30)
    body = tmp_path / "body.json"
    body.write_text(json.dumps(chat("gpt-x", "Hi", stream=True)))
    out = tmp_path / "nghttp.txt"
    # nghttp -v logs each frame and prints the payload after its DATA frame.
    client = subprocess.Popen(["nghttp", "-v", "-d", str(body), "-H", "content-type: application/json",
                               f"http://127.0.0.1:{p.port}/v1/chat/completions"],
                              stdout=open(out, "wb"), stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while b"recv DATA frame" not in out.read_bytes() and time.monotonic() < deadline:
        time.sleep(0.02)
    p.proc.send_signal(signal.SIGTERM)
    assert client.wait(timeout=10) == 0
    log = out.read_bytes()
    (sid,) = re.findall(rb"send HEADERS frame <[^>]*stream_id=(\d+)>", log)
    assert re.search(rb"recv GOAWAY frame .*\s+\(last_stream_id=" + sid + rb", error_code=NO_ERROR", log), log
    assert b"recv DATA frame" in log.split(b"recv GOAWAY")[1]  # the stream went on after it
    positions = [log.index(event) for event in events]
    assert positions == sorted(positions)
    assert re.search(rb"recv DATA frame <[^>]*flags=0x01", log)  # END_STREAM
    assert p.wait_exit() == 0


def test_without_grace_the_stop_is_at_once(proxy, upstreams):
    events = sse_events(["one", "two"])
    upstreams["default"].reply = Reply(headers=SSE, body=[events[0], 20.0, *events[1:]])
    p = start(proxy, upstreams, 0)
    conn, resp = open_stream(p, chat("gpt-x", "Hi", stream=True))
    read_chunk(resp)
    p.proc.send_signal(signal.SIGINT)
    assert p.wait_exit(timeout=5) == 0
    try:
        rest = resp.read()
    except http.client.IncompleteRead as cut:
        rest = cut.partial
    assert rest == b""  # cut: the stream does not end
    p.wait_log("Shutting down on SIGINT: waiting up to 0 s for 1 requests in flight")
    assert p.log_lines()[-1].endswith("Stopped")


def test_a_second_signal_ends_the_process_at_once(proxy, upstreams):
    events = sse_events(["one"])
    upstreams["default"].reply = Reply(headers=SSE, body=[events[0], 20.0, *events[1:]])
    p = start(proxy, upstreams, 60)
    conn, resp = open_stream(p, chat("gpt-x", "Hi", stream=True))
    read_chunk(resp)
    p.proc.send_signal(signal.SIGTERM)
    p.wait_log("Shutting down on SIGTERM")
    time.sleep(0.2)
    assert p.proc.poll() is None  # waiting for the stream
    p.proc.send_signal(signal.SIGINT)
    assert p.wait_exit(timeout=5) == 128 + signal.SIGINT
    conn.close()
