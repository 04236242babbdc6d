// Tool loops with the official client libraries, at the pinned release and at the current
// one: ask with a shell tool, get the call (streamed and whole), send its result back, get
// the final answer, in front of an openai-kind and a gemini-kind upstream.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import AnthropicPinned from '@anthropic-ai/sdk';
import { GoogleGenAI as GenAIPinned } from '@google/genai';
import AnthropicCurrent from 'anthropic-sdk-current';
import { GoogleGenAI as GenAICurrent } from 'genai-current';
import OpenAIPinned from 'openai';
import OpenAICurrent from 'openai-current';

import { COMMAND, SECOND_COMMAND, TWO_CALLS, finalText, startToolWorld } from './scripted.mjs';

const WANT_ARGS = { command: COMMAND, description: 'write the file' };
const SCHEMA = {
  type: 'object',
  properties: { command: { type: 'string' }, description: { type: 'string' } },
  required: ['command'],
  additionalProperties: false,
  $schema: 'http://json-schema.org/draft-07/schema#',
};
const MODELS = ['tool-open', 'tool-gem'];

let world;
before(async () => {
  world = await startToolWorld();
}, { timeout: 60000 });
after(async () => {
  await world?.close();
});

const cases = (releases) => releases.flatMap(([release, lib]) =>
  MODELS.flatMap((model) => [false, true].map((stream) => ({ release, lib, model, stream }))));
const name = (c) => `${c.release} release, ${c.model}, ${c.stream ? 'streamed' : 'whole'}`;

describe('OpenAI SDK tool loop', () => {
  for (const c of cases([['pinned', OpenAIPinned], ['current', OpenAICurrent]])) {
    test(name(c), async () => {
      const client = new c.lib({ apiKey: world.key, baseURL: `${world.router.url}/v1`, maxRetries: 0, timeout: 30000 });
      const tools = [{ type: 'function', function: { name: 'shell', description: 'Run a shell command', parameters: SCHEMA } }];
      const messages = [{ role: 'user', content: 'write the file' }];
      const ask = async () => {
        if (!c.stream) {
          const r = await client.chat.completions.create({ model: c.model, messages, tools });
          const m = r.choices[0].message;
          return { text: m.content ?? '', calls: (m.tool_calls ?? []).map((t) => ({ id: t.id, name: t.function.name, args: t.function.arguments })), finish: r.choices[0].finish_reason };
        }
        const s = await client.chat.completions.create({ model: c.model, messages, tools, stream: true });
        const calls = [];
        let text = '';
        let finish;
        for await (const chunk of s) {
          for (const ch of chunk.choices) {
            text += ch.delta?.content ?? '';
            for (const t of ch.delta?.tool_calls ?? []) {
              calls[t.index] ??= { id: '', name: '', args: '' };
              if (t.id) calls[t.index].id = t.id;
              if (t.function?.name) calls[t.index].name = t.function.name;
              calls[t.index].args += t.function?.arguments ?? '';
            }
            if (ch.finish_reason) finish = ch.finish_reason;
          }
        }
        return { text, calls, finish };
      };
      const first = await ask();
      assert.equal(first.finish, 'tool_calls');
      assert.equal(first.calls.length, 1);
      assert.equal(first.calls[0].name, 'shell');
      assert.deepEqual(JSON.parse(first.calls[0].args), WANT_ARGS);
      const call = first.calls[0];
      messages.push({ role: 'assistant', content: null, tool_calls: [{ id: call.id, type: 'function', function: { name: call.name, arguments: call.args } }] });
      messages.push({ role: 'tool', tool_call_id: call.id, content: 'written' });
      const second = await ask();
      assert.equal(second.text, finalText('written'));
      assert.equal(second.finish, 'stop');
    });
  }
});

describe('Anthropic SDK tool loop', () => {
  for (const c of cases([['pinned', AnthropicPinned], ['current', AnthropicCurrent]])) {
    test(name(c), async () => {
      const client = new c.lib({ apiKey: world.key, baseURL: world.router.url, maxRetries: 0, timeout: 30000 });
      const tools = [{ name: 'shell', description: 'Run a shell command', input_schema: SCHEMA }];
      const messages = [{ role: 'user', content: 'write the file' }];
      const ask = () => (c.stream
        ? client.messages.stream({ model: c.model, max_tokens: 32000, tools, messages }).finalMessage()
        : client.messages.create({ model: c.model, max_tokens: 32000, tools, messages }));
      const first = await ask();
      assert.equal(first.stop_reason, 'tool_use');
      const uses = first.content.filter((b) => b.type === 'tool_use');
      assert.equal(uses.length, 1);
      assert.equal(uses[0].name, 'shell');
      assert.match(uses[0].id, /^toolu_/);
      assert.deepEqual(uses[0].input, WANT_ARGS);
      messages.push({ role: 'assistant', content: first.content });
      messages.push({ role: 'user', content: [{ type: 'tool_result', tool_use_id: uses[0].id, content: [{ type: 'text', text: 'written' }] }] });
      const second = await ask();
      assert.equal(second.stop_reason, 'end_turn');
      assert.equal(second.content.filter((b) => b.type === 'text').map((b) => b.text).join(''), finalText('written'));
    });
  }
});

