// One small deployment for the client tests: three mock upstreams (an OpenAI-style one, one
// that is always overloaded, a Gemini one), a mock hub serving a signed catalog over them,
// and a router that syncs that catalog and holds the providers' keys.
import { Buffer } from 'node:buffer';

import {
  admin, sendEvents, sendJSON, signCatalog, signingKey, startRouter, startServer, waitFor,
} from './harness.mjs';

export const KEYS = { busy: 'busy-key', oa: 'oa-key', gem: 'gem-key', deny: 'revoked-key' };

// What the OpenAI-style upstream streams, chunk by chunk.
export function openAIChunks(model) {
  const chunk = (delta, finish = null, extra = {}) => ({
    id: 'chatcmpl-up', object: 'chat.completion.chunk', created: 1700000001, model,
    choices: [{ index: 0, delta, finish_reason: finish }], ...extra,
  });
  return [
    chunk({ role: 'assistant', content: '' }),
    chunk({ content: 'Hel' }),
    chunk({ content: 'lo from ' }),
    chunk({ content: 'the stream' }),
    chunk({}, 'stop', { usage: { prompt_tokens: 9, completion_tokens: 4, total_tokens: 13 } }),
  ];
}

export const GEMINI_STREAM = [
  { candidates: [{ content: { parts: [{ text: 'Gem' }], role: 'model' } }] },
  { candidates: [{ content: { parts: [{ text: 'ini ' }], role: 'model' } }] },
  {
    candidates: [{ content: { parts: [{ text: 'streams' }], role: 'model' }, finishReason: 'STOP' }],
    usageMetadata: { promptTokenCount: 3, candidatesTokenCount: 5, totalTokenCount: 8 },
  },
];

export function openAIAnswerText(upModel) {
  return `Hello from oa (${upModel})`;
}

// A test may hold streamed answers back after their first chunks (see holdStreams).
let streamHold = null;

// Until the returned release() is called, the OpenAI-style upstream stops each streamed
// answer after two chunks. Bounded: after ten seconds the rest goes out anyway, and
// timedOut() then tells the test that its client did not see the first chunks in time.
export function holdStreams() {
  let release;
  const hold = { timedOut: false, promise: new Promise((resolve) => { release = resolve; }) };
  streamHold = hold;
  return {
    release() {
      release();
      if (streamHold === hold) streamHold = null;
    },
    timedOut: () => hold.timedOut,
  };
}

async function waitForRelease() {
  const hold = streamHold;
  if (!hold) return;
  const timer = new Promise((resolve) => setTimeout(() => { hold.timedOut = true; resolve(); }, 10000).unref());
  await Promise.race([hold.promise, timer]);
}

async function openAIUpstream(req, res) {
  const auth = req.headers.authorization ?? '';
  if (auth !== `Bearer ${KEYS.oa}`) {
    sendJSON(res, 401, { error: { message: 'Incorrect API key provided', type: 'invalid_request_error' } });
    return;
  }
  const body = JSON.parse(req.body);
  if (req.url === '/embeddings') {
    const vector = [0.25, -0.5, 1];
    const embedding = body.encoding_format === 'base64'
      ? Buffer.from(new Float32Array(vector).buffer).toString('base64')
      : vector;
    sendJSON(res, 200, {
      object: 'list', model: body.model, data: [{ object: 'embedding', index: 0, embedding }],
      usage: { prompt_tokens: 1, total_tokens: 1 },
    });
    return;
  }
  if (req.url !== '/chat/completions') {
    sendJSON(res, 404, { error: { message: 'no such route' } });
    return;
  }
  if (body.stream) {
    const events = [...openAIChunks(body.model), '[DONE]'];
    await sendEvents(res, events.slice(0, 2), { end: false });
    await waitForRelease();
    await sendEvents(res, events.slice(2), { head: false });
    return;
  }
  sendJSON(res, 200, {
    id: 'chatcmpl-up', object: 'chat.completion', created: 1700000001, model: body.model,
    choices: [{ index: 0, message: { role: 'assistant', content: openAIAnswerText(body.model) }, finish_reason: 'length' }],
    usage: { prompt_tokens: 12, completion_tokens: 5, total_tokens: 17 },
  });
}

