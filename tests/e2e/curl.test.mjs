// The three client protocols by hand with curl, the key in each of the places clients put it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, test } from 'node:test';

import { openAIAnswerText, startWorld } from './world.mjs';

let world;
before(async () => {
  world = await startWorld();
}, { timeout: 120000 });
after(async () => {
  await world?.close();
});

// Runs curl (no shell) and gives { status, headers, body }.
function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '--noproxy', '*', '--max-time', '30', '-D', '-', ...args], { timeout: 40000 }, (err, stdout) => {
      if (err) {
        reject(err);
        return;
      }
      // Header block, blank line, body.
      const split = stdout.indexOf('\r\n\r\n');
      const head = stdout.slice(0, split).split('\r\n');
      const headers = {};
      for (const line of head.slice(1)) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
      }
      resolve({ status: Number(head[0].split(' ')[1]), headers, body: stdout.slice(split + 4) });
    });
  });
}

const json = (body) => ['-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body)];

test('OpenAI chat with the key in Authorization', async () => {
  const r = await curl([`${world.router.url}/v1/chat/completions`, '-H', `Authorization: Bearer ${world.key}`,
    ...json({ model: 'chat-a', messages: [{ role: 'user', content: 'hi' }] })]);
  assert.equal(r.status, 200);
  assert.equal(r.headers['x-routed-via'], 'oa/oa-a');
  assert.equal(JSON.parse(r.body).choices[0].message.content, openAIAnswerText('oa-a'));
});

test('Anthropic messages with the key in x-api-key', async () => {
  const r = await curl([`${world.router.url}/v1/messages`, '-H', `x-api-key: ${world.key}`, '-H', 'anthropic-version: 2023-06-01',
    ...json({ model: 'gem-b', max_tokens: 64, messages: [{ role: 'user', content: 'hi' }] })]);
  assert.equal(r.status, 200);
  assert.equal(r.headers['x-routed-via'], 'gem/gemini-up');
  const msg = JSON.parse(r.body);
  assert.equal(msg.content[0].text, 'Gemini says hi');
  assert.equal(msg.stop_reason, 'end_turn');
});

test('Gemini generateContent with the key as ?key=', async () => {
  const r = await curl([`${world.router.url}/v1beta/models/chat-a:generateContent?key=${world.key}`,
    ...json({ contents: [{ role: 'user', parts: [{ text: 'hi' }] }] })]);
  assert.equal(r.status, 200);
  assert.equal(r.headers['x-routed-via'], 'oa/oa-a');
  assert.equal(JSON.parse(r.body).candidates[0].content.parts[0].text, openAIAnswerText('oa-a'));
});

test('a wrong key is refused on every protocol', async () => {
  const wrong = 'ombrix-000000000000000000000000000000000000000000000000';
  const calls = [
    [`${world.router.url}/v1/chat/completions`, '-H', `Authorization: Bearer ${wrong}`, ...json({ model: 'chat-a' })],
    [`${world.router.url}/v1/messages`, '-H', `x-api-key: ${wrong}`, ...json({ model: 'chat-a', messages: [] })],
    [`${world.router.url}/v1beta/models/chat-a:generateContent?key=${wrong}`, ...json({})],
  ];
  for (const args of calls) {
    const r = await curl(args);
    assert.equal(r.status, 401, args[0]);
  }
});
