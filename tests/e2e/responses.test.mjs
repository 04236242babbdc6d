// The Responses API with the official OpenAI SDK, at the pinned release and at the current
// one, whole (responses.create) and streamed (responses.stream), in front of an openai-kind
// and a gemini-kind scripted upstream: plain text, a function call answered over two turns
// with the whole conversation resent, and JSON-schema output.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import OpenAIPinned from 'openai';
import OpenAICurrent from 'openai-current';

import { COMMAND, finalText, startToolWorld } from './scripted.mjs';

const MODELS = ['tool-open', 'tool-gem'];
const SHELL = {
  type: 'function',
  name: 'shell',
  description: 'Run a shell command',
  strict: false,
  parameters: {
    type: 'object',
    properties: { command: { type: 'string' }, description: { type: 'string' } },
    required: ['command'],
    additionalProperties: false,
  },
};
const CITY = {
  type: 'object',
  properties: { city: { type: 'string' }, country: { type: 'string' } },
  required: ['city', 'country'],
  additionalProperties: false,
};

let world;
before(async () => {
  world = await startToolWorld();
}, { timeout: 60000 });
after(async () => {
  await world?.close();
});

const cases = [['pinned', OpenAIPinned], ['current', OpenAICurrent]].flatMap(([release, lib]) =>
  MODELS.flatMap((model) => [false, true].map((stream) => ({ release, lib, model, stream }))));
const name = (c) => `${c.release} release, ${c.model}, ${c.stream ? 'responses.stream' : 'responses.create'}`;

// Asks once, whole or streamed; gives the final response and, for a stream, the events.
async function ask(client, c, params) {
  if (!c.stream) return { response: await client.responses.create(params), events: [] };
  const stream = client.responses.stream(params);
  const events = [];
  for await (const event of stream) events.push(event);
  return { response: await stream.finalResponse(), events };
}

// The stream grammar a client relies on: numbered events in order, created first,
// completed last, every item announced at its own output index before its deltas.
function checkGrammar(events) {
  assert.ok(events.length > 2);
  events.forEach((e, i) => assert.equal(e.sequence_number, i, e.type));
  assert.equal(events[0].type, 'response.created');
  assert.equal(events.at(-1).type, 'response.completed');
  const announced = new Set();
  for (const e of events) {
    if (e.type === 'response.output_item.added') {
      assert.ok(!announced.has(e.output_index), `index ${e.output_index} announced twice`);
      announced.add(e.output_index);
    } else if ('output_index' in e) {
      assert.ok(announced.has(e.output_index), `${e.type} before its item`);
    }
  }
}

describe('OpenAI SDK Responses API', () => {
  for (const c of cases) {
    test(name(c), async () => {
      const client = new c.lib({ apiKey: world.key, baseURL: `${world.router.url}/v1`, maxRetries: 0, timeout: 30000 });

      // Plain text.
      const hello = await ask(client, c, { model: c.model, instructions: 'Be brief.', input: 'Say ok.' });
      assert.equal(hello.response.status, 'completed');
      assert.match(hello.response.id, /^resp_/);
      assert.equal(hello.response.output_text, 'ok');
      assert.ok(hello.response.usage.total_tokens > 0);
      if (c.stream) {
        checkGrammar(hello.events);
        const deltas = hello.events.filter((e) => e.type === 'response.output_text.delta').map((e) => e.delta).join('');
        assert.equal(deltas, 'ok');
      }

      // A function call, then its output sent back with the whole conversation.
      const input = [{ role: 'user', content: 'Write the file.' }];
      const tools = [SHELL, { type: 'web_search' }];
      const first = await ask(client, c, { model: c.model, input, tools, store: false });
      if (c.stream) checkGrammar(first.events);
      const calls = first.response.output.filter((o) => o.type === 'function_call');
      assert.equal(calls.length, 1, JSON.stringify(first.response.output));
      assert.equal(calls[0].name, 'shell');
      assert.equal(JSON.parse(calls[0].arguments).command, COMMAND);
      assert.match(calls[0].id, /^fc_/);
      assert.ok(calls[0].call_id);
      input.push(...first.response.output.filter((o) => o.type !== 'reasoning' || o.summary.length));
      input.push({ type: 'function_call_output', call_id: calls[0].call_id, output: 'written' });
      const second = await ask(client, c, { model: c.model, input, tools });
      assert.equal(second.response.output_text, finalText('written'));
      assert.equal(second.response.output.filter((o) => o.type === 'function_call').length, 0);

      // JSON-schema output: the upstream answers to the schema it was given.
      const city = await ask(client, c, {
        model: c.model,
        input: 'Where is the Eiffel tower?',
        text: { format: { type: 'json_schema', name: 'place', schema: CITY, strict: true } },
      });
      assert.deepEqual(JSON.parse(city.response.output_text), { city: 'ok', country: 'ok' });
    });
  }

  test('a stored response is never found, and conversation state is refused', async () => {
    const client = new OpenAIPinned({ apiKey: world.key, baseURL: `${world.router.url}/v1`, maxRetries: 0, timeout: 30000 });
    await assert.rejects(client.responses.retrieve('resp_123'), (err) => err.status === 404 && err.code === 'not_found');
    await assert.rejects(client.responses.delete('resp_123'), (err) => err.status === 404);
    await assert.rejects(
      client.responses.create({ model: 'tool-open', input: 'x', previous_response_id: 'resp_123' }),
      (err) => err.status === 400 && err.param === 'previous_response_id' && /不保存对话状态/.test(err.message),
    );
  });
});
