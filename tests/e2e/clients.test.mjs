// The official client libraries against a real router: OpenAI, Anthropic and Gemini SDKs,
// plain and streamed, through upstreams of both kinds, and their error classes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import Anthropic from '@anthropic-ai/sdk';
import { ApiError, GoogleGenAI } from '@google/genai';
import OpenAI from 'openai';

import { admin } from './harness.mjs';
import { GEMINI_STREAM, holdStreams, openAIAnswerText, openAIChunks, startWorld } from './world.mjs';

// A 1×1 transparent PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
const NO_CANDIDATE = '模型 ghost 无可用端点：请先在管理界面填入对应提供商的免费密钥';

let world;
before(async () => {
  world = await startWorld();
}, { timeout: 120000 });
after(async () => {
  await world?.close();
});

const lastBody = (server) => JSON.parse(server.requests.at(-1).body);

describe('OpenAI SDK', () => {
  const client = () => new OpenAI({ apiKey: world.key, baseURL: `${world.router.url}/v1`, maxRetries: 0, timeout: 30000 });

  test('failover from an overloaded provider is invisible but for X-Routed-Via', async () => {
    const { busy, oa } = world.upstreams;
    const busyBefore = busy.requests.length;
    const { data, response } = await client()
      .chat.completions.create({ model: 'chat-a', messages: [{ role: 'user', content: 'hi' }] })
      .withResponse();
    assert.equal(busy.requests.length, busyBefore + 1, 'the overloaded provider was tried first');
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('x-routed-via'), 'oa/oa-a');
    assert.equal(data.choices[0].message.content, openAIAnswerText('oa-a'));
    assert.equal(data.usage.total_tokens, 17);
    assert.equal(lastBody(oa).model, 'oa-a');
    assert.equal(oa.requests.at(-1).headers.authorization, 'Bearer oa-key');
  });

  test('streamed chat: every chunk, in order, as the upstream sent it', async () => {
    // The upstream sends two chunks, then waits until this client has read them.
    const hold = holdStreams();
    const { data: stream, response } = await client()
      .chat.completions.create({ model: 'chat-a', stream: true, messages: [{ role: 'user', content: 'hi' }] })
      .withResponse();
    assert.equal(response.headers.get('x-routed-via'), 'oa/oa-a');
    const chunks = [];
    for await (const chunk of stream) {
      chunks.push(chunk);
      if (chunks.length === 2) hold.release();
    }
    hold.release();
    assert.equal(hold.timedOut(), false, 'the first chunks reached the client while the upstream was still sending');
    assert.deepEqual(chunks, openAIChunks('oa-a'));
    assert.equal(chunks.map((c) => c.choices[0]?.delta?.content ?? '').join(''), 'Hello from the stream');
  });

  test('streamed chat through a gemini-kind provider yields chat chunks', async () => {
    const { data: stream, response } = await client()
      .chat.completions.create({ model: 'gem-b', stream: true, messages: [{ role: 'user', content: 'hi' }] })
      .withResponse();
    assert.equal(response.headers.get('x-routed-via'), 'gem/gemini-up');
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);
    assert.equal(chunks.length, GEMINI_STREAM.length);
    for (const c of chunks) assert.equal(c.object, 'chat.completion.chunk');
    assert.equal(chunks[0].choices[0].delta.role, 'assistant');
    assert.equal(chunks.map((c) => c.choices[0].delta.content ?? '').join(''), 'Gemini streams');
    assert.equal(chunks.at(-1).choices[0].finish_reason, 'stop');
    assert.deepEqual(chunks.at(-1).usage, { prompt_tokens: 3, completion_tokens: 5, total_tokens: 8 });
    assert.equal(world.upstreams.gem.requests.at(-1).url, '/v1beta/models/gemini-up:streamGenerateContent?alt=sse');
  });

  test('auto picks a working endpoint', async () => {
    const { data, response } = await client()
      .chat.completions.create({ model: 'auto', messages: [{ role: 'user', content: 'hi' }] })
      .withResponse();
    assert.equal(response.headers.get('x-routed-via'), 'oa/oa-a');
    assert.equal(data.choices[0].message.content, openAIAnswerText('oa-a'));
  });

  test('an upstream 401 surfaces as the SDK error class with the router type and message', async () => {
    await assert.rejects(
      client().chat.completions.create({ model: 'denied', messages: [{ role: 'user', content: 'hi' }] }),
      (err) => {
        assert.ok(err instanceof OpenAI.AuthenticationError, `got ${err?.constructor?.name}`);
        assert.equal(err.status, 401);
        // A refused key fails over; with no other candidate the reply names the provider and
        // carries the upstream's own words.
        assert.equal(err.type, 'ombrix_route_error');
        assert.equal(err.error.message, '提供商 deny provider 返回 401，切换下一个端点: Incorrect API key provided');
        return true;
      },
    );
    await assert.rejects(
      client().chat.completions.create({ model: 'ghost', messages: [{ role: 'user', content: 'hi' }] }),
      (err) => err instanceof OpenAI.NotFoundError && err.type === 'ombrix_route_error',
    );
    const wrongKey = new OpenAI({ apiKey: 'ombrix-wrong', baseURL: `${world.router.url}/v1`, maxRetries: 0 });
    await assert.rejects(wrongKey.models.list(), (err) => err instanceof OpenAI.AuthenticationError && err.type === 'invalid_api_key');
  });

  test('models.list shows the enabled models', async () => {
    const ids = [];
    for await (const m of client().models.list()) ids.push(m.id);
    assert.deepEqual(ids, ['chat-a', 'denied', 'embed-e', 'gem-b']);
  });

  test('embeddings.create', async () => {
    const { data, response } = await client().embeddings.create({ model: 'embed-e', input: 'vector me' }).withResponse();
    assert.equal(response.headers.get('x-routed-via'), 'oa/oa-embed');
    assert.deepEqual(data.data[0].embedding, [0.25, -0.5, 1]);
    assert.equal(lastBody(world.upstreams.oa).model, 'oa-embed');
  });
});

