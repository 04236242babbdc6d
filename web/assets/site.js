// Ombrix hub public pages: small enhancements on every page and the model list of /models.
// Talks only to this hub (same origin); no outside requests.
(function () {
  "use strict";
  var body = document.body;
  var base = body.getAttribute("data-base") || "";
  var path = body.getAttribute("data-path") || "/";

  // Navigation: mark the section of this page.
  document.querySelectorAll("[data-nav]").forEach(function (a) {
    var p = a.getAttribute("data-nav");
    if (p === path || (p === "/models" && path.indexOf("/model/") === 0)) a.classList.add("active");
  });

  // Catalog version and publication time.
  document.querySelectorAll("[data-version]").forEach(function (el) {
    if (el.getAttribute("data-version") === "0") el.textContent = "not published yet";
  });
  document.querySelectorAll("[data-time]").forEach(function (el) {
    var t = parseInt(el.getAttribute("data-time"), 10);
    if (!t) { el.textContent = "not published yet"; return; }
    var d = new Date(t * 1000);
    el.textContent = d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + pad(d.getHours()) + ":" + pad(d.getMinutes());
  });
  function pad(n) { return n < 10 ? "0" + n : "" + n; }

  // Maker images: the server names the file (without the base path) when the hub has one;
  // otherwise the maker's label stays in place.
  function showMakerImages(root) {
    root.querySelectorAll(".avatar-box[data-img]").forEach(function (box) {
      var src = box.getAttribute("data-img");
      if (!src) return;
      var img = box.querySelector("img"), letter = box.querySelector(".letter");
      img.src = base + src;
      img.hidden = false;
      if (letter) letter.hidden = true;
    });
  }
  showMakerImages(document);

  // Figures of 0 mean "not stated"; big ones get thousands separators.
  document.querySelectorAll("[data-zero]").forEach(function (el) {
    var v = el.textContent.trim();
    if (v === "0") { el.textContent = el.getAttribute("data-zero"); el.classList.add("muted"); return; }
    if (/^\d{4,}$/.test(v)) el.textContent = Number(v).toLocaleString("en-US");
  });
  document.querySelectorAll("[data-empty]").forEach(function (el) {
    if (!el.textContent.trim()) el.textContent = el.getAttribute("data-empty");
  });
  document.querySelectorAll("table[data-hide-empty]").forEach(function (t) {
    if (!t.querySelector("tbody tr")) t.hidden = true;
  });

  // Code snippets: tabs and copy.
  document.querySelectorAll("[data-snippets]").forEach(function (box) {
    var tabs = box.querySelectorAll(".tabs button");
    tabs.forEach(function (b) {
      b.addEventListener("click", function () {
        tabs.forEach(function (x) { x.classList.toggle("on", x === b); });
        box.querySelectorAll("pre[data-tab]").forEach(function (pre) { pre.hidden = pre.getAttribute("data-tab") !== b.getAttribute("data-tab"); });
      });
    });
    var copy = box.querySelector(".copy");
    if (!copy) return;
    copy.addEventListener("click", function () {
      var pre = box.querySelector("pre:not([hidden])");
      if (!pre) return;
      var text = pre.textContent;
      var done = function () { copy.textContent = "Copied"; setTimeout(function () { copy.textContent = "Copy"; }, 1600); };
      if (navigator.clipboard && window.isSecureContext) {
        navigator.clipboard.writeText(text).then(done, function () { fallbackCopy(text); done(); });
      } else { fallbackCopy(text); done(); }
    });
  });
  function fallbackCopy(text) {
    var ta = document.createElement("textarea");
    ta.value = text; ta.style.position = "fixed"; ta.style.opacity = "0";
    document.body.appendChild(ta); ta.select();
    try { document.execCommand("copy"); } catch (e) { /* nothing more to try */ }
    document.body.removeChild(ta);
  }

  // ---------------------------------------------------------------- model list
  var grid = document.getElementById("model-grid");
  if (!grid) return;

  // Same labels as the server's makerName.
  var LABELS = {
    qwen: "Qwen", google: "Google", mistral: "Mistral", cohere: "Cohere", meta: "Meta", deepseek: "DeepSeek",
    zhipu: "智谱", openai: "OpenAI", microsoft: "Microsoft", moonshot: "Moonshot", nvidia: "NVIDIA", bge: "BGE",
    ibm: "IBM", stability: "Stability", community: "Community", tavily: "Tavily", nousresearch: "Nous", tencent: "混元",
    ai21: "AI21", baidu: "文心", meituan: "美团", bfl: "BFL", shanghaiailab: "上海AI", minimax: "MiniMax",
    stepfun: "阶跃", xai: "xAI", "01ai": "01.AI", baichuan: "百川", databricks: "Databricks", liquid: "Liquid",
    internlm: "书生", bytedance: "字节", grok: "Grok"
  };
  function makerName(m) {
    if (Object.prototype.hasOwnProperty.call(LABELS, m)) return LABELS[m];
    if (!m) return "AI";
    return m.slice(0, 6).toUpperCase();
  }
  function fmtctx(n) {
    function scaled(v, unit, s) { return (v / unit).toFixed(1).replace(/0+$/, "").replace(/\.$/, "") + s; }
    if (n >= 1000000) return scaled(n, 1000000, "M");
    if (n < 1000) return String(n);
    return scaled(n, 1000, "K");
  }
  var images = {};
  try { images = JSON.parse(document.getElementById("maker-images").textContent || "{}"); } catch (e) { images = {}; }

  var q = document.getElementById("f-q"), fType = document.getElementById("f-type"), fMaker = document.getElementById("f-maker"),
      fCap = document.getElementById("f-cap"), fSort = document.getElementById("f-sort"), count = document.getElementById("count"),
      none = document.getElementById("no-results");
  var models = [];

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function card(m) {
    var a = el("a", "card model-card");
    a.href = base + "/model/" + encodeURIComponent(m.slug);
    var head = el("div", "head");
    var box = el("span", "avatar-box");
    var img = el("img", "avatar");
    img.alt = ""; img.loading = "lazy";
    var letter = el("span", "avatar letter", makerName(m.maker));
    if (images[m.maker]) { img.src = base + "/assets/img/makers/" + images[m.maker]; letter.hidden = true; } else { img.hidden = true; }
    box.appendChild(img);
    box.appendChild(letter);
    head.appendChild(box);
    var t = el("div"); t.style.minWidth = "0";
    t.appendChild(el("div", "name", m.name));
    var sub = el("div", "sub", makerName(m.maker) + " · ");
    sub.appendChild(el("span", "mono", m.id));
    t.appendChild(sub);
    head.appendChild(t);
    a.appendChild(head);
    var caps = el("div", "caps");
    (m.types || []).forEach(function (x) { caps.appendChild(el("span", "chip type-" + x, x)); });
    (m.caps || []).forEach(function (x) { caps.appendChild(el("span", "chip", x)); });
    a.appendChild(caps);
    var meta = el("div", "meta");
    var c1 = el("span", null, "Context "); c1.appendChild(el("b", null, fmtctx(m.context))); meta.appendChild(c1);
    var c2 = el("span"); c2.appendChild(el("b", null, String(m.providers))); c2.appendChild(document.createTextNode(" endpoints")); meta.appendChild(c2);
    if (m.featured) meta.appendChild(el("span", "badge badge-star", "Featured"));
    a.appendChild(meta);
    return a;
  }
  function fill(select, values, label) {
    values.forEach(function (v) {
      var o = el("option", null, label ? label(v) : v);
      o.value = v;
      select.appendChild(o);
    });
  }
  function uniq(list) {
    var seen = {}, out = [];
    list.forEach(function (v) { if (v && !seen[v]) { seen[v] = true; out.push(v); } });
    return out;
  }
  function readHash() {
    var h = new URLSearchParams(location.hash.slice(1));
    q.value = h.get("q") || ""; fType.value = h.get("type") || ""; fMaker.value = h.get("maker") || "";
    fCap.value = h.get("cap") || ""; fSort.value = h.get("sort") || "";
  }
  function writeHash() {
    var h = new URLSearchParams();
    if (q.value) h.set("q", q.value);
    if (fType.value) h.set("type", fType.value);
    if (fMaker.value) h.set("maker", fMaker.value);
    if (fCap.value) h.set("cap", fCap.value);
    if (fSort.value) h.set("sort", fSort.value);
    var s = h.toString();
    history.replaceState(null, "", s ? "#" + s : location.pathname + location.search);
  }
  function render() {
    var needle = q.value.trim().toLowerCase();
    var list = models.filter(function (m) {
      if (fType.value && (m.types || []).indexOf(fType.value) < 0) return false;
      if (fMaker.value && m.maker !== fMaker.value) return false;
      if (fCap.value && (m.caps || []).indexOf(fCap.value) < 0) return false;
      if (needle) {
        var hay = (m.name + " " + m.id + " " + m.maker + " " + makerName(m.maker) + " " + (m.provider_ids || []).join(" ")).toLowerCase();
        if (hay.indexOf(needle) < 0) return false;
      }
      return true;
    });
    if (fSort.value === "context") list = list.slice().sort(function (a, b) { return b.context - a.context; });
    if (fSort.value === "providers") list = list.slice().sort(function (a, b) { return b.providers - a.providers; });
    if (fSort.value === "name") list = list.slice().sort(function (a, b) { return a.name.localeCompare(b.name); });
    grid.textContent = "";
    var frag = document.createDocumentFragment();
    list.forEach(function (m) { frag.appendChild(card(m)); });
    grid.appendChild(frag);
    count.textContent = list.length === models.length ? models.length + " models" : "Showing " + list.length + " of " + models.length + " models";
    none.hidden = list.length !== 0;
  }

  fetch(grid.getAttribute("data-api"), { headers: { Accept: "application/json" } })
    .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
    .then(function (data) {
      models = data.models || [];
      var types = [], makers = [], caps = [];
      models.forEach(function (m) {
        types = types.concat(m.types || []); caps = caps.concat(m.caps || []); makers.push(m.maker);
      });
      fill(fType, uniq(types).sort());
      fill(fMaker, uniq(makers).sort(function (a, b) { return makerName(a).localeCompare(makerName(b)); }), makerName);
      fill(fCap, uniq(caps).sort());
      readHash();
      render();
    })
    .catch(function () { count.textContent = "The catalog failed to load. Please refresh in a moment."; });

  [q, fType, fMaker, fCap, fSort].forEach(function (x) {
    x.addEventListener(x === q ? "input" : "change", function () { writeHash(); render(); });
  });
})();
