"""Two korvalin replicas behind nginx, as deploy/ sets them up, with Prometheus scraping both on
loopback ports: calls through the balancer with client keys reach both replicas; Prometheus's sum
over the replicas is what was sent; a replica stopped with SIGTERM finishes its streams while
new requests go to the other; a replica killed outright costs no request."""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from fake_upstream import FakeUpstream, Reply, completion, sse_events
from harness import SOURCE_DIR, Proxy, free_port

DEPLOY = SOURCE_DIR / "deploy"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
UPSTREAM_KEY = "sk-team-upstream-key-1234"
ALICE = "team-key-alice-0123456789"
PROMETHEUS_KEY = "team-key-prometheus-42"
SSE = {"content-type": "text/event-stream"}


@pytest.fixture(autouse=True)
def balancer_and_scraper_installed():
    # A machine without them fails here, saying why, rather than passing a test it never ran.
    if not (os.access(NGINX, os.X_OK) and os.access(PROMETHEUS, os.X_OK)):
        pytest.fail("nginx and prometheus (Debian's packages) are not installed: run scripts/setup.sh")


# What the fake upstream of each replica answers: a whole chat, a stream (slow with "slow" in the
# prompt) and a Responses call, each with its usage.
WHOLE = (10, 5)
STREAMED = (3, 4)
RESPONSES = (2, 1)


def answer(recorded):
    body = recorded.json()
    if recorded.path.endswith("/responses"):
        return Reply(body=json.dumps({"usage": {"input_tokens": RESPONSES[0], "output_tokens": RESPONSES[1]}}).encode())
    if body.get("stream"):
        slow = "slow" in json.dumps(body["messages"])
        events = sse_events(["a", "b", "c"], usage=STREAMED)
        if slow:  # about 3 s in all, so that a stop comes in the middle
            events = [events[0], 1.0, events[1], 1.0, events[2], 1.0] + events[3:]
        return Reply(headers=SSE, body=events)
    return Reply(body=completion(prompt=WHOLE[0], completion_tokens=WHOLE[1]))


def replica_config(port, upstream):
    return f"""server:
  bind: "127.0.0.1:{port}"
  shutdown_grace_secs: 20
  clients:
    - {{name: alice, key_env: KV_DEPLOY_ALICE}}
    - {{name: prometheus, key_env: KV_DEPLOY_PROMETHEUS}}
upstreams:
  - name: team
    url: "{upstream.url}/v1"
    api_key: "{UPSTREAM_KEY}"
    models: [model-a]
guard:
  mode: "off"
"""


ENV = {"KV_DEPLOY_ALICE": ALICE, "KV_DEPLOY_PROMETHEUS": PROMETHEUS_KEY}


class Replica:
    """A replica on a fixed port (nginx's configuration names it), with a fake upstream of its
    own, so that the upstream it called tells which replica served a request."""

    def __init__(self, workdir: Path, port, upstream):
        self.workdir, self.port, self.upstream = workdir, port, upstream
        self.proxy = None

    def start(self):
        self.workdir.mkdir(exist_ok=True)
        self.proxy = Proxy(self.workdir, replica_config(self.port, self.upstream), env=ENV, wait=False)
        self.proxy.port, self.proxy.url = self.port, f"http://127.0.0.1:{self.port}"
        self.proxy.wait_listening()

    def served(self):
        return len(self.upstream.requests)


def nginx_config(tmp: Path, listen, replicas):
    site = (DEPLOY / "nginx" / "korvalin.conf").read_text()
    for default, replica in zip(["127.0.0.1:8081", "127.0.0.1:8082"], replicas):
        assert default in site
        site = site.replace(default, f"127.0.0.1:{replica.port}")
    assert "listen 8080;" in site
    site = site.replace("listen 8080;", f"listen 127.0.0.1:{listen};")
    (tmp / "korvalin.conf").write_text(site)
    main = f"""daemon off;
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log info;
events {{ worker_connections 256; }}
http {{
    access_log {tmp}/access.log;
    client_body_temp_path {tmp}/client_body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    include {tmp}/korvalin.conf;
}}
"""
    (tmp / "nginx.conf").write_text(main)
    return tmp / "nginx.conf"


