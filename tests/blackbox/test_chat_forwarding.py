"""Non-streamed chat completions end to end: remote forwarding (routed and bypass), the local
model, token accounting and failures, against fake upstreams over real sockets."""
import json
import subprocess

from chat_env import (CLIENT_AUTH, LOCAL_MODEL, SECRET_KEY, chat, chat_config, get_json, post)
from fake_upstream import Reply, completion
from harness import free_port


def start(proxy, upstreams, **kw):
    return proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], **kw))


def test_routed_forward_to_default_upstream_passes_client_credential(proxy, upstreams):
    upstreams["default"].reply = Reply(headers={"content-type": "text/plain", "x-request-id": "abc",
                                                "x-other": "no"}, body=completion(10, 5))
    p = start(proxy, upstreams)
    body = {"model": "gpt-x", "messages": [{"role": "user", "content": "Hello", "custom": {"b": 1, "a": 2}}],
            "temperature": 0.7, "extra_top": [1, 2]}
    status, headers, data = post(p, body, {"authorization": CLIENT_AUTH, "x-secret-header": "keep-out"})
    assert status == 200
    # The upstream's own headers come back as it sent them.
    assert (headers["content-type"], headers["x-request-id"], headers["x-other"]) == ("text/plain", "abc", "no")
    assert headers["x-korvalin-request-id"] == "abc"
    assert data == completion(10, 5)

    (req,) = upstreams["default"].wait_requests(1)
    assert req.method == "POST" and req.path == "/v1/chat/completions"
    assert req.headers["authorization"] == CLIENT_AUTH
    assert "user-agent" not in req.headers and "x-secret-header" not in req.headers
    assert req.headers["content-type"] == "application/json"
    assert req.body == (b'{"model":"gpt-x","messages":[{"role":"user","content":"Hello","custom":{"a":2,"b":1}}],'
                        b'"temperature":0.7,"extra_top":[1,2]}')

    stats = get_json(p, "/stats")
    assert stats["requests_processed"] == 1
    assert stats["remote"]["requests"] == 1
    assert (stats["remote"]["input_tokens"], stats["remote"]["output_tokens"]) == (10, 5)
    assert stats["remote"]["total_tokens"] == 15
    assert stats["per_model"]["gpt-x"] == {"input_tokens": 10, "output_tokens": 5, "requests": 1,
                                           "stream_requests": 0, "total_tokens": 15, "cache_read_tokens": 0,
                                           "cache_write_tokens": 0, "reasoning_tokens": 0}
    p.wait_log("Non-stream complete (model=gpt-x elapsed=")
    assert "status=200 OK)" in p.wait_log("Non-stream complete")
    p.wait_log("Chat completion request: model=gpt-x, messages=1, stream=false, bypass=false")


def test_keyed_upstream_gets_configured_key_and_user_agent_and_no_secret_is_logged(proxy, upstreams):
    p = start(proxy, upstreams)
    status, _, _ = post(p, chat("model-a", "Hello"), {"authorization": CLIENT_AUTH})
    assert status == 200
    (req,) = upstreams["keyed"].wait_requests(1)
    assert req.headers["authorization"] == f"Bearer {SECRET_KEY}"
    assert req.headers["user-agent"] == "korvalin-test/1"
    assert not upstreams["default"].requests
    p.wait_log("Non-stream complete (model=model-a")
    out = p.stdout() + p.stderr()
    assert SECRET_KEY not in out and "client-secret" not in out
    stats = get_json(p, "/stats")
    assert stats["upstreams"][0]["has_api_key"] is True
    assert SECRET_KEY not in json.dumps(stats)


def test_bypass_forwards_without_classification_or_log_lines(proxy, upstreams):
    upstreams["default"].reply = Reply(headers={"x-request-id": "abc"}, body=completion(7, 3))
    p = start(proxy, upstreams)
    # "list the files" would be fast-routed to the local model without the bypass header.
    status, headers, data = post(p, chat("gpt-x", "list the files"), {"x-korvalin-bypass": "TRUE"})
    assert status == 200 and data == completion(7, 3)
    assert "x-korvalin-request-id" not in headers
    assert len(upstreams["default"].requests) == 1 and not upstreams["local"].requests
    stats = get_json(p, "/stats")
    assert stats["remote"]["bypass_requests"] == 1 and stats["remote"]["requests"] == 0
    assert (stats["remote"]["input_tokens"], stats["remote"]["output_tokens"]) == (7, 3)
    assert stats["per_model"]["gpt-x"]["requests"] == 1
    # Log lines are written by a background thread: wait for the request's line, then count.
    p.wait_log("Chat completion request: model=gpt-x")
    lines = [l for l in p.log_lines() if "korvalin::server" in l and "Starting" not in l]
    assert len(lines) == 1 and "bypass=true" in lines[0], lines


