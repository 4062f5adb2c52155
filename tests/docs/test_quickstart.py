"""docs/quickstart.md, run: its fenced blocks are taken in order and executed in a temporary
folder (HOME included) against a fake upstream, with the built binary. Every block runs with the
proxy variables pointing at a listener that refuses and records every connection, so a client the
guide sets up that calls any host but korvalin on its own fails the test.

How a block is treated follows its info string:
  ```sh runnable [cwd=source] [background]   run by bash (in the source folder with cwd=source);
                                             exports carry over to the next blocks; a background
                                             block is the server, stopped with SIGTERM at the end
  ```LANG file=NAME                          written to NAME (under HOME for ~/NAME)
  ```js runnable                             run by node with tests/node's pinned openai package
  ```python runnable                         byte-compiled only: the openai package cannot be
                                             installed here (PyPI is out of reach)
  ```json runnable                           parsed, to prove the editor settings are valid
  ```sh runnable-later                       not run: it needs an endpoint that is not served yet
The guide's text is changed only in two ways: port 8080 becomes a free port, and the upstream's
URL becomes the fake upstream's. The one block without a marker installs the .deb as root;
tests/package checks that package.
The Codex CLI is the real one from npm, pinned by tests/docs/package-lock.json (installed by
scripts/setup.sh) and put on PATH; the fake upstream answers its Responses call with the event
stream Codex reads.
"""
import json
import os
import py_compile
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
from fake_upstream import FakeUpstream, Reply, completion, sse_events  # noqa: E402
from harness import SOURCE_DIR, free_port  # noqa: E402

GUIDE = SOURCE_DIR / "docs" / "quickstart.md"
BUILD = os.environ.get("KORVALIN_BUILD_DIR", str(SOURCE_DIR / "build"))
UPSTREAM_URL = "https://openrouter.ai/api/v1"
CLI_BIN = SOURCE_DIR / "tests" / "docs" / "node_modules" / ".bin"
FENCE = re.compile(r"^```(\w+)([^\n]*)\n(.*?)^```$", re.S | re.M)


def blocks():
    return [(lang, info.split(), body) for lang, info, body in FENCE.findall(GUIDE.read_text())]


def test_every_block_is_marked():
    for lang, attrs, body in blocks():
        marked = {"runnable", "runnable-later"} & set(attrs) or any(a.startswith("file=") for a in attrs)
        assert marked or "sudo " in body, f"unmarked {lang} block:\n{body}"


def answer(req):
    if req.path == "/v1/responses":
        return Reply(headers={"content-type": "text/event-stream"}, body=responses_events("Hi"))
    if req.json().get("stream"):
        return Reply(headers={"content-type": "text/event-stream"}, body=sse_events(["Hi"]))
    return Reply(body=completion(text="Hi"))


