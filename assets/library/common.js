// What the side panel's two pages share: the library's origin, escaping,
// the browser tab's address and the panel's messages, the look, addresses
// of library pages and websites, JSON requests and local storage.
"use strict";

var LIB = location.origin;

function e(v) {
  return (v == null ? "" : String(v))
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

var tabUrl = new URLSearchParams(location.search).get("url") || "";
var onTab = [];

// Messages go to the side panel, which is the parent frame.
function up(message) {
  if (window.parent === window) return;
  try {
    window.parent.postMessage(message, "*");
  } catch (x) {
    // A panel that is gone takes no message.
  }
}

var store = {
  get: function (key, dflt) {
    try {
      var raw = localStorage.getItem("lib:" + key);
      return raw == null ? dflt : JSON.parse(raw);
    } catch (x) {
      return dflt;
    }
  },
  set: function (key, value) {
    try {
      localStorage.setItem("lib:" + key, JSON.stringify(value));
    } catch (x) {
      // Storage may be full or off; the page works without it.
    }
  },
  del: function (key) {
    try {
      localStorage.removeItem("lib:" + key);
    } catch (x) {
      // As above.
    }
  },
};

function look(theme, size) {
  var root = document.documentElement;
  if (!theme || theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", String(theme));
  root.setAttribute("data-size", size ? String(size) : "normal");
  store.set("look", { theme: theme || "", size: size || "" });
}

function applyStoredLook() {
  var l = store.get("look", null);
  if (!l || typeof l !== "object") return;
  var root = document.documentElement;
  if (!l.theme || l.theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", String(l.theme));
  root.setAttribute("data-size", l.size ? String(l.size) : "normal");
}

// {c, path} for a page of this library site, else null.
function libraryPage(address) {
  var start = LIB + "/library/";
  if (typeof address !== "string" || address.indexOf(start) !== 0) return null;
  var rest = address.slice(start.length);
  var cut = rest.search(/[?#]/);
  if (cut >= 0) rest = rest.slice(0, cut);
  try {
    rest = decodeURIComponent(rest);
  } catch (x) {
    return null;
  }
  if (rest.charAt(0) === "_") return null;
  var slash = rest.indexOf("/");
  if (slash < 1) return null;
  return { c: rest.slice(0, slash), path: rest.slice(slash + 1) };
}

function pageUrl(collection, path) {
  var p = String(path || "").split("/").map(encodeURIComponent).join("/");
  return LIB + "/library/" + encodeURIComponent(collection) + "/" + p;
}

// The address as the hub matches it to a website's source.
function normU(address) {
  try {
    var u = new URL(address);
    return u.protocol + "//" + u.host.replace(/^www\./, "") + (u.pathname || "/");
  } catch (x) {
    return "";
  }
}

// The address without its scheme, query and fragment.
function bare(address) {
  return String(address || "").replace(/^https?:\/\//, "").replace(/[?#].*$/, "");
}

function openUrl(address, where) {
  if (!where) where = libraryPage(tabUrl) ? "current" : "new";
  if (window.parent !== window) up({ desk: "open", url: address, where: where });
  else window.open(address, "_blank", "noopener");
}

function answerOf(res) {
  return res.text().then(function (text) {
    try {
      return JSON.parse(text);
    } catch (x) {
      throw Object.assign(new Error(text.trim() || "the hub answered " + res.status), { answered: true });
    }
  });
}

function getJ(address) {
  return fetch(address, { credentials: "same-origin", cache: "no-store" }).then(answerOf);
}

function postJ(address, body) {
  return fetch(address, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  }).then(answerOf);
}

// The acts under way, by name: a press of a control whose act is under way
// (the second click of a double click, a press on a control drawn again
// meanwhile) does nothing.
var acting = {};

// Runs `act` (which gives the promise of its requests) unless the act of
// that name is under way; whether it ran.
function once(name, act) {
  if (acting[name]) return false;
  acting[name] = true;
  function done() {
    delete acting[name];
  }
  Promise.resolve().then(act).then(done, done);
  return true;
}

function freshKey() {
  if (window.crypto && crypto.randomUUID) return crypto.randomUUID();
  return Date.now().toString(36) + "-" + Math.random().toString(36).slice(2) + Math.random().toString(36).slice(2);
}

// The keys of makes not yet answered, by the words of the make, in the
// page's storage from the moment one is sent: a make pressed again after its
// answer was lost, or after a reload (or in another tab) while it was on its
// way, sends the same key, so the hub makes it at most once.
var MAKE_KEYS = "make_keys";
var MOST_MAKE_KEYS = 50;

function makeKeys() {
  var kept = store.get(MAKE_KEYS, {});
  return kept && typeof kept === "object" && !Array.isArray(kept) ? kept : {};
}

// Sends a make under a key (`send(key)` gives the promise of its answer);
// the key is let go once an answer comes, and kept when none does ({lost: error}).
function keyedMake(words, send) {
  var w = JSON.stringify(words);
  var kept = makeKeys();
  var key = typeof kept[w] === "string" ? kept[w] : freshKey();
  delete kept[w];
  kept[w] = key;
  var names = Object.keys(kept);
  names.slice(0, Math.max(0, names.length - MOST_MAKE_KEYS)).forEach(function (n) { delete kept[n]; });
  store.set(MAKE_KEYS, kept);
  return Promise.resolve()
    .then(function () { return send(key); })
    .catch(function (err) { return { lost: String((err && err.message) || err) }; })
    .then(function (a) {
      if (!(a && a.lost !== undefined)) {
        var now = makeKeys();
        if (now[w] === key) {
          delete now[w];
          store.set(MAKE_KEYS, now);
        }
      }
      return a;
    });
}

// A request whose failure counts as {ok: false, error: its text}, with
// `unanswered` when no answer came at all (a connection cut, the hub away).
function asked(promise) {
  return promise.catch(function (err) {
    return { ok: false, error: String((err && err.message) || err), unanswered: !(err && err.answered) };
  });
}

// Local date and time of whole seconds since the epoch.
function when(seconds) {
  var d = new Date(Number(seconds) * 1000);
  return isNaN(d.getTime()) ? "" : d.toLocaleString();
}

function tabChanged() {
  for (var i = 0; i < onTab.length; i++) onTab[i]();
}

window.addEventListener("message", function (ev) {
  if (ev.source !== window.parent || window.parent === window) return;
  var m = ev.data;
  if (!m || typeof m !== "object") return;
  if (m.desk === "tab") {
    if (typeof m.url === "string" && m.url !== tabUrl) {
      tabUrl = m.url;
      tabChanged();
    }
    if (m.shown === true) tabChanged();
  } else if (m.desk === "look") {
    look(m.theme, m.size);
  }
});

applyStoredLook();
up({ desk: "follow" });
