// A whole deployment: a real hub on a real MariaDB publishes a catalog whose endpoint is a
// mock upstream on loopback; a real router pointed at the hub syncs it, the user sets the
// provider's key through the router's admin API, and an SDK request is answered through
// that endpoint. Needs the MariaDB server that scripts/test.sh starts (OMBRIX_TEST_DSN).
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import OpenAI from 'openai';

import {
  admin, binary, HOST, listeningPort, sendJSON, startRouter, startServer, waitFor,
} from './harness.mjs';

const DSN = process.env.OMBRIX_TEST_DSN;
const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

// "user[:password]@tcp(host:port)/database?params" → its parts.
function parseDsn(dsn) {
  const m = /^([^:@]*)(?::([^@]*))?@tcp\(([^:)]+):(\d+)\)\/([^?]*)(\?.*)?$/.exec(dsn);
  if (!m) throw new Error(`cannot read OMBRIX_TEST_DSN: ${dsn}`);
  return { user: m[1], password: m[2] ?? '', host: m[3], port: m[4], database: m[5], params: m[6] ?? '' };
}

// Runs SQL through the mariadb client (an argument vector, no shell).
function sql(cfg, statement) {
  const args = ['-h', cfg.host, '-P', cfg.port, '-u', cfg.user, '-e', statement];
  const env = { ...process.env, MYSQL_PWD: cfg.password };
  return new Promise((resolve, reject) => {
    execFile('mariadb', args, { env, timeout: 30000 }, (err, stdout, stderr) => (err ? reject(new Error(stderr || err.message)) : resolve(stdout)));
  });
}

// The hub as a child process, run from the source tree so that its web/ files resolve.
async function startHub(dsn, password) {
  // Port 0: the system picks a free port, read back from the hub's listener.
  const child = spawn(binary(), ['hub', '-addr', `${HOST}:0`, '-dsn', dsn, '-admin', 'admin', '-admin-password', password], {
    cwd: SOURCE_DIR, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let gone = null;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => { gone = { code, signal }; resolve(); }));
  const hub = {
    url: '',
    log: () => output,
    async stop() {
      if (gone === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => { if (gone === null) child.kill('SIGKILL'); }, 5000);
        await exited;
        clearTimeout(timer);
      }
    },
  };
  try {
    // Start-up imports the seed before the hub listens; its listener opening means it is ready.
    const port = await waitFor(async () => {
      if (gone !== null) throw new Error(`hub exited (${gone.code ?? gone.signal})`);
      return listeningPort(child.pid);
    }, { timeoutMs: 60000, intervalMs: 200, what: 'the hub to listen' });
    hub.url = `http://${HOST}:${port}`;
  } catch (err) {
    await hub.stop();
    throw new Error(`${err.message}\n${output}`);
  }
  return hub;
}

async function hubCall(hub, token, method, route, body) {
  const r = await fetch(`${hub.url}/admin/api${route}`, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { 'X-Ombrix-Admin': token } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  assert.equal(r.status, 200, `hub ${method} ${route}: ${text}`);
  return JSON.parse(text);
}

const cleanups = [];
let setup;

before(async () => {
  if (!DSN) return;
  const cfg = parseDsn(DSN);
  const database = `ombrix_e2e_${crypto.randomBytes(4).toString('hex')}`;
  await sql(cfg, `CREATE DATABASE ${database} CHARACTER SET utf8mb4`);
  cleanups.push(() => sql(cfg, `DROP DATABASE IF EXISTS ${database}`));

  const upstream = await startServer((req, res) => {
    const body = JSON.parse(req.body || '{}');
    if (req.headers.authorization !== 'Bearer deploy-key') {
      sendJSON(res, 401, { error: { message: 'bad key' } });
      return;
    }
    sendJSON(res, 200, {
      id: 'chatcmpl-deploy', object: 'chat.completion', created: 1700000002, model: body.model,
      choices: [{ index: 0, message: { role: 'assistant', content: 'answered through the hub catalog' }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 2, completion_tokens: 5, total_tokens: 7 },
    });
  });
  cleanups.push(() => upstream.close());

  const password = crypto.randomBytes(12).toString('hex');
  const hub = await startHub(`${cfg.user}${cfg.password ? `:${cfg.password}` : ''}@tcp(${cfg.host}:${cfg.port})/${database}${cfg.params}`, password);
  cleanups.push(() => hub.stop());
  setup = { upstream, hub, password };
}, { timeout: 180000 });

after(async () => {
  for (const clean of cleanups.reverse()) await clean().catch(() => {});
});

test('a catalog published by the hub answers an SDK request at the router', { timeout: 120000 }, async (t) => {
  if (!DSN) {
    t.skip('OMBRIX_TEST_DSN is not set (scripts/test.sh starts MariaDB and sets it)');
    return;
  }
  const { upstream, hub, password } = setup;
  const { token } = await hubCall(hub, null, 'POST', '/login', { username: 'admin', password });
  await hubCall(hub, token, 'POST', '/providers', { id: 'deploy-oa', name: 'Deploy OA', kind: 'openai', base_url: upstream.url, sort: 1 });
  await hubCall(hub, token, 'POST', '/models', { id: 'deploy-model', display_name: 'Deploy model', maker: 'e2e', context_window: 4096 });
  await hubCall(hub, token, 'POST', '/endpoints', { model_id: 'deploy-model', provider_id: 'deploy-oa', upstream_model: 'deploy-up' });
  const published = await hubCall(hub, token, 'POST', '/publish');

  // Trusting the key carried in the document is the router's default; pin it anyway.
  const router = await startRouter(['-hub', hub.url, '-pubkey', published.pubkey]);
  cleanups.push(() => router.stop());
  await waitFor(async () => (await admin(router, 'GET', '/status')).catalog_version === String(published.version),
    { timeoutMs: 30000, what: 'the router to apply the published catalog' });
  await admin(router, 'POST', '/keys', { provider: 'deploy-oa', key: 'deploy-key' });
  const { unified_key: key } = await admin(router, 'GET', '/status');

  const client = new OpenAI({ apiKey: key, baseURL: `${router.url}/v1`, maxRetries: 0, timeout: 30000 });
  const { data, response } = await client.chat.completions
    .create({ model: 'deploy-model', messages: [{ role: 'user', content: 'hello' }] })
    .withResponse();
  assert.equal(response.headers.get('x-routed-via'), 'deploy-oa/deploy-up');
  assert.equal(data.choices[0].message.content, 'answered through the hub catalog');
  assert.equal(JSON.parse(upstream.requests.at(-1).body).model, 'deploy-up');
});
