// Real coding agents from the npm registry (pinned in package.json) against the router on
// loopback, in front of scripted upstreams of both kinds that ask for one shell call and
// answer once its result comes back (Claude Code over Messages, Gemini CLI over
// generateContent, Codex over the Responses API). Each agent runs offline: its own home directory,
// update checks, telemetry and error reports switched off, and any address but loopback
// sent to a dead proxy.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startFleet } from './fleet.mjs';
import { admin } from './harness.mjs';
import { finalText, startToolWorld } from './scripted.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const RUN_LIMIT_MS = 180000;
// The final answer repeats the shell call's result as the agent sent it back, which holds
// the command's output (agents wrap it in words of their own).
// Claude Code offline: no update checks, telemetry, error reports or other traffic.
const CLAUDE_QUIET = {
  DISABLE_AUTOUPDATER: '1',
  DISABLE_TELEMETRY: '1',
  DISABLE_ERROR_REPORTING: '1',
  DISABLE_BUG_COMMAND: '1',
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  CLAUDE_CODE_DISABLE_TERMINAL_TITLE: '1',
};
const ECHOED = new RegExp(`${finalText('').replace(/[.:|]/g, '\\$&')}[\\s\\S]*agent-ok`);

let world;
before(async () => {
  world = await startToolWorld();
}, { timeout: 60000 });
after(async () => {
  await world?.close();
});

const children = new Set();
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});

// Runs `command` (program and arguments) in a fresh working directory with a fresh home;
// gives its output, exit code and what it wrote to out.txt. Ends the child (by its PID)
// when it outlives the limit.
function runAgent(command, env, setup = () => {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-agent-'));
  const home = path.join(work, 'home');
  const cwd = path.join(work, 'project');
  fs.mkdirSync(home);
  fs.mkdirSync(cwd);
  setup(home);
  return new Promise((resolve) => {
    const child = spawn(command[0], command.slice(1), {
      cwd,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: {
        PATH: process.env.PATH,
        HOME: home,
        USERPROFILE: home,
        XDG_CONFIG_HOME: path.join(home, '.config'),
        TERM: 'dumb',
        NO_COLOR: '1',
        CI: '1',
        // Nothing but loopback gets through.
        HTTPS_PROXY: 'http://127.0.0.1:9',
        HTTP_PROXY: 'http://127.0.0.1:9',
        https_proxy: 'http://127.0.0.1:9',
        http_proxy: 'http://127.0.0.1:9',
        NO_PROXY: '127.0.0.1,localhost',
        no_proxy: '127.0.0.1,localhost',
        ...env,
      },
    });
    children.add(child);
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), RUN_LIMIT_MS);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      children.delete(child);
      const file = path.join(cwd, 'out.txt');
      const written = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
      fs.rmSync(work, { recursive: true, force: true });
      resolve({ code, signal, out, err, written });
    });
  });
}

const MODELS = ['tool-open', 'tool-gem'];

describe('Claude Code', () => {
  // A native executable, installed for this platform by the package.
  const bin = path.join(HERE, 'node_modules/@anthropic-ai/claude-code/bin/claude.exe');
  for (const model of MODELS) {
    test(`runs a shell tool through ${model}`, { timeout: RUN_LIMIT_MS + 30000 }, async () => {
      // Claude Code asks for its own model names for background work.
      await admin(world.router, 'POST', '/aliases', { pattern: 'claude-*', target: model });
      const r = await runAgent([bin, '-p', 'Write agent-ok into out.txt with the shell.', '--model', model,
        '--allowedTools', 'Bash', '--output-format', 'text'], {
        ANTHROPIC_BASE_URL: world.router.url,
        ANTHROPIC_API_KEY: world.key,
        ...CLAUDE_QUIET,
      });
      assert.equal(r.code, 0, `exit ${r.code ?? r.signal}\n${r.out}\n${r.err}`);
      assert.equal(r.written, 'agent-ok\n', `${r.out}\n${r.err}`);
      assert.match(r.out, ECHOED, r.err);
    });
  }
});

