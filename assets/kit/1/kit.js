// The page kit, version 1: window.kit, for apps whose plugin.json says
// "kit": 1. Version 1 only grows: a function here never changes meaning;
// kit.revision tells an app which functions it may count on.
(function () {
  "use strict";
  if (window.kit && window.kit.revision) return;

  var LANGS = ["en", "zh", "zh-hant", "es", "pt"];
  var LOCALES = { en: "en", zh: "zh-CN", "zh-hant": "zh-TW", es: "es", pt: "pt-BR" };

  function root() { return document.documentElement; }

  // ---- the look ---------------------------------------------------------

  // The bridge script keeps data-corvane-theme current; without it the
  // system's choice is used.
  function theme() {
    var t = root().getAttribute("data-corvane-theme");
    if (t === "light" || t === "dark") return t;
    try { return matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light"; }
    catch (e) { return "light"; }
  }
  if (!root().hasAttribute("data-corvane-theme")) root().setAttribute("data-corvane-theme", theme());
  root().setAttribute("data-kit", "1");

  function onTheme(fn) {
    if (typeof fn !== "function") return;
    if (window.ostrel && window.ostrel.onTheme) { window.ostrel.onTheme(fn); return; }
    new MutationObserver(function () { fn(theme()); })
      .observe(root(), { attributes: true, attributeFilter: ["data-corvane-theme"] });
  }

  // ---- language ---------------------------------------------------------

  function langOf(code) {
    code = String(code || "").toLowerCase();
    if (LANGS.indexOf(code) >= 0) return code;
    if (/^zh[-_](tw|hk|mo|hant)/.test(code)) return "zh-hant";
    var base = code.split(/[-_]/)[0];
    return LANGS.indexOf(base) >= 0 ? base : "";
  }

  // The person's language among the five: the one chosen in Tessary, else
  // the browser's first, else English.
  function lang() {
    try {
      var chosen = localStorage.getItem("corvane:lang");
      if (chosen && chosen !== "system" && langOf(chosen)) return langOf(chosen);
    } catch (e) { /* no storage: the browser's */ }
    var list = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
    for (var i = 0; i < list.length; i++) {
      var l = langOf(list[i]);
      if (l) return l;
    }
    return "en";
  }

  // A text in the person's language: texts is {en, zh, "zh-hant", es, pt}
  // or a list in that order; {name} takes vars.name.
  function t(texts, vars) {
    var l = lang();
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

  function locale() { return LOCALES[lang()]; }

  function num(n, opts) {
    try { return new Intl.NumberFormat(locale(), opts).format(n); } catch (e) { return String(n); }
  }

  function money(n, currency) {
    try {
      return new Intl.NumberFormat(locale(), { style: "currency", currency: currency || "USD" }).format(n);
    } catch (e) { return String(n); }
  }

  function date(d, opts) {
    var v = d instanceof Date ? d : new Date(d);
    if (isNaN(v.getTime())) return "";
    try { return new Intl.DateTimeFormat(locale(), opts || { dateStyle: "medium" }).format(v); }
    catch (e) { return v.toDateString(); }
  }

  // ---- values kept through the bridge's key-value data --------------------

  var store = {
    get: function (key, fallback) {
      if (!window.ostrel) return fallback;
      return window.ostrel.kv.getJSON(key, fallback);
    },
    set: function (key, value) {
      if (!window.ostrel) return false;
      return value === undefined || value === null ? window.ostrel.kv.set(key, null)
                                                   : window.ostrel.kv.setJSON(key, value);
    },
    keys: function () { return window.ostrel ? window.ostrel.kv.keys() : []; },
  };

  function toast(msg) {
    if (window.ostrel && window.ostrel.toast) window.ostrel.toast(msg);
  }

  window.kit = {
    revision: 1,
    theme: theme,
    onTheme: onTheme,
    lang: lang,
    t: t,
    num: num,
    money: money,
    date: date,
    store: store,
    toast: toast,
  };
})();
