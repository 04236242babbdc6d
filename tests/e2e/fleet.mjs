// A fleet of simulated free tiers on loopback, each failing as real ones do, behind one
// router with a signed catalog that tells the truth about them; and a workload of agent
// sessions over the four client APIs that measures how the router routes through it.
//
// The tiers take their models, capabilities, context windows and per-minute and per-day
// limits from the built-in catalog's figures. Every tier speaks OpenAI chat completions:
//   revoked    answers 401 invalid_api_key (the key was revoked)
//   withdrawn  answers 404 model_not_found (the model was withdrawn)
//   notools    a model without tools: 400 when a request carries tools
//   novision   a model without vision: 400 when a request carries an image
//   smallctx   a 32K window: 400 context_length_exceeded beyond it
//   tinyrpm    really allows 2 requests a minute (the catalog says more), then 429 + Retry-After
//   slow       takes `slowMs` (10 s) to its first byte
//   flaky      every fifth answer a 500
//   good1, good2  serve everything
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { admin, sendEvents, sendJSON, signCatalog, signingKey, startRouter, startServer, waitFor } from './harness.mjs';
import { openAIReply } from './scripted.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SEED = JSON.parse(fs.readFileSync(path.join(HERE, '../../src/hub/seed/seed.json'), 'utf8'));

export const ALIAS = 'fleet-coder';
export const ALIAS_TARGET = 'Qwen/Qwen3-8B';

// Each tier: its fault, its provider sort, and the (seed model, seed provider) pairs whose
// figures it serves under.
const TIERS = [
  { id: 'revoked', fault: 'revoked', sort: 1, serves: [['Qwen/Qwen3-8B', 'siliconflow']] },
  { id: 'withdrawn', fault: 'withdrawn', sort: 2, serves: [['Qwen/Qwen3-8B', 'siliconflow']] },
  { id: 'notools', fault: 'notools', sort: 3, serves: [['Qwen/Qwen2.5-Coder-7B-Instruct', 'siliconflow']] },
  { id: 'smallctx', fault: 'smallctx', sort: 4, serves: [['THUDM/GLM-4-9B-0414', 'siliconflow']] },
  { id: 'good1', fault: null, sort: 5, serves: [['mistral-medium-latest', 'mistral']] },
  { id: 'good2', fault: null, sort: 6, serves: [['mistralai/mistral-small-3.1-24b-instruct-2503', 'nvidia'], ['Qwen/Qwen3-8B', 'nvidia']] },
  { id: 'novision', fault: 'novision', sort: 7, serves: [['llama-3.3-70b-versatile', 'groq']] },
  { id: 'flaky', fault: 'flaky', sort: 8, serves: [['gpt-oss-120b', 'cerebras']] },
  { id: 'slow', fault: 'slow', sort: 9, serves: [['openai/gpt-4o-mini', 'github']] },
  { id: 'tinyrpm', fault: 'tinyrpm', sort: 10, serves: [['gemini-2.5-pro', 'google']] },
];

function seedModel(id) {
  const m = SEED.models.find((x) => x.id === id);
  if (!m) throw new Error(`the built-in catalog has no model ${id}`);
  return m;
}

// The figures the built-in catalog gives a model at a provider.
function seedLimits(modelId, providerId) {
  const p = SEED.providers.find((x) => x.id === providerId);
  if (!p) throw new Error(`the built-in catalog has no provider ${providerId}`);
  const o = seedModel(modelId).limit_overrides?.[providerId] ?? {};
  return { rpm: o.rpm ?? p.default?.rpm ?? 0, rpd: o.rpd ?? p.default?.rpd ?? 0 };
}

const keyOf = (tier) => `key-${tier}`;

// Tokens as a tokenizer would count a request's texts, roughly: four characters a token.
// Counts less than the router's estimate (no framing), so the router's fit is the stricter.
function upstreamTokens(body) {
  let chars = 0;
  for (const m of body.messages ?? []) {
    if (typeof m.content === 'string') chars += m.content.length;
    else for (const p of m.content ?? []) chars += (p.text ?? '').length;
    for (const c of m.tool_calls ?? []) chars += (c.function?.arguments ?? '').length;
  }
  return Math.ceil(chars / 4);
}

