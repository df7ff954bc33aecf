// The rules of the show entries: cutting a call to an entry, the asks sent
// back, the look's block, settings in code, and the CSS check.
import { test } from "node:test";
import assert from "node:assert/strict";

import { t as lookup } from "../../../assets/desk/lib/i18n.js";
import {
  answerLine, asks, cssProblem, dedupe, entryOf, findSetting, fixAsk, lookComment, lookPlace, meanAsk,
  nextTarget, problemAsk, recordedSteps, removeScreen, renameScreen, storyboardAsk, takes,
  withLook, withSetting,
} from "../../../assets/desk/apps/onapp.js";

const t = (key, vars) => lookup(key, vars, "en");
const call = (name, input) => ({ type: "tool_call", name, input });
const n = (k, f) => Array.from({ length: k }, (_, i) => f(i));

test("show-tool calls become entries cut to what the tools allow", () => {
  assert.equal(takes(call("show_on_app", {})), true);
  assert.equal(takes(call("write_file", {})), false);
  assert.equal(takes({ type: "tool_result", name: "show_on_app" }), false);

  const cases = [
    { name: "7 marks keep 6", ev: call("show_on_app", { marks: n(7, (i) => ({ n: i + 1, selector: "#a" })) }), check: (e) => assert.equal(e.marks.length, 6) },
    { name: "no marks", ev: call("show_on_app", { marks: [] }), want: null },
    { name: "5 choices keep 4", ev: call("ask_on_app", { question: "Q", choices: n(5, () => ({ label: "x" })) }), check: (e) => assert.equal(e.choices.length, 4) },
    { name: "one choice", ev: call("ask_on_app", { choices: [{ label: "x" }] }), want: null },
    { name: "a missing question is empty", ev: call("ask_on_app", { choices: n(2, () => ({ label: "x" })) }), check: (e) => assert.equal(e.question, "") },
    { name: "6 assumptions keep 5", ev: call("note_assumptions", { items: n(6, () => ({ note: "x" })) }), check: (e) => assert.equal(e.items.length, 5) },
    {
      name: "screens and items cut, odd kinds made text",
      ev: call("storyboard", { title: "Shop", screens: n(7, () => ({ name: "S", items: n(13, () => ({ kind: "slider", label: "x" })) })) }),
      check: (e) => {
        assert.equal(e.screens.length, 6);
        assert.equal(e.screens[0].items.length, 12);
        assert.equal(e.screens[0].items[0].kind, "text");
      },
    },
    { name: "4 looks keep 3", ev: call("options", { question: "Q", options: n(4, () => ({ label: "L", css: "a{}" })) }), check: (e) => assert.equal(e.options.length, 3) },
    { name: "one look", ev: call("options", { options: [{ label: "L", css: "a{}" }] }), want: null },
    { name: "walk title trimmed", ev: call("walkthrough", { title: "  Add  " }), want: { role: "walk", title: "Add" } },
    { name: "walk blank", ev: call("walkthrough", { title: " " }), want: null },
    { name: "space marks", ev: call("show_on_space", { marks: [{ n: 1, id: "a" }] }), want: { role: "smarks", marks: [{ n: 1, id: "a" }], chat: "space" } },
  ];
  for (const c of cases) {
    const got = entryOf(c.ev);
    if ("want" in c) assert.deepEqual(got, c.want, c.name);
    else c.check(got);
  }
  assert.deepEqual(entryOf(call("walkthrough", { title: "A" }), "discuss"), { role: "walk", title: "A", chat: "discuss" });
  assert.equal(entryOf(call("ask_on_space", { choices: n(2, () => ({ label: "x", id: "a" })) }), "discuss").chat, "space");
});

test("which entries ask, and walk entries deduped to the last of a title", () => {
  for (const role of ["choose", "storyboard", "options", "schoose"]) assert.equal(asks({ role }), true, role);
  for (const role of ["marks", "assumed", "walk", "smarks", "ai"]) assert.equal(asks({ role }), false, role);
  const a1 = { role: "walk", title: "A", k: 1 };
  const b = { role: "walk", title: "B" };
  const a2 = { role: "walk", title: "A", k: 2 };
  const ai = { role: "ai", text: "x" };
  assert.deepEqual(dedupe([a1, ai, b, a2]), [ai, b, a2]);
});

