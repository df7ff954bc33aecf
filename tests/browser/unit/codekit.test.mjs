// The code view's rules in page terms: roles, the reach scan, the settings
// reader and writer, the outline, and the highlighted lines standing alone.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  applySettings, codeLiteral, codeQuote, codeRole, isCodePath, lineBreakOf, outlineOf, reachOf, settingsIn,
  settingsOfText, sourceOf,
} from "../../../assets/desk/code/codekit.js";
import { splitHighlighted } from "../../../assets/desk/code/code_view.js";

test("roles follow the program's table", () => {
  const cases = [
    ["plugin.json", "manifest"], ["sub/plugin.json", "manifest"], ["lib/Component.json", "manifest"],
    ["Test_Foo.py", "tests"], ["foo.test.js", "tests"], ["tests/x.py", "tests"], ["Tests/x.py", "backend"],
    ["index.HTML", "screen"], ["s.css", "style"], ["a.mjs", "logic"], ["README.md", "notes"], ["c.yml", "data"],
    ["run.sh", "logic"], [".env", "other"], ["logo.png", "other"], ["dir.v2/file", "other"],
  ];
  for (const [path, role] of cases) assert.equal(codeRole(path), role, path);
  assert.equal(isCodePath("data/x.json"), false);
  assert.equal(isCodePath("a/__pycache__/m.pyc"), false);
  assert.equal(isCodePath("node_modules/x/index.js"), false);
  assert.equal(isCodePath("src/app.js"), true);
});

test("the reach scan gives the program's record", () => {
  const files = [
    { path: "plugin.json", content: JSON.stringify({ permissions: ["reply"], reads: ["prices"] }) },
    { path: "net.js", content: "// 1\n// 2\nconst u = 'https://API.Weather.NET/v1';\nconst p = process.env.PORT;\nostrel.apps.read('notes');\nconst w = 'http://www.w3.org/2000/svg';\nconst l = 'http://x.localhost/';\n" },
    { path: "other.js", content: "fetch('https://api.weather.net/v2')\nnavigator.share({})\n" },
    { path: "main.py", content: "import os\nos.environ.get('HOME')\n" },
    { path: "bin.js", content: "x\0https://hidden.example.net" },
    { path: "data/x.js", content: "https://data.example.net" },
  ];
  const r = reachOf(files, { b: 1, a: 2 }, 3);
  assert.deepEqual(r, {
    permissions: ["reply"],
    hosts: [{ host: "api.weather.net", path: "net.js", line: 3 }],
    reads: ["notes", "prices"],
    env: ["HOME", "PORT"],
    calls: true, shares: true, replies: true, python: true,
    data_keys: ["a", "b"], data_files: 3, deployments: [],
  });
});

test("the settings reader finds plain values with their places", () => {
  const src = `// app
const SETTINGS = {
  taxRate: 0.08, // the tax
  "title": 'Shop \\'s',
  nested: { on: true, list: ["a", "b"], nums: [1, -2.5e3] },
  computed: Math.max(1, 2),
  ...more,
  shorthand,
  method() { return { x: 1 }; },
  tpl: \`hi \${name}\`,
  plain: \`fine\`,
  mixed: [1, "a", x],
  /* a note */ last: false
};`;
  const found = settingsOfText(src);
  assert.equal(found.name, "SETTINGS");
  const values = found.values.map((v) => [v.key, v.kind, v.value]);
  assert.deepEqual(values, [
    ["taxRate", "number", 0.08],
    ["title", "text", "Shop 's"],
    ["nested.on", "bool", true],
    ["nested.list", "list", ["a", "b"]],
    ["nested.nums", "list", [1, -2500]],
    ["plain", "text", "fine"],
    ["last", "bool", false],
  ]);
  const tax = found.values[0];
  assert.equal(src.slice(tax.start, tax.end), "0.08");
  assert.equal(tax.hint, "the tax");
  assert.equal(found.values[1].quote, "'");
  assert.equal(found.values[3].quote, '"');
  assert.equal(found.values[4].numbers, true);

  // Writing values back, from the last change to the first.
  const changes = [
    { start: tax.start, end: tax.end, text: sourceOf(tax, 0.2) },
    { start: found.values[1].start, end: found.values[1].end, text: sourceOf(found.values[1], "It's \"new\"\n") },
    { start: found.values[3].start, end: found.values[3].end, text: sourceOf(found.values[3], ["x", "y'z"]) },
    { start: found.values[5].start, end: found.values[5].end, text: sourceOf(found.values[5], "back`q") },
  ];
  const out = applySettings(src, changes);
  const again = settingsOfText(out).values;
  assert.equal(again[0].value, 0.2);
  assert.equal(again[1].value, "It's \"new\"\n");
  assert.deepEqual(again[3].value, ["x", "y'z"]);
  assert.equal(again[5].value, "back`q");
  assert.equal(again[5].quote, "'");
  assert.equal(codeQuote("a\\b'c\nd", "'"), "'a\\\\b\\'c\\nd'");

  // All values computed: no card; DEFAULTS and *_DEFAULTS count, CONFIG not.
  assert.equal(settingsOfText("const SETTINGS = { a: f(), ...b };"), null);
  assert.equal(settingsOfText("const CONFIG = { a: 1 };"), null);
  assert.equal(settingsOfText("let SHOP_DEFAULTS = { a: 1 };").name, "SHOP_DEFAULTS");
  const first = settingsIn([
    { path: "b.js", text: "var DEFAULTS = { n: 2 };" },
    { path: "data/a.js", text: "var DEFAULTS = { n: 1 };" },
    { path: "a.txt", text: "var DEFAULTS = { n: 0 };" },
    { path: "a.html", text: "<script>const SETTINGS = { x: f() };</script>" },
  ]);
  assert.equal(first.file, "b.js");
  assert.equal(first.values[0].value, 2);
});

test("a text's line break is the one it uses throughout, else LF", () => {
  const cases = [
    ["a\r\nb\r\n", "\r\n"], ["a\r\nb", "\r\n"], ["a\rb\r", "\r"], ["a\nb\n", "\n"],
    ["a\r\nb\nc\r\n", "\n"], ["a\rb\nc", "\n"], ["one line", "\n"], ["", "\n"],
  ];
  for (const [text, br] of cases) assert.equal(lineBreakOf(text), br, JSON.stringify(text));
});

test("the outline names declarations and sections, at most 60", () => {
  const lines = [
    "export async function load() {", "const add = (a, b) => a + b;", "let f = function () {};", "class Cart {",
    "def main():", "const DEFAULTS = {", '<section id="list">', "const x = 1;", "async def fetch_all(x):",
    '<form class="f" id="order">',
  ];
  assert.deepEqual(outlineOf(lines).map((o) => [o.name, o.line]), [
    ["load", 1], ["add", 2], ["f", 3], ["Cart", 4], ["main", 5], ["DEFAULTS", 6], ["list", 7], ["fetch_all", 9], ["order", 10],
  ]);
  assert.equal(outlineOf(Array(100).fill("function a() {}")).length, 60);
});

test("highlighted lines stand on their own", () => {
  const html = '<span class="c">/* one\ntwo */</span>\n<span class="k">let</span> x;';
  assert.deepEqual(splitHighlighted(html), [
    '<span class="c">/* one</span>',
    '<span class="c">two */</span>',
    '<span class="k">let</span> x;',
  ]);
  assert.deepEqual(codeLiteral("{}", 0), []);
});
