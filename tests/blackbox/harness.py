"""Starts the real korvalin binary with a temporary configuration and talks to it over sockets."""
import os
import socket
import subprocess
import time
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("KORVALIN_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN = os.environ.get("KORVALIN_BIN", str(SOURCE_DIR / "build" / "korvalin"))
# Every test runs the proxy with this many workers unless its configuration names a number, so
# that the suite covers connections spread over several event loops.
WORKERS = int(os.environ.get("KORVALIN_TEST_WORKERS", "2"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proxy:
    """One korvalin process. `config` is YAML text; `{port}` in it is replaced by a free port."""

    def __init__(self, workdir: Path, config: str | None, args=(), env=None, wait=True, prefix=()):
        self.workdir = workdir
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        cmd = list(prefix) + [BIN]
        if config is not None:
            path = workdir / "korvalin.yaml"
            path.write_text(with_workers(config.replace("{port}", str(self.port)), WORKERS))
        cmd += list(args)
        full_env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
        full_env["NO_COLOR"] = "1"
        full_env.update(env or {})
        self.stdout_path = workdir / "stdout.txt"
        self.stderr_path = workdir / "stderr.txt"
        self.proc = subprocess.Popen(cmd, cwd=workdir, env=full_env,
                                     stdout=open(self.stdout_path, "wb"),
                                     stderr=open(self.stderr_path, "wb"))
        if wait:
            self.wait_listening()

    def wait_listening(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"korvalin exited with {self.proc.returncode}: {self.stderr()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("korvalin did not start listening")

    def wait_exit(self, timeout=10.0) -> int:
        return self.proc.wait(timeout=timeout)

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def log_lines(self) -> list[str]:
        return self.stdout().splitlines()

    def wait_log(self, needle: str, timeout=5.0) -> str:
        """Waits until a log line contains `needle` and returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.log_lines():
                if needle in line:
                    return line
            time.sleep(0.02)
        raise AssertionError(f"no log line with {needle!r} in:\n{self.stdout()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def with_workers(config: str, workers: int) -> str:
    """The configuration with `server.workers` set, unless it sets it or is not block-style YAML
    with a server mapping (a flow-style or malformed one is left as the test wrote it)."""
    if "workers:" in config:
        return config
    lines = config.split("\n")
    for i, line in enumerate(lines):
        if line.rstrip() == "server:":
            child = next((l for l in lines[i + 1:] if l.strip() and not l.lstrip().startswith("#")), "")
            indent = child[: len(child) - len(child.lstrip())]
            if not indent:
                return config
            lines.insert(i + 1, f"{indent}workers: {workers}")
            return "\n".join(lines)
        if line.startswith("server:"):
            return config
    if config.strip() == "" or config.lstrip().startswith(("{", "[", "-")) or "\t" in config:
        return config
    return f"server:\n  workers: {workers}\n" + config


def minimal_config(extra: str = "") -> str:
    return "server:\n  bind: \"127.0.0.1:{port}\"\n" + extra
