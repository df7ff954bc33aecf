  // ======================================================================
  // The page.
  // ======================================================================

  var w = global;
  if (w.ostrel) return;
  var doc = document;
  var root = doc.documentElement;

  var view = w.OSTREL_VIEW && typeof w.OSTREL_VIEW === "object" ? w.OSTREL_VIEW : null;
  var team = w.OSTREL_TEAM && typeof w.OSTREL_TEAM === "object" ? w.OSTREL_TEAM : null;
  var mode = pageModes(location.pathname, location.search, view, team);
  var id = mode.id;
  var kept = mode.kept;
  var preview = mode.preview;
  var port = location.port;
  var framed = false;
  try { framed = w.parent && w.parent !== w; } catch (e) { framed = true; }
  var inDesk = false;
  var shell = false;
  var nativeOpen = w.open;

  function browserLang() {
    return (navigator.languages && navigator.languages[0]) || navigator.language || "en";
  }
  function pageLang() {
    return root.getAttribute("lang") || browserLang();
  }

  function delay(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  function asText(v) {
    if (v === null || v === undefined) return null;
    if (typeof v === "string") return v;
    try { return JSON.stringify(v); } catch (e) { return String(v); }
  }

  function errorOf(answer, fallback) {
    return new Error((answer && (answer.error || answer.text)) || fallback);
  }

  // ---- transport ------------------------------------------------------

  function bridgeURL(op) { return "/bridge/" + encodeURIComponent(id) + "/" + op; }
  function parse(t) {
    try { return JSON.parse(t); } catch (e) { return { ok: false, error: "bad result" }; }
  }

  // A synchronous request, for what apps use without waiting. One that
  // cannot be sent at all throws the browser's error.
  function sync(op, body) {
    var k = keptAnswer(op, kept);
    if (k) return k;
    var x = new XMLHttpRequest();
    x.open("POST", bridgeURL(op), false);
    x.setRequestHeader("content-type", "application/json");
    x.send(JSON.stringify(body || {}));
    return parse(x.responseText);
  }

  function async(op, body, extra) {
    var k = keptAnswer(op, kept);
    if (k) return Promise.resolve(k);
    var init = {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body || {}),
    };
    if (extra) for (var key in extra) init[key] = extra[key];
    return fetch(bridgeURL(op), init).then(function (r) { return r.text(); }).then(parse);
  }

  function value(answer, fallback) {
    if (!answer || !answer.ok) return fallback;
    return answer.value === undefined ? fallback : answer.value;
  }

  // Resolves the answer's value; rejects with its error, or with
  // `failed` when the request itself failed (marked lost: Tessary may
  // have got it and acted).
  function valueOrReject(op, body, failed) {
    return async(op, body).then(
      function (a) {
        if (!a || !a.ok) throw errorOf(a, failed || "failed");
        return a.value;
      },
      function () {
        var e = new Error(failed || "failed");
        e.lost = true;
        throw e;
      },
    );
  }

  function teamRefuse(what) {
    return Promise.reject(new Error("Team apps cannot use " + what));
  }

  // ---- the theme ------------------------------------------------------

  var themeFns = [];
  var forced = mode.theme;
  var store = null;
  try { store = w.localStorage; } catch (e) { store = null; }
  var rawGet = store ? Storage.prototype.getItem : null;
  var rawSet = store ? Storage.prototype.setItem : null;

  function stored(key) {
    try { return store ? rawGet.call(store, key) : null; } catch (e) { return null; }
  }
  function keep(key, v) {
    try { if (store) rawSet.call(store, key, v); } catch (e) { /* full or refused */ }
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
    root.setAttribute("data-corvane-theme", t);
    themeFns.forEach(function (fn) { try { fn(t); } catch (e) { /* the app's own fault */ } });
  }

  // ---- the look in step with the desk (app origins only) ---------------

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
            if (stored(k) === null) keep(k, items[k]);
          });
          keep("desk:migrated", String(Date.now()));
        }
      }
    } catch (e) { /* go on without the copy */ }
    try {
      var desk = value(sync("look", {}), null) || {};
      Object.keys(lookKeys).forEach(function (k) {
        var mine = stored(k);
        if (typeof desk[k] === "string" && desk[k] !== "") {
          if (mine !== desk[k]) keep(k, desk[k]);
        } else if (mine !== null && mine !== "" && !kept) {
          sendLook(k, mine);
        }
      });
    } catch (e) { /* go on with the page's own look */ }
  }

