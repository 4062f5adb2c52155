"""Upstream answers korvalin neither follows nor relays as they are: a redirect to another origin
gets the call without its credentials, a redirect from https to http fails the call, and a status
outside 200-599 is a 502 on every path and over both protocols."""
import json
import socket
import ssl
import subprocess
import threading

import pytest

from chat_env import CLIENT_AUTH, LOCAL_MODEL, SECRET_KEY, chat, chat_config, post
from fake_upstream import FakeUpstream, Reply, completion, sse_events
from test_boundary import curl

SSE = {"content-type": "text/event-stream"}
ANTHROPIC_KEY = "sk-ant-configured-789"
MESSAGE = {"type": "message", "usage": {"input_tokens": 7, "output_tokens": 9}}


def config(upstreams, anthropic_url):
    extra = f"""  - name: anthropic
    url: "{anthropic_url}/v1"
    api: anthropic
    api_key: "{ANTHROPIC_KEY}"
    models: ["claude-x"]
"""
    return chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], extra=extra)


def messages(stream=False):
    return {"model": "claude-x", "max_tokens": 16, "stream": stream, "messages": [{"role": "user", "content": "Hi"}]}


def moving_to(target):
    """An upstream reply: 307 to `target` + the path for a first request, the answer for the rest."""
    def reply(r):
        if r.path.startswith("/v1/"):
            return Reply(status=307, headers={"location": target + "/moved" + r.path}, body=b"")
        if r.path.endswith("/chat/completions"):
            return Reply(headers=SSE, body=sse_events(["x"])) if r.body and r.json().get("stream") \
                else Reply(body=completion())
        return Reply(headers=SSE, body=sse_events(["x"])) if r.body and r.json().get("stream") \
            else Reply(body=json.dumps(MESSAGE).encode())
    return reply


def test_credentials_stay_with_their_origin_on_a_redirect(proxy, upstreams):
    elsewhere = FakeUpstream(reply=moving_to(""))
    try:
        # Both keyed entries and the default upstream send every call to "elsewhere", another
        # loopback port: another origin.
        upstreams["keyed"].reply = moving_to(elsewhere.url)
        upstreams["default"].reply = moving_to(elsewhere.url)
        p = proxy(config(upstreams, upstreams["keyed"].url))
        cases = [
            # (what, path, body, client headers, upstream, credential header sent to it)
            ("Anthropic-style configured key", "/v1/messages", messages(), {}, "keyed", "x-api-key"),
            ("Anthropic-style configured key, streamed", "/v1/messages", messages(stream=True), {}, "keyed",
             "x-api-key"),
            ("OpenAI-style configured key", "/v1/chat/completions", chat("model-a", "Hello"), {}, "keyed",
             "authorization"),
            ("OpenAI-style configured key, streamed", "/v1/chat/completions", chat("model-a", "Hello", stream=True),
             {}, "keyed", "authorization"),
            ("the client's own x-api-key", "/v1/responses", {"model": "gpt-x", "input": "Hi"},
             {"x-api-key": "client-key-1"}, "default", "x-api-key"),
            ("the client's own authorization", "/v1/chat/completions", chat("gpt-x", "Hello"),
             {"authorization": CLIENT_AUTH}, "default", "authorization"),
        ]
        for what, path, body, headers, upstream, credential in cases:
            seen_before = len(upstreams[upstream].requests)
            moved_before = len(elsewhere.requests)
            status, _, data = post(p, body, headers, path=path)
            assert status == 200, (what, data)
            first = upstreams[upstream].requests[seen_before]
            assert credential in first.headers, what
            (moved,) = elsewhere.requests[moved_before:]
            assert moved.path == "/moved" + first.path, what
            assert moved.body == first.body, what  # a 307 keeps the method and the body
            for name in ("authorization", "x-api-key", "proxy-authorization", "cookie"):
                assert name not in moved.headers, (what, name)
        text = p.stdout()
        assert ANTHROPIC_KEY not in text and SECRET_KEY not in text
    finally:
        elsewhere.close()


def test_a_redirect_within_the_origin_keeps_the_key(proxy, upstreams):
    upstreams["keyed"].reply = moving_to("")  # a Location of "/moved/v1/…" on the same upstream
    p = proxy(config(upstreams, upstreams["keyed"].url))
    status, _, _ = post(p, messages(), path="/v1/messages")
    assert status == 200
    first, moved = upstreams["keyed"].requests
    assert moved.path == "/moved/v1/messages"
    assert first.headers["x-api-key"] == moved.headers["x-api-key"] == ANTHROPIC_KEY


