// The official Anthropic and OpenAI clients talking Messages and Responses to korvalin, which has
// the local model answer them through a fake local chat completions server: each call with one
// tool round trip, whole and streamed, every event parsed by the SDK itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

const BIN = process.env.KORVALIN_BIN ?? path.resolve('../../build/korvalin');
const LOCAL_MODEL = 'qwen2-vl-7b-instruct-q4_k_m';
const seen = [];
let local, proxy, proxyPort, anthropic, openai;

const chunk = (delta, finish = null) =>
  `data: ${JSON.stringify({ object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
const usageChunk = `data: ${JSON.stringify({ object: 'chat.completion.chunk', choices: [],
  usage: { prompt_tokens: 12, completion_tokens: 5, total_tokens: 17 } })}\n\n`;

// Calls get_weather until the conversation holds its result, then answers in text; the arguments
// come in two pieces when streamed.
function answerChat(body, res) {
  if (JSON.stringify(body.messages).includes('break')) {
    // A local server that breaks off mid-stream with something that is no chat chunk.
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.write(chunk({ role: 'assistant', content: 'Hel' }));
    res.end('data: <html>502 Bad Gateway</html>\n\n');
    return;
  }
  const answered = body.messages.some((m) => m.role === 'tool');
  if (body.stream) {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.write(chunk({ role: 'assistant', content: '' }));
    if (answered) {
      res.write(chunk({ content: 'It is ' }));
      res.write(chunk({ content: 'sunny.' }));
    } else {
      res.write(chunk({ tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '' } }] }));
      res.write(chunk({ tool_calls: [{ index: 0, function: { arguments: '{"city":' } }] }));
      res.write(chunk({ tool_calls: [{ index: 0, function: { arguments: ' "Paris"}' } }] }));
    }
    res.write(chunk({}, answered ? 'stop' : 'tool_calls'));
    res.write(usageChunk);
    res.end('data: [DONE]\n\n');
    return;
  }
  const message = answered
    ? { role: 'assistant', content: 'It is sunny.' }
    : { role: 'assistant', content: null,
        tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city": "Paris"}' } }] };
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ id: 'chatcmpl-1', object: 'chat.completion', created: 1, model: 'local',
    choices: [{ index: 0, message, finish_reason: answered ? 'stop' : 'tool_calls' }],
    usage: { prompt_tokens: 12, completion_tokens: 5, total_tokens: 17 } }));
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
  local = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const parsed = JSON.parse(body);
      seen.push({ url: req.url, body: parsed });
      if (req.url !== '/v1/chat/completions') {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `no ${req.url} here` } }));
        return;
      }
      answerChat(parsed, res);
    });
  });
  await new Promise((r) => local.listen(0, '127.0.0.1', r));
  proxyPort = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvalin-node-'));
  // The remote upstream is a port nobody listens on: every call here must stay local.
  const config = `server:\n  bind: "127.0.0.1:${proxyPort}"\n  upstream_url: "http://127.0.0.1:9/v1"\n` +
    `llm:\n  endpoint: "http://127.0.0.1:${local.address().port}/v1/chat/completions"\n` +
    `  aliases: ["claude-*haiku-*", "gpt-*-nano"]\n`;
  fs.writeFileSync(path.join(dir, 'korvalin.yaml'), config);
  proxy = spawn(BIN, [], { cwd: dir, env: { ...process.env, NO_COLOR: '1' }, stdio: 'ignore' });
  await waitListening(proxyPort);
  anthropic = new Anthropic({ baseURL: `http://127.0.0.1:${proxyPort}`, apiKey: 'client-key', maxRetries: 0 });
  openai = new OpenAI({ baseURL: `http://127.0.0.1:${proxyPort}/v1`, apiKey: 'client-key', maxRetries: 0 });
});

after(() => {
  proxy?.kill('SIGKILL');
  local?.close();
});

const HAIKU = 'claude-3-5-haiku-20241022';
const weatherTool = { name: 'get_weather', description: 'The weather in a city',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] } };
const question = [{ role: 'user', content: 'What is the weather in Paris?' }];

function withResult(toolUse) {
  return [...question,
    { role: 'assistant', content: [toolUse] },
    { role: 'user', content: [{ type: 'tool_result', tool_use_id: toolUse.id, content: '22C' }] }];
}

function lastToolMessage() {
  const sent = seen.at(-1).body;
  assert.equal(sent.model, LOCAL_MODEL);
  return sent.messages.at(-1);
}

test('messages.create: a tool call and its result, answered by the local model', async () => {
  const first = await anthropic.messages.create({ model: HAIKU, max_tokens: 100, tools: [weatherTool], messages: question });
  assert.equal(first.model, HAIKU);
  assert.equal(first.stop_reason, 'tool_use');
  const toolUse = first.content.find((b) => b.type === 'tool_use');
  assert.deepEqual(toolUse.input, { city: 'Paris' });
  assert.deepEqual(first.usage, { input_tokens: 12, output_tokens: 5 });
  const second = await anthropic.messages.create({ model: HAIKU, max_tokens: 100, tools: [weatherTool],
    messages: withResult(toolUse) });
  assert.deepEqual(lastToolMessage(), { role: 'tool', tool_call_id: toolUse.id, content: '22C' });
  assert.equal(second.stop_reason, 'end_turn');
  assert.equal(second.content[0].text, 'It is sunny.');
});

