// The apps' page kit, run without a page: its formatting, CSV, picture,
// chart and glance rules, and how it talks to the bridge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const source = readFileSync(new URL("../../../assets/kit/1/kit.js", import.meta.url), "utf8");

// A fresh kit in a context of its own; extra globals (ostrel, fetch, ...)
// stand in for the page.
function loadKit(globals = {}) {
  const ctx = vm.createContext({ navigator: { languages: ["en-US"] }, ...globals });
  vm.runInContext(source, ctx);
  return ctx.kit;
}

// A stand-in of the bridge script's key-value data.
function fakeOstrel() {
  const data = new Map();
  return {
    data,
    ostrel: {
      id: "notes",
      kv: {
        set: (k, v) => { if (v === null) data.delete(k); else data.set(k, v); return true; },
        setJSON: (k, v) => { data.set(k, JSON.stringify(v)); return true; },
        getJSON: (k, d) => (data.has(k) ? JSON.parse(data.get(k)) : d),
        keys: () => [...data.keys()].sort(),
      },
    },
  };
}

const kit = loadKit();
// Values made inside the kit's context, compared as plain JSON.
const plain = (v) => JSON.parse(JSON.stringify(v));
const nbsp = (s) => s.replace(/[\u00a0\u202f]/g, " ");

test("the kit keeps its revision-1 functions and tells its revision", () => {
  for (const name of ["theme", "onTheme", "lang", "t", "num", "money", "date", "store", "toast"]) {
    assert.equal(typeof kit[name], name === "store" ? "object" : "function", name);
  }
  assert.ok(kit.revision >= 2);
  assert.deepEqual([...kit.LANGS], ["en", "zh", "zh-hant", "es", "pt"]);
});

test("language tags map onto the five languages", () => {
  const cases = [
    ["en-GB", "en"], ["zh-CN", "zh"], ["zh_TW", "zh-hant"], ["zh-Hant-HK", "zh-hant"],
    ["zh-HK", "zh-hant"], ["es-419", "es"], ["pt-PT", "pt"], ["PT_br", "pt"], ["fr", ""], ["", ""],
  ];
  for (const [tag, want] of cases) assert.equal(kit.langOf(tag), want, tag);
  assert.equal(loadKit({ navigator: { languages: ["fr", "pt-BR"] } }).lang(), "pt");
  assert.equal(loadKit({ navigator: { languages: ["fr"] } }).lang(), "en");
  const chosen = loadKit({ localStorage: { getItem: () => "zh-hant" } });
  assert.equal(chosen.lang(), "zh-hant");
});

test("texts pick the language, fall back and fill placeholders", () => {
  const row = ["{n} open", "{n} 个未完成", "", "{n} abiertos", "{n} abertos"];
  assert.equal(kit.t(row, { n: 3 }, "es"), "3 abiertos");
  assert.equal(kit.t(row, { n: 3 }, "zh-hant"), "3 个未完成", "traditional falls back to simplified");
  assert.equal(kit.t({ en: "Hi {who}" }, {}, "pt"), "Hi {who}", "English, placeholder kept");
});

test("numbers and money are written each language's way", () => {
  const cases = [
    ["en", 1234567.5, "1,234,567.5", "$1,234,567.50"],
    ["zh", 1234567.5, "1,234,567.5", "US$1,234,567.50"],
    ["zh-hant", 1234567.5, "1,234,567.5", "US$1,234,567.50"],
    ["es", 1234567.5, "1.234.567,5", "1.234.567,50 US$"],
    ["pt", 1234567.5, "1.234.567,5", "US$ 1.234.567,50"],
  ];
  for (const [l, n, written, usd] of cases) {
    assert.equal(nbsp(kit.num(n, undefined, l)), written, l);
    assert.equal(nbsp(kit.money(n, "USD", l)), usd, l);
  }
  assert.equal(nbsp(kit.money(9.5, "BRL", "pt")), "R$ 9,50");
  assert.equal(nbsp(kit.moneyCents(1999, "EUR", "es")), "19,99 €");
  assert.equal(kit.money(5, "not a currency", "en"), "5", "a bad code falls back to the bare number");
});

test("written numbers read back, and money becomes whole cents", () => {
  const cases = [
    ["1,234.5", "en", 1234.5], ["1.234,5", "pt", 1234.5], ["1 234,5", "es", 1234.5],
    ["R$ 9,99", "pt", 9.99], ["-3", "en", -3], ["abc", "en", NaN], ["", "en", NaN],
  ];
  for (const [text, l, want] of cases) assert.deepEqual(kit.parseNum(text, l), want, text + " " + l);
  assert.equal(kit.toCents(0.1 + 0.2), 30);
  assert.equal(kit.toCents("19,99", "es"), 1999);
  assert.ok(Number.isNaN(kit.toCents("none")));
});

