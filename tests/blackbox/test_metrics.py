"""GET /metrics read as Prometheus text by the exposition format's rules, what requests move in it
(counts, time to first token of a paced stream, bounded model labels), and the access log."""
import http.client
import json
import math
import random
import re
import time

from chat_env import LOCAL_MODEL, chat, chat_config, post
from fake_upstream import Reply, completion, sse_events
from harness import free_port

NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
SUFFIXES = {"histogram": ("_bucket", "_sum", "_count"), "summary": ("_sum", "_count", "")}


def unescape(text, escapes):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in escapes:
            out.append(escapes[text[i + 1]])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def parse_labels(text, i):
    """Parses `{name="value",...}` from text[i] == '{'; returns (labels, index after '}')."""
    labels, i = {}, i + 1
    while text[i] != "}":
        m = LABEL_NAME.match(text, i)
        assert m, f"bad label name at {text[i:]!r}"
        name, i = m.group(), m.end()
        assert text[i:i + 2] == '="', f"no value for label {name} in {text!r}"
        i += 2
        raw = []
        while text[i] != '"':
            if text[i] == "\\":
                raw.append(text[i:i + 2])
                i += 2
            else:
                raw.append(text[i])
                i += 1
        assert name not in labels, f"label {name} twice in {text!r}"
        labels[name] = unescape("".join(raw), {"\\": "\\", '"': '"', "n": "\n"})
        i += 1
        if text[i] == ",":
            i += 1
    return labels, i + 1


def parse_exposition(text):
    """Families by name: {"type", "help", "samples": [(sample name, labels, value)]}; asserts the
    format's rules on the way: HELP and TYPE before a family's samples, names that belong to their
    family, values that are numbers, and for histograms cumulative buckets ending in +Inf == _count."""
    assert text.endswith("\n")
    families, current = {}, None
    for line in text.splitlines():
        if not line.strip():
            continue
        if line.startswith("#"):
            parts = line.split(" ", 3)
            if len(parts) >= 3 and parts[1] in ("HELP", "TYPE"):
                name = parts[2]
                assert NAME.fullmatch(name), name
                fam = families.setdefault(name, {"type": "untyped", "help": None, "samples": []})
                assert not fam["samples"], f"{parts[1]} of {name} after its samples"
                if parts[1] == "HELP":
                    fam["help"] = unescape(parts[3] if len(parts) > 3 else "", {"\\": "\\", "n": "\n"})
                else:
                    assert parts[3] in ("counter", "gauge", "histogram", "summary", "untyped"), line
                    fam["type"] = parts[3]
                current = name
            continue
        m = NAME.match(line)
        assert m, f"bad sample line {line!r}"
        name, i = m.group(), m.end()
        labels = {}
        if i < len(line) and line[i] == "{":
            labels, i = parse_labels(line, i)
        fields = line[i:].split()
        assert 1 <= len(fields) <= 2, f"bad sample line {line!r}"
        value = float(fields[0])  # accepts NaN, +Inf, -Inf as the format writes them
        fam = families[current]
        assert name == current or name in (current + s for s in SUFFIXES.get(fam["type"], ())), \
            f"sample {name} inside family {current}"
        fam["samples"].append((name, labels, value))
    for name, fam in families.items():
        assert fam["help"], f"{name} has no help"
        if fam["type"] == "histogram":
            check_histogram(name, fam["samples"])
    return families


def check_histogram(name, samples):
    series = {}
    for sample_name, labels, value in samples:
        key = tuple(sorted((k, v) for k, v in labels.items() if k != "le"))
        s = series.setdefault(key, {"buckets": [], "sum": None, "count": None})
        if sample_name.endswith("_bucket"):
            s["buckets"].append((float(labels["le"]), value))
        elif sample_name.endswith("_sum"):
            s["sum"] = value
        else:
            s["count"] = value
    for key, s in series.items():
        assert s["sum"] is not None and s["count"] is not None, f"{name}{key}: no _sum or _count"
        bounds = [b for b, _ in s["buckets"]]
        assert bounds == sorted(bounds) and bounds[-1] == math.inf, f"{name}{key}: buckets {bounds}"
        counts = [c for _, c in s["buckets"]]
        assert all(a <= b for a, b in zip(counts, counts[1:])), f"{name}{key}: not cumulative {counts}"
        assert counts[-1] == s["count"], f"{name}{key}: +Inf bucket {counts[-1]} != count {s['count']}"


