// The look script, run against a small stand-in of the page it loads into.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const source = readFileSync(new URL("../../../assets/desk/lib/theme.js", import.meta.url), "utf8");

// A page with local storage, a root element, the system's preference and an
// optional navigation bar; enough for theme.js.
function page({ saved, search = "", systemDark = false, navbar = false } = {}) {
  const storage = new Map(saved ? [["vellumark-theme", saved]] : []);
  const attrs = new Map();
  const systemListeners = [];
  const windowListeners = {};
  const bar = { children: [], appendChild(el) { this.children.push(el); } };
  const element = () => {
    const a = new Map();
    return {
      listeners: {},
      setAttribute: (k, v) => a.set(k, String(v)),
      getAttribute: (k) => (a.has(k) ? a.get(k) : null),
      addEventListener(type, fn) { this.listeners[type] = fn; },
    };
  };
  const media = { matches: systemDark, addEventListener: (_, fn) => systemListeners.push(fn) };
  const window = {
    localStorage: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
      removeItem: (k) => storage.delete(k),
    },
    location: { search },
    matchMedia: () => media,
    addEventListener: (type, fn) => (windowListeners[type] = fn),
  };
  const document = {
    readyState: "complete",
    documentElement: {
      setAttribute: (k, v) => attrs.set(k, v),
      removeAttribute: (k) => attrs.delete(k),
    },
    querySelector: (sel) => (sel === ".navbar" && navbar ? bar : null),
    createElement: element,
    addEventListener() {},
  };
  window.document = document;
  vm.runInNewContext(source, { window, document, URLSearchParams });
  return {
    theme: window.deskTheme,
    rootTheme: () => (attrs.has("data-theme") ? attrs.get("data-theme") : null),
    storage,
    bar,
    setSystem(dark) {
      media.matches = dark;
      for (const fn of systemListeners) fn();
    },
    otherTab(value) {
      if (value === null) storage.delete("vellumark-theme");
      else storage.set("vellumark-theme", value);
      windowListeners.storage({ key: "vellumark-theme" });
    },
  };
}

test("the saved choice, or the window's, is on the root at once; else the system decides", () => {
  const cases = [
    { name: "saved dark", in: { saved: "dark" }, root: "dark", effective: "dark" },
    { name: "saved light on a dark system", in: { saved: "light", systemDark: true }, root: "light", effective: "light" },
    { name: "nothing saved", in: { systemDark: true }, root: null, effective: "dark" },
    { name: "a broken saved value", in: { saved: "blue" }, root: null, effective: "light" },
    { name: "the window's choice wins", in: { saved: "dark", search: "?shell=1&theme=light" }, root: "light", effective: "light" },
    { name: "auto from the window", in: { saved: "dark", search: "?theme=auto" }, root: "dark", effective: "dark" },
  ];
  for (const c of cases) {
    const p = page(c.in);
    assert.equal(p.rootTheme(), c.root, c.name);
    assert.equal(p.theme.effective(), c.effective, c.name);
  }
});

test("a choice is saved, ends the window's choice and is told to listeners", () => {
  const p = page({ search: "?theme=dark" });
  const seen = [];
  p.theme.onChange((theme, how) => seen.push(theme + "/" + how));
  p.theme.set("light");
  assert.equal(p.storage.get("vellumark-theme"), "light");
  assert.equal(p.rootTheme(), "light");
  p.theme.set("dark");
  assert.deepEqual(seen, ["light/chosen", "dark/chosen"]);
});

test("every system change reaches listeners; another tab's only when the look changes", () => {
  const p = page({});
  const seen = [];
  p.theme.onChange((theme, how) => seen.push(theme + "/" + how));
  p.setSystem(true);
  p.otherTab("dark");
  p.otherTab("light");
  assert.equal(p.rootTheme(), "light");
  p.setSystem(false);
  p.otherTab(null);
  assert.deepEqual(seen, ["dark/system", "light/elsewhere", "light/system"]);
});

test("the light/dark button goes into the navigation bar once, and only when there is one", () => {
  const none = page({});
  assert.equal(none.theme.mountButton(), null);
  const p = page({ navbar: true, saved: "dark" });
  assert.equal(p.bar.children.length, 1);
  assert.equal(p.theme.mountButton(), p.bar.children[0]);
  assert.equal(p.bar.children.length, 1);
  const button = p.bar.children[0];
  assert.equal(button.getAttribute("data-look"), "dark");
  button.listeners.click();
  assert.equal(p.storage.get("vellumark-theme"), "light");
  assert.equal(button.getAttribute("data-look"), "light");
});
