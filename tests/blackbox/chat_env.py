"""A korvalin wired to three fake upstreams: the local model, the default remote and a keyed remote."""
import http.client
import json

import pytest

from fake_upstream import FakeUpstream

SECRET_KEY = "sk-upstream-secret-123"
CLIENT_AUTH = "Bearer client-secret-456"
LOCAL_MODEL = "qwen2-vl-7b-instruct-q4_k_m"


def chat_config(local, default, keyed, timeout=5, extra=""):
    return f"""server:
  bind: "127.0.0.1:{{port}}"
  upstream_url: "{default.url}/v1"
  upstream_timeout_secs: {timeout}
llm:
  endpoint: "{local.url}/v1/chat/completions"
upstreams:
  - name: keyed
    url: "{keyed.url}/v1"
    api_key: "{SECRET_KEY}"
    user_agent: "korvalin-test/1"
    models: ["model-a"]
{extra}"""


def post(proxy, body, headers=None, path="/v1/chat/completions", timeout=15):
    """POST over HTTP/1.1; returns (status, headers with lower-case names, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=timeout)
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    h = {"content-type": "application/json"}
    h.update(headers or {})
    conn.request("POST", path, body=body, headers=h)
    resp = conn.getresponse()
    data = resp.read()
    hdrs = {k.lower(): v for k, v in resp.getheaders()}
    conn.close()
    return resp.status, hdrs, data


def get_json(proxy, path):
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=10)
    conn.request("GET", path)
    resp = conn.getresponse()
    data = json.loads(resp.read())
    conn.close()
    return data


def chat(model, text, **extra):
    body = {"model": model, "messages": [{"role": "user", "content": text}]}
    body.update(extra)
    return body


@pytest.fixture
def upstreams():
    ups = {"local": FakeUpstream(), "default": FakeUpstream(), "keyed": FakeUpstream()}
    yield ups
    for u in ups.values():
        u.close()