class Scrape:
    def __init__(self, proxy):
        conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10)
        conn.request("GET", "/metrics", headers={"Host": "localhost"})
        resp = conn.getresponse()
        self.status = resp.status
        self.content_type = resp.getheader("content-type")
        self.families = parse_exposition(resp.read().decode())
        conn.close()

    def value(self, sample_name, **labels):
        """The sample's value; 0 for a series not exposed yet (a family shows once it has one)."""
        found = [v for f in self.families.values() for n, l, v in f["samples"] if n == sample_name and l == labels]
        assert len(found) <= 1
        return found[0] if found else 0.0

    def label_values(self, family, label):
        return {l[label] for _, l, _ in self.families[family]["samples"] if label in l}


def requests(endpoint, route, upstream, status_class):
    return {"endpoint": endpoint, "route": route, "upstream": upstream, "status_class": status_class}


def get(proxy, path):
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10)
    conn.request("GET", path, headers={"Host": "localhost"})
    status = conn.getresponse().status
    conn.close()
    return status


def start(proxy, upstreams, extra=""):
    return proxy(chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"], extra=extra))


def test_exposition_parses_and_counts_move_by_exactly_the_requests_made(proxy, upstreams):
    for u in upstreams.values():
        u.reply = Reply(body=completion(10, 5))
    p = start(proxy, upstreams)
    before = Scrape(p)
    assert before.status == 200
    assert before.content_type == "text/plain; version=0.0.4; charset=utf-8"
    assert before.value("korvalin_client_connections") >= 1  # the scrape's own connection

    for _ in range(2):
        assert post(p, chat("gpt-x", "Hello"), {"Host": "localhost"})[0] == 200
    assert post(p, chat("model-a", "Hello"), {"Host": "localhost"})[0] == 200
    assert post(p, chat(LOCAL_MODEL, "Hello"), {"Host": "localhost"})[0] == 200
    # A forwarded API counts under its own endpoint, with its usage.
    assert post(p, {"model": "model-a", "input": [1, 2, 3]}, {"Host": "localhost"}, path="/v1/embeddings")[0] == 200
    assert get(p, "/health") == 200
    assert get(p, "/nowhere") == 404
    after = Scrape(p)

    types = {n: f["type"] for n, f in after.families.items()}
    for name, kind in [("korvalin_requests_total", "counter"), ("korvalin_upstream_failures_total", "counter"),
                       ("korvalin_request_duration_seconds", "histogram"),
                       ("korvalin_time_to_first_byte_seconds", "histogram"), ("korvalin_tokens_total", "counter"),
                       ("gen_ai_client_token_usage", "histogram"), ("korvalin_streams_in_flight", "gauge"),
                       ("korvalin_client_connections", "gauge"), ("korvalin_upstream_connections", "gauge")]:
        assert types.get(name) == kind, name

    def moved(name, **labels):
        return after.value(name, **labels) - before.value(name, **labels)

    assert moved("korvalin_requests_total", **requests("chat_completions", "remote", "default", "2xx")) == 2
    assert moved("korvalin_requests_total", **requests("chat_completions", "remote", "keyed", "2xx")) == 1
    assert moved("korvalin_requests_total", **requests("chat_completions", "local", "local", "2xx")) == 1
    assert moved("korvalin_requests_total", **requests("embeddings", "remote", "keyed", "2xx")) == 1
    assert moved("korvalin_requests_total", **requests("health", "none", "none", "2xx")) == 1
    assert moved("korvalin_requests_total", **requests("other", "none", "none", "4xx")) == 1
    assert moved("korvalin_requests_total", **requests("metrics", "none", "none", "2xx")) == 1  # the first scrape
    def total(scrape):
        family = scrape.families.get("korvalin_requests_total", {"samples": []})
        return sum(v for _, _, v in family["samples"])
    assert total(after) - total(before) == 8

    remote = {"endpoint": "chat_completions", "route": "remote"}
    assert moved("korvalin_request_duration_seconds_count", **remote) == 3
    assert moved("korvalin_time_to_first_byte_seconds_count", **remote) == 3
    assert moved("korvalin_request_duration_seconds_count", endpoint="health", route="none") == 1
    assert moved("korvalin_tokens_total", route="remote", model="other", type="input") == 20  # gpt-x is not configured
    assert moved("korvalin_tokens_total", route="remote", model="model-a", type="output") == 10  # chat + embeddings
    assert moved("korvalin_tokens_total", route="local", model=LOCAL_MODEL, type="input") == 10
    assert moved("gen_ai_client_token_usage_count", gen_ai_operation_name="chat", gen_ai_request_model="other",
                 gen_ai_token_type="input") == 2
    assert moved("gen_ai_client_token_usage_count", gen_ai_operation_name="embeddings", gen_ai_request_model="model-a",
                 gen_ai_token_type="input") == 1
    assert sum(after.value("korvalin_upstream_failures_total", kind=k)
               for k in ("connect", "timeout", "body", "decode", "http_status")) == 0


def test_paced_stream_records_time_to_first_token_of_at_least_the_pause(proxy, upstreams):
    pause = 0.3
    upstreams["default"].reply = Reply(headers={"content-type": "text/event-stream"},
                                       body=[pause] + sse_events(["Hi", " there"], usage=(3, 4)))
    p = start(proxy, upstreams)
    before = Scrape(p)
    status, _, _ = post(p, chat("gpt-x", "Hello", stream=True), {"Host": "localhost"})
    assert status == 200
    after = Scrape(p)
    labels = {"endpoint": "chat_completions", "route": "remote"}
    assert after.value("korvalin_time_to_first_byte_seconds_count", **labels) - \
        before.value("korvalin_time_to_first_byte_seconds_count", **labels) == 1
    ttfb = after.value("korvalin_time_to_first_byte_seconds_sum", **labels) - \
        before.value("korvalin_time_to_first_byte_seconds_sum", **labels)
    assert ttfb >= pause
    # Below the pause's bucket nothing moved.
    assert after.value("korvalin_time_to_first_byte_seconds_bucket", le="0.25", **labels) == \
        before.value("korvalin_time_to_first_byte_seconds_bucket", le="0.25", **labels)
    duration = after.value("korvalin_request_duration_seconds_sum", **labels) - \
        before.value("korvalin_request_duration_seconds_sum", **labels)
    assert duration >= ttfb
    assert after.value("korvalin_tokens_total", route="remote", model="other", type="output") == 4
    assert after.value("korvalin_streams_in_flight") == 0


def test_client_leaving_mid_stream_is_counted_once_and_ends_its_stream(proxy, upstreams):
    events = sse_events(["Hi"], usage=None, done=False)
    upstreams["default"].reply = Reply(headers={"content-type": "text/event-stream"}, body=events + [5.0])
    p = start(proxy, upstreams)
    conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=10)
    conn.request("POST", "/v1/chat/completions", body=json.dumps(chat("gpt-x", "Hello", stream=True)),
                 headers={"Host": "localhost", "content-type": "application/json"})
    resp = conn.getresponse()
    assert resp.status == 200 and resp.read1(65536).startswith(b"data: ")
    assert Scrape(p).value("korvalin_streams_in_flight") == 1
    conn.close()  # mid-stream, while the upstream pauses
    labels = requests("chat_completions", "remote", "default", "2xx")
    deadline = time.monotonic() + 5
    while Scrape(p).value("korvalin_requests_total", **labels) == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    s = Scrape(p)
    assert s.value("korvalin_requests_total", **labels) == 1
    assert s.value("korvalin_streams_in_flight") == 0
    assert s.value("korvalin_time_to_first_byte_seconds_count", endpoint="chat_completions", route="remote") == 1