test('messages.stream: the SDK assembles the streamed tool input and the text', async () => {
  const stream = anthropic.messages.stream({ model: HAIKU, max_tokens: 100, tools: [weatherTool], messages: question });
  const types = [];
  stream.on('streamEvent', (e) => types.push(e.type));
  const first = await stream.finalMessage();
  assert.deepEqual(types, ['message_start', 'content_block_start', 'content_block_delta', 'content_block_delta',
    'content_block_stop', 'message_delta', 'message_stop']);
  assert.equal(first.stop_reason, 'tool_use');
  const toolUse = first.content.find((b) => b.type === 'tool_use');
  assert.deepEqual(toolUse.input, { city: 'Paris' });
  assert.equal(first.usage.output_tokens, 5);

  const again = anthropic.messages.stream({ model: HAIKU, max_tokens: 100, tools: [weatherTool],
    messages: withResult(toolUse) });
  let text = '';
  again.on('text', (t) => { text += t; });
  const second = await again.finalMessage();
  assert.equal(text, 'It is sunny.');
  assert.equal(second.stop_reason, 'end_turn');
  assert.equal(seen.at(-1).body.stream, true);
});

test('messages.countTokens: an estimate for the local model', async () => {
  const { data, response } = await anthropic.messages.countTokens({ model: HAIKU, messages: question }).withResponse();
  assert.ok(data.input_tokens >= 1);
  assert.equal(response.headers.get('x-korvalin-token-count'), 'estimate');
});

const NANO = 'gpt-5-nano';
const responsesTool = { type: 'function', name: 'get_weather', description: 'The weather in a city', strict: false,
  parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] } };

function followUp(call) {
  return [{ role: 'user', content: 'What is the weather in Paris?' },
    { type: 'function_call', call_id: call.call_id, name: call.name, arguments: call.arguments },
    { type: 'function_call_output', call_id: call.call_id, output: '22C' }];
}

test('responses.create: a function call and its output, answered by the local model', async () => {
  const first = await openai.responses.create({ model: NANO, input: 'What is the weather in Paris?',
    tools: [responsesTool], reasoning: { effort: 'low' }, store: false });
  assert.equal(first.model, NANO);
  const call = first.output.find((o) => o.type === 'function_call');
  assert.deepEqual(JSON.parse(call.arguments), { city: 'Paris' });
  assert.equal(first.usage.input_tokens, 12);
  const second = await openai.responses.create({ model: NANO, input: followUp(call), tools: [responsesTool] });
  assert.deepEqual(lastToolMessage(), { role: 'tool', tool_call_id: call.call_id, content: '22C' });
  assert.equal(second.output_text, 'It is sunny.');
});

test('responses.stream: every event parsed, the call and the text assembled', async () => {
  const stream = openai.responses.stream({ model: NANO, input: 'What is the weather in Paris?', tools: [responsesTool] });
  const types = [];
  for await (const event of stream) types.push(event.type);
  const first = await stream.finalResponse();
  assert.equal(types[0], 'response.created');
  assert.equal(types.at(-1), 'response.completed');
  assert.ok(types.includes('response.function_call_arguments.delta'));
  assert.ok(types.includes('response.function_call_arguments.done'));
  const call = first.output.find((o) => o.type === 'function_call');
  assert.deepEqual(JSON.parse(call.arguments), { city: 'Paris' });

  const again = openai.responses.stream({ model: NANO, input: followUp(call), tools: [responsesTool] });
  let text = '';
  again.on('response.output_text.delta', (e) => { text += e.delta; });
  const second = await again.finalResponse();
  assert.equal(text, 'It is sunny.');
  // The stream's final response carries no output_text helper; the message item does.
  assert.equal(second.output.find((o) => o.type === 'message').content[0].text, 'It is sunny.');
  assert.equal(second.usage.output_tokens, 5);
});

test('every call was the local model\'s, counted as local', async () => {
  assert.ok(seen.every((r) => r.url === '/v1/chat/completions'));
  const stats = await (await fetch(`http://127.0.0.1:${proxyPort}/stats`)).json();
  assert.equal(stats.remote.requests + stats.remote.stream_requests, 0);
  assert.equal(stats.llm.requests + stats.llm.stream_requests, 8);
  assert.equal(stats.llm.output_tokens + stats.llm.stream_output_tokens, 40);
});

// Last, so that the counts above are the round trips' alone.
test('a local stream that breaks is an error each SDK raises', async () => {
  const messages = [{ role: 'user', content: 'break please' }];
  await assert.rejects(anthropic.messages.stream({ model: HAIKU, max_tokens: 10, messages }).finalMessage(),
    (err) => /local model's stream could not be read/.test(err.message));
  await assert.rejects(openai.responses.stream({ model: NANO, input: 'break please' }).finalResponse(),
    // response.failed does not raise in this SDK; the abnormal end after it does.
    (err) => err instanceof OpenAI.OpenAIError);
});