test("dates, times and day keys", () => {
  const d = new Date(2026, 2, 5, 14, 7); // local time
  assert.equal(kit.date(d, { year: "numeric", month: "2-digit", day: "2-digit" }, "en"), "03/05/2026");
  assert.equal(kit.date(d, { year: "numeric", month: "2-digit", day: "2-digit" }, "pt"), "05/03/2026");
  assert.equal(kit.date(d, { year: "numeric", month: "long", day: "numeric" }, "zh"), "2026年3月5日");
  assert.equal(kit.date("not a date"), "");
  assert.equal(nbsp(kit.time(d, "en")), "2:07 PM");
  assert.equal(kit.time(d, "es"), "14:07");
  assert.equal(kit.dayKey(d), "2026-03-05");
  assert.equal(kit.dayKey(kit.addDays(d, 27)), "2026-04-01");
  assert.equal(kit.dayKey(kit.addDays(d, -5)), "2026-02-28");
  const now = d.getTime();
  assert.equal(kit.ago(now - 3 * 86400e3, now, "en"), "3 days ago");
  assert.equal(kit.ago(now + 2 * 3600e3, now, "es"), "dentro de 2 horas");
  assert.equal(kit.ago(now - 86400e3, now, "pt"), "ontem");
});

test("CSV cells are quoted only when they must be", () => {
  const cases = [
    ["plain", "plain"], ["a,b", '"a,b"'], ['say "hi"', '"say ""hi"""'], ["two\nlines", '"two\nlines"'],
    ["cr\r", '"cr\r"'], [" lead", '" lead"'], ["trail ", '"trail "'], [null, ""], [undefined, ""],
    [0, "0"], [false, "false"], [new Date(Date.UTC(2026, 0, 2)), "2026-01-02T00:00:00.000Z"],
    [{ a: 1 }, '"{""a"":1}"'], ["数据", "数据"],
  ];
  for (const [v, want] of cases) assert.equal(kit.csvCell(v), want, String(v));
});

test("CSV text has a header from the columns and CRLF lines", () => {
  const rows = [{ name: "Ana, Jr.", total: 12.5 }, { name: "Bo" }];
  assert.equal(kit.csv(rows, [{ key: "name", label: "Name" }, "total"]),
    'Name,total\r\n"Ana, Jr.",12.5\r\nBo,\r\n');
  assert.equal(kit.csv([[1, "x"], [2, 'y"']]), '1,x\r\n2,"y"""\r\n');
  assert.equal(kit.csv([]), "");
});

test("thumbnails keep the picture's shape within the limit and never grow", () => {
  const cases = [
    [4000, 3000, 320, 320, 240], [3000, 4000, 320, 240, 320], [100, 50, 320, 100, 50],
    [320, 320, 320, 320, 320], [10000, 1, 320, 320, 1], [0, 100, 320, 0, 0], [100, 100, 0, 0, 0],
    [333, 999, 100, 33, 100],
  ];
  for (const [w, h, max, ww, wh] of cases) {
    assert.deepEqual({ ...kit.thumbSize(w, h, max) }, { w: ww, h: wh }, `${w}x${h} in ${max}`);
  }
});

test("chart axes end on round values and values sit on the scale", () => {
  const tops = [[0, 1], [-5, 1], [0.3, 0.5], [1, 1], [7, 10], [12, 20], [21, 25], [26, 50], [999, 1000], [1001, 2000]];
  for (const [v, want] of tops) assert.equal(kit.niceMax(v), want, String(v));
  assert.equal(kit.scaleY(0, 10, 200), 200);
  assert.equal(kit.scaleY(10, 10, 200), 0);
  assert.equal(kit.scaleY(2.5, 10, 200), 150);
  assert.equal(kit.scaleY(20, 10, 200), 0, "above the top is clamped");
  assert.equal(kit.scaleY(-3, 10, 200), 200, "below zero is clamped");
});

test("chart SVG draws one shape per point and escapes labels", () => {
  const pts = [{ label: "<script>", value: 5 }, { label: "B&B", value: 10 }, { label: "c", value: -2 }];
  const bars = kit.chartSVG("bar", pts, { width: 300, height: 200 });
  assert.equal((bars.match(/<rect /g) || []).length, 3);
  assert.ok(!bars.includes("<script>"));
  assert.ok(bars.includes("&lt;script&gt;") && bars.includes("B&amp;B"));
  const line = kit.chartSVG("line", pts);
  assert.equal((line.match(/<circle /g) || []).length, 3);
  assert.equal((line.match(/<polyline /g) || []).length, 1);
  assert.equal(kit.chartSVG("bar", []).startsWith("<svg"), true, "no points still gives an empty chart");
});

