// The code view against the real program in real chromium: an app's Code
// tab (reach, roles, summaries from the stand-in agent, a file with its
// outline, find and highlighting, a hand edit that reloads the app, a
// syntax failure beside the editor, the settings form, Changes with hunks,
// a console error found by the look and undone, a pick in the running app)
// and a component's read-only view from the Components view. Screenshots
// are kept under build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { mkdir, readFile, writeFile } from "node:fs/promises";

import { holdAnswer, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Shop</title><script src="app.js"></script></head>
<body>
<h1 id="title">Shop</h1>
<button id="buy" class="big-button">Buy now</button>
<p id="out">ready</p>
</body></html>
`;
const SCRIPT = `const SETTINGS = {
  taxRate: 0.08, // the tax on every order
  title: "Shop",
  showPrices: true,
};
const API = "https://API.Prices.test/v1";

function total(n) {
  return n * (1 + SETTINGS.taxRate);
}

class Cart {}
`;
const FILES = {
  "plugin.json": JSON.stringify({ name: "Shop", icon: "🛒", entry: "index.html", permissions: ["storage"] }),
  "index.html": PAGE,
  "app.js": SCRIPT,
  "main.py": "import os\nKEY = os.environ.get('SHOP_KEY')\n",
  "long.js": "// long\n" + "const x = 1;\n".repeat(23077),
  "notes.txt": "n".repeat(700000),
};
const SUMMARIES = {
  "plugin.json": "Names the shop and its icon.",
  "index.html": "Shows the shop's page with its Buy button.",
  "app.js": "Works out the total with tax.",
  "main.py": "Reads the shop's key.",
  "long.js": "Holds many numbers.",
  "notes.txt": "Notes.",
};

// An app whose page logs an error when its limit is set too high.
const GAUGE_SCRIPT = (limit) => `const SETTINGS = {
  limit: ${limit}, // the highest reading
  label: "Gauge",
};
if (SETTINGS.limit > 10) console.error("limit too high");
`;
const GAUGE = {
  "plugin.json": JSON.stringify({ name: "Gauge", entry: "index.html" }),
  "index.html": '<!doctype html>\n<html><head><meta charset="utf-8"><script src="app.js"></script></head><body><p id="g">gauge</p></body></html>\n',
  "app.js": GAUGE_SCRIPT(5),
  "steps.txt": "one\r\ntwo\r\nthree\r\n",
};

let program;
let browser;

before(async () => {
  program = await startProgram({
    apps: {
      shop: FILES,
      till: { "plugin.json": JSON.stringify({ name: "Till", entry: "index.html" }), "index.html": "<p>till</p>\n" },
      gauge: GAUGE,
      dial: { "plugin.json": JSON.stringify({ name: "Dial", entry: "index.html" }), "index.html": "<p>dial</p>\n", "dial.js": "let step = 1;\n" },
    },
    agent: { scenario: { oneshot: { text: "Here:\n" + JSON.stringify(SUMMARIES) + "\nDone." } } },
  });
  // A component library with one component.
  const comp = path.join(program.data, "components", "tools", "feed");
  await mkdir(path.join(comp, "tests"), { recursive: true });
  await writeFile(path.join(comp, "component.json"), JSON.stringify({ name: "Feed", version: "1.0.0", offers: ["read_feed"] }));
  await writeFile(path.join(comp, "__init__.py"), "def read_feed(url):\n    return url\n");
  await writeFile(path.join(comp, "tests", "test_feed.py"), "import unittest\n");
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const host = (page) => page.locator("#build-code");

async function openCode(page) {
  await page.goto(program.deskURL + "#app/shop");
  await page.frameLocator('iframe.app-frame[data-app="shop"]').locator("#buy").waitFor();
  await page.locator("#appbar-code").click();
  await host(page).locator(".code-reach").waitFor();
}

// A new page on an app's Code tab, with the page's errors gathered.
async function codeViewOf(app) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#app/" + app);
  await page.locator("#appbar-code").click();
  const view = host(page);
  await view.locator(".code-reach").waitFor();
  return { page, view, errors };
}

async function openFile(page, file) {
  await host(page).locator(`.code-file[data-path="${file}"]`).click();
  await host(page).locator(".code-file-head b", { hasText: file }).waitFor();
}

// Opens the shown file's editor with the cursor at its end; gives the editor.
async function editAtEnd(page) {
  const view = host(page);
  await view.locator(".code-edit").click();
  const editor = view.locator(".cm-content");
  await editor.waitFor();
  await editor.click();
  await page.keyboard.press("Control+End");
  return editor;
}

async function selectRows(page, scope, first, last) {
  await page.evaluate(({ scope, first, last }) => {
    const rows = document.querySelectorAll(scope + " .code-line");
    const r = document.createRange();
    r.setStart(rows[first - 1].lastChild, 0);
    r.setEnd(rows[last - 1].lastChild, 1);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(r);
    rows[last - 1].dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
  }, { scope, first, last });
}

test("an app's Code tab: reach, parts, summaries, a file, an edit, settings, changes and a pick", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await openCode(page);
  const view = host(page);

  // The reach card and the parts by role.
  const reach = view.locator(".code-reach");
  await assert.doesNotReject(reach.locator("a.code-host-link", { hasText: "api.prices.test" }).waitFor());
  assert.match(await reach.textContent(), /Permissions: storage/);
  assert.match(await reach.textContent(), /Environment variables: SHOP_KEY/);
  assert.match(await reach.textContent(), /It has a Python backend\./);
  const roles = await view.locator(".code-role").allTextContents();
  assert.deepEqual(roles, ["Manifest", "Screens", "Logic", "Backend", "Notes"]);
  assert.deepEqual(await view.locator(".code-file-path").allTextContents(),
    ["plugin.json", "index.html", "app.js", "long.js", "main.py", "notes.txt"]);
  await keepScreenshot(page, "code-view-overview");

  // Summaries from the stand-in agent.
  await view.locator(".code-summarize").click();
  await view.locator(".code-file-summary", { hasText: "Works out the total with tax." }).waitFor({ timeout: 60000 });
  assert.equal(await view.locator(".code-summarize").count(), 0);

  // The host link opens its file at its line.
  await view.locator("a.code-host-link").click();
  await view.locator(".code-line.code-at", { hasText: "API.Prices.test" }).waitFor();
  assert.equal(await view.locator(".code-line.code-at .code-n").textContent(), "6");

  // A file: outline, find, highlighting.
  await view.locator(".code-back").click();
  await openFile(page, "app.js");
  assert.deepEqual(await view.locator(".code-outline-entry").allTextContents(), ["SETTINGS", "total", "Cart"]);
  await view.locator(".code-lines.code-highlighted").waitFor();
  await view.locator(".code-find").fill("settings");
  assert.equal(await view.locator(".code-line.code-found").count(), 2);
  await view.locator(".code-find").press("Enter");
  await view.locator(".code-line.code-at", { hasText: "const SETTINGS" }).waitFor();
  await keepScreenshot(page, "code-view-file");

  // Selected lines go to the top of the Build box, or to the Discuss box.
  await selectRows(page, "#build-code", 2, 3);
  const selection = view.locator(".code-selection", { hasText: "Lines 2–3" });
  await selection.waitFor();
  assert.deepEqual(await selection.locator("button").allTextContents(), ["Discuss", "Change with AI"]);
  await selection.locator("button", { hasText: "Change with AI" }).click();
  assert.equal(await page.locator("#build-panel").getAttribute("data-mode"), "build");
  assert.equal(await page.locator("#build-prompt").inputValue(),
    "`app.js` lines 2–3:\n```\n  taxRate: 0.08, // the tax on every order\n  title: \"Shop\",\n```\n");
  await page.locator("#build-prompt").fill("");
  await page.locator("#build-modes [data-mode=code]").click();
  await view.locator(".code-file-head b", { hasText: "app.js" }).waitFor();

  // A long file is shown plain; one answered cut has a note and no Edit.
  await view.locator(".code-back").click();
  await openFile(page, "long.js");
  await view.locator(".code-line").first().waitFor();
  assert.equal(await view.locator(".code-lines.code-highlighted").count(), 0);
  assert.equal(await view.locator(".code-edit").count(), 1);
  await view.locator(".code-back").click();
  await openFile(page, "notes.txt");
  await view.locator(".code-cut").waitFor();
  assert.equal(await view.locator(".code-edit").count(), 0);

  // A hand edit of the page: the frame reloads with it.
  await view.locator(".code-back").click();
  await openFile(page, "index.html");
  const editor = await editAtEnd(page);
  await page.keyboard.type('<p id="added">added by hand</p>\n');
  await view.locator(".code-save").click();
  await page.frameLocator('iframe.app-frame[data-app="shop"]').locator("#added").waitFor({ timeout: 60000 });
  await page.locator(".toast", { hasText: /Saved/ }).first().waitFor({ timeout: 60000 });
  await keepScreenshot(page, "code-view-saved");

  // A syntax failure in a script is shown beside the editor; nothing is sent.
  await view.locator("button", { hasText: "Cancel" }).click();
  await view.locator(".code-back").click();
  await openFile(page, "app.js");
  await editAtEnd(page);
  let saves = 0;
  page.on("request", (r) => {
    if (r.url().endsWith("/api/apps/code") && JSON.parse(r.postData() || "{}").op === "save") saves++;
  });
  await page.keyboard.type("function (");
  await view.locator(".code-save").click();
  await view.locator(".code-problem", { hasText: "This does not parse" }).waitFor();
  assert.equal(saves, 0);
  await keepScreenshot(page, "code-view-syntax");
  await view.locator("button", { hasText: "Cancel" }).click();
  await page.locator("#ask-text", { hasText: "Drop your unsaved changes?" }).waitFor();
  await page.locator('#ask button[value="yes"]').click();
  await view.locator(".code-lines").waitFor();

  // The settings card and form.
  await page.locator("#build-modes [data-mode=code]").click();
  await view.locator(".code-tab[data-view=overview]").click();
  const card = view.locator(".code-settings");
  await card.waitFor();
  assert.match(await card.textContent(), /SETTINGS in app\.js: 3 values/);
  await card.locator("button").click();
  const form = view.locator(".code-settings-form");
  assert.deepEqual(await form.locator(".code-setting > span").allTextContents(), ["tax rate", "title", "show prices"]);
  assert.equal(await form.locator(".code-setting small").first().textContent(), "the tax on every order");
  await form.locator("button[type=submit]").click();
  await page.locator(".toast", { hasText: "Nothing changed." }).waitFor();
  await form.locator('input[type="number"]').fill("0.2");
  await form.locator("button[type=submit]").click();
  await page.locator(".toast", { hasText: "1 value changed." }).waitFor({ timeout: 60000 });
  await view.locator(".code-reach").waitFor();

  // Changes: the newest version against the present files has the tax.
  await view.locator(".code-tab[data-view=changes]").click();
  await view.locator(".code-version").first().click();
  const hunk = view.locator(".code-diff-box", { hasText: "app.js" });
  await hunk.waitFor();
  assert.deepEqual(await hunk.locator(".code-d-del, .code-d-add").allTextContents(), ["-  taxRate: 0.08, // the tax on every order", "+  taxRate: 0.2, // the tax on every order"]);
  assert.match(await hunk.locator(".code-hunk-head").first().textContent(), /at line 1/);
  await keepScreenshot(page, "code-view-changes");

  // A console error after a save is told, and Undo takes the save back.
  await view.locator(".code-tab[data-view=overview]").click();
  await openFile(page, "index.html");
  await editAtEnd(page);
  await page.keyboard.type('<script>console.error("broken thing")</script>\n');
  await view.locator(".code-save").click();
  const problem = view.locator(".code-problem");
  await problem.locator("li", { hasText: "broken thing" }).waitFor({ timeout: 90000 });
  await keepScreenshot(page, "code-view-look-errors");
  await problem.locator("button", { hasText: "Undo the save" }).click();
  await view.locator(".code-line").first().waitFor();
  assert.equal(await view.locator(".code-line", { hasText: "broken thing" }).count(), 0);

  // A pick in the running app opens the line that makes it.
  await page.locator('iframe.app-frame[data-app="shop"][data-loaded="1"]').waitFor({ state: "attached" });
  await view.locator(".code-pick").click();
  await page.locator("#code-pick-hint").waitFor();
  await page.frameLocator('iframe.app-frame[data-app="shop"]').locator("#buy").click();
  await view.locator(".code-line.code-at", { hasText: 'id="buy"' }).waitFor();
  assert.equal(await view.locator(".code-file-head b").textContent(), "index.html");
  await keepScreenshot(page, "code-view-pick");

  assert.deepEqual(errors, []);
  await page.close();
});

