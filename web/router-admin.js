// Ombrix Router local admin page. Talks only to the admin API of this router
// (/admin/api/...); every action reports success or the API's error text.
"use strict";

(() => {
  const API = "/admin/api";
  const REFRESH_MS = 5000;

  // ---------- small helpers ----------

  const $ = (sel, root = document) => root.querySelector(sel);
  const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

  // Builds an element; children may be nodes, strings or arrays of them. Text never goes
  // through innerHTML, so values from the store cannot inject markup.
  function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "class") el.className = v;
      else if (k === "text") el.textContent = v;
      else if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
      else if (k === "dataset") Object.assign(el.dataset, v);
      else el.setAttribute(k, v === true ? "" : v);
    }
    const add = (c) => {
      if (c === undefined || c === null || c === false) return;
      if (Array.isArray(c)) c.forEach(add);
      else el.append(c instanceof Node ? c : document.createTextNode(String(c)));
    };
    children.forEach(add);
    return el;
  }

  class ApiError extends Error {}

  // Calls the admin API; throws ApiError with the API's error text (or a description of
  // the transport failure) so callers can show it as it is.
  async function api(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(API + path, init);
    } catch (e) {
      throw new ApiError("无法连接到路由器：" + (e && e.message ? e.message : e));
    }
    const text = await res.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = null;
    }
    if (!res.ok) {
      const msg = data && typeof data.error === "string" ? data.error : `HTTP ${res.status}${text ? "：" + text.slice(0, 200) : ""}`;
      throw new ApiError(msg);
    }
    return data;
  }

  // Only http and https addresses become links: a catalog is outside input, and a
  // "javascript:" or "data:" address in a link would run in this page.
  function webLink(u) {
    if (typeof u !== "string" || !/^https?:\/\/[^\s\/?#]/i.test(u) || /[\u0000-\u0020\u007f]/.test(u)) return false;
    try {
      const parsed = new URL(u);
      return parsed.protocol === "http:" || parsed.protocol === "https:";
    } catch {
      return false;
    }
  }

  function toast(kind, text) {
    const box = $("#toasts");
    const close = h("button", { type: "button", class: "toast-close", "aria-label": "关闭", text: "×" });
    const el = h("div", { class: `toast toast-${kind}`, role: kind === "error" ? "alert" : "status" },
      h("span", { class: "toast-text", text }), close);
    const remove = () => el.remove();
    close.addEventListener("click", remove);
    box.append(el);
    setTimeout(remove, kind === "error" ? 9000 : 3500);
  }
  const ok = (text) => toast("success", text);
  const fail = (text) => toast("error", text);

  async function copyText(text, what) {
    try {
      if (navigator.clipboard && window.isSecureContext) {
        await navigator.clipboard.writeText(text);
      } else {
        const ta = h("textarea", { style: "position:fixed;left:-9999px;top:0", readonly: true });
        ta.value = text;
        document.body.append(ta);
        ta.select();
        const done = document.execCommand("copy");
        ta.remove();
        if (!done) throw new Error("浏览器拒绝了复制");
      }
      ok(`已复制${what}`);
    } catch (e) {
      fail(`复制失败：${e && e.message ? e.message : e}`);
    }
  }

  function confirmDialog(title, text, okLabel = "确定") {
    const dlg = $("#confirm-dialog");
    $("#confirm-title").textContent = title;
    $("#confirm-text").textContent = text;
    $("#confirm-ok").textContent = okLabel;
    dlg.returnValue = "";
    dlg.showModal();
    return new Promise((resolve) => {
      dlg.addEventListener("close", () => resolve(dlg.returnValue === "ok"), { once: true });
    });
  }

  const pad = (n) => String(n).padStart(2, "0");
  function formatTime(ts, withDate = true) {
    if (!ts) return "—";
    const d = new Date(ts * 1000);
    const time = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
    if (!withDate) return time;
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${time}`;
  }
  function formatLogTime(ts) {
    const d = new Date(ts * 1000);
    const today = new Date();
    const sameDay = d.toDateString() === today.toDateString();
    return sameDay ? formatTime(ts, false) : `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${formatTime(ts, false)}`;
  }
  function formatContext(n) {
    if (!n) return "—";
    if (n >= 1048576 && n % 1048576 === 0) return `${n / 1048576}M`;
    if (n >= 1000000 && n % 1000000 === 0) return `${n / 1000000}M`;
    if (n >= 1024 && n % 1024 === 0) return `${n / 1024}K`;
    if (n >= 1000) return `${Math.round(n / 1000)}K`;
    return String(n);
  }
  const formatNumber = (n) => Number(n || 0).toLocaleString("zh-CN");

  function emptyState(text) {
    return h("div", { class: "empty" }, text);
  }
  function errorState(text, retry) {
    return h("div", { class: "load-error", role: "alert" },
      h("span", { text: "加载失败：" + text }),
      retry ? h("button", { type: "button", class: "btn btn-small", onclick: retry, text: "重试" }) : null);
  }
  // A table that turns into stacked cards on narrow screens (labels from data-label).
  function table(columns, rows, rowAttrs, cls = "") {
    const head = h("thead", {}, h("tr", {}, columns.map((c) => h("th", { class: c.cls, scope: "col", text: c.label }))));
    const body = h("tbody", {}, rows.map((row, i) => h("tr", rowAttrs ? rowAttrs(row, i) : {},
      columns.map((c) => h("td", { class: c.cls, "data-label": c.label }, h("div", { class: "cell" }, c.render(row)))))));
    return h("div", { class: "table-wrap" }, h("table", { class: ("table " + cls).trim() }, head, body));
  }
  function setBusy(btn, busy, label) {
    if (busy) {
      btn.dataset.label = btn.textContent;
      btn.textContent = label;
      btn.disabled = true;
    } else {
      btn.textContent = btn.dataset.label || btn.textContent;
      btn.disabled = false;
    }
  }

  // ---------- state ----------

  const state = {
    status: null,
    keyRevealed: false,
    client: "openai",
    models: [],
    customProviders: [],
    customModels: [],
    view: "overview",
  };

  // ---------- navigation ----------

  const VIEWS = ["overview", "keys", "models", "logs", "usage", "custom"];
  function showView(name) {
    if (!VIEWS.includes(name)) name = "overview";
    state.view = name;
    for (const sec of $$(".view")) sec.hidden = sec.dataset.view !== name;
    for (const a of $$(".sidenav a")) {
      if (a.dataset.view === name) a.setAttribute("aria-current", "page");
      else a.removeAttribute("aria-current");
    }
    if (name === "logs") loadLogs();
    if (name === "usage") loadUsage();
  }

  // ---------- overview: key, client settings, catalog ----------

  function maskedKey(key) {
    if (!key) return "（未设置）";
    return key.slice(0, 7) + "•".repeat(16) + key.slice(-4);
  }

  function renderKey() {
    const key = state.status ? state.status.unified_key : "";
    const el = $("#unified-key");
    el.textContent = state.keyRevealed ? key : maskedKey(key);
    el.dataset.state = state.keyRevealed ? "revealed" : "masked";
    $("#reveal-key").textContent = state.keyRevealed ? "隐藏" : "显示";
    for (const id of ["#reveal-key", "#copy-key", "#reset-key"]) $(id).disabled = !state.status;
    renderClient();
  }

  function clientSettings(kind, key) {
    const origin = location.origin;
    if (kind === "openai") {
      return {
        base: `${origin}/v1`,
        note: "适用于 OpenAI 官方 SDK 及任何支持自定义 Base URL 的 OpenAI 兼容客户端。",
        snippet: (k) => [
          `OPENAI_BASE_URL=${origin}/v1`,
          `OPENAI_API_KEY=${k}`,
          "",
          `curl ${origin}/v1/chat/completions \\`,
          `  -H "Authorization: Bearer ${k}" \\`,
          `  -H "Content-Type: application/json" \\`,
          `  -d '{"model":"auto","messages":[{"role":"user","content":"你好"}]}'`,
        ].join("\n"),
      };
    }
    if (kind === "anthropic") {
      return {
        base: origin,
        note: "适用于 Anthropic SDK 等 Messages API 客户端（密钥放在 x-api-key 请求头中）。",
        snippet: (k) => [
          `ANTHROPIC_BASE_URL=${origin}`,
          `ANTHROPIC_API_KEY=${k}`,
          "",
          `curl ${origin}/v1/messages \\`,
          `  -H "x-api-key: ${k}" \\`,
          `  -H "Content-Type: application/json" \\`,
          `  -d '{"model":"auto","max_tokens":512,"messages":[{"role":"user","content":"你好"}]}'`,
        ].join("\n"),
      };
    }
    // Coding agents: the model is "auto" (or an alias), so every turn goes to a model that can
    // serve it.
    if (kind === "claude-code") {
      return {
        base: origin,
        label: "Claude Code 环境变量",
        note: "Claude Code 通过 Anthropic Messages 接口访问本路由器；模型设为 auto（或一个别名），由路由器挑选能处理该请求的模型。",
        snippet: (k) => [
          `export ANTHROPIC_BASE_URL=${origin}`,
          `export ANTHROPIC_AUTH_TOKEN=${k}`,
          `export ANTHROPIC_API_KEY=${k}`,
          "export ANTHROPIC_MODEL=auto",
          "export ANTHROPIC_SMALL_FAST_MODEL=auto",
          "export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
          "claude",
        ].join("\n"),
      };
    }
    if (kind === "codex") {
      return {
        base: `${origin}/v1`,
        label: "~/.codex/config.toml 与环境变量",
        note: "Codex 通过 Responses API 访问本路由器：在 ~/.codex/config.toml 中加入下面的提供商，并设置环境变量中的密钥。",
        snippet: (k) => [
          "# ~/.codex/config.toml",
          'model = "auto"',
          'model_provider = "ombrix"',
          "",
          "[model_providers.ombrix]",
          'name = "Ombrix"',
          `base_url = "${origin}/v1"`,
          'wire_api = "responses"',
          'env_key = "OMBRIX_API_KEY"',
          "",
          "# shell",
          `export OMBRIX_API_KEY=${k}`,
          "codex",
        ].join("\n"),
      };
    }
    if (kind === "gemini-cli") {
      return {
        base: origin,
        label: "Gemini CLI 环境变量",
        note: "Gemini CLI 通过 Gemini generateContent 接口访问本路由器；模型设为 auto（或一个别名）。",
        snippet: (k) => [
          `export GOOGLE_GEMINI_BASE_URL=${origin}`,
          `export GEMINI_API_KEY=${k}`,
          "export GEMINI_MODEL=auto",
          "gemini -m auto",
        ].join("\n"),
      };
    }
    return {
      base: origin,
      note: "适用于 Gemini generateContent 接口与 Google GenAI SDK（密钥放在查询参数 key 或 x-goog-api-key 请求头中）。",
      snippet: (k) => [
        `GEMINI_BASE_URL=${origin}`,
        `GEMINI_API_KEY=${k}`,
        "",
        `curl "${origin}/v1beta/models/auto:generateContent?key=${k}" \\`,
        `  -H "Content-Type: application/json" \\`,
        `  -d '{"contents":[{"parts":[{"text":"你好"}]}]}'`,
      ].join("\n"),
    };
  }

  function renderClient() {
    const key = state.status ? state.status.unified_key : "";
    const shownKey = state.keyRevealed ? key : maskedKey(key);
    const s = clientSettings(state.client, key);
    for (const t of $$("#client-tabs .tab")) t.setAttribute("aria-selected", String(t.dataset.client === state.client));
    const field = (label, shown, real, what, testid) => h("div", { class: "field-row" },
      h("span", { class: "field-label", text: label }),
      h("code", { class: "field-value", "data-testid": testid, text: shown }),
      h("button", { type: "button", class: "btn btn-small", disabled: !real, onclick: () => copyText(real, what), text: "复制" }));
    $("#client-panel").replaceChildren(
      h("p", { class: "hint", text: s.note }),
      field("Base URL", s.base, s.base, " Base URL", "client-base"),
      field("API Key", shownKey, key, "密钥", "client-key"),
      h("div", { class: "snippet" },
        h("div", { class: "snippet-head" },
          h("span", { text: s.label || "环境变量与 curl 示例" }),
          h("button", { type: "button", class: "btn btn-small snippet-copy", disabled: !key, onclick: () => copyText(s.snippet(key), "配置示例"), text: "复制示例" })),
        h("pre", { "data-testid": "client-snippet" }, s.snippet(shownKey))));
  }

  function renderStatus() {
    const st = state.status;
    if (!st) return;
    renderKey();
    $("#top-catalog").textContent = st.catalog_version ? `目录 ${st.catalog_version}` : "目录：未同步";
    $("#top-version").textContent = `版本 ${st.router_version || "—"}`;

    const stat = (label, value) => h("div", { class: "stat" },
      h("dt", { class: "stat-label", text: label }), h("dd", { class: "stat-value" }, value));
    $("#catalog-stats").replaceChildren(...[
      stat("目录源", h("span", { class: "mono", text: st.hub || "—" })),
      stat("目录版本", st.catalog_builtin
        ? h("span", {}, h("span", { class: "badge", text: "built-in" }), " ", h("span", { class: "muted mono", text: st.catalog_version }))
        : st.catalog_version ? st.catalog_version : h("span", { class: "muted", text: "尚未同步" })),
      stat("上次同步", st.fetched_at ? formatTime(st.fetched_at) : h("span", { class: "muted", text: "尚未同步" })),
      stat("同步间隔", `每 ${st.sync_hours} 小时`),
      stat("供应商", formatNumber(st.providers)),
      stat("模型", formatNumber(st.models)),
      stat("端点", formatNumber(st.endpoints)),
      stat("已配置密钥", `${formatNumber(st.keyed_providers)} 个供应商`),
      stat("路由器版本", st.router_version || "—"),
    ]);

    const banner = $("#update-banner");
    const newer = st.latest_version && st.latest_version !== st.router_version;
    banner.hidden = !newer;
    if (newer) {
      $("#update-latest").textContent = st.latest_version;
      $("#update-current").textContent = st.router_version || "未知";
      $("#update-notes").textContent = st.update_notes || "";
    }
  }

  async function loadStatus() {
    try {
      state.status = await api("GET", "/status");
      renderStatus();
    } catch (e) {
      $("#unified-key").textContent = "加载失败";
      $("#catalog-stats").replaceChildren(errorState(e.message, loadStatus));
      fail("读取状态失败：" + e.message);
    }
  }

  async function resetKey() {
    const yes = await confirmDialog("重置统一密钥",
      "重置后旧密钥立即失效，所有使用旧密钥的客户端都需要换成新密钥。确定要重置吗？", "确认重置");
    if (!yes) return;
    const btn = $("#reset-key");
    setBusy(btn, true, "重置中…");
    try {
      const res = await api("POST", "/reset-key");
      if (state.status) state.status.unified_key = res.unified_key;
      state.keyRevealed = true;
      renderKey();
      ok("已生成新的统一密钥，旧密钥已失效");
    } catch (e) {
      fail("重置失败：" + e.message);
    } finally {
      setBusy(btn, false);
    }
  }

  async function syncNow() {
    const btn = $("#sync-now");
    const out = $("#sync-result");
    setBusy(btn, true, "同步中…");
    out.hidden = false;
    out.className = "result result-pending";
    out.textContent = "正在从目录源拉取并验证目录（最长 60 秒）…";
    try {
      const res = await api("POST", "/sync");
      out.className = "result result-ok";
      out.textContent = `同步成功：已应用目录版本 ${res.version}`;
      ok(`目录已同步到版本 ${res.version}`);
      await Promise.all([loadStatus(), loadKeys(), loadModels(), loadUsage()]);
    } catch (e) {
      out.className = "result result-error";
      out.textContent = "同步失败：" + e.message;
      fail("同步失败：" + e.message);
    } finally {
      setBusy(btn, false);
    }
  }

  // ---------- provider keys ----------

  async function loadKeys() {
    const box = $("#keys-body");
    let list;
    try {
      list = await api("GET", "/keys");
    } catch (e) {
      box.replaceChildren(errorState(e.message, loadKeys));
      return;
    }
    if (!list.length) {
      box.replaceChildren(emptyState("目录中还没有供应商。请先在“概览”中同步目录。"));
      return;
    }
    box.replaceChildren(table([
      { label: "供应商", render: (p) => [h("div", { class: "strong", text: p.name || p.id }), h("div", { class: "mono muted small", text: p.id }), h("span", { class: "badge", text: p.kind || "—" })] },
      { label: "获取密钥", render: (p) => webLink(p.signup_url) ? h("a", { href: p.signup_url, target: "_blank", rel: "noopener noreferrer", class: "link", text: "前往注册 ↗" }) : h("span", { class: "muted", text: "—" }) },
      { label: "说明", cls: "col-notes", render: (p) => p.notes ? h("span", { class: "notes", text: p.notes }) : h("span", { class: "muted", text: "—" }) },
      { label: "状态", render: (p) => p.has_key
        ? [h("span", { class: "pill pill-ok", text: "已设置" }), h("div", { class: "mono small muted", text: p.key_tail })]
        : h("span", { class: "pill pill-off", text: "未设置" }) },
      { label: "密钥", cls: "col-key", render: (p) => keyEditor(p) },
    ], list, (p) => ({ "data-provider": p.id })));
  }

  function keyEditor(p) {
    const input = h("input", { type: "password", class: "input", autocomplete: "off", "aria-label": `${p.name || p.id} 的 API 密钥`,
      placeholder: p.has_key ? "输入新密钥以替换" : "粘贴 API 密钥" });
    const save = h("button", { type: "button", class: "btn btn-primary btn-small", text: p.has_key ? "替换" : "保存" });
    const remove = h("button", { type: "button", class: "btn btn-danger-outline btn-small", text: "删除", disabled: !p.has_key });
    const submit = async () => {
      const key = input.value.trim();
      if (!key) {
        fail("请先输入密钥");
        input.focus();
        return;
      }
      setBusy(save, true, "保存中…");
      try {
        await api("POST", "/keys", { provider: p.id, key });
        ok(`已保存 ${p.name || p.id} 的密钥`);
        await Promise.all([loadKeys(), loadModels(), loadStatus()]);
      } catch (e) {
        fail("保存密钥失败：" + e.message);
        setBusy(save, false);
      }
    };
    save.addEventListener("click", submit);
    input.addEventListener("keydown", (ev) => { if (ev.key === "Enter") submit(); });
    remove.addEventListener("click", async () => {
      const yes = await confirmDialog("删除密钥", `确定删除 ${p.name || p.id} 的密钥吗？之后将不再使用该供应商的需密钥端点。`, "删除");
      if (!yes) return;
      try {
        await api("DELETE", "/keys/" + encodeURIComponent(p.id));
        ok(`已删除 ${p.name || p.id} 的密钥`);
        await Promise.all([loadKeys(), loadModels(), loadStatus()]);
      } catch (e) {
        fail("删除密钥失败：" + e.message);
      }
    });
    return h("div", { class: "key-editor" }, input, h("div", { class: "btn-group" }, save, remove));
  }

  // ---------- catalog models ----------

  async function loadModels() {
    try {
      const [models, endpoints] = await Promise.all([api("GET", "/models"), api("GET", "/endpoints")]);
      state.models = models;
      state.endpointsByModel = new Map();
      for (const e of endpoints) {
        if (!state.endpointsByModel.has(e.model)) state.endpointsByModel.set(e.model, []);
        state.endpointsByModel.get(e.model).push(e);
      }
    } catch (e) {
      $("#models-body").replaceChildren(errorState(e.message, loadModels));
      return;
    }
    const types = new Set();
    for (const m of state.models) for (const t of m.types || []) types.add(t);
    const sel = $("#model-type");
    const current = sel.value;
    sel.replaceChildren(h("option", { value: "", text: "全部类型" }), ...[...types].sort().map((t) => h("option", { value: t, text: t })));
    sel.value = types.has(current) ? current : "";
    renderModels();
  }

  function renderModels() {
    const q = $("#model-search").value.trim().toLowerCase();
    const filter = $("#model-filter").value;
    const type = $("#model-type").value;
    const shown = state.models.filter((m) => {
      if (filter === "enabled" && !m.enabled) return false;
      if (filter === "disabled" && m.enabled) return false;
      if (filter === "keyed" && !(m.keyed > 0)) return false;
      if (filter === "nokey" && m.keyed > 0) return false;
      if (type && !(m.types || []).includes(type)) return false;
      if (q && ![m.id, m.display_name, m.maker].some((s) => (s || "").toLowerCase().includes(q))) return false;
      return true;
    });
    const enabled = state.models.filter((m) => m.enabled).length;
    $("#model-count").textContent = `显示 ${shown.length} / ${state.models.length} 个，已启用 ${enabled} 个`;
    const box = $("#models-body");
    if (!state.models.length) {
      box.replaceChildren(emptyState("目录中还没有模型。请先在“概览”中同步目录。"));
      return;
    }
    if (!shown.length) {
      box.replaceChildren(emptyState("没有符合条件的模型。"));
      return;
    }
    box.replaceChildren(table([
      { label: "启用", cls: "col-toggle", render: (m) => modelSwitch(m) },
      { label: "模型", render: (m) => [h("div", { class: "strong", text: m.display_name || m.id }), h("div", { class: "mono muted small", text: m.id })] },
      { label: "厂商", render: (m) => m.maker || "—" },
      { label: "类型", render: (m) => m.types && m.types.length ? m.types.map((t) => h("span", { class: "badge", text: t })) : h("span", { class: "muted", text: "—" }) },
      { label: "上下文", cls: "num", render: (m) => formatContext(m.context_window) },
      { label: "端点", cls: "num", render: (m) => String(m.endpoints) },
      { label: "有密钥端点", cls: "num", render: (m) => h("span", { class: m.keyed > 0 ? "pill pill-ok" : "pill pill-off", text: String(m.keyed) }) },
      { label: "端点状态", render: (m) => endpointStates(m) },
    ], shown, (m) => ({ "data-model": m.id, class: m.enabled ? "" : "row-off" })));
  }

  // One pill per endpoint: available, paused at the upstream's request, cooling down, no key.
  function endpointStates(m) {
    const list = (state.endpointsByModel && state.endpointsByModel.get(m.id)) || [];
    if (!list.length) return h("span", { class: "muted", text: "—" });
    const until = (e) => formatTime(e.until, false);
    const label = {
      available: () => ["pill-ok", "可用"],
      rate_limited: (e) => ["pill-off", `限流至 ${until(e)}`],
      cooling_down: (e) => ["pill-bad", `冷却至 ${until(e)}`],
      quarantined: (e) => ["pill-bad", `${reasons[e.reason] || e.reason}，隔离至 ${until(e)}`],
      no_key: () => ["pill-off", "无密钥"],
    };
    const reasons = { key_rejected: "密钥被拒", model_withdrawn: "模型已下线" };
    return h("div", { class: "endpoint-states" }, list.map((e) => {
      const [cls, text] = (label[e.state] || label.available)(e);
      const pill = h("span", { class: `pill ${cls}`, "data-state": e.state, title: e.upstream_model, text: `${e.provider_name || e.provider}：${text}` });
      if (e.state !== "quarantined" && e.state !== "cooling_down" && e.state !== "rate_limited") return pill;
      // Why it is out, in the upstream's words, and a way to try it again at once.
      const retry = h("button", { type: "button", class: "btn", "data-retry": `${e.model}@${e.provider}`, text: "立即重试" });
      retry.addEventListener("click", async () => {
        retry.disabled = true;
        try {
          await api("POST", "/endpoints/retry", { model: e.model, provider: e.provider });
          ok(`已恢复 ${e.provider_name || e.provider}`);
          await loadModels();
        } catch (err) {
          fail("重试失败：" + err.message);
          retry.disabled = false;
        }
      });
      const parts = [pill];
      if (e.message) parts.push(h("span", { class: "muted endpoint-message", text: e.message }));
      parts.push(retry);
      return h("span", { class: "endpoint-state" }, ...parts);
    }));
  }

  function modelSwitch(m) {
    const input = h("input", { type: "checkbox", role: "switch", "aria-label": `启用 ${m.display_name || m.id}` });
    input.checked = !!m.enabled;
    input.addEventListener("change", async () => {
      const want = input.checked;
      input.disabled = true;
      try {
        await api("POST", `/models/${encodeURIComponent(m.id)}/toggle`, { enabled: want });
        m.enabled = want;
        ok(`${want ? "已启用" : "已停用"} ${m.display_name || m.id}`);
        renderModels();
      } catch (e) {
        input.checked = !want;
        fail("切换失败：" + e.message);
      } finally {
        input.disabled = false;
      }
    });
    return h("label", { class: "switch" }, input, h("span", { class: "slider", "aria-hidden": "true" }));
  }

  // ---------- request log and usage ----------

  let logsLoading = false;
  async function loadLogs() {
    if (logsLoading) return;
    logsLoading = true;
    const box = $("#logs-body");
    try {
      const list = await api("GET", "/logs");
      $("#logs-updated").textContent = `更新于 ${formatTime(Math.floor(Date.now() / 1000), false)}，共 ${list.length} 条`;
      if (!list.length) {
        box.replaceChildren(emptyState("暂无请求记录。用统一密钥调用任一端点后，这里会显示最近的请求。"));
        return;
      }
      box.replaceChildren(table([
        { label: "时间", cls: "nowrap", render: (l) => h("span", { title: formatTime(l.ts), text: formatLogTime(l.ts) }) },
        { label: "模型", cls: "nowrap", render: (l) => h("span", { class: "mono", text: l.model || "—" }) },
        { label: "接口", cls: "nowrap", render: (l) => h("span", { class: "mono small", text: l.surface || "chat" }) },
        { label: "供应商", render: (l) => l.provider || h("span", { class: "muted", text: "—" }) },
        { label: "上游模型", cls: "nowrap", render: (l) => l.upstream ? h("span", { class: "mono small", text: l.upstream }) : h("span", { class: "muted", text: "—" }) },
        { label: "状态", render: (l) => h("span", { class: "pill " + (l.status >= 200 && l.status < 300 ? "pill-ok" : l.status === 499 ? "pill-off" : "pill-bad"), text: String(l.status) }) },
        { label: "耗时", cls: "num nowrap", render: (l) => `${formatNumber(l.latency_ms)} ms` },
        { label: "流式", render: (l) => l.stream ? "是" : "否" },
        { label: "错误", cls: "col-error", render: (l) => l.error ? h("span", { class: "error-text", title: l.error, text: l.error }) : h("span", { class: "muted", text: "—" }) },
      ], list, null, "table-dense"));
    } catch (e) {
      box.replaceChildren(errorState(e.message, loadLogs));
    } finally {
      logsLoading = false;
    }
  }

  async function loadUsage() {
    loadUsageChart();
    const box = $("#usage-body");
    try {
      const list = await api("GET", "/usage");
      $("#usage-updated").textContent = `更新于 ${formatTime(Math.floor(Date.now() / 1000), false)}`;
      if (!list.length) {
        box.replaceChildren(emptyState("目录中还没有供应商。请先在“概览”中同步目录。"));
        return;
      }
      box.replaceChildren(table([
        { label: "供应商", render: (u) => [h("div", { class: "strong", text: u.name || u.provider }), h("div", { class: "mono muted small", text: u.provider })] },
        { label: "本分钟请求", cls: "num", render: (u) => formatNumber(u.minute_requests) },
        { label: "本分钟 Tokens", cls: "num", render: (u) => formatNumber(u.minute_tokens) },
        { label: "今日请求", cls: "num", render: (u) => formatNumber(u.day_requests) },
        { label: "端点数", cls: "num", render: (u) => formatNumber(u.endpoints) },
      ], list, (u) => ({ "data-provider": u.provider, class: u.minute_requests || u.day_requests ? "" : "row-quiet" })));
    } catch (e) {
      box.replaceChildren(errorState(e.message, loadUsage));
    }
  }

  // ---------- usage chart ----------

  const chartColors = ["#2457d6", "#d9480f", "#157f3b", "#9c36b5", "#c2255c", "#0b7285", "#e67700", "#5c7cfa", "#868e96", "#2b8a3e"];
  let usageChart = null;

  async function loadUsageChart() {
    const box = $("#usage-chart");
    try {
      state.usageHistory = await api("GET", "/usage/history");
    } catch (e) {
      box.dataset.chartState = "error";
      box.replaceChildren(errorState(e.message, loadUsageChart));
      return;
    }
    renderUsageChart();
  }

  function dayStart(day) {
    const [y, m, d] = day.split("-").map(Number);
    return new Date(y, m - 1, d).getTime() / 1000;
  }

  function renderUsageChart() {
    const box = $("#usage-chart");
    const history = state.usageHistory;
    if (!history) return;
    const range = $("#chart-range").value;
    const measure = $("#chart-measure").value;
    const part = range === "daily" ? history.daily : history.recent;
    const xs = range === "daily" ? history.daily.days.map(dayStart) : history.recent.starts;
    const providers = part.providers.filter((p) => p[measure].some((v) => v > 0));
    if (usageChart) {
      usageChart.destroy();
      usageChart = null;
    }
    if (!providers.length || typeof uPlot === "undefined") {
      box.dataset.chartState = "empty";
      box.replaceChildren(emptyState(range === "daily" ? "最近 30 天没有用量。" : "最近 24 小时没有用量。"));
      return;
    }
    box.replaceChildren();
    const css = getComputedStyle(box);
    const axisColor = css.getPropertyValue("--chart-axis").trim() || "#667085";
    const gridColor = css.getPropertyValue("--chart-grid").trim() || "#e4e8ef";
    const axis = { stroke: axisColor, grid: { stroke: gridColor, width: 1 }, ticks: { stroke: gridColor, width: 1 } };
    const opts = {
      width: Math.max(320, box.clientWidth || 640),
      height: 260,
      scales: { x: { time: true } },
      axes: [
        { ...axis, values: range === "daily" ? "{M}/{D}" : "{HH}:{mm}" },
        { ...axis, size: 60, values: (u, ticks) => ticks.map((v) => formatNumber(v)) },
      ],
      series: [
        { value: (u, v) => (v == null ? "—" : formatTime(v).slice(0, range === "daily" ? 10 : 16)) },
        ...providers.map((p, i) => ({
          label: p.name || p.provider,
          stroke: chartColors[i % chartColors.length],
          width: 2,
          points: { show: range === "daily" },
          value: (u, v) => (v == null ? "—" : formatNumber(v)),
        })),
      ],
    };
    const data = [xs, ...providers.map((p) => p[measure])];
    usageChart = new uPlot(opts, data, box);
    box.dataset.chartState = "drawn";
    box.dataset.series = String(providers.length);
  }

  // ---------- custom providers and models ----------

  async function loadCustom() {
    await Promise.all([loadCustomProviders(), loadCustomModels(), loadAliases()]);
  }

  async function loadAliases() {
    const box = $("#aliases-body");
    let rows;
    try {
      rows = await api("GET", "/aliases");
    } catch (e) {
      box.replaceChildren(errorState(e.message, loadAliases));
      return;
    }
    if (!rows.length) {
      box.replaceChildren(emptyState("还没有模型别名。"));
      return;
    }
    box.replaceChildren(table([
      { label: "别名", render: (a) => h("span", { class: "mono strong", text: a.pattern }) },
      { label: "目标", render: (a) => h("span", { class: "mono", text: a.target }) },
      { label: "操作", cls: "col-actions", render: (a) => h("button", { type: "button", class: "btn btn-small btn-danger-outline", onclick: () => deleteAlias(a), text: "删除" }) },
    ], rows, (a) => ({ "data-alias": a.pattern })));
  }

  async function saveAlias(pattern, target) {
    try {
      await api("POST", "/aliases", { pattern, target });
      ok(`已保存别名 ${pattern} → ${target}`);
    } catch (e) {
      fail("保存别名失败：" + e.message);
    }
    await loadAliases();
  }

  async function deleteAlias(a) {
    try {
      await api("DELETE", "/aliases/" + encodeURIComponent(a.pattern));
      ok(`已删除别名 ${a.pattern}`);
    } catch (e) {
      fail("删除别名失败：" + e.message);
    }
    await loadAliases();
  }

  async function loadCustomProviders() {
    const box = $("#cproviders-body");
    try {
      state.customProviders = await api("GET", "/custom-providers");
    } catch (e) {
      box.replaceChildren(errorState(e.message, loadCustomProviders));
      return;
    }
    if (!state.customProviders.length) {
      box.replaceChildren(emptyState("还没有自定义供应商。"));
      return;
    }
    box.replaceChildren(table([
      { label: "ID", render: (p) => h("span", { class: "mono strong", text: p.id }) },
      { label: "名称", render: (p) => p.name || h("span", { class: "muted", text: "—" }) },
      { label: "类型", render: (p) => h("span", { class: "badge", text: p.kind || "openai" }) },
      { label: "Base URL", cls: "col-url", render: (p) => h("span", { class: "mono small break", text: p.base_url }) },
      { label: "状态", render: (p) => h("span", { class: p.enabled ? "pill pill-ok" : "pill pill-off", text: p.enabled ? "启用" : "停用" }) },
      { label: "创建时间", cls: "nowrap", render: (p) => formatTime(p.created_at) },
      { label: "操作", cls: "col-actions", render: (p) => h("div", { class: "btn-group" },
        h("button", { type: "button", class: "btn btn-small", onclick: () => openProviderDialog(p), text: "编辑" }),
        h("button", { type: "button", class: "btn btn-small btn-danger-outline", onclick: () => deleteProvider(p), text: "删除" })) },
    ], state.customProviders, (p) => ({ "data-cprovider": p.id })));
  }

  async function loadCustomModels() {
    const box = $("#cmodels-body");
    try {
      state.customModels = await api("GET", "/custom-models");
    } catch (e) {
      box.replaceChildren(errorState(e.message, loadCustomModels));
      return;
    }
    if (!state.customModels.length) {
      box.replaceChildren(emptyState("还没有自定义模型。"));
      return;
    }
    const known = new Set(state.customProviders.map((p) => p.id));
    box.replaceChildren(table([
      { label: "模型 ID", render: (m) => [h("div", { class: "mono strong", text: m.id }), m.display_name ? h("div", { class: "muted small", text: m.display_name }) : null] },
      { label: "供应商", render: (m) => [h("span", { class: "mono", text: m.provider_id }),
        known.has(m.provider_id) ? null : h("div", { class: "warn small", text: "供应商不存在" })] },
      { label: "上游模型", render: (m) => h("span", { class: "mono small", text: m.upstream_model }) },
      { label: "类型", render: (m) => h("span", { class: "mono small", text: m.types }) },
      { label: "上下文", cls: "num", render: (m) => formatContext(m.context_window) },
      { label: "状态", render: (m) => h("span", { class: m.enabled ? "pill pill-ok" : "pill pill-off", text: m.enabled ? "启用" : "停用" }) },
      { label: "操作", cls: "col-actions", render: (m) => h("div", { class: "btn-group" },
        h("button", { type: "button", class: "btn btn-small", onclick: () => openModelDialog(m), text: "编辑" }),
        h("button", { type: "button", class: "btn btn-small btn-danger-outline", onclick: () => deleteModel(m), text: "删除" })) },
    ], state.customModels, (m) => ({ "data-cmodel": m.id })));
  }

  function showFormError(el, text) {
    el.textContent = text;
    el.hidden = !text;
  }

  let editingProvider = null;
  function openProviderDialog(p) {
    editingProvider = p || null;
    const form = $("#provider-form");
    form.reset();
    showFormError($("#provider-error"), "");
    $("#provider-title").textContent = p ? `编辑供应商 ${p.id}` : "添加自定义供应商";
    form.elements.id.value = p ? p.id : "";
    form.elements.id.readOnly = !!p;
    form.elements.name.value = p ? p.name : "";
    const kind = p && p.kind ? p.kind : "openai";
    const kinds = form.elements.kind;
    for (const o of $$("option[data-extra]", kinds)) o.remove();
    // A kind stored by another client stays selectable, so saving never rewrites it silently.
    if (![...kinds.options].some((o) => o.value === kind)) kinds.append(h("option", { value: kind, text: kind, "data-extra": true }));
    kinds.value = kind;
    form.elements.base_url.value = p ? p.base_url : "";
    form.elements.enabled.checked = p ? p.enabled : true;
    form.elements.api_key.placeholder = p ? "留空则保留已保存的密钥" : "可留空";
    $("#provider-key-hint").textContent = p ? "出于安全考虑，已保存的密钥不会显示。" : "";
    $("#provider-clear-wrap").hidden = !p;
    $("#provider-dialog").showModal();
    (p ? form.elements.name : form.elements.id).focus();
  }

  async function saveProvider(ev) {
    ev.preventDefault();
    const form = $("#provider-form");
    const f = form.elements;
    const body = {
      id: f.id.value.trim(),
      name: f.name.value.trim(),
      kind: f.kind.value,
      base_url: f.base_url.value.trim(),
      enabled: f.enabled.checked,
    };
    const key = f.api_key.value.trim();
    // An edit without a new key keeps the stored one; the API leaves it alone when absent.
    if (key) body.api_key = key;
    else if (!editingProvider || f.clear_key.checked) body.api_key = "";
    if (!body.id || !body.base_url) {
      showFormError($("#provider-error"), "ID 与 Base URL 为必填项。");
      return;
    }
    const btn = form.querySelector("button[type=submit]");
    setBusy(btn, true, "保存中…");
    try {
      await api("POST", "/custom-providers", body);
      $("#provider-dialog").close();
      ok(`已保存自定义供应商 ${body.id}`);
      await loadCustom();
    } catch (e) {
      showFormError($("#provider-error"), "保存失败：" + e.message);
      fail("保存供应商失败：" + e.message);
    } finally {
      setBusy(btn, false);
    }
  }

  async function deleteProvider(p) {
    const n = state.customModels.filter((m) => m.provider_id === p.id).length;
    const yes = await confirmDialog("删除自定义供应商",
      n ? `确定删除供应商 ${p.id} 吗？它的 ${n} 个自定义模型也会一并删除。` : `确定删除供应商 ${p.id} 吗？`, "删除");
    if (!yes) return;
    try {
      await api("DELETE", "/custom-providers/" + encodeURIComponent(p.id));
      ok(`已删除供应商 ${p.id}`);
    } catch (e) {
      fail("删除供应商失败：" + e.message);
    }
    await loadCustom();
  }

  let editingModel = null;
  function openModelDialog(m) {
    editingModel = m || null;
    const form = $("#model-form");
    form.reset();
    showFormError($("#model-error"), "");
    $("#model-title").textContent = m ? `编辑模型 ${m.id}` : "添加自定义模型";
    const sel = form.elements.provider_id;
    const ids = state.customProviders.map((p) => p.id);
    if (m && m.provider_id && !ids.includes(m.provider_id)) ids.push(m.provider_id);
    sel.replaceChildren(...ids.map((id) => {
      const p = state.customProviders.find((x) => x.id === id);
      return h("option", { value: id, text: p && p.name ? `${p.name}（${id}）` : id });
    }));
    $("#model-provider-hint").textContent = ids.length ? "" : "请先添加一个自定义供应商。";
    form.elements.id.value = m ? m.id : "";
    form.elements.id.readOnly = !!m;
    form.elements.display_name.value = m ? m.display_name : "";
    if (m) sel.value = m.provider_id;
    form.elements.upstream_model.value = m ? m.upstream_model : "";
    form.elements.types.value = m ? m.types : "";
    form.elements.context_window.value = m && m.context_window ? String(m.context_window) : "";
    form.elements.enabled.checked = m ? m.enabled : true;
    $("#model-dialog").showModal();
    (m ? form.elements.display_name : form.elements.id).focus();
  }

  async function saveModel(ev) {
    ev.preventDefault();
    const form = $("#model-form");
    const f = form.elements;
    const ctx = f.context_window.value.trim();
    const body = {
      id: f.id.value.trim(),
      display_name: f.display_name.value.trim(),
      provider_id: f.provider_id.value,
      upstream_model: f.upstream_model.value.trim(),
      types: f.types.value.trim(),
      context_window: ctx ? Number(ctx) : 0,
      enabled: f.enabled.checked,
    };
    if (!body.id || !body.provider_id || !body.upstream_model) {
      showFormError($("#model-error"), "模型 ID、供应商和上游模型名为必填项。");
      return;
    }
    if (!Number.isSafeInteger(body.context_window) || body.context_window < 0) {
      showFormError($("#model-error"), "上下文窗口必须是非负整数。");
      return;
    }
    if (body.types) {
      let parsed;
      try { parsed = JSON.parse(body.types); } catch { parsed = null; }
      if (!Array.isArray(parsed) || !parsed.every((t) => typeof t === "string")) {
        showFormError($("#model-error"), '类型应为 JSON 文本数组，例如 ["chat"]。');
        return;
      }
    }
    const btn = form.querySelector("button[type=submit]");
    setBusy(btn, true, "保存中…");
    try {
      await api("POST", "/custom-models", body);
      $("#model-dialog").close();
      ok(`已保存自定义模型 ${body.id}`);
      await loadCustomModels();
    } catch (e) {
      showFormError($("#model-error"), "保存失败：" + e.message);
      fail("保存模型失败：" + e.message);
    } finally {
      setBusy(btn, false);
    }
  }

  async function deleteModel(m) {
    const yes = await confirmDialog("删除自定义模型", `确定删除模型 ${m.id} 吗？`, "删除");
    if (!yes) return;
    try {
      await api("DELETE", "/custom-models/" + encodeURIComponent(m.id));
      ok(`已删除模型 ${m.id}`);
    } catch (e) {
      fail("删除模型失败：" + e.message);
    }
    await loadCustomModels();
  }

  // ---------- wiring ----------

  function init() {
    window.addEventListener("hashchange", () => showView(location.hash.slice(1)));
    showView(location.hash.slice(1));

    $("#reveal-key").addEventListener("click", () => { state.keyRevealed = !state.keyRevealed; renderKey(); });
    $("#copy-key").addEventListener("click", () => state.status && copyText(state.status.unified_key, "统一密钥"));
    $("#reset-key").addEventListener("click", resetKey);
    $("#sync-now").addEventListener("click", syncNow);
    for (const t of $$("#client-tabs .tab")) {
      t.addEventListener("click", () => { state.client = t.dataset.client; renderClient(); });
    }

    $("#model-search").addEventListener("input", renderModels);
    $("#model-filter").addEventListener("change", renderModels);
    $("#model-type").addEventListener("change", renderModels);
    $("#chart-range").addEventListener("change", renderUsageChart);
    $("#chart-measure").addEventListener("change", renderUsageChart);

    const reloaders = { keys: loadKeys, models: loadModels, logs: loadLogs, usage: loadUsage };
    for (const b of $$("[data-reload]")) {
      b.addEventListener("click", async () => {
        setBusy(b, true, "刷新中…");
        await reloaders[b.dataset.reload]();
        setBusy(b, false);
      });
    }

    $("#add-provider").addEventListener("click", () => openProviderDialog(null));
    $("#add-model").addEventListener("click", () => openModelDialog(null));
    $("#provider-form").addEventListener("submit", saveProvider);
    $("#model-form").addEventListener("submit", saveModel);
    $("#alias-claude").addEventListener("click", () => saveAlias("claude-*", "auto"));
    $("#alias-form").addEventListener("submit", (ev) => {
      ev.preventDefault();
      const f = ev.target;
      saveAlias(f.pattern.value.trim(), f.target.value.trim());
    });
    for (const b of $$("dialog [data-close]")) b.addEventListener("click", () => b.closest("dialog").close());

    setInterval(() => {
      if (document.hidden) return;
      if (state.view === "logs" && $("#logs-auto").checked) loadLogs();
      if (state.view === "usage" && $("#usage-auto").checked) loadUsage();
    }, REFRESH_MS);

    renderClient();
    loadStatus();
    loadKeys();
    loadModels();
    loadCustom();
  }

  document.addEventListener("DOMContentLoaded", init);
})();
