// The release files as a user gets them. The Linux tarball is unpacked into an empty root
// that holds nothing but the C library's files and a few device nodes and run there with
// chroot: the version line, a router answering /healthz, and one chat request relayed over
// TLS to a loopback upstream whose certificate is trusted only through SSL_CERT_FILE. Then
// install.sh, served by a loopback hub, installs it, refuses a tampered download and a musl
// machine, and asks for the arm64 file on an arm64 machine. The arm64 tarball, when built,
// runs under qemu-user-static.
//
// OMBRIX_RELEASE_DIR names the release directory (manifest.json and the files it lists).
// Everything listens on 127.0.0.1; every wait is bounded; only processes started here are
// stopped, by PID.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { admin, sendJSON, signCatalog, signingKey, startServer, waitFor } from '../e2e/harness.mjs';

const HOST = '127.0.0.1';
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const releaseDir = path.resolve(process.env.OMBRIX_RELEASE_DIR ?? path.join(ROOT, 'build-release/dist'));
const manifest = JSON.parse(fs.readFileSync(path.join(releaseDir, 'manifest.json'), 'utf8'));
const fileFor = (osName, arch) => manifest.files.find((f) => f.os === osName && f.arch === arch);
const amd64 = fileFor('linux', 'amd64');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-release-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const live = new Set();
process.on('exit', () => {
  for (const child of live) child.kill('SIGKILL');
});

