#!/usr/bin/env python3
"""Builds an agent-sized request body: what a coding agent re-sends on every call, a long system
prompt, the tools it declares and many turns of code and prose, ending with a short question.

Usage: agent_body.py chat|messages BYTES OUT
  chat:     POST /v1/chat/completions, model gpt-x (the router sends it to the remote upstream)
  messages: POST /v1/messages, model claude-x, the system prompt and text parts as Anthropic's
            clients send them
The body is at least BYTES long, within one turn of it, and the same for the same arguments.
The last user message names none of the router's fast-route keywords, so the request goes
remote and every byte of it is forwarded.
"""
import json
import random
import sys

PROSE = [
    "The parser keeps one cursor over the buffer and never copies a token it has already seen.",
    "Each worker owns its connections; nothing on the hot path takes a lock.",
    "We agreed that an unknown member is kept as it came and written back after the named ones.",
    "Numbers are written in their shortest form, so 0.1 stays 0.1 and not 0.10000000149.",
    "Die Antwort enthält Umlaute, und naïve Kodierer verwechseln sie gern — das darf nicht sein.",
    "Keep the diff small: rename nothing that callers already depend on.",
    "The cache is warm after the first call; cold starts are rare in practice.",
    "Tabs in the source are kept\tas tabs, and \"quoted\" words keep their quotes.",
    "A path such as C:\\Users\\dev\\src\\main.cpp needs its backslashes escaped.",
    "Латиница и кириллица, 漢字 and emoji 🙂 must pass through unchanged.",
]

CODE = [
    '''#include <string>
#include <vector>

// Splits a line on commas, keeping empty fields.
std::vector<std::string> split(const std::string& line) {
\tstd::vector<std::string> out(1);
\tfor (char c : line) {
\t\tif (c == ',') out.emplace_back();
\t\telse out.back().push_back(c);
\t}
\treturn out;
}
''',
    '''def parse_header(line: str) -> tuple[str, str]:
    """Returns the name and value of "Name: value"."""
    name, _, value = line.partition(":")
    if not name or name != name.strip():
        raise ValueError(f"bad header name in {line!r}")
    return name.lower(), value.strip()
''',
    '''fn checksum(data: &[u8]) -> u32 {
    let mut sum: u32 = 0;
    for chunk in data.chunks(4) {
        let mut word = [0u8; 4];
        word[..chunk.len()].copy_from_slice(chunk);
        sum = sum.wrapping_add(u32::from_le_bytes(word));
    }
    sum ^ 0x5a5a_5a5a
}
''',
    '''const escapeHtml = (s) =>
  s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
   .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
console.log(escapeHtml('<a href="x">\\\\n</a>'));
''',
    '''SELECT u.id, u.name, COUNT(o.id) AS orders
FROM users u LEFT JOIN orders o ON o.user_id = u.id
WHERE u.created_at > '2024-01-01'
GROUP BY u.id, u.name
ORDER BY orders DESC;
''',
]

# The tools a coding agent declares on every call: name, description and a JSON schema each.
TOOLS = [
    ("read_file", "Reads a file of the repository and returns its text with line numbers.",
     {"path": ("string", "Path relative to the repository root"), "offset": ("integer", "First line, from 1"),
      "limit": ("integer", "Number of lines")}),
    ("edit_file", "Replaces one exact occurrence of old_text by new_text in a file.",
     {"path": ("string", "Path relative to the repository root"), "old_text": ("string", "Text to replace, exactly"),
      "new_text": ("string", "Replacement text")}),
    ("search", "Searches the repository for a regular expression and returns matching lines.",
     {"pattern": ("string", "A regular expression"), "glob": ("string", "Files to look in, e.g. src/**/*.cpp")}),
    ("shell", "Runs a command in the repository's root and returns its output and exit status.",
     {"command": ("string", "The command line"), "timeout_secs": ("integer", "Time limit")}),
]


def tool_schema(props):
    return {"type": "object", "properties": {k: {"type": t, "description": d} for k, (t, d) in props.items()},
            "required": list(props)[:1], "additionalProperties": False}


QUESTION = "Summarise what the parser changes mean for callers of the module, in two sentences."


def paragraph(rng, lines):
    return " ".join(rng.choice(PROSE) for _ in range(lines))


def turn_text(rng):
    parts = [paragraph(rng, rng.randint(2, 5))]
    for _ in range(rng.randint(1, 2)):
        parts.append("```\n" + rng.choice(CODE) + "```")
        parts.append(paragraph(rng, rng.randint(1, 3)))
    return "\n\n".join(parts)


def build(kind, size):
    rng = random.Random(size * 31 + (kind == "messages"))
    system = "You are a careful coding assistant working in the user's repository.\n\n"
    while len(system.encode()) < size * 3 // 10:
        system += paragraph(rng, 4) + "\n\n"
    turns = []
    used = len(system.encode()) + len(QUESTION) + 200

    def add(role, text):
        nonlocal used
        turns.append((role, text))
        used += len(text.encode()) + 40

    while used < size:
        add("user" if len(turns) % 2 == 0 else "assistant", turn_text(rng))
    if turns and turns[-1][0] == "user":
        add("assistant", paragraph(rng, 2))
    add("user", QUESTION)
    if kind == "chat":
        messages = [{"role": "system", "content": system}]
        messages += [{"role": r, "content": t} for r, t in turns]
        tools = [{"type": "function", "function": {"name": n, "description": d, "parameters": tool_schema(p)}}
                 for n, d, p in TOOLS]
        body = {"model": "gpt-x", "messages": messages, "tools": tools, "temperature": 0.2, "max_tokens": 1024,
                "stream": False}
    else:
        messages = [{"role": r, "content": [{"type": "text", "text": t}] if r == "user" else t} for r, t in turns]
        tools = [{"name": n, "description": d, "input_schema": tool_schema(p)} for n, d, p in TOOLS]
        body = {"model": "claude-x", "max_tokens": 1024, "system": system, "messages": messages, "tools": tools,
                "stream": False}
    return json.dumps(body, ensure_ascii=False, separators=(",", ":"))


def main():
    kind, size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind not in ("chat", "messages"):
        sys.exit("kind is chat or messages")
    with open(out, "w", encoding="utf-8") as f:
        f.write(build(kind, size))


if __name__ == "__main__":
    main()