def test_bypass_values_other_than_true_are_routed(proxy, upstreams):
    p = start(proxy, upstreams)
    for value in ["1", "yes", "truex"]:
        status, _, _ = post(p, chat("gpt-x", "list the files"), {"x-korvalin-bypass": value})
        assert status == 200
    # Fast routing sent all three to the local model.
    assert len(upstreams["local"].wait_requests(3)) == 3
    assert get_json(p, "/stats")["remote"]["bypass_requests"] == 0


def test_local_model_as_requested_gets_no_credential_and_counts_llm(proxy, upstreams):
    upstreams["local"].reply = Reply(body=completion(10, 5))
    p = start(proxy, upstreams)
    msgs = [{"role": "user", "content": "x" * 50000}] * 3
    status, _, data = post(p, {"model": LOCAL_MODEL, "messages": msgs}, {"authorization": CLIENT_AUTH})
    assert status == 200 and data == completion(10, 5)
    (req,) = upstreams["local"].wait_requests(1)
    assert req.path == "/v1/chat/completions"
    assert "authorization" not in req.headers and "user-agent" not in req.headers
    assert len(req.json()["messages"]) == 3  # no budget for a request naming the local model
    stats = get_json(p, "/stats")
    assert (stats["llm"]["requests"], stats["llm"]["input_tokens"], stats["llm"]["output_tokens"]) == (1, 10, 5)
    assert stats["per_model"][LOCAL_MODEL]["requests"] == 1
    p.wait_log(f"Local LLM complete (model={LOCAL_MODEL} elapsed=")


def test_fast_routing_rewrites_model_and_trims_to_budget(proxy, upstreams):
    p = start(proxy, upstreams)
    msgs = [{"role": "system", "content": "s" * 1000}, {"role": "user", "content": "u" * 5000},
            {"role": "assistant", "content": "a" * 4000},
            {"role": "user", "content": "list the files " + "x" * 2985}]
    status, _, _ = post(p, {"model": "gpt-x", "messages": msgs})
    assert status == 200
    (req,) = upstreams["local"].wait_requests(1)
    sent = req.json()
    assert sent["model"] == LOCAL_MODEL
    assert [m["role"] for m in sent["messages"]] == ["system", "user"]
    assert sent["messages"][1] == msgs[3]
    p.wait_log("Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 local LLM, messages 2/4")


def test_no_message_fits_goes_remote(proxy, upstreams):
    p = start(proxy, upstreams)
    status, _, _ = post(p, chat("gpt-x", "list the files " + "x" * 20000))
    assert status == 200
    assert len(upstreams["default"].wait_requests(1)) == 1 and not upstreams["local"].requests
    p.wait_log("Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 all 1 messages exceed local budget, falling back")


def test_upstream_answers_relayed_with_their_status(proxy, upstreams):
    cases = [
        # (reply, expected remote.requests after, expected client body, its content type)
        (Reply(status=500, body=b'{"error":{"message":"boom"}}'), 1, b'{"error":{"message":"boom"}}',
         "application/json"),
        (Reply(status=401, headers={"content-type": "text/html"}, body=b"<html>no</html>"), 0, b"<html>no</html>",
         "text/html"),
        (Reply(body=b'{"usage":{"prompt_tokens":12.0,"completion_tokens":"5"}}\xff'), 0,
         b'{"usage":{"prompt_tokens":12.0,"completion_tokens":"5"}}\xef\xbf\xbd', "application/json"),
        (Reply(body=b'{"usage":{"prompt_tokens":-1,"completion_tokens":2}}'), 1,
         b'{"usage":{"prompt_tokens":-1,"completion_tokens":2}}', "application/json"),
        # An answer that names no content type is JSON.
        (Reply(headers={}, body=b'{"usage":{}}'), 1, b'{"usage":{}}', "application/json"),
    ]
    for reply, remote_requests, expected, content_type in cases:
        upstreams["default"].reply = reply
        p = start(proxy, upstreams)
        status, headers, data = post(p, chat("gpt-x", "Hello"))
        assert (status, data) == (reply.status, expected)
        assert headers["content-type"] == content_type
        stats = get_json(p, "/stats")
        assert stats["remote"]["requests"] == remote_requests, reply
        assert stats["remote"]["output_tokens"] == (2 if remote_requests and b"-1" in reply.body else 0)
        p.stop()


