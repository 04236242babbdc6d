// Two hubs on a three-node MariaDB Galera cluster behind nginx (scripts/hub-cluster.sh),
// driven as routers and administrators drive it: sessions shared by the hubs, publishes
// from both at once, routers following new versions through the balancer, a database node
// killed mid-traffic and rejoining, a hub killed mid-publish. Skipped, saying why, only
// where Galera is not installed; a node or hub that does not start fails every test.
// Waits are bounded well above what the hubs promise (a new version served by every hub
// within about a second, public figures within 10 s), so a loaded machine does not fail
// them; how fast it happens is not asserted here.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { admin, binary, canonicalPayload, sleep, startRouter, waitFor } from './harness.mjs';

const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const SCRIPT = path.join(SOURCE_DIR, 'scripts', 'hub-cluster.sh');

let dir = '';
let env = {};
let skipReason = '';

function run(file, args, { timeout = 240000, extraEnv = {} } = {}) {
  return new Promise((resolve) => {
    execFile(file, args, { timeout, env: { ...process.env, ...extraEnv }, maxBuffer: 1 << 30 },
      (err, stdout, stderr) => resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr }));
  });
}

function cluster(...args) {
  return run(SCRIPT, [...args, dir], { extraEnv: { OMBRIX_BINARY: binary() } });
}

// SQL on node `n`, through its socket; rows as arrays of cells.
async function sql(n, statement) {
  const r = await run('mariadb', ['--no-defaults', `--socket=${env[`NODE${n}_SOCK`]}`, '-uroot', '-N', '-B',
    'ombrix', '-e', statement], { timeout: 30000 });
  if (r.code !== 0) throw new Error(`sql on node ${n}: ${r.stderr}`);
  return r.stdout.split('\n').filter((l) => l !== '').map((l) => l.split('\t'));
}

