// Drives the hub's public site and admin console in Debian's Chromium against a real
// `ombrix hub` on 127.0.0.1 with its own database on the test MariaDB (OMBRIX_TEST_DSN;
// skipped without it). Screenshots land in <build dir>/screenshots.
import { after, afterEach, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
// The hub prints its listen address as given, so a hub started on port 0 is found from
// the system's socket tables (the end-to-end harness uses only Node's own modules).
import { listeningPort } from "../e2e/harness.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, "../..");
const BINARY = process.env.OMBRIX_BINARY || path.join(REPO, "build", "ombrix");
const CHROMIUM = process.env.OMBRIX_CHROMIUM || "/usr/bin/chromium";
const SHOTS = process.env.OMBRIX_SCREENSHOTS || path.join(path.dirname(BINARY), "screenshots");
const DSN = process.env.OMBRIX_TEST_DSN || "";
const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];
const WAIT_MS = 15000;
const ADMIN_PASSWORD = "browser-" + crypto.randomBytes(6).toString("hex");

// user[:password]@tcp(host:port)/database[?params]
function parseDsn(dsn) {
  const m = /^([^:@]*)(?::([^@]*))?@tcp\(([^:)]+):(\d+)\)\/([^?]*)(\?.*)?$/.exec(dsn);
  if (!m) throw new Error("unsupported OMBRIX_TEST_DSN form");
  return { user: m[1], password: m[2] || "", host: m[3], port: m[4], database: m[5], params: m[6] || "" };
}

function sql(cfg, statement) {
  const args = ["--protocol=TCP", "-h", cfg.host, "-P", cfg.port, "-u", cfg.user];
  if (cfg.password) args.push("-p" + cfg.password);
  args.push("-e", statement);
  const r = spawnSync("mariadb", args, { encoding: "utf8", timeout: 30000 });
  if (r.status !== 0) throw new Error("mariadb: " + (r.stderr || r.error));
}

function startHub(args) {
  const child = spawn(BINARY, ["hub", ...args], { cwd: REPO, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => { output += d; });
  child.stderr.on("data", (d) => { output += d; });
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => { clearInterval(poll); reject(new Error("hub did not start in 90 s:\n" + output)); }, 90000);
    // Ready once its listener is open (the start line comes just before).
    const check = () => {
      const port = output.includes("Ombrix Hub 已启动") ? listeningPort(child.pid) : 0;
      if (port) { clearTimeout(timer); clearInterval(poll); resolve(port); }
    };
    const poll = setInterval(check, 50);
    child.on("exit", (code) => { clearTimeout(timer); clearInterval(poll); reject(new Error(`hub exited with ${code}:\n${output}`)); });
  });
  return { child, ready, output: () => output };
}

async function getJSON(url) {
  const r = await fetch(url);
  assert.equal(r.status, 200, url);
  return r.json();
}

