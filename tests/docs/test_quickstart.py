"""docs/quickstart.md, run: its fenced blocks are taken in order and executed in a temporary
folder (HOME included) against a fake upstream, with the built binary.

How a block is treated follows its info string:
  ```sh runnable [cwd=source] [background]   run by bash (in the source folder with cwd=source);
                                             exports carry over to the next blocks; a background
                                             block is the server, stopped with SIGTERM at the end
  ```yaml file=NAME                          written to NAME
  ```js runnable                             run by node with tests/node's pinned openai package
  ```python runnable                         byte-compiled only: the openai package cannot be
                                             installed here (PyPI is out of reach)
  ```json runnable / ```toml runnable        parsed, to prove the editor settings are valid
  ```sh runnable-later                       not run: it needs an endpoint that is not served yet
The guide's text is changed only in two ways: port 8080 becomes a free port, and the upstream's
URL becomes the fake upstream's. The one block without a marker installs the .deb as root;
tests/package checks that package.
"""
import json
import os
import py_compile
import re
import signal
import socket
import subprocess
import sys
import time
import tomllib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
from fake_upstream import FakeUpstream, Reply, completion, sse_events  # noqa: E402
from harness import SOURCE_DIR, free_port  # noqa: E402

GUIDE = SOURCE_DIR / "docs" / "quickstart.md"
BUILD = os.environ.get("KORVALIN_BUILD_DIR", str(SOURCE_DIR / "build"))
UPSTREAM_URL = "https://openrouter.ai/api/v1"
FENCE = re.compile(r"^```(\w+)([^\n]*)\n(.*?)^```$", re.S | re.M)


def blocks():
    return [(lang, info.split(), body) for lang, info, body in FENCE.findall(GUIDE.read_text())]


def test_every_block_is_marked():
    for lang, attrs, body in blocks():
        marked = {"runnable", "runnable-later"} & set(attrs) or any(a.startswith("file=") for a in attrs)
        assert marked or "sudo " in body, f"unmarked {lang} block:\n{body}"


def test_the_guide_runs(tmp_path):
    upstream = FakeUpstream(lambda req: Reply(headers={"content-type": "text/event-stream"},
                                              body=sse_events(["Hi"])) if req.json().get("stream")
                            else Reply(body=completion(text="Hi")))
    port = free_port()
    home = tmp_path / "home"
    home.mkdir()
    (tmp_path / "node_modules").symlink_to(SOURCE_DIR / "tests" / "node" / "node_modules")
    state = tmp_path / "state.sh"
    env = {"HOME": str(home), "PATH": os.environ["PATH"], "BUILD": BUILD, "LANG": "C.UTF-8",
           "NODE_PATH": str(SOURCE_DIR / "tests" / "node" / "node_modules")}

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
                (tmp_path / files[0]).write_text(body)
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
                                     capture_output=True, text=True, timeout=600)
                assert run.returncode == 0, f"block {n} failed:\n{body}\n{run.stdout}\n{run.stderr}"
            elif lang == "js":
                (tmp_path / "hello.mjs").write_text(body)
                run = subprocess.run(shell("node hello.mjs", tmp_path), env=env, capture_output=True, text=True,
                                     timeout=60)
                assert run.returncode == 0, f"block {n} failed:\n{run.stdout}\n{run.stderr}"
                assert run.stdout == "Hi\n"
            elif lang == "python":
                (tmp_path / "hello.py").write_text(body)
                py_compile.compile(str(tmp_path / "hello.py"), doraise=True)
            elif lang == "json":
                json.loads(body)
            elif lang == "toml":
                tomllib.loads(body)
            else:
                raise AssertionError(f"no way to run a {lang} block")
        assert server is not None, "the guide never starts korvalin"

        # The two chat curls, the Node client and the Messages curl reached the upstream, each at
        # its endpoint's path, with the key from the environment.
        assert [r.path for r in upstream.requests] == ["/v1/chat/completions"] * 3 + ["/v1/messages"]
        assert [r.headers.get("authorization") for r in upstream.requests] == ["Bearer sk-or-your-key"] * 4
        server.send_signal(signal.SIGTERM)
        assert server.wait(timeout=15) == 0
        assert "Stopped" in (tmp_path / "server.log").read_text()
    finally:
        if server and server.poll() is None:
            server.kill()
        upstream.close()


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
