// An app framed in the desk that keeps its work in local storage, in
// Debian's chromium against the real program: chromium refuses the frame
// (an app's own origin under the desk's) its storage, so the desk says so
// above the app and offers the app in a tab of its own, where the same
// storage works and keeps what the person wrote.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

// A note kept in local storage; the page says whether it has storage.
const JOT = `<!doctype html><html><head><meta charset="utf-8"><title>Jot</title></head><body>
<p id="storage"></p><textarea id="note"></textarea>
<script>
let store = null;
try { store = window.localStorage; store.getItem("note"); } catch (e) { store = null; }
document.getElementById("storage").textContent = store ? "kept" : "not kept";
const note = document.getElementById("note");
if (store) note.value = store.getItem("note") || "";
note.addEventListener("input", () => { if (store) store.setItem("note", note.value); });
</script></body></html>`;
const manifest = (name) => JSON.stringify({ name, icon: "📝", entry: "index.html", version: 1, permissions: [] });
const LINE = "⚠This app can't keep its data here: the browser keeps an app framed in the desk from its storage, so what it saves would be lost.Open in its own tab";

let program;
let browser;

before(async () => {
  program = await startProgram({ apps: { jot: { "plugin.json": manifest("Jot"), "index.html": JOT } } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test("a framed app without storage: the desk says so and offers its own tab, where its storage works", async () => {
  const hosts = ["127.0.0.1", "localhost"];
  for (const host of hosts) {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    const desk = program.deskURL.replace("127.0.0.1", host);
    await page.goto(desk + "#app/jot");
    const inside = page.frameLocator('iframe.app-frame[data-app="jot"]');
    await inside.locator("#storage", { hasText: "not kept" }).waitFor();
    const line = page.locator("#app-nostore");
    await line.waitFor();
    assert.equal(await line.textContent(), LINE, host);
    await keepScreenshot(page, "app-no-storage-" + host);
    // Not over another view.
    await page.evaluate(() => (location.hash = "#apps"));
    await line.waitFor({ state: "hidden" });
    await page.evaluate(() => (location.hash = "#app/jot"));
    await line.waitFor();

    const [tab] = await Promise.all([browser.context.waitForEvent("page"), line.locator("button", { hasText: "Open in its own tab" }).click()]);
    await tab.locator("#storage", { hasText: /^kept$/ }).waitFor();
    assert.equal(new URL(tab.url()).origin, "http://jot.localhost:" + program.deskPort, host);
    assert.equal(new URL(tab.url()).pathname, "/app/jot/", host);
    await tab.locator("#note").fill("milk from " + host);
    await tab.reload();
    await tab.locator("#storage", { hasText: /^kept$/ }).waitFor();
    assert.equal(await tab.locator("#note").inputValue(), "milk from " + host, host);
    await tab.close();
    assert.deepEqual(errors, [], host);
    await page.close();
  }
});