// "Undo the save" whose answer was lost, pressed again: it takes back that
// save only, never the change before it as well.
test("Undo the save pressed again after its answer was lost", async () => {
  const { page, view, errors } = await codeViewOf("till");
  await openFile(page, "index.html");
  const editor = await editAtEnd(page);
  await page.keyboard.type("kept by the first save\n");
  await view.locator(".code-save").click();
  await page.locator(".toast", { hasText: /Saved/ }).first().waitFor({ timeout: 60000 });
  await editor.click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type('<script>console.error("till broke")</script>\n');
  await view.locator(".code-save").click();
  const problem = view.locator(".code-problem");
  await problem.locator("li", { hasText: "till broke" }).waitFor({ timeout: 90000 });
  // The program undoes the save; its answer never reaches the page.
  let lost = 0;
  await page.route("**/api/apps/revert", async (route) => {
    if (lost++) return route.continue();
    await route.fetch();
    await route.abort("connectionreset");
  });
  const file = path.join(program.appsDir, "till", "index.html");
  const undo = problem.locator("button", { hasText: "Undo the save" });
  await undo.click();
  await page.locator(".toast").filter({ hasNotText: /Saved/ }).first().waitFor();
  assert.equal(await readFile(file, "utf8"), "<p>till</p>\nkept by the first save\n");
  await undo.click();
  await page.locator(".toast", { hasText: "That save is undone already." }).waitFor();
  assert.equal(await readFile(file, "utf8"), "<p>till</p>\nkept by the first save\n");
  assert.deepEqual(errors, []);
  await page.close();
});