def test_the_guide_runs(tmp_path):
    assert (CLI_BIN / "codex").exists(), \
        "the Codex CLI is not installed: run scripts/setup.sh (npm ci in tests/docs)"
    upstream = FakeUpstream(answer)
    outside = CatchingProxy()
    port = free_port()
    home = tmp_path / "home"
    home.mkdir()
    (tmp_path / "node_modules").symlink_to(SOURCE_DIR / "tests" / "node" / "node_modules")
    state = tmp_path / "state.sh"
    env = {"HOME": str(home), "PATH": f"{CLI_BIN}:{os.environ['PATH']}", "BUILD": BUILD, "LANG": "C.UTF-8",
           "NODE_PATH": str(SOURCE_DIR / "tests" / "node" / "node_modules"),
           **{name: outside.url for name in ("HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY",
                                             "https_proxy", "http_proxy", "all_proxy")},
           "NO_PROXY": "127.0.0.1,localhost,::1", "no_proxy": "127.0.0.1,localhost,::1"}

    def shell(script, cwd):
        return ["bash", "-c", f'set -eo pipefail\n[ -f "{state}" ] && . "{state}"\ncd "{cwd}"\n{script}']

    server = None
    try:
        for n, (lang, attrs, body) in enumerate(blocks()):
            body = body.replace("8080", str(port)).replace(UPSTREAM_URL, f"{upstream.url}/v1")
            if "runnable-later" in attrs:
                continue
            files = [a.split("=", 1)[1] for a in attrs if a.startswith("file=")]
            if files:
                target = home / files[0][2:] if files[0].startswith("~/") else tmp_path / files[0]
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(body)
            elif "runnable" not in attrs:
                continue
            elif lang == "sh" and "background" in attrs:
                assert server is None
                server = subprocess.Popen(shell("exec " + body, tmp_path), env=env,
                                          stdout=open(tmp_path / "server.log", "wb"), stderr=subprocess.STDOUT)
                wait_listening(port, server, tmp_path / "server.log")
            elif lang == "sh":
                cwd = SOURCE_DIR if "cwd=source" in attrs else tmp_path
                run = subprocess.run(shell(f'{body}\nexport -p > "{state}"', cwd), env=env,
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=600 if "cwd=source" in attrs else 120)
                assert run.returncode == 0, f"block {n} failed:\n{body}\n{run.stdout}\n{run.stderr}"
                if body.startswith("codex "):
                    # Its last message alone goes to stdout: the upstream's words, through korvalin.
                    # Codex did not first try the Responses WebSocket (korvalin refuses it with 426,
                    # and Codex logs that before it falls back to a POST).
                    assert run.stdout == "Hi\n", f"{run.stdout}\n{run.stderr}"
                    assert "WebSocket" not in run.stderr, run.stderr
            elif lang == "js":
                (tmp_path / "hello.mjs").write_text(body)
                run = subprocess.run(shell("node hello.mjs", tmp_path), env=env, stdin=subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=60)
                assert run.returncode == 0, f"block {n} failed:\n{run.stdout}\n{run.stderr}"
                assert run.stdout == "Hi\n"
            elif lang == "python":
                (tmp_path / "hello.py").write_text(body)
                py_compile.compile(str(tmp_path / "hello.py"), doraise=True)
            elif lang == "json":
                json.loads(body)
            else:
                raise AssertionError(f"no way to run a {lang} block")
        assert server is not None, "the guide never starts korvalin"

        # The two chat curls, the Node client, Codex and the Messages curl reached the upstream,
        # each at its endpoint's path, with the key from the environment in place of the
        # client's; Codex streamed its one Responses call over plain HTTP.
        assert [r.path for r in upstream.requests] == \
            ["/v1/chat/completions"] * 3 + ["/v1/responses", "/v1/messages"]
        assert [r.headers.get("authorization") for r in upstream.requests] == ["Bearer sk-or-your-key"] * 5
        codex = upstream.requests[3].json()
        assert codex["model"] == "openai/gpt-4o-mini" and codex["stream"] is True
        server.send_signal(signal.SIGTERM)
        assert server.wait(timeout=15) == 0
        assert "Stopped" in (tmp_path / "server.log").read_text()
        assert outside.seen == [], f"calls to outside hosts: {outside.seen}"
    finally:
        if server and server.poll() is None:
            server.kill()
        upstream.close()
        outside.close()


def wait_listening(port, proc, log):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        assert proc.poll() is None, log.read_text()
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("korvalin did not start listening")


def responses_events(text):
    """A Responses API event stream as Codex reads it: created, one message item, completed with
    usage."""
    def event(kind, **fields):
        return f"event: {kind}\ndata: {json.dumps({'type': kind, **fields})}\n\n".encode()
    response = {"id": "resp_1", "object": "response", "created_at": 1, "model": "openai/gpt-4o-mini",
                "status": "in_progress", "output": []}
    item = {"id": "msg_1", "type": "message", "role": "assistant", "status": "in_progress", "content": []}
    done = {**item, "status": "completed", "content": [{"type": "output_text", "text": text, "annotations": []}]}
    usage = {"input_tokens": 11, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 1,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 12}
    return [event("response.created", response=response),
            event("response.output_item.added", output_index=0, item=item),
            event("response.output_text.delta", item_id="msg_1", output_index=0, content_index=0, delta=text),
            event("response.output_item.done", output_index=0, item=done),
            event("response.completed", response={**response, "status": "completed", "output": [done],
                                                  "usage": usage})]


class CatchingProxy:
    """What the proxy variables point at: every connection is recorded by its first line (a
    CONNECT names the host) and refused."""

    def __init__(self):
        self.seen: list[str] = []
        self._sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._sock.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._sock.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(2)
                try:
                    first = conn.recv(4096).split(b"\r\n", 1)[0].decode("latin-1")
                except OSError:
                    first = ""
                self.seen.append(first or "(a connection that sent nothing)")
                try:
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
                except OSError:
                    pass
