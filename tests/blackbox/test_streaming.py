"""Streamed chat completions: the SSE relay byte for byte with usage accounting, error statuses,
the local context-overflow fallback, mid-stream failures and the connectivity probe."""
import http.client
import json
import socket
import subprocess
import time

import pytest

from chat_env import CLIENT_AUTH, LOCAL_MODEL, SECRET_KEY, chat, chat_config, get_json
from fake_upstream import Reply, completion, sse_events
from harness import free_port

SSE = {"content-type": "text/event-stream"}


def start(proxy, upstreams, **kw):
    return proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], **kw))


def open_stream(proxy, body, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=15)
    h = {"content-type": "application/json"}
    h.update(headers or {})
    conn.request("POST", "/v1/chat/completions", body=json.dumps(body).encode(), headers=h)
    return conn, conn.getresponse()


def stream(model, text, **extra):
    return chat(model, text, stream=True, **extra)


def test_remote_stream_relayed_byte_for_byte_with_usage_counted(proxy, upstreams):
    # Lines split across chunks, CRLF endings, a comment, usage in two separate events.
    chunks = [b'data: {"choices":[{"delta":{"content":"He"}}]}\r\n\r\n', b"data: {\"choi", b"ces\":[]}\n",
              b"\n: ping\n\n", b'data:{"usage":{"prompt_tokens":3,"completion_tokens":4}}\n\n',
              b'data: {"usage":{"prompt_tokens":2,', b'"completion_tokens":1}}\r\n\r\n', b"data: [DONE]\n\n"]
    upstreams["default"].reply = Reply(headers={"content-type": "text/event-stream", "x-request-id": "r1",
                                                "cache-control": "private"}, body=chunks)
    p = start(proxy, upstreams)
    conn, resp = open_stream(p, stream("gpt-x", "Hello"), {"authorization": CLIENT_AUTH})
    assert resp.status == 200
    assert resp.getheader("content-type") == "text/event-stream"
    assert resp.getheader("cache-control") == "no-cache"
    assert resp.getheader("x-accel-buffering") == "no"
    assert resp.getheader("x-korvalin-request-id") is None
    assert resp.read() == b"".join(chunks)

    (req,) = upstreams["default"].requests
    sent = req.json()
    assert sent["stream"] is True and sent["stream_options"] == {"include_usage": True}
    assert req.headers["authorization"] == CLIENT_AUTH
    line = p.wait_log("Stream complete (model=gpt-x elapsed=")
    assert line.endswith(f"bytes={len(b''.join(chunks))})")
    stats = get_json(p, "/stats")
    assert stats["remote"]["stream_requests"] == 1
    assert (stats["remote"]["stream_input_tokens"], stats["remote"]["stream_output_tokens"]) == (5, 5)
    assert stats["remote"]["total_tokens"] == 10
    assert stats["per_model"]["gpt-x"] == {"input_tokens": 5, "output_tokens": 5, "requests": 0,
                                           "stream_requests": 1, "total_tokens": 10, "cache_read_tokens": 0,
                                           "cache_write_tokens": 0, "reasoning_tokens": 0}


def test_include_usage_false_is_kept(proxy, upstreams):
    upstreams["default"].reply = Reply(headers=SSE, body=sse_events(["a"], usage=None))
    p = start(proxy, upstreams)
    _, resp = open_stream(p, stream("gpt-x", "Hello", stream_options={"include_usage": False}))
    resp.read()
    assert upstreams["default"].requests[0].json()["stream_options"] == {"include_usage": False}


def test_events_reach_the_client_before_the_upstream_pauses_end(proxy, upstreams):
    upstreams["default"].reply = Reply(headers=SSE, body=[b"data: first\n\n", 2.0, b"data: second\n\n"])
    p = start(proxy, upstreams)
    _, resp = open_stream(p, stream("gpt-x", "Hello"))
    t0 = time.monotonic()
    assert resp.read1(65536) == b"data: first\n\n"
    assert time.monotonic() - t0 < 1.5, "the first event was held back until the pause ended"
    assert resp.read() == b"data: second\n\n"


