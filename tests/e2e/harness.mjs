// What the end-to-end tests stand on: a real router executable started on a loopback port
// of its own choosing (port 0) with a temporary store and working directory, mock upstreams of both kinds, and a
// mock hub that serves a signed catalog. Everything listens on 127.0.0.1 only, every wait
// is bounded, and only processes started here are stopped, by their PID.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const HOST = '127.0.0.1';

// The port of the TCP listener process `pid` holds open, from the system's socket tables
// (Linux /proc); 0 while it has none. For a child started on port 0 that does not print the
// port it got (the hub prints its listen address as given).
export function listeningPort(pid) {
  const inodes = new Set();
  try {
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m) inodes.add(m[1]);
      } catch { /* closed meanwhile */ }
    }
    for (const table of ['tcp', 'tcp6']) {
      for (const line of fs.readFileSync(`/proc/${pid}/net/${table}`, 'utf8').split('\n').slice(1)) {
        const f = line.trim().split(/\s+/);
        if (f[3] === '0A' && inodes.has(f[9])) return parseInt(f[1].split(':').pop(), 16); // 0A: LISTEN
      }
    }
  } catch { /* the process is gone */ }
  return 0;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// A small HTTP server on 127.0.0.1:0 that records every request and answers through
// `handler(recorded, res)`. `recorded` has method, url, headers and body (text).
export async function startServer(handler) {
  const requests = [];
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    const recorded = { method: req.method, url: req.url, headers: req.headers, body: await readBody(req) };
    requests.push(recorded);
    try {
      await handler(recorded, res);
    } catch (err) {
      if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'text/plain' });
      res.end(String(err));
    }
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, HOST, resolve);
  });
  const { port } = server.address();
  return {
    url: `http://${HOST}:${port}`,
    requests,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}

export function sendJSON(res, status, value, headers = {}) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(body);
}

// Writes server-sent events one by one, each in its own write with a short pause, so that
// the client sees them arrive separately.
// `head: false` continues a stream whose head was written; `end: false` leaves it open.
export async function sendEvents(res, items, { pauseMs = 15, head = true, end = true } = {}) {
  if (head) res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  for (const item of items) {
    res.write(`data: ${typeof item === 'string' ? item : JSON.stringify(item)}\n\n`);
    await sleep(pauseMs);
  }
  if (end) res.end();
}

// ---- the signed catalog

// The catalog's canonical JSON text of a string: JSON's escapes, plus <, >, & and the two
// line separators as \u escapes; lone surrogates (not valid UTF-8) as the replacement char.
function canonicalString(s) {
  return JSON.stringify(s.toWellFormed ? s.toWellFormed() : s).replace(/[<>&\u2028\u2029]/g, (c) =>
    `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`,
  );
}

function canonicalList(list, item) {
  if (list === null || list === undefined) return 'null';
  return `[${list.map(item).join(',')}]`;
}

function canonicalObject(fields) {
  return `{${fields.map(([k, v]) => `${canonicalString(k)}:${v}`).join(',')}}`;
}

const str = (v) => canonicalString(v ?? '');
const int = (v) => String(Math.trunc(v ?? 0));

function canonicalProvider(p) {
  return canonicalObject([
    ['id', str(p.id)], ['name', str(p.name)], ['kind', str(p.kind)], ['base_url', str(p.base_url)],
    ['signup_url', str(p.signup_url)], ['home_url', str(p.home_url)], ['notes', str(p.notes)], ['sort', int(p.sort)],
  ]);
}

function canonicalEndpoint(e) {
  return canonicalObject([
    ['provider_id', str(e.provider_id)], ['upstream_model', str(e.upstream_model)], ['rpm', int(e.rpm)],
    ['rpd', int(e.rpd)], ['tpm', int(e.tpm)], ['free_budget', str(e.free_budget)], ['notes', str(e.notes)],
    ['enabled', e.enabled === false ? 'false' : 'true'],
  ]);
}

