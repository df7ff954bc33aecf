// The side panel's shared script, run against a small stand-in of the panel
// page it loads into: library page addresses, the website key of an
// address, escaping, the look, and the messages from the panel.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const source = readFileSync(new URL("../../../assets/library/common.js", import.meta.url), "utf8");
const LIB = "http://127.0.0.1:8897";

function page({ search = "", saved = {}, framed = true } = {}) {
  const storage = new Map(Object.entries(saved));
  const attrs = new Map();
  const listeners = {};
  const posted = [];
  const parent = { postMessage: (m, target) => posted.push({ m, target }) };
  const window = {
    localStorage: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
      removeItem: (k) => storage.delete(k),
    },
    location: { origin: LIB, search },
    addEventListener: (type, fn) => (listeners[type] = fn),
    document: {
      documentElement: {
        setAttribute: (k, v) => attrs.set(k, String(v)),
        removeAttribute: (k) => attrs.delete(k),
      },
    },
    URL,
    URLSearchParams,
  };
  window.window = window;
  window.parent = framed ? parent : window;
  const context = vm.createContext(window);
  vm.runInContext(source, context);
  return { context, storage, attrs, posted, send: (data, from = parent) => listeners.message({ source: from, data }) };
}

test("library page addresses", () => {
  const { context } = page();
  const cases = [
    [LIB + "/library/notes/a.md", { c: "notes", path: "a.md" }],
    [LIB + "/library/notes/q%203/a.md?x=1#top", { c: "notes", path: "q 3/a.md" }],
    [LIB + "/library/notes/", { c: "notes", path: "" }],
    [LIB + "/library/notes", null],
    [LIB + "/library/_panel", null],
    [LIB + "/library/_assets/x/y", null],
    [LIB + "/library/%E0%A4%A/a.md", null],
    ["http://127.0.0.1:1/library/notes/a.md", null],
    [LIB + "/libraryx/notes/a.md", null],
    ["", null],
  ];
  for (const [address, want] of cases) {
    const got = context.libraryPage(address);
    assert.deepEqual(got === null ? null : { ...got }, want, address);
  }
  assert.equal(context.pageUrl("notes", "q 3/a#b.md"), LIB + "/library/notes/q%203/a%23b.md");
  assert.deepEqual({ ...context.libraryPage(context.pageUrl("notes", "q 3/a#b.md")) }, { c: "notes", path: "q 3/a#b.md" });
});

test("the website key of an address", () => {
  const { context } = page();
  const cases = [
    ["https://www.Example.com/blog/post.html?x=1#y", "https://example.com/blog/post.html"],
    ["http://example.com", "http://example.com/"],
    ["http://127.0.0.1:8080/a/", "http://127.0.0.1:8080/a/"],
    ["not an address", ""],
  ];
  for (const [address, want] of cases) assert.equal(context.normU(address), want, address);
  assert.equal(context.bare("https://example.com/a/b.html?q=1#f"), "example.com/a/b.html");
  assert.equal(context.e('<a href="x">&</a>'), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
  assert.equal(context.e(null), "");
});

test("it says follow once, takes the tab from its address and follows tab messages", () => {
  const p = page({ search: "?url=" + encodeURIComponent("https://example.com/") });
  assert.deepEqual(p.posted.map((x) => JSON.parse(JSON.stringify(x.m))), [{ desk: "follow" }]);
  assert.equal(p.posted[0].target, "*");
  assert.equal(p.context.tabUrl, "https://example.com/");
  let runs = 0;
  p.context.onTab.push(() => runs++);
  p.send({ desk: "tab", url: "https://example.com/" });
  assert.equal(runs, 0, "the same address");
  p.send({ desk: "tab", url: "https://example.com/", shown: true });
  assert.equal(runs, 1, "shown");
  p.send({ desk: "tab", url: "https://example.com/b", shown: true });
  assert.equal(runs, 3, "a new address that was shown runs twice");
  assert.equal(p.context.tabUrl, "https://example.com/b");
  p.send({ desk: "tab", url: "https://evil.example/" }, {});
  assert.equal(p.context.tabUrl, "https://example.com/b", "only the panel's messages count");
});

test("the look is set, stored and applied at load; outside a frame nothing is posted", () => {
  const p = page();
  p.send({ desk: "look", theme: "dark", size: "small" });
  assert.equal(p.attrs.get("data-theme"), "dark");
  assert.equal(p.attrs.get("data-size"), "small");
  assert.deepEqual(JSON.parse(p.storage.get("lib:look")), { theme: "dark", size: "small" });
  p.send({ desk: "look", theme: "system", size: "" });
  assert.equal(p.attrs.has("data-theme"), false);
  assert.equal(p.attrs.get("data-size"), "normal");

  const later = page({ saved: { "lib:look": JSON.stringify({ theme: "light", size: "large" }) }, framed: false });
  assert.equal(later.attrs.get("data-theme"), "light");
  assert.equal(later.attrs.get("data-size"), "large");
  assert.deepEqual(later.posted, []);
  const broken = page({ saved: { "lib:look": "{not json", "lib:chat": "[1" } });
  assert.equal(broken.attrs.has("data-theme"), false);
  assert.equal(broken.context.store.get("chat", "none"), "none");
});