test("the glance follows the card's rules", () => {
  const long = "x".repeat(70);
  assert.deepEqual({ ...kit.glanceValue("  3 open\norders  ") }, { text: "3 open orders" });
  assert.equal(kit.glanceValue(long).text.length, 60);
  assert.equal([...kit.glanceValue("😀".repeat(61)).text].length, 60, "cut by characters, not halves");
  assert.equal(kit.glanceValue(""), null);
  assert.deepEqual({ ...kit.glanceValue("", { attention: true }) }, { text: "", attention: true });
  const due = Array.from({ length: 250 }, (_, i) => 250 - i);
  const g = kit.glanceValue("due", { due: [...due, NaN, "never"], dueText: "{n} to pay" });
  assert.equal(g.due.length, 200);
  assert.equal(g.due[0], 1, "earliest first");
  assert.equal(g.dueText, "{n} to pay");
  assert.deepEqual([...kit.glanceValue("d", { due: new Date(5) }).due], [5]);
});

test("glance and flow are kept in the app's key-value data", () => {
  const { data, ostrel } = fakeOstrel();
  const k = loadKit({ ostrel });
  k.glance("2 orders", { attention: true });
  assert.deepEqual(JSON.parse(data.get("_glance")), { text: "2 orders", attention: true });
  k.glance(null);
  assert.equal(data.has("_glance"), false);
  k.flow("shop", "in", 2, " orders ");
  k.flow("shop", "in", 1);
  const today = k.dayKey();
  assert.deepEqual(JSON.parse(data.get("_flow")), { shop: { in: { [today]: 3 }, out: {}, what: "orders" } });
});

test("flowAdd drops old days and ignores bad directions", () => {
  const old = { shop: { what: "orders", in: { "2026-01-01": 4, "2026-03-01": 1 }, out: { "2025-12-31": 2 } } };
  const next = { ...kit.flowAdd(old, "shop", "out", 2, "", "2026-03-05", "2026-02-03") };
  assert.deepEqual(JSON.parse(JSON.stringify(next)),
    { shop: { what: "orders", in: { "2026-03-01": 1 }, out: { "2026-03-05": 2 } } });
  assert.equal(old.shop.in["2026-01-01"], 4, "the old value is not changed");
  assert.deepEqual(JSON.parse(JSON.stringify(kit.flowAdd({}, "shop", "sideways", 1, "", "2026-03-05"))), {});
  assert.equal(kit.flowAdd({}, "x", "in", 1, "y".repeat(40), "2026-03-05").x.what.length, 30);
});

test("AI pictures come from data URLs or {mime, data}", () => {
  assert.deepEqual({ ...kit.aiImage("data:image/png;base64,AAAA") }, { mime: "image/png", data: "AAAA" });
  assert.deepEqual({ ...kit.aiImage({ mime: "image/jpeg", data: "BB" }) }, { mime: "image/jpeg", data: "BB" });
  assert.equal(kit.aiImage("https://example.invalid/x.png"), null);
});

// A bridge stand-in: answers by op with [status, body text].
function bridgeKit(answers, seen = []) {
  const { ostrel } = fakeOstrel();
  const fetch = async (url, init) => {
    seen.push({ url, body: JSON.parse(init.body) });
    const op = url.split("/").pop();
    const [status, text] = answers[op] || [404, JSON.stringify({ ok: false, error: "unknown bridge method " + op })];
    return { status, text: async () => text };
  };
  return loadKit({ ostrel, fetch });
}

test("bridge calls send the documented bodies and unwrap the answers", async () => {
  const seen = [];
  const k = bridgeKit({
    ai: [200, JSON.stringify({ ok: true, text: "hello" })],
    remind: [200, JSON.stringify({ ok: true, value: { ok: true, items: [] } })],
    tv: [200, JSON.stringify({ ok: false, error: "plugin.json does not declare the \"tv\" permission" })],
    appsRead: [200, JSON.stringify({ ok: true, value: { need: "allow", url: "/allow?c=a&t=b" } })],
  }, seen);
  assert.equal(await k.ai("hi", { system: "s", images: ["data:image/png;base64,QQ", "junk"] }), "hello");
  assert.deepEqual(plain(seen[0]), { url: "/bridge/notes/ai",
    body: { prompt: "hi", system: "s", images: [{ mime: "image/png", data: "QQ" }] } });
  assert.deepEqual(plain(await k.remind("list")), { ok: true, items: [] });
  assert.deepEqual(seen[1].body, { op: "list", o: {} });
  await assert.rejects(k.tvs(), /does not declare the "tv" permission/);
  assert.deepEqual(plain(await k.readApp("shop", ["orders"])), { need: "allow", url: "/allow?c=a&t=b" });
  assert.deepEqual(seen[3].body, { id: "shop", keys: ["orders"] });
});

test("an op this program does not have yet fails with a clear error", async () => {
  const k = bridgeKit({
    ai: [200, JSON.stringify({ ok: false, text: "no AI is set up" })],
    tv: [404, "not found\n"],
  });
  await assert.rejects(k.board("state"), /no "liveNotify" bridge call yet/);
  await assert.rejects(k.tvShow("t1", { text: "hi" }), /no "tv" bridge call yet/);
  await assert.rejects(k.ai("hi"), /no AI is set up/);
  const noBridge = loadKit({});
  await assert.rejects(noBridge.call("kvGet", {}), /no app bridge/);
});