describe("hub site in Chromium", { skip: DSN ? false : "OMBRIX_TEST_DSN is not set" }, () => {
  let cfg, database, hub, base, browser, context;
  const outside = [];

  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    cfg = parseDsn(DSN);
    database = "ombrix_b_" + crypto.randomBytes(4).toString("hex");
    sql(cfg, `CREATE DATABASE ${database} CHARACTER SET utf8mb4`);
    const dsn = `${cfg.user}${cfg.password ? ":" + cfg.password : ""}@tcp(${cfg.host}:${cfg.port})/${database}?charset=utf8mb4&parseTime=true`;
    hub = startHub(["-addr", "127.0.0.1:0", "-dsn", dsn, "-admin", "admin", "-admin-password", ADMIN_PASSWORD]);
    base = `http://127.0.0.1:${await hub.ready}`;
    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_FLAGS });
    context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "en-US" });
    // Nothing on these pages may reach outside this hub (checked after every test).
    context.on("request", (req) => { if (new URL(req.url()).hostname !== "127.0.0.1") outside.push(req.url()); });
  });

  after(async () => {
    if (browser) await browser.close();
    if (hub && hub.child.exitCode === null) {
      const gone = new Promise((r) => hub.child.once("exit", r));
      hub.child.kill("SIGTERM");
      await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
      if (hub.child.exitCode === null) hub.child.kill("SIGKILL");
    }
    if (cfg && database) sql(cfg, `DROP DATABASE IF EXISTS ${database}`);
  });

  afterEach(() => assert.deepEqual(outside, [], "requests that left the hub"));

  it("home page shows the figures and ten featured models", async () => {
    const stats = await getJSON(base + "/api/stats");
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(base + "/");
    await page.screenshot({ path: path.join(SHOTS, "hub-home.png"), fullPage: true });
    assert.equal(await page.title(), "Ombrix — The free LLM API. Every model. Live.");
    assert.equal(await page.locator("#featured .model-card").count(), 10);
    assert.equal(await page.locator('[data-stat="models"]').textContent(), String(stats.models));
    assert.equal(await page.locator('[data-stat="providers"]').textContent(), String(stats.providers));
    assert.equal(await page.locator('[data-stat="endpoints"]').textContent(), String(stats.endpoints));
    assert.equal(await page.locator('[data-stat="human_tokens"]').textContent(), stats.human_tokens);
    // The seeded makers have images and the logo loads; nothing failed to load.
    const broken = await page.$$eval("img:not([hidden])", (imgs) => imgs.filter((i) => !i.complete || i.naturalWidth === 0).map((i) => i.src));
    assert.deepEqual(broken, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  it("model list filters by type, maker, capability and text", async () => {
    const { models } = await getJSON(base + "/api/models");
    const page = await context.newPage();
    await page.goto(base + "/models");
    const cards = page.locator("#model-grid .model-card");
    await page.waitForFunction((n) => document.querySelectorAll("#model-grid .model-card").length === n, models.length, { timeout: WAIT_MS });
    await page.screenshot({ path: path.join(SHOTS, "hub-models.png") });

    const otherType = [...new Set(models.flatMap((m) => m.types || []))].find((t) => t !== "chat");
    assert.ok(otherType, "the catalog has a type besides chat");
    await page.selectOption("#f-type", otherType);
    const ofType = models.filter((m) => (m.types || []).includes(otherType));
    assert.equal(await cards.count(), ofType.length);
    assert.match(await page.locator("#count").textContent(), new RegExp(`Showing ${ofType.length} of ${models.length} models`));

    await page.selectOption("#f-type", "");
    await page.selectOption("#f-maker", "qwen");
    const qwen = models.filter((m) => m.maker === "qwen");
    assert.equal(await cards.count(), qwen.length);
    await page.selectOption("#f-cap", "vision");
    assert.equal(await cards.count(), qwen.filter((m) => (m.caps || []).includes("vision")).length);

    await page.selectOption("#f-maker", "");
    await page.selectOption("#f-cap", "");
    const target = models[models.length - 1];
    await page.fill("#f-q", target.id);
    assert.ok(await cards.count() >= 1);
    assert.ok((await cards.allTextContents()).every((t) => t.toLowerCase().includes(target.id.toLowerCase()) || t.includes(target.name)));
    await page.fill("#f-q", "no-model-has-this-name");
    assert.equal(await cards.count(), 0);
    assert.equal(await page.locator("#no-results").isVisible(), true);
    await page.close();
  });

  it("a model page lists its endpoints", async () => {
    const { models } = await getJSON(base + "/api/models");
    const most = models.reduce((a, b) => (b.providers > a.providers ? b : a));
    const page = await context.newPage();
    await page.goto(base + "/model/" + most.slug);
    await page.screenshot({ path: path.join(SHOTS, "hub-model.png"), fullPage: true });
    assert.equal(await page.title(), `${most.name} — Free on Ombrix`);
    const rows = page.locator("#endpoints tbody tr");
    assert.equal(await rows.count(), most.providers);
    const text = await page.locator("#endpoints").textContent();
    assert.ok(text.includes("Get a key") || text.includes("Unverified") || text.includes("✓ Verified"));
    const missing = await page.goto(base + "/model/no-such-model");
    assert.equal(missing.status(), 404);
    await page.close();
  });

  it("the admin console edits the catalog, publishes, and shows the traffic", async () => {
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("dialog", (d) => d.accept());
    await page.goto(base + "/admin/");
    await page.screenshot({ path: path.join(SHOTS, "hub-admin-login.png") });

    await page.fill("#login-pass", "wrong");
    await page.click("#login-submit");
    await page.locator("#login-error").filter({ hasText: "用户名或密码错误" }).waitFor({ timeout: WAIT_MS });

    await page.fill("#login-pass", ADMIN_PASSWORD);
    await page.click("#login-submit");
    await page.locator('[data-panel="overview"]').waitFor({ state: "visible", timeout: WAIT_MS });

    const suffix = crypto.randomBytes(3).toString("hex");
    const providerId = "browser-prov-" + suffix, modelId = "browser-model-" + suffix;

    // A provider.
    await page.click('#tabs [data-tab="providers"]');
    await page.locator("#providers-table tbody tr").first().waitFor({ timeout: WAIT_MS });
    await page.click('[data-new="provider"]');
    await page.fill('#editor [name="id"]', providerId);
    await page.fill('#editor [name="name"]', "Browser Provider");
    await page.fill('#editor [name="base_url"]', "https://api.browser.example/v1");
    await page.fill('#editor [name="sort"]', "1");
    await page.click("#editor-save");
    await page.locator("#providers-table tbody tr", { hasText: providerId }).waitFor({ timeout: WAIT_MS });

    // A model.
    await page.click('#tabs [data-tab="models"]');
    await page.click('[data-new="model"]');
    await page.fill('#editor [name="id"]', modelId);
    await page.fill('#editor [name="display_name"]', "Browser Model");
    await page.fill('#editor [name="maker"]', "qwen");
    await page.fill('#editor [name="capabilities"]', "tools, vision");
    await page.fill('#editor [name="context_window"]', "65536");
    await page.click("#editor-save");
    await page.fill("#models-filter", modelId);
    await page.locator("#models-table tbody tr", { hasText: modelId }).waitFor({ timeout: WAIT_MS });

    // An endpoint of that model at that provider.
    await page.click('#tabs [data-tab="endpoints"]');
    await page.click('[data-new="endpoint"]');
    await page.fill('#editor [name="model_id"]', modelId);
    await page.selectOption('#editor [name="provider_id"]', providerId);
    await page.fill('#editor [name="upstream_model"]', "upstream/" + modelId);
    await page.fill('#editor [name="rpm"]', "20");
    await page.fill('#editor [name="free_budget"]', "20 RPM free");
    await page.click("#editor-save");
    await page.fill("#endpoints-model", modelId);
    await page.waitForFunction((id) => {
      const rows = [...document.querySelectorAll("#endpoints-table tbody tr")];
      return rows.length === 1 && rows[0].textContent.includes("upstream/" + id);
    }, modelId, { timeout: WAIT_MS });
    await page.screenshot({ path: path.join(SHOTS, "hub-admin-endpoints.png") });

    // The guard against deleting a provider that endpoints use shows the API's text.
    await page.click('#tabs [data-tab="providers"]');
    await page.locator("#providers-table tbody tr", { hasText: providerId }).getByRole("button", { name: "Delete" }).click();
    await page.locator("#toast", { hasText: "仍有端点引用该提供商" }).waitFor({ timeout: WAIT_MS });

    // Publish: the new version reaches /api/catalog with the new model. Until then the
    // overview says the edits are not published.
    await page.click('#tabs [data-tab="overview"]');
    await page.locator("#unpublished", { hasText: "unpublished changes" }).waitFor({ state: "visible", timeout: WAIT_MS });
    await page.click("#publish");
    const heading = page.locator("#publish-result h2");
    await heading.waitFor({ timeout: WAIT_MS });
    const version = Number((await heading.textContent()).replace(/\D/g, ""));
    assert.ok(version > 0);
    await page.locator("#versions-table tbody tr", { hasText: "v" + version }).waitFor({ timeout: WAIT_MS });
    await page.locator("#unpublished").waitFor({ state: "hidden", timeout: WAIT_MS });
    await page.screenshot({ path: path.join(SHOTS, "hub-admin-publish.png") });
    const catalog = await getJSON(base + "/api/catalog");
    assert.equal(catalog.version, version);
    const published = catalog.models.find((m) => m.id === modelId);
    assert.ok(published, "the new model is in the published catalog");
    assert.equal(published.endpoints[0].provider_id, providerId);

    // Traffic: a view of the home page made here is counted. "Today" and "yesterday" come
    // from one reading of the hub's clock, so the view is in one of the two even when
    // midnight passes in between.
    const visitor = await context.newPage();
    assert.equal((await visitor.goto(base + "/")).status(), 200);
    await visitor.close();
    await page.click('#tabs [data-tab="traffic"]');
    await page.waitForFunction(() => [...document.querySelectorAll("#top-table tbody tr td:first-child")].some((td) => td.textContent === "/"),
      null, { timeout: WAIT_MS });
    const figures = await page.locator("#traffic-figs .figure .n").allTextContents();
    const [todayPv, , yesterdayPv] = figures.map(Number);
    assert.ok(todayPv + yesterdayPv >= 1, `the view above is counted: ${figures.join(" / ")}`);
    assert.equal(await page.locator("#traffic-chart svg rect.bar").count(), 30);
    await page.screenshot({ path: path.join(SHOTS, "hub-admin-traffic.png"), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });
});