const hasImage = (body) => (body.messages ?? []).some((m) => Array.isArray(m.content) && m.content.some((p) => p.type === 'image_url'));

const minuteOf = (t) => Math.floor(t / 60000);
const dayOf = (t) => Math.floor(t / 86400000);

// One tier's server state and its handler.
function makeTier(spec, fleet, opts) {
  const tier = {
    ...spec,
    models: new Map(),  // upstream model -> { caps, window, limits }
    minute: -1, minuteCount: 0, day: -1, dayCount: 0, served: 0,
    hits: [],  // { start, end, status }
  };
  const realRpm = () => (spec.fault === 'tinyrpm' ? 2 : null);
  tier.full = (now = Date.now()) => {
    const limits = [...tier.models.values()][0].limits;
    const rpm = realRpm() ?? limits.rpm;
    const minuteCount = tier.minute === minuteOf(now) ? tier.minuteCount : 0;
    const dayCount = tier.day === dayOf(now) ? tier.dayCount : 0;
    return (rpm > 0 && minuteCount >= rpm) || (limits.rpd > 0 && dayCount >= limits.rpd);
  };
  tier.handle = async (req, res) => {
    const hit = { start: Date.now(), end: 0, status: 0 };
    tier.hits.push(hit);
    fleet.hits.push(hit);
    const reply = (status, value, headers) => {
      hit.status = status;
      sendJSON(res, status, value, headers);
      hit.end = Date.now();
    };
    if (req.headers.authorization !== `Bearer ${keyOf(spec.id)}` || spec.fault === 'revoked') {
      reply(401, { error: { message: 'Incorrect API key provided: key-****. You can find your API key at https://platform.openai.com/account/api-keys.', type: 'invalid_request_error', param: null, code: 'invalid_api_key' } });
      return;
    }
    if (req.url !== '/chat/completions') {
      reply(404, { error: { message: 'Unknown request URL', type: 'invalid_request_error', param: null, code: 'unknown_url' } });
      return;
    }
    const body = JSON.parse(req.body);
    if (spec.fault === 'withdrawn' || !tier.models.has(body.model)) {
      reply(404, { error: { message: `The model \`${body.model}\` does not exist or you do not have access to it.`, type: 'invalid_request_error', param: null, code: 'model_not_found' } });
      return;
    }
    const now = Date.now();
    if (tier.minute !== minuteOf(now)) { tier.minute = minuteOf(now); tier.minuteCount = 0; }
    if (tier.day !== dayOf(now)) { tier.day = dayOf(now); tier.dayCount = 0; }
    if (tier.full(now)) {
      const wait = Math.max(1, Math.ceil(((tier.minute + 1) * 60000 - now) / 1000));
      reply(429, { error: { message: `Rate limit reached for requests. Please try again in ${wait}s.`, type: 'requests', param: null, code: 'rate_limit_exceeded' } },
        { 'Retry-After': String(wait) });
      return;
    }
    tier.minuteCount += 1;
    tier.dayCount += 1;
    const model = tier.models.get(body.model);
    if ((body.tools?.length ?? 0) > 0 && !model.caps.includes('tools')) {
      reply(400, { error: { message: 'tools are not supported with this model', type: 'invalid_request_error', param: 'tools', code: null } });
      return;
    }
    if (hasImage(body) && !model.caps.includes('vision')) {
      reply(400, { error: { message: 'image input is not supported for this model', type: 'invalid_request_error', param: 'messages', code: null } });
      return;
    }
    const asked = upstreamTokens(body) + (body.max_tokens ?? body.max_completion_tokens ?? 0);
    if (model.window > 0 && asked > model.window) {
      reply(400, { error: { message: `This model's maximum context length is ${model.window} tokens. However, you requested ${asked} tokens. Please reduce the length of the messages.`, type: 'invalid_request_error', param: 'messages', code: 'context_length_exceeded' } });
      return;
    }
    tier.served += 1;
    if (spec.fault === 'flaky' && tier.served % 5 === 0) {
      reply(500, { error: { message: 'The server had an error while processing your request. Sorry about that!', type: 'server_error', param: null, code: null } });
      return;
    }
    if (spec.fault === 'slow') await new Promise((r) => setTimeout(r, opts.slowMs));
    const r = openAIReply(body);
    const base = { id: `chatcmpl-${spec.id}`, created: Math.floor(now / 1000), model: body.model };
    const usage = { prompt_tokens: upstreamTokens(body), completion_tokens: 5, total_tokens: upstreamTokens(body) + 5 };
    const calls = r.call ? r.calls.map((c, i) => ({ id: `call_${spec.id}_${i}`, type: 'function', function: { name: c.name, arguments: c.args } })) : null;
    hit.status = 200;
    if (!body.stream) {
      const message = calls ? { role: 'assistant', content: null, tool_calls: calls } : { role: 'assistant', content: r.text };
      sendJSON(res, 200, { ...base, object: 'chat.completion', usage, choices: [{ index: 0, message, finish_reason: calls ? 'tool_calls' : 'stop' }] });
      hit.end = Date.now();
      return;
    }
    const chunk = (delta, finish = null) => ({ ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] });
    const events = [chunk({ role: 'assistant', content: '' })];
    if (calls) {
      calls.forEach((c, index) => events.push(chunk({ tool_calls: [{ index, ...c }] })));
      events.push(chunk({}, 'tool_calls'));
    } else {
      events.push(chunk({ content: r.text }), chunk({}, 'stop'));
    }
    events.push({ ...base, object: 'chat.completion.chunk', choices: [], usage }, '[DONE]');
    await sendEvents(res, events, { pauseMs: 0 });
    hit.end = Date.now();
  };
  return tier;
}

