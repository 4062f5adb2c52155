"""llm.aliases: other model names answered by the local model on every API, sent under llm.model
unless llm.keep_model_name; every other name keeps its remote upstream."""
import json

import pytest

from chat_env import CLIENT_AUTH, LOCAL_MODEL, chat, chat_config, get_json, post
from fake_upstream import Reply

ALIASES = """  aliases: ["claude-*-haiku-*", "gpt-*-nano"]
"""


def config(upstreams, keep=False):
    text = chat_config(upstreams["local"], upstreams["default"], upstreams["keyed"])
    extra = ALIASES + ("  keep_model_name: true\n" if keep else "")
    return text.replace('/v1/chat/completions"\n', '/v1/chat/completions"\n' + extra, 1)


CHAT_ANSWER = b'{"choices":[{"message":{"role":"assistant","content":"ok"}}],"usage":{"prompt_tokens":3,"completion_tokens":2}}'


@pytest.mark.parametrize("model,local", [
    ("gpt-4.1-nano", True),
    ("gpt-5-nano", True),
    ("gpt-4.1-nano-2025-04-14", False),  # the whole name must match
    ("gpt-4.1", False),
])
def test_chat_alias_goes_local_under_llm_model(proxy, upstreams, model, local):
    for name in ("local", "default"):
        upstreams[name].reply = Reply(body=CHAT_ANSWER)
    p = proxy(config(upstreams))
    status, _, _ = post(p, chat(model, "Explain the design of a hash map"), headers={"authorization": CLIENT_AUTH})
    assert status == 200
    hit, missed = ("local", "default") if local else ("default", "local")
    assert len(upstreams[hit].requests) == 1 and not upstreams[missed].requests
    sent = upstreams[hit].requests[0]
    if local:
        assert sent.json()["model"] == LOCAL_MODEL
        assert "authorization" not in sent.headers
        stats = get_json(p, "/stats")
        assert stats["llm"]["requests"] == 1 and stats["per_model"][LOCAL_MODEL]["requests"] == 1
        assert stats["remote"]["requests"] == 0
    else:
        assert sent.json()["model"] == model


def test_forwarded_api_alias_renames_only_the_model(proxy, upstreams):
    upstreams["local"].reply = Reply(body=b'{"data":[],"usage":{"prompt_tokens":4,"total_tokens":4}}')
    p = proxy(config(upstreams))
    body = b'{"input": "caf\\u00e9",  "model" : "gpt-4o-nano", "encoding_format":"float"}'
    status, _, _ = post(p, body, path="/v1/embeddings")
    assert status == 200
    (sent,) = upstreams["local"].requests
    assert sent.path == "/v1/embeddings"
    assert sent.body == body.replace(b'"gpt-4o-nano"', json.dumps(LOCAL_MODEL).encode())
    assert get_json(p, "/stats")["llm"]["input_tokens"] == 4


def test_keep_model_name_sends_the_clients_name(proxy, upstreams):
    upstreams["local"].reply = Reply(body=CHAT_ANSWER)
    p = proxy(config(upstreams, keep=True))
    body = b'{"model":"gpt-4.1-nano","input":"x"}'
    assert post(p, chat("gpt-4.1-nano", "hi"))[0] == 200
    assert post(p, body, path="/v1/responses")[0] == 200
    chat_sent, responses_sent = upstreams["local"].requests
    assert chat_sent.json()["model"] == "gpt-4.1-nano"
    # A Responses call reaches the local model as a chat completion call, under the same name.
    assert responses_sent.path == "/v1/chat/completions"
    assert responses_sent.json()["model"] == "gpt-4.1-nano"
    # Counted as the local model whatever the name sent.
    assert get_json(p, "/stats")["per_model"][LOCAL_MODEL]["requests"] == 2
