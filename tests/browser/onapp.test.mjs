// Answers on the running app, against the real program with the stand-in
// agent as Claude Code: pins, "which one?", assumption cards, a storyboard,
// looks, walkthrough strips with their re-check, and "show the problem".
// The code op is a stand-in route of the page (the code view is another
// subsystem's);
// the app stills, walkthroughs and replays are the program's own, in real
// chromium. Screenshots are kept under build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

const page0 = (payWorks) => `<!doctype html>
<html><head><meta charset="utf-8"><title>Shop</title>
<link rel="stylesheet" href="a.css"><link rel="stylesheet" href="b.css">
<script src="settings.js"></script>
</head><body>
<h1>Shop</h1>
<p>Total: <b id="total">12.00</b> <span id="cur">EUR</span></p>
<button id="pay"${payWorks ? " onclick=\"document.getElementById('state').textContent='Paid'\"" : ""}>Pay</button>
<button id="save">Save</button>
<button id="cancel">Cancel</button>
<p id="state">Open</p>
</body></html>
`;
const SETTINGS = 'const DEFAULTS = { taxRate: 0.08, currency: "EUR" };\n';
const FILES = {
  "plugin.json": JSON.stringify({ name: "Shop", icon: "🛒", entry: "index.html", version: 2, permissions: [] }),
  "index.html": page0(true),
  "a.css": "body { font: 16px system-ui; margin: 24px; }\n",
  "b.css": "button { padding: 6px 12px; }\n",
  "settings.js": SETTINGS,
};
const CHOICES = [
  { label: "Pay", selector: "#pay" },
  { label: "Save", selector: "#save" },
  { label: "Cancel", selector: "#cancel" },
];
const screens = (k) => Array.from({ length: k }, (_, i) => ({
  name: "Screen " + (i + 1),
  items: i === k - 1
    ? Array.from({ length: 12 }, (_, j) => ({ kind: "text", label: "Line " + j }))
    : [{ kind: "heading", label: "Title " + (i + 1) }, ...(i === 0 ? [{ kind: "button", label: "Next", to: "Screen 2" }] : [])],
}));
const CALM = "body { background: #eef6f0; } button { border-radius: 12px; }";

let program;
let browser;