test("a picked candidate's ask names what was tapped, or the choice", () => {
  const choice = { label: "The total", selector: ".order .total", text: "  Total\n  due  " };
  const cases = [
    { name: "tapped on the app", el: { tag: "button", id: "pay", text: "Pay  now" }, want: 'I mean: The total [button #pay "Pay now"]' },
    { name: "tapped without id", el: { tag: "span", id: "", text: "" }, want: "I mean: The total [span]" },
    { name: "the chat's button", el: null, want: 'I mean: The total [.order .total "Total due"]' },
    { name: "nothing to say where", el: null, choice: { label: "B" }, want: "I mean: B" },
    { name: "words only", el: null, choice: { label: "B", text: "x".repeat(80) }, want: 'I mean: B ["' + "x".repeat(60) + '"]' },
  ];
  for (const c of cases) assert.equal(meanAsk(t, c.choice || choice, c.el), c.want, c.name);
});

test("a storyboard is edited in place and built as one line a screen", () => {
  const e = {
    role: "storyboard",
    screens: [
      { name: "Orders", items: [{ kind: "list", label: "Orders, newest first", to: "Order" }, { kind: "button", label: "New", to: "Order" }] },
      { name: "Order", items: [{ kind: "heading", label: "An order" }, { kind: "button", label: "Back", to: "Orders" }] },
    ],
  };
  assert.equal(storyboardAsk(t, e),
    'Build this, as drawn (2 screens):\n1. "Orders": list "Orders, newest first" → "Order" · button "New" → "Order"\n' +
    '2. "Order": heading "An order" · button "Back" → "Orders"');
  renameScreen(e, 1, "Detail");
  assert.equal(e.screens[0].items[0].to, "Detail");
  assert.equal(e.screens[0].items[1].to, "Detail");
  assert.equal(nextTarget(e, 1, "Orders"), "");
  assert.equal(nextTarget(e, 1, ""), "Orders");
  removeScreen(e, 1);
  assert.equal(e.screens.length, 1);
  assert.equal("to" in e.screens[0].items[0], false);
});

test("a used look goes into the only stylesheet, else before </head>", () => {
  assert.equal(lookComment("Calm */ and\n roomy"), "/* Look: Calm and roomy (chosen in Tessary) */");
  assert.deepEqual(lookPlace(["index.html", "app.css"]), { path: "app.css", sheet: true });
  assert.deepEqual(lookPlace(["a.css", "b.css", "about.html", "index.html"]), { path: "index.html", sheet: false });
  assert.deepEqual(lookPlace(["a.css", "b.css", "about.html"]), { path: "about.html", sheet: false });
  assert.equal(lookPlace(["main.py"]), null);
  assert.equal(withLook("body{}\n\n\n", true, "Calm", "  a{b:c}  "), "body{}\n\n/* Look: Calm (chosen in Tessary) */\na{b:c}\n");
  assert.equal(withLook("<html><HEAD><title>x</title></HEAD><body>", false, "Calm", "a{}"),
    "<html><HEAD><title>x</title><style data-look>\n/* Look: Calm (chosen in Tessary) */\na{}\n</style>\n</HEAD><body>");
  assert.equal(withLook("<p>no head", false, "Calm", "a{}"),
    "<p>no head\n<style data-look>\n/* Look: Calm (chosen in Tessary) */\na{}\n</style>\n");
});

test("a look used again while it is the app's last changes nothing; used after another, it comes last again", () => {
  const use = (text, sheet, ...labels) => labels.reduce((f, l) => withLook(f, sheet, l, l === "Calm" ? "a{b:c}" : "h1{}"), text);
  const cases = [
    { name: "a sheet", text: "body{}\n", sheet: true },
    { name: "an empty sheet", text: "", sheet: true },
    { name: "a page with a head", text: "<html><head><title>x</title></head><body>", sheet: false },
    { name: "a page without one", text: "<p>no head", sheet: false },
  ];
  for (const c of cases) {
    const once = use(c.text, c.sheet, "Calm");
    assert.notEqual(once, c.text, c.name);
    assert.equal(use(once, c.sheet, "Calm"), once, c.name + ": used twice");
    const other = use(once, c.sheet, "Bold");
    assert.notEqual(other, once, c.name + ": another look");
    const back = use(other, c.sheet, "Calm");
    assert.equal(back.split("Look: Calm").length - 1, 2, c.name + ": Calm again, after Bold");
    assert.ok(back.lastIndexOf("Look: Calm") > back.lastIndexOf("Look: Bold"), c.name + ": Calm last");
  }
});

