// The page kit, version 1: window.kit, for apps whose plugin.json says
// "kit": 1. Version 1 only grows: a function here never changes meaning;
// kit.revision tells an app which functions it may count on.
//   revision 1: theme, onTheme, lang, t, num, money, date, store, toast
//   revision 2: everything else below (see each function's comment)
// It is a plain script, loaded before the app's own; it also runs without a
// page (no document), so its pure helpers can be tested on their own.
(function () {
  "use strict";
  var w = typeof window !== "undefined" ? window : globalThis;
  if (w.kit && w.kit.revision) return;

  var doc = typeof document !== "undefined" ? document : null;
  var LANGS = ["en", "zh", "zh-hant", "es", "pt"];
  var LOCALES = { en: "en", zh: "zh-CN", "zh-hant": "zh-TW", es: "es", pt: "pt-BR" };

  function root() { return doc ? doc.documentElement : null; }

  // ---- the look ---------------------------------------------------------

  // The bridge script keeps data-corvane-theme current; without it the
  // system's choice is used.
  function theme() {
    var r = root();
    var t = r ? r.getAttribute("data-corvane-theme") : null;
    if (t === "light" || t === "dark") return t;
    try { return matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light"; }
    catch (e) { return "light"; }
  }
  if (root()) {
    if (!root().hasAttribute("data-corvane-theme")) root().setAttribute("data-corvane-theme", theme());
    root().setAttribute("data-kit", "1");
  }

  // Calls fn with "light" or "dark" whenever the look changes.
  function onTheme(fn) {
    if (typeof fn !== "function") return;
    if (w.ostrel && w.ostrel.onTheme) { w.ostrel.onTheme(fn); return; }
    if (!root() || typeof MutationObserver === "undefined") return;
    new MutationObserver(function () { fn(theme()); })
      .observe(root(), { attributes: true, attributeFilter: ["data-corvane-theme"] });
  }

  // ---- language ---------------------------------------------------------

  // One of the five languages for a language tag, or "" when none fits.
  function langOf(code) {
    code = String(code || "").toLowerCase().replace(/_/g, "-");
    if (LANGS.indexOf(code) >= 0) return code;
    if (/^zh-(tw|hk|mo|hant)/.test(code)) return "zh-hant";
    var base = code.split("-")[0];
    return LANGS.indexOf(base) >= 0 ? base : "";
  }

  // The person's language among the five: the one chosen in Tessary, else
  // the browser's first, else English.
  function lang() {
    try {
      var chosen = w.localStorage && w.localStorage.getItem("corvane:lang");
      if (chosen && chosen !== "system" && langOf(chosen)) return langOf(chosen);
    } catch (e) { /* no storage: the browser's */ }
    var nav = w.navigator || {};
    var list = nav.languages && nav.languages.length ? nav.languages : [nav.language];
    for (var i = 0; i < list.length; i++) {
      var l = langOf(list[i]);
      if (l) return l;
    }
    return "en";
  }

  // A text in the person's language: texts is {en, zh, "zh-hant", es, pt}
  // or a list in that order; {name} takes vars.name. Traditional Chinese
  // falls back to simplified, everything else to English.
  function t(texts, vars, l) {
    l = langOf(l) || lang();
    var text;
    if (Array.isArray(texts)) {
      text = texts[LANGS.indexOf(l)] || (l === "zh-hant" ? texts[1] : "") || texts[0] || "";
    } else if (texts && typeof texts === "object") {
      text = texts[l] || (l === "zh-hant" ? texts.zh : "") || texts.en || "";
    } else {
      text = String(texts == null ? "" : texts);
    }
    return String(text).replace(/\{(\w+)\}/g, function (all, k) {
      return vars && vars[k] !== undefined ? String(vars[k]) : all;
    });
  }

  // The browser locale used for formatting in language l (default: lang()).
  function locale(l) { return LOCALES[langOf(l) || lang()]; }

  // A number written the person's way; opts are Intl.NumberFormat's.
  function num(n, opts, l) {
    try { return new Intl.NumberFormat(locale(l), opts).format(n); } catch (e) { return String(n); }
  }

  // A written number read back: "1.234,5" in "es" or "pt", "1,234.5" in the
  // others; NaN when the text holds no number.
  function parseNum(text, l) {
    var s = String(text == null ? "" : text).replace(/[\s\u00a0\u202f]/g, "");
    var code = langOf(l) || lang();
    if (code === "es" || code === "pt") s = s.replace(/\./g, "").replace(",", ".");
    else s = s.replace(/,/g, "");
    s = s.replace(/[^0-9.+\-eE]/g, "");
    return s === "" || !/\d/.test(s) ? NaN : Number(s);
  }

  // An amount of money, in currency (ISO code, default "USD").
  function money(n, currency, l) {
    try {
      return new Intl.NumberFormat(locale(l), { style: "currency", currency: currency || "USD" }).format(n);
    } catch (e) { return String(n); }
  }

  // An amount kept as whole cents (the safe way to add money up).
  function moneyCents(cents, currency, l) { return money(Math.round(Number(cents) || 0) / 100, currency, l); }

  // Whole cents from an amount or a written amount (parseNum's rules).
  function toCents(v, l) {
    var n = typeof v === "number" ? v : parseNum(v, l);
    return isFinite(n) ? Math.round(n * 100) : NaN;
  }

  // ---- dates ------------------------------------------------------------

  // Dates from another frame fail instanceof, so the tag decides.
  function isDate(d) { return Object.prototype.toString.call(d) === "[object Date]"; }
  function toDate(d) { return isDate(d) ? d : new Date(d); }

  // A date (a Date, milliseconds or a date text); opts are Intl's
  // (default medium date). Empty for an invalid date.
  function date(d, opts, l) {
    var v = new Date(toDate(d).getTime());
    if (isNaN(v.getTime())) return "";
    try { return new Intl.DateTimeFormat(locale(l), opts || { dateStyle: "medium" }).format(v); }
    catch (e) { return v.toDateString(); }
  }

  // A time of day, hours and minutes.
  function time(d, l) { return date(d, { hour: "numeric", minute: "2-digit" }, l); }

  // "3 days ago", "in 2 hours": d against now (default the current time).
  function ago(d, now, l) {
    var v = toDate(d).getTime();
    var ref = now === undefined ? Date.now() : toDate(now).getTime();
    if (isNaN(v) || isNaN(ref)) return "";
    var s = (v - ref) / 1000;
    var units = [["year", 31536000], ["month", 2592000], ["week", 604800], ["day", 86400],
                 ["hour", 3600], ["minute", 60], ["second", 1]];
    for (var i = 0; i < units.length; i++) {
      if (Math.abs(s) >= units[i][1] || i === units.length - 1) {
        try {
          return new Intl.RelativeTimeFormat(locale(l), { numeric: "auto" })
            .format(Math.round(s / units[i][1]), units[i][0]);
        } catch (e) { return date(v, undefined, l); }
      }
    }
    return "";
  }

  function pad2(n) { return (n < 10 ? "0" : "") + n; }

  // The local day of d as "YYYY-MM-DD" (the form the hub counts days in).
  function dayKey(d) {
    var v = toDate(d === undefined ? Date.now() : d);
    if (isNaN(v.getTime())) return "";
    return v.getFullYear() + "-" + pad2(v.getMonth() + 1) + "-" + pad2(v.getDate());
  }

  // d moved by n local days (keeps the time of day across clock changes).
  function addDays(d, n) {
    var v = new Date(toDate(d).getTime());
    v.setDate(v.getDate() + Math.round(Number(n) || 0));
    return v;
  }

  // ---- the bridge -------------------------------------------------------

  // A kept version, a walkthrough or a view-only page sends nothing that
  // changes anything (the bridge script keeps the same rule).
  function keptPage() {
    if (!w.location) return false;
    if (w.OSTREL_VIEW) return true;
    if (/^\/app\/[^\/]+\/~was\//.test(w.location.pathname || "")) return true;
    var q = new URLSearchParams(w.location.search || "");
    return q.get("desk_look") === "1" && q.get("desk_try") === "1";
  }

  // One bridge call: a promise of the answer object. A 404 means this
  // program does not have the op yet; that is an error of its own.
  function call(op, body) {
    var id = w.ostrel ? w.ostrel.id : "";
    if (!id || typeof fetch !== "function") return Promise.reject(new Error("kit: no app bridge on this page"));
    return fetch("/bridge/" + encodeURIComponent(id) + "/" + op, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body || {}),
    }).then(function (r) {
      return r.text().then(function (text) {
        var a = null;
        try { a = JSON.parse(text); } catch (e) { a = null; }
        if (r.status === 404 && (!a || /^unknown bridge method/.test(String(a.error || "")))) {
          throw new Error("kit: this version of Tessary has no \"" + op + "\" bridge call yet");
        }
        if (!a || typeof a !== "object") throw new Error("kit: bad answer from the bridge (" + r.status + ")");
        return a;
      });
    });
  }

  // A call whose answer is {ok, value}: the value, or an Error with the text.
  function callValue(op, body) {
    return call(op, body).then(function (a) {
      if (!a.ok) throw new Error(String(a.error || "failed"));
      return a.value;
    });
  }

  // ---- values kept through the bridge's key-value data --------------------

  // Values are kept as JSON texts; null or undefined removes the key.
  var store = {
    get: function (key, fallback) {
      if (!w.ostrel) return fallback;
      return w.ostrel.kv.getJSON(key, fallback);
    },
    set: function (key, value) {
      if (!w.ostrel) return false;
      return value === undefined || value === null ? w.ostrel.kv.set(key, null)
                                                   : w.ostrel.kv.setJSON(key, value);
    },
    keys: function () { return w.ostrel ? w.ostrel.kv.keys() : []; },
  };

  // ---- the glance line and flows on a space's drawing --------------------

  function chars(s, max) {
    var a = Array.from(String(s == null ? "" : s));
    return a.length > max ? a.slice(0, max).join("") : a.join("");
  }
  function oneLine(s) { return String(s == null ? "" : s).replace(/\s+/g, " ").trim(); }

  // The "_glance" value for a card line: text and dueText on one line, at
  // most 60 characters; due times (Dates or milliseconds) at most 200,
  // earliest first. Null when there is nothing to show.
  function glanceValue(text, opts) {
    opts = opts || {};
    var g = { text: chars(oneLine(text), 60) };
    if (opts.attention) g.attention = true;
    var due = (Array.isArray(opts.due) ? opts.due : opts.due == null ? [] : [opts.due])
      .map(function (d) { return toDate(d).getTime(); })
      .filter(function (n) { return isFinite(n); })
      .sort(function (a, b) { return a - b; })
      .slice(0, 200);
    if (due.length) g.due = due;
    var dueText = chars(oneLine(opts.dueText), 60);
    if (dueText) g.dueText = dueText;
    return g.text || g.attention || g.due ? g : null;
  }

  // Sets the app's card line (see glanceValue); glance(null) clears it.
  function glance(text, opts) { return store.set("_glance", glanceValue(text, opts)); }

  // The "_flow" value with n items added for today under other app's id, in
  // direction "in" (taken from it) or "out" (sent to it); days before
  // keepFrom ("YYYY-MM-DD") are dropped. Returns a new value.
  function flowAdd(flows, other, dir, n, what, day, keepFrom) {
    var out = JSON.parse(JSON.stringify(flows && typeof flows === "object" ? flows : {}));
    other = String(other || "");
    if (!other || (dir !== "in" && dir !== "out")) return out;
    var f = out[other] && typeof out[other] === "object" ? out[other] : {};
    ["in", "out"].forEach(function (k) {
      var days = f[k] && typeof f[k] === "object" ? f[k] : {};
      Object.keys(days).forEach(function (d) { if (keepFrom && d < keepFrom) delete days[d]; });
      f[k] = days;
    });
    var add = Math.round(Number(n) || 0);
    if (add > 0) f[dir][day] = (Number(f[dir][day]) || 0) + add;
    var w30 = chars(oneLine(what), 30);
    if (w30) f.what = w30;
    out[other] = f;
    return out;
  }

  // Counts n items moved to ("out") or from ("in") another app today, for
  // the arrows of a space's drawing; 30 days are kept.
  function flow(other, dir, n, what) {
    var now = Date.now();
    var next = flowAdd(store.get("_flow", {}), other, dir, n === undefined ? 1 : n, what,
                       dayKey(now), dayKey(addDays(now, -30)));
    return store.set("_flow", next);
  }

  // ---- sheets and toasts --------------------------------------------------

  function el(tag, cls, text) {
    var e = doc.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = String(text);
    return e;
  }

  // A short message: the desk shows it when the page is framed by it, else
  // the page shows it for a few seconds.
  function toast(msg) {
    var framed = w.parent && w.parent !== w;
    if (framed && w.ostrel && w.ostrel.toast) { w.ostrel.toast(msg); return; }
    if (!doc || !doc.body) return;
    var box = el("div", "kit-toast", msg);
    box.setAttribute("role", "status");
    doc.body.appendChild(box);
    setTimeout(function () { box.remove(); }, 3500);
  }

  // A sheet sliding up from the bottom: opts {title, body (text or node),
  // buttons: [{label, value, primary}]}. A promise of the value of the
  // button pressed, null when closed otherwise.
  function sheet(opts) {
    opts = opts || {};
    if (!doc || !doc.body) return Promise.resolve(null);
    return new Promise(function (resolve) {
      var back = el("div", "kit-sheet-back");
      var box = el("div", "kit-sheet");
      box.setAttribute("role", "dialog");
      box.setAttribute("aria-modal", "true");
      if (opts.title) box.appendChild(el("h2", "kit-sheet-title", opts.title));
      if (opts.body != null) {
        var body = el("div", "kit-sheet-body");
        if (typeof opts.body === "object" && opts.body.nodeType) body.appendChild(opts.body);
        else body.textContent = String(opts.body);
        box.appendChild(body);
      }
      var row = el("div", "kit-sheet-buttons");
      function done(v) {
        doc.removeEventListener("keydown", onKey);
        back.remove();
        resolve(v === undefined ? null : v);
      }
      function onKey(ev) { if (ev.key === "Escape") done(null); }
      (opts.buttons && opts.buttons.length ? opts.buttons : [{ label: t(CLOSE), value: null }])
        .forEach(function (b) {
          var btn = el("button", b.primary ? "kit-primary" : "", b.label);
          btn.type = "button";
          btn.addEventListener("click", function () { done(b.value); });
          row.appendChild(btn);
        });
      box.appendChild(row);
      back.appendChild(box);
      back.addEventListener("click", function (ev) { if (ev.target === back) done(null); });
      doc.addEventListener("keydown", onKey);
      doc.body.appendChild(back);
      var first = row.querySelector("button");
      if (first) first.focus();
    });
  }
  var CLOSE = ["Close", "关闭", "關閉", "Cerrar", "Fechar"];

  // ---- photos and thumbnails ------------------------------------------------

  // The size of a picture of w x h scaled to fit within max x max pixels,
  // keeping its shape; never larger than the picture, never below 1.
  function thumbSize(width, height, max) {
    width = Number(width) || 0;
    height = Number(height) || 0;
    max = Number(max) || 0;
    if (width <= 0 || height <= 0 || max <= 0) return { w: 0, h: 0 };
    var s = Math.min(1, max / Math.max(width, height));
    return { w: Math.max(1, Math.round(width * s)), h: Math.max(1, Math.round(height * s)) };
  }

  // A thumbnail of a picture (a File, Blob, image element or URL) as a data
  // URL, scaled on a canvas to fit max pixels (default 320); opts {type,
  // quality} (default JPEG at 0.85).
  function thumb(src, max, opts) {
    opts = opts || {};
    return loadImage(src).then(function (img) {
      var s = thumbSize(img.naturalWidth || img.width, img.naturalHeight || img.height, max || 320);
      if (!s.w) throw new Error("kit: not a picture");
      var c = doc.createElement("canvas");
      c.width = s.w;
      c.height = s.h;
      var g = c.getContext("2d");
      g.imageSmoothingQuality = "high";
      g.drawImage(img, 0, 0, s.w, s.h);
      return c.toDataURL(opts.type || "image/jpeg", opts.quality || 0.85);
    });
  }

  function loadImage(src) {
    return new Promise(function (resolve, reject) {
      if (src && src.tagName === "IMG" && src.complete && src.naturalWidth) { resolve(src); return; }
      var img = new Image();
      var url = typeof src === "string" ? src : URL.createObjectURL(src);
      img.onload = function () { if (typeof src !== "string") URL.revokeObjectURL(url); resolve(img); };
      img.onerror = function () { reject(new Error("kit: not a picture")); };
      img.src = src && src.tagName === "IMG" ? src.src : url;
    });
  }

  // Lets the person choose a photo (or take one, with opts.camera): a
  // promise of the File, null when they chose none.
  function pickPhoto(opts) {
    opts = opts || {};
    return new Promise(function (resolve) {
      var input = el("input");
      input.type = "file";
      input.accept = "image/*";
      if (opts.camera) input.setAttribute("capture", "environment");
      input.addEventListener("change", function () { resolve(input.files && input.files[0] || null); });
      input.click();
    });
  }

  // ---- CSV export ---------------------------------------------------------

  // One CSV cell: quoted when it holds a comma, quote, line break or edge
  // blanks; quotes doubled. Null and undefined are empty; Dates as ISO.
  function csvCell(v) {
    if (v === null || v === undefined) return "";
    if (isDate(v) && isNaN(v.getTime())) return "";
    var s = isDate(v) ? v.toISOString() : typeof v === "object" ? JSON.stringify(v) : String(v);
    return /[",\r\n]|^\s|\s$/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }

  // CSV text of rows (lists, or objects read by the columns), with a
  // header line when columns are given: [key] or [{key, label}].
  function csv(rows, columns) {
    var lines = [];
    var cols = (columns || []).map(function (c) { return typeof c === "object" ? c : { key: c, label: c }; });
    if (cols.length) lines.push(cols.map(function (c) { return csvCell(c.label); }).join(","));
    (rows || []).forEach(function (r) {
      var cells = Array.isArray(r) ? r : cols.map(function (c) { return r ? r[c.key] : ""; });
      lines.push(cells.map(csvCell).join(","));
    });
    return lines.join("\r\n") + (lines.length ? "\r\n" : "");
  }

  // Saves rows as a CSV file named name (".csv" added when missing); a
  // byte-order mark lets spreadsheet programs read the text as UTF-8.
  function downloadCSV(name, rows, columns) {
    var file = String(name || "export").replace(/[\/\\:*?"<>|]/g, "_");
    if (!/\.csv$/i.test(file)) file += ".csv";
    var blob = new Blob(["\ufeff" + csv(rows, columns)], { type: "text/csv;charset=utf-8" });
    var a = el("a");
    a.href = URL.createObjectURL(blob);
    a.download = file;
    doc.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(a.href); }, 10000);
  }

  // ---- AI calls -------------------------------------------------------------

  // A picture for the AI from a data URL, or an object {mime, data}.
  function aiImage(p) {
    if (p && typeof p === "object") return { mime: String(p.mime || ""), data: String(p.data || "") };
    var m = /^data:([^;,]+);base64,(.*)$/.exec(String(p || ""));
    return m ? { mime: m[1], data: m[2] } : null;
  }

  // Asks the AI (the app needs the "ai" permission): a promise of the answer
  // text. opts {system, images (data URLs or {mime, data})}.
  function ai(prompt, opts) {
    opts = opts || {};
    if (keptPage()) return Promise.reject(new Error("kit: this page only shows the app"));
    var images = (opts.images || []).map(aiImage).filter(Boolean);
    return call("ai", { prompt: String(prompt || ""), system: String(opts.system || ""), images: images })
      .then(function (a) {
        if (!a.ok) throw new Error(String(a.text || a.error || "the AI did not answer"));
        return String(a.text || "");
      });
  }

  // ---- reminders (needs the "reminders" permission) -------------------------

  // One reminders call: op "set", "cancel", "skip" or "list" with its
  // argument object; a promise of the answer object (its own ok and error).
  function remind(op, o) {
    if (keptPage() && op !== "list") return Promise.resolve({ ok: true });
    return callValue("remind", { op: String(op || ""), o: o && typeof o === "object" ? o : {} });
  }

  // ---- live boards ----------------------------------------------------------

  // Watching live boards for notifications: op "state", "on" (boards and
  // what to watch for) or "off" (boards, or none for all); a promise of the
  // answer object.
  function board(op, boards, watch) {
    if (keptPage() && op !== "state") return Promise.resolve({ on: false, why: "kept" });
    var body = { op: String(op || "") };
    if (boards) body.boards = boards;
    if (watch) body["spec"] = watch;  // the bridge's own key
    return callValue("liveNotify", body);
  }

  // ---- records other apps read ----------------------------------------------

  // Reads keys (a list, or all when left out) of another app's data: a
  // promise of an object of key to value, null when refused, or
  // {need: "allow", url} when the person has to allow it first.
  function readApp(id, keys) {
    return callValue("appsRead", { id: String(id || ""), keys: Array.isArray(keys) ? keys : null });
  }

  // Keeps records (a list of objects) under key, where other apps read
  // them with readApp. The list is stored whole, as JSON.
  function publish(key, records) {
    return store.set(key, Array.isArray(records) ? records : []);
  }

  // ---- TV screens (needs the "tv" permission) -------------------------------

  // The paired TVs: a promise of [{id, name}].
  function tvs() { return callValue("tv", { op: "list" }); }

  // Shows msg (an object: a text, an https address or a picture as a data
  // URL, as the TV takes them) on the TV of that id.
  function tvShow(tv, msg) {
    if (keptPage()) return Promise.resolve({ ok: true });
    return callValue("tv", { op: "show", tv: String(tv || ""), msg: msg && typeof msg === "object" ? msg : {} });
  }

  // ---- tabs -----------------------------------------------------------------

  // A row of tabs in container: tabs [{id, label}], onChange(id). The
  // elements with data-kit-tab="<id>" in the page show for their tab only.
  // Returns {select(id), current()}.
  function tabs(container, list, onChange, first) {
    var bar = el("div", "kit-tabs");
    bar.setAttribute("role", "tablist");
    var cur = null;
    var buttons = {};
    function select(id) {
      if (!buttons[id]) return;
      cur = id;
      Object.keys(buttons).forEach(function (k) {
        buttons[k].setAttribute("aria-selected", k === id ? "true" : "false");
      });
      Array.prototype.forEach.call(doc.querySelectorAll("[data-kit-tab]"), function (p) {
        p.hidden = p.getAttribute("data-kit-tab") !== id;
      });
      if (typeof onChange === "function") onChange(id);
    }
    (list || []).forEach(function (tab) {
      var b = el("button", "kit-tab", tab.label);
      b.type = "button";
      b.setAttribute("role", "tab");
      b.addEventListener("click", function () { select(tab.id); });
      buttons[tab.id] = b;
      bar.appendChild(b);
    });
    container.appendChild(bar);
    if (list && list.length) select(first !== undefined && buttons[first] ? first : list[0].id);
    return { select: select, current: function () { return cur; } };
  }

  // ---- charts -------------------------------------------------------------

  // A round top for an axis: the smallest of 1, 2, 2.5, 5 times a power of
  // ten that is at least v (1 for v of 0 or less).
  function niceMax(v) {
    v = Number(v);
    if (!(v > 0) || !isFinite(v)) return 1;
    var p = Math.pow(10, Math.floor(Math.log10(v)));
    var steps = [1, 2, 2.5, 5, 10];
    for (var i = 0; i < steps.length; i++) {
      var top = steps[i] * p;
      if (top >= v * (1 - 1e-12)) return Number(top.toPrecision(12));
    }
    return 10 * p;
  }

  // Where a value stands on a chart: y of value v in a drawing of height h
  // whose axis runs from 0 to top (clamped to the drawing).
  function scaleY(v, top, h) {
    var n = Number(v) || 0;
    var r = top > 0 ? Math.max(0, Math.min(1, n / top)) : 0;
    return Number((h - r * h).toFixed(2));
  }

  function esc(s) {
    return String(s == null ? "" : s).replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
    });
  }

  // SVG text of a chart: kind "bar" or "line", points [{label, value}],
  // opts {width, height, format(v)}. Values below 0 count as 0.
  function chartSVG(kind, points, opts) {
    opts = opts || {};
    var W = opts.width || 480, H = opts.height || 240;
    var pts = (points || []).map(function (p) {
      return { label: p.label, value: Math.max(0, Number(p.value) || 0) };
    });
    var top = niceMax(Math.max.apply(null, [0].concat(pts.map(function (p) { return p.value; }))));
    var fmt = typeof opts.format === "function" ? opts.format : function (v) { return num(v); };
    // The left margin fits the longest axis text (about 7 px a character).
    var widest = 0;
    for (var a = 0; a <= 4; a++) widest = Math.max(widest, String(fmt(top * a / 4)).length);
    var padL = Math.max(32, widest * 7 + 10), padB = 28, padT = 10, padR = 10;
    var iw = W - padL - padR, ih = H - padT - padB;
    var out = ['<svg xmlns="http://www.w3.org/2000/svg" class="kit-chart" viewBox="0 0 ' + W + " " + H +
               '" role="img">'];
    for (var g = 0; g <= 4; g++) {
      var gy = padT + scaleY(top * g / 4, top, ih);
      out.push('<line class="kit-chart-grid" x1="' + padL + '" x2="' + (W - padR) + '" y1="' + gy + '" y2="' + gy + '"/>');
      out.push('<text class="kit-chart-axis" x="' + (padL - 6) + '" y="' + (gy + 4) + '" text-anchor="end">' +
               esc(fmt(top * g / 4)) + "</text>");
    }
    var slot = pts.length ? iw / pts.length : iw;
    var line = [];
    pts.forEach(function (p, i) {
      var cx = Number((padL + slot * i + slot / 2).toFixed(2));
      var y = padT + scaleY(p.value, top, ih);
      if (kind === "line") {
        line.push(cx + "," + y);
        out.push('<circle class="kit-chart-dot" cx="' + cx + '" cy="' + y + '" r="3"><title>' +
                 esc(p.label) + ": " + esc(fmt(p.value)) + "</title></circle>");
      } else {
        var bw = Number((slot * 0.7).toFixed(2));
        out.push('<rect class="kit-chart-bar" x="' + Number((cx - bw / 2).toFixed(2)) + '" y="' + y +
                 '" width="' + bw + '" height="' + Number((padT + ih - y).toFixed(2)) + '"><title>' +
                 esc(p.label) + ": " + esc(fmt(p.value)) + "</title></rect>");
      }
      out.push('<text class="kit-chart-label" x="' + cx + '" y="' + (H - 8) + '" text-anchor="middle">' +
               esc(p.label) + "</text>");
    });
    if (line.length) out.splice(out.length - pts.length * 2, 0,
      '<polyline class="kit-chart-line" fill="none" points="' + line.join(" ") + '"/>');
    out.push("</svg>");
    return out.join("");
  }

  // Draws a chart (see chartSVG) into the element target.
  function chart(target, kind, points, opts) {
    target.innerHTML = chartSVG(kind, points, opts);
    return target.firstChild;
  }

  w.kit = {
    revision: 2,
    // revision 1
    theme: theme,
    onTheme: onTheme,
    lang: lang,
    t: t,
    num: num,
    money: money,
    date: date,
    store: store,
    toast: toast,
    // revision 2
    LANGS: LANGS.slice(),
    langOf: langOf,
    locale: locale,
    parseNum: parseNum,
    moneyCents: moneyCents,
    toCents: toCents,
    time: time,
    ago: ago,
    dayKey: dayKey,
    addDays: addDays,
    call: call,
    glance: glance,
    glanceValue: glanceValue,
    flow: flow,
    flowAdd: flowAdd,
    sheet: sheet,
    thumbSize: thumbSize,
    thumb: thumb,
    pickPhoto: pickPhoto,
    csvCell: csvCell,
    csv: csv,
    downloadCSV: downloadCSV,
    ai: ai,
    aiImage: aiImage,
    remind: remind,
    board: board,
    readApp: readApp,
    publish: publish,
    tvs: tvs,
    tvShow: tvShow,
    tabs: tabs,
    niceMax: niceMax,
    scaleY: scaleY,
    chartSVG: chartSVG,
    chart: chart,
  };
})();
