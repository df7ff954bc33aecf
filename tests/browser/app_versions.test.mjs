// The build panel's Undo and Versions against the real program with the
// stand-in agent: Undo after a change puts the app's files back, the kept
// versions are listed with their times, Restore puts an older one back and
// the list is drawn again from the answer, a hurried press acts once and
// stays on its row, nothing is put back while a build of the app runs, and
// a change sent again after its answer was lost acts once.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { countActs, doubleClickActsOnce, loseNextAnswer, pressAcrossRedraw } from "./support/hurried.mjs";
import { deskOp, startProgram } from "./support/program.mjs";

const pageOf = (words) => `<!doctype html><title>${words}</title><h1 id="words">${words}</h1>`;
const manifest = (name) => JSON.stringify({ name, entry: "index.html", version: 1, permissions: [] });
const IDS = ["notes", "diary", "todo", "recipes", "journal", "lost-closed", "lost-open", "lost-restore", "tabs", "overtaken"];

let program;
let browser;

before(async () => {
  program = await startProgram({
    apps: Object.fromEntries(IDS.map((id) => [id, { "plugin.json": manifest(id), "index.html": pageOf(id + " now") }])),
    agent: { scenario: { steps: [{ text: "ok" }] }, file: true },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const historyOf = (id) => path.join(program.data, "desk-apps-history", id);
const pageFile = (id) => readFile(path.join(program.appsDir, id, "index.html"), "utf8");

// A kept version of `id` named `stamp` whose page says `words`, as the
// program lays one down.
async function keep(id, stamp, words) {
  const dir = path.join(historyOf(id), stamp);
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, "plugin.json"), manifest(id));
  await writeFile(path.join(dir, "index.html"), pageOf(words));
}

// The agent's next build: it waits for `gate` when one is given, then
// writes the page with `words`.
function nextBuild(words, gate = "") {
  const steps = [{ text: "Working on it." }];
  if (gate) steps.push({ wait_file: gate, timeout: 60 });
  steps.push({ tool: "write_file", input: { path: "index.html", content: pageOf(words) } }, { text: "Changed." });
  return writeFile(program.scenarioFile, JSON.stringify({ steps }));
}

async function openPanel(id) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(90000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  await page.goto(program.deskURL + "#app/" + id);
  await page.frameLocator(`iframe.app-frame[data-app="${id}"]`).locator("#words").waitFor();
  await page.locator("#appbar-build").click();
  await page.locator("#build-undo").waitFor();
  return { page, errors };
}

const toast = (page, text) => page.locator(".toast", { hasText: text });
const frameSays = (page, id, words) => page.frameLocator(`iframe.app-frame[data-app="${id}"]`).locator("#words", { hasText: words }).waitFor();
const rows = (page) => page.locator("#build-version-list .build-version");
const rowAt = (page, at) => page.locator(`#build-version-list .build-version[data-at="${at}"]`);
const shownAts = (page) => rows(page).evaluateAll((list) => list.map((r) => r.dataset.at));

async function openVersions(page, n) {
  await page.locator("#build-versions-button").click();
  await page.locator("#build-versions").waitFor();
  await rows(page).nth(n - 1).waitFor();
}

test("Undo after a change puts the app's files back; with no version kept it says so in the program's words", async () => {
  const { page, errors } = await openPanel("notes");
  await nextBuild("notes changed");
  await page.locator("#build-prompt").fill("change the heading");
  await page.locator("#build-send").click();
  await page.locator('.build-entry[data-role="note"]', { hasText: "Done: the app is open." }).waitFor();
  assert.equal(await pageFile("notes"), pageOf("notes changed"));
  await frameSays(page, "notes", "notes changed");

  await page.locator("#build-undo").click();
  await toast(page, "Undone: the app is as it was before its last change.").waitFor();
  assert.equal(await pageFile("notes"), pageOf("notes now"));
  // The frame shows the app as it is back.
  await frameSays(page, "notes", "notes now");
  assert.equal(await page.locator("#build-undo").isEnabled(), true);

  // The build kept one version and the Undo used it up.
  await page.locator("#build-undo").click();
  await toast(page, "there is no earlier version to go back to").waitFor();
  assert.equal(await pageFile("notes"), pageOf("notes now"));
  await page.locator("#build-versions-button").click();
  await page.locator("#build-version-list .build-versions-none", { hasText: "No kept versions yet." }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("the kept versions are listed newest first with their times; Restore puts an older one back and the list is drawn from the answer", async () => {
  await keep("diary", "20250314T091502.123", "diary in March");
  await keep("diary", "20250601T120000.000", "diary in June");
  const { page, errors } = await openPanel("diary");
  await openVersions(page, 2);
  assert.deepEqual(await shownAts(page), ["20250601T120000.000", "20250314T091502.123"]);
  const times = page.locator("#build-version-list .build-version-when");
  assert.deepEqual(await times.evaluateAll((list) => list.map((x) => x.dateTime)), ["2025-06-01T12:00:00.000Z", "2025-03-14T09:15:02.123Z"]);
  // As the desk shows times: the date, then the time to the minute.
  const texts = await times.allTextContents();
  assert.match(texts[0], /^Jun 1, 2025, \d{1,2}:\d{2}\s[AP]M$/);
  assert.match(texts[1], /^Mar 14, 2025, \d{1,2}:\d{2}\s[AP]M$/);

  await rowAt(page, "20250314T091502.123").evaluate((r) => (r.drawnBefore = true));
  await rowAt(page, "20250314T091502.123").locator(".build-version-restore").click();
  await toast(page, "The version of " + texts[1] + " is back.").waitFor();
  assert.equal(await pageFile("diary"), pageOf("diary in March"));
  await frameSays(page, "diary", "diary in March");

  // The list as the answer gave it: the state before the restore kept on
  // top, the restored one still there, drawn in place.
  await rows(page).nth(2).waitFor();
  const kept = (await deskOp(program, "versions", { id: "diary" })).versions.map((v) => v.at);
  assert.equal(kept.length, 3);
  assert.deepEqual(await shownAts(page), kept);
  assert.deepEqual(kept.slice(1), ["20250601T120000.000", "20250314T091502.123"]);
  assert.equal(await readFile(path.join(historyOf("diary"), kept[0], "index.html"), "utf8"), pageOf("diary now"));
  assert.equal(await rowAt(page, "20250314T091502.123").evaluate((r) => r.drawnBefore === true), true);
  await keepScreenshot(page, "app-versions-restored");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a double click on Undo undoes once", async () => {
  await keep("todo", "20250314T091502.123", "todo one");
  await keep("todo", "20250315T091502.123", "todo two");
  const { page, errors } = await openPanel("todo");
  const acts = countActs(page, "/api/apps/revert");
  await doubleClickActsOnce(page, page.locator("#build-undo"), acts, () => toast(page, "Undone").waitFor());
  assert.equal(await pageFile("todo"), pageOf("todo two"));
  assert.deepEqual((await deskOp(program, "versions", { id: "todo" })).versions.map((v) => v.at), ["20250314T091502.123"]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a Restore held while the list is drawn again from a newer reading stays on its row", async () => {
  await keep("recipes", "20250101T080000.000", "recipes x");
  await keep("recipes", "20250102T080000.000", "recipes y");
  await keep("recipes", "20250103T080000.000", "recipes z");
  const { page, errors } = await openPanel("recipes");
  await openVersions(page, 3);
  const restores = countActs(page, "/api/apps/restore");
  await pressAcrossRedraw(
    page,
    rowAt(page, "20250102T080000.000").locator(".build-version-restore"),
    async () => {
      // The oldest goes: nothing moves under the pointer. The panel's Build
      // button on the same app reads the list again.
      await rm(path.join(historyOf("recipes"), "20250101T080000.000"), { recursive: true });
      await page.evaluate(() => document.querySelector("#appbar-build").click());
      await rowAt(page, "20250101T080000.000").waitFor({ state: "detached" });
    },
    () => toast(page, "is back.").waitFor(),
  );
  assert.equal(restores(), 1);
  assert.equal(await pageFile("recipes"), pageOf("recipes y"));
  assert.deepEqual(errors, []);
  await page.close();
});

test("while a build of the app runs, Undo and Restore are off with the reason; a page that did not know of the build is refused and follows it", async () => {
  await keep("journal", "20250314T091502.123", "journal kept");
  const gate = path.join(program.dir, "journal-go");
  await nextBuild("journal built", gate);
  // A second page, open before the build starts, does not know of it.
  const other = await openPanel("journal");
  await openVersions(other.page, 1);
  const { page, errors } = await openPanel("journal");
  await openVersions(page, 1);
  await page.locator("#build-prompt").fill("change the heading");
  await page.locator("#build-send").click();
  await page.locator('.build-entry[data-role="ai"]', { hasText: "Working on it." }).waitFor();

  const reason = "A build is changing this app: wait until it ends.";
  const undo = page.locator("#build-undo");
  assert.equal(await undo.isDisabled(), true);
  assert.equal(await undo.getAttribute("title"), reason);
  const restore = rowAt(page, "20250314T091502.123").locator(".build-version-restore");
  await restore.waitFor();
  assert.equal(await restore.isDisabled(), true);
  assert.equal(await restore.getAttribute("title"), reason);
  assert.equal(await page.locator("#build-versions-why").textContent(), reason);
  await keepScreenshot(page, "app-versions-building");

  const reverts = countActs(other.page, "/api/apps/revert");
  await other.page.locator("#build-undo").click();
  await toast(other.page, reason).waitFor();
  // It follows the build: Stop in place of Send, Undo off.
  await other.page.locator("#build-stop").waitFor();
  assert.equal(await other.page.locator("#build-undo").isDisabled(), true);
  assert.equal(reverts(), 0);

  await writeFile(gate, "");
  await page.locator('.build-entry[data-role="note"]', { hasText: "Done: the app is open." }).waitFor();
  await page.waitForFunction(() => !document.querySelector("#build-undo").disabled);
  assert.equal(await page.locator("#build-undo").getAttribute("title"), "Put back the app as it was before its last change");
  // The version the build kept is listed at its end, and on.
  await rows(page).nth(1).waitFor();
  assert.equal(await rows(page).locator(".build-version-restore:disabled").count(), 0);
  await other.page.locator("#build-send").waitFor();
  assert.equal(await other.page.locator("#build-undo").isEnabled(), true);
  assert.equal(await pageFile("journal"), pageOf("journal built"));
  assert.deepEqual(errors, []);
  assert.deepEqual(other.errors, []);
  await page.close();
  await other.page.close();
});

const LOST = "No answer came from Tessary, so it may have been done: pressing again does it at most once.";
const UNDONE = "Undone: the app is as it was before its last change.";

for (const open of [false, true]) {
  test(`an Undo whose answer is lost, pressed again, goes back one version and not two (versions list ${open ? "open" : "closed"})`, async () => {
    const id = open ? "lost-open" : "lost-closed";
    await keep(id, "20250101T080000.000", id + " one");
    await keep(id, "20250102T080000.000", id + " two");
    await keep(id, "20250103T080000.000", id + " three");
    const { page, errors } = await openPanel(id);
    if (open) await openVersions(page, 3);
    const { lost } = await loseNextAnswer(page, "**/api/apps/revert");
    await page.locator("#build-undo").click();
    await lost;
    await toast(page, LOST).waitFor();
    assert.equal(await pageFile(id), pageOf(id + " three"));

    await page.locator("#build-undo").click();
    await toast(page, "that version was put back already, so nothing more was undone").waitFor();
    assert.equal(await pageFile(id), pageOf(id + " three"));
    const kept = (await deskOp(program, "versions", { id })).versions.map((v) => v.at);
    assert.deepEqual(kept, ["20250102T080000.000", "20250101T080000.000"]);
    // The frame and an open list show the app as it is.
    await frameSays(page, id, id + " three");
    if (open) await page.waitForFunction(() => document.querySelectorAll("#build-version-list .build-version").length === 2);
    assert.deepEqual(open ? await shownAts(page) : kept, kept);

    // Pressed once more, it goes on from there.
    await page.locator("#build-undo").click();
    await toast(page, UNDONE).waitFor();
    assert.equal(await pageFile(id), pageOf(id + " two"));
    assert.deepEqual(errors, []);
    await page.close();
  });
}

test("a Restore whose answer is lost, pressed again, is answered as done and keeps one version of the state before it, so Undo takes the restore back", async () => {
  const id = "lost-restore";
  await keep(id, "20250101T080000.000", id + " one");
  await keep(id, "20250102T080000.000", id + " two");
  const { page, errors } = await openPanel(id);
  await openVersions(page, 2);
  const { lost } = await loseNextAnswer(page, "**/api/apps/restore");
  await rowAt(page, "20250101T080000.000").locator(".build-version-restore").click();
  await lost;
  await toast(page, LOST).waitFor();
  assert.equal(await pageFile(id), pageOf(id + " one"));

  // Every word the page says from now on.
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => {
      for (const n of document.querySelectorAll(".toast")) if (!window.__toasts.includes(n.textContent)) window.__toasts.push(n.textContent);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await rowAt(page, "20250101T080000.000").locator(".build-version-restore").click();
  await toast(page, "is back.").waitFor();
  assert.deepEqual((await page.evaluate(() => window.__toasts)).filter((w) => /nothing was restored/.test(w)), []);
  assert.equal(await pageFile(id), pageOf(id + " one"));
  const kept = (await deskOp(program, "versions", { id })).versions.map((v) => v.at);
  assert.equal(kept.length, 3);
  await page.waitForFunction(() => document.querySelectorAll("#build-version-list .build-version").length === 3);
  assert.deepEqual(await shownAts(page), kept);

  await page.locator("#build-undo").click();
  await toast(page, UNDONE).waitFor();
  assert.equal(await pageFile(id), pageOf(id + " now"));
  assert.deepEqual(errors, []);
  await page.close();
});

// The Undo reads the list to name its newest; the list opened meanwhile
// reads it too and overtakes that reading. The Undo still names what it
// read: sent again after its answer was lost, it goes back no further.
test("an Undo whose reading of the list was overtaken by the list opened meanwhile, its answer lost, pressed again goes back one version", async () => {
  const id = "overtaken";
  await keep(id, "20250101T080000.000", id + " one");
  await keep(id, "20250102T080000.000", id + " two");
  await keep(id, "20250103T080000.000", id + " three");
  const { page, errors } = await openPanel(id);
  // The first two readings of the list wait until let go.
  const held = [];
  let more;
  const taken = () => new Promise((resolve) => (more = resolve));
  let next = taken();
  await page.route("**/api/apps/versions", (route) => {
    if (held.length >= 2) return route.continue();
    held.push(route);
    more();
  });
  const answered = (route) => page.waitForResponse((r) => r.request() === route.request());
  const { lost } = await loseNextAnswer(page, "**/api/apps/revert");
  await page.locator("#build-undo").click();
  await next;
  next = taken();
  await page.locator("#build-versions-button").click();
  await next;
  const undoRead = answered(held[0]);
  await held[0].continue();
  await undoRead;
  await lost;
  await toast(page, LOST).waitFor();
  assert.equal(await pageFile(id), pageOf(id + " three"));
  const listRead = answered(held[1]);
  await held[1].continue();
  await listRead;

  await page.locator("#build-undo").click();
  await toast(page, "that version was put back already, so nothing more was undone").waitFor();
  assert.equal(await pageFile(id), pageOf(id + " three"));
  assert.deepEqual((await deskOp(program, "versions", { id })).versions.map((v) => v.at), ["20250102T080000.000", "20250101T080000.000"]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a tab whose list is old is refused Undo and Restore after the other tab changed the versions, and shows them as they are", async () => {
  const id = "tabs";
  await keep(id, "20250101T080000.000", id + " one");
  await keep(id, "20250102T080000.000", id + " two");
  await keep(id, "20250103T080000.000", id + " three");
  const a = await openPanel(id);
  const b = await openPanel(id);
  await openVersions(a.page, 3);
  await openVersions(b.page, 3);
  // A puts the middle one back: the state before it is kept on top.
  await rowAt(a.page, "20250102T080000.000").locator(".build-version-restore").click();
  await toast(a.page, "is back.").waitFor();
  assert.equal(await pageFile(id), pageOf(id + " two"));
  const afterA = (await deskOp(program, "versions", { id })).versions.map((v) => v.at);

  // B, still showing the three, means the newest it shows: refused.
  await b.page.locator("#build-undo").click();
  await toast(b.page, "the kept versions changed since this page read them, so nothing was undone: look at them again").waitFor();
  await b.page.waitForFunction(() => document.querySelectorAll("#build-version-list .build-version").length === 4);
  assert.deepEqual(await shownAts(b.page), afterA);
  assert.equal(await pageFile(id), pageOf(id + " two"));

  // A's list is old now in turn (B read it again but changed nothing): a
  // Restore from B goes through, then A's is refused.
  await rowAt(b.page, "20250101T080000.000").locator(".build-version-restore").click();
  await toast(b.page, "is back.").waitFor();
  assert.equal(await pageFile(id), pageOf(id + " one"));
  await rowAt(a.page, "20250103T080000.000").locator(".build-version-restore").click();
  await toast(a.page, "the kept versions changed since this page read them, so nothing was restored: look at them again").waitFor();
  assert.equal(await pageFile(id), pageOf(id + " one"));
  assert.equal((await deskOp(program, "versions", { id })).versions.length, 5);
  assert.deepEqual(a.errors, []);
  assert.deepEqual(b.errors, []);
  await a.page.close();
  await b.page.close();
});
