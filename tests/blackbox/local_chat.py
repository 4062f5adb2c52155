"""A fake local chat completions server's answers, whole and streamed, with text or one tool call,
and readers of the event streams korvalin translates them into."""
import json

from fake_upstream import Reply

SSE = {"content-type": "text/event-stream"}


def chat_answer(text=None, tool=None, usage=(12, 5), finish=None):
    """A whole chat completion: `text`, or a call of `tool` = (name, arguments text)."""
    message = {"role": "assistant", "content": text}
    if tool:
        message["tool_calls"] = [{"id": "call_1", "type": "function",
                                  "function": {"name": tool[0], "arguments": tool[1]}}]
    body = {"id": "chatcmpl-1", "object": "chat.completion", "created": 1, "model": "local",
            "choices": [{"index": 0, "message": message,
                         "finish_reason": finish or ("tool_calls" if tool else "stop")}]}
    if usage:
        body["usage"] = {"prompt_tokens": usage[0], "completion_tokens": usage[1],
                         "total_tokens": usage[0] + usage[1]}
    return json.dumps(body).encode()


def data(obj) -> bytes:
    return b"data: " + json.dumps(obj).encode() + b"\n\n"


def delta_chunk(delta, finish=None):
    return data({"object": "chat.completion.chunk", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})


def chat_stream(texts=(), tool=None, usage=(12, 5), done=True):
    """A chat completion stream: `texts` as content pieces, or `tool` = (name, [argument pieces])."""
    chunks = [delta_chunk({"role": "assistant", "content": ""})]
    for t in texts:
        chunks.append(delta_chunk({"content": t}))
    if tool:
        name, pieces = tool
        chunks.append(delta_chunk({"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                                                   "function": {"name": name, "arguments": ""}}]}))
        for piece in pieces:
            chunks.append(delta_chunk({"tool_calls": [{"index": 0, "function": {"arguments": piece}}]}))
    chunks.append(delta_chunk({}, "tool_calls" if tool else "stop"))
    if usage:
        chunks.append(data({"object": "chat.completion.chunk", "choices": [],
                            "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1],
                                      "total_tokens": usage[0] + usage[1]}}))
    if done:
        chunks.append(b"data: [DONE]\n\n")
    return chunks


def weather_model(request):
    """Calls get_weather first; once the conversation holds its result, answers with text."""
    body = request.json()
    answered = any(m.get("role") == "tool" for m in body.get("messages", []))
    if body.get("stream"):
        if answered:
            return Reply(headers=SSE, body=chat_stream(["It is ", "sunny."]))
        return Reply(headers=SSE, body=chat_stream(tool=("get_weather", ['{"city":', ' "Paris"}'])))
    if answered:
        return Reply(body=chat_answer("It is sunny."))
    return Reply(body=chat_answer(tool=("get_weather", '{"city": "Paris"}')))


def events(raw: bytes):
    """(event name or None, parsed data) for each event of an event stream."""
    out = []
    for block in raw.decode().split("\n\n"):
        if not block.strip():
            continue
        name, payload = None, []
        for line in block.split("\n"):
            if line.startswith("event:"):
                name = line[6:].strip()
            elif line.startswith("data:"):
                payload.append(line[5:].strip())
        out.append((name, json.loads("\n".join(payload))))
    return out
