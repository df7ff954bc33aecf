// What a space's drawing shows of its apps without opening them, in
// Debian's chromium against the real program: a card's line and amber due
// words from the app's "_glance", a card that needs the person for its
// unread inbox replies, and an arrow labelled with the items that moved
// this week from the apps' "_flow". Screenshots are kept under
// build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { deskOnly, holdAnswer, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

let program;
let browser;

const manifest = (name, icon) => ({ "plugin.json": JSON.stringify({ name, icon }), "index.html": "<p>" + name });

function today() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

async function put(file, value) {
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, JSON.stringify(value));
}

// A second space, whose app no card of the first shows.
const YARD = { id: "yard", name: "Yard", groups: [{ id: "g1", name: "Outside", ids: ["garden"] }] };

before(async () => {
  program = await startProgram({
    apps: { list: manifest("List", "📝"), recipes: manifest("Recipes", "🍲"), mail: manifest("Mail", "✉"), garden: manifest("Garden", "🌱") },
  });
  const kv = (id) => path.join(program.appsDir, id, "data", "kv.json");
  await put(kv("garden"), { _glance: { text: "water today" } });
  await put(kv("list"), { _glance: { text: "3 to buy", due: [Date.now() - 60000, Date.now() + 86400000], dueText: "{n} overdue" } });
  // Kept as JSON text, as a page without the kit may keep it.
  await put(kv("recipes"), { _flow: JSON.stringify({ list: { what: "onions", in: { [today()]: 5 } } }) });
  const box = path.join(program.data, "inboxes", "mail");
  await put(path.join(box, "owner.json"), { iid: "abcdefghijklmnopqrst" });
  await put(path.join(box, "items.json"), [{ seq: 1 }, { seq: 2 }, { seq: 3 }]);
  await put(path.join(box, "meta.json"), { seen: 1 });
  const space = {
    id: "home",
    name: "Home",
    groups: [{ id: "g1", name: "Kitchen", ids: ["list", "recipes", "mail"] }],
    canvas: { links: [{ id: "l1", from: "list", to: "recipes", label: "ingredients" }] },
  };
  await writeFile(path.join(program.data, "desk_prefs.json"),
    JSON.stringify({ "desk:spaces": { v: 1, current: "home", spaces: [space, YARD] }, "desk:spaces:rev": 1 }));
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

describe("glances on a space's drawing", { timeout: 300000 }, () => {
  test("cards and arrows say what the apps would say", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#space/home");
    const list = page.locator('.space-card[data-key="list"]');
    await list.locator(".space-card-line").waitFor();
    assert.equal(await list.locator(".space-card-line").textContent(), "3 to buy");
    assert.equal(await list.locator(".space-card-due").textContent(), "1 overdue");
    assert.equal(await list.getAttribute("data-reason"), "1 overdue");
    const mail = page.locator('.space-card[data-key="mail"]');
    assert.match(await mail.getAttribute("class"), /space-attention/);
    assert.equal(await mail.getAttribute("data-reason"), "2 new");
    assert.equal(await page.locator('.space-card[data-key="recipes"].space-attention').count(), 0);
    assert.equal(await page.locator('.space-link-label[data-link="l1"]').evaluate((e) => e.firstChild.textContent),
      "ingredients · 5 onions this week");
    await keepScreenshot(page, "space-glances");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("glances read for a space left meanwhile leave the next space's cards as they are", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    // The page's timers run on a clock the test moves.
    await page.clock.install();
    await page.goto(program.deskURL + "#space/home");
    await page.locator('.space-card[data-key="list"] .space-card-line').waitFor();
    // The drawing's next look at its glances, which finds a new line, is
    // answered after the person has gone to another space.
    await put(path.join(program.appsDir, "list", "data", "kv.json"), { _glance: { text: "4 to buy" } });
    const late = await holdAnswer(page, "**/api/apps/glances", (r) => ((r.postDataJSON() || {}).IDs || []).includes("list"));
    await page.clock.runFor(31000);
    await late.kept;
    await page.locator("#space-pick").selectOption("yard");
    const garden = page.locator('.space-card[data-key="garden"] .space-card-line');
    await garden.waitFor();
    await late.release();
    assert.equal(await garden.count(), 1);
    assert.equal(await garden.textContent(), "water today");
    assert.deepEqual(errors, []);
    await page.close();
  });
});