// Claude Code on `auto` through a fleet of free tiers whose first-ranked endpoints are
// broken (a revoked key answering 401, a withdrawn model answering 404), behind others that
// cannot take its tools or its context: the router must find the endpoint that can.
describe('Claude Code through a broken-first fleet', () => {
  const bin = path.join(HERE, 'node_modules/@anthropic-ai/claude-code/bin/claude.exe');
  let fleet;
  before(async () => {
    fleet = await startFleet({ slowMs: 2000 });
    await admin(fleet.router, 'POST', '/aliases', { pattern: 'claude-*', target: 'auto' });
  }, { timeout: 60000 });
  after(async () => {
    await fleet?.close();
  });
  test('runs a shell tool through auto', { timeout: RUN_LIMIT_MS + 30000 }, async () => {
    const r = await runAgent([bin, '-p', 'Write agent-ok into out.txt with the shell.', '--model', 'auto',
      '--allowedTools', 'Bash', '--output-format', 'text'], {
      ANTHROPIC_BASE_URL: fleet.router.url,
      ANTHROPIC_AUTH_TOKEN: fleet.key,
      ...CLAUDE_QUIET,
    });
    assert.equal(r.code, 0, `exit ${r.code ?? r.signal}\n${r.out}\n${r.err}`);
    assert.equal(r.written, 'agent-ok\n', `${r.out}\n${r.err}`);
    assert.match(r.out, ECHOED);
    const broken = fleet.tiers.filter((t) => t.fault === 'revoked' || t.fault === 'withdrawn');
    assert.ok(broken.every((t) => t.hits.length > 0), 'the broken endpoints ranked first and were tried');
  });
});

describe('Gemini CLI', () => {
  const bin = path.join(HERE, 'node_modules/@google/gemini-cli/bundle/gemini.js');
  const settings = (home) => {
    fs.mkdirSync(path.join(home, '.gemini'));
    fs.writeFileSync(path.join(home, '.gemini', 'settings.json'), JSON.stringify({
      general: { disableAutoUpdate: true, disableUpdateNag: true },
      privacy: { usageStatisticsEnabled: false },
      telemetry: { enabled: false },
      security: { auth: { selectedType: 'gemini-api-key' }, folderTrust: { enabled: false } },
      ide: { enabled: false },
    }));
  };
  for (const model of MODELS) {
    test(`runs a shell tool through ${model}`, { timeout: RUN_LIMIT_MS + 30000 }, async () => {
      // Gemini CLI asks for its own model names for side tasks.
      await admin(world.router, 'POST', '/aliases', { pattern: 'gemini-*', target: model });
      const r = await runAgent([process.execPath, bin, '-p', 'Write agent-ok into out.txt with the shell.', '-m', model, '--yolo'], {
        GEMINI_API_KEY: world.key,
        GOOGLE_GEMINI_BASE_URL: world.router.url,
        GEMINI_CLI_NO_RELAUNCH: 'true',
      }, settings);
      assert.equal(r.code, 0, `exit ${r.code ?? r.signal}\n${r.out}\n${r.err}`);
      assert.equal(r.written, 'agent-ok\n', `${r.out}\n${r.err}`);
      assert.match(r.out, ECHOED, r.err);
    });
  }
});

describe('Codex', () => {
  // The native executable that the package installs for this platform from the registry.
  const bin = path.join(HERE, 'node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex');
  // A provider of its own at the router's /v1 speaking the Responses API, and nothing that
  // reports home: no update check, analytics, feedback or telemetry export.
  const config = (home) => {
    const codexHome = path.join(home, '.codex');
    fs.mkdirSync(codexHome);
    fs.writeFileSync(path.join(codexHome, 'config.toml'), [
      'model_provider = "ombrix"',
      'check_for_update_on_startup = false',
      'approval_policy = "never"',
      'sandbox_mode = "danger-full-access"',
      'web_search = "disabled"',
      '',
      '[analytics]',
      'enabled = false',
      '',
      '[feedback]',
      'enabled = false',
      '',
      '[otel]',
      'exporter = "none"',
      'metrics_exporter = "none"',
      'trace_exporter = "none"',
      'log_user_prompt = false',
      '',
      '[model_providers.ombrix]',
      'name = "ombrix"',
      `base_url = "${world.router.url}/v1"`,
      'wire_api = "responses"',
      'env_key = "OMBRIX_UNIFIED_KEY"',
      'request_max_retries = 0',
      'stream_max_retries = 0',
      '',
    ].join('\n'));
  };
  for (const model of MODELS) {
    test(`runs a shell tool through ${model}`, { timeout: RUN_LIMIT_MS + 30000 }, async () => {
      const r = await runAgent([bin, 'exec', '--skip-git-repo-check', '--ephemeral', '--color', 'never',
        '--dangerously-bypass-approvals-and-sandbox', '-m', model, 'Write agent-ok into out.txt with the shell.'], {
        OMBRIX_UNIFIED_KEY: world.key,
      }, config);
      assert.equal(r.code, 0, `exit ${r.code ?? r.signal}\n${r.out}\n${r.err}`);
      assert.equal(r.written, 'agent-ok\n', `${r.out}\n${r.err}`);
      assert.match(r.out, ECHOED, r.err);
    });
  }
});