def test_model_label_stays_bounded_under_random_model_names(proxy, upstreams):
    upstreams["default"].reply = Reply(body=completion(1, 1))
    p = start(proxy, upstreams)
    rng = random.Random(7)
    for _ in range(50):
        name = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789-") for _ in range(12))
        assert post(p, chat(name, "Hello"), {"Host": "localhost"})[0] == 200
    s = Scrape(p)
    configured = {"model-a", LOCAL_MODEL, "other"}
    assert s.label_values("korvalin_tokens_total", "model") <= configured
    assert s.label_values("gen_ai_client_token_usage", "gen_ai_request_model") <= configured
    assert s.value("korvalin_tokens_total", route="remote", model="other", type="input") == 50
    assert s.value("korvalin_requests_total", **requests("chat_completions", "remote", "default", "2xx")) == 50


ACCESS = re.compile(r' korvalin::access: (.*)$')
FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')


def access_fields(line):
    fields = {}
    for key, value in FIELD.findall(ACCESS.search(line).group(1)):
        fields[key] = unescape(value[1:-1], {"\\": "\\", '"': '"'}) if value.startswith('"') else value
    return fields


def test_access_log_lines_for_local_remote_and_failed_requests(proxy, upstreams):
    upstreams["local"].reply = Reply(body=completion(10, 5))
    upstreams["keyed"].reply = Reply(headers={"content-type": "application/json", "x-request-id": "req-77"},
                                     body=completion(7, 3))
    dead = f"http://127.0.0.1:{free_port()}"  # nothing listens there: the call cannot connect
    cfg = chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"],
                      extra="logging:\n  access_log: true\n").replace(upstreams["default"].url, dead)
    p = proxy(cfg)
    assert post(p, chat(LOCAL_MODEL, "Hello"), {"Host": "localhost"})[0] == 200
    assert post(p, chat("model-a", "Hello"), {"Host": "localhost"})[0] == 200
    assert post(p, chat("gpt-x", "Hello"), {"Host": "localhost"})[0] == 502
    lines = []
    for model in (LOCAL_MODEL, "model-a", "gpt-x"):
        lines.append(access_fields(p.wait_log(f'korvalin::access: method="POST" path="/v1/chat/completions" '
                                              f'model="{model}"')))
    local, remote, failed = lines
    assert (local["route"], local["upstream"], local["status"]) == ("local", "local", "200")
    assert (local["input_tokens"], local["output_tokens"]) == ("10", "5")
    assert (remote["route"], remote["upstream"], remote["status"]) == ("remote", "keyed", "200")
    assert (remote["input_tokens"], remote["output_tokens"], remote["request_id"]) == ("7", "3", "req-77")
    assert (failed["route"], failed["upstream"], failed["status"]) == ("remote", "default", "502")
    assert (failed["input_tokens"], failed["output_tokens"], failed["request_id"]) == ("-", "-", "-")
    for f in lines:
        assert set(f) == {"method", "path", "model", "route", "upstream", "status", "duration_ms", "ttfb_ms",
                          "input_tokens", "output_tokens", "request_id", "client"}
        assert re.fullmatch(r"127\.0\.0\.1:\d+", f["client"])
        assert float(f["duration_ms"]) >= float(f["ttfb_ms"]) >= 0
    assert len([line for line in p.log_lines() if "korvalin::access" in line]) == 3
    assert "sk-upstream-secret" not in p.stdout()


def test_no_access_log_unless_asked(proxy, upstreams):
    p = start(proxy, upstreams)
    assert post(p, chat("gpt-x", "Hello"), {"Host": "localhost"})[0] == 200
    assert get(p, "/health") == 200
    # Lines are written in order: once the next request's line is out, an access line would be too.
    assert post(p, chat("model-a", "Hello"), {"Host": "localhost"})[0] == 200
    p.wait_log("Non-stream complete (model=model-a")
    assert all("korvalin::access" not in line for line in p.log_lines())