// The catalog over the started tiers: one model per seed model, its endpoints on the tiers
// that serve it, with the built-in catalog's capabilities, window and limits.
function fleetCatalog(tiers, { noLimits = false } = {}) {
  const models = new Map();
  const providers = [];
  for (const t of tiers) {
    providers.push({ id: t.id, name: `${t.id} tier`, kind: 'openai', base_url: t.url, signup_url: '', home_url: '', notes: '', sort: t.sort });
    for (const [modelId, seedProvider] of t.serves) {
      const seed = seedModel(modelId);
      const limits = noLimits ? { rpm: 0, rpd: 0 } : seedLimits(modelId, seedProvider);
      const upModel = `${t.id}/${modelId}`;
      t.models.set(upModel, { caps: seed.capabilities, window: seed.context_window, limits });
      if (!models.has(modelId)) {
        models.set(modelId, {
          id: modelId, slug: modelId, display_name: seed.display_name, maker: seed.maker, types: ['chat'],
          capabilities: seed.capabilities, context_window: seed.context_window, max_output: seed.max_output, notes: '', endpoints: [],
        });
      }
      models.get(modelId).endpoints.push({ provider_id: t.id, upstream_model: upModel, rpm: limits.rpm, rpd: limits.rpd, tpm: 0, free_budget: '', notes: '', enabled: true });
    }
  }
  return { version: 202612170001, generated_at: Math.floor(Date.now() / 1000), providers, models: [...models.values()] };
}

// Starts the tiers, a hub serving their signed catalog, and a router holding every tier's
// key, with the alias ALIAS -> ALIAS_TARGET. `slowMs`: the slow tier's delay; `noLimits`:
// no tier has per-minute or per-day limits (for timing many requests in a row).
// Gives { router, key, tiers, hits, close() }.
export async function startFleet({ slowMs = 10000, routerArgs = [], noLimits = false } = {}) {
  const started = [];
  const fleet = { hits: [], tiers: [] };
  fleet.close = async () => {
    for (const s of started.reverse()) await s.close().catch(() => {});
  };
  try {
    for (const spec of TIERS) {
      const tier = makeTier(spec, fleet, { slowMs });
      const server = await startServer((req, res) => tier.handle(req, res));
      started.push(server);
      tier.url = server.url;
      fleet.tiers.push(tier);
    }
    const signer = signingKey();
    const catalog = signCatalog(fleetCatalog(fleet.tiers, { noLimits }), signer);
    const hub = await startServer((req, res) => {
      if (req.method === 'GET' && req.url === '/api/catalog') sendJSON(res, 200, catalog);
      else sendJSON(res, 404, { error: 'not found' });
    });
    started.push(hub);
    const router = await startRouter(['-hub', hub.url, '-pubkey', signer.publicHex, ...routerArgs]);
    started.push({ close: () => router.stop() });
    await waitFor(async () => (await admin(router, 'GET', '/status')).catalog_version === String(catalog.version),
      { timeoutMs: 20000, what: 'the fleet catalog sync' });
    for (const t of fleet.tiers) await admin(router, 'POST', '/keys', { provider: t.id, key: keyOf(t.id) });
    await admin(router, 'POST', '/aliases', { pattern: ALIAS, target: ALIAS_TARGET });
    fleet.router = router;
    fleet.key = (await admin(router, 'GET', '/status')).unified_key;
    return fleet;
  } catch (err) {
    await fleet.close();
    throw err;
  }
}