before(async () => {
  const runs = [
    // 1: marks, one of them not on the screen.
    { steps: [{ tool: "show_on_app", input: { marks: [{ n: 1, selector: "#total", note: "The total" }, { n: 2, selector: "#pay", note: "Pay" }, { n: 3, selector: "#gone", note: "Gone" }] } }, { text: "1. The total\n2. Pay\n3. Gone" }] },
    // 2: marks and a question in one turn.
    { steps: [{ tool: "show_on_app", input: { marks: [{ n: 1, selector: "#total" }] } }, { tool: "ask_on_app", input: { question: "Which button?", choices: CHOICES } }, { text: "Tap the one you mean." }] },
    // 3: asked again, answered in the chat.
    { steps: [{ tool: "ask_on_app", input: { question: "Which one now?", choices: CHOICES } }, { text: "Tap the one you mean." }] },
    // 4: assumptions.
    { steps: [{ tool: "note_assumptions", input: { items: [{ note: "Tax is 8%", setting: "taxRate", selector: "#total" }, { note: "Prices in euros", setting: "currency", selector: "#cur" }] } }, { text: "Done." }] },
    // 5: a storyboard of six screens.
    { steps: [{ tool: "storyboard", input: { title: "Shop", screens: screens(6) } }, { text: "Here is the plan." }] },
    // 6: looks, the last one refused by the hub and still drawn.
    { steps: [{ tool: "options", input: { question: "Which look?", options: [{ label: "Calm and */roomy", css: CALM }, { label: "Bold", css: "h1 { font-size: 48px; }" }, { label: "Picture", css: "body { background: url(x.png); }" }] } }, { text: "Pick one." }] },
    // 7: a walkthrough that works.
    { steps: [{ tool: "walkthrough", input: { title: "Pay the order", steps: [{ do: "click", selector: "#pay", say: "Tap Pay" }, { do: "check", text: "Paid", say: "It says Paid" }] } }, { text: "Paying works." }] },
    // 8: a change that breaks it.
    { steps: [{ tool: "write_file", input: { path: "index.html", content: page0(false) } }, { text: "Pay is quieter now." }] },
    // 9: the fix ask's turn.
    { steps: [{ text: "Looking into it." }] },
  ];
  program = await startProgram({
    apps: { shop: FILES },
    agent: { scenario: { runs } },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// The code op as the code view answers it, over the app's files in memory.
function codeStandIn(page) {
  const files = new Map(Object.entries(FILES));
  const saves = [];
  page.route("**/api/apps/code", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    let answer;
    if (body.op === "overview") answer = { ok: true, own: true, files: [...files.keys()].map((p) => ({ path: p })) };
    else if (body.op === "file") answer = files.has(body.path) ? { ok: true, path: body.path, text: files.get(body.path), hash: "h-" + files.get(body.path).length, cut: false } : { ok: false, error: "no such file" };
    else if (body.op === "save") {
      saves.push(body);
      files.set(body.path, body.text);
      answer = { ok: true };
    } else answer = { ok: false, error: "unknown op" };
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
  });
  return saves;
}

const userAsks = (page) => page.locator('.build-entry[data-role="user"]').allTextContents();

async function send(page, words) {
  await page.locator("#build-prompt").fill(words);
  await page.locator("#build-send").click();
}

async function turnEnds(page, k) {
  await page.locator(".build-entry", { hasText: "Done: the app is open." }).nth(k - 1).waitFor({ timeout: 60000 });
}

test("the show entries are drawn on the app and answered from it", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const saves = codeStandIn(page);
  const checks = [];
  const gets = [];
  page.on("request", (r) => {
    if (!r.url().endsWith("/api/apps/walk")) return;
    const body = JSON.parse(r.postData() || "{}");
    if (body.op === "check") checks.push(body.skip);
    if (body.op === "get") gets.push(body);
  });
  await page.goto(program.deskURL + "#app/shop");
  const app = page.frameLocator('iframe.app-frame[data-app="shop"]');
  await app.locator("#pay").waitFor();
  await page.locator("#appbar-build").click();
  const pins = app.locator("[data-tessary-layer] > div:not(:empty)");
  const shownPins = () => pins.evaluateAll((els) => els.filter((e) => e.style.display === "block").map((e) => e.textContent));
  // The pins once they are as wanted (they come a moment after the turn).
  const pinsBecome = async (want) => {
    let got;
    for (let i = 0; i < 100; i++) {
      got = await shownPins().catch(() => []);
      if (JSON.stringify(got) === JSON.stringify(want)) return got;
      await page.waitForTimeout(100);
    }
    return got;
  };

  // Marks: pins 1 and 2 on the app, the third line not on the screen.
  await send(page, "what changed?");
  await turnEnds(page, 1);
  await page.waitForFunction(() => document.querySelector(".onapp-mark[data-n='3'].onapp-missing"));
  await app.locator("[data-tessary-layer]").waitFor({ state: "attached" });
  assert.deepEqual(await pinsBecome(["1", "2"]), ["1", "2"]);
  assert.equal(await page.locator(".onapp-mark[data-n='3'] .onapp-gone").textContent(), "Not on the screen the app shows now");
  assert.equal(await page.locator(".onapp-mark[data-n='1'] .onapp-gone").isVisible(), false);
  // A pin's click lights its line and the answer's numbered line.
  await app.locator("[data-tessary-layer] > div", { hasText: /^2$/ }).click();
  await page.waitForFunction(() => {
    const lit = [...document.querySelectorAll(".onapp-lit")].map((e) => e.textContent);
    return lit.includes("2. Pay\n") && lit.some((x) => x.startsWith("2Pay"));
  });
  await keepScreenshot(page, "onapp-marks");

  // With the app not open beside the chat nothing is shown.
  await page.evaluate(() => (location.hash = "#apps"));
  await page.locator('.build-entry[data-role="marks"] .onapp-button').first().click();
  await page.locator(".toast", { hasText: "Open the app beside the chat first." }).waitFor();
  await page.evaluate(() => (location.hash = "#app/shop"));
  await app.locator("#pay").waitFor();

  // A turn with marks and a question outlines the question's candidates.
  await send(page, "make the button bigger");
  await turnEnds(page, 2);
  await page.waitForFunction(() => document.querySelector(".onapp-asking"));
  assert.deepEqual(await pinsBecome(["A", "B", "C"]), ["A", "B", "C"]);
  await keepScreenshot(page, "onapp-choose");
  // Messages from another frame or origin change nothing.
  await page.evaluate(() => {
    for (let rid = 0; rid < 30; rid++) window.postMessage({ ostrel: "chosen", plugin: "shop", data: { rid, i: 0, el: { tag: "button", id: "pay", text: "Pay" } } }, "*");
  });
  await page.waitForTimeout(300);
  assert.equal((await userAsks(page)).length, 2);
  // A tap on B on the app is the next ask.
  // (The app is loaded again at once: the click waits for no navigation.)
  await app.locator("#save").click({ noWaitAfter: true, timeout: 5000 }).catch(() => {});
  await turnEnds(page, 3);
  assert.equal((await userAsks(page))[2], 'I mean: Save [button #save "Save"]');

  // The chat's button sends the choice's selector.
  await page.locator('.build-entry[data-role="choose"]').nth(1).locator(".onapp-choices button", { hasText: "B · Save" }).click();
  await turnEnds(page, 4);
  assert.equal((await userAsks(page))[3], "I mean: Save [#save]");

  // Assumptions: amber pins; pin 102 focuses the second card's input.
  const cards = page.locator('.build-entry[data-role="assumed"] .onapp-card');
  await cards.nth(1).locator("input").waitFor();
  assert.deepEqual(await pinsBecome(["?", "?"]), ["?", "?"]);
  await pins.nth(1).click();
  await page.waitForFunction(() => document.activeElement && document.activeElement.matches(".onapp-card[data-i='1'] input"));
  assert.equal(await cards.nth(1).locator("input").inputValue(), "EUR");
  await cards.nth(0).locator("input").fill("0.1");
  await cards.nth(0).locator("button", { hasText: "Save" }).click();
  await page.locator('.build-entry[data-role="note"]', { hasText: "Changed by hand: Tax is 8% → 0.1" }).waitFor();
  assert.equal(saves.at(-1).path, "settings.js");
  assert.equal(saves.at(-1).text, 'const DEFAULTS = { taxRate: 0.1, currency: "EUR" };\n');
  await app.locator("#pay").waitFor();

  // Storyboard: six screens take no more; Build this sends them.
  await send(page, "plan a shop");
  await turnEnds(page, 5);
  const board = page.locator('.build-entry[data-role="storyboard"]');
  await board.locator(".onapp-screen").nth(5).waitFor();
  assert.equal(await board.locator(".onapp-add-screen").count(), 0);
  assert.equal(await board.locator(".onapp-screen").nth(5).locator(".onapp-add-item").count(), 0, "12 items take no more");
  assert.equal(await board.locator(".onapp-screen").first().locator(".onapp-add-item").count(), 7);
  await board.locator(".onapp-screen").first().locator('.onapp-add-item[data-kind="field"]').click();
  assert.equal(await page.locator('.build-entry[data-role="storyboard"] .onapp-screen').first().locator(".onapp-item").count(), 3);
  await board.locator(".onapp-remove-screen").nth(5).click();
  await page.locator('.build-entry[data-role="storyboard"] .onapp-add-screen').waitFor();
  await keepScreenshot(page, "onapp-storyboard");
  await page.locator('.build-entry[data-role="storyboard"] .onapp-build').click();
  await turnEnds(page, 6);
  const built = (await userAsks(page))[5].split("\n");
  assert.equal(built[0], "Build this, as drawn (5 screens):");
  assert.equal(built.length, 6);
  assert.equal(built[1], '1. "Screen 1": heading "Title 1" · button "Next" → "Screen 2" · field "field"');

  // Looks: pictures, a try, and Use this into index.html (two stylesheets).
  const tiles = page.locator('.build-entry[data-role="options"] .onapp-tile');
  await page.waitForFunction(() => [...document.querySelectorAll(".onapp-tile img")].slice(0, 2).every((i) => i.src.startsWith("data:image/png")), null, { timeout: 60000 });
  assert.equal(await tiles.nth(2).locator(".onapp-tile-note").textContent(), "that look can't be shown: no url(), @import or scripts");
  await tiles.nth(0).locator(".onapp-look").click();
  await app.locator("style[data-tessary-try]").waitFor({ state: "attached" });
  assert.equal(await app.locator("style[data-tessary-try]").textContent(), CALM);
  await keepScreenshot(page, "onapp-looks");
  // The refused look: neither tried nor written.
  const before = saves.length;
  await tiles.nth(2).locator(".onapp-use").click();
  await page.locator(".toast", { hasText: "that look can't be shown: no url(), @import or scripts" }).waitFor();
  await tiles.nth(2).locator(".onapp-look").click();
  assert.equal(saves.length, before);
  await tiles.nth(0).locator(".onapp-use").click();
  await page.locator('.build-entry[data-role="note"]', { hasText: "Look used: Calm and roomy" }).waitFor();
  assert.equal(saves.length, before + 1);
  assert.equal(saves.at(-1).path, "index.html");
  assert.ok(saves.at(-1).text.includes(
    "<style data-look>\n/* Look: Calm and roomy (chosen in Tessary) */\n" + CALM + "\n</style>\n</head>"), saves.at(-1).text);
  await app.locator("#pay").waitFor();

  // Walkthroughs: the strip, then a change that breaks it.
  await send(page, "show how paying works");
  await turnEnds(page, 7);
  const walk = page.locator('.build-entry[data-role="walk"]');
  await walk.locator(".onapp-frame").nth(2).waitFor({ timeout: 60000 });
  assert.equal(await walk.locator(".onapp-question").textContent(), "How it works: Pay the order");
  assert.equal(await walk.locator(".onapp-walk-status").textContent(), "✓ all 2 steps worked");
  // Each change of the app re-checks its walkthroughs, all but this turn's
  // (turns that asked the person check nothing).
  for (let i = 0; i < 100 && checks.length < 3; i++) await page.waitForTimeout(100);
  assert.deepEqual(checks, [[], [], ["Pay the order"]]);
  await keepScreenshot(page, "onapp-walk");
  await send(page, "make pay quieter");
  await turnEnds(page, 8);
  const broke = page.locator('.build-entry[data-role="broke"]');
  await broke.waitFor({ timeout: 90000 });
  assert.match(await broke.locator(".onapp-broke-text").textContent(), /^After the last change, Tessary did it again and it stopped at step 2 \(It says Paid\): /);
  await keepScreenshot(page, "onapp-broke");
  assert.deepEqual(checks, [[], [], ["Pay the order"], []]);
  // The page takes the report as it shows it: a report no page took comes again.
  assert.deepEqual(gets.filter((g) => g.told), [{ op: "get", id: "shop", title: "Pay the order", told: true }]);
  await broke.locator(".onapp-fix").click();
  await turnEnds(page, 9);
  assert.match((await userAsks(page))[8], /^The walkthrough "Pay the order" stopped working after the last change: step 2 \(It says Paid\) failed: .*\. Fix the app so it works again, then run walkthrough "Pay the order" again\.$/);

  // Show the problem: record, replay, tap the frame.
  await app.locator("#pay").waitFor();
  await page.waitForTimeout(800);
  await page.locator("#build-problem").click();
  await page.locator(".onapp-record-stop").waitFor();
  await app.locator("#save").click();
  await app.locator("#pay").click();
  await page.locator(".onapp-record-stop").click();
  const dialog = page.locator("dialog.onapp-problem");
  await dialog.locator(".onapp-frame").nth(2).waitFor({ timeout: 60000 });
  // Frames that are still loading move the strip under the pointer: click once they are drawn.
  await dialog.locator(".onapp-frame img").evaluateAll((imgs) =>
    Promise.all(imgs.map((i) => (i.complete ? null : new Promise((done) => { i.onload = i.onerror = done; })))));
  await dialog.locator(".onapp-frame").nth(2).click();
  await dialog.locator(".onapp-frame.onapp-chosen").nth(0).waitFor();
  assert.equal(await dialog.locator(".onapp-frame").nth(2).evaluate((f) => f.classList.contains("onapp-chosen")), true);
  await dialog.locator(".onapp-should").fill("It says Paid");
  await keepScreenshot(page, "onapp-problem");
  await dialog.locator(".onapp-problem-use").click();
  assert.deepEqual(await page.locator(".build-file").allTextContents(), ["📎 problem.jpg×"]);
  const asked = await page.locator("#build-prompt").inputValue();
  assert.ok(asked.startsWith("Something goes wrong in the app. What I did:\n1. Tap Save\n2. Tap Pay\nIt goes wrong after step 2 (Tap Pay)."), asked);
  assert.ok(asked.endsWith("What should happen: It says Paid"), asked);
  assert.equal((await userAsks(page)).length, 9, "the problem's ask is not sent");
  assert.deepEqual(errors, []);
  await page.close();
});