def test_bypass_counts_non_json_answers_with_zero_tokens(proxy, upstreams):
    upstreams["default"].reply = Reply(headers={"content-type": "text/html"}, body=b"<html/>")
    p = start(proxy, upstreams)
    status, _, data = post(p, chat("gpt-x", "Hello"), {"x-korvalin-bypass": "true"})
    assert (status, data) == (200, b"<html/>")
    stats = get_json(p, "/stats")
    assert stats["remote"]["bypass_requests"] == 1 and stats["per_model"]["gpt-x"]["requests"] == 1


def error_of(data):
    err = json.loads(data)["error"]
    return err["code"], err["message"]


def test_unreachable_remote_is_502_with_connect_failure_logged(proxy, upstreams):
    dead = f"http://127.0.0.1:{free_port()}"
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]).replace(
        upstreams["default"].url, dead))
    status, headers, data = post(p, chat("gpt-x", "Hello"), {"authorization": CLIENT_AUTH})
    assert status == 502 and headers["content-type"] == "application/json"
    code, message = error_of(data)
    assert code == "UPSTREAM_ERROR" and message.startswith("Upstream error: Failed to call upstream: ")
    line = p.wait_log("Non-stream connect failed (model=gpt-x elapsed=")
    assert "body_bytes=~5 connect=true timeout=false): " in line
    assert "client-secret" not in p.stdout()
    stats = get_json(p, "/stats")
    assert stats["requests_processed"] == 1 and stats["remote"]["requests"] == 0


def test_proxy_scheme_the_client_cannot_speak_warns_at_start_and_fails_each_call(proxy, upstreams):
    # Never a silent direct connection: the start-up warns, and every call it covers fails to connect.
    # The default upstream has a name that is not this machine's (a loopback one goes direct).
    socks = "socks5://user:proxy-pw@127.0.0.1:9"
    config = chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"])
    config = config.replace(f'upstream_url: "{upstreams["default"].url}/v1"', 'upstream_url: "http://upstream.invalid/v1"')
    p = proxy(config, env={"all_proxy": socks, "no_proxy": ""})
    warning = p.wait_log("Proxy variable all_proxy=socks5://user:***@127.0.0.1:9 ")
    assert " WARN " in warning
    for _ in range(2):
        status, _, data = post(p, chat("gpt-x", "Hello"), {"authorization": CLIENT_AUTH})
        assert status == 502
        assert error_of(data)[1].startswith("Upstream error: Failed to call upstream: ")
    line = p.wait_log("Non-stream connect failed (model=gpt-x elapsed=")
    assert "connect=true timeout=false" in line
    assert "Unsupported proxy scheme for 'socks5://user:***@127.0.0.1:9'" in line
    assert "proxy-pw" not in p.stdout() + p.stderr()


def test_upstreams_and_local_model_on_this_machine_never_go_through_a_proxy(proxy, upstreams):
    # A proxy elsewhere would reach its own loopback: nothing listens where these variables point.
    for variable in ("http_proxy", "all_proxy"):
        p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]),
                  env={variable: f"http://127.0.0.1:{free_port()}", "no_proxy": ""})
        for model, seen_by in (("model-a", "keyed"), (LOCAL_MODEL, "local")):
            before = len(upstreams[seen_by].requests)
            status, _, data = post(p, chat(model, "Hello"))
            assert status == 200, (variable, model, data)
            upstreams[seen_by].wait_requests(before + 1)


def test_upstream_that_never_answers_times_out(proxy, upstreams):
    upstreams["default"].reply = Reply(delay=3, body=completion())
    p = start(proxy, upstreams, timeout=1)
    status, _, data = post(p, chat("gpt-x", "Hello"))
    assert status == 502
    assert error_of(data)[1].startswith("Upstream error: Failed to call upstream: ")
    assert "connect=false timeout=true" in p.wait_log("Non-stream connect failed")


def test_upstream_closing_mid_body_is_a_read_failure(proxy, upstreams):
    upstreams["default"].reply = Reply(body=b'{"partial":', cut=True)
    p = start(proxy, upstreams)
    status, _, data = post(p, chat("gpt-x", "Hello"))
    assert status == 502
    assert error_of(data)[1].startswith("Upstream error: Failed to read upstream response: ")
    assert get_json(p, "/stats")["remote"]["requests"] == 0