def test_long_line_and_binary_garbage_pass_untouched(proxy, upstreams):
    long_line = b"data: " + b"x" * 70000 + b"\n\n"
    garbage = bytes(range(256)) * 4
    body = [long_line[i:i + 9000] for i in range(0, len(long_line), 9000)] + [garbage, b"\n"]
    upstreams["default"].reply = Reply(headers=SSE, body=body)
    p = start(proxy, upstreams)
    _, resp = open_stream(p, stream("gpt-x", "Hello"))
    assert resp.read() == long_line + garbage + b"\n"


@pytest.mark.parametrize("status, content_type", [(500, "application/json"), (200, "text/plain")])
def test_answer_that_is_no_event_stream_keeps_its_content_type(proxy, upstreams, status, content_type):
    upstreams["default"].reply = Reply(status=status, headers={"content-type": content_type},
                                       body=b'{"error":{"message":"boom"}}')
    p = start(proxy, upstreams)
    _, resp = open_stream(p, stream("gpt-x", "Hello"))
    assert resp.status == status
    assert resp.getheader("content-type") == content_type
    assert resp.getheader("cache-control") is None
    assert resp.read() == b'{"error":{"message":"boom"}}'
    if status == 500:
        p.wait_log("Stream upstream returned non-2xx: 500 Internal Server Error (model=gpt-x local=false)")
    p.wait_log("Stream complete (model=gpt-x")


def test_mid_stream_cut_ends_the_response_abnormally(proxy, upstreams):
    upstreams["default"].reply = Reply(headers=SSE, body=[b"data: one\n\n"], cut=True)
    p = start(proxy, upstreams)
    _, resp = open_stream(p, stream("gpt-x", "Hello"))
    with pytest.raises(http.client.IncompleteRead) as cut:
        resp.read()
    assert cut.value.partial == b"data: one\n\n"
    line = p.wait_log("Stream mid-response disconnect (model=gpt-x elapsed=")
    assert "bytes=11 connect=false timeout=false): " in line
    assert get_json(p, "/stats")["remote"]["stream_mid_errors"] == 1
    assert not any("Stream complete" in l for l in p.log_lines())


def test_local_stream_cut_counts_as_a_local_break(proxy, upstreams):
    upstreams["local"].reply = Reply(headers=SSE, body=[b"data: one\n\n"], cut=True)
    p = start(proxy, upstreams)
    _, resp = open_stream(p, stream(LOCAL_MODEL, "Hello"))
    with pytest.raises(http.client.IncompleteRead):
        resp.read()
    p.wait_log(f"Stream mid-response disconnect (model={LOCAL_MODEL} elapsed=")
    stats = get_json(p, "/stats")
    assert (stats["llm"]["stream_mid_errors"], stats["remote"]["stream_mid_errors"]) == (1, 0)
    assert stats["llm"]["stream_requests"] == 1


def test_stream_outliving_the_total_timeout_is_cut(proxy, upstreams):
    upstreams["default"].reply = Reply(headers=SSE, body=[b"data: one\n\n", 0.5, b"data: two\n\n", 5.0, b"x"])
    p = start(proxy, upstreams, timeout=2)
    _, resp = open_stream(p, stream("gpt-x", "Hello"))
    with pytest.raises(http.client.IncompleteRead):
        resp.read()
    assert "timeout=true" in p.wait_log("Stream mid-response disconnect")
    assert get_json(p, "/stats")["remote"]["stream_mid_errors"] == 1


