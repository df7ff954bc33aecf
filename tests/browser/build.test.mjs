// The desk's build panel against the real program with the stand-in agent
// as Claude Code: the person asks for an app, the steps stream into the
// page, and the new app ends up open in its frame. The screenshot is kept
// under build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Water Tracker</title>
<style>body { font: 18px/1.5 system-ui, sans-serif; margin: 32px; } b { font-size: 40px; }</style>
</head><body><h1>💧 Water Tracker</h1><p>Glasses today: <b id="count">0</b></p>
<button onclick="count.textContent = +count.textContent + 1">Add a glass</button></body></html>
`;

const MANIFEST = JSON.stringify({
  name: "Water Tracker",
  icon: "💧",
  description: "Counts the glasses of water you drink",
  entry: "index.html",
  version: 2,
  permissions: [],
});

let program;
let browser;

before(async () => {
  const scenario = {
    steps: [
      { text: "I'll make a simple water tracker." },
      { tool: "write_file", input: { path: "plugin.json", content: MANIFEST } },
      { tool: "write_file", input: { path: "index.html", content: PAGE } },
      { text: "Your water tracker is ready: tap Add a glass each time you drink.\nNext: Add a daily goal | Show a weekly chart" },
    ],
  };
  program = await startProgram({ agent: { scenario } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// The desk's New app button; when it never shows, the failure says what the
// page and the program showed instead.
async function openNewApp(page) {
  try {
    await page.locator("#new-app").click();
  } catch (e) {
    const html = await page.content().catch((err) => String(err));
    throw new Error(`${e.message}\npage at ${page.url()}:\n${html.slice(0, 3000)}\nprogram:\n${program.output().slice(-4000)}`);
  }
}

test("an ask typed into the build panel streams its steps and opens the new app", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL);
  await openNewApp(page);
  const panel = page.locator("#build-panel");
  await panel.waitFor();
  assert.equal(await page.locator("#build-head").textContent(), "New app");

  await page.locator("#build-prompt").fill("please make me a simple water tracker app");
  await page.locator("#build-send").click();

  // The person's ask, then the steps as the chat words them.
  await page.locator('.build-entry[data-role="user"]').waitFor();
  const steps = page.locator(".build-step");
  await steps.nth(1).waitFor();
  assert.deepEqual(await steps.allTextContents(), ["write_file plugin.json", "write_file index.html"]);
  await page.locator(".build-entry", { hasText: "Done: the app is open." }).waitFor();

  // The answer without its Next: line, which became buttons.
  const answers = await page.locator('.build-entry[data-role="ai"]').allTextContents();
  assert.ok(answers.some((a) => a.startsWith("Your water tracker is ready")), answers.join(" / "));
  assert.ok(!answers.join("").includes("Next:"), answers.join(" / "));
  assert.deepEqual(await page.locator(".build-next button").allTextContents(), [
    "Add a daily goal",
    "Show a weekly chart",
  ]);

  // The app is listed and open in its own frame on its own origin.
  await page.waitForFunction(() => location.hash === "#app/water-tracker");
  const frame = page.locator('iframe.app-frame[data-app="water-tracker"]');
  await frame.waitFor();
  assert.ok((await frame.getAttribute("src")).startsWith(`http://water-tracker.localhost:${program.deskPort}/app/water-tracker/`));
  const inside = page.frameLocator('iframe.app-frame[data-app="water-tracker"]');
  await inside.locator("#count").waitFor();
  assert.equal(await inside.locator("h1").textContent(), "💧 Water Tracker");
  assert.equal(await page.locator("#appbar-name").textContent(), "Water Tracker");
  assert.equal(await page.locator("#build-head").textContent(), "Change Water Tracker");
  assert.equal(await page.locator("#build-send").isVisible(), true);
  await keepScreenshot(page, "build-panel-water-tracker");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a blank ask is not sent, and the server's refusal shows in the panel", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.deskURL);
  await openNewApp(page);
  await page.locator("#build-send").click();
  await page.locator(".toast", { hasText: "Say what the app should do" }).waitFor();
  assert.equal(await page.locator(".build-entry").count(), 0);

  // Nine files are refused by the server with its own words.
  await page.evaluate(() => {
    window.fetch = ((real) => (url, opts) => {
      if (url === "/api/apps/build") {
        const body = JSON.parse(opts.body);
        body.attachments = Array.from({ length: 9 }, () => ({ name: "a.png", mime: "image/png", data: "AAAA" }));
        opts = { ...opts, body: JSON.stringify(body) };
      }
      return real(url, opts);
    })(window.fetch);
  });
  await page.locator("#build-prompt").fill("a timer");
  await page.locator("#build-send").click();
  await page.locator('.build-entry[data-role="bad"]', { hasText: "at most 8 files with one ask" }).waitFor();
  assert.equal(await page.locator("#build-send").isVisible(), true);
  await page.close();
});