// ---- the workload

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const TOOL = {
  name: 'read_file', description: 'Reads a file of the project',
  parameters: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
};
// About 60K tokens: beyond the 32K windows, inside the 128K ones.
const LONG_CONTEXT = 'The project keeps its sources under src/ and its tests under tests/. '.repeat(3500);

// Neutral turns: { role, text, image, call: {id, args}, result: {id, text} } in each API's form.
const encoders = {
  openai(s, stream) {
    const messages = [{ role: 'system', content: s.system }];
    for (const m of s.turns) {
      if (m.call) messages.push({ role: 'assistant', content: null, tool_calls: [{ id: m.call.id, type: 'function', function: { name: TOOL.name, arguments: m.call.args } }] });
      else if (m.result) messages.push({ role: 'tool', tool_call_id: m.result.id, content: m.result.text });
      else if (m.image) messages.push({ role: m.role, content: [{ type: 'text', text: m.text }, { type: 'image_url', image_url: { url: `data:image/png;base64,${PNG}` } }] });
      else messages.push({ role: m.role, content: m.text });
    }
    const body = { model: s.model, messages, max_tokens: 4096, stream };
    if (s.tools) body.tools = [{ type: 'function', function: TOOL }];
    return { path: '/v1/chat/completions', body, done: stream ? '[DONE]' : '"choices"' };
  },
  anthropic(s, stream) {
    const messages = [];
    for (const m of s.turns) {
      if (m.call) messages.push({ role: 'assistant', content: [{ type: 'tool_use', id: m.call.id, name: TOOL.name, input: JSON.parse(m.call.args) }] });
      else if (m.result) messages.push({ role: 'user', content: [{ type: 'tool_result', tool_use_id: m.result.id, content: m.result.text }] });
      else if (m.image) messages.push({ role: m.role, content: [{ type: 'text', text: m.text }, { type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG } }] });
      else messages.push({ role: m.role, content: m.text });
    }
    const body = { model: s.model, system: s.system, messages, max_tokens: 32000, stream };
    if (s.tools) body.tools = [{ name: TOOL.name, description: TOOL.description, input_schema: TOOL.parameters }];
    return { path: '/v1/messages', body, done: stream ? 'message_stop' : '"content"' };
  },
  gemini(s, stream) {
    const contents = [];
    for (const m of s.turns) {
      if (m.call) contents.push({ role: 'model', parts: [{ functionCall: { name: TOOL.name, args: JSON.parse(m.call.args) } }] });
      else if (m.result) contents.push({ role: 'user', parts: [{ functionResponse: { name: TOOL.name, response: { content: m.result.text } } }] });
      else {
        const parts = [{ text: m.text }];
        if (m.image) parts.push({ inlineData: { mimeType: 'image/png', data: PNG } });
        contents.push({ role: m.role === 'assistant' ? 'model' : 'user', parts });
      }
    }
    const body = { systemInstruction: { parts: [{ text: s.system }] }, contents, generationConfig: { maxOutputTokens: 4096 } };
    if (s.tools) body.tools = [{ functionDeclarations: [TOOL] }];
    const action = stream ? 'streamGenerateContent?alt=sse' : 'generateContent';
    return { path: `/v1beta/models/${s.model}:${action}`, body, done: '"candidates"' };
  },
  responses(s, stream) {
    const input = [];
    for (const m of s.turns) {
      if (m.call) input.push({ type: 'function_call', call_id: m.call.id, name: TOOL.name, arguments: m.call.args });
      else if (m.result) input.push({ type: 'function_call_output', call_id: m.result.id, output: m.result.text });
      else if (m.role === 'assistant') input.push({ role: 'assistant', content: [{ type: 'output_text', text: m.text }] });
      else {
        const content = [{ type: 'input_text', text: m.text }];
        if (m.image) content.push({ type: 'input_image', image_url: `data:image/png;base64,${PNG}` });
        input.push({ role: 'user', content });
      }
    }
    const body = { model: s.model, instructions: s.system, input, max_output_tokens: 4096, stream };
    if (s.tools) body.tools = [{ type: 'function', ...TOOL }];
    return { path: '/v1/responses', body, done: stream ? 'response.completed' : '"output"' };
  },
};