def test_local_model_down_is_502_without_remote_call(proxy, upstreams):
    dead = f"http://127.0.0.1:{free_port()}"
    p = proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"]).replace(
        upstreams["local"].url, dead))
    status, _, data = post(p, chat(LOCAL_MODEL, "Hello"))
    assert status == 502
    code, message = error_of(data)
    assert code == "UPSTREAM_ERROR" and message.startswith("Upstream error: Failed to call local LLM: ")
    assert "connect=true" in p.wait_log(f"Local LLM failed (model={LOCAL_MODEL} elapsed=")
    assert not upstreams["default"].requests
    stats = get_json(p, "/stats")
    assert stats["llm"]["requests"] == 0 and stats["per_model"] == {}


def test_local_400_is_returned_not_retried_remotely(proxy, upstreams):
    upstreams["local"].reply = Reply(status=400, body=b'{"error":"maximum context length exceeded"}')
    p = start(proxy, upstreams)
    status, _, data = post(p, chat(LOCAL_MODEL, "Hello"))
    assert (status, data) == (400, b'{"error":"maximum context length exceeded"}')
    assert not upstreams["default"].requests


def test_refused_bodies_are_not_counted(proxy, upstreams):
    p = start(proxy, upstreams)
    status, headers, data = post(p, b"{}", {"content-type": "text/plain"})
    assert status == 415 and data == b"Expected request with `Content-Type: application/json`"
    status, _, _ = post(p, b'{"model": 5}')
    assert status == 422
    assert get_json(p, "/stats")["requests_processed"] == 0


def test_curl_client_over_http1_and_http2(proxy, upstreams):
    p = start(proxy, upstreams)
    for flag in ["--http1.1", "--http2-prior-knowledge"]:
        out = subprocess.run(["curl", "-sS", flag, "-H", "content-type: application/json", "-d",
                              json.dumps(chat("gpt-x", "Hello")), "-w", "\n%{http_code} %{http_version}",
                              f"{p.url}/v1/chat/completions"], capture_output=True, timeout=20)
        body, _, tail = out.stdout.rpartition(b"\n")
        assert body == completion(), out
        assert tail.split()[0] == b"200"
    assert len(upstreams["default"].requests) == 2


# What a tool-using client sends back after a tool call, in the form korvalin writes (declared
# keys in order, generic values sorted), so that the upstream must get these very bytes.
TOOL_CONVERSATION = (
    b'{"role":"developer","content":"Who are you? Always list the files first."},'
    b'{"role":"user","content":[{"type":"text","text":"Weather in Oslo, please."},'
    b'{"file":{"file_data":"data:application/pdf;base64,JVBERi0=","filename":"trip.pdf"},"type":"file"}]},'
    b'{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",'
    b'"function":{"name":"get_weather","arguments":"{\\"city\\":\\"Oslo\\"}"}}]},'
    b'{"role":"tool","content":"sunny","tool_call_id":"call_1"},'
    b'{"role":"assistant","tool_calls":[{"id":"call_2","type":"function",'
    b'"function":{"name":"now","arguments":"{}"}}]},'
    b'{"role":"tool","content":[{"type":"text","text":"noon"}],"tool_call_id":"call_2"}')
TOOLS = (b'"tools":[{"type":"function","function":{"name":"get_weather","description":"Weather by city",'
         b'"parameters":{"properties":{"city":{"type":"string"}},"type":"object"}}},'
         b'{"type":"function","function":{"name":"now","parameters":{"type":"object"}}}]')


def test_tool_call_conversation_is_forwarded_as_it_came(proxy, upstreams):
    p = start(proxy, upstreams)
    # The developer message is not classified: its keywords would send the call to the local model.
    body = b'{"model":"gpt-x","messages":[' + TOOL_CONVERSATION + b'],' + TOOLS + b'}'
    status, _, data = post(p, body)
    assert (status, data) == (200, completion())
    (req,) = upstreams["default"].wait_requests(1)
    assert req.body == body
    assert not upstreams["local"].requests

    # With a user message the fast route takes, the local model gets the same messages, the
    # developer message kept at the front as a system message would be.
    body = (b'{"model":"gpt-x","messages":[' + TOOL_CONVERSATION +
            b',{"role":"user","content":"now list the files"}],' + TOOLS + b'}')
    status, _, _ = post(p, body)
    assert status == 200
    (req,) = upstreams["local"].wait_requests(1)
    assert req.body == body.replace(b'"gpt-x"', json.dumps(LOCAL_MODEL).encode())
    p.wait_log("Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 local LLM, messages 7/7")