def test_fast_routed_stream_counts_local_and_rewrites_model(proxy, upstreams):
    upstreams["local"].reply = Reply(headers=SSE, body=sse_events(["ok"], usage=(6, 2)))
    p = start(proxy, upstreams)
    _, resp = open_stream(p, stream("gpt-x", "list the files"), {"authorization": CLIENT_AUTH})
    assert resp.read() == b"".join(sse_events(["ok"], usage=(6, 2)))
    (req,) = upstreams["local"].requests
    assert req.json()["model"] == LOCAL_MODEL and "authorization" not in req.headers
    p.wait_log("Fast routing: intent=SHELL conf=0.80 \u2192 local LLM, messages 1/1")
    p.wait_log(f"Stream complete (model={LOCAL_MODEL}")
    stats = get_json(p, "/stats")
    assert stats["llm"]["stream_requests"] == 1
    assert (stats["llm"]["stream_input_tokens"], stats["llm"]["stream_output_tokens"]) == (6, 2)
    assert stats["llm"]["total_tokens"] == 8
    assert stats["per_model"][LOCAL_MODEL]["stream_requests"] == 1


def test_local_context_overflow_falls_back_to_remote_with_full_conversation(proxy, upstreams):
    upstreams["local"].reply = Reply(status=400, body=b'{"error":"This model\'s maximum context length is exceeded"}')
    upstreams["keyed"].reply = Reply(headers=SSE, body=sse_events(["remote"], usage=(30, 3)))
    p = start(proxy, upstreams)
    msgs = [{"role": "user", "content": "u" * 30000}, {"role": "assistant", "content": "ok"},
            {"role": "user", "content": "list the files"}]
    _, resp = open_stream(p, {"model": "model-a", "messages": msgs, "stream": True}, {"authorization": CLIENT_AUTH})
    assert resp.status == 200
    assert resp.read() == b"".join(sse_events(["remote"], usage=(30, 3)))

    local = upstreams["local"].requests[0].json()
    assert local["model"] == LOCAL_MODEL and len(local["messages"]) == 1
    remote = upstreams["keyed"].requests[0]
    assert remote.json()["model"] == "model-a"
    assert remote.json()["messages"] == msgs
    assert remote.json()["stream_options"] == {"include_usage": True}
    assert remote.headers["authorization"] == f"Bearer {SECRET_KEY}"
    p.wait_log("Local LLM 400 (model=model-a): ")
    p.wait_log("Context overflow \u2014 falling back to remote for model=model-a")
    p.wait_log(f"Fallback request: url={upstreams['keyed'].url}/v1/chat/completions model=model-a "
               "auth_source=upstream-config")
    p.wait_log("Fallback to remote succeeded: status=200 OK")
    p.wait_log("Stream complete (model=model-a")
    stats = get_json(p, "/stats")
    assert stats["llm"]["stream_requests"] == 1 and stats["remote"]["stream_requests"] == 0
    assert stats["remote"]["stream_input_tokens"] == 30
    assert stats["per_model"]["model-a"]["input_tokens"] == 30
    summary = get_json(p, "/stats/summary")
    assert summary["fallbacks"] == 1
    assert summary["all_time"]["remote"]["requests"] == 1 and summary["all_time"]["local"]["requests"] == 0
    assert SECRET_KEY not in p.stdout()


def test_fallback_answered_with_error_status_is_returned_whole(proxy, upstreams):
    upstreams["local"].reply = Reply(status=400, body=b'{"error":"context window"}')
    upstreams["default"].reply = Reply(status=401, body=b'{"error":"bad key"}')
    p = start(proxy, upstreams)
    _, resp = open_stream(p, stream(LOCAL_MODEL, "Hello"))
    assert resp.status == 401
    assert resp.getheader("content-type") == "application/json"
    assert resp.read() == b'{"error":"bad key"}'
    assert upstreams["default"].requests[0].json()["model"] == LOCAL_MODEL
    p.wait_log("auth_source=none")
    p.wait_log('Fallback to remote failed: status=401 Unauthorized body={"error":"bad key"}')


def test_local_400_without_context_words_is_returned(proxy, upstreams):
    upstreams["local"].reply = Reply(status=400, body=b'{"error":"unsupported parameter"}')
    p = start(proxy, upstreams)
    _, resp = open_stream(p, stream(LOCAL_MODEL, "Hello"))
    assert resp.status == 400 and resp.getheader("content-type") == "application/json"
    assert resp.read() == b'{"error":"unsupported parameter"}'
    assert not upstreams["default"].requests and not upstreams["keyed"].requests


