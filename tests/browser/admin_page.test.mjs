// Drives the router's local admin page in Debian's Chromium against a real `ombrix router`
// on 127.0.0.1: a mock hub serves a signed catalog, a mock upstream answers chat requests.
// Screenshots of the main views land in <build dir>/screenshots for people to look at.
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, "../..");
const BINARY = process.env.OMBRIX_BINARY || path.join(REPO, "build", "ombrix");
const CHROMIUM = process.env.OMBRIX_CHROMIUM || "/usr/bin/chromium";
const SHOTS = process.env.OMBRIX_SCREENSHOTS || path.join(path.dirname(BINARY), "screenshots");
const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];
const WAIT_MS = 15000;
const CATALOG_VERSION = 202501150003;

// ---------- a signed catalog ----------

// The signed bytes: records in field order, compact, with <, >, & and U+2028/9 escaped.
function canonical(doc) {
  const json = JSON.stringify({ version: doc.version, generated_at: doc.generated_at, providers: doc.providers, models: doc.models });
  return json.replace(/</g, "\\u003c").replace(/>/g, "\\u003e").replace(/&/g, "\\u0026")
    .replace(/\u2028/g, "\\u2028").replace(/\u2029/g, "\\u2029");
}

function signedCatalog(upstreamURL) {
  const provider = (id, name, kind, baseURL, signup, notes, sort) =>
    ({ id, name, kind, base_url: baseURL, signup_url: signup, home_url: "", notes, sort });
  const endpoint = (providerID, upstreamModel, rpm) =>
    ({ provider_id: providerID, upstream_model: upstreamModel, rpm, rpd: 0, tpm: 0, free_budget: "", notes: "", enabled: true });
  const model = (id, displayName, maker, types, context, endpoints) => ({
    id, slug: id, display_name: displayName, maker, types, capabilities: [], context_window: context,
    max_output: 4096, notes: "", endpoints,
  });
  const doc = {
    version: CATALOG_VERSION,
    generated_at: Math.floor(Date.now() / 1000),
    providers: [
      provider("fastcloud", "FastCloud", "openai", upstreamURL, "https://fastcloud.invalid/keys", "每分钟 30 次免费请求 & 无需绑卡", 1),
      provider("horde", "AI Horde", "horde", "http://127.0.0.1:9/v1", "", "社区算力，无需密钥", 2),
      provider("gemlab", "GemLab", "gemini", "http://127.0.0.1:9", "https://gemlab.invalid/signup", "", 3),
    ],
    models: [
      model("fast-chat", "Fast Chat 70B", "meta", ["chat"], 131072, [endpoint("fastcloud", "up-fast-chat", 30), endpoint("horde", "fast-chat", 0)]),
      model("gem-pro", "Gem Pro", "google", ["chat", "vision"], 1048576, [endpoint("gemlab", "gem-pro-001", 10)]),
      model("embed-small", "Embed Small", "acme", ["embeddings"], 8192, [endpoint("fastcloud", "embed-small", 60)]),
    ],
  };
  const { privateKey, publicKey } = crypto.generateKeyPairSync("ed25519");
  const digest = crypto.createHash("sha256").update(canonical(doc), "utf8").digest();
  doc.signature = crypto.sign(null, digest, privateKey).toString("base64");
  doc.pubkey = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url").toString("hex");
  return doc;
}

// ---------- small servers and process helpers ----------