describe('Anthropic SDK', () => {
  const client = () => new Anthropic({ apiKey: world.key, baseURL: world.router.url, maxRetries: 0, timeout: 30000 });
  const request = (model) => ({
    model,
    max_tokens: 256,
    system: 'Answer briefly.',
    messages: [{
      role: 'user',
      content: [
        { type: 'text', text: 'What is in ' },
        { type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG } },
        { type: 'text', text: 'this picture?' },
      ],
    }],
  });

  test('messages.create through an openai-kind provider', async () => {
    const { data: msg, response } = await client().messages.create(request('chat-a')).withResponse();
    assert.equal(response.headers.get('x-routed-via'), 'oa/oa-a');
    assert.equal(msg.type, 'message');
    assert.equal(msg.role, 'assistant');
    assert.deepEqual(msg.content, [{ type: 'text', text: openAIAnswerText('oa-a') }]);
    assert.equal(msg.stop_reason, 'max_tokens');
    assert.deepEqual(msg.usage, { input_tokens: 12, output_tokens: 5 });

    const sent = lastBody(world.upstreams.oa);
    assert.equal(sent.stream, false);
    assert.equal(sent.max_tokens, 256);
    assert.deepEqual(sent.messages, [
      { role: 'system', content: 'Answer briefly.' },
      { role: 'user', content: [
        { type: 'text', text: 'What is in this picture?' },
        { type: 'image_url', image_url: { url: `data:image/png;base64,${PNG}` } },
      ] },
    ]);
    assert.equal(world.upstreams.oa.requests.at(-1).headers['x-api-key'], undefined);
  });

  test('messages.create through a gemini-kind provider', async () => {
    const { data: msg, response } = await client().messages.create(request('gem-b')).withResponse();
    assert.equal(response.headers.get('x-routed-via'), 'gem/gemini-up');
    assert.deepEqual(msg.content, [{ type: 'text', text: 'Gemini says hi' }]);
    assert.equal(msg.stop_reason, 'end_turn');
    assert.deepEqual(msg.usage, { input_tokens: 6, output_tokens: 4 });
    const sent = lastBody(world.upstreams.gem);
    assert.deepEqual(sent.systemInstruction, { parts: [{ text: 'Answer briefly.' }] });
    // The image goes along as inline data.
    assert.deepEqual(sent.contents, [{ role: 'user', parts: [{ text: 'What is in this picture?' }, { inlineData: { mimeType: 'image/png', data: PNG } }] }]);
  });

  // Streams are the upstream's own streams, converted event by event.
  for (const [model, text, stop] of [['chat-a', 'Hello from the stream', 'end_turn'], ['gem-b', 'Gemini streams', 'end_turn']]) {
    test(`messages.stream and create({stream: true}) through ${model}`, async () => {
      const stream = client().messages.stream(request(model));
      const deltas = [];
      stream.on('text', (t) => deltas.push(t));
      const final = await stream.finalMessage();
      assert.equal(deltas.join(''), text);
      assert.equal(final.content.length, 1);
      assert.equal(final.content[0].type, 'text');
      assert.equal(final.content[0].text, text);
      assert.equal(final.stop_reason, stop);
      assert.ok(final.usage.output_tokens > 0);

      const events = await client().messages.create({ ...request(model), stream: true });
      let streamed = '';
      const types = [];
      for await (const ev of events) {
        types.push(ev.type);
        if (ev.type === 'content_block_delta' && ev.delta.type === 'text_delta') streamed += ev.delta.text;
      }
      assert.equal(streamed, text);
      assert.deepEqual(types.filter((t, i) => t !== types[i - 1]), ['message_start', 'content_block_start',
        'content_block_delta', 'content_block_stop', 'message_delta', 'message_stop']);
      assert.ok(types.filter((t) => t === 'content_block_delta').length > 1, 'the text arrives in pieces');
    });
  }

  test('errors parse as the SDK API error', async () => {
    await assert.rejects(client().messages.create(request('ghost')), (err) => {
      assert.ok(err instanceof Anthropic.NotFoundError, `got ${err?.constructor?.name}`);
      assert.ok(err instanceof Anthropic.APIError);
      assert.equal(err.status, 404);
      assert.deepEqual(err.error, { type: 'error', error: { type: 'not_found_error', message: NO_CANDIDATE } });
      return true;
    });
    // The refused key of an earlier test holds its endpoint out; the admin's "try again"
    // lets this request reach the upstream's 401 again.
    await admin(world.router, 'POST', '/endpoints/retry', { model: 'denied', provider: 'deny' });
    await assert.rejects(client().messages.create(request('denied')), (err) => {
      assert.ok(err instanceof Anthropic.AuthenticationError, `got ${err?.constructor?.name}`);
      assert.deepEqual(err.error, {
        type: 'error',
        error: { type: 'authentication_error', message: '提供商 deny provider 返回 401，切换下一个端点: Incorrect API key provided' },
      });
      return true;
    });
    // A streamed request that fails before any answer gets the same error, not an empty stream.
    await assert.rejects(client().messages.create({ ...request('ghost'), stream: true }), Anthropic.NotFoundError);
  });
});

