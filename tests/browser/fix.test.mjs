// The Fix Tessary page against the real program, with the stand-in agent
// calling the repair tools: an ask streams, its changes appear with
// Approve and Undo, ✦ from another page names that page, and an app that
// logged an error shows the trouble line. Screenshots are kept under
// build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { holdAsk, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { programFolder, request, startProgram } from "./support/program.mjs";

let program;
let browser;
const scratch = programFolder();
const agentLog = path.join(scratch, "agent.log");

before(async () => {
  const scenario = {
    log: agentLog,
    steps: [
      { tool: "health", input: {} },
      { tool: "propose_data_change", input: { app: "notes", path: "data/notes.json", content: "new", why: "the typo" } },
      { tool: "app_edit_file", input: { app: "notes", path: "index.html", old: "notes", new: "Notes" } },
      { text: "Fixed the page (c2); c1 waits for your yes." },
    ],
  };
  program = await startProgram({
    dir: scratch,
    apps: { notes: { "plugin.json": JSON.stringify({ name: "Notes" }), "index.html": "<p>notes</p>" } },
    agent: { scenario },
  });
  fs.mkdirSync(path.join(program.appsDir, "notes", "data"), { recursive: true });
  fs.writeFileSync(path.join(program.appsDir, "notes", "data", "notes.json"), "old");
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test("an ask repairs through the journal, with Approve and Undo beside the chat", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#repair");
  const fix = page.locator("#fix");
  await fix.locator(".fix-prompt").waitFor();
  assert.equal(await fix.locator(".fix-h").textContent(), "Fix Tessary");
  await fix.locator(".fix-findings .fix-none").waitFor();
  assert.equal(await fix.locator(".fix-findings .fix-none").textContent(), "Nothing looks wrong.");
  assert.equal(await fix.locator(".fix-changes .fix-none").textContent(), "No changes yet.");

  await fix.locator(".fix-prompt").fill("the notes page looks broken");
  await fix.locator(".fix-files-input").setInputFiles({ name: "what-i-see.txt", mimeType: "text/plain", buffer: Buffer.from("blank page") });
  await fix.locator(".fix-file").waitFor();
  await fix.locator(".fix-send").click();
  await page.waitForFunction(() => {
    const e = document.querySelector('#fix .build-entry[data-role="ai"]');
    return e && e.textContent.includes("c1 waits for your yes");
  });
  await page.waitForFunction(() => !document.querySelector("#fix .fix-send").disabled);
  assert.equal(await fix.locator('.build-entry[data-role="user"]').first().textContent(),
    "the notes page looks broken\n\n📎 what-i-see.txt");
  assert.equal(await fix.locator(".fix-file").count(), 0);
  const start = fs.readFileSync(agentLog, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
    .find((e) => e.event === "start");
  assert.match(start.prompt, /The person says:\n\nthe notes page looks broken/);
  assert.match(start.prompt, /what-i-see\.txt/);
  assert.doesNotMatch(start.prompt, /The person is on the/);
  const steps = await fix.locator('.build-entry[data-role="steps"] li').allTextContents();
  assert.deepEqual(steps, ["health", "propose_data_change data/notes.json", "app_edit_file index.html"]);

  // Newest first: the code fix with Undo, the data change with Approve.
  await page.waitForFunction(() => document.querySelectorAll("#fix .fix-change").length === 2);
  const ids = await fix.locator(".fix-change-id").allTextContents();
  assert.deepEqual(ids, ["c2", "c1"]);
  const c1 = fix.locator('.fix-change[data-id="c1"]');
  assert.equal(await c1.locator(".fix-change-state").textContent(), "waits for a yes");
  assert.match(await c1.locator(".fix-change-title").textContent(), /Change Notes's saved data, data\/notes.json: the typo/);
  await keepScreenshot(page, "fix-waiting");

  await c1.locator(".fix-approve").click();
  await c1.locator(".fix-undo").waitFor();
  assert.equal(fs.readFileSync(path.join(program.appsDir, "notes", "data", "notes.json"), "utf8"), "new");
  const c2 = fix.locator('.fix-change[data-id="c2"]');
  await c2.locator(".fix-undo").click();
  await c2.locator(".fix-change-state").waitFor();
  assert.equal(await c2.locator(".fix-change-state").textContent(), "undone");
  assert.equal(fs.readFileSync(path.join(program.appsDir, "notes", "index.html"), "utf8"), "<p>notes</p>");
  await keepScreenshot(page, "fix-done");

  // The chat is kept: a new page shows it again.
  const again = await browser.context.newPage();
  await again.goto(program.deskURL + "#repair");
  await again.waitForFunction(() => {
    const e = document.querySelector('#fix .build-entry[data-role="ai"]');
    return e && e.textContent.includes("c1 waits");
  });
  await again.close();
  assert.deepEqual(errors, []);
  await page.close();
});

test("✦ on another page asks from there, and an app's errors show its trouble line", async () => {
  const page = await browser.context.newPage();
  await page.goto(program.deskURL + "#services");
  const star = page.locator('main > .view[data-view="services"] .fix-star');
  await star.click();
  await page.waitForFunction(() => location.hash === "#repair/services");
  await page.locator("#fix .fix-from").waitFor({ state: "visible" });
  assert.equal(await page.locator("#fix .fix-from").textContent(), "Asking from: services");

  const host = "notes.localhost:" + program.deskPort;
  const logged = await request(program.deskPort, "/bridge/notes/log", {
    method: "POST",
    host,
    headers: { origin: "http://" + host, "content-type": "application/json" },
    body: JSON.stringify({ level: "error", message: "Uncaught TypeError: x is undefined" }),
  });
  assert.equal(logged.status, 200);
  await page.goto(program.deskURL + "#app/notes");
  const line = page.locator("#app-trouble");
  await line.waitFor({ state: "visible" });
  assert.equal(await line.locator(".trouble-words").textContent(), "1 error in this app lately.");
  await keepScreenshot(page, "fix-trouble");
  // Fix it opens the app's own Build with the log lines in the ask.
  await line.locator(".trouble-fix").click();
  await page.waitForFunction(() => document.querySelector("#build-prompt").value.includes("Uncaught TypeError"));
  assert.match(await page.locator("#build-prompt").inputValue(), /^This app reported errors\. The log lines around the last one:\n\n.*notes\/error Uncaught TypeError: x is undefined\n\nFind the cause and fix it\.$/s);
  await line.locator(".trouble-dismiss").click();
  await line.waitFor({ state: "hidden" });
  await page.close();
});

// The changes drawn again (the page shown anew) while an Approve is on its
// way: the row drawn now offers neither Approve nor Decline until it ends.
test("a change whose Approve is on its way when the changes are drawn again is not offered again", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#repair");
  const fix = page.locator("#fix");
  await fix.locator(".fix-prompt").fill("the notes data looks wrong again");
  await fix.locator(".fix-send").click();
  const waiting = fix.locator('.fix-change[data-state="waiting"]');
  await waiting.waitFor();
  await page.waitForFunction(() => !document.querySelector("#fix .fix-send").disabled);
  const id = await waiting.getAttribute("data-id");
  const row = fix.locator(`.fix-change[data-id="${id}"]`);
  const approving = await holdAsk(page, "**/api/apps/doctor_approve");
  await row.locator(".fix-approve").click();
  await approving.held;
  // Away and back: the changes are read and drawn anew.
  await row.evaluate((n) => (n.dataset.before = "1"));
  await page.evaluate(() => (location.hash = "#all"));
  await page.evaluate(() => (location.hash = "#repair"));
  await fix.locator(`.fix-change[data-id="${id}"]:not([data-before])`).waitFor();
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator(".fix-approve:not([disabled]), .fix-decline:not([disabled])").count(), 0,
    "the row drawn again offered Approve and Decline while its Approve was on its way");
  await approving.release();
  await row.locator(".fix-undo").waitFor();
  const changes = JSON.parse(fs.readFileSync(path.join(program.data, "desk-doctor", "changes.json"), "utf8"));
  const c = changes.find((x) => x.id === id);
  assert.ok(c && !c.waiting && !c.declined && !c.undone, JSON.stringify(c));
  assert.deepEqual(errors, []);
  await page.close();
});
