// Ombrix hub admin console: login, catalog editing, publishing, versions and traffic.
// Every call goes to this hub's /admin/api with the session token in X-Ombrix-Admin; the
// token lives in sessionStorage, so it ends with the browser tab. Data from the API is
// only ever inserted as text.
(function () {
  "use strict";
  var base = document.body.getAttribute("data-base") || "";
  var API = base + "/admin/api";
  var TOKEN_KEY = "ombrix-admin-token";
  var $ = function (id) { return document.getElementById(id); };

  var state = { providers: [], models: [], endpoints: [], tab: "overview" };

  // ---------------------------------------------------------------- api
  function token() { return sessionStorage.getItem(TOKEN_KEY) || ""; }
  function call(method, path, body) {
    var opts = { method: method, headers: { "X-Ombrix-Admin": token() } };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    return fetch(API + path, opts).then(function (r) {
      return r.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        if (r.status === 401 && path !== "/login") {
          sessionStorage.removeItem(TOKEN_KEY);
          showLogin((data && data.error) || "Not signed in, or the session has expired");
        }
        if (!r.ok) {
          var err = new Error((data && data.error) || ("Request failed: HTTP " + r.status));
          err.status = r.status;
          throw err;
        }
        return data;
      });
    });
  }

  // ---------------------------------------------------------------- ui helpers
  function el(tag, attrs, children) {
    var e = document.createElement(tag);
    if (attrs) Object.keys(attrs).forEach(function (k) {
      if (k === "text") e.textContent = attrs[k];
      else if (k === "class") e.className = attrs[k];
      else if (k.indexOf("on") === 0) e.addEventListener(k.slice(2), attrs[k]);
      else e.setAttribute(k, attrs[k]);
    });
    (children || []).forEach(function (c) { if (c != null) e.appendChild(typeof c === "string" ? document.createTextNode(c) : c); });
    return e;
  }
  var toastTimer = null;
  function toast(text, isError) {
    var t = $("toast");
    t.textContent = text;
    t.className = "adm-toast" + (isError ? " err" : "");
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { t.hidden = true; }, isError ? 6000 : 3000);
  }
  function fail(err) { toast(err.message || String(err), true); }
  function fmtTime(sec) {
    if (!sec) return "—";
    var d = new Date(sec * 1000), p = function (n) { return n < 10 ? "0" + n : "" + n; };
    return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + " " + p(d.getHours()) + ":" + p(d.getMinutes());
  }
  function status(enabled) {
    return el("span", { class: "badge " + (enabled ? "badge-ok" : "badge-muted"), text: enabled ? "Enabled" : "Disabled" });
  }
  function figure(value, label) {
    return el("div", { class: "figure" }, [el("div", { class: "n", text: String(value) }), el("div", { class: "l", text: label })]);
  }
  function fillTable(id, rows, emptyText, cols) {
    var tbody = $(id).querySelector("tbody");
    tbody.textContent = "";
    if (!rows.length) {
      tbody.appendChild(el("tr", null, [el("td", { colspan: String(cols), class: "muted", text: emptyText })]));
      return;
    }
    rows.forEach(function (r) { tbody.appendChild(r); });
  }
  function actions(buttons) {
    return el("td", { class: "actions" }, [el("div", { class: "row-actions" }, buttons)]);
  }
  function button(text, cls, onclick) { return el("button", { type: "button", class: "btn btn-sm " + cls, text: text, onclick: onclick }); }

  // ---------------------------------------------------------------- login
  function showLogin(message) {
    $("login").hidden = false;
    $("tabs").hidden = true;
    $("logout").hidden = true;
    document.querySelectorAll("[data-panel]").forEach(function (p) { p.hidden = true; });
    var e = $("login-error");
    e.hidden = !message;
    e.textContent = message || "";
  }
  function showConsole() {
    $("login").hidden = true;
    $("tabs").hidden = false;
    $("logout").hidden = false;
    openTab((location.hash || "#overview").slice(1));
  }
  $("login-form").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var btn = $("login-submit");
    btn.disabled = true;
    call("POST", "/login", { username: $("login-user").value, password: $("login-pass").value })
      .then(function (data) {
        sessionStorage.setItem(TOKEN_KEY, data.token);
        $("login-pass").value = "";
        showConsole();
      })
      .catch(function (err) { showLogin(err.message); })
      .then(function () { btn.disabled = false; });
  });
  $("logout").addEventListener("click", function () {
    // The session ends on the server too, so the token is worthless if it was copied.
    call("POST", "/logout").catch(function () {}).then(function () {
      sessionStorage.removeItem(TOKEN_KEY);
      showLogin("");
    });
  });

  // ---------------------------------------------------------------- tabs
  var loaders = {
    overview: loadOverview, providers: loadProviders, models: loadModels,
    endpoints: loadEndpoints, traffic: loadTraffic
  };
  function openTab(name) {
    if (!loaders[name]) name = "overview";
    state.tab = name;
    document.querySelectorAll("[data-panel]").forEach(function (p) { p.hidden = p.getAttribute("data-panel") !== name; });
    document.querySelectorAll("#tabs a").forEach(function (a) { a.classList.toggle("active", a.getAttribute("data-tab") === name); });
    if (location.hash !== "#" + name) history.replaceState(null, "", "#" + name);
    loaders[name]();
  }
  document.querySelectorAll("#tabs a").forEach(function (a) {
    a.addEventListener("click", function (ev) { ev.preventDefault(); openTab(a.getAttribute("data-tab")); });
  });

  // ---------------------------------------------------------------- overview and publishing
  function loadOverview() {
    fetch(base + "/api/stats").then(function (r) { return r.json(); }).then(function (s) {
      var box = $("site-figs");
      box.textContent = "";
      box.appendChild(figure(s.version ? "v" + s.version : "Not published yet", "Current catalog version"));
      box.appendChild(figure(fmtTime(s.published_at), "Published"));
      box.appendChild(figure(s.models, "Enabled models"));
      box.appendChild(figure(s.providers, "Enabled providers"));
      box.appendChild(figure(s.endpoints, "Enabled endpoints"));
    }).catch(fail);
    call("GET", "/publish-state").then(function (st) {
      $("unpublished").hidden = !(st && st.unpublished && st.version);
    }).catch(fail);
    call("GET", "/versions").then(function (list) {
      fillTable("versions-table", (list || []).map(function (v) {
        return el("tr", null, [el("td", null, [el("code", { text: "v" + v.version })]), el("td", { text: fmtTime(v.published_at) }),
          el("td", { class: "num", text: String(v.providers) }), el("td", { class: "num", text: String(v.models) }),
          el("td", { class: "num", text: String(v.endpoints) })]);
      }), "No version has been published yet.", 5);
    }).catch(fail);
  }
  $("publish").addEventListener("click", function () {
    var btn = $("publish");
    btn.disabled = true;
    call("POST", "/publish").then(function (r) {
      var box = $("publish-result");
      box.hidden = false;
      box.textContent = "";
      box.appendChild(el("h2", { style: "margin-top:0", text: "Published v" + r.version }));
      box.appendChild(el("p", { text: r.providers + " providers · " + r.models + " models · " + r.endpoints + " endpoints" }));
      box.appendChild(el("p", { class: "small muted" }, ["Signing public key ", el("code", { text: r.pubkey || "" })]));
      toast("Published v" + r.version);
      loadOverview();
    }).catch(fail).then(function () { btn.disabled = false; });
  });

  // ---------------------------------------------------------------- editor dialog
  var editorSave = null;
  function field(def, value) {
    var input;
    if (def.type === "select") {
      input = el("select", { name: def.name });
      def.options.forEach(function (o) { input.appendChild(el("option", { value: o[0], text: o[1] })); });
      input.value = value == null ? def.options[0][0] : String(value);
    } else if (def.type === "textarea") {
      input = el("textarea", { name: def.name });
      input.value = value == null ? "" : value;
    } else {
      input = el("input", { name: def.name, type: def.type || "text" });
      if (def.list) input.setAttribute("list", def.list);
      input.value = value == null ? "" : value;
    }
    if (def.readonly) input.readOnly = true;
    if (def.required) input.required = true;
    var label = el("label", { class: def.wide ? "wide" : "" }, [def.label]);
    if (def.hint) label.appendChild(el("span", { class: "hint", text: def.hint }));
    label.appendChild(input);
    return label;
  }
  function openEditor(title, defs, values, save) {
    $("editor-title").textContent = title;
    var box = $("editor-fields");
    box.textContent = "";
    defs.forEach(function (d) { box.appendChild(field(d, values[d.name])); });
    $("editor-error").hidden = true;
    editorSave = save;
    $("editor").showModal();
  }
  $("editor-cancel").addEventListener("click", function () { $("editor").close(); });
  $("editor-form").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var values = {};
    $("editor-fields").querySelectorAll("[name]").forEach(function (i) { values[i.name] = i.value; });
    var btn = $("editor-save");
    btn.disabled = true;
    editorSave(values).then(function () { $("editor").close(); })
      .catch(function (err) { var e = $("editor-error"); e.textContent = err.message; e.hidden = false; })
      .then(function () { btn.disabled = false; });
  });
  function num(v, def) { var n = parseInt(v, 10); return isNaN(n) ? def : n; }
  function words(v) { return String(v || "").split(/[,，\s]+/).filter(Boolean); }
  var enabledOptions = [["1", "Enabled"], ["0", "Disabled"]];

  // ---------------------------------------------------------------- providers
  var providerFields = [
    { name: "id", label: "ID", required: true, hint: "Endpoints refer to the provider by this" }, { name: "name", label: "Name", required: true },
    { name: "kind", label: "API kind", type: "select", options: [["openai", "openai (OpenAI-compatible)"], ["gemini", "gemini"], ["horde", "horde (no key needed)"]] },
    { name: "sort", label: "Order", type: "number", hint: "Lower comes first" },
    { name: "base_url", label: "Base URL", wide: true }, { name: "signup_url", label: "Sign-up / key URL", wide: true },
    { name: "home_url", label: "Website", wide: true }, { name: "notes", label: "Notes", type: "textarea", wide: true },
    { name: "enabled", label: "Status", type: "select", options: enabledOptions }
  ];
  function providerBody(v) {
    return { id: v.id, name: v.name, kind: v.kind, base_url: v.base_url, signup_url: v.signup_url, home_url: v.home_url,
      notes: v.notes, sort: num(v.sort, 100), enabled: num(v.enabled, 1) };
  }
  function saveProvider(v) { return call("POST", "/providers", providerBody(v)).then(function () { toast("Saved provider " + v.id); loadProviders(); }); }
  function loadProviders() {
    return call("GET", "/providers").then(function (list) {
      state.providers = list || [];
      fillTable("providers-table", state.providers.map(function (p) {
        return el("tr", { class: p.enabled ? "" : "off" }, [
          el("td", null, [el("code", { text: p.id })]), el("td", { text: p.name }), el("td", { text: p.kind }),
          el("td", { class: "num", text: String(p.sort) }), el("td", null, [status(p.enabled)]),
          actions([
            button("Edit", "btn-light", function () {
              openEditor("Edit provider " + p.id, providerFields.map(function (f) { return f.name === "id" ? Object.assign({}, f, { readonly: true }) : f; }), p, saveProvider);
            }),
            button(p.enabled ? "Disable" : "Enable", "btn-light", function () {
              saveProvider(Object.assign({}, p, { enabled: p.enabled ? 0 : 1 })).catch(fail);
            }),
            button("Delete", "btn-danger", function () {
              if (!confirm("Delete provider " + p.id + "?")) return;
              call("DELETE", "/providers/" + encodeURIComponent(p.id)).then(function () { toast("Deleted provider " + p.id); loadProviders(); }).catch(fail);
            })
          ])
        ]);
      }), "No providers.", 6);
    }).catch(fail);
  }

  // ---------------------------------------------------------------- models
  var modelFields = [
    { name: "id", label: "ID", required: true, hint: "The model name clients call" }, { name: "display_name", label: "Display name", required: true },
    { name: "slug", label: "Page slug", hint: "Derived from the ID when empty" }, { name: "maker", label: "Maker", hint: "e.g. qwen, meta" },
    { name: "types", label: "Types", hint: "Comma-separated, e.g. chat, embedding" }, { name: "capabilities", label: "Capabilities", hint: "Comma-separated, e.g. tools, vision" },
    { name: "context_window", label: "Context window (tokens)", type: "number" }, { name: "max_output", label: "Max output (tokens)", type: "number" },
    { name: "notes", label: "Notes", type: "textarea", wide: true },
    { name: "enabled", label: "Status", type: "select", options: enabledOptions }
  ];
  function modelBody(v) {
    return { id: v.id, display_name: v.display_name, slug: v.slug, maker: v.maker,
      types: Array.isArray(v.types) ? v.types : words(v.types), capabilities: Array.isArray(v.capabilities) ? v.capabilities : words(v.capabilities),
      context_window: num(v.context_window, 0), max_output: num(v.max_output, 0), notes: v.notes, enabled: num(v.enabled, 1) };
  }
  function saveModel(v) { return call("POST", "/models", modelBody(v)).then(function () { toast("Saved model " + v.id); loadModels(); }); }
  function modelValues(m) {
    return Object.assign({}, m, { types: (m.types || []).join(", "), capabilities: (m.capabilities || []).join(", ") });
  }
  function renderModels() {
    var needle = ($("models-filter").value || "").toLowerCase();
    var rows = state.models.filter(function (m) {
      return !needle || (m.id + " " + m.display_name + " " + m.maker).toLowerCase().indexOf(needle) >= 0;
    });
    fillTable("models-table", rows.map(function (m) {
      return el("tr", { class: m.enabled ? "" : "off" }, [
        el("td", null, [el("code", { text: m.id })]), el("td", { text: m.display_name }), el("td", { text: m.maker }),
        el("td", { text: (m.types || []).join(", ") }), el("td", { class: "num", text: String(m.context_window) }),
        el("td", null, [status(m.enabled)]),
        actions([
          button("Edit", "btn-light", function () {
            openEditor("Edit model " + m.id, modelFields.map(function (f) { return f.name === "id" ? Object.assign({}, f, { readonly: true }) : f; }), modelValues(m), saveModel);
          }),
          button(m.enabled ? "Disable" : "Enable", "btn-light", function () {
            saveModel(Object.assign({}, m, { enabled: m.enabled ? 0 : 1 })).catch(fail);
          }),
          button("Delete", "btn-danger", function () {
            if (!confirm("Delete model " + m.id + "?")) return;
            call("DELETE", "/models/" + encodeURIComponent(m.id)).then(function () { toast("Deleted model " + m.id); loadModels(); }).catch(fail);
          })
        ])
      ]);
    }), needle ? "No matching models." : "No models.", 7);
  }
  function loadModels() {
    return call("GET", "/models").then(function (list) {
      state.models = list || [];
      var dl = $("model-ids") || document.body.appendChild(el("datalist", { id: "model-ids" }));
      dl.textContent = "";
      state.models.forEach(function (m) { dl.appendChild(el("option", { value: m.id })); });
      renderModels();
    }).catch(fail);
  }
  $("models-filter").addEventListener("input", renderModels);

  // ---------------------------------------------------------------- endpoints
  function endpointFields(existing) {
    var providerOptions = state.providers.map(function (p) { return [p.id, p.id + " · " + p.name]; });
    if (!providerOptions.length) providerOptions = [["", "(add a provider first)"]];
    return [
      { name: "model_id", label: "Model ID", required: true, list: "model-ids", readonly: existing },
      existing ? { name: "provider_id", label: "Provider", readonly: true }
               : { name: "provider_id", label: "Provider", type: "select", options: providerOptions },
      { name: "upstream_model", label: "Upstream model", required: true, wide: true, hint: "The model name on the provider's side" },
      { name: "rpm", label: "RPM", type: "number", hint: "Requests per minute, 0 = not stated" }, { name: "rpd", label: "RPD", type: "number", hint: "Requests per day" },
      { name: "tpm", label: "TPM", type: "number", hint: "Tokens per minute" },
      { name: "enabled", label: "Status", type: "select", options: enabledOptions },
      { name: "free_budget", label: "Free tier description", wide: true }
    ];
  }
  function endpointBody(v, id) {
    return { id: id || 0, model_id: v.model_id, provider_id: v.provider_id, upstream_model: v.upstream_model,
      rpm: num(v.rpm, 0), rpd: num(v.rpd, 0), tpm: num(v.tpm, 0), free_budget: v.free_budget, enabled: num(v.enabled, 1) };
  }
  function saveEndpoint(id) {
    return function (v) {
      return call("POST", "/endpoints", endpointBody(v, id)).then(function () { toast("Saved endpoint"); loadEndpoints(); });
    };
  }
  function loadEndpoints() {
    var filter = $("endpoints-model").value.trim();
    var ready = state.providers.length ? Promise.resolve() : call("GET", "/providers").then(function (l) { state.providers = l || []; });
    if (!state.models.length) loadModels();
    return ready.then(function () {
      return call("GET", "/endpoints" + (filter ? "?model_id=" + encodeURIComponent(filter) : ""));
    }).then(function (list) {
      state.endpoints = list || [];
      fillTable("endpoints-table", state.endpoints.map(function (e) {
        return el("tr", { class: e.enabled ? "" : "off" }, [
          el("td", { class: "num", text: String(e.id) }), el("td", null, [el("code", { text: e.model_id })]),
          el("td", { text: e.provider_name + " (" + e.provider_id + ")" }), el("td", null, [el("code", { text: e.upstream_model })]),
          el("td", { class: "num", text: e.rpm + " / " + e.rpd + " / " + e.tpm }), el("td", { text: e.free_budget }),
          el("td", null, [status(e.enabled)]),
          actions([
            button("Edit", "btn-light", function () { openEditor("Edit endpoint #" + e.id, endpointFields(true), e, saveEndpoint(e.id)); }),
            button(e.enabled ? "Disable" : "Enable", "btn-light", function () {
              saveEndpoint(e.id)(Object.assign({}, e, { enabled: e.enabled ? 0 : 1 })).catch(fail);
            }),
            button("Delete", "btn-danger", function () {
              if (!confirm("Delete endpoint #" + e.id + "?")) return;
              call("DELETE", "/endpoints/" + e.id).then(function () { toast("Deleted endpoint #" + e.id); loadEndpoints(); }).catch(fail);
            })
          ])
        ]);
      }), filter ? "This model has no endpoints." : "No endpoints.", 8);
    }).catch(fail);
  }
  var endpointTimer = null;
  $("endpoints-model").addEventListener("input", function () { clearTimeout(endpointTimer); endpointTimer = setTimeout(loadEndpoints, 250); });

  document.querySelectorAll("[data-new]").forEach(function (b) {
    b.addEventListener("click", function () {
      var kind = b.getAttribute("data-new");
      if (kind === "provider") openEditor("Add provider", providerFields, { kind: "openai", sort: 100, enabled: 1 }, saveProvider);
      if (kind === "model") openEditor("Add model", modelFields, { types: "chat", enabled: 1, context_window: 0, max_output: 0 }, saveModel);
      if (kind === "endpoint") {
        var go = function () {
          openEditor("Add endpoint", endpointFields(false), { model_id: $("endpoints-model").value.trim(), enabled: 1, rpm: 0, rpd: 0, tpm: 0 }, saveEndpoint(0));
        };
        if (state.providers.length) go();
        else call("GET", "/providers").then(function (l) { state.providers = l || []; go(); }).catch(fail);
      }
    });
  });

  // ---------------------------------------------------------------- traffic
  function chart(days) {
    var box = $("traffic-chart");
    box.textContent = "";
    if (!days.length) { box.appendChild(el("p", { class: "muted", text: "No data yet." })); return; }
    var NS = "http://www.w3.org/2000/svg";
    var W = 900, H = 220, L = 36, B = 24, T = 10;
    var max = Math.max(1, Math.max.apply(null, days.map(function (d) { return d.pv; })));
    var svg = document.createElementNS(NS, "svg");
    svg.setAttribute("viewBox", "0 0 " + W + " " + H);
    svg.setAttribute("preserveAspectRatio", "none");
    function node(tag, attrs, text) {
      var n = document.createElementNS(NS, tag);
      Object.keys(attrs).forEach(function (k) { n.setAttribute(k, attrs[k]); });
      if (text != null) n.textContent = text;
      svg.appendChild(n);
      return n;
    }
    var plotH = H - B - T, step = (W - L) / days.length;
    [0, 0.5, 1].forEach(function (f) {
      var y = T + plotH * (1 - f);
      node("line", { x1: L, x2: W, y1: y, y2: y, class: "grid" });
      node("text", { x: L - 6, y: y + 3, "text-anchor": "end", class: "axis" }, String(Math.round(max * f)));
    });
    var points = [];
    days.forEach(function (d, i) {
      var h = plotH * d.pv / max, x = L + i * step;
      var bar = node("rect", { x: x + step * 0.15, y: T + plotH - h, width: step * 0.7, height: Math.max(h, 0), class: "bar" });
      var tip = document.createElementNS(NS, "title");
      tip.textContent = d.day + "  PV " + d.pv + " · UV " + d.uv;
      bar.appendChild(tip);
      points.push((x + step / 2) + "," + (T + plotH - plotH * d.uv / max));
      if (i % 5 === 0 || i === days.length - 1) node("text", { x: x + step / 2, y: H - 6, "text-anchor": "middle", class: "axis" }, d.day.slice(5));
    });
    node("polyline", { points: points.join(" "), class: "uv" });
    box.appendChild(svg);
  }
  function loadTraffic() {
    return call("GET", "/stats").then(function (r) {
      var s = r.stats;
      var box = $("traffic-figs");
      box.textContent = "";
      [[s.today_pv, "PV today"], [s.today_uv, "UV today"], [s.yesterday_pv, "PV yesterday"], [s.week_pv, "PV, last 7 days"],
       [s.week_uv, "UV, last 7 days"], [s.month_pv, "PV, last 30 days"], [s.total_pv, "PV, all time"]].forEach(function (f) { box.appendChild(figure(f[0], f[1])); });
      chart(s.days || []);
      fillTable("top-table", (s.top || []).map(function (t) {
        return el("tr", null, [el("td", null, [el("code", { text: t.path })]), el("td", { class: "num", text: String(t.pv) })]);
      }), "No page views in the last 30 days.", 2);
      fillTable("refs-table", (s.refs || []).map(function (t) {
        return el("tr", null, [el("td", { text: t.ref }), el("td", { class: "num", text: String(t.pv) })]);
      }), "No external referrers in the last 30 days.", 2);
    }).catch(fail);
  }
  $("traffic-refresh").addEventListener("click", loadTraffic);

  // ---------------------------------------------------------------- start
  if (token()) showConsole(); else showLogin("");
})();