describe('Gemini SDK', () => {
  const client = () => new GoogleGenAI({ apiKey: world.key, httpOptions: { baseUrl: world.router.url } });
  const config = { systemInstruction: 'Be terse.' };

  test('generateContent through a gemini-kind provider', async () => {
    const res = await client().models.generateContent({ model: 'gem-b', contents: 'Hi there', config });
    assert.equal(res.text, 'Gemini says hi');
    assert.equal(res.candidates[0].finishReason, 'STOP');
    assert.equal(res.usageMetadata.totalTokenCount, 10);
    const sent = world.upstreams.gem.requests.at(-1);
    assert.equal(sent.url, '/v1beta/models/gemini-up:generateContent');
    assert.deepEqual(JSON.parse(sent.body).systemInstruction, { parts: [{ text: 'Be terse.' }] });
    assert.deepEqual(JSON.parse(sent.body).contents, [{ role: 'user', parts: [{ text: 'Hi there' }] }]);
  });

  test('generateContent through an openai-kind provider', async () => {
    const res = await client().models.generateContent({ model: 'chat-a', contents: 'Hi there', config });
    assert.equal(res.text, openAIAnswerText('oa-a'));
    assert.equal(res.candidates[0].finishReason, 'MAX_TOKENS');
    assert.equal(res.usageMetadata.promptTokenCount, 12);
    assert.deepEqual(lastBody(world.upstreams.oa).messages, [
      { role: 'system', content: 'Be terse.' },
      { role: 'user', content: 'Hi there' },
    ]);
  });

  for (const [model, text] of [['gem-b', 'Gemini streams'], ['chat-a', 'Hello from the stream']]) {
    test(`generateContentStream through ${model}`, async () => {
      let streamed = '';
      for await (const chunk of await client().models.generateContentStream({ model, contents: 'Hi', config })) {
        streamed += chunk.text ?? '';
      }
      assert.equal(streamed, text);
    });
  }

  test('models.list lists the enabled catalog models', async () => {
    const names = [];
    for await (const m of await client().models.list()) names.push(m.name);
    assert.deepEqual(names, ['models/chat-a', 'models/denied', 'models/embed-e', 'models/gem-b']);
  });

  test('errors surface as ApiError', async () => {
    await assert.rejects(client().models.generateContent({ model: 'ghost', contents: 'Hi' }), (err) => {
      assert.ok(err instanceof ApiError, `got ${err?.constructor?.name}`);
      assert.equal(err.status, 404);
      assert.deepEqual(JSON.parse(err.message), { error: { code: 404, message: NO_CANDIDATE, status: 'NOT_FOUND' } });
      return true;
    });
    const wrongKey = new GoogleGenAI({ apiKey: 'ombrix-wrong', httpOptions: { baseUrl: world.router.url } });
    await assert.rejects(wrongKey.models.generateContent({ model: 'gem-b', contents: 'Hi' }), (err) => err.status === 401);
  });
});