// The settings form stays after a save whose look found errors: the next
// save starts from that save, not from the file as first opened.
test("the settings form saved again after its save's look found errors", async () => {
  const { page, view, errors } = await codeViewOf("gauge");
  await view.locator(".code-settings button").click();
  const form = view.locator(".code-settings-form");
  await form.locator('input[type="number"]').fill("20");
  await form.locator("button[type=submit]").click();
  await view.locator(".code-problem li", { hasText: "limit too high" }).waitFor({ timeout: 90000 });
  const file = path.join(program.appsDir, "gauge", "app.js");
  assert.equal(await readFile(file, "utf8"), GAUGE_SCRIPT(20));
  await form.locator('input[type="number"]').fill("8");
  await form.locator("button[type=submit]").click();
  await page.locator(".toast", { hasText: "1 value changed." }).waitFor({ timeout: 90000 });
  assert.equal(await readFile(file, "utf8"), GAUGE_SCRIPT(8));
  assert.deepEqual(errors, []);
  await page.close();
});

// The editor reads every line break as its own: a file written with CR LF
// is saved with CR LF, and one left as it was is not a change to drop.
test("a hand edit of a file with CR LF line breaks keeps them", async () => {
  const { page, view, errors } = await codeViewOf("gauge");
  await openFile(page, "steps.txt");
  await editAtEnd(page);
  await view.locator("button", { hasText: "Cancel" }).click();
  await view.locator(".code-lines").waitFor();
  assert.equal(await page.locator("#ask-text", { hasText: "Drop your unsaved changes?" }).isVisible(), false);
  await editAtEnd(page);
  await page.keyboard.type("four\n");
  await view.locator(".code-save").click();
  await page.locator(".toast", { hasText: /Saved/ }).first().waitFor({ timeout: 90000 });
  const file = path.join(program.appsDir, "gauge", "steps.txt");
  assert.equal(await readFile(file, "utf8"), "one\r\ntwo\r\nthree\r\nfour\r\n");
  assert.deepEqual(errors, []);
  await page.close();
});

