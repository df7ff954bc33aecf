// Dropping a kept walkthrough from the chat, against the real program with
// the stand-in agent as Claude Code: a drop the program did not answer
// leaves the walkthrough kept, and the chat says so instead of showing it
// gone.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

const page0 = (payWorks) => '<!doctype html><html><head><meta charset="utf-8"><title>Shop</title></head><body>' +
  `<h1>Shop</h1><button id="pay"${payWorks ? " onclick=\"document.getElementById('state').textContent='Paid'\"" : ""}>Pay</button>` +
  '<p id="state">Open</p></body></html>\n';
const FILES = {
  "plugin.json": JSON.stringify({ name: "Shop", icon: "🛒", entry: "index.html", version: 2, permissions: [] }),
  "index.html": page0(true),
};
const TITLE = "Pay the order";

let program;
let browser;

before(async () => {
  const runs = [
    // 1: a walkthrough that works.
    { steps: [{ tool: "walkthrough", input: { title: TITLE, steps: [{ do: "click", selector: "#pay", say: "Tap Pay" }, { do: "check", text: "Paid", say: "It says Paid" }] } }, { text: "Paying works." }] },
    // 2: a change that breaks it.
    { steps: [{ tool: "write_file", input: { path: "index.html", content: page0(false) } }, { text: "Pay is quieter now." }] },
  ];
  program = await startProgram({ apps: { shop: FILES }, agent: { scenario: { runs } } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function send(page, words) {
  await page.locator("#build-prompt").fill(words);
  await page.locator("#build-send").click();
}

const turnEnds = (page, k) => page.locator(".build-entry", { hasText: "Done: the app is open." }).nth(k - 1).waitFor({ timeout: 60000 });
const kept = (page) => page.evaluate(async (title) => {
  const r = await fetch("/api/apps/walk", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ op: "get", id: "shop", title }) });
  return (await r.json()).ok;
}, TITLE);

test("a walkthrough's Drop whose answer was lost leaves it kept and says so, in its strip and in its break report", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#app/shop");
  await page.frameLocator('iframe.app-frame[data-app="shop"]').locator("#pay").waitFor();
  await page.locator("#appbar-build").click();

  await send(page, "show paying");
  await turnEnds(page, 1);
  const walk = page.locator('.build-entry[data-role="walk"]');
  await walk.locator(".onapp-frame").nth(2).waitFor({ timeout: 60000 });
  await send(page, "make Pay quieter");
  await turnEnds(page, 2);
  const broke = page.locator('.build-entry[data-role="broke"]');
  await broke.waitFor({ timeout: 90000 });

  // The drops are cut on their way.
  await page.route("**/api/apps/walk", (route) => {
    if (JSON.parse(route.request().postData() || "{}").op === "drop") return route.abort("connectionreset");
    return route.fallback();
  });
  const toasts = page.locator(".toast", { hasText: "No answer came from Tessary" });
  await broke.locator("button", { hasText: "Drop it" }).click();
  await toasts.first().waitFor();
  // The report is not done: it can still be fixed or dropped.
  assert.equal(await broke.locator(".onapp-fix").count(), 1);
  await walk.locator("button", { hasText: "Drop it" }).click();
  await toasts.nth(1).waitFor();
  assert.equal(await walk.locator(".onapp-frame").count(), 3);
  assert.equal(await kept(page), true);

  // Answered, the drop takes it away and the report is done.
  await page.unroute("**/api/apps/walk");
  await broke.locator("button", { hasText: "Drop it" }).click();
  await broke.locator(".onapp-fix").waitFor({ state: "detached" });
  assert.equal(await kept(page), false);
  assert.deepEqual(errors, []);
});