def test_local_unreachable_is_502_without_probe(proxy, upstreams):
    dead = f"http://127.0.0.1:{free_port()}"
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]).replace(
        upstreams["local"].url, dead))
    _, resp = open_stream(p, stream(LOCAL_MODEL, "Hello"))
    assert resp.status == 502
    assert json.loads(resp.read())["error"]["code"] == "UPSTREAM_ERROR"
    assert "connect=true" in p.wait_log(f"Local LLM stream failed (model={LOCAL_MODEL}")
    time.sleep(0.5)
    assert not any("TCP probe" in l for l in p.log_lines())
    assert get_json(p, "/stats")["llm"]["stream_requests"] == 1


def test_remote_unreachable_starts_a_probe_of_the_host(proxy, upstreams):
    dead = f"http://127.0.0.1:{free_port()}"
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]).replace(
        upstreams["default"].url, dead))
    _, resp = open_stream(p, stream("gpt-x", "Hello"))
    assert resp.status == 502
    assert json.loads(resp.read())["error"]["message"].startswith("Upstream error: Failed to call upstream: ")
    line = p.wait_log("Stream connect failed (model=gpt-x elapsed=")
    assert "body_bytes=~5 connect=true timeout=false body=false decode=false): " in line and " | debug: " in line
    # The base URL names its port, so the probe tries that port, where nothing listens.
    probe = p.wait_log(f"TCP probe {dead[len('http://'):]} \u2192 unreachable: ", timeout=7)
    assert "refused" in probe.lower()


def test_client_going_away_cancels_the_upstream_transfer(proxy, upstreams):
    body = [b"data: tick\n\n", 0.05] * 200
    upstreams["default"].reply = Reply(headers=SSE, body=body)
    p = start(proxy, upstreams)
    s = socket.create_connection(("127.0.0.1", p.port))
    req = json.dumps(stream("gpt-x", "Hello")).encode()
    s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
              b"content-length: " + str(len(req)).encode() + b"\r\n\r\n" + req)
    assert b"200" in s.recv(4096)
    s.close()
    assert upstreams["default"].closed_early.wait(5), "the upstream transfer kept running after the client left"
    time.sleep(0.3)
    assert not any("Stream complete" in l or "mid-response" in l for l in p.log_lines())
    assert get_json(p, "/stats")["remote"]["stream_mid_errors"] == 0


def test_curl_http2_stream_and_reset_on_cut(proxy, upstreams):
    events = sse_events(["a", "b"], usage=(1, 1))
    upstreams["default"].reply = Reply(headers=SSE, body=events)
    p = start(proxy, upstreams)
    args = ["curl", "-sS", "--http2-prior-knowledge", "-N", "-H", "content-type: application/json", "-d",
            json.dumps(stream("gpt-x", "Hello")), f"{p.url}/v1/chat/completions"]
    out = subprocess.run(args, capture_output=True, timeout=20)
    assert out.returncode == 0 and out.stdout == b"".join(events)

    upstreams["default"].reply = Reply(headers=SSE, body=[b"data: one\n\n", 0.3], cut=True)
    out = subprocess.run(args, capture_output=True, timeout=20)
    assert out.stdout == b"data: one\n\n"
    assert out.returncode != 0, "a cut stream must not look finished over HTTP/2"


def test_bypass_header_does_not_change_a_streamed_request(proxy, upstreams):
    upstreams["local"].reply = Reply(headers=SSE, body=sse_events(["ok"]))
    p = start(proxy, upstreams)
    _, resp = open_stream(p, stream("gpt-x", "list the files"), {"x-korvalin-bypass": "true"})
    resp.read()
    assert len(upstreams["local"].requests) == 1 and not upstreams["default"].requests
    p.wait_log("stream=true, bypass=true")
    assert get_json(p, "/stats")["remote"]["bypass_requests"] == 0
