// The Discuss panel against the real program with the stand-in agent: a
// thread's document whose Markdown holds raw HTML shows it as text, and a
// turn that ends after its page has closed lands in the thread's chat.
// Screenshots are kept under build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { holdAnswer, holdAsk, holdNext, keepScreenshot, launchBrowser, pageOp as call } from "./support/browser.mjs";
import { clearToasts, cutLooks, loseNextAnswer, pressAcrossRedraw } from "./support/hurried.mjs";
import { openNotesPanel, startNotes } from "./support/notes_chat.mjs";

let program;
let browser;
let dir;
let scenarioFile;

before(async () => {
  program = await startNotes({ steps: [{ text: "Hello." }] });
  ({ dir, scenarioFile } = program);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// A new page whose script errors are gathered in `errors`.
async function watchedPage(timeout) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(timeout);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  return { page, errors };
}

const openPanel = (page) => openNotesPanel(program, page, "#appbar-discuss", "#discuss");

test("a thread's Markdown document shows its raw HTML as text", async () => {
  const { page, errors } = await watchedPage(90000);
  await page.goto(program.deskURL);
  const made = await call(page, "threads", { id: "notes", new: true, title: "Pricing" });
  assert.equal(made.ok, true);
  const folder = path.join(program.data, "desk-apps-history", "notes", "discuss", made.thread.id, "docs");
  await mkdir(folder, { recursive: true });
  await writeFile(path.join(folder, "analysis.md"), "# Analysis\n\n<b id=\"raw\">bold</b> and <img src=x onerror=alert(1)>\n");

  await openPanel(page);
  await page.locator('.discuss-threads button[aria-current="true"]', { hasText: "Pricing" }).waitFor();
  await page.locator(".discuss-docs-button", { hasText: "(1)" }).click();
  await page.locator('.discuss-docs button[data-path="analysis.md"]').click();
  const frame = page.frameLocator(".discuss-frame");
  await frame.locator("h1", { hasText: "Analysis" }).waitFor();
  const body = await frame.locator("body").innerText();
  assert.match(body, /<b id="raw">bold<\/b>/);
  assert.equal(await frame.locator("#raw").count(), 0);
  assert.equal(await frame.locator("img").count(), 0);
  await keepScreenshot(page, "discuss-document");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a turn that ends with its page closed lands in the thread's chat", async () => {
  const gate = path.join(dir, "go");
  await writeFile(
    scenarioFile,
    JSON.stringify({ steps: [{ text: "Looking." }, { wait_file: gate, timeout: 60 }, { text: "Three notes are saved." }] }),
  );
  const { page, errors } = await watchedPage(90000);
  // New, pressed while the panel still reads its threads, stays new: the
  // opening does not put the newest thread back.
  const release = await holdNext(page, "**/api/apps/threads");
  await openPanel(page);
  await page.locator(".discuss-new").click();
  release();
  await page.locator('.discuss-threads button[data-thread]').first().waitFor();
  assert.equal(await page.locator('.discuss-threads button[aria-current="true"]').count(), 0);
  await page.locator(".discuss-form textarea").fill("how many notes are there?");
  await page.locator(".discuss-send").click();
  await page.locator('.discuss-entry[data-role="ai"]', { hasText: "Looking." }).waitFor();
  const listed = await call(page, "threads", { id: "notes" });
  const thread = listed.threads.find((t) => t.title === "how many notes are there?");
  assert.ok(thread, JSON.stringify(listed));
  await keepScreenshot(page, "discuss-turn");
  assert.deepEqual(errors, []);
  // The page leaves: its stream is cut while the turn still waits.
  await page.goto("about:blank");
  await page.close();

  await writeFile(gate, "");
  const chatFile = path.join(program.data, "desk-apps-history", "notes", "discuss", thread.id, "chat.json");
  let chat = [];
  for (let i = 0; i < 600; i++) {
    try {
      chat = JSON.parse(await readFile(chatFile, "utf8"));
    } catch {
      chat = [];
    }
    if (chat.some((e) => e.role === "ai" && String(e.text).includes("Three notes are saved."))) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok(chat.some((e) => e.role === "ai" && String(e.text).includes("Three notes are saved.")),
    JSON.stringify(chat) + "\n" + program.output().slice(-3000));

  // Opened again, the panel shows what the turn left.
  const again = await browser.context.newPage();
  again.setDefaultTimeout(90000);
  await openPanel(again);
  await again.locator(`.discuss-threads button[data-thread="${thread.id}"]`).click();
  await again.locator('.discuss-entry[data-role="ai"]', { hasText: "Three notes are saved." }).waitFor();
  await keepScreenshot(again, "discuss-after-close");
  await again.close();
});

test("a question carries its files and the app's page, and a reload follows the running turn", async () => {
  const gate = path.join(dir, "go-again");
  const agentLog = path.join(dir, "agent.log");
  await writeFile(
    scenarioFile,
    JSON.stringify({
      log: agentLog,
      steps: [{ text: "Heard you." }, { wait_file: gate, timeout: 60 }, { text: "The list is in order." }],
    }),
  );
  const { page, errors } = await watchedPage(90000);
  await openPanel(page);
  await page.locator(".discuss-new").click();
  await page.locator(".discuss-file").setInputFiles({ name: "prices.csv", mimeType: "text/csv", buffer: Buffer.from("item,price\ntea,3\n") });
  await page.locator(".discuss-files .build-file", { hasText: "prices.csv" }).waitFor();
  // The app's page is up, so it can tell what it shows.
  await page.frameLocator('iframe.app-frame[data-app="notes"]').locator("h1").waitFor();
  await page.locator(".discuss-form textarea").fill("is my list in order?");
  await page.locator(".discuss-send").click();
  await page.locator('.discuss-entry[data-role="ai"]', { hasText: "Heard you." }).waitFor();
  const starts = (await readFile(agentLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "start");
  const said = String(starts.at(-1).prompt);
  assert.match(said, /What the person sees in the app right now/);
  assert.match(said, /visible text:\n<<<\n[^]*Notes/);
  assert.match(said, /prices\.csv/);
  assert.equal(await page.locator(".discuss-files").isHidden(), true);
  await page.locator('.discuss-entry[data-role="user"]', { hasText: "📎 prices.csv" }).waitFor();
  assert.deepEqual(errors, []);

  // Reloaded while the turn waits: the newest thread opens and is followed.
  await page.reload();
  await page.locator('iframe.app-frame[data-app="notes"]').waitFor();
  await page.locator("#appbar-discuss").click();
  await page.locator('.discuss-threads button[aria-current="true"]', { hasText: "is my list in order?" }).waitFor();
  await page.locator('.discuss-entry[data-role="note"]', { hasText: "still being written" }).waitFor();
  assert.equal(await page.locator(".discuss-stop").isVisible(), true);
  assert.equal(await page.locator(".discuss-send").isDisabled(), true);
  await keepScreenshot(page, "discuss-following");
  await writeFile(gate, "");
  await page.locator('.discuss-entry[data-role="ai"]', { hasText: "The list is in order." }).waitFor();
  await page.locator(".discuss-stop").waitFor({ state: "hidden" });
  assert.equal(await page.locator('.discuss-entry[data-role="note"]', { hasText: "still being written" }).count(), 0);
  assert.equal(await page.locator(".discuss-send").isDisabled(), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test("pins an app discussion shows stand on the app and beside the answer", async () => {
  await writeFile(
    scenarioFile,
    JSON.stringify({
      steps: [{ tool: "show_on_app", input: { marks: [{ n: 1, selector: "h1", note: "The title" }] } }, { text: "1. The title says what the app is." }],
    }),
  );
  const { page, errors } = await watchedPage(90000);
  await openPanel(page);
  await page.locator(".discuss-new").click();
  await page.locator(".discuss-form textarea").fill("what is the heading for?");
  await page.locator(".discuss-send").click();
  await page.locator('.discuss-entry[data-role="ai"]', { hasText: "The title says" }).waitFor();
  await page.locator('#discuss .onapp-mark[data-n="1"]').waitFor();
  const app = page.frameLocator('iframe.app-frame[data-app="notes"]');
  await app.locator("[data-tessary-layer] > div", { hasText: /^1$/ }).waitFor();
  await keepScreenshot(page, "discuss-pins");
  // Kept in the thread's chat with the mark of a discussion.
  const listed = await call(page, "threads", { id: "notes" });
  const thread = listed.threads.find((t) => t.title === "what is the heading for?");
  const chat = (await call(page, "chat", { id: "notes", kind: "discuss", thread: thread.id })).log;
  assert.ok(chat.some((e) => e.role === "marks" && e.chat === "discuss"), JSON.stringify(chat));
  assert.deepEqual(errors, []);
  await page.close();
});

test("a finished watch whose turn meets another discussion running continues once that ends", { timeout: 240000 }, async () => {
  const agentLog = path.join(dir, "agent-watch.log");
  const jobDone = path.join(dir, "import-done");
  const gate = path.join(dir, "busy-go");
  const base = program.deskURL.replace(/\/desk\/?$/, "");
  const post = (op, body) => fetch(base + "/api/apps/" + op, { method: "POST", body: JSON.stringify(body) });
  const made = async (title) => (await (await post("threads", { id: "notes", new: true, title })).json()).thread;
  const busy = await made("Busy");
  const watched = await made("Import");
  await writeFile(scenarioFile, JSON.stringify({
    log: agentLog,
    steps: [{ tool: "watch_job", input: { check: "test -f " + jobDone, note: "the import", every: 15 } }, { text: "Watching the import." }],
  }));
  const set = await post("discuss", { id: "notes", thread: watched.id, prompt: "import the photos", fresh: true });
  assert.match(await set.text(), /Watching the import/);

  const { page, errors } = await watchedPage(90000);
  await openPanel(page);
  await page.locator('.discuss-threads button[aria-current="true"]', { hasText: "Import" }).waitFor();

  // Another thread's turn holds the computer's one discussion while the
  // watch ends.
  await writeFile(scenarioFile, JSON.stringify({
    log: agentLog,
    steps: [{ text: "Busy." }, { wait_file: gate, timeout: 120 }, { text: "Busy no more." }],
  }));
  const held = await post("discuss", { id: "notes", thread: busy.id, prompt: "hold on", fresh: true });
  const reader = held.body.getReader();
  let seen = "";
  while (!seen.includes("Busy.")) {
    const { value, done } = await reader.read();
    assert.equal(done, false, seen);
    seen += new TextDecoder().decode(value);
  }
  const refused = page.waitForResponse((r) => r.url().endsWith("/api/apps/discuss") && r.status() === 409, { timeout: 120000 });
  await writeFile(jobDone, "");
  await refused;

  // The other turn ends: the watched thread goes on by itself.
  await writeFile(scenarioFile, JSON.stringify({ log: agentLog, steps: [{ text: "The photos are in." }] }));
  await writeFile(gate, "");
  while (!(await reader.read()).done);
  await page.locator('.discuss-entry[data-role="ai"]', { hasText: "The photos are in." }).waitFor({ timeout: 60000 });
  await page.locator('.discuss-entry[data-role="note"]', { hasText: "⏱ “the import” finished. Continuing." }).waitFor();
  const starts = (await readFile(agentLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "start");
  assert.equal(starts.filter((e) => String(e.prompt).includes("“the import”, has ended")).length, 1);
  const left = await (await post("watches", {})).json();
  assert.deepEqual(left.watches, []);
  await keepScreenshot(page, "discuss-watch-continues");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a look at the watches that gets no answer leaves the thread's watch shown", { timeout: 240000 }, async () => {
  const agentLog = path.join(dir, "agent-watch-cut.log");
  const jobDone = path.join(dir, "backup-done");
  const base = program.deskURL.replace(/\/desk\/?$/, "");
  const post = (op, body) => fetch(base + "/api/apps/" + op, { method: "POST", body: JSON.stringify(body) });
  const watched = (await (await post("threads", { id: "notes", new: true, title: "Backup" })).json()).thread;
  await writeFile(scenarioFile, JSON.stringify({
    log: agentLog,
    steps: [{ tool: "watch_job", input: { check: "test -f " + jobDone, note: "the backup", every: 15 } }, { text: "Watching the backup." }],
  }));
  assert.match(await (await post("discuss", { id: "notes", thread: watched.id, prompt: "back the notes up", fresh: true })).text(), /Watching the backup/);

  const { page, errors } = await watchedPage(90000);
  const cutWatches = await cutLooks(page, "**/api/apps/watches");
  await openPanel(page);
  await page.locator('.discuss-threads button[aria-current="true"]', { hasText: "Backup" }).waitFor();
  const line = page.locator(".discuss-watches li", { hasText: "the backup" });
  await line.waitFor();
  // Whether the watch's line ever went away from here on.
  await page.evaluate(() => {
    window.__watchGone = false;
    const list = document.querySelector(".discuss-watches");
    new MutationObserver(() => {
      if (![...list.children].some((li) => li.textContent.includes("the backup"))) window.__watchGone = true;
    }).observe(list, { childList: true, subtree: true, characterData: true });
  });
  // The discussion and the desk's notes of finished watches each look:
  // two looks cut are one of the discussion's at least.
  await cutWatches(2);
  await page.waitForResponse((r) => r.url().endsWith("/api/apps/watches") && r.status() === 200);
  await line.waitFor();
  assert.equal(await page.evaluate(() => window.__watchGone), false, "the watch's line went away while the watch ran");
  // The watch ends: the thread goes on.
  await writeFile(scenarioFile, JSON.stringify({ log: agentLog, steps: [{ text: "The backup is done." }] }));
  await writeFile(jobDone, "");
  await page.locator('.discuss-entry[data-role="ai"]', { hasText: "The backup is done." }).waitFor({ timeout: 90000 });
  assert.deepEqual(errors, []);
  await page.close();
});

test("a question from a page opened before another page's turn goes on with that turn's conversation", { timeout: 180000 }, async () => {
  const agentLog = path.join(dir, "agent-two-pages.log");
  await writeFile(scenarioFile, JSON.stringify({ log: agentLog, steps: [{ text: "Answered." }] }));
  const base = program.deskURL.replace(/\/desk\/?$/, "");
  const made = await (await fetch(base + "/api/apps/threads", { method: "POST", body: JSON.stringify({ id: "notes", new: true, title: "Both" }) })).json();
  const id = made.thread.id;
  const open = async () => {
    const { page, errors } = await watchedPage(90000);
    await openPanel(page);
    await page.locator(`.discuss-threads button[data-thread="${id}"]`).click();
    await page.locator(`.discuss-threads button[data-thread="${id}"][aria-current="true"]`).waitFor();
    return { page, errors };
  };
  const ask = async (page, words) => {
    await page.locator(".discuss-form textarea").fill(words);
    await page.locator(".discuss-send").click();
    await page.locator('.discuss-entry[data-role="user"]', { hasText: words }).waitFor();
    await page.locator(".discuss-stop").waitFor({ state: "hidden" });
  };
  // B shows the thread while it is still empty; A then talks in it.
  const b = await open();
  const a = await open();
  await ask(a.page, "what is in my notes?");
  await ask(b.page, "and which is the oldest?");
  const starts = (await readFile(agentLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "start");
  assert.equal(starts.length, 2, JSON.stringify(starts));
  assert.deepEqual(starts.map((e) => e.argv.includes("--resume")), [false, true]);
  const chat = (await call(b.page, "chat", { id: "notes", kind: "discuss", thread: id })).log;
  assert.deepEqual(chat.filter((e) => e.role === "user").map((e) => e.text), ["what is in my notes?", "and which is the oldest?"]);
  assert.deepEqual([...a.errors, ...b.errors], []);
  await a.page.close();
  await b.page.close();
});

test("a watch another part of the page saw running, or a look lost while one ran, leaves the notes at the busy pace", { timeout: 180000 }, async () => {
  const { page, errors } = await watchedPage(60000);
  // The page's own clock, moved by the test; the watch list as the test
  // sets it, of a thread the page does not show.
  await page.clock.install();
  const watch = { id: "w0123456789", app: "notes", thread: "elsewhere", check: "true", note: "the import", every: 60, started: Date.now(), ok: false };
  let watches = [];
  let cutNext = false;
  await page.route("**/api/apps/watches", (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.op) return route.fallback();
    if (cutNext) {
      cutNext = false;
      return route.abort("connectionreset");
    }
    return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, watches }) });
  });
  // The desk's notes look first and find nothing: their next look is the
  // idle minute away.
  const firstLook = page.waitForResponse((r) => r.url().endsWith("/api/apps/watches"));
  await page.goto(program.deskURL + "#app/notes");
  await page.locator('iframe.app-frame[data-app="notes"]').waitFor();
  await firstLook;
  // The discussion opens and sees the watch running.
  watches = [watch];
  const seen = page.waitForResponse((r) => r.url().endsWith("/api/apps/watches"));
  await page.locator("#appbar-discuss").click();
  await page.locator("#discuss").waitFor();
  await seen;
  // It ends; the notes' next look comes at the busy pace.
  watches = [{ ...watch, done: Date.now(), ok: true, out: "imported" }];
  await page.clock.runFor(6000);
  const note = page.locator(".watch-note", { hasText: "the import" });
  await note.waitFor({ timeout: 10000 });
  assert.equal(await note.locator("p").textContent(), "\u201cthe import\u201d finished. Open its discussion to continue.");

  // A look that gets no answer while a watch runs keeps the busy pace.
  const backup = { ...watch, id: "w9876543210", note: "the backup" };
  watches = [backup];
  const running = page.waitForResponse((r) => r.url().endsWith("/api/apps/watches"));
  await page.clock.runFor(6000);
  await running;
  cutNext = true;
  const lost = page.waitForRequest((r) => r.url().endsWith("/api/apps/watches"));
  await page.clock.runFor(6000);
  await lost;
  watches = [{ ...backup, done: Date.now(), ok: true }];
  await page.clock.runFor(6000);
  await page.locator(".watch-note", { hasText: "the backup" }).waitFor({ timeout: 10000 });
  assert.deepEqual(errors, []);
  await page.close();
});

test("a thread deleted or renamed whose answer was lost, or that another tab deleted, leaves the list as the program keeps it", async () => {
  const { page, errors } = await watchedPage(60000);
  await page.goto(program.deskURL);
  const del = async () => {
    await page.locator(".discuss-delete").click();
    await page.locator('#ask[open] button[value="yes"]').click();
  };
  const rename = async () => {
    await page.locator(".discuss-rename").click();
    await page.locator("#ask-words[open] .ask-words-input").fill("A new name");
    await page.locator("#ask-words[open] button.primary").click();
  };
  const cases = [
    { name: "a delete whose answer was lost", press: del, lost: (b) => b.delete === true, says: "No answer came from Tessary" },
    { name: "a delete of a thread another tab deleted", press: del, elsewhere: true, says: "no such discussion" },
    { name: "a rename of a thread another tab deleted", press: rename, elsewhere: true, says: "no such discussion" },
  ];
  for (const c of cases) {
    const made = await call(page, "threads", { id: "notes", new: true, title: c.name });
    assert.equal(made.ok, true, c.name);
    const id = made.thread.id;
    await openPanel(page);
    const row = page.locator(`.discuss-threads button[data-thread="${id}"]`);
    await row.click();
    await page.locator(`.discuss-threads button[data-thread="${id}"][aria-current="true"]`).waitFor();
    if (c.elsewhere) assert.equal((await call(page, "threads", { id: "notes", thread: id, delete: true })).ok, true, c.name);
    const lost = c.lost && (await loseNextAnswer(page, "**/api/apps/threads", c.lost)).lost;
    await clearToasts(page);
    await c.press();
    await page.locator("#toasts .toast", { hasText: c.says }).first().waitFor();
    if (lost) await lost;
    assert.equal((await call(page, "threads", { id: "notes" })).threads.some((t) => t.id === id), false, c.name);
    // The page looks again: the thread is gone from the list and no longer
    // the one shown, so nothing of it is left to press again.
    await row.waitFor({ state: "detached", timeout: 15000 });
    assert.equal(await page.locator(`.discuss-threads button[data-thread="${id}"][aria-current="true"]`).count(), 0, c.name);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("Stop waiting held while the watches are looked at again stays the pressed button and stops the watch", { timeout: 180000 }, async () => {
  const agentLog = path.join(dir, "agent-watch-stop.log");
  const base = program.deskURL.replace(/\/desk\/?$/, "");
  const post = (op, body) => fetch(base + "/api/apps/" + op, { method: "POST", body: JSON.stringify(body) });
  const watched = (await (await post("threads", { id: "notes", new: true, title: "Sync" })).json()).thread;
  await writeFile(scenarioFile, JSON.stringify({
    log: agentLog,
    steps: [{ tool: "watch_job", input: { check: "test -f " + path.join(dir, "sync-never"), note: "the sync", every: 15 } }, { text: "Watching the sync." }],
  }));
  assert.match(await (await post("discuss", { id: "notes", thread: watched.id, prompt: "sync the notes", fresh: true })).text(), /Watching the sync/);
  const watch = (await (await post("watches", {})).json()).watches.find((w) => w.note === "the sync");
  assert.ok(watch);

  const { page, errors } = await watchedPage(90000);
  await openPanel(page);
  await page.locator(`.discuss-threads button[data-thread="${watched.id}"]`).click();
  const line = page.locator(".discuss-watches li", { hasText: "the sync" });
  const stop = line.locator("button");
  await stop.waitFor();
  await pressAcrossRedraw(page, stop, async () => {
    // The discussion's next look at the watches, drawn.
    await page.waitForResponse((r) => r.url().endsWith("/api/apps/watches") && r.status() === 200);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }, async () => {
    await line.waitFor({ state: "detached" });
    const left = (await (await post("watches", {})).json()).watches;
    assert.equal(left.some((w) => w.id === watch.id && !w.done), false, JSON.stringify(left));
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test("a document deleted whose answer was lost, or that the AI deleted meanwhile, leaves the documents as the program keeps them", async () => {
  const { page, errors } = await watchedPage(60000);
  await page.goto(program.deskURL);
  const made = await call(page, "threads", { id: "notes", new: true, title: "Reports" });
  const thread = made.thread.id;
  const folder = path.join(program.data, "desk-apps-history", "notes", "discuss", thread, "docs");
  await mkdir(folder, { recursive: true });
  const cases = [
    { name: "a delete whose answer was lost", doc: "lost.md", lost: true, says: "No answer came from Tessary" },
    { name: "a delete of a document the AI deleted meanwhile", doc: "gone.md", elsewhere: true, says: "no such document: gone.md" },
  ];
  for (const c of cases) await writeFile(path.join(folder, c.doc), "# " + c.name + "\n");
  await openPanel(page);
  await page.locator(`.discuss-threads button[data-thread="${thread}"]`).click();
  for (const c of cases) {
    const doc = page.locator(`.discuss-docs button[data-path="${c.doc}"]`);
    if (!(await doc.isVisible())) await page.locator(".discuss-docs-button").click();
    await doc.click();
    await page.frameLocator(".discuss-frame").locator("h1", { hasText: c.name }).waitFor();
    if (c.elsewhere) assert.equal((await call(page, "discuss_docs", { id: "notes", thread, path: c.doc, delete: true })).ok, true, c.name);
    const lost = c.lost && (await loseNextAnswer(page, "**/api/apps/discuss_docs", (b) => b.delete === true)).lost;
    await clearToasts(page);
    await page.locator(".discuss-viewer-bar button", { hasText: "Delete" }).click();
    await page.locator('#ask[open] button[value="yes"]').click();
    await page.locator("#toasts .toast", { hasText: c.says }).first().waitFor();
    if (lost) await lost;
    // The page looks again: the document is gone from the list and its
    // viewer shut, so nothing of it is left to press again.
    await doc.waitFor({ state: "detached", timeout: 15000 });
    await page.locator(".discuss-viewer").waitFor({ state: "hidden" });
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("a document's delete on its way while its viewer is drawn anew is not offered again, and leaves another document shown", async () => {
  const { page, errors } = await watchedPage(60000);
  await page.goto(program.deskURL);
  const thread = (await call(page, "threads", { id: "notes", new: true, title: "Two reports" })).thread.id;
  const folder = path.join(program.data, "desk-apps-history", "notes", "discuss", thread, "docs");
  await mkdir(folder, { recursive: true });
  for (const name of ["first", "second"]) await writeFile(path.join(folder, name + ".md"), "# The " + name + " report\n");
  await openPanel(page);
  await page.locator(`.discuss-threads button[data-thread="${thread}"]`).click();
  const doc = (name) => page.locator(`.discuss-docs button[data-path="${name}.md"]`);
  const shows = (name) => page.frameLocator(".discuss-frame").locator("h1", { hasText: "The " + name + " report" }).waitFor();
  const del = page.locator(".discuss-viewer-bar button", { hasText: "Delete" });
  await page.locator(".discuss-docs-button").click();
  await doc("first").click();
  await shows("first");
  await clearToasts(page);
  const held = await holdAsk(page, "**/api/apps/discuss_docs", (r) => JSON.parse(r.postData() || "{}").delete === true);
  await del.click();
  await page.locator('#ask[open] button[value="yes"]').click();
  await held.held;
  // The same document opened again: its viewer is drawn anew.
  await doc("first").click();
  await shows("first");
  assert.equal(await del.isDisabled(), true, "the viewer drawn anew offered Delete while the delete was on its way");
  // Another document opened before the delete's answer comes.
  await doc("second").click();
  await shows("second");
  assert.equal(await del.isDisabled(), false);
  await held.release();
  await doc("first").waitFor({ state: "detached" });
  assert.equal(await page.locator(".discuss-viewer").isHidden(), false, "the delete of one document shut the viewer of another");
  await shows("second");
  assert.equal(await page.locator("#toasts .toast").count(), 0, await page.locator("#toasts").textContent());
  assert.deepEqual(errors, []);
  await page.close();
});

test("Stop notes a stopped turn only when the program stopped it: one it never got leaves the answer that ran to its end", async () => {
  const { page, errors } = await watchedPage(90000);
  await page.goto(program.deskURL);
  // `lost`: the stop request never reaches the program.
  let lost = false;
  let stopSent = () => {};
  await page.route("**/api/apps/build_stop", async (route) => {
    if (lost) await route.abort("connectionreset");
    else await route.continue();
    stopSent();
  });
  const cases = [
    { name: "a stop the program never got", lost: true, answers: ["Thinking it over.", "All of it is answered."], notes: [] },
    { name: "a stop the program made", lost: false, answers: ["Thinking it over."], notes: ["You stopped the build."] },
  ];
  for (const c of cases) {
    const gate = path.join(dir, "stop-" + (c.lost ? "lost" : "made"));
    await writeFile(scenarioFile, JSON.stringify({ steps: [{ text: "Thinking it over." }, { wait_file: gate, timeout: 60 }, { text: "All of it is answered." }] }));
    const thread = (await call(page, "threads", { id: "notes", new: true, title: c.name })).thread.id;
    await openPanel(page);
    await page.locator(`.discuss-threads button[data-thread="${thread}"]`).click();
    await page.locator(`.discuss-threads button[data-thread="${thread}"][aria-current="true"]`).waitFor();
    await page.locator(".discuss-form textarea").fill("what is in the notes?");
    await page.locator(".discuss-send").click();
    await page.locator('.discuss-entry[data-role="ai"]', { hasText: "Thinking it over." }).waitFor();
    lost = c.lost;
    const sent = new Promise((resolve) => (stopSent = resolve));
    await page.locator(".discuss-stop").click();
    await sent;
    if (c.lost) await writeFile(gate, "");
    await page.locator(".discuss-stop").waitFor({ state: "hidden" });
    await page.locator('.discuss-entry[data-role="ai"]', { hasText: c.answers.at(-1) }).waitFor();
    const chat = async () => (await call(page, "chat", { id: "notes", kind: "discuss", thread })).log;
    const settled = (log) => log.filter((e) => e.role === "ai").length >= c.answers.length && log.filter((e) => e.role === "note").length >= c.notes.length;
    let kept = await chat();
    for (let i = 0; i < 100 && !settled(kept); i++) {
      await page.waitForResponse((r) => r.url().endsWith("/api/apps/chat"), { timeout: 1000 }).catch(() => {});
      kept = await chat();
    }
    assert.deepEqual(kept.filter((e) => e.role === "ai").map((e) => e.text), c.answers, c.name);
    assert.deepEqual(kept.filter((e) => e.role === "note").map((e) => e.text), c.notes, c.name);
    assert.deepEqual(await page.locator('.discuss-entry[data-role="note"]').allTextContents(), c.notes, c.name);
    if (!c.lost) await writeFile(gate, "");
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("another thread pressed while a turn runs leaves the turn and its answer in its own thread", async () => {
  const { page, errors } = await watchedPage(90000);
  await page.goto(program.deskURL);
  const gate = path.join(dir, "pick-mid-turn");
  await writeFile(scenarioFile, JSON.stringify({ steps: [{ text: "Reading the notes." }, { wait_file: gate, timeout: 60 }, { text: "The notes are in order." }] }));
  const other = (await call(page, "threads", { id: "notes", new: true, title: "Another" })).thread.id;
  const asked = (await call(page, "threads", { id: "notes", new: true, title: "Asked" })).thread.id;
  const chat = async (thread) => (await call(page, "chat", { id: "notes", kind: "discuss", thread })).log.map((e) => e.role + ": " + e.text);
  await openPanel(page);
  await page.locator(`.discuss-threads button[data-thread="${asked}"]`).click();
  await page.locator(`.discuss-threads button[data-thread="${asked}"][aria-current="true"]`).waitFor();
  await page.locator(".discuss-form textarea").fill("are my notes in order?");
  await page.locator(".discuss-send").click();
  await page.locator('.discuss-entry[data-role="ai"]', { hasText: "Reading the notes." }).waitFor();
  // Pressed as a person does, whether or not the button is on.
  await page.locator(`.discuss-threads button[data-thread="${other}"]`).evaluate((b) => b.click());
  // Nor is the thread deleted under its turn.
  assert.equal(await page.locator(".discuss-delete").isDisabled(), true);
  await writeFile(gate, "");
  await page.locator(".discuss-stop").waitFor({ state: "hidden" });
  const want = ["user: are my notes in order?", "ai: Reading the notes.", "ai: The notes are in order."];
  for (let i = 0; i < 100 && (await chat(asked)).length < want.length; i++) {
    await page.waitForResponse((r) => r.url().endsWith("/api/apps/chat"), { timeout: 1000 }).catch(() => {});
  }
  assert.deepEqual(await chat(asked), want);
  assert.deepEqual(await chat(other), []);
  // The log shown is the shown thread's own.
  const current = await page.locator('.discuss-threads button[aria-current="true"]').getAttribute("data-thread");
  assert.deepEqual(await page.locator(".discuss-entry").evaluateAll((es) => es.map((e) => e.dataset.role + ": " + e.textContent)), current === asked ? want : []);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a finished watch continued by another tab shows its continuation in both tabs that wait for it", { timeout: 240000 }, async () => {
  const agentLog = path.join(dir, "agent-watch-two-tabs.log");
  const jobDone = path.join(dir, "sync-done");
  const base = program.deskURL.replace(/\/desk\/?$/, "");
  const post = (op, body) => fetch(base + "/api/apps/" + op, { method: "POST", body: JSON.stringify(body) });
  const watched = (await (await post("threads", { id: "notes", new: true, title: "Sync" })).json()).thread;
  await writeFile(scenarioFile, JSON.stringify({
    log: agentLog,
    steps: [{ tool: "watch_job", input: { check: "test -f " + jobDone, note: "the sync", every: 15 } }, { text: "Watching the sync." }],
  }));
  const set = await post("discuss", { id: "notes", thread: watched.id, prompt: "sync the photos", fresh: true });
  assert.match(await set.text(), /Watching the sync/);
  await post("chat", { id: "notes", kind: "discuss", thread: watched.id, log: [{ role: "user", text: "sync the photos" }, { role: "ai", text: "Watching the sync." }] });

  const errors = [];
  const tabs = [];
  for (let i = 0; i < 2; i++) {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(90000);
    page.on("pageerror", (e) => errors.push(String(e)));
    await openPanel(page);
    await page.locator(`.discuss-threads button[data-thread="${watched.id}"][aria-current="true"]`).waitFor();
    await page.locator(".discuss-watches li", { hasText: "the sync" }).waitFor();
    tabs.push(page);
  }
  await writeFile(scenarioFile, JSON.stringify({ log: agentLog, steps: [{ text: "The photos are synced." }] }));
  await writeFile(jobDone, "");
  // One tab continues the thread; the other, whose line said the AI would
  // continue, shows that too instead of the line going away and nothing else.
  for (const page of tabs) {
    await page.locator('.discuss-entry[data-role="ai"]', { hasText: "The photos are synced." }).waitFor({ timeout: 90000 });
    await page.locator(".discuss-watches li").first().waitFor({ state: "detached" });
  }
  const starts = (await readFile(agentLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "start");
  assert.equal(starts.filter((e) => String(e.prompt).includes("“the sync”, has ended")).length, 1);
  assert.deepEqual(errors, []);
  for (const page of tabs) await page.close();
});

test("a rename or a delete pressed as the panel opens again acts on the thread pressed, and the list read before it is not drawn over its answer", async () => {
  const { page, errors } = await watchedPage(60000);
  await page.goto(program.deskURL);
  const listed = async () => (await call(page, "threads", { id: "notes" })).threads;
  const row = (id, more = "") => page.locator(`.discuss-threads button[data-thread="${id}"]${more}`);
  // `held`: done while the opening's list is held; `let`: once it came.
  const cases = [
    {
      name: "a rename answered before the opening's list",
      held: async ({ pressed }) => {
        await page.locator(".discuss-rename").click();
        await page.locator("#ask-words[open] .ask-words-input").fill("Renamed while opening");
        await page.locator("#ask-words[open] button.primary").click();
        await row(pressed).filter({ hasText: "Renamed while opening" }).waitFor();
      },
      let: async () => {},
      check: async ({ pressed, newest }) => {
        const now = await listed();
        assert.equal(now.find((x) => x.id === pressed).title, "Renamed while opening");
        assert.equal(now.find((x) => x.id === newest).title, "Newest");
        assert.equal(await row(pressed).textContent(), "Renamed while opening");
      },
    },
    {
      name: "a delete confirmed after the opening moved to the newest thread",
      held: async () => {
        await page.locator(".discuss-delete").click();
        await page.locator("#ask[open]").waitFor();
      },
      let: async ({ newest }) => {
        await row(newest, '[aria-current="true"]').waitFor();
        const answered = page.waitForResponse((r) => r.url().endsWith("/api/apps/threads") && (r.request().postDataJSON() || {}).delete === true);
        await page.locator('#ask[open] button[value="yes"]').click();
        await answered;
      },
      check: async ({ pressed, newest }) => {
        const now = await listed();
        assert.equal(now.some((x) => x.id === pressed), false);
        assert.equal(now.some((x) => x.id === newest), true);
        await row(pressed).waitFor({ state: "detached" });
        await row(newest, '[aria-current="true"]').waitFor();
      },
    },
  ];
  for (const c of cases) {
    const ids = {
      pressed: (await call(page, "threads", { id: "notes", new: true, title: "Pressed" })).thread.id,
      newest: (await call(page, "threads", { id: "notes", new: true, title: "Newest" })).thread.id,
    };
    await openPanel(page);
    await row(ids.pressed).click();
    await row(ids.pressed, '[aria-current="true"]').waitFor();
    // Discuss pressed again opens the panel anew: its list is read, and
    // answered only once the act is under way.
    const held = await holdAnswer(page, "**/api/apps/threads", (r) => {
      const body = r.postDataJSON() || {};
      return !body.thread && !body.new;
    });
    await page.locator("#appbar-discuss").click();
    await held.kept;
    await c.held(ids);
    await held.release();
    await c.let(ids);
    await c.check(ids);
    for (const x of await listed()) await call(page, "threads", { id: "notes", thread: x.id, delete: true });
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("a look at the documents answered after a delete's look does not draw the deleted document again", async () => {
  const { page, errors } = await watchedPage(60000);
  await page.goto(program.deskURL);
  const thread = (await call(page, "threads", { id: "notes", new: true, title: "Drafts" })).thread.id;
  const folder = path.join(program.data, "desk-apps-history", "notes", "discuss", thread, "docs");
  await mkdir(folder, { recursive: true });
  for (const name of ["gone.md", "kept.md"]) await writeFile(path.join(folder, name), "# " + name + "\n");
  await openPanel(page);
  // The panel opens on the newest thread, this one.
  const row = page.locator(`.discuss-threads button[data-thread="${thread}"]`);
  await page.locator(`.discuss-threads button[data-thread="${thread}"][aria-current="true"]`).waitFor();
  await page.locator(".discuss-docs-button", { hasText: "(2)" }).waitFor();
  // New pressed and the thread pressed again: New's look at the documents
  // is answered only after the delete's.
  const held = await holdAnswer(page, "**/api/apps/discuss_docs", (r) => !(r.postDataJSON() || {}).path);
  await page.locator(".discuss-new").click();
  await held.kept;
  await row.click();
  await page.locator(`.discuss-threads button[data-thread="${thread}"][aria-current="true"]`).waitFor();
  const gone = page.locator('.discuss-docs button[data-path="gone.md"]');
  if (!(await gone.isVisible())) await page.locator(".discuss-docs-button").click();
  await gone.click();
  await page.frameLocator(".discuss-frame").locator("h1", { hasText: "gone.md" }).waitFor();
  await page.locator(".discuss-viewer-bar button", { hasText: "Delete" }).click();
  await page.locator('#ask[open] button[value="yes"]').click();
  await page.locator(".discuss-docs-button", { hasText: "(1)" }).waitFor();
  await held.release();
  const docs = await call(page, "discuss_docs", { id: "notes" });
  assert.deepEqual(docs.docs.filter((d) => d.thread === thread).map((d) => d.path), ["kept.md"]);
  // The look answered late, read before the delete, is not drawn.
  assert.equal(await gone.count(), 0);
  assert.match(await page.locator(".discuss-docs-button").textContent(), /\(1\)/);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a first question whose thread is still being made when another thread is pressed goes on in its own thread alone", async () => {
  const { page, errors } = await watchedPage(60000);
  await page.goto(program.deskURL);
  await writeFile(scenarioFile, JSON.stringify({ steps: [{ text: "A fresh answer." }] }));
  const other = (await call(page, "threads", { id: "notes", new: true, title: "Earlier talk" })).thread.id;
  const earlier = [{ role: "user", text: "an older question" }, { role: "ai", text: "An older answer." }];
  await writeFile(path.join(program.data, "desk-apps-history", "notes", "discuss", other, "chat.json"), JSON.stringify(earlier));
  const chat = async (thread) => (await call(page, "chat", { id: "notes", kind: "discuss", thread })).log.map((e) => e.role + ": " + e.text);
  await openPanel(page);
  await page.locator(`.discuss-threads button[data-thread="${other}"][aria-current="true"]`).waitFor();
  await page.locator(".discuss-new").click();
  await page.locator('.discuss-threads button[aria-current="true"]').waitFor({ state: "detached" });
  // The thread for the question is made, its answer held while the
  // earlier thread is pressed and drawn.
  const held = await holdAnswer(page, "**/api/apps/threads", (r) => (r.postDataJSON() || {}).new === true);
  await page.locator(".discuss-form textarea").fill("what is new?");
  await page.locator(".discuss-send").click();
  await held.kept;
  await page.locator(`.discuss-threads button[data-thread="${other}"]`).click();
  await page.locator('.discuss-entry[data-role="ai"]', { hasText: "An older answer." }).waitFor();
  await held.release();
  await page.locator('.discuss-entry[data-role="ai"]', { hasText: "A fresh answer." }).waitFor();
  await page.locator(".discuss-stop").waitFor({ state: "hidden" });
  const made = (await call(page, "threads", { id: "notes" })).threads.find((x) => x.title === "what is new?");
  assert.ok(made);
  const want = ["user: what is new?", "ai: A fresh answer."];
  for (let i = 0; i < 100 && (await chat(made.id)).length < want.length; i++) {
    await page.waitForResponse((r) => r.url().endsWith("/api/apps/chat"), { timeout: 1000 }).catch(() => {});
  }
  assert.deepEqual(await chat(made.id), want);
  assert.deepEqual(await chat(other), earlier.map((e) => e.role + ": " + e.text));
  // The panel shows the question's thread, and only its conversation.
  await page.locator(`.discuss-threads button[data-thread="${made.id}"][aria-current="true"]`).waitFor();
  assert.deepEqual(await page.locator(".discuss-entry").evaluateAll((es) => es.map((e) => e.dataset.role + ": " + e.textContent)), want);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a followed turn's thread left for another or for New leaves its Stop behind, and the thread opened again is followed and stopped", async () => {
  const { page, errors } = await watchedPage(60000);
  await page.goto(program.deskURL);
  const other = (await call(page, "threads", { id: "notes", new: true, title: "Another matter" })).thread.id;
  const cases = [
    { name: "another thread", leave: () => page.locator(`.discuss-threads button[data-thread="${other}"]`).click() },
    { name: "New", leave: () => page.locator(".discuss-new").click() },
  ];
  for (const c of cases) {
    const gate = path.join(dir, "follow-left-" + c.name.replace(/ /g, "-"));
    await writeFile(scenarioFile, JSON.stringify({ steps: [{ text: "Looking into it." }, { wait_file: gate, timeout: 60 }, { text: "Done looking." }] }));
    const ask = "left for " + c.name + "?";
    await openPanel(page);
    await page.locator(".discuss-new").click();
    await page.locator(".discuss-form textarea").fill(ask);
    await page.locator(".discuss-send").click();
    await page.locator('.discuss-entry[data-role="ai"]', { hasText: "Looking into it." }).waitFor();
    const asked = (await call(page, "threads", { id: "notes" })).threads.find((x) => x.title === ask).id;
    const going = async () => (await call(page, "build_state", { kind: "discuss", id: "notes", thread: asked })).running;
    // Reloaded: the turn is followed, with its Stop.
    await page.reload();
    await page.locator('iframe.app-frame[data-app="notes"]').waitFor();
    await page.locator("#appbar-discuss").click();
    await page.locator(`.discuss-threads button[data-thread="${asked}"][aria-current="true"]`).waitFor();
    await page.locator('.discuss-entry[data-role="note"]', { hasText: "still being written" }).waitFor();
    await page.locator(".discuss-stop").waitFor();
    await c.leave();
    await page.locator(`.discuss-threads button[data-thread="${asked}"][aria-current="true"]`).waitFor({ state: "detached" });
    await page.locator(".discuss-stop").waitFor({ state: "hidden", timeout: 5000 });
    assert.equal(await page.locator(".discuss-send").isDisabled(), false, c.name);
    assert.equal(await going(), true, c.name);
    // Back on the turn's thread: followed again, and its Stop stops it.
    await page.locator(`.discuss-threads button[data-thread="${asked}"]`).click();
    await page.locator('.discuss-entry[data-role="note"]', { hasText: "still being written" }).waitFor();
    await page.locator(".discuss-stop").click();
    await page.locator(".discuss-stop").waitFor({ state: "hidden" });
    assert.equal(await going(), false, c.name);
    await writeFile(gate, "");
  }
  assert.deepEqual(errors, []);
  await page.close();
});

// A second app beside Notes, seen by pages opened from now on.
async function addLedger() {
  await mkdir(path.join(program.appsDir, "ledger"), { recursive: true });
  await writeFile(path.join(program.appsDir, "ledger", "plugin.json"), JSON.stringify({ name: "Ledger", icon: "📒", entry: "index.html", version: 1, permissions: [] }));
  await writeFile(path.join(program.appsDir, "ledger", "index.html"), "<!doctype html><title>Ledger</title><h1>Ledger</h1>");
}

test("Discuss pressed on another app while a turn is only followed opens the panel on that app", async () => {
  await addLedger();
  const gate = path.join(dir, "follow-other-app");
  await writeFile(scenarioFile, JSON.stringify({ steps: [{ text: "Counting." }, { wait_file: gate, timeout: 60 }, { text: "Counted." }] }));
  const { page, errors } = await watchedPage(60000);
  await openPanel(page);
  await page.locator(".discuss-new").click();
  await page.locator(".discuss-form textarea").fill("how many are there?");
  await page.locator(".discuss-send").click();
  await page.locator('.discuss-entry[data-role="ai"]', { hasText: "Counting." }).waitFor();
  const asked = (await call(page, "threads", { id: "notes" })).threads.find((x) => x.title === "how many are there?").id;
  const going = async () => (await call(page, "build_state", { kind: "discuss", id: "notes", thread: asked })).running;
  // Reloaded: the turn is followed; the panel is shut and another app shown.
  await page.reload();
  await page.locator('iframe.app-frame[data-app="notes"]').waitFor();
  await page.locator("#appbar-discuss").click();
  await page.locator('.discuss-entry[data-role="note"]', { hasText: "still being written" }).waitFor();
  await page.locator(".discuss-close").click();
  await page.evaluate(() => (location.hash = "#app/ledger"));
  await page.locator('iframe.app-frame[data-app="ledger"]').waitFor();
  await page.locator("#appbar-discuss").click();
  await page.locator("#discuss .discuss-title", { hasText: "Ledger" }).waitFor({ timeout: 15000 });
  await page.locator("#discuss").waitFor();
  assert.equal(await page.locator(".discuss-stop").isHidden(), true);
  assert.equal(await going(), true);
  // The app's own turn, followed again from its panel, is stopped there.
  await page.evaluate(() => (location.hash = "#app/notes"));
  await page.locator('iframe.app-frame[data-app="notes"]').waitFor();
  await page.locator("#appbar-discuss").click();
  await page.locator(`.discuss-threads button[data-thread="${asked}"][aria-current="true"]`).waitFor();
  await page.locator('.discuss-entry[data-role="note"]', { hasText: "still being written" }).waitFor();
  await page.locator(".discuss-stop").click();
  await page.locator(".discuss-stop").waitFor({ state: "hidden" });
  assert.equal(await going(), false);
  await writeFile(gate, "");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a first question whose thread is still being made when the panel goes to another app is not asked there, and that app's panel asks in its own", async () => {
  await addLedger();
  await writeFile(scenarioFile, JSON.stringify({ steps: [{ text: "Ledger answer." }] }));
  const { page, errors } = await watchedPage(60000);
  await openPanel(page);
  await page.locator(".discuss-new").click();
  await page.locator('.discuss-threads button[aria-current="true"]').waitFor({ state: "detached" });
  const held = await holdAnswer(page, "**/api/apps/threads", (r) => (r.postDataJSON() || {}).new === true);
  await page.locator(".discuss-form textarea").fill("about the notes?");
  await page.locator(".discuss-send").click();
  await held.kept;
  await page.evaluate(() => (location.hash = "#app/ledger"));
  await page.locator('iframe.app-frame[data-app="ledger"]').waitFor();
  await page.locator("#appbar-discuss").click();
  await page.locator("#discuss .discuss-title", { hasText: "Ledger" }).waitFor();
  await clearToasts(page);
  await held.release();
  // The words stay in the box, and nothing was asked of the Ledger.
  assert.equal(await page.locator(".discuss-form textarea").inputValue(), "about the notes?");
  assert.equal(await page.locator(".discuss-entry").count(), 0);
  await page.locator(".discuss-form textarea").fill("about the ledger?");
  await page.locator(".discuss-send").click();
  await page.locator('.discuss-entry[data-role="ai"]', { hasText: "Ledger answer." }).waitFor({ timeout: 15000 });
  await page.locator(".discuss-stop").waitFor({ state: "hidden" });
  const ledger = (await call(page, "threads", { id: "ledger" })).threads;
  assert.deepEqual(ledger.map((x) => x.title), ["about the ledger?"]);
  assert.equal(await page.locator("#toasts .toast").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
