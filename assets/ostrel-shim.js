// The bridge client of every app page: defines window.ostrel, whose calls
// become POST /bridge/<app id>/<op> on the page's own origin. It also keeps
// the page's theme (data-corvane-theme on the root) and the person's look in
// step with the desk, and copies once what the old shared origin kept.
(function () {
  "use strict";
  if (window.ostrel) return;

  var params = new URLSearchParams(location.search);
  var view = window.OSTREL_VIEW && typeof window.OSTREL_VIEW === "object" ? window.OSTREL_VIEW : null;
  var m = /^\/app\/([^\/]+)/.exec(location.pathname);
  var id = m ? decodeURIComponent(m[1]) : view && view.id != null ? String(view.id) : "";

  // A kept version, a walkthrough or a view-only website saves nothing.
  var wasPage = !!m && location.pathname.indexOf("/app/" + m[1] + "/~was/") === 0;
  var preview = params.get("desk_look") === "1";
  var kept = wasPage || (preview && params.get("desk_try") === "1") || !!view;
  var memory = {};
  var noSend = { kvSet: 1, writeFile: 1, reply: 1, remind: 1, liveNotify: 1, ai: 1, agent: 1,
                 hub: 1, workspace: 1, phonePhoto: 1, fromPhone: 1 };

  function url(op) { return "/bridge/" + encodeURIComponent(id) + "/" + op; }
  function parse(text) {
    try { return JSON.parse(text); } catch (e) { return { ok: false, error: "bad result" }; }
  }

  // A synchronous call, for what apps use without waiting. A request that
  // cannot be sent at all throws the browser's error.
  function sync(op, body) {
    if (kept && noSend[op]) return { ok: true, value: null };
    var x = new XMLHttpRequest();
    x.open("POST", url(op), false);
    x.setRequestHeader("content-type", "application/json");
    x.send(JSON.stringify(body || {}));
    return parse(x.responseText);
  }

  function async(op, body) {
    if (kept && noSend[op]) return Promise.resolve({ ok: true, value: null });
    return fetch(url(op), {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body || {}),
    }).then(function (r) { return r.text(); }).then(parse);
  }

  function value(answer, fallback) {
    if (!answer || !answer.ok) return fallback;
    return answer.value === undefined ? fallback : answer.value;
  }

  function asText(v) {
    if (v === null || v === undefined) return null;
    return typeof v === "string" ? v : JSON.stringify(v);
  }

  var kv = {
    get: function (k) {
      k = String(k);
      if (kept && Object.prototype.hasOwnProperty.call(memory, k)) return memory[k];
      return asText(value(sync("kvGet", { key: k }), null));
    },
    set: function (k, v) {
      var text = v === null || v === undefined ? null : String(v);
      if (kept) {
        memory[String(k)] = text;
        return true;
      }
      return !!sync("kvSet", { key: String(k), value: text }).ok;
    },
    keys: function () {
      var list = value(sync("kvKeys", {}), []);
      return Array.isArray(list) ? list : [];
    },
    getJSON: function (k, d) {
      var text = kv.get(k);
      if (text === null) return d;
      try { return JSON.parse(text); } catch (e) { return d; }
    },
    setJSON: function (k, v) { return kv.set(k, JSON.stringify(v)); },
  };

  // ---- the theme ---------------------------------------------------------

  var themeFns = [];
  var forced = params.get("desk_theme");
  if (forced !== "light" && forced !== "dark") forced = null;
  var store = null;
  try { store = window.localStorage; } catch (e) { store = null; }
  var rawGet = store ? Storage.prototype.getItem : null;
  var rawSet = store ? Storage.prototype.setItem : null;

  function stored(key) {
    try { return store ? rawGet.call(store, key) : null; } catch (e) { return null; }
  }
  function systemTheme() {
    try { return matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light"; }
    catch (e) { return "light"; }
  }
  function currentTheme() {
    if (forced) return forced;
    var t = stored("desk:theme");
    return t === "light" || t === "dark" ? t : systemTheme();
  }
  function applyTheme() {
    var t = currentTheme();
    document.documentElement.setAttribute("data-corvane-theme", t);
    themeFns.forEach(function (fn) { try { fn(t); } catch (e) { /* the app's own fault */ } });
  }

  // ---- the look in step with the desk (app origins only) -----------------

  var lookKeys = { "desk:theme": 1, "desk:size": 1 };
  function sendLook(key, v) {
    async("look", { key: key, value: v == null ? "" : String(v) }).catch(function () {});
  }

  if (store) {
    try {
      // A forced theme reads as stored but is never written; a page that
      // stores one ends the forcing.
      Storage.prototype.getItem = function (key) {
        if (this === store && forced && key === "desk:theme") return forced;
        return rawGet.call(this, key);
      };
      Storage.prototype.setItem = function (key, v) {
        rawSet.call(this, key, v);
        if (this !== store) return;
        if (key === "desk:theme") forced = null;
        if (lookKeys[key] && !kept) sendLook(key, v);
        if (key === "desk:theme") applyTheme();
      };
    } catch (e) { /* a locked-down page keeps the browser's own */ }
  }

  function stepLook() {
    if (!store || !/\.localhost$/.test(location.hostname)) return;
    try {
      if (stored("desk:migrated") === null) {
        var handed = value(sync("legacyStorage", {}), null);
        if (handed && handed.ready) {
          var items = handed.items || {};
          Object.keys(items).forEach(function (k) {
            if (stored(k) === null) rawSet.call(store, k, items[k]);
          });
          rawSet.call(store, "desk:migrated", String(Date.now()));
        }
      }
    } catch (e) { /* go on without the copy */ }
    try {
      var desk = value(sync("look", {}), null) || {};
      Object.keys(lookKeys).forEach(function (k) {
        var mine = stored(k);
        if (typeof desk[k] === "string" && desk[k] !== "") {
          if (mine !== desk[k]) rawSet.call(store, k, desk[k]);
        } else if (mine !== null && mine !== "" && !kept) {
          sendLook(k, mine);
        }
      });
    } catch (e) { /* go on with the page's own look */ }
  }

  // ---- talking with the desk that frames the page ------------------------

  var framed = window.parent && window.parent !== window;
  function tell(kind, data) {
    if (!framed) return;
    try { window.parent.postMessage({ ostrel: kind, plugin: id, data: data }, "*"); } catch (e) {}
  }
  function deskOrigin(origin) {
    var port = location.port ? ":" + location.port : "";
    return origin === "http://127.0.0.1" + port || origin === "http://localhost" + port;
  }
  window.addEventListener("message", function (ev) {
    var msg = ev.data;
    if (!msg || typeof msg !== "object" || !msg.desk) return;
    if (!framed || ev.source !== window.parent || !deskOrigin(ev.origin)) return;
    if (msg.desk === "frame" && (msg.theme === "light" || msg.theme === "dark")) {
      if (forced && forced !== msg.theme) forced = msg.theme;
      applyTheme();
    }
  });

  window.ostrel = {
    id: id,
    host: "computer",
    theme: function () { return Promise.resolve(currentTheme()); },
    onTheme: function (fn) { if (typeof fn === "function") themeFns.push(fn); },
    log: function () {
      var message = Array.prototype.map.call(arguments, function (a) {
        return typeof a === "string" ? a : asText(a) || String(a);
      }).join(" ");
      sync("log", { level: "info", message: message });
    },
    toast: function (msg) { tell("toast", String(msg)); },
    notify: function (title, body) { tell("notify", { title: String(title || ""), body: String(body || "") }); },
    kv: kv,
  };

  stepLook();
  applyTheme();
  window.addEventListener("storage", function (ev) { if (ev.key === "desk:theme") applyTheme(); });
  try {
    matchMedia("(prefers-color-scheme: dark)").addEventListener("change", applyTheme);
  } catch (e) { /* an old browser: the theme is read at start only */ }
})();