function authHeaders(surface, key) {
  if (surface === 'anthropic') return { 'x-api-key': key, 'anthropic-version': '2023-06-01' };
  if (surface === 'gemini') return { 'x-goog-api-key': key };
  return { authorization: `Bearer ${key}` };
}

// What a tier can serve of a request, by the truth of its models.
function tierFits(tier, need) {
  return [...tier.models.values()].some((m) => (!need.tools || m.caps.includes('tools')) && (!need.image || m.caps.includes('vision'))
    && (!need.long || m.window >= 70000));
}

// The sessions of a workload: every API, whole and streamed, to `auto` and to the alias,
// plain, with tools, with a long context, with images. `count` sessions, round robin.
export function sessions(count) {
  const surfaces = ['openai', 'anthropic', 'gemini', 'responses'];
  const kinds = ['plain', 'tools', 'long', 'image', 'image-tools'];
  const out = [];
  for (let i = 0; i < count; i += 1) {
    const kind = kinds[i % kinds.length];
    const surface = surfaces[Math.floor(i / kinds.length) % surfaces.length];
    // The alias names a model without vision: images go to auto only.
    const toAlias = i % 3 === 2 && !kind.startsWith('image');
    out.push({
      id: i, surface, kind, stream: Math.floor(i / 2) % 2 === 1, model: toAlias ? ALIAS : 'auto',
      system: `${kind === 'long' ? LONG_CONTEXT : ''}You are coding agent number ${i}.`,
      tools: kind.includes('tools'), turns: [], step: 0, last: null,
    });
  }
  return out;
}

// The next request of a session (or null when it is over), as neutral turns.
function advance(s) {
  const n = s.step;
  s.step += 1;
  const image = s.kind.startsWith('image') && n === 0;
  if (n === 0) s.turns.push({ role: 'user', text: `Session ${s.id}: look at the project.`, image });
  else if (s.tools && n === 1) {
    s.turns.push({ role: 'assistant', call: { id: `call_${s.id}`, args: JSON.stringify({ path: 'README.md' }) } });
    s.turns.push({ role: 'user', result: { id: `call_${s.id}`, text: 'The readme says hello.' } });
  } else if (n < 3) {
    s.turns.push({ role: 'assistant', text: 'Done.' });
    s.turns.push({ role: 'user', text: `Turn ${n}: go on.` });
  } else return null;
  return { tools: s.tools, image: s.kind.startsWith('image'), long: s.kind === 'long' };
}