// Starts a process and collects its output; stop() ends it by PID.
function start(cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  live.add(child);
  let gone = null;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    live.delete(child);
    gone = { code, signal };
    resolve(gone);
  }));
  return {
    child,
    log: () => output,
    gone: () => gone,
    async stop() {
      if (gone) return;
      child.kill('SIGTERM');
      const timer = setTimeout(() => { if (!gone) child.kill('SIGKILL'); }, 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// The C library's files the executable was linked against, as this machine's loader finds
// them. Anything else in the list means the executable is not self-contained.
const C_LIBRARY = /^(ld-linux[-\w.]*\.so\.\d+|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|libresolv\.so\.2)$/;
function cLibraryFiles(executable) {
  const out = execFileSync('ldd', [executable], { encoding: 'utf8' });
  const files = [];
  for (const line of out.split('\n')) {
    const m = /^\s*(\S+)(?:\s+=>\s+(\S+))?\s+\(0x/.exec(line);
    if (!m || m[1] === 'linux-vdso.so.1') continue;
    const file = m[2] ?? m[1];
    assert.match(path.basename(m[1]), C_LIBRARY, `the release executable needs ${m[1]}`);
    files.push(file);
  }
  return files;
}

// An empty root with the package's files at its top, the C library and /dev nodes.
function emptyRoot(name, tarball) {
  const root = path.join(scratch, name);
  fs.mkdirSync(root);
  execFileSync('tar', ['-xzf', tarball, '-C', root, '--strip-components=1']);
  const libs = cLibraryFiles(path.join(root, 'ombrix'));
  // libresolv comes along: name lookups load it on some systems even when nothing links it.
  for (const extra of ['/lib/x86_64-linux-gnu/libresolv.so.2']) if (fs.existsSync(extra)) libs.push(extra);
  for (const lib of libs) {
    const dest = path.join(root, lib);
    fs.mkdirSync(path.dirname(dest), { recursive: true });
    fs.copyFileSync(fs.realpathSync(lib), dest);
  }
  // The loader's usual names, so the executable's interpreter path resolves.
  if (fs.existsSync('/lib64/ld-linux-x86-64.so.2') && !fs.existsSync(path.join(root, 'lib64/ld-linux-x86-64.so.2'))) {
    fs.mkdirSync(path.join(root, 'lib64'), { recursive: true });
    fs.copyFileSync(fs.realpathSync('/lib64/ld-linux-x86-64.so.2'), path.join(root, 'lib64/ld-linux-x86-64.so.2'));
  }
  fs.mkdirSync(path.join(root, 'dev'));
  fs.mkdirSync(path.join(root, 'tmp'), { mode: 0o1777 });
  for (const [node, minor] of [['null', 3], ['zero', 5], ['random', 8], ['urandom', 9]]) {
    execFileSync('mknod', ['-m', '666', path.join(root, 'dev', node), 'c', '1', String(minor)]);
  }
  return root;
}

// A CA and a certificate for 127.0.0.1 signed by it, made with the openssl tool.
function makeCertificates(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const f = (n) => path.join(dir, n);
  const ssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  ssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Ombrix test CA',
    '-keyout', f('ca.key'), '-out', f('ca.pem'), '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  ssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', f('server.key'), '-out', f('server.csr'));
  fs.writeFileSync(f('ext.cnf'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  ssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-days', '2', '-extfile', f('ext.cnf'), '-out', f('server.pem'));
  return { ca: fs.readFileSync(f('ca.pem')), key: fs.readFileSync(f('server.key')), cert: fs.readFileSync(f('server.pem')) };
}

// An OpenAI-style upstream over TLS on a loopback port.
async function startTLSUpstream(tls) {
  const requests = [];
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests.push({ url: req.url, headers: req.headers, body });
      if (req.headers.authorization !== 'Bearer tls-key' || !req.url.endsWith('/chat/completions')) {
        sendJSON(res, 401, { error: { message: 'no' } });
        return;
      }
      const { model } = JSON.parse(body);
      sendJSON(res, 200, {
        id: 'chatcmpl-tls', object: 'chat.completion', created: 1700000001, model,
        choices: [{ index: 0, message: { role: 'assistant', content: `over TLS from ${model}` }, finish_reason: 'stop' }],
        usage: { prompt_tokens: 3, completion_tokens: 4, total_tokens: 7 },
      });
    });
  });
  const sockets = new Set();
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  // Handshakes the router refuses end here; they are expected in one test.
  server.on('tlsClientError', () => {});
  await new Promise((resolve) => server.listen(0, HOST, resolve));
  return {
    url: `https://${HOST}:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(() => resolve()); }),
  };
}

// Starts the router inside the root with chroot; gives its URL once /healthz answers.
async function chrootRouter(root, env, args) {
  const p = start(CHROOT, [root, '/ombrix', 'router', '-addr', `${HOST}:0`, '-db', '/router.db', '-open=false', ...args], {
    env: { PATH: '/', NO_PROXY: '*', no_proxy: '*', ...env },
  });
  try {
    const url = await waitFor(async () => {
      if (p.gone()) throw new Error(`router exited (${p.gone().code ?? p.gone().signal})`);
      const m = /Ombrix Router 已启动：(http:\/\/[^\s]+)\n/.exec(p.log());
      return m && m[1];
    }, { timeoutMs: 20000, what: "the router's start line" });
    return { ...p, url };
  } catch (err) {
    await p.stop();
    throw new Error(`${err.message}\n${p.log()}`);
  }
}

// Found on this PATH: the processes started inside the root get a PATH of their own.
const CHROOT = spawnSync('sh', ['-c', 'command -v chroot'], { encoding: 'utf8' }).stdout.trim();
const canChroot = process.getuid?.() === 0 && CHROOT !== '';
const whyNotChroot = process.getuid?.() !== 0 ? 'chroot needs root' : 'the chroot tool is missing';

describe('the amd64 tarball in an empty root', { skip: !amd64 ? 'no linux-amd64 file in the manifest' : !canChroot && whyNotChroot }, () => {
  let root;
  let tls;
  before(() => {
    root = emptyRoot('amd64-root', path.join(releaseDir, amd64.name));
    tls = makeCertificates(path.join(scratch, 'certs'));
    fs.writeFileSync(path.join(root, 'test-ca.pem'), tls.ca);
  });

  test('the root holds nothing but the package, the C library and device nodes', () => {
    const found = execFileSync('find', ['.', '-type', 'f', '-o', '-type', 'c'], { cwd: root, encoding: 'utf8' })
      .split('\n').filter(Boolean).filter((f) => !f.startsWith('./web/'));
    for (const f of found) {
      assert.match(f, /^\.\/(ombrix|README\.md|test-ca\.pem|dev\/\w+|(usr\/)?lib(64|\/x86_64-linux-gnu)?\/(ld-linux[-\w.]*|lib\w+)\.so\.\d+)$/, f);
    }
    assert.ok(!fs.existsSync(path.join(root, 'etc')), 'no /etc: no CA store, no resolver configuration');
  });

  test('ombrix version runs there', () => {
    const out = execFileSync(CHROOT, [root, '/ombrix', 'version'], { encoding: 'utf8', env: { PATH: '/' }, timeout: 20000 });
    assert.equal(out.trim(), `Ombrix ${manifest.version}`);
  });

  test('the router answers /healthz and relays a chat request over TLS', { timeout: 120000 }, async () => {
    const upstream = await startTLSUpstream(tls);
    const signer = signingKey();
    const catalog = signCatalog({
      version: 202601010001,
      generated_at: Math.floor(Date.now() / 1000),
      providers: [{ id: 'tls', name: 'TLS provider', kind: 'openai', base_url: `${upstream.url}/v1`, signup_url: '', home_url: '', notes: '', sort: 1 }],
      models: [{
        id: 'chat-tls', slug: 'chat-tls', display_name: 'Chat over TLS', maker: 'maker', types: ['chat'], capabilities: [],
        context_window: 8192, max_output: 1024, notes: '',
        endpoints: [{ provider_id: 'tls', upstream_model: 'up-tls', rpm: 0, rpd: 0, tpm: 0, free_budget: '', notes: '', enabled: true }],
      }],
    }, signer);
    const hub = await startServer((req, res) => {
      if (req.method === 'GET' && req.url === '/api/catalog') sendJSON(res, 200, catalog);
      else sendJSON(res, 404, { error: 'not found' });
    });
    const routers = [];
    try {
      const chat = async (router) => {
        await waitFor(async () => (await admin(router, 'GET', '/status')).catalog_version === String(catalog.version),
          { timeoutMs: 30000, what: 'the catalog sync' });
        await admin(router, 'POST', '/keys', { provider: 'tls', key: 'tls-key' });
        const { unified_key: key } = await admin(router, 'GET', '/status');
        return fetch(`${router.url}/v1/chat/completions`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${key}` },
          body: JSON.stringify({ model: 'chat-tls', messages: [{ role: 'user', content: 'hi' }] }),
          signal: AbortSignal.timeout(60000),
        });
      };
      const args = ['-hub', hub.url, '-pubkey', signer.publicHex];

      // No CA store anywhere in the root: the router says so at start-up and trusts nothing.
      const bare = await chrootRouter(root, {}, args);
      routers.push(bare);
      assert.equal((await fetch(`${bare.url}/healthz`)).status, 200);
      assert.match(bare.log(), /未找到系统 CA 证书/);
      const refused = await chat(bare);
      await refused.text();
      assert.notEqual(refused.status, 200);
      assert.equal(upstream.requests.length, 0, 'no request may reach an upstream whose certificate is not trusted');
      await bare.stop();
      fs.rmSync(path.join(root, 'router.db'), { force: true });

      // The CA given by SSL_CERT_FILE: the same request goes through.
      const trusted = await chrootRouter(root, { SSL_CERT_FILE: '/test-ca.pem' }, args);
      routers.push(trusted);
      assert.equal((await fetch(`${trusted.url}/healthz`)).status, 200);
      assert.doesNotMatch(trusted.log(), /未找到系统 CA 证书/);
      const r = await chat(trusted);
      const text = await r.text();
      assert.equal(r.status, 200, `${text}\n${trusted.log()}`);
      assert.equal(JSON.parse(text).choices[0].message.content, 'over TLS from up-tls');
      assert.equal(upstream.requests.length, 1);
      assert.equal(JSON.parse(upstream.requests[0].body).model, 'up-tls');
    } finally {
      for (const r of routers) await r.stop();
      await hub.close();
      await upstream.close();
    }
  });
});

