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
      seen.push({ headers: req.headers, body: parsed });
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

test('models are listed through the client', async () => {
  const models = [];
  for await (const m of client.models.list()) models.push(m.id);
  assert.deepEqual(models, ['qwen2-vl-7b-instruct-q4_k_m']);
});
