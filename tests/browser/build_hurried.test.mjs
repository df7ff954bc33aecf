// A hurried person at the build panel, against the real program with the
// stand-in agent as Claude Code, in real chromium: an ask sent twice while
// the panel still reads the app's chat is one ask and one build.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { writeFile } from "node:fs/promises";

import { launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

const manifest = JSON.stringify({ name: "Notes", icon: "📝", entry: "index.html", version: 1, permissions: [] });

let program;
let browser;
let gates = 0;

before(async () => {
  program = await startProgram({
    apps: { notes: { "plugin.json": manifest, "index.html": "<!doctype html><title>Notes</title><h1>Notes</h1>" } },
    agent: { scenario: { steps: [{ text: "ok" }] }, file: true },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// The program's tool server may take long to answer on a loaded machine.
const next = (steps) => writeFile(program.scenarioFile, JSON.stringify({ steps, mcp_timeout: 120 }));

// The app's chat as the panel reads it is held until `release()`.
async function holdChatRead(p) {
  let arrived;
  const held = { arrived: new Promise((resolve) => (arrived = resolve)), release: () => {} };
  let armed = true;
  await p.route("**/api/apps/chat", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (!armed || "log" in body || body.op) return route.continue();
    armed = false;
    held.release = () => route.continue();
    arrived();
  });
  return held;
}

const sendTwice = [
  { name: "Send clicked twice", twice: async (p) => {
    await p.locator("#build-send").click();
    await p.locator("#build-send").click();
  } },
  { name: "Ctrl+Enter pressed twice", twice: async (p) => {
    await p.locator("#build-prompt").press("Control+Enter");
    await p.locator("#build-prompt").press("Control+Enter");
  } },
];

for (const c of sendTwice) {
  test(`an ask sent twice while the chat is read is asked once: ${c.name}`, async () => {
    const p = await browser.context.newPage();
    p.setDefaultTimeout(90000);
    const errors = [];
    p.on("pageerror", (e) => errors.push(String(e)));
    const builds = [];
    p.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/apps/build") builds.push(r);
    });
    const wait = path.join(program.dir, "gate-" + ++gates);
    await next([{ text: "Working on " + c.name + "." }, { wait_file: wait, timeout: 120 }, { text: "Done with " + c.name + "." }]);
    const held = await holdChatRead(p);
    await p.goto(program.deskURL + "#app/notes");
    await p.frameLocator('iframe.app-frame[data-app="notes"]').locator("h1").waitFor();
    if (!(await p.locator("#build-prompt").isVisible())) await p.locator("#appbar-build").click();
    await held.arrived;
    const doneNote = p.locator(".build-entry", { hasText: "Done: the app is open." });
    const doneBefore = await doneNote.count();
    const words = "add a search box " + gates;
    await p.locator("#build-prompt").fill(words);
    await c.twice(p);
    held.release();

    await p.locator('.build-entry[data-role="ai"]', { hasText: "Working on " + c.name + "." }).waitFor().catch(async (e) => {
      const shown = await p.locator(".build-entry").allTextContents();
      throw new Error(`${e.message}\nthe panel shows: ${JSON.stringify(shown.slice(-6))}\nbuild asks: ${builds.length}`);
    });
    // Both presses had gone on by the time the build answered.
    assert.equal(builds.length, 1, "build asks sent");
    await p.locator("#build-stop").waitFor({ state: "visible" });
    await writeFile(wait, "");
    await p.locator('.build-entry[data-role="ai"]', { hasText: "Done with " + c.name + "." }).waitFor();
    await doneNote.nth(doneBefore).waitFor();
    assert.equal(builds.length, 1, "build asks sent");
    const asks = await p.locator('.build-entry[data-role="user"]').allTextContents();
    assert.deepEqual(asks.filter((a) => a === words), [words]);
    assert.equal(await p.locator('.build-entry[data-role="bad"]').count(), 0);
    assert.deepEqual(errors, []);
    await p.close();
  });
}