async function geminiUpstream(req, res) {
  if (req.headers['x-goog-api-key'] !== KEYS.gem) {
    sendJSON(res, 403, { error: { code: 403, message: 'API key not valid', status: 'PERMISSION_DENIED' } });
    return;
  }
  if (req.url === '/v1beta/models/gemini-up:streamGenerateContent?alt=sse') {
    await sendEvents(res, GEMINI_STREAM);
    return;
  }
  if (req.url === '/v1beta/models/gemini-up:generateContent') {
    // Google answers with indented JSON.
    sendJSON(res, 200, JSON.stringify({
      candidates: [{ content: { parts: [{ text: 'Gem' }, { text: 'ini says hi' }], role: 'model' }, finishReason: 'STOP', index: 0 }],
      usageMetadata: { promptTokenCount: 6, candidatesTokenCount: 4, totalTokenCount: 10 },
      modelVersion: 'gemini-up',
    }, null, 2));
    return;
  }
  sendJSON(res, 404, { error: { code: 404, message: 'not found', status: 'NOT_FOUND' } });
}

function catalogOver({ busy, oa, gem }) {
  const provider = (id, kind, base, sort) => ({
    id, name: `${id} provider`, kind, base_url: base, signup_url: '', home_url: '', notes: '', sort,
  });
  const endpoint = (providerId, upstreamModel, rpm = 0) => ({
    provider_id: providerId, upstream_model: upstreamModel, rpm, rpd: 0, tpm: 0, free_budget: '', notes: '', enabled: true,
  });
  const model = (id, endpoints, types = ['chat']) => ({
    id, slug: id, display_name: `${id} display`, maker: 'maker', types, capabilities: [], context_window: 8192,
    max_output: 1024, notes: '', endpoints,
  });
  return {
    version: 202501010001,
    generated_at: Math.floor(Date.now() / 1000),
    providers: [
      provider('busy', 'openai', busy.url, 1),
      provider('oa', 'openai', `${oa.url}/`, 2),
      provider('gem', 'gemini', `${gem.url}/v1beta`, 3),
      provider('deny', 'openai', oa.url, 4),
    ],
    models: [
      // The overloaded provider sorts first: its 503 must stay invisible to clients.
      model('chat-a', [endpoint('busy', 'busy-a'), endpoint('oa', 'oa-a', 1000)]),
      model('gem-b', [endpoint('gem', 'gemini-up')]),
      model('denied', [endpoint('deny', 'deny-up')]),
      model('embed-e', [endpoint('oa', 'oa-embed')], ['embeddings']),
      model('off-model', [endpoint('oa', 'oa-off')]),
    ],
  };
}

// Starts the whole deployment. Gives { router, key, upstreams: {busy, oa, gem}, hub, close() }.
export async function startWorld() {
  const started = [];
  const close = async () => {
    for (const s of started.reverse()) await s.close().catch(() => {});
  };
  try {
    const busy = await startServer((req, res) => sendJSON(res, 503, { error: { message: 'overloaded' } }));
    started.push(busy);
    const oa = await startServer(openAIUpstream);
    started.push(oa);
    const gem = await startServer(geminiUpstream);
    started.push(gem);

    const signer = signingKey();
    const catalog = signCatalog(catalogOver({ busy, oa, gem }), signer);
    const hub = await startServer((req, res) => {
      if (req.method === 'GET' && req.url === '/api/catalog') sendJSON(res, 200, catalog);
      else sendJSON(res, 404, { error: 'not found' });
    });
    started.push(hub);

    const router = await startRouter(['-hub', hub.url, '-pubkey', signer.publicHex]);
    started.push({ close: () => router.stop() });

    await waitFor(async () => {
      const status = await admin(router, 'GET', '/status');
      return status.catalog_version === String(catalog.version);
    }, { timeoutMs: 20000, what: 'the first catalog sync' });
    for (const [provider, key] of Object.entries(KEYS)) {
      await admin(router, 'POST', '/keys', { provider, key });
    }
    await admin(router, 'POST', '/models/off-model/toggle', { enabled: false });
    const { unified_key: key } = await admin(router, 'GET', '/status');
    return { router, key, hub, upstreams: { busy, oa, gem }, close };
  } catch (err) {
    await close();
    throw err;
  }
}
