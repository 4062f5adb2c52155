"""docs/quickstart.md, run: its fenced blocks are taken in order and executed in a temporary
folder (HOME included) against a fake upstream and a fake local model, with the built binary.
Every block runs with the proxy variables pointing at a listener that refuses and records every
connection, so a client the guide sets up that calls any host but korvalin on its own fails the
test.

How a block is treated follows its info string:
  ```sh runnable [cwd=source] [background]   run by bash (in the source folder with cwd=source);
                                             exports carry over to the next blocks; a background
                                             block is the server, stopped with SIGTERM at the end
                                             or when the next background block restarts it
  ```LANG file=NAME                          written to NAME (under HOME for ~/NAME)
  ```js runnable                             run by node with tests/node's pinned openai package
  ```python runnable                         byte-compiled only: the openai package cannot be
                                             installed here (PyPI is out of reach)
  ```json runnable                           parsed, to prove the editor settings are valid
  ```sh runnable-later                       not run: it needs an endpoint that is not served yet
  ```text output                             lines the sh block before it prints, in order
  ```text log                                lines korvalin logs, in order, while the sh block
                                             before it runs
In the last two, `…` stands for any text. A block without a marker (one installs as root, one
downloads a model) is not run, and the text before it must say so.
The guide's text is changed only in three ways: port 8080 becomes a free port, port 8081 the fake
local model's, and the upstream's URL becomes the fake upstream's; tests/package checks the
package the root block installs.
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
LOCAL_PORT = "8081"
LOCAL_MODEL = "qwen2.5-coder-1.5b"
SHELL_QUESTION = "List the files in this directory"
DESIGN_QUESTION = "Propose a design for a plugin system in this project"
HAIKU_QUESTION = "Give this conversation a title: renaming a variable"
NOT_RUN_NOTE = "not run by the guide's test"
CLI_BIN = SOURCE_DIR / "tests" / "docs" / "node_modules" / ".bin"
FENCE = re.compile(r"^```(\w+)([^\n]*)\n(.*?)^```$", re.S | re.M)
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def blocks_with_text():
    """(language, info words, body, the guide's text since the block before) for every block."""
    text = GUIDE.read_text()
    found, since = [], 0
    for m in FENCE.finditer(text):
        found.append((m.group(1), m.group(2).split(), m.group(3), text[since:m.start()]))
        since = m.end()
    return found


def blocks():
    return [(lang, attrs, body) for lang, attrs, body, _ in blocks_with_text()]


def test_every_block_is_marked():
    for lang, attrs, body, before in blocks_with_text():
        marked = ({"runnable", "runnable-later"} & set(attrs) or any(a.startswith("file=") for a in attrs)
                  or (lang == "text" and attrs in (["output"], ["log"])))
        # A reader cannot see a marker, so a block left out says why in the text.
        assert marked or NOT_RUN_NOTE in " ".join(before.split()), \
            f"{lang} block neither marked nor said to be left out:\n{body}"


def expected_lines(body):
    """The lines of an output or log block as patterns, `…` matching any text."""
    return [re.compile(".*".join(re.escape(part) for part in line.split("…")))
            for line in body.splitlines() if line.strip()]


def missing_lines(patterns, lines):
    """The patterns not matched by whole lines of `lines` in their order; empty when all are."""
    at = 0
    for n, pattern in enumerate(patterns):
        while at < len(lines) and not pattern.fullmatch(lines[at]):
            at += 1
        if at == len(lines):
            return [p.pattern for p in patterns[n:]]
        at += 1
    return []


def answer(req):
    if req.path == "/v1/responses":
        return Reply(headers={"content-type": "text/event-stream"}, body=responses_events("Hi"))
    return chat_answer(req, "Hi")


def local_answer(req):
    """The local model as llama-server answers: under the model name it was asked for, with usage."""
    return chat_answer(req, "ls -la")


def chat_answer(req, text):
    if req.json().get("stream"):
        return Reply(headers={"content-type": "text/event-stream"}, body=sse_events([text]))
    return Reply(body=json.dumps({**json.loads(completion(text=text)), "model": req.json()["model"]}).encode())


def test_the_guide_runs(tmp_path):
    assert (CLI_BIN / "codex").exists(), \
        "the Codex CLI is not installed: run scripts/setup.sh (npm ci in tests/docs)"
    upstream = FakeUpstream(answer)
    local = FakeUpstream(local_answer)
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

    servers = []        # (process, its log), one per start of korvalin
    last_run = None     # the latest sh block: (its text, its stdout, where korvalin's log stood before it)
    try:
        for n, (lang, attrs, body) in enumerate(blocks()):
            body = (body.replace("8080", str(port)).replace(LOCAL_PORT, str(local.port))
                    .replace(UPSTREAM_URL, f"{upstream.url}/v1"))
            if lang != "text":
                last_run = None  # an output or log block speaks of the sh block just before it
            if "runnable-later" in attrs:
                continue
            files = [a.split("=", 1)[1] for a in attrs if a.startswith("file=")]
            if files:
                target = home / files[0][2:] if files[0].startswith("~/") else tmp_path / files[0]
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(body)
            elif lang == "text" and attrs == ["output"]:
                assert last_run, f"block {n}: an output block follows no sh block"
                missing = missing_lines(expected_lines(body), last_run[1].splitlines())
                assert not missing, f"block {n}: {last_run[0]}\nprinted\n{last_run[1]}\nnot {missing}"
            elif lang == "text" and attrs == ["log"]:
                assert last_run and servers, f"block {n}: a log block follows no sh block with korvalin running"
                missing = wait_logged(servers[-1][1], last_run[2], expected_lines(body))
                assert not missing, f"block {n}: {last_run[0]}\ndid not log {missing}:\n" \
                                    f"{logged_since(servers[-1][1], last_run[2])}"
            elif "runnable" not in attrs:
                continue
            elif lang == "sh" and "background" in attrs:
                if servers:
                    stop(*servers[-1])
                log = tmp_path / f"server-{len(servers) + 1}.log"
                servers.append((subprocess.Popen(shell("exec " + body, tmp_path), env=env,
                                                 stdout=open(log, "wb"), stderr=subprocess.STDOUT), log))
                wait_listening(port, *servers[-1])
            elif lang == "sh":
                cwd = SOURCE_DIR if "cwd=source" in attrs else tmp_path
                log_before = servers[-1][1].stat().st_size if servers else 0
                run = subprocess.run(shell(f'{body}\nexport -p > "{state}"', cwd), env=env,
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                     timeout=600 if "cwd=source" in attrs else 120)
                assert run.returncode == 0, f"block {n} failed:\n{body}\n{run.stdout}\n{run.stderr}"
                last_run = (body, run.stdout, log_before)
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
        assert len(servers) == 2, "the guide starts korvalin, then restarts it for the local model"

        # The two chat curls, the Node client, Codex, the Messages curl and the design question
        # reached the upstream, each at its endpoint's path, with the key from the environment in
        # place of the client's; Codex streamed its one Responses call over plain HTTP.
        assert [r.path for r in upstream.requests] == \
            ["/v1/chat/completions"] * 3 + ["/v1/responses", "/v1/messages", "/v1/chat/completions"]
        assert [r.headers.get("authorization") for r in upstream.requests] == ["Bearer sk-or-your-key"] * 6
        codex = upstream.requests[3].json()
        assert codex["model"] == "openai/gpt-4o-mini" and codex["stream"] is True
        design = upstream.requests[5].json()
        assert design["model"] == "openai/gpt-4o-mini"
        assert design["messages"] == [{"role": "user", "content": DESIGN_QUESTION}]
        # The shell question reached the local model, under its name, without a credential; then
        # the Haiku call by its alias, translated into a chat completion.
        assert [(r.path, r.json()["model"], r.json()["messages"]) for r in local.requests] == \
            [("/v1/chat/completions", LOCAL_MODEL, [{"role": "user", "content": SHELL_QUESTION}]),
             ("/v1/chat/completions", LOCAL_MODEL, [{"role": "user", "content": HAIKU_QUESTION}])]
        assert local.requests[1].json()["max_tokens"] == 64
        assert "authorization" not in local.requests[0].headers
        # Only the shell question was fast-routed.
        assert logged_since(servers[-1][1], 0).count("Fast routing") == 1
        stop(*servers[-1])
        assert outside.seen == [], f"calls to outside hosts: {outside.seen}"
    finally:
        for server, _ in servers:
            if server.poll() is None:
                server.kill()
        upstream.close()
        local.close()
        outside.close()


def stop(server, log):
    """SIGTERM, as Ctrl-C would: korvalin stops cleanly."""
    server.send_signal(signal.SIGTERM)
    assert server.wait(timeout=15) == 0
    assert "Stopped" in log.read_text()


def logged_since(log, offset):
    with open(log, "rb") as f:
        f.seek(offset)
        return ANSI.sub("", f.read().decode("utf-8", "replace"))


def wait_logged(log, offset, patterns):
    """What of `patterns` korvalin has not logged since `offset`, after waiting a while for it: its
    lines are written by a background thread."""
    deadline = time.monotonic() + 5
    while True:
        missing = missing_lines(patterns, logged_since(log, offset).splitlines())
        if not missing or time.monotonic() > deadline:
            return missing
        time.sleep(0.05)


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