// Two calls streamed one after the other reach the client as two blocks, each opened when
// its call starts and filled by its argument pieces as they come, not sent whole at the end.
describe('Anthropic SDK stream with two tool calls', () => {
  for (const [release, lib] of [['pinned', AnthropicPinned], ['current', AnthropicCurrent]]) {
    test(`${release} release`, async () => {
      const client = new lib({ apiKey: world.key, baseURL: world.router.url, maxRetries: 0, timeout: 30000 });
      const tools = [{ name: 'shell', description: 'Run a shell command', input_schema: SCHEMA }];
      const stream = client.messages.stream({ model: 'tool-open', max_tokens: 1024, tools, messages: [{ role: 'user', content: TWO_CALLS }] });
      const order = [];
      for await (const event of stream) {
        if (event.type === 'content_block_delta') order.push(`delta ${event.index} ${event.delta.type}`);
        else if (event.type.startsWith('content_block')) order.push(`${event.type} ${event.index}`);
        else if (event.type === 'message_delta') order.push('message_delta');
      }
      const message = await stream.finalMessage();
      const uses = message.content.filter((b) => b.type === 'tool_use');
      assert.deepEqual(uses.map((u) => u.input), [WANT_ARGS, { command: SECOND_COMMAND, description: 'write the file' }]);
      assert.notEqual(uses[0].id, uses[1].id);
      assert.equal(message.stop_reason, 'tool_use');
      const at = (entry) => order.indexOf(entry);
      const blocks = uses.map((u) => message.content.indexOf(u));
      for (const b of blocks) {
        assert.ok(order.filter((e) => e === `delta ${b} input_json_delta`).length >= 2, `block ${b} streamed in pieces: ${order}`);
      }
      assert.ok(at(`content_block_stop ${blocks[0]}`) < at(`content_block_start ${blocks[1]}`), order.join(', '));
      assert.ok(order.lastIndexOf(`delta ${blocks[1]} input_json_delta`) < at('message_delta'), order.join(', '));
    });
  }
});

describe('Google GenAI SDK tool loop', () => {
  for (const c of cases([['pinned', GenAIPinned], ['current', GenAICurrent]])) {
    test(name(c), async () => {
      const ai = new c.lib({ apiKey: world.key, httpOptions: { baseUrl: world.router.url } });
      const config = { tools: [{ functionDeclarations: [{ name: 'shell', description: 'Run a shell command', parametersJsonSchema: SCHEMA }] }] };
      const contents = [{ role: 'user', parts: [{ text: 'write the file' }] }];
      const ask = async () => {
        if (!c.stream) {
          const r = await ai.models.generateContent({ model: c.model, contents, config });
          return { text: r.text ?? '', calls: r.functionCalls ?? [] };
        }
        let text = '';
        const calls = [];
        for await (const chunk of await ai.models.generateContentStream({ model: c.model, contents, config })) {
          const parts = chunk.candidates?.[0]?.content?.parts ?? [];
          text += parts.filter((p) => p.text && !p.thought).map((p) => p.text).join('');
          calls.push(...(chunk.functionCalls ?? []));
        }
        return { text, calls };
      };
      const first = await ask();
      assert.equal(first.calls.length, 1);
      assert.equal(first.calls[0].name, 'shell');
      assert.deepEqual(first.calls[0].args, WANT_ARGS);
      contents.push({ role: 'model', parts: [{ functionCall: first.calls[0] }] });
      contents.push({ role: 'user', parts: [{ functionResponse: { id: first.calls[0].id, name: 'shell', response: { output: 'written' } } }] });
      const second = await ask();
      assert.equal(second.text, finalText('written'));
      assert.equal(second.calls.length, 0);
    });
  }
});

// A tool result that answers no call of its conversation is the request's own fault: the
// upstream's 400 comes back to the client. (Requests toward Gemini carry no call ids, so
// the case is the chat completions upstream's.)
describe('tool result that answers no call', () => {
  test('tool-open', async () => {
    const client = new OpenAIPinned({ apiKey: world.key, baseURL: `${world.router.url}/v1`, maxRetries: 0, timeout: 30000 });
    const tools = [{ type: 'function', function: { name: 'shell', description: 'Run a shell command', parameters: SCHEMA } }];
    const call = { id: 'call_made', type: 'function', function: { name: 'shell', arguments: JSON.stringify(WANT_ARGS) } };
    const answered = async (id) => client.chat.completions.create({
      model: 'tool-open', tools,
      messages: [
        { role: 'user', content: 'write the file' },
        { role: 'assistant', content: null, tool_calls: [call] },
        { role: 'tool', tool_call_id: id, content: 'written' },
      ],
    });
    const right = await answered('call_made');
    assert.equal(right.choices[0].message.content, finalText('written'));
    await assert.rejects(answered('call_never_made'), (err) => {
      assert.equal(err.status, 400, String(err));
      return true;
    });
  });

});
