"""Whole (non-streamed) answers: a body that fails after its head is logged like every other
upstream failure."""
import gzip
import json
import time

import pytest

from chat_env import LOCAL_MODEL, SECRET_KEY, chat, chat_config, post
from fake_upstream import Reply, completion

JSON = {"content-type": "application/json"}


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