function listen(handler) {
  return new Promise((resolve) => {
    const server = http.createServer(handler);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}
const baseOf = (server) => `http://127.0.0.1:${server.address().port}`;

// Runs SQL on the router's store file beside the running router, as an outside tool would
// (the router sees such writes on its next request).
function storeSQL(dbPath, statement) {
  const r = spawnSync("sqlite3", ["-cmd", ".timeout 5000", dbPath, statement], { encoding: "utf8", timeout: 30000 });
  if (r.status !== 0) throw new Error("sqlite3: " + (r.stderr || r.error));
  return r.stdout;
}

async function until(what, check, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? ": " + last.message : ""}`);
}

function readBody(req) {
  return new Promise((resolve) => {
    let data = "";
    req.on("data", (c) => { data += c; });
    req.on("end", () => resolve(data));
  });
}

// ---------- the run ----------

describe("router admin page", () => {
  const hub = { failing: true, catalog: null };
  const upstreamCalls = [];
  const pageErrors = [];
  let hubServer, upstreamServer, router, routerLog = "", workDir, profileDir, context, page, origin;

  const adminAPI = async (method, p, body) => {
    const res = await fetch(origin + "/admin/api" + p, {
      method, headers: body ? { "Content-Type": "application/json" } : {}, body: body ? JSON.stringify(body) : undefined,
    });
    return { status: res.status, body: await res.json() };
  };
  const shot = async (name) => {
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.evaluate(() => document.querySelectorAll(".toast").forEach((t) => t.remove()));
    await page.screenshot({ path: path.join(SHOTS, `admin-${name}.png`), fullPage: true });
  };
  const toastWith = (text) => page.locator(".toast", { hasText: text }).first().waitFor({ timeout: WAIT_MS });
  const goto = async (view) => {
    await page.click(`.sidenav a[data-view="${view}"]`);
    await page.locator(`#view-${view}`).waitFor({ state: "visible", timeout: WAIT_MS });
  };
  // What a case needs, set up through the admin API whatever ran before it, so that every
  // case stands on its own; the page is then loaded afresh to show that state.
  const catalogApplied = async () => {
    if ((await adminAPI("GET", "/status")).body.catalog_version === String(CATALOG_VERSION)) return;
    hub.failing = false;
    const r = await adminAPI("POST", "/sync");
    assert.equal(r.status, 200, JSON.stringify(r.body));
  };
  const providerKey = async (provider, key) => {
    const r = key ? await adminAPI("POST", "/keys", { provider, key })
      : await adminAPI("DELETE", "/keys/" + provider);
    assert.ok(r.status === 200 || (!key && r.status === 404), `${provider}: ${r.status} ${JSON.stringify(r.body)}`);
  };
  const freshPage = async () => {
    await page.goto(origin + "/admin");
    await page.locator("#unified-key").waitFor();
  };

  before(async () => {
    assert.ok(fs.existsSync(BINARY), `router binary missing: ${BINARY}`);
    upstreamServer = await listen(async (req, res) => {
      const body = await readBody(req);
      upstreamCalls.push({ url: req.url, auth: req.headers.authorization || "", body });
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({
        id: "chatcmpl-1", object: "chat.completion", created: 1700000000, model: JSON.parse(body).model,
        choices: [{ index: 0, message: { role: "assistant", content: "你好！" }, finish_reason: "stop" }],
        usage: { prompt_tokens: 5, completion_tokens: 7, total_tokens: 12 },
      }));
    });
    hub.catalog = signedCatalog(baseOf(upstreamServer) + "/v1");
    hubServer = await listen((req, res) => {
      if (req.url === "/api/catalog" && !hub.failing) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(hub.catalog));
        return;
      }
      // No version document: the only newer release the router knows of is one a case sets.
      res.writeHead(503, { "Content-Type": "text/plain" });
      res.end("catalog not published yet");
    });

    workDir = fs.mkdtempSync(path.join(os.tmpdir(), "ombrix-admin-page-"));
    fs.symlinkSync(path.join(REPO, "web"), path.join(workDir, "web"));
    profileDir = fs.mkdtempSync(path.join(os.tmpdir(), "ombrix-chromium-"));

    // Port 0: the router takes a free port and names it in its start line.
    router = spawn(BINARY, [
      "router", "-addr=127.0.0.1:0", "-db=router.db", `-hub=${baseOf(hubServer)}`,
      `-pubkey=${hub.catalog.pubkey}`, "-open=false",
    ], { cwd: workDir, stdio: ["ignore", "pipe", "pipe"] });
    router.stdout.on("data", (d) => { routerLog += d; });
    router.stderr.on("data", (d) => { routerLog += d; });
    origin = await until("the router's start line", async () => {
      if (router.exitCode !== null) throw new Error(`router exited ${router.exitCode}:\n${routerLog}`);
      const m = /Ombrix Router 已启动：(http:\/\/127\.0\.0\.1:\d+)\n/.exec(routerLog);
      return m && m[1];
    });
    await until("the router to answer /healthz", async () => (await fetch(origin + "/healthz")).ok);

    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS,
      viewport: { width: 1366, height: 900 }, locale: "zh-CN",
    });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
    context.setDefaultTimeout(WAIT_MS);
    page = context.pages()[0] || await context.newPage();
    page.on("pageerror", (e) => { pageErrors.push(e.message); });
    await page.goto(origin + "/admin");
  });

  beforeEach(() => { pageErrors.length = 0; });
  afterEach(() => assert.deepEqual(pageErrors, [], "errors thrown on the page"));

  after(async () => {
    if (context) await context.close().catch(() => {});
    if (router && router.exitCode === null) {
      const exited = new Promise((r) => router.once("exit", r));
      router.kill("SIGTERM");
      const timer = setTimeout(() => router.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    }
    for (const s of [hubServer, upstreamServer]) if (s) s.closeAllConnections?.(), s.close();
    for (const d of [workDir, profileDir]) if (d) fs.rmSync(d, { recursive: true, force: true });
  });

  it("shows the unified key masked, reveals and copies it", async () => {
    await freshPage();
    const { body: status } = await adminAPI("GET", "/status");
    const key = status.unified_key;
    assert.match(key, /^ombrix-[0-9a-f]{48}$/);
    const shown = page.locator("#unified-key");
    await until("the masked key", async () => (await shown.textContent()).includes("•"));
    assert.ok(!(await shown.textContent()).includes(key), "key must be masked before it is revealed");
    assert.ok(!(await page.locator("#client-panel").textContent()).includes(key));

    await page.click("#reveal-key");
    assert.equal(await shown.textContent(), key);
    assert.equal(await page.textContent("#reveal-key"), "隐藏");

    await page.click("#copy-key");
    await toastWith("已复制统一密钥");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key);

    // Ready-to-paste client settings for the three endpoint families.
    assert.equal(await page.textContent('[data-testid="client-base"]'), origin + "/v1");
    assert.equal(await page.textContent('[data-testid="client-key"]'), key);
    await page.click('#client-tabs .tab[data-client="anthropic"]');
    assert.equal(await page.textContent('[data-testid="client-base"]'), origin);
    assert.match(await page.textContent('[data-testid="client-snippet"]'), /x-api-key/);
    await page.click('#client-tabs .tab[data-client="gemini"]');
    assert.ok((await page.textContent('[data-testid="client-snippet"]')).includes(`/v1beta/models/auto:generateContent?key=${key}`));
    // Coding agents, each pointed at "auto" through its own protocol.
    const agentSettings = [
      ["claude-code", origin, [`ANTHROPIC_BASE_URL=${origin}`, `ANTHROPIC_AUTH_TOKEN=${key}`, "ANTHROPIC_MODEL=auto"]],
      ["codex", origin + "/v1", [`base_url = "${origin}/v1"`, 'wire_api = "responses"', 'env_key = "OMBRIX_API_KEY"',
        'model = "auto"', `OMBRIX_API_KEY=${key}`]],
      ["gemini-cli", origin, [`GOOGLE_GEMINI_BASE_URL=${origin}`, `GEMINI_API_KEY=${key}`, "GEMINI_MODEL=auto"]],
    ];
    for (const [client, base, lines] of agentSettings) {
      await page.click(`#client-tabs .tab[data-client="${client}"]`);
      assert.equal(await page.textContent('[data-testid="client-base"]'), base, client);
      const snippet = await page.textContent('[data-testid="client-snippet"]');
      for (const line of lines) assert.ok(snippet.includes(line), `${client}: ${line}`);
    }
    await page.click('#client-tabs .tab[data-client="openai"]');
    await page.click("#reveal-key");
  });

  it("runs a sync now and shows the hub's error, then the applied version", async () => {
    await freshPage();
    hub.failing = true;
    await page.click("#sync-now");
    const result = page.locator("#sync-result.result-error");
    await result.waitFor();
    assert.match(await result.textContent(), /^同步失败：ombrix router: 拉取目录 HTTP 503: catalog not published yet$/);

    hub.failing = false;
    await page.click("#sync-now");
    const good = page.locator("#sync-result.result-ok");
    await good.waitFor();
    assert.equal(await good.textContent(), `同步成功：已应用目录版本 ${CATALOG_VERSION}`);
    await until("the status to show the catalog", async () => (await page.textContent("#catalog-stats")).includes(String(CATALOG_VERSION)));
    const stats = await page.textContent("#catalog-stats");
    assert.ok(stats.includes(baseOf(hubServer)), stats);
    assert.match(await page.textContent("#top-catalog"), new RegExp(String(CATALOG_VERSION)));
    assert.ok(!stats.includes("built-in"), stats);
    await shot("overview");
  });

  it("shows a notice of a newer release only while one is known", async () => {
    // The version a successful update check would have stored, written into the store.
    const dbPath = path.join(workDir, "router.db");
    const latest = (version, notes) => storeSQL(dbPath,
      `INSERT OR REPLACE INTO rt_settings(k, v) VALUES ('latest_version', '${version}'), ('latest_notes', '${notes}')`);
    const { body: status } = await adminAPI("GET", "/status");
    assert.match(status.router_version, /\S/);
    try {
      latest("", "");
      await freshPage();
      assert.equal(await page.isVisible("#update-banner"), false, "no newer release known");

      latest("v99.1.0", "更快的故障切换");
      await freshPage();
      await page.locator("#update-banner").waitFor({ state: "visible" });
      assert.equal(await page.textContent("#update-latest"), "v99.1.0");
      assert.equal(await page.textContent("#update-current"), status.router_version);
      assert.equal(await page.textContent("#update-notes"), "更快的故障切换");

      latest(status.router_version, "");
      await freshPage();
      assert.equal(await page.isVisible("#update-banner"), false, "the running version is not newer");
    } finally {
      latest("", "");
    }
  });

  it("sets, replaces and removes a provider key", async () => {
    await catalogApplied();
    await providerKey("fastcloud", "");
    await providerKey("gemlab", "");
    await freshPage();
    await goto("keys");
    const row = page.locator('#keys-body tr[data-provider="fastcloud"]');
    await row.waitFor();
    assert.ok((await row.textContent()).includes("未设置"));
    assert.equal(await row.locator("a.link").getAttribute("href"), "https://fastcloud.invalid/keys");
    assert.ok((await row.textContent()).includes("每分钟 30 次免费请求 & 无需绑卡"));

    const secret = "fc-live-0123456789abcdefghij";
    await row.locator("input[type=password]").fill(secret);
    await row.getByRole("button", { name: "保存" }).click();
    await toastWith("已保存 FastCloud 的密钥");
    await until("the key to show as set", async () => (await page.locator('#keys-body tr[data-provider="fastcloud"]').textContent()).includes("已设置"));
    const listed = await page.locator('#keys-body tr[data-provider="fastcloud"]').textContent();
    assert.ok(listed.includes("fc-l••••ghij"), listed);
    assert.ok(!(await page.content()).includes(secret), "the full key never reaches the page");
    let keys = (await adminAPI("GET", "/keys")).body;
    assert.equal(keys.find((k) => k.id === "fastcloud").has_key, true);

    // Remove another provider's key after confirming.
    await page.locator('#keys-body tr[data-provider="gemlab"] input[type=password]').fill("gl-key-abcdefghijklmnopq");
    await page.locator('#keys-body tr[data-provider="gemlab"]').getByRole("button", { name: "保存" }).click();
    await toastWith("已保存 GemLab 的密钥");
    await until("the delete button", async () => page.locator('#keys-body tr[data-provider="gemlab"]').getByRole("button", { name: "删除" }).isEnabled());
    await page.locator('#keys-body tr[data-provider="gemlab"]').getByRole("button", { name: "删除" }).click();
    await page.locator("#confirm-dialog").waitFor({ state: "visible" });
    await page.click("#confirm-ok");
    await toastWith("已删除 GemLab 的密钥");
    keys = (await adminAPI("GET", "/keys")).body;
    assert.equal(keys.find((k) => k.id === "gemlab").has_key, false);
    await shot("keys");
  });

  it("filters, searches and toggles catalog models", async () => {
    await catalogApplied();
    await freshPage();
    await goto("models");
    await page.locator('tr[data-model="gem-pro"]').waitFor();
    assert.equal(await page.locator("#models-body tbody tr").count(), 3);
    // Largest context first.
    const ids = await page.locator("#models-body tbody tr").evaluateAll((rows) => rows.map((r) => r.dataset.model));
    assert.deepEqual(ids, ["gem-pro", "fast-chat", "embed-small"]);
    const fast = page.locator('tr[data-model="fast-chat"]');
    assert.ok((await fast.textContent()).includes("128K"));

    await page.fill("#model-search", "embed");
    await until("the search filter", async () => (await page.locator("#models-body tbody tr").count()) === 1);
    await page.fill("#model-search", "");
    await page.selectOption("#model-type", "vision");
    await until("the type filter", async () => (await page.locator("#models-body tbody tr").count()) === 1);
    await page.selectOption("#model-type", "");

    await fast.locator("input[role=switch]").click();
    await toastWith("已停用 Fast Chat 70B");
    let models = (await adminAPI("GET", "/models")).body;
    assert.equal(models.find((m) => m.id === "fast-chat").enabled, false);
    await page.selectOption("#model-filter", "disabled");
    await until("the status filter", async () => (await page.locator("#models-body tbody tr").count()) === 1);
    await page.locator('tr[data-model="fast-chat"] input[role=switch]').click();
    await toastWith("已启用 Fast Chat 70B");
    models = (await adminAPI("GET", "/models")).body;
    assert.equal(models.find((m) => m.id === "fast-chat").enabled, true);
    await page.selectOption("#model-filter", "all");
    await until("all models again", async () => (await page.locator("#models-body tbody tr").count()) === 3);
    await shot("models");
  });

  it("shows the usage chart's empty state without traffic", async () => {
    // Whatever ran before, this store has no usage now.
    storeSQL(path.join(workDir, "router.db"), "DELETE FROM rt_usage; DELETE FROM rt_daily_usage");
    await freshPage();
    await goto("usage");
    const chart = page.locator("#usage-chart");
    await until("the empty chart", async () => (await chart.getAttribute("data-chart-state")) === "empty");
    assert.match(await chart.textContent(), /最近 24 小时没有用量/);
    await page.selectOption("#chart-range", "daily");
    await until("the empty 30-day chart", async () => (await chart.textContent()).includes("最近 30 天没有用量"));
    assert.equal(await chart.locator("canvas").count(), 0);
    await page.selectOption("#chart-range", "recent");
  });

  it("adds, edits and deletes custom providers and models", async () => {
    // Deleting a custom provider takes its models along.
    for (const id of ["my-box", "temp"]) await adminAPI("DELETE", "/custom-providers/" + id);
    await freshPage();
    await goto("custom");
    await page.click("#add-provider");
    const pform = page.locator("#provider-form");
    await pform.waitFor({ state: "visible" });
    // The API's error text is shown when the server refuses.
    await pform.locator('[name="id"]').fill("my-box");
    await pform.locator('[name="name"]').fill("我的推理机");
    await pform.locator('[name="base_url"]').fill(baseOf(upstreamServer) + "/v1");
    await pform.locator('[name="api_key"]').fill("box-secret-key");
    await pform.getByRole("button", { name: "保存" }).click();
    await toastWith("已保存自定义供应商 my-box");
    await page.locator('tr[data-cprovider="my-box"]').waitFor();
    let providers = (await adminAPI("GET", "/custom-providers")).body;
    assert.deepEqual(providers.map((p) => [p.id, p.name, p.kind, p.enabled]), [["my-box", "我的推理机", "openai", true]]);

    await page.click("#add-model");
    const mform = page.locator("#model-form");
    await mform.waitFor({ state: "visible" });
    await mform.locator('[name="id"]').fill("box-llm");
    await mform.locator('[name="display_name"]').fill("Box LLM");
    await mform.locator('[name="upstream_model"]').fill("qwen-local");
    await mform.locator('[name="context_window"]').fill("32768");
    await mform.getByRole("button", { name: "保存" }).click();
    await toastWith("已保存自定义模型 box-llm");
    await page.locator('tr[data-cmodel="box-llm"]').waitFor();
    const models = (await adminAPI("GET", "/custom-models")).body;
    assert.deepEqual(models, [{ context_window: 32768, display_name: "Box LLM", enabled: true, id: "box-llm",
      provider_id: "my-box", types: '["chat"]', upstream_model: "qwen-local" }]);

    // Editing keeps the stored key when the key field is left empty.
    await page.locator('tr[data-cprovider="my-box"]').getByRole("button", { name: "编辑" }).click();
    await pform.waitFor({ state: "visible" });
    assert.equal(await pform.locator('[name="id"]').getAttribute("readonly"), "");
    await pform.locator('[name="name"]').fill("推理机");
    await pform.getByRole("button", { name: "保存" }).click();
    await toastWith("已保存自定义供应商 my-box");
    await until("the new name", async () => (await page.locator('tr[data-cprovider="my-box"]').textContent()).includes("推理机"));

    // The custom model routes through its provider with the kept key.
    const { body: status } = await adminAPI("GET", "/status");
    const chat = await fetch(origin + "/v1/chat/completions", {
      method: "POST",
      headers: { Authorization: `Bearer ${status.unified_key}`, "Content-Type": "application/json" },
      body: JSON.stringify({ model: "box-llm", messages: [{ role: "user", content: "hi" }] }),
    });
    assert.equal(chat.status, 200, await chat.clone().text());
    const routed = upstreamCalls.at(-1);
    assert.equal(routed.auth, "Bearer box-secret-key");
    assert.equal(JSON.parse(routed.body).model, "qwen-local");

    // Model aliases: one click sends the agents' claude-* names to auto; a typed alias sends
    // another family of names to the custom model, which then answers for them.
    await page.click("#alias-claude");
    await toastWith("已保存别名 claude-* → auto");
    await page.locator('tr[data-alias="claude-*"]').waitFor();
    const aform = page.locator("#alias-form");
    await aform.locator('[name="pattern"]').fill("gpt-5*");
    await aform.locator('[name="target"]').fill("box-llm");
    await aform.getByRole("button", { name: "保存别名" }).click();
    await toastWith("已保存别名 gpt-5* → box-llm");
    await page.locator('tr[data-alias="gpt-5*"]').waitFor();
    assert.deepEqual((await adminAPI("GET", "/aliases")).body,
      [{ pattern: "claude-*", target: "auto" }, { pattern: "gpt-5*", target: "box-llm" }]);
    const aliased = await fetch(origin + "/v1/chat/completions", {
      method: "POST",
      headers: { Authorization: `Bearer ${status.unified_key}`, "Content-Type": "application/json" },
      body: JSON.stringify({ model: "gpt-5-codex", messages: [{ role: "user", content: "hi" }] }),
    });
    assert.equal(aliased.status, 200, await aliased.clone().text());
    assert.equal(JSON.parse(upstreamCalls.at(-1).body).model, "qwen-local");
    await page.locator('tr[data-alias="gpt-5*"]').getByRole("button", { name: "删除" }).click();
    await toastWith("已删除别名 gpt-5*");
    await page.locator('tr[data-alias="gpt-5*"]').waitFor({ state: "detached" });
    await shot("custom");

    // A second provider with a model, then deleting it takes its model along.
    await page.click("#add-provider");
    await pform.locator('[name="id"]').fill("temp");
    await pform.locator('[name="base_url"]').fill("http://127.0.0.1:9/v1");
    await pform.getByRole("button", { name: "保存" }).click();
    await toastWith("已保存自定义供应商 temp");
    await page.click("#add-model");
    await mform.locator('[name="id"]').fill("temp-model");
    await mform.locator('[name="provider_id"]').selectOption("temp");
    await mform.locator('[name="upstream_model"]').fill("x");
    await mform.locator('[name="types"]').fill('["chat","vision"]');
    await mform.getByRole("button", { name: "保存" }).click();
    await toastWith("已保存自定义模型 temp-model");
    await page.locator('tr[data-cmodel="temp-model"]').waitFor();

    await page.locator('tr[data-cprovider="temp"]').getByRole("button", { name: "删除" }).click();
    await page.locator("#confirm-dialog").waitFor({ state: "visible" });
    assert.match(await page.textContent("#confirm-text"), /1 个自定义模型/);
    await page.click("#confirm-ok");
    await toastWith("已删除供应商 temp");
    await page.locator('tr[data-cmodel="temp-model"]').waitFor({ state: "detached" });
    providers = (await adminAPI("GET", "/custom-providers")).body;
    assert.deepEqual(providers.map((p) => p.id), ["my-box"]);
    assert.deepEqual((await adminAPI("GET", "/custom-models")).body.map((m) => m.id), ["box-llm"]);
  });

  it("reads the request log and usage as requests arrive", async () => {
    await catalogApplied();
    await providerKey("fastcloud", "fc-live-0123456789abcdefghij");
    await freshPage();
    const { body: status } = await adminAPI("GET", "/status");
    const send = (model) => fetch(origin + "/v1/chat/completions", {
      method: "POST",
      headers: { Authorization: `Bearer ${status.unified_key}`, "Content-Type": "application/json" },
      body: JSON.stringify({ model, messages: [{ role: "user", content: "hi" }] }),
    });
    await goto("logs");
    // A table of earlier requests, or the empty state when this case runs first.
    await page.locator("#logs-body table, #logs-body .empty").first().waitFor();
    const before = await page.locator("#logs-body tbody tr").count();
    assert.equal((await send("fast-chat")).status, 200);
    assert.equal((await send("no-such-model")).status >= 400, true);
    // A Responses API request (to no model, so no upstream's usage changes) shows its API.
    const viaResponses = await fetch(origin + "/v1/responses", {
      method: "POST",
      headers: { Authorization: `Bearer ${status.unified_key}`, "Content-Type": "application/json" },
      body: JSON.stringify({ model: "no-such-model", input: "hi" }),
    });
    assert.equal(viaResponses.status, 404);
    // The page refreshes by itself.
    await until("the log to show the new requests", async () => (await page.locator("#logs-body tbody tr").count()) === before + 3, 20000);
    const newest = await page.locator("#logs-body tbody tr").first().textContent();
    assert.ok(newest.includes("no-such-model") && newest.includes("responses"), newest);
    const second = await page.locator("#logs-body tbody tr").nth(1).textContent();
    assert.ok(second.includes("no-such-model") && !second.includes("responses"), second);
    const third = await page.locator("#logs-body tbody tr").nth(2).textContent();
    assert.ok(third.includes("fast-chat") && third.includes("fastcloud") && third.includes("200"), third);
    await shot("logs");

    // The log shows the request, so its usage (queued before its log row) is stored too:
    // the usage view, loaded from here on, includes it.
    await goto("usage");
    // The only request to fastcloud in this file. The router reads the minute and the day
    // counters at one moment: while that moment is still in the request's minute it is in
    // its day too; once the minute has passed the minute counters restart, and the day
    // counter too if that minute was the day's last.
    const row = page.locator('#usage-body tr[data-provider="fastcloud"]');
    await row.waitFor();
    const [, minuteRequests, minuteTokens, dayRequests, endpoints] = await row.locator("td").allTextContents();
    assert.ok(["0", "1"].includes(minuteRequests), minuteRequests);
    assert.equal(minuteTokens, minuteRequests === "1" ? "12" : "0");
    if (minuteRequests === "1") assert.equal(dayRequests, "1");
    else assert.ok(["0", "1"].includes(dayRequests), dayRequests);
    assert.equal(endpoints, "2");

    // The chart draws the request, for the last 24 hours and the last 30 days, in both themes.
    const chart = page.locator("#usage-chart");
    await page.selectOption("#chart-range", "recent");
    await until("the drawn chart", async () => (await chart.getAttribute("data-chart-state")) === "drawn");
    // One series per provider with requests in the range: FastCloud's request, and those of
    // any provider an earlier case sent requests to (none when this case runs alone).
    const history = (await adminAPI("GET", "/usage/history")).body;
    const withTraffic = history.recent.providers.filter((p) => p.requests.some((n) => n > 0));
    assert.ok(withTraffic.some((p) => p.provider === "fastcloud"));
    assert.equal(await chart.getAttribute("data-series"), String(withTraffic.length));
    assert.ok(await chart.locator("canvas").isVisible());
    assert.match(await chart.locator(".u-legend").textContent(), /FastCloud/);
    assert.equal(history.recent.starts.length, 96);
    assert.equal(history.daily.days.length, 30);
    const fast = history.recent.providers.find((p) => p.provider === "fastcloud");
    assert.equal(fast.requests.reduce((a, b) => a + b, 0), 1);
    assert.equal(fast.tokens.reduce((a, b) => a + b, 0), 12);
    await page.selectOption("#chart-measure", "tokens");
    await until("the tokens chart", async () => (await chart.getAttribute("data-chart-state")) === "drawn");
    await page.selectOption("#chart-range", "daily");
    await until("the 30-day chart", async () => (await chart.getAttribute("data-chart-state")) === "drawn" && (await chart.locator("canvas").count()) === 1);
    await shot("usage");
    const light = await page.locator(".chart-panel").evaluate((el) => getComputedStyle(el).backgroundColor);
    await page.emulateMedia({ colorScheme: "dark" });
    await page.selectOption("#chart-range", "recent");
    await until("the chart in a dark theme", async () => (await chart.getAttribute("data-chart-state")) === "drawn");
    const dark = await page.locator(".chart-panel").evaluate((el) => getComputedStyle(el).backgroundColor);
    assert.notEqual(dark, light);
    await shot("usage-dark");
    await page.emulateMedia({ colorScheme: "light" });
    await page.selectOption("#chart-measure", "requests");
  });

  it("resets the unified key after confirmation; the old key stops working", async () => {
    await freshPage();
    const { body: before } = await adminAPI("GET", "/status");
    await goto("overview");
    await page.click("#reset-key");
    await page.locator("#confirm-dialog").waitFor({ state: "visible" });
    await page.click('#confirm-dialog button[value="cancel"]');
    assert.equal((await adminAPI("GET", "/status")).body.unified_key, before.unified_key);

    await page.click("#reset-key");
    await page.click("#confirm-ok");
    await toastWith("已生成新的统一密钥");
    const { body: after } = await adminAPI("GET", "/status");
    assert.notEqual(after.unified_key, before.unified_key);
    assert.equal(await page.textContent("#unified-key"), after.unified_key);
    const models = (k) => fetch(origin + "/v1/models", { headers: { Authorization: `Bearer ${k}` } });
    assert.equal((await models(before.unified_key)).status, 401);
    assert.equal((await models(after.unified_key)).status, 200);
  });

  it("stays usable at a narrow width", async () => {
    await catalogApplied();
    await freshPage();
    await page.setViewportSize({ width: 390, height: 844 });
    await goto("keys");
    const row = page.locator('#keys-body tr[data-provider="fastcloud"]');
    await row.waitFor();
    const box = await row.boundingBox();
    assert.ok(box.width <= 390, `row is ${box.width}px wide`);
    const docWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(docWidth <= 390, `page scrolls sideways: ${docWidth}px`);
    await shot("keys-narrow");
    await goto("overview");
    await shot("overview-narrow");
    await page.setViewportSize({ width: 1366, height: 900 });
  });
});
