// A look tried on the app beside the chat, against the real program with
// the stand-in agent as Claude Code: the app's next load ends it, so the
// next tap on its tile tries it again.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

const FILES = {
  "plugin.json": JSON.stringify({ name: "Shop", icon: "🛒", entry: "index.html", version: 2, permissions: [] }),
  "index.html": '<!doctype html><html><head><meta charset="utf-8"><title>Shop</title></head><body><h1>Shop</h1></body></html>\n',
};
const CALM = "body { background: rgb(238, 246, 240); }";

let program;
let browser;

before(async () => {
  const runs = [
    { steps: [{ tool: "options", input: { question: "Which look?", options: [{ label: "Calm", css: CALM }, { label: "Bold", css: "h1 { font-size: 48px; }" }] } }, { text: "Pick one." }] },
  ];
  program = await startProgram({ apps: { shop: FILES }, agent: { scenario: { runs } } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test("a look tried before the app loaded again is tried again by the next tap, not taken off", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#app/shop");
  const app = page.frameLocator('iframe.app-frame[data-app="shop"]');
  await app.locator("h1").waitFor();
  await page.locator("#appbar-build").click();
  await page.locator("#build-prompt").fill("make it calmer");
  await page.locator("#build-send").click();
  await page.locator(".build-entry", { hasText: "Done: the app is open." }).waitFor({ timeout: 60000 });

  const calm = page.locator('.build-entry[data-role="options"] .onapp-tile[data-i="0"]');
  // The app's background once it is `want`, or what it is after 10 s.
  const becomes = (want) => app.locator("body").evaluate((b, want) => new Promise((resolve) => {
    const from = performance.now();
    const look = () => {
      const got = getComputedStyle(b).backgroundColor;
      if (got === want || performance.now() - from > 10000) resolve(got);
      else setTimeout(look, 20);
    };
    look();
  }), want);
  const CALMED = "rgb(238, 246, 240)";
  const PLAIN = "rgba(0, 0, 0, 0)";

  await calm.locator(".onapp-look").click();
  assert.equal(await becomes(CALMED), CALMED);
  // The app loads again: its page drops the look.
  await page.evaluate(() => new Promise((resolve) => {
    const f = document.querySelector('iframe.app-frame[data-app="shop"]');
    f.addEventListener("load", resolve, { once: true });
    f.src = f.src;
  }));
  await app.locator("h1").waitFor();
  assert.equal(await becomes(PLAIN), PLAIN);
  assert.equal(await calm.evaluate((t) => t.classList.contains("onapp-trying")), false);

  // The next tap tries it again; the one after takes it off.
  await calm.locator(".onapp-look").click();
  assert.equal(await becomes(CALMED), CALMED);
  await calm.locator(".onapp-look").click();
  assert.equal(await becomes(PLAIN), PLAIN);
  assert.deepEqual(errors, []);
});
