"""Upstreams that compress their answers although korvalin asks for none: gzip and deflate are
decoded before korvalin reads usage or relays a byte, whole and streamed, and the client never
hears of the coding; an unknown coding or corrupt data is a 502 (or, once a stream has begun, a
stream that ends abnormally), never a mangled 200."""
import gzip
import http.client
import json
import time
import zlib

import pytest

from chat_env import chat, chat_config, get_json, post
from fake_upstream import Reply, completion, sse_events
from test_boundary import curl

SSE = {"content-type": "text/event-stream"}
JSON = {"content-type": "application/json"}


def start(proxy, upstreams, **kw):
    return proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], **kw))


def raw_deflate(data: bytes) -> bytes:
    c = zlib.compressobj(wbits=-15)
    return c.compress(data) + c.flush()


def compressed_pieces(chunks, wbits=31) -> list:
    """Each chunk compressed on its own flush point, so that each decodes as soon as it arrives."""
    c = zlib.compressobj(wbits=wbits)
    pieces = [c.compress(chunk) + c.flush(zlib.Z_SYNC_FLUSH) if isinstance(chunk, bytes) else chunk
              for chunk in chunks]
    return pieces + [c.flush()]


def in_pieces(data: bytes, size=100) -> list:
    return [data[i:i + size] for i in range(0, len(data), size)]


def open_stream(proxy, body):
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=15)
    conn.request("POST", "/v1/chat/completions", body=json.dumps(body).encode(),
                 headers={"content-type": "application/json"})
    return conn.getresponse()


ANSWER = completion(prompt=11, completion_tokens=7, text="décodé " * 200)

# name, content-encoding, the body as the upstream sends it
WHOLE = [
    ("gzip", "gzip", gzip.compress(ANSWER)),
    ("gzip in chunks", "gzip", in_pieces(gzip.compress(ANSWER))),
    ("x-gzip", "x-gzip", gzip.compress(ANSWER)),
    ("deflate", "deflate", zlib.compress(ANSWER)),
    ("raw deflate named deflate", "Deflate", raw_deflate(ANSWER)),
    ("identity", "identity", ANSWER),
]


@pytest.mark.parametrize("name, coding, body", WHOLE, ids=[w[0] for w in WHOLE])
def test_compressed_whole_answer_is_relayed_decoded_and_counted(proxy, upstreams, name, coding, body):
    upstreams["default"].reply = Reply(headers={**JSON, "content-encoding": coding}, body=body)
    p = start(proxy, upstreams)
    status, hdrs, data = post(p, chat("gpt-x", "Hello"), headers={"accept-encoding": "gzip, br"})
    assert status == 200
    assert data == ANSWER
    assert "content-encoding" not in hdrs
    assert hdrs["content-length"] == str(len(ANSWER))
    # Asked for identity, whatever the client takes.
    assert upstreams["default"].requests[0].headers["accept-encoding"] == "identity"
    stats = get_json(p, "/stats")
    assert (stats["remote"]["input_tokens"], stats["remote"]["output_tokens"]) == (11, 7)


def test_compressed_whole_answer_over_http2(proxy, upstreams):
    upstreams["default"].reply = Reply(headers={**JSON, "content-encoding": "gzip"}, body=gzip.compress(ANSWER))
    p = start(proxy, upstreams)
    status, hdrs, data = curl(p, "/v1/chat/completions", http2=True, body=chat("gpt-x", "Hello"))
    assert (status, data) == (200, ANSWER)
    assert "content-encoding" not in hdrs


def test_compressed_answer_of_a_forwarded_api_is_counted(proxy, upstreams):
    answer = json.dumps({"object": "list", "data": [], "usage": {"prompt_tokens": 9, "total_tokens": 9}}).encode()
    upstreams["default"].reply = Reply(headers={**JSON, "content-encoding": "gzip"}, body=gzip.compress(answer))
    p = start(proxy, upstreams)
    status, hdrs, data = post(p, {"model": "gpt-x", "input": "hi"}, path="/v1/embeddings")
    assert (status, data) == (200, answer)
    assert "content-encoding" not in hdrs
    assert get_json(p, "/stats")["per_model"]["gpt-x"]["input_tokens"] == 9