// Two kept versions chosen one after the other: the first one's diff,
// answered late, is not drawn under the second.
test("Changes: a version's diff answered after the next one chosen is not drawn", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#app/dial");
  // Two saves, each keeping the version before it.
  await page.evaluate(async () => {
    const code = async (body) => (await fetch("/api/apps/code", { method: "POST", body: JSON.stringify({ id: "dial", ...body }) })).json();
    for (const step of [2, 3]) {
      const f = await code({ op: "file", path: "dial.js" });
      const a = await code({ op: "save", path: "dial.js", text: `let step = ${step};\n`, hash: f.hash });
      if (!a.ok) throw new Error(a.error);
    }
  });
  await page.locator("#appbar-code").click();
  const view = host(page);
  await view.locator(".code-reach").waitFor();
  await view.locator(".code-tab[data-view=changes]").click();
  const versions = view.locator(".code-version");
  await versions.nth(1).waitFor();
  const isDiff = (r) => JSON.parse(r.postData() || "{}").op === "diff";
  const late = await holdAnswer(page, "**/api/apps/code", isDiff);
  // The older version (its change made step 2), then the newer (step 3).
  await versions.nth(1).click();
  await late.kept;
  await versions.nth(0).click();
  const added = view.locator(".code-diff-box .code-d-add");
  await added.filter({ hasText: "let step = 3;" }).waitFor();
  await late.release();
  assert.deepEqual(await added.allTextContents(), ["+let step = 3;"]);
  assert.equal(await versions.nth(0).getAttribute("aria-pressed"), "true");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a component's view reads only: no Changes, pick, Edit or settings card", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#components");
  await page.locator(".code-component-open[data-comp=feed]").click();
  const dialog = page.locator("#code-dialog");
  await dialog.locator(".code-reach").waitFor();
  assert.equal(await dialog.locator(".code-tab[data-view=changes]").count(), 0);
  assert.equal(await dialog.locator(".code-pick").count(), 0);
  assert.equal(await dialog.locator(".code-settings").count(), 0);
  assert.match(await dialog.locator(".code-component").textContent(), /Offers: read_feed/);
  assert.deepEqual(await dialog.locator(".code-file-path").allTextContents(), ["component.json", "__init__.py", "tests/test_feed.py"]);
  await dialog.locator('.code-file[data-path="__init__.py"]').click();
  await dialog.locator(".code-line").first().waitFor();
  assert.equal(await dialog.locator(".code-edit").count(), 0);
  await selectRows(page, "#code-dialog", 1, 2);
  assert.equal(await dialog.locator(".code-selection").isHidden(), true);
  await keepScreenshot(page, "code-view-component");
  await dialog.locator(".code-close").click();
  assert.equal(await dialog.evaluate((d) => d.open), false);
  assert.deepEqual(errors, []);
  await page.close();
});
