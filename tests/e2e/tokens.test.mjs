// The token estimate of count_tokens and :countTokens against a real tokenizer. The
// reference is gpt-tokenizer's o200k_base encoding (pinned in package.json), counted over
// the same texts the estimate covers (the system text, each message's text and each tool's
// name, description and JSON schema), plus the chat framing OpenAI documents for that
// encoding: 3 tokens per message (the system text counting as one) and 3 to prime the reply. The fixtures are the kinds of text agents send:
// English instructions (this repository's README), source code (one of its C++ files),
// JSON tool schemas and a short chat. The estimate is meant for English, code and JSON;
// other scripts are not checked here.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { countTokens } from 'gpt-tokenizer';

import { startToolWorld } from './scripted.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const README = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
const SOURCE = fs.readFileSync(path.join(ROOT, 'src/router/wire/gemini.cpp'), 'utf8');
const TOLERANCE = 0.15;

let world;
before(async () => {
  world = await startToolWorld();
}, { timeout: 60000 });
after(async () => {
  await world?.close();
});

const tools = [
  { name: 'Bash', description: 'Executes a shell command in the project directory and returns its output. Use it for builds, tests and git.', input_schema: { type: 'object', properties: { command: { type: 'string', description: 'The command to run' }, timeout: { type: 'number', description: 'Milliseconds before the command is stopped' } }, required: ['command'] } },
  { name: 'Read', description: 'Reads a file from the local filesystem. Give an absolute path; long files can be read in ranges.', input_schema: { type: 'object', properties: { file_path: { type: 'string' }, offset: { type: 'integer' }, limit: { type: 'integer' } }, required: ['file_path'] } },
  { name: 'Edit', description: 'Replaces one exact occurrence of a string in a file with another string.', input_schema: { type: 'object', properties: { file_path: { type: 'string' }, old_string: { type: 'string' }, new_string: { type: 'string' } }, required: ['file_path', 'old_string', 'new_string'] } },
];

const fixtures = [
  {
    name: 'agent turn: instructions, tools, code',
    system: README.slice(0, 6000),
    tools,
    messages: [
      { role: 'user', content: 'Why does this codec drop the id of a function call? Here is the file:\n\n' + SOURCE.slice(0, 8000) },
      { role: 'assistant', content: 'It keeps the id only toward clients; Gemini upstreams get the call by name. Let me check the tests.' },
    ],
  },
  {
    name: 'short chat',
    system: 'You are a concise assistant. Answer in two sentences at most.',
    tools: [],
    messages: [{ role: 'user', content: 'What is the difference between a process and a thread, and when would I pick one over the other?' }],
  },
];

function reference(f) {
  let n = countTokens(f.system) + (f.system ? 3 : 0) + 3;
  for (const m of f.messages) n += countTokens(m.content) + 3;
  for (const t of f.tools) n += countTokens(t.name) + countTokens(t.description) + countTokens(JSON.stringify(t.input_schema));
  return n;
}

for (const f of fixtures) {
  test(`count_tokens is within 15% of o200k_base: ${f.name}`, async () => {
    const want = reference(f);
    const r = await fetch(`${world.router.url}/v1/messages/count_tokens`, {
      method: 'POST',
      headers: { 'x-api-key': world.key, 'Content-Type': 'application/json', 'anthropic-version': '2023-06-01' },
      body: JSON.stringify({ model: 'tool-open', system: f.system, tools: f.tools, messages: f.messages }),
    });
    assert.equal(r.status, 200);
    const { input_tokens: got } = await r.json();
    assert.ok(Math.abs(got - want) <= want * TOLERANCE, `estimate ${got}, tokenizer ${want}`);

    // The Gemini surface gives the same estimate for the same conversation.
    const g = await fetch(`${world.router.url}/v1beta/models/tool-open:countTokens`, {
      method: 'POST',
      headers: { 'x-goog-api-key': world.key, 'Content-Type': 'application/json' },
      body: JSON.stringify({
        systemInstruction: { parts: [{ text: f.system }] },
        tools: [{ functionDeclarations: f.tools.map((t) => ({ name: t.name, description: t.description, parameters: t.input_schema })) }],
        contents: f.messages.map((m) => ({ role: m.role === 'assistant' ? 'model' : 'user', parts: [{ text: m.content }] })),
      }),
    });
    assert.equal(g.status, 200);
    const { totalTokens } = await g.json();
    assert.ok(Math.abs(totalTokens - want) <= want * TOLERANCE, `estimate ${totalTokens}, tokenizer ${want}`);
  });
}