@pytest.mark.parametrize("coding, wbits", [("gzip", 31), ("deflate", 15), ("deflate", -15)])
def test_compressed_stream_is_relayed_decoded_as_it_comes(proxy, upstreams, coding, wbits):
    events = sse_events(["Hel", "lo"], usage=(3, 4))
    upstreams["default"].reply = Reply(headers={**SSE, "content-encoding": coding},
                                       body=compressed_pieces([events[0], 2.0] + events[1:], wbits))
    p = start(proxy, upstreams)
    resp = open_stream(p, chat("gpt-x", "Hello", stream=True))
    assert resp.status == 200
    assert resp.getheader("content-encoding") is None
    t0 = time.monotonic()
    assert resp.read1(65536) == events[0]
    assert time.monotonic() - t0 < 1.5, "the first event was held back until the pause ended"
    assert resp.read() == b"".join(events[1:])
    p.wait_log("Stream complete (model=gpt-x")
    stats = get_json(p, "/stats")
    assert (stats["remote"]["stream_input_tokens"], stats["remote"]["stream_output_tokens"]) == (3, 4)


# name, whether streamed, content-encoding, body as sent, what the 502 says
REFUSED = [
    ("br whole", False, "br", b"\x1b\x03\x00\xf8\xa5\x00", "compressed with br, which korvalin does not decode"),
    ("br streamed", True, "br", b"\x1b\x03\x00\xf8\xa5\x00", "compressed with br, which korvalin does not decode"),
    ("zstd whole", False, "zstd", b"\x28\xb5\x2f\xfd\x00", "compressed with zstd, which korvalin does not decode"),
    ("gzip twice over", False, "gzip, gzip", gzip.compress(gzip.compress(ANSWER)), "compressed 2 times over"),
    ("corrupt gzip whole", False, "gzip", gzip.compress(ANSWER)[:20] + b"\xff" * 40 + gzip.compress(ANSWER)[60:],
     "error decoding response body: the compressed data is corrupt"),
    ("text named gzip", False, "gzip", ANSWER, "error decoding response body: the compressed data is corrupt"),
    ("gzip cut short", False, "gzip", gzip.compress(ANSWER)[:-12],
     "error decoding response body: the compressed answer ended before its compressed data did"),
]


@pytest.mark.parametrize("name, streamed, coding, body, said", REFUSED, ids=[r[0] for r in REFUSED])
def test_answer_that_cannot_be_decoded_is_a_502(proxy, upstreams, name, streamed, coding, body, said):
    upstreams["default"].reply = Reply(headers={**(SSE if streamed else JSON), "content-encoding": coding},
                                       body=body)
    p = start(proxy, upstreams)
    status, hdrs, data = post(p, chat("gpt-x", "Hello", stream=streamed))
    assert status == 502
    error = json.loads(data)["error"]
    assert error["code"] == "UPSTREAM_ERROR"
    assert said in error["message"]
    assert ANSWER not in data
    assert "content-encoding" not in hdrs
    p.wait_log("korvalin::server: Stream connect failed" if streamed else "korvalin::server: Non-stream")


def test_corrupt_data_ends_a_started_stream_abnormally(proxy, upstreams):
    events = sse_events(["one", "two"])
    pieces = compressed_pieces(events)
    upstreams["default"].reply = Reply(headers={**SSE, "content-encoding": "gzip"},
                                       body=[pieces[0], 0.3, b"\xff" * 64] + pieces[1:])
    p = start(proxy, upstreams)
    resp = open_stream(p, chat("gpt-x", "Hello", stream=True))
    assert resp.status == 200
    with pytest.raises(http.client.IncompleteRead) as cut:
        resp.read()
    assert cut.value.partial == events[0]
    line = p.wait_log("Stream mid-response disconnect (model=gpt-x")
    assert "error decoding response body: the compressed data is corrupt" in line
    assert get_json(p, "/stats")["remote"]["stream_mid_errors"] == 1