def prometheus_config(tmp: Path, replicas):
    text = (DEPLOY / "prometheus" / "prometheus.yml").read_text()
    text = text.replace("scrape_interval: 15s", "scrape_interval: 1s")
    text = text.replace("/etc/prometheus/korvalin.key", str(tmp / "korvalin.key"))
    text = text.replace('["127.0.0.1:8081", "127.0.0.1:8082"]',
                        json.dumps([f"127.0.0.1:{r.port}" for r in replicas]))
    assert "1s" in text and str(tmp) in text and str(replicas[1].port) in text
    (tmp / "korvalin.key").write_text(PROMETHEUS_KEY)
    (tmp / "prometheus.yml").write_text(text)
    return tmp / "prometheus.yml"


def wait_port(port, proc, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"{what} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"{what} did not start listening")


def call(port, path, body, key=ALICE, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("POST", path, body=json.dumps(body),
                 headers={"content-type": "application/json", "authorization": f"Bearer {key}"})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, data


def chat(text, stream=False):
    return {"model": "model-a", "messages": [{"role": "user", "content": text}], "stream": stream}


def query(prom_port, expr):
    url = f"http://127.0.0.1:{prom_port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=5) as r:
        result = json.loads(r.read())["data"]["result"]
    return {tuple(sorted(x["metric"].items())): float(x["value"][1]) for x in result}


def wait_query(prom_port, expr, expected, timeout=30):
    deadline = time.monotonic() + timeout
    got = None
    while time.monotonic() < deadline:
        got = query(prom_port, expr)
        if got == expected:
            return
        time.sleep(0.5)
    raise AssertionError(f"{expr}: {got}, wanted {expected}")


@pytest.fixture
def team(tmp_path):
    """Two replicas, nginx in front, Prometheus scraping both; stopped at teardown."""
    upstreams = [FakeUpstream(reply=answer), FakeUpstream(reply=answer)]
    replicas = [Replica(tmp_path / f"replica{i + 1}", free_port(), u) for i, u in enumerate(upstreams)]
    for r in replicas:
        r.start()
    procs = []
    nginx_port, prom_port = free_port(), free_port()
    (tmp_path / "nginx").mkdir()
    conf = nginx_config(tmp_path / "nginx", nginx_port, replicas)
    nginx = subprocess.Popen([NGINX, "-c", str(conf), "-p", str(tmp_path / "nginx"), "-e", str(tmp_path / "nginx" / "error.log")],
                             stdout=subprocess.DEVNULL, stderr=open(tmp_path / "nginx" / "stderr.txt", "wb"))
    procs.append(nginx)
    (tmp_path / "prometheus").mkdir()
    prom_conf = prometheus_config(tmp_path / "prometheus", replicas)
    prom = subprocess.Popen([PROMETHEUS, f"--config.file={prom_conf}", f"--storage.tsdb.path={tmp_path / 'prometheus' / 'data'}",
                             f"--web.listen-address=127.0.0.1:{prom_port}"],
                            stdout=subprocess.DEVNULL, stderr=open(tmp_path / "prometheus" / "stderr.txt", "wb"))
    procs.append(prom)
    try:
        wait_port(nginx_port, nginx, "nginx")
        wait_port(prom_port, prom, "prometheus")
        yield replicas, nginx_port, prom_port
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        for r in replicas:
            r.proxy.stop()
        for u in upstreams:
            u.close()


def test_replicas_behind_nginx_with_prometheus(team):
    replicas, lb, prom = team

    # Chat, streamed chat and a forwarded API call through the balancer, with a client key.
    sent = {"chat": 4, "stream": 4, "responses": 2}
    for _ in range(sent["chat"]):
        status, data = call(lb, "/v1/chat/completions", chat("Hello"))
        assert status == 200, data
    for _ in range(sent["stream"]):
        status, data = call(lb, "/v1/chat/completions", chat("Hello", stream=True))
        assert status == 200 and data.endswith(b"data: [DONE]\n\n"), data
    for _ in range(sent["responses"]):
        status, data = call(lb, "/v1/responses", {"model": "model-a", "input": "Hello"})
        assert status == 200, data
    # Both replicas served, each calling with the configured key, never the client's.
    assert all(r.served() > 0 for r in replicas), [r.served() for r in replicas]
    for r in replicas:
        for rec in r.upstream.requests:
            assert rec.headers["authorization"] == f"Bearer {UPSTREAM_KEY}"
            assert ALICE not in json.dumps(rec.raw_headers)

    # Prometheus's sum over both replicas is what was sent.
    total = sum(sent.values())
    wait_query(prom, 'sum(korvalin_requests_total{endpoint=~"chat_completions|responses"})', {(): total})
    input_tokens = sent["chat"] * WHOLE[0] + sent["stream"] * STREAMED[0] + sent["responses"] * RESPONSES[0]
    output_tokens = sent["chat"] * WHOLE[1] + sent["stream"] * STREAMED[1] + sent["responses"] * RESPONSES[1]
    wait_query(prom, 'sum by (type) (korvalin_tokens_total{type=~"input|output"})',
               {(("type", "input"),): input_tokens, (("type", "output"),): output_tokens})
    wait_query(prom, 'sum(korvalin_client_requests_total{client="alice"})', {(): total})
    # Prometheus's own scrapes came with its client key, and counted for it.
    # A scrape is counted once answered, so it shows from the next scrape on.
    deadline = time.monotonic() + 10
    while query(prom, 'sum(korvalin_client_requests_total{client="prometheus"})')[()] == 0:
        assert time.monotonic() < deadline, "no scrape was counted for the prometheus client"
        time.sleep(0.5)
    # Both replicas were scraped, each counting its own share.
    per_replica = query(prom, 'sum by (instance) (korvalin_requests_total{endpoint=~"chat_completions|responses"})')
    assert sorted(per_replica.values()) == sorted(float(r.served()) for r in replicas)

    # SIGTERM to one replica while slow streams run through both: its streams finish, and new
    # requests go to the other replica.
    results = []

    def stream_one():
        results.append(call(lb, "/v1/chat/completions", chat("slow please", stream=True)))

    threads = [threading.Thread(target=stream_one) for _ in range(4)]
    before = [r.served() for r in replicas]
    for t in threads:
        t.start()
    # Every stream has reached its replica's upstream before the stop, and both replicas have some.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and sum(r.served() for r in replicas) < sum(before) + len(threads):
        time.sleep(0.02)
    assert sum(r.served() for r in replicas) == sum(before) + len(threads)
    assert all(r.served() > b for r, b in zip(replicas, before)), "the streams did not reach both replicas"
    stopping, other = replicas
    stopping.proxy.proc.send_signal(signal.SIGTERM)
    stopping.proxy.wait_log("Shutting down on", timeout=5)
    stopping_before, other_before = stopping.served(), other.served()
    for _ in range(4):
        status, data = call(lb, "/v1/chat/completions", chat("Hello"))
        assert status == 200, data
    assert stopping.served() == stopping_before
    assert other.served() == other_before + 4
    for t in threads:
        t.join(timeout=30)
    assert len(results) == 4
    for status, data in results:
        assert status == 200 and data.endswith(b"data: [DONE]\n\n"), data
    assert stopping.proxy.wait_exit(timeout=25) == 0

    # The stopped replica back: once its fail_timeout is over the balancer sends it requests
    # again (each request meanwhile served by the other).
    stopping.start()
    rejoined = stopping.served()
    deadline = time.monotonic() + 15
    while stopping.served() == rejoined and time.monotonic() < deadline:
        status, data = call(lb, "/v1/chat/completions", chat("Hello"))
        assert status == 200, data
        time.sleep(0.25)
    assert stopping.served() > rejoined, "the restarted replica got no requests back"

    # The other killed outright: new requests still succeed.
    other.proxy.proc.kill()
    other.proxy.proc.wait()
    for _ in range(4):
        status, data = call(lb, "/v1/chat/completions", chat("Hello"))
        assert status == 200, data
    status, data = call(lb, "/v1/chat/completions", chat("Hello", stream=True))
    assert status == 200 and data.endswith(b"data: [DONE]\n\n"), data
