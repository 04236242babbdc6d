// The AI SDK's OpenAI provider in its default configuration, which speaks the Responses API
// and keeps conversation items on the server: after a tool call it sends the items the
// router returned as {"type":"item_reference","id":…} rather than the items themselves.
// A tool loop whose model says what it does before its call, whole (generateText) and
// streamed (streamText), in front of an openai-kind and a gemini-kind scripted upstream,
// must complete with the tool's result echoed in the final text, and the SDK must really
// have referred to the router's message item.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { createOpenAI } from '@ai-sdk/openai';
import { generateText, jsonSchema, stepCountIs, streamText, tool } from 'ai';

import { COMMAND, NARRATE, NARRATION, finalText, startToolWorld } from './scripted.mjs';

// The SDK's console warnings are not part of the test's output.
globalThis.AI_SDK_LOG_WARNINGS = false;

const RESULT = 'written by the shell';

let world;
before(async () => {
  world = await startToolWorld();
}, { timeout: 60000 });
after(async () => {
  await world?.close();
});

// The provider as a user makes it, pointed at the router; `sent` gathers the Responses
// bodies the SDK posts (read only, passed on unchanged).
function provider(sent) {
  const recording = async (url, init) => {
    if (String(url).endsWith('/responses') && typeof init?.body === 'string') sent.push(JSON.parse(init.body));
    return fetch(url, init);
  };
  return createOpenAI({ apiKey: world.key, baseURL: `${world.router.url}/v1`, fetch: recording });
}

const shell = (commands) => tool({
  description: 'Run a shell command',
  inputSchema: jsonSchema({
    type: 'object',
    properties: { command: { type: 'string' }, description: { type: 'string' } },
    required: ['command'],
    additionalProperties: false,
  }),
  execute: async ({ command }) => {
    commands.push(command);
    return RESULT;
  },
});

describe('AI SDK Responses provider tool loop', () => {
  for (const modelName of ['tool-open', 'tool-gem']) {
    for (const stream of [false, true]) {
      for (const [form, make] of [['openai(model)', (p, m) => p(m)], ['openai.responses(model)', (p, m) => p.responses(m)]]) {
        test(`${form}, ${modelName}, ${stream ? 'streamText' : 'generateText'}`, async () => {
          const sent = [];
          const commands = [];
          const params = {
            model: make(provider(sent), modelName),
            prompt: `Write the file; ${NARRATE}.`,
            tools: { shell: shell(commands) },
            stopWhen: stepCountIs(4),
            maxRetries: 0,
          };
          let text;
          let steps;
          if (stream) {
            const result = streamText({ ...params, onError: ({ error }) => { throw error; } });
            text = await result.text;
            steps = await result.steps;
          } else {
            const result = await generateText(params);
            text = result.text;
            steps = result.steps;
          }
          assert.deepEqual(commands, [COMMAND]);
          assert.equal(steps.length, 2);
          assert.equal(steps[0].text, NARRATION);
          assert.equal(text, finalText(RESULT));

          // The second request referred to the router's own output items by id.
          assert.equal(sent.length, 2);
          const refs = sent[1].input.filter((i) => i.type === 'item_reference');
          assert.ok(refs.some((r) => /^msg_/.test(r.id)), JSON.stringify(sent[1].input));
          const output = sent[1].input.find((i) => i.type === 'function_call_output');
          assert.ok(output, JSON.stringify(sent[1].input));
        });
      }
    }
  }
});