test("a setting is found in the settings object and changed in place", () => {
  const code = `const x = {taxRate: 1};\nconst DEFAULTS = {\n  taxRate: 0.08,\n  prices: { decimals: 2 },\n  "Title": 'My shop',\n  dark: false,\n  list: [1, 2],\n};\n`;
  const cases = [
    { key: "taxRate", value: 0.08 },
    { key: "TAXRATE", value: 0.08 },
    { key: "prices.decimals", value: 2 },
    { key: "title", value: "My shop" },
    { key: "dark", value: false },
    { key: "missing", value: undefined },
  ];
  for (const c of cases) {
    const f = findSetting(code, c.key);
    assert.equal(f ? f.value : undefined, c.value, c.key);
  }
  const rate = findSetting(code, "taxRate");
  assert.ok(withSetting(code, rate, "0.1").includes("taxRate: 0.1,"));
  assert.equal(withSetting(code, rate, "lots"), null);
  assert.ok(withSetting(code, findSetting(code, "title"), 'Bob\'s "shop"').includes('"Title": "Bob\'s \\"shop\\""'));
  assert.ok(withSetting(code, findSetting(code, "dark"), "TRUE").includes("dark: true"));
  assert.equal(findSetting("const other = {a: 1}", "a"), null);
});

test("CSS is checked as the hub checks it, escapes and letter case included", () => {
  const cases = [
    ["body{color:red}", ""],
    ["body{background:url(x)}", "no url(), @import or scripts"],
    ["body{background:URL(x)}", "no url(), @import or scripts"],
    ["body{background:u\\72l(x)}", "no url(), @import or scripts"],
    ["body{background:u\\000072 l(x)}", "no url(), @import or scripts"],
    ["\\40 import 'x';", "no url(), @import or scripts"],
    ["a{}</style>", "it has markup in it"],
    ["a{}\\3c/style>", "it has markup in it"],
    ["a".repeat(4001), "longer than 4000 characters"],
    ["é".repeat(2001), "longer than 4000 characters"],
    ["a".repeat(4000), ""],
    [" \n", "empty"],
    ["a{content:'\\\\72'}", ""],
  ];
  for (const [css, want] of cases) assert.equal(cssProblem(css), want, css.slice(0, 40));
});

test("the fix ask, the recorded steps and the problem's ask", () => {
  assert.equal(fixAsk(t, { title: "Add an item", step: 2, say: "Check the count", error: '"1 item" is not on the screen' }),
    'The walkthrough "Add an item" stopped working after the last change: step 2 (Check the count) failed: "1 item" is not on the screen. Fix the app so it works again, then run walkthrough "Add an item" again.');

  const steps = recordedSteps(t, [
    { do: "click", selector: "#add", text: "Add", label: "Add" },
    { do: "click" },
    { do: "type", selector: "#name", value: "Milk", label: "Name" },
    { do: "key", value: "Enter" },
    ...n(40, () => ({ do: "click", selector: "#x", label: "X" })),
  ]);
  assert.equal(steps.length, 30);
  assert.deepEqual(steps.slice(0, 3).map((s) => s.say), ["Tap Add", "Type Milk into Name", "Press Enter"]);

  const ask = problemAsk(t, {
    steps: steps.slice(0, 3), frame: 2, results: [{ ok: true }, { ok: false, error: "no field" }], opening: "",
    errors: ["TypeError: x"], should: "  It adds Milk ",
  });
  const lines = ask.split("\n");
  assert.deepEqual(lines.slice(0, 5), ["Something goes wrong in the app. What I did:", "1. Tap Add", "2. Type Milk into Name", "3. Press Enter",
    "It goes wrong after step 2 (Type Milk into Name)."]);
  assert.ok(lines.includes("When Tessary did it again, step 2 failed: no field"));
  assert.ok(lines.includes("The page reported: TypeError: x"));
  assert.ok(lines.includes('The steps, for a walkthrough: [{"do":"click","selector":"#add","text":"Add"},{"do":"type","selector":"#name","value":"Milk"},{"do":"key","value":"Enter"}]'));
  assert.equal(lines.at(-1), "What should happen: It adds Milk");
  assert.ok(problemAsk(t, { steps: [], frame: 0, results: [], errors: [] }).includes("It is wrong as soon as the app opens."));
});

test("a pin points at the answer's numbered line when the answer lists the marks", () => {
  const answer = "Changed:\n1. The total\n2) Pay\nThat's all.";
  assert.equal(answerLine(answer, 2, 2), 2);
  assert.equal(answerLine(answer, 1, 2), 1);
  assert.equal(answerLine(answer, 3, 2), -1);
  assert.equal(answerLine(answer, 1, 3), -1, "fewer numbered lines than marks");
  assert.equal(answerLine("No list here", 1, 1), -1);
});