function canonicalModel(m) {
  return canonicalObject([
    ['id', str(m.id)], ['slug', str(m.slug)], ['display_name', str(m.display_name)], ['maker', str(m.maker)],
    ['types', canonicalList(m.types, canonicalString)], ['capabilities', canonicalList(m.capabilities, canonicalString)],
    ['context_window', int(m.context_window)], ['max_output', int(m.max_output)], ['notes', str(m.notes)],
    ['endpoints', canonicalList(m.endpoints, canonicalEndpoint)],
  ]);
}

// The bytes that the catalog signature covers.
export function canonicalPayload(doc) {
  return canonicalObject([
    ['version', int(doc.version)], ['generated_at', int(doc.generated_at)],
    ['providers', canonicalList(doc.providers, canonicalProvider)], ['models', canonicalList(doc.models, canonicalModel)],
  ]);
}

// A fresh Ed25519 key pair; `publicHex` is the 32-byte public key in lower-case hex.
export function signingKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const publicHex = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
  return { privateKey, publicHex };
}

// The document with its signature: Ed25519 over the SHA-256 digest of the canonical bytes.
export function signCatalog(doc, key) {
  const digest = crypto.createHash('sha256').update(canonicalPayload(doc), 'utf8').digest();
  const signature = crypto.sign(null, digest, key.privateKey).toString('base64');
  return { version: doc.version, generated_at: doc.generated_at, signature, pubkey: key.publicHex,
    providers: doc.providers, models: doc.models };
}

// ---- the router

export function binary() {
  const bin = process.env.OMBRIX_BINARY;
  if (!bin) throw new Error('OMBRIX_BINARY must name the built ombrix executable');
  if (!fs.existsSync(bin)) throw new Error(`OMBRIX_BINARY does not exist: ${bin}`);
  return path.resolve(bin);
}

async function waitFor(check, { timeoutMs, intervalMs = 50, what }) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const v = await check();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    await sleep(intervalMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// Routers still running; should the test process end without stopping them, they are
// killed by PID on the way out.
const liveChildren = new Set();
process.on('exit', () => {
  for (const child of liveChildren) child.kill('SIGKILL');
});

// Starts `ombrix router` with a temporary working directory and store on loopback port 0;
// the router names the port it got in its start line. `args` are extra router options.
// Gives { url, dir, child, log(), stop() }.
export async function startRouter(args = []) {
  const bin = binary();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-e2e-'));
  const child = spawn(bin, ['router', '-addr', `${HOST}:0`, '-db', path.join(dir, 'router.db'), '-open=false', ...args], {
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, NO_PROXY: '*', no_proxy: '*', HTTP_PROXY: '', HTTPS_PROXY: '', http_proxy: '', https_proxy: '' },
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  liveChildren.add(child);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    liveChildren.delete(child);
    resolve({ code, signal });
  }));
  let gone = null;
  exited.then((e) => { gone = e; });

  const router = {
    url: '',
    dir,
    child,
    log: () => output,
    async stop() {
      if (gone === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => { if (gone === null) child.kill('SIGKILL'); }, 5000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    router.url = await waitFor(async () => {
      if (gone !== null) throw new Error(`router exited (${gone.code ?? gone.signal})`);
      const m = /Ombrix Router 已启动：(http:\/\/[^\s]+)\n/.exec(output);
      return m && m[1];
    }, { timeoutMs: 15000, what: "the router's start line" });
    await waitFor(async () => (await fetch(`${router.url}/healthz`)).status === 200,
      { timeoutMs: 15000, what: 'the router to answer /healthz' });
    return router;
  } catch (err) {
    await router.stop();
    throw new Error(`${err.message}\n${output}`);
  }
}

// JSON request to the router's local admin API.
export async function admin(router, method, route, body) {
  const r = await fetch(`${router.url}/admin/api${route}`, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  if (r.status !== 200) throw new Error(`admin ${method} ${route}: ${r.status} ${text}`);
  return JSON.parse(text);
}

export { waitFor, sleep };