export function percentile(values, p) {
  if (values.length === 0) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Runs `sessions` turn by turn, one request at a time (so each request's upstream attempts
// are the hits during it), pacing requests `paceMs` apart, for at most `limitMs`.
// Gives the report.
export async function runWorkload(fleet, list, { paceMs = 0, limitMs = 60000, onRequest = () => {} } = {}) {
  const started = Date.now();
  const results = [];
  let open = [...list];
  while (open.length > 0 && Date.now() - started < limitMs) {
    for (const s of [...open]) {
      if (Date.now() - started >= limitMs) break;
      const need = advance(s);
      if (!need) {
        open = open.filter((x) => x !== s);
        continue;
      }
      const { path: route, body, done } = encoders[s.surface](s, s.stream);
      const hitsBefore = fleet.hits.length;
      const t0 = Date.now();
      const r = await fetch(`${fleet.router.url}${route}`, {
        method: 'POST', headers: { 'content-type': 'application/json', ...authHeaders(s.surface, fleet.key) }, body: JSON.stringify(body),
      });
      const text = await r.text();
      const latency = Date.now() - t0;
      const hits = fleet.hits.slice(hitsBefore);
      const via = (r.headers.get('x-routed-via') ?? '').split('/')[0];
      // The router's own time before the answering upstream call, waits on failed upstreams
      // left out, to the tenth of a millisecond: what failover adds, free of the client's noise.
      const routerMs = Number(/router;dur=([\d.]+)/.exec(r.headers.get('server-timing') ?? '')?.[1] ?? NaN);
      const ok = r.status === 200 && text.includes(done) && !/event: error|"type":"error"|response\.failed/.test(text);
      const upstreamMs = hits.reduce((a, h) => a + ((h.end || Date.now()) - h.start), 0);
      // A switch: the endpoint of the session's last turn was healthy (no fault since, room in
      // its real windows, able to serve this turn) and yet another one answered.
      let switched = false;
      if (ok && s.last && via && via !== s.last.via) {
        const prev = fleet.tiers.find((t) => t.id === s.last.via);
        const faulted = prev.hits.some((h) => h.start >= s.last.at && h.status !== 200);
        switched = !faulted && !prev.full() && tierFits(prev, need);
      }
      if (ok) s.last = { via, at: Date.now() };
      const result = {
        at: t0 - started, session: s.id, surface: s.surface, model: s.model, stream: s.stream, kind: s.kind,
        status: r.status, ok, via, attempts: hits.length, latency, added: latency - upstreamMs, routerMs, switched, error: ok ? '' : text.slice(0, 300),
      };
      results.push(result);
      onRequest(result);
      if (paceMs > 0) await new Promise((res) => setTimeout(res, paceMs));
    }
  }
  return report(results);
}

function routerFigures(rs) {
  const ms = rs.filter((r) => r.ok && Number.isFinite(r.routerMs)).map((r) => r.routerMs);
  return { p50: percentile(ms, 50), p99: percentile(ms, 99) };
}

export function report(results) {
  const served = results.filter((r) => r.ok).length;
  const later = results.filter((r) => r.at >= 60000);
  const failover = results.filter((r) => r.ok && r.attempts > 1).map((r) => r.added);
  // The same for requests that took one attempt: what the router, the client and a shared
  // machine add anyway, to read the failover figure against.
  const direct = results.filter((r) => r.ok && r.attempts === 1).map((r) => r.added);
  const attempts = (rs) => (rs.length ? rs.reduce((a, r) => a + r.attempts, 0) / rs.length : 0);
  return {
    requests: results.length,
    served,
    servedShare: results.length ? served / results.length : 0,
    attemptsPerRequest: attempts(results),
    attemptsAfterFirstMinute: later.length ? attempts(later) : null,
    avoidable4xx: results.filter((r) => r.status >= 400 && r.status < 500).length,
    switches: results.filter((r) => r.switched).length,
    failovers: failover.length,
    failoverAddedMs: { p50: percentile(failover, 50), p99: percentile(failover, 99) },
    directAddedMs: { p50: percentile(direct, 50), p99: percentile(direct, 99) },
    failoverRouterMs: routerFigures(results.filter((r) => r.attempts > 1)),
    directRouterMs: routerFigures(results.filter((r) => r.attempts === 1)),
    failures: results.filter((r) => !r.ok).slice(0, 10),
    results,
  };
}

// One request that no endpoint can serve (the alias's model has no vision): the router must
// refuse it in the client's shape with nothing sent upstream.
export async function unservable(fleet) {
  const s = { model: ALIAS, system: 'probe', tools: true, turns: [{ role: 'user', text: 'What is in the picture?', image: true }] };
  const { path: route, body } = encoders.openai(s, false);
  const hitsBefore = fleet.hits.length;
  const r = await fetch(`${fleet.router.url}${route}`, {
    method: 'POST', headers: { 'content-type': 'application/json', ...authHeaders('openai', fleet.key) }, body: JSON.stringify(body),
  });
  return { status: r.status, body: await r.json(), attempts: fleet.hits.length - hitsBefore };
}
