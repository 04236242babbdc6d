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

import { COMMAND, FINAL_TEXT, startToolWorld } from './scripted.mjs';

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
      assert.equal(second.text, FINAL_TEXT);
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
      assert.equal(second.content.filter((b) => b.type === 'text').map((b) => b.text).join(''), FINAL_TEXT);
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
      assert.equal(second.text, FINAL_TEXT);
      assert.equal(second.calls.length, 0);
    });
  }
});
