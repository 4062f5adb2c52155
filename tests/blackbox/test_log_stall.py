"""A standard output that nobody reads must not stop the service: log lines wait in a queue
(and are dropped once it is full) while the workers keep answering."""
import http.client
import socket
import subprocess
import time

from harness import BIN, free_port


def test_stalled_standard_output_never_stops_the_service(tmp_path):
    port = free_port()
    (tmp_path / "korvalin.yaml").write_text(f'server:\n  bind: "127.0.0.1:{port}"\n')
    # stdout is a pipe that is never read: it fills after about 64 KiB of log lines.
    proc = subprocess.Popen([BIN, "-l", "trace"], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env={"NO_COLOR": "1"})
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "korvalin did not start"
                time.sleep(0.02)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        # Each refused body writes a trace line of about 200 bytes: far more than the pipe holds.
        for _ in range(1500):
            conn.request("POST", "/v1/chat/completions", body=b"{" + b"x" * 100,
                         headers={"content-type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            assert resp.status == 400
        start = time.monotonic()
        conn.request("GET", "/health")
        resp = conn.getresponse()
        assert resp.status == 200 and b"healthy" in resp.read()
        assert time.monotonic() - start < 2
        conn.close()
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