// ---- install.sh against a loopback hub

// Serves the install script rendered for this hub, and the release directory under
// /downloads/bin/ (a copy, so a test may tamper with it). Records every path asked for.
async function startReleaseHub(dist) {
  const template = fs.readFileSync(path.join(ROOT, 'deploy/install/install.sh.tpl'), 'utf8');
  const asked = [];
  let url = '';
  const server = http.createServer((req, res) => {
    asked.push(req.url);
    if (req.url === '/downloads/install.sh') {
      res.writeHead(200, { 'Content-Type': 'text/x-shellscript' });
      res.end(template.replaceAll('{{HUB_URL}}', url).replaceAll('{{PUBKEY}}', '').replaceAll('{{DEFAULT_VERSION}}', manifest.version));
      return;
    }
    const m = /^\/downloads\/bin\/([A-Za-z0-9][A-Za-z0-9._+-]*)$/.exec(req.url);
    const file = m && path.join(dist, m[1]);
    if (!file || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Length': fs.statSync(file).size });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, HOST, resolve));
  url = `http://${HOST}:${server.address().port}`;
  return { url, asked, close: () => new Promise((resolve) => server.close(() => resolve())) };
}

// Runs the served installer the way users do (curl | sh) with a fresh HOME; `fakes` are
// commands put first on PATH (name -> shell script body).
async function runInstaller(hub, name, fakes = {}) {
  const home = path.join(scratch, `home-${name}`);
  const bin = path.join(scratch, `fakes-${name}`);
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(bin, { recursive: true });
  for (const [cmd, body] of Object.entries(fakes)) {
    fs.writeFileSync(path.join(bin, cmd), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  }
  // Asynchronous: the hub answering the installer runs in this process.
  const p = start('sh', ['-c', 'curl -fsSL "$1/downloads/install.sh" | sh', 'sh', hub.url], {
    env: { PATH: `${bin}:${process.env.PATH}`, HOME: home, NO_PROXY: '*', no_proxy: '*' },
  });
  return waitFor(() => p.gone(), { timeoutMs: 120000, what: 'the installer' })
    .finally(() => p.stop())
    .then((gone) => ({ status: gone.code, output: p.log(), home }));
}

describe('install.sh from a loopback hub', { skip: !amd64 && 'no linux-amd64 file in the manifest' }, () => {
  let dist;
  let hub;
  before(async () => {
    dist = path.join(scratch, 'dist');
    fs.cpSync(releaseDir, dist, { recursive: true });
    hub = await startReleaseHub(dist);
  });
  after(async () => { await hub?.close(); });

  // OMBRIX_RELEASE_EXPECT lists the files one run built ("linux-amd64 linux-arm64 ..."): one
  // manifest must name them all, and the hub serves each with the listed size and checksum.
  test('serves every file of the manifest as the manifest lists it', async () => {
    const expect = (process.env.OMBRIX_RELEASE_EXPECT ?? '').split(/\s+/).filter(Boolean);
    for (const want of expect) {
      const [osName, arch] = want.split('-');
      assert.ok(fileFor(osName, arch), `the manifest lists ${want}: ${JSON.stringify(manifest.files.map((f) => f.name))}`);
    }
    for (const f of manifest.files) {
      const res = await fetch(`${hub.url}/downloads/bin/${f.name}`);
      assert.equal(res.status, 200, f.name);
      const body = Buffer.from(await res.arrayBuffer());
      assert.equal(body.length, f.size, f.name);
      assert.equal(crypto.createHash('sha256').update(body).digest('hex'), f.sha256, f.name);
    }
  });

  test('installs the amd64 release that runs', async () => {
    const r = await runInstaller(hub, 'plain');
    assert.equal(r.status, 0, r.output);
    assert.match(r.output, /SHA-256 checked/);
    const installed = path.join(r.home, '.ombrix/ombrix');
    assert.equal(execFileSync(installed, ['version'], { encoding: 'utf8' }).trim(), `Ombrix ${manifest.version}`);
    assert.ok(fs.existsSync(path.join(r.home, '.ombrix/start-router.sh')));
    assert.ok(hub.asked.includes(`/downloads/bin/${amd64.name}`));
  });

  test('refuses a download whose checksum does not match the manifest', async () => {
    const file = path.join(dist, amd64.name);
    const good = fs.readFileSync(file);
    fs.appendFileSync(file, 'x');
    try {
      const r = await runInstaller(hub, 'tampered');
      assert.notEqual(r.status, 0, r.output);
      assert.match(r.output, /checksum mismatch/);
      assert.ok(!fs.existsSync(path.join(r.home, '.ombrix/ombrix')));
    } finally {
      fs.writeFileSync(file, good);
    }
  });

  test('says that a musl machine needs glibc and installs nothing', async () => {
    const musl = 'echo "musl libc (x86_64)" >&2\necho "Version 1.2.4" >&2\nexit 1';
    const r = await runInstaller(hub, 'musl', { ldd: musl });
    assert.notEqual(r.status, 0, r.output);
    assert.match(r.output, /musl/);
    assert.match(r.output, /needs glibc/);
    assert.ok(!fs.existsSync(path.join(r.home, '.ombrix')));
  });

  test('an arm64 machine asks for the arm64 release', async () => {
    const before = hub.asked.length;
    const uname = 'case "$1" in -m) echo aarch64 ;; *) exec /bin/uname "$@" ;; esac';
    const r = await runInstaller(hub, 'arm64', { uname });
    const arm = fileFor('linux', 'arm64');
    if (arm) {
      assert.ok(hub.asked.slice(before).includes(`/downloads/bin/${arm.name}`), r.output);
      // The arm64 file is checked like the amd64 one before anything runs or is installed.
      const file = path.join(dist, arm.name);
      const good = fs.readFileSync(file);
      fs.appendFileSync(file, 'x');
      try {
        const t = await runInstaller(hub, 'arm64-tampered', { uname });
        assert.notEqual(t.status, 0, t.output);
        assert.match(t.output, new RegExp(`checksum mismatch for ${arm.name.replaceAll('.', '\\.')}`));
        assert.ok(!fs.existsSync(path.join(t.home, '.ombrix/ombrix')));
      } finally {
        fs.writeFileSync(file, good);
      }
    } else {
      assert.notEqual(r.status, 0, r.output);
      assert.match(r.output, /no release for linux\/arm64/);
      assert.ok(!hub.asked.slice(before).some((p) => p.includes('amd64')), 'an arm64 machine must not get the amd64 file');
    }
  });
});

// ---- arm64 under qemu

// qemu finds the target's files under a prefix (-L): one holding only the C library, as
// the empty root above does for amd64, so a shared library the release still needed would
// not load. The files come from the cross toolchain's copy of the target's C library.
const qemu = ['/usr/bin/qemu-aarch64-static', '/usr/bin/qemu-aarch64'].find((p) => fs.existsSync(p));
const ARM64_LIBC = '/usr/aarch64-linux-gnu/lib';
const ARM64_LIBC_FILES = ['ld-linux-aarch64.so.1', 'libc.so.6', 'libm.so.6', 'libresolv.so.2'];
const haveArm64Libc = ARM64_LIBC_FILES.every((f) => fs.existsSync(path.join(ARM64_LIBC, f)));
const arm64 = fileFor('linux', 'arm64');
const whyNoArm64 = !arm64 ? 'no linux-arm64 file in the manifest (scripts/release.sh --arch arm64 builds it)'
  : !qemu ? 'qemu-user-static is not installed (scripts/deps.sh)'
  : !haveArm64Libc && `the arm64 C library is not in ${ARM64_LIBC} (libc6-arm64-cross, with g++-aarch64-linux-gnu)`;
describe('the arm64 tarball under qemu', { skip: whyNoArm64 }, () => {
  let dir;
  let prefix;
  let run;
  before(() => {
    dir = path.join(scratch, 'arm64');
    prefix = path.join(scratch, 'arm64-libc');
    fs.mkdirSync(dir);
    fs.mkdirSync(path.join(prefix, 'lib'), { recursive: true });
    for (const f of ARM64_LIBC_FILES) fs.copyFileSync(path.join(ARM64_LIBC, f), path.join(prefix, 'lib', f));
    execFileSync('tar', ['-xzf', path.join(releaseDir, arm64.name), '-C', dir, '--strip-components=1']);
    // Not the test's PATH or proxies: the router sees what a fresh shell on that machine has.
    const env = { PATH: '/usr/bin:/bin', QEMU_LD_PREFIX: prefix, NO_PROXY: '*', no_proxy: '*' };
    run = { env, exe: path.join(dir, 'ombrix') };
  });

  test('is an arm64 executable that needs nothing but the C library', () => {
    const header = fs.readFileSync(run.exe).subarray(0, 20);
    assert.equal(header.subarray(0, 4).toString('latin1'), '\x7fELF');
    assert.equal(header.readUInt16LE(18), 183, 'e_machine must be EM_AARCH64');
    const r = spawnSync('aarch64-linux-gnu-objdump', ['-p', run.exe], { encoding: 'utf8' });
    if (r.error) return; // binutils for aarch64 absent: loading under the bare prefix below still proves it
    const needed = [...r.stdout.matchAll(/^\s*NEEDED\s+(\S+)/gm)].map((m) => m[1]);
    assert.ok(needed.length > 0, r.stdout);
    for (const lib of needed) assert.match(lib, /^(libc|libm|libresolv|libpthread|libdl|librt)\.so\.\d+$|^ld-linux-aarch64\.so\.1$/);
  });

  test('prints its version and answers /healthz', { timeout: 180000 }, async () => {
    const out = execFileSync(qemu, [run.exe, 'version'], { encoding: 'utf8', env: run.env, timeout: 60000 });
    assert.equal(out.trim(), `Ombrix ${manifest.version}`);
    const p = start(qemu, [run.exe, 'router', '-addr', `${HOST}:0`, '-db', path.join(dir, 'router.db'), '-open=false', '-hub', `http://${HOST}:9`], { cwd: dir, env: run.env });
    try {
      const url = await waitFor(async () => {
        if (p.gone()) throw new Error(`router exited: ${p.log()}`);
        const m = /Ombrix Router 已启动：(http:\/\/[^\s]+)\n/.exec(p.log());
        return m && m[1];
      }, { timeoutMs: 90000, what: "the arm64 router's start line" });
      assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
      const health = await fetch(`${url}/healthz`);
      assert.equal(health.status, 200);
      // A path the router does not serve must not pass as healthy too.
      assert.equal((await fetch(`${url}/no-such-path`)).status, 404);
    } finally {
      await p.stop();
    }
    assert.ok(fs.existsSync(path.join(dir, 'router.db')), 'the router keeps its database where -db says');
  });
});

// ---- Windows under Wine

const wine = ['/usr/bin/wine64', '/usr/lib/wine/wine64', '/usr/bin/wine'].find((p) => fs.existsSync(p));
const windows = fileFor('windows', 'amd64');
describe('the Windows zip under Wine', { skip: !windows ? 'no windows-amd64 file in the manifest (scripts/release.sh --os windows builds it)' : !wine && "Wine is not installed (Debian's wine64)" }, () => {
  test('holds ombrix.exe, web and the README, prints its version and answers /healthz', { timeout: 240000 }, async () => {
    const dir = path.join(scratch, 'windows');
    fs.mkdirSync(dir);
    execFileSync('unzip', ['-q', path.join(releaseDir, windows.name), '-d', dir]);
    const top = path.join(dir, windows.name.replace(/\.zip$/, ''));
    for (const want of ['ombrix.exe', 'web', 'README.md']) assert.ok(fs.existsSync(path.join(top, want)), `the zip holds ${want}`);
    assert.match(fs.readFileSync(path.join(top, 'README.md'), 'utf8'), /router role only/);
    const env = {
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      WINEPREFIX: process.env.WINEPREFIX ?? path.join(ROOT, 'build-release/wine'),
      WINEDEBUG: '-all',
      WINEDLLOVERRIDES: 'mscoree,mshtml=',
    };
    const exe = path.join(top, 'ombrix.exe');
    const out = execFileSync(wine, [exe, 'version'], { encoding: 'utf8', env, timeout: 120000 });
    assert.equal(out.trim(), `Ombrix ${manifest.version}`);
    const hub = spawnSync(wine, [exe, 'hub'], { encoding: 'utf8', env, timeout: 60000 });
    assert.equal(hub.status, 2);
    assert.match(hub.stderr, /hub role is not part of this build/);
    const p = start(wine, [exe, 'router', '-addr', `${HOST}:0`, '-db', 'router.db', '-open=false', '-hub', `http://${HOST}:9`], { cwd: top, env });
    try {
      const url = await waitFor(async () => {
        if (p.gone()) throw new Error(`router exited: ${p.log()}`);
        const m = /Ombrix Router 已启动：(http:\/\/[^\s]+)\r?\n/.exec(p.log());
        return m && m[1];
      }, { timeoutMs: 120000, what: "the Windows router's start line" });
      assert.equal((await fetch(`${url}/healthz`)).status, 200);
      const page = await fetch(`${url}/admin`);
      assert.equal(page.status, 200, 'the admin page is served from web\\');
    } finally {
      await p.stop();
    }
    assert.ok(fs.existsSync(path.join(top, 'router.db')), 'the database is made where the router was started');
  });
});
