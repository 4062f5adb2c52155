// The official openai client pointed at korvalin as its base URL, with a fake upstream behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import OpenAI from 'openai';

const BIN = process.env.KORVALIN_BIN ?? path.resolve('../../build/korvalin');
const seen = [];
let upstream, proxy, proxyPort, client;

function completion() {
  return {
    id: 'chatcmpl-1', object: 'chat.completion', created: 1, model: 'gpt-x',
    choices: [{ index: 0, message: { role: 'assistant', content: 'hi there' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 11, completion_tokens: 2, total_tokens: 13 },
  };
}

function chunk(delta, usage) {
  return `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', created: 1, model: 'gpt-x',
    choices: usage ? [] : [{ index: 0, delta, finish_reason: null }], ...(usage ? { usage } : {}) })}\n\n`;
}

const sse = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;

// The other APIs' answers, each reporting 5 input and 3 output tokens (embeddings: input only).
function answerApi(url, body, res) {
  const usage = { input_tokens: 5, output_tokens: 3, total_tokens: 8 };
  const response = { id: 'resp_1', object: 'response', created_at: 1, model: body.model, status: 'completed',
    output: [{ type: 'message', id: 'm1', role: 'assistant', status: 'completed',
      content: [{ type: 'output_text', text: 'hi', annotations: [] }] }], usage };
  if (url === '/v1/responses' && body.stream) {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.write(sse('response.created', { response: { ...response, status: 'in_progress', usage: null } }));
    res.write(sse('response.output_text.delta', { item_id: 'm1', output_index: 0, content_index: 0, delta: 'hi' }));
    res.end(sse('response.completed', { response }));
    return;
  }
  if (url === '/v1/completions' && body.stream) {
    const part = (extra) => `data: ${JSON.stringify({ id: 'c', object: 'text_completion', created: 1, model: body.model, ...extra })}\n\n`;
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.write(part({ choices: [{ index: 0, text: 'Hel', finish_reason: null }] }));
    res.write(part({ choices: [{ index: 0, text: 'lo', finish_reason: 'stop' }] }));
    res.write(part({ choices: [], usage: { prompt_tokens: 5, completion_tokens: 3, total_tokens: 8 } }));
    res.end('data: [DONE]\n\n');
    return;
  }
  const answers = {
    '/v1/responses': response,
    '/v1/embeddings': { object: 'list', model: body.model, data: [{ object: 'embedding', index: 0, embedding: [0.5, -0.25] }],
      usage: { prompt_tokens: 5, total_tokens: 5 } },
  };
  res.writeHead(answers[url] ? 200 : 404, { 'content-type': 'application/json' });
  res.end(JSON.stringify(answers[url] ?? { error: { message: `no ${url}` } }));
}

async function modelStats(model) {
  const stats = await (await fetch(`http://127.0.0.1:${proxyPort}/stats`)).json();
  return stats.per_model[model];
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function waitListening(port) {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('korvalin did not start');
}

before(async () => {
  upstream = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const parsed = JSON.parse(body);
      seen.push({ url: req.url, headers: req.headers, body: parsed });
      if (req.url !== '/v1/chat/completions') return answerApi(req.url, parsed, res);
      if (parsed.model === 'rate-limited') {
        // The first call is refused with a retry hint, the next one answered.
        const calls = seen.filter((r) => r.body.model === 'rate-limited').length;
        if (calls === 1) {
          res.writeHead(429, { 'content-type': 'application/json', 'retry-after': '1', 'x-request-id': 'req-429' });
          res.end(JSON.stringify({ error: { message: 'slow down', type: 'rate_limit_error' } }));
          return;
        }
      }
      if (parsed.model === 'final-refusal') {
        res.writeHead(429, { 'content-type': 'application/json', 'x-should-retry': 'false' });
        res.end(JSON.stringify({ error: { message: 'quota gone', type: 'insufficient_quota' } }));
        return;
      }
      if (parsed.model === 'broken') {
        res.writeHead(500, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'upstream exploded', type: 'server_error' } }));
        return;
      }
      if (!parsed.stream) {
        res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': 'req-42' });
        res.end(JSON.stringify(completion()));
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(chunk({ role: 'assistant', content: 'Hel' }));
      res.write(chunk({ content: 'lo' }));
      res.write(chunk(null, { prompt_tokens: 9, completion_tokens: 2, total_tokens: 11 }));
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((r) => upstream.listen(0, '127.0.0.1', r));
  proxyPort = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvalin-node-'));
  const config = `server:\n  bind: "127.0.0.1:${proxyPort}"\n  upstream_url: "http://127.0.0.1:${upstream.address().port}/v1"\n`;
  fs.writeFileSync(path.join(dir, 'korvalin.yaml'), config);
  proxy = spawn(BIN, [], { cwd: dir, env: { ...process.env, NO_COLOR: '1' }, stdio: 'ignore' });
  await waitListening(proxyPort);
  client = new OpenAI({ baseURL: `http://127.0.0.1:${proxyPort}/v1`, apiKey: 'client-key', maxRetries: 0 });
});

after(() => {
  proxy?.kill('SIGKILL');
  upstream?.close();
});

test('non-streamed completion with usage and request id', async () => {
  const { data, response } = await client.chat.completions
    .create({ model: 'gpt-x', messages: [{ role: 'user', content: 'Hello' }] })
    .withResponse();
  assert.equal(data.choices[0].message.content, 'hi there');
  assert.equal(data.usage.total_tokens, 13);
  assert.equal(response.headers.get('x-korvalin-request-id'), 'req-42');
  assert.equal(data._request_id, 'req-42');  // the upstream's own header, as the SDK reads it
  const last = seen.at(-1);
  assert.equal(last.headers.authorization, 'Bearer client-key');
  assert.equal(last.body.model, 'gpt-x');
});

test('streamed completion yields every delta and the final usage chunk', async () => {
  const stream = await client.chat.completions.create({
    model: 'gpt-x', messages: [{ role: 'user', content: 'Hello' }], stream: true,
  });
  let text = '';
  let usage = null;
  for await (const part of stream) {
    text += part.choices[0]?.delta?.content ?? '';
    if (part.usage) usage = part.usage;
  }
  assert.equal(text, 'Hello');
  assert.deepEqual(usage, { prompt_tokens: 9, completion_tokens: 2, total_tokens: 11 });
  assert.deepEqual(seen.at(-1).body.stream_options, { include_usage: true });

  const stats = await (await fetch(`http://127.0.0.1:${proxyPort}/stats`)).json();
  assert.equal(stats.remote.stream_requests, 1);
  assert.equal(stats.remote.stream_input_tokens, 9);
  assert.equal(stats.remote.stream_output_tokens, 2);
});

test('an upstream error reaches the client as an APIError with its status', async () => {
  await assert.rejects(
    client.chat.completions.create({ model: 'broken', messages: [{ role: 'user', content: 'Hello' }] }),
    (err) => err instanceof OpenAI.APIError && err.status === 500 && /upstream exploded/.test(err.message),
  );
});

// The upstream's retry hints reach the SDK, which acts on them as it would talking to the API.
test('retry-after from the upstream is honoured by the client', async () => {
  const retrying = new OpenAI({ baseURL: `http://127.0.0.1:${proxyPort}/v1`, apiKey: 'client-key', maxRetries: 2 });
  const start = performance.now();
  const r = await retrying.chat.completions.create({ model: 'rate-limited', messages: [{ role: 'user', content: 'Hi' }] });
  const waited = performance.now() - start;
  assert.equal(r.choices[0].message.content, 'hi there');
  assert.equal(seen.filter((q) => q.body.model === 'rate-limited').length, 2);
  // Without the hint the SDK's first back-off is about half a second.
  assert.ok(waited >= 950, `retried after ${waited} ms`);
});

test('x-should-retry: false from the upstream stops the client retrying', async () => {
  const retrying = new OpenAI({ baseURL: `http://127.0.0.1:${proxyPort}/v1`, apiKey: 'client-key', maxRetries: 2 });
  await assert.rejects(
    retrying.chat.completions.create({ model: 'final-refusal', messages: [{ role: 'user', content: 'Hi' }] }),
    (err) => err instanceof OpenAI.APIError && err.status === 429,
  );
  assert.equal(seen.filter((q) => q.body.model === 'final-refusal').length, 1);
});

test('models are listed through the client', async () => {
  const models = [];
  for await (const m of client.models.list()) models.push(m.id);
  assert.deepEqual(models, ['qwen2-vl-7b-instruct-q4_k_m']);
});

// The other APIs through the same client: each reaches the upstream at its own path, with the
// client's key and its body as sent, and counts in /stats. One model per case keeps the counts apart.
const apiCases = [
  { name: 'responses.create', path: '/v1/responses', usage: [5, 3], stream: false,
    call: (model) => client.responses.create({ model, input: 'Hello', reasoning: { effort: 'low' }, store: false }),
    check: (r) => assert.equal(r.output_text, 'hi') },
  { name: 'responses.create streamed', path: '/v1/responses', usage: [5, 3], stream: true,
    call: async (model) => {
      const events = [];
      for await (const e of await client.responses.create({ model, input: [{ role: 'user', content: 'Hello' }], stream: true })) {
        events.push(e.type);
      }
      return events;
    },
    check: (events) => assert.deepEqual(events, ['response.created', 'response.output_text.delta', 'response.completed']) },
  { name: 'embeddings.create', path: '/v1/embeddings', usage: [5, 0], stream: false,
    call: (model) => client.embeddings.create({ model, input: ['a', 'b'], encoding_format: 'float' }),
    check: (r) => assert.deepEqual(r.data[0].embedding, [0.5, -0.25]) },
  { name: 'completions.create streamed with usage', path: '/v1/completions', usage: [5, 3], stream: true,
    call: async (model) => {
      let text = '';
      let usage = null;
      for await (const part of await client.completions.create({ model, prompt: 'Hel', stream: true })) {
        text += part.choices[0]?.text ?? '';
        if (part.usage) usage = part.usage;
      }
      return { text, usage };
    },
    check: (r) => {
      assert.equal(r.text, 'Hello');
      assert.equal(r.usage.total_tokens, 8);
      assert.deepEqual(seen.at(-1).body.stream_options, { include_usage: true });
    } },
];

for (const [i, c] of apiCases.entries()) {
  test(`${c.name} goes to ${c.path} and counts its usage`, async () => {
    const model = `api-model-${i}`;
    c.check(await c.call(model));
    const last = seen.at(-1);
    assert.equal(last.url, c.path);
    assert.equal(last.headers.authorization, 'Bearer client-key');
    assert.equal(last.body.model, model);
    const stats = await modelStats(model);
    assert.equal(stats.input_tokens, c.usage[0]);
    assert.equal(stats.output_tokens, c.usage[1]);
    assert.equal(stats.stream_requests, c.stream ? 1 : 0);
  });
}