async function request(base, method, route, { token, body } = {}) {
  const headers = {};
  if (token) headers['X-Ombrix-Admin'] = token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  try {
    const r = await fetch(`${base}${route}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(20000) });
    const text = await r.text();
    let json = null;
    try { json = JSON.parse(text); } catch { json = null; }
    return { status: r.status, text, json, headers: r.headers };
  } catch (err) {
    return { status: 0, text: String(err), json: null };
  }
}

async function login(base) {
  const r = await request(base, 'POST', '/admin/api/login',
    { body: { username: env.ADMIN_USER, password: env.ADMIN_PASSWORD } });
  assert.equal(r.status, 200, r.text);
  return r.json.token;
}

function verifies(doc, pubHex) {
  const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(pubHex, 'hex').toString('base64url') },
    format: 'jwk' });
  const digest = crypto.createHash('sha256').update(canonicalPayload(doc), 'utf8').digest();
  return crypto.verify(null, digest, key, Buffer.from(doc.signature, 'base64'));
}

// Every stored version, read on node `n`: numbers consecutive, each with a document; those
// after `after` read whole, each carrying its own number and verifying with the hub's key.
async function checkStoredVersions(n, after = 0) {
  const [[pub]] = await sql(n, "SELECT v FROM ox_settings WHERE k = 'catalog_pubkey'");
  const all = await sql(n, 'SELECT version, document IS NULL FROM ox_catalog_versions ORDER BY version');
  const versions = all.map((r) => Number(r[0]));
  for (let i = 1; i < versions.length; i++) {
    assert.equal(versions[i], versions[i - 1] + 1, `version ${versions[i]} follows ${versions[i - 1]}`);
  }
  for (const [v, missing] of all) assert.equal(missing, '0', `version ${v} has its document`);
  const rows = await sql(n, `SELECT version, HEX(document) FROM ox_catalog_versions WHERE version > ${Number(after)} ORDER BY version`);
  for (const [v, hex] of rows) {
    assert.notEqual(hex, 'NULL', `version ${v} has its document`);
    const doc = JSON.parse(Buffer.from(hex, 'hex').toString('utf8'));
    assert.equal(doc.version, Number(v));
    assert.ok(verifies(doc, pub), `version ${v} verifies`);
  }
  return { versions, pub };
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-hc-'));
  const up = await cluster('up');
  if (up.code === 3) {
    skipReason = `Galera is not installed here: ${up.stderr.trim().split('\n').pop()}`;
    return;
  }
  assert.equal(up.code, 0, `hub-cluster.sh up failed:\n${up.stderr}`);
  for (const line of fs.readFileSync(path.join(dir, 'cluster.env'), 'utf8').split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  assert.equal(up.stdout.trim(), env.BALANCER);
}, { timeout: 400000 });

after(async () => {
  if (!dir) return;
  const down = await cluster('down');
  if (down.code !== 0) console.error(down.stderr);
  fs.rmSync(dir, { recursive: true, force: true });
}, { timeout: 200000 });

function skipIfNoGalera(t) {
  if (!skipReason) return false;
  t.skip(skipReason);
  return true;
}

test('a login through the balancer works on both hubs, and logout ends it on both', async (t) => {
  if (skipIfNoGalera(t)) return;
  const token = await login(env.BALANCER);
  for (const base of [env.HUB1, env.HUB2, env.BALANCER, env.BALANCER]) {
    const r = await request(base, 'GET', '/admin/api/versions', { token });
    assert.equal(r.status, 200, `${base}: ${r.text}`);
  }
  const [[hash]] = await sql(3, 'SELECT token_hash FROM ox_admin_sessions ORDER BY created_at DESC LIMIT 1');
  assert.notEqual(hash, token, 'only the hash is stored');
  assert.equal(hash, crypto.createHash('sha256').update(token).digest('hex'));

  assert.equal((await request(env.HUB2, 'POST', '/admin/api/logout', { token })).status, 200);
  for (const base of [env.HUB1, env.HUB2, env.BALANCER]) {
    const r = await request(base, 'GET', '/admin/api/versions', { token });
    assert.equal(r.status, 401, `${base} after logout: ${r.text}`);
    assert.deepEqual(r.json, { error: '未登录或会话过期' });
  }
});

test('publishes from both hubs at once give unique consecutive versions that a router verifies', async (t) => {
  if (skipIfNoGalera(t)) return;
  const token = await login(env.BALANCER);
  const { versions: before } = await checkStoredVersions(1);
  const [[pub]] = await sql(1, "SELECT v FROM ox_settings WHERE k = 'catalog_pubkey'");
  const router = await startRouter(['-hub', env.BALANCER, '-pubkey', pub, '-sync', '24']);
  try {
    const published = [];
    for (let round = 0; round < 20; round++) {
      const answers = await Promise.all([env.HUB1, env.HUB2].map((base) =>
        request(base, 'POST', '/admin/api/publish', { token })));
      for (const a of answers) {
        assert.equal(a.status, 200, `round ${round}: ${a.text}`);
        published.push(a.json.version);
      }
      // The router, syncing through the balancer, takes the newest and checks its signature
      // (the hub that did not publish it serves it after its next check, once a second).
      const newest = Math.max(...answers.map((a) => a.json.version));
      await waitFor(async () => {
        const synced = await admin(router, 'POST', '/sync');
        assert.equal(synced.ok, true, JSON.stringify(synced));
        return Number(synced.version) === newest;
      }, { timeoutMs: 15000, intervalMs: 100, what: `the router to sync ${newest}` });
    }
    assert.equal(new Set(published).size, published.length, `no number twice: ${published}`);
    const { versions } = await checkStoredVersions(2, before[before.length - 1]);
    assert.deepEqual(versions.slice(before.length), [...published].sort((a, b) => a - b));
    assert.equal(versions.length, before.length + 40);
  } finally {
    await router.stop();
  }
});

test('a router syncing through the balancer sees each new version, whichever hub published it', async (t) => {
  if (skipIfNoGalera(t)) return;
  const token = await login(env.BALANCER);
  const [[pub]] = await sql(1, "SELECT v FROM ox_settings WHERE k = 'catalog_pubkey'");
  const router = await startRouter(['-hub', env.BALANCER, '-pubkey', pub, '-sync', '24']);
  try {
    for (const base of [env.HUB1, env.HUB2, env.HUB1, env.HUB2]) {
      const p = await request(base, 'POST', '/admin/api/publish', { token });
      assert.equal(p.status, 200, p.text);
      // Both hubs answer through the balancer in turn; each sync must reach the new version.
      await waitFor(async () => Number((await admin(router, 'POST', '/sync')).version) === p.json.version,
        { timeoutMs: 15000, intervalMs: 100, what: `the router to sync ${p.json.version}` });
      // And every hub serves it.
      for (const hub of [env.HUB1, env.HUB2]) {
        await waitFor(async () => (await request(hub, 'GET', '/api/catalog')).json?.version === p.json.version,
          { timeoutMs: 15000, intervalMs: 50, what: `${hub} to serve ${p.json.version}` });
      }
    }
  } finally {
    await router.stop();
  }
});

// Lines of a hub's access log written since `from` (a length read before) that match `re`.
function logLines(file, from, re) {
  return fs.readFileSync(file, 'utf8').slice(from).split('\n').filter((l) => re.test(l));
}

test('failed logins through the balancer are limited across both hubs', async (t) => {
  if (skipIfNoGalera(t)) return;
  const from = { [env.HUB1_LOG]: fs.readFileSync(env.HUB1_LOG, 'utf8').length,
    [env.HUB2_LOG]: fs.readFileSync(env.HUB2_LOG, 'utf8').length };
  const name = `guess-${crypto.randomBytes(4).toString('hex')}`;
  const attempt = (base) => request(base, 'POST', '/admin/api/login', { body: { username: name, password: 'wrong' } });
  try {
    // Five failures through the balancer, which spreads them over both hubs: each hub saw
    // fewer than five, yet the next attempt is refused on either.
    for (let i = 0; i < 5; i++) {
      const r = await attempt(env.BALANCER);
      assert.equal(r.status, 401, `failure ${i + 1}: ${r.text}`);
    }
    const failedOn = [env.HUB1_LOG, env.HUB2_LOG].map((f) => logLines(f, from[f], /\| 401 \|.*POST +"\/admin\/api\/login"/).length);
    assert.ok(failedOn.every((n) => n >= 1 && n < 5), `failures per hub: ${failedOn}`);
    for (const base of [env.HUB1, env.HUB2, env.BALANCER, env.BALANCER]) {
      const r = await attempt(base);
      assert.equal(r.status, 429, `${base}: ${r.text}`);
      assert.deepEqual(r.json, { error: '登录失败次数过多，请稍后再试' });
      const wait = Number(r.headers.get('retry-after'));
      assert.ok(wait >= 1 && wait <= 900, `Retry-After ${r.headers.get('retry-after')}`);
    }
    // Every client of this test comes from 127.0.0.1 (the balancer's address included), so
    // the right password is refused too while the address is.
    const right = await request(env.HUB2, 'POST', '/admin/api/login',
      { body: { username: env.ADMIN_USER, password: env.ADMIN_PASSWORD } });
    assert.equal(right.status, 429, right.text);
  } finally {
    // The other tests log in from the same address.
    await sql(1, 'DELETE FROM ox_login_failures');
  }
  await login(env.BALANCER);
});

test('visits through the balancer show the same figures on both hubs', async (t) => {
  if (skipIfNoGalera(t)) return;
  const token = await login(env.BALANCER);
  const figures = async (base) => {
    const r = await request(base, 'GET', '/admin/api/stats', { token });
    assert.equal(r.status, 200, `${base}: ${r.text}`);
    return r.json.stats;
  };
  const before = await figures(env.HUB1);
  const from = { [env.HUB1_LOG]: fs.readFileSync(env.HUB1_LOG, 'utf8').length,
    [env.HUB2_LOG]: fs.readFileSync(env.HUB2_LOG, 'utf8').length };
  const visitor = crypto.randomBytes(16).toString('hex');
  const views = 10;
  for (let i = 0; i < views; i++) {
    const r = await fetch(`${env.BALANCER}/about`, { headers: { Cookie: `ox_uid=${visitor}` }, signal: AbortSignal.timeout(20000) });
    assert.equal(r.status, 200);
    await r.arrayBuffer();
  }
  const servedBy = [env.HUB1_LOG, env.HUB2_LOG].map((f) => logLines(f, from[f], /\| 200 \|.*GET +"\/about"/).length);
  assert.ok(servedBy.every((n) => n >= 1), `views per hub: ${servedBy}`);

  // Each hub writes its own views; both read them all back from the cluster.
  let last = [];
  await waitFor(async () => {
    last = await Promise.all([env.HUB1, env.HUB2].map(figures));
    const [a, b] = last;
    return a.today_pv === before.today_pv + views && a.today_uv === before.today_uv + 1 &&
      JSON.stringify(a) === JSON.stringify(b);
  }, { timeoutMs: 30000, intervalMs: 250, what: `both hubs to show ${views} more views` })
    .catch((err) => { throw new Error(`${err.message}; last read: ${JSON.stringify(last)}`); });
  const about = last[0].top.find((p) => p.path === '/about');
  assert.ok(about && about.pv >= views, JSON.stringify(last[0].top));

  // The public figures too: a version published on one hub shows on both within the
  // pages' refresh time.
  const published = await request(env.HUB1, 'POST', '/admin/api/publish', { token });
  assert.equal(published.status, 200, published.text);
  let shown = [];
  await waitFor(async () => {
    shown = await Promise.all([env.HUB1, env.HUB2].map(async (base) => (await request(base, 'GET', '/api/stats')).json));
    return shown.every((s) => s && s.version === published.json.version) && JSON.stringify(shown[0]) === JSON.stringify(shown[1]);
  }, { timeoutMs: 30000, intervalMs: 250, what: `both hubs' public figures to show v${published.json.version}` })
    .catch((err) => { throw new Error(`${err.message}; last read: ${JSON.stringify(shown)}`); });
});

test('a Galera node killed under traffic: its hub fails over, nothing lost or doubled, the node rejoins', { timeout: 400000 }, async (t) => {
  if (skipIfNoGalera(t)) return;
  const token = await login(env.HUB1);
  const { versions: before } = await checkStoredVersions(1);
  const nodePid = Number(fs.readFileSync(env.NODE2_PIDFILE, 'utf8').trim());
  const hub2LogBefore = fs.readFileSync(env.HUB2_LOG, 'utf8').length;

  let stop = false;
  const reads = { [env.HUB1]: [], [env.HUB2]: [], [env.BALANCER]: [] };
  const reader = (async () => {
    while (!stop) {
      for (const base of Object.keys(reads)) reads[base].push((await request(base, 'GET', '/api/catalog')).status);
      await sleep(20);
    }
  })();
  const publishes = [];
  const publisher = (async () => {
    for (let i = 0; i < 600 && !stop; i++) {
      publishes.push(await request(env.BALANCER, 'POST', '/admin/api/publish', { token }));
      await sleep(100);
    }
  })();

  // Traffic first, then the kill; then traffic goes on until hub 2 has moved to another
  // node and published through it.
  const hub2Moved = () => /已切换到 root@tcp\(127\.0\.0\.1:\d+\)/.test(fs.readFileSync(env.HUB2_LOG, 'utf8').slice(hub2LogBefore));
  try {
    await waitFor(async () => publishes.filter((p) => p.status === 200).length >= 3 && reads[env.HUB2].length >= 3,
      { timeoutMs: 60000, intervalMs: 50, what: 'publishes and reads before the kill' });
    process.kill(nodePid, 'SIGKILL');
    const atKill = publishes.length;
    await waitFor(async () => hub2Moved() && publishes.slice(atKill).filter((p) => p.status === 200).length >= 10,
      { timeoutMs: 120000, intervalMs: 100, what: 'hub 2 to move to another node and publishes to go on' });
  } finally {
    stop = true;
    await Promise.all([reader, publisher]);
  }

  const hub2Log = fs.readFileSync(env.HUB2_LOG, 'utf8').slice(hub2LogBefore);
  assert.match(hub2Log, /已切换到 root@tcp\(127\.0\.0\.1:\d+\)/, hub2Log);
  assert.doesNotMatch(fs.readFileSync(env.HUB1_LOG, 'utf8'), /已切换到/, 'hub 1 stays on node 1');
  assert.ok(reads[env.HUB1].every((s) => s === 200), `hub 1 reads: ${reads[env.HUB1]}`);
  assert.ok(reads[env.HUB1].length > 10);
  // The hub on the killed node serves from memory while it moves: its reads never fail.
  assert.ok(reads[env.HUB2].every((s) => s === 200), `hub 2 reads: ${reads[env.HUB2]}`);
  assert.ok(reads[env.BALANCER].every((s) => s === 200), `balancer reads: ${reads[env.BALANCER]}`);
  // Publishes: at most the ones on hub 2's connections at the moment of the kill fail; every
  // success is stored once, and nothing else is.
  const ok = publishes.filter((p) => p.status === 200).map((p) => p.json.version);
  const failed = publishes.filter((p) => p.status !== 200);
  assert.ok(failed.length <= 2, `failed publishes: ${failed.map((f) => f.text)}`);
  assert.ok(ok.length >= 10, `${ok.length} publishes went through`);
  const { versions } = await checkStoredVersions(1, before[before.length - 1]);
  const added = versions.slice(before.length);
  assert.equal(new Set(ok).size, ok.length);
  for (const v of ok) assert.ok(added.includes(v), `published ${v} is stored`);
  assert.ok(added.length - ok.length <= failed.length, 'a failed publish stored at most its own version');

  const rejoin = await cluster('start-node', '2');
  assert.equal(rejoin.code, 0, rejoin.stderr);
  const [[, size]] = await sql(2, "SHOW STATUS LIKE 'wsrep_cluster_size'");
  assert.equal(size, '3');
  const [[count]] = await sql(2, 'SELECT COUNT(*) FROM ox_catalog_versions');
  assert.equal(Number(count), versions.length, 'the rejoined node has every version');
});

test('a hub killed mid-publish leaves no half-written version', async (t) => {
  if (skipIfNoGalera(t)) return;
  const token = await login(env.HUB1);
  const hubPid = Number(fs.readFileSync(env.HUB1_PIDFILE, 'utf8').trim());
  const { versions: before } = await checkStoredVersions(1);
  // Publishes keep coming, a few at a time, until one is seen inside its turn: hub 1 (on
  // node 1) holds the publish lock there. The kill lands then, with that publish and the
  // ones waiting behind it in flight.
  const pending = [];
  let inTurn = false;
  let killed = false;
  const publisher = (async () => {
    for (let i = 0; i < 200 && !killed; i++) {
      if (pending.filter((p) => !p.settled).length < 4) {
        const p = { settled: false };
        p.answer = request(env.HUB1, 'POST', '/admin/api/publish', { token }).then((a) => { p.settled = true; return a; });
        pending.push(p);
      }
      await sleep(10);
    }
  })();
  try {
    await waitFor(async () => {
      // The hubs' lock names carry a digest of their database's name (src/hub/named_lock.cpp).
      const [[holder]] = await sql(1,
        "SELECT IFNULL(IS_USED_LOCK(CONCAT('ombrix_hub_publish', '.', LEFT(SHA1(DATABASE()), 16))), 0)");
      inTurn = holder !== '0';
      return inTurn;
    }, { timeoutMs: 60000, intervalMs: 0, what: 'a publish inside its turn on hub 1' });
  } finally {
    if (inTurn) process.kill(hubPid, 'SIGKILL');
    killed = true;
    await publisher;
  }
  const answers = await Promise.all(pending.map((p) => p.answer));
  assert.ok(answers.some((a) => a.status === 0), 'a publish was still in flight when hub 1 was killed');
  await waitFor(async () => { try { process.kill(hubPid, 0); return false; } catch { return true; } },
    { timeoutMs: 30000, what: 'hub 1 to end' });
  const { versions } = await checkStoredVersions(1, before[before.length - 1]);
  const done = answers.filter((a) => a.status === 200).map((a) => a.json.version);
  for (const v of done) assert.ok(versions.includes(v));
  // A publish cut short stored its whole version or nothing (checked above), never more
  // than one each.
  assert.ok(versions.length - before.length <= answers.length);
  // The other hub goes on publishing after the next number.
  const next = await request(env.HUB2, 'POST', '/admin/api/publish', { token });
  assert.equal(next.status, 200, next.text);
  assert.equal(next.json.version, versions[versions.length - 1] + 1);
});