class TlsRedirector:
    """An https upstream on loopback, with a certificate made for the test, that answers every
    request with a 307 to `location` and records the request heads."""

    def __init__(self, tmp_path, location):
        self.cert = tmp_path / "upstream.pem"
        key = tmp_path / "upstream.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out",
                        str(self.cert)], check=True, capture_output=True)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(self.cert, key)
        self.location = location
        self.heads = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = f"https://127.0.0.1:{self.sock.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                buf = b""
                while True:
                    while b"\r\n\r\n" not in buf:
                        data = tls.recv(65536)
                        if not data:
                            return
                        buf += data
                    head, buf = buf.split(b"\r\n\r\n", 1)
                    text = head.decode("latin-1")
                    self.heads.append(text)
                    length = 0
                    for line in text.split("\r\n")[1:]:
                        name, _, value = line.partition(":")
                        if name.strip().lower() == "content-length":
                            length = int(value)
                    while len(buf) < length:
                        buf += tls.recv(65536)
                    buf = buf[length:]
                    tls.sendall(f"HTTP/1.1 307 Moved\r\nlocation: {self.location}\r\ncontent-length: 0\r\n\r\n"
                                .encode())
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("stream", [False, True])
def test_a_redirect_from_https_to_http_is_refused(proxy, upstreams, tmp_path, stream):
    plain = FakeUpstream(reply=Reply(body=json.dumps(MESSAGE).encode()))
    secure = TlsRedirector(tmp_path, plain.url + "/v1/messages")
    try:
        p = proxy(config(upstreams, secure.url), env={"SSL_CERT_FILE": str(secure.cert)})
        status, _, data = post(p, messages(stream), path="/v1/messages")
        assert status == 502
        error = json.loads(data)["error"]
        assert error["code"] == "UPSTREAM_ERROR"
        assert error["message"].endswith("refused a redirect from https to http"), error["message"]
        assert len(secure.heads) == 1 and f"x-api-key: {ANTHROPIC_KEY}" in secure.heads[0].lower()
        assert plain.requests == []
        assert ANTHROPIC_KEY not in p.stdout()
    finally:
        secure.close()
        plain.close()


# (what, path, body, the upstreams' replies): each path an upstream answer takes to the client.
PATHS = [
    ("chat", "/v1/chat/completions", chat("gpt-x", "Hello"), {"default": None}),
    ("chat, streamed", "/v1/chat/completions", chat("gpt-x", "Hello", stream=True), {"default": None}),
    ("forwarded API", "/v1/responses", {"model": "gpt-x", "input": "Hi"}, {"default": None}),
    ("forwarded API, streamed", "/v1/responses", {"model": "gpt-x", "input": "Hi", "stream": True},
     {"default": None}),
    ("local model", "/v1/chat/completions", chat(LOCAL_MODEL, "Hello"), {"local": None}),
    ("local model, streamed", "/v1/chat/completions", chat(LOCAL_MODEL, "Hello", stream=True), {"local": None}),
    ("fallback after a local overflow", "/v1/chat/completions", chat(LOCAL_MODEL, "Hello", stream=True),
     {"local": Reply(status=400, body=b'{"error":"context window exceeded"}'), "default": None}),
]


@pytest.mark.parametrize("http2", [False, True])
def test_a_status_outside_200_to_599_is_a_502_on_every_path(proxy, upstreams, http2):
    p = proxy(config(upstreams, upstreams["keyed"].url))
    for status in ["101", "000", "999"]:
        for what, path, body, replies in PATHS:
            odd = Reply(status=status, reason="Odd", headers={"upgrade": "websocket", "connection": "upgrade"},
                        body=b"")
            for name, reply in replies.items():
                upstreams[name].reply = reply or odd
            got, _, data = curl(p, path, http2=http2, body=body)
            assert got == 502, (status, what, data)
            message = json.loads(data)["error"]["message"]
            assert f"the upstream answered with status {int(status)}, which is no final answer (200-599)" \
                in message, (status, what, message)
    # Each failure is logged with its cause, as other upstream failures are.
    assert "ERROR" in p.wait_log("the upstream answered with status 101")
    # The connections and the process are fine afterwards.
    upstreams["default"].reply = Reply(body=completion())
    assert curl(p, "/v1/chat/completions", http2=http2, body=chat("gpt-x", "Hello"))[0] == 200
