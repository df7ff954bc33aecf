// Sending an app as a link, its Replies sheet and "To phone" against the
// real program and the stand-in relay (tests/tools/relay_standin): the app
// bar's buttons, the link with how much data went along, a reply that the
// program's own copy posts and a broken one, the Apps page's unread count,
// the sheet's rename, CSV, verify, remove, clear, block and off, and a late
// answer for the sheet of another app.
// Screenshots are kept under build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { holdAnswer, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { deskOp, request, startProgram } from "./support/program.mjs";
import { startRelay } from "./support/relay.mjs";

let relay;
let program;
let browser;
let notifyLog;

before(async () => {
  relay = await startRelay();
  const logs = await mkdtemp(path.join(os.tmpdir(), "tessary-notify-"));
  notifyLog = path.join(logs, "notify.log");
  program = await startProgram({
    apps: {
      poll: {
        "plugin.json": JSON.stringify({ name: "Poll", permissions: ["reply"] }),
        "index.html": "<p>poll</p>",
      },
      quiz: { "plugin.json": JSON.stringify({ name: "Quiz", permissions: ["reply"] }), "index.html": "<p>quiz</p>" },
      vote: { "plugin.json": JSON.stringify({ name: "Vote", permissions: ["reply"] }), "index.html": "<p>vote</p>" },
      survey: { "plugin.json": JSON.stringify({ name: "Survey", permissions: ["reply"] }), "index.html": "<p>survey</p>" },
      ballot: { "plugin.json": JSON.stringify({ name: "Ballot", permissions: ["reply"] }), "index.html": "<p>ballot</p>" },
    },
    config: { relay: relay.url },
    env: { VELLUMARK_INBOX_EVERY: "2s", VELLUMARK_NOTIFY_LOG: notifyLog },
  });
  await mkdir(path.join(program.appsDir, "poll", "data"));
  await writeFile(path.join(program.appsDir, "poll", "data", "kv.json"), JSON.stringify({ q: "x", r: "y" }));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  relay?.child.stdin.end();
  if (notifyLog) await rm(path.dirname(notifyLog), { recursive: true, force: true });
});

// The program's own copy of `app` calling its bridge, as its page would.
async function bridge(app, op, body) {
  const host = app + ".localhost:" + program.deskPort;
  const r = await request(program.deskPort, "/bridge/" + app + "/" + op, {
    host,
    method: "POST",
    headers: { origin: "http://" + host, "content-type": "application/json" },
    body: JSON.stringify(body),
    timeout: 60000,
  });
  return JSON.parse(r.body);
}

const manifest = async () => JSON.parse(await readFile(path.join(program.appsDir, "poll", "plugin.json"), "utf8"));

// Waits until `file` holds `text`; the program's loop writes it.
async function waitForFile(file, text, ms = 120000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await readFile(file, "utf8").catch(() => "");
    if (got.includes(text)) return got;
    if (Date.now() > end) throw new Error(file + " never held " + JSON.stringify(text) + ": " + JSON.stringify(got));
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits until the program's loop (every 2 s) has kept `n` replies of `id`.
async function keptByTheLoop(id, n) {
  for (const end = Date.now() + 120000; ; ) {
    const a = await deskOp(program, "inbox", { id, op: "items" });
    if (a.items.length === n) return;
    if (Date.now() > end) throw new Error("the loop never kept " + n + " replies of " + id + ": " + JSON.stringify(a));
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A body the relay keeps but nobody can open: a bad reply.
const junk = () => Buffer.alloc(120, 7).toString("base64");

// Answers the desk's shared yes-or-no question.
async function answer(page, value) {
  const dialog = page.locator("#ask");
  await dialog.waitFor();
  await dialog.locator(`button[value="${value}"]`).click();
  await dialog.waitFor({ state: "hidden" });
}

test("an app goes out as a link, its replies come into the sheet, and it goes to the phone", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#app/poll");
  await page.locator("#appbar-replies").waitFor();

  // The link, first without data (none), then with the app's two items.
  await page.locator("#appbar-send").click();
  const send = page.locator("dialog.share-send");
  await send.waitFor();
  assert.equal(await send.locator("h2").textContent(), "Send Poll as a link");
  await page.locator("#share-make").click();
  await page.locator("#share-data", { hasText: "No data went with it." }).waitFor();
  const link = await page.locator("#share-link").inputValue();
  assert.match(link, new RegExp("#get=[0-9a-f]{20}&k=[A-Za-z0-9_-]{43}&r=http%3A%2F%2F127\\.0\\.0\\.1%3A" + relay.port + "$"));
  const inbox = (await manifest()).inbox;
  assert.equal(typeof inbox.id, "string");

  // Again with the app's data: its two items went along.
  await page.locator("#share-with-data").check();
  await page.locator("#share-make").click();
  await page.locator("#share-data", { hasText: "2 data items went with it." }).waitFor();
  assert.notEqual(await page.locator("#share-link").inputValue(), link);
  await page.locator("#share-copy").click();
  await page.locator(".toast", { hasText: "Link copied" }).first().waitFor();
  await keepScreenshot(page, "app-share-link");
  await send.locator('button[value="close"]').click();

  // A reply from the program's own copy (markup in it stays text) and a
  // body nobody can open.
  const posted = await bridge("poll", "reply", { data: { q: "yes", note: "<b>hi</b>" } });
  assert.equal(posted.ok, true, JSON.stringify(posted));
  const bad = await relay.call({ op: "add", iid: inbox.id, body: junk(), at: Date.now() / 1000 });
  assert.equal(bad.seq, posted.value.seq + 1);

  // The program's loop fetches both and tells of the good one; the Apps
  // page then counts the two unseen ones on the tile.
  await waitForFile(notifyLog, "Poll\t1 new reply");
  await page.goto(program.deskURL + "#apps");
  await page.reload();
  const badge = page.locator('.tile[data-app="poll"] .tile-replies');
  await badge.waitFor();
  assert.equal(await badge.textContent(), "2");
  await badge.click();
  const sheet = page.locator("dialog.replies-sheet");
  await sheet.waitFor();
  await page.locator("#replies-status", { hasText: "2 replies, 2 new" }).waitFor();
  const rows = sheet.locator("li.reply");
  assert.equal(await rows.count(), 2);
  // Newest first: the broken one, then the signed one.
  assert.equal(await rows.nth(0).locator(".reply-bad").textContent(), "This reply could not be opened.");
  const good = rows.nth(1);
  assert.equal(await good.locator(".reply-from").textContent(), "someone");
  assert.equal(await good.locator(".reply-data th").allTextContents().then((x) => x.join(",")), "note,q");
  assert.equal(await good.locator(".reply-data td").nth(0).textContent(), "<b>hi</b>");
  assert.equal(await good.locator(".reply-data b").count(), 0);
  const sender = await good.locator(".reply-sender").textContent();
  assert.match(sender, /^[a-z2-7]{8}$/);
  await keepScreenshot(page, "app-share-replies");

  // Naming the sender shows the name in place of "someone" and on its button.
  await good.locator(".reply-sender").click();
  await sheet.locator(".reply-name-field").fill("Ana");
  await sheet.locator(".reply-name-field").press("Enter");
  await sheet.locator("li.reply .reply-from", { hasText: "Ana" }).waitFor();
  assert.equal(await sheet.locator("li.reply .reply-sender").textContent(), "Ana");

  // The CSV, oldest first, with the data as text.
  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#replies-csv").click()]);
  assert.equal(download.suggestedFilename(), "poll-replies.csv");
  const csv = (await readFile(await download.path(), "utf8")).split("\r\n");
  assert.equal(csv[0], "seq,time,from,sender,email,verified,note,q");
  assert.match(csv[1], new RegExp("^" + posted.value.seq + ",[^,]+,Ana," + sender + ",,yes,<b>hi</b>,yes$"));
  assert.match(csv[2], new RegExp("^" + bad.seq + ",[^,]+,\\?,,,no,,$"));

  // Verified addresses: on in plugin.json, with the reminder; then off.
  await page.locator("#replies-verify").check();
  await sheet.locator(".phone-hint", { hasText: "Copies you sent earlier ask only once you send the app again." }).waitFor();
  assert.equal((await manifest()).inbox.verify, true);
  await Promise.all([inboxAnswer(page), page.locator("#replies-verify").uncheck()]);
  assert.equal("verify" in (await manifest()).inbox, false);

  // Remove the broken one: gone here and at the relay.
  await rows.nth(0).locator(".reply-remove").click();
  await waitRows(sheet, 1);
  assert.deepEqual((await relay.call({ op: "replies", iid: inbox.id })).seqs, [posted.value.seq]);

  // Clear, asked first: the list is empty, the inbox stays on.
  await page.locator("#replies-clear").click();
  await answer(page, "yes");
  await page.locator("#replies-status", { hasText: "No replies came yet." }).waitFor();
  await waitRows(sheet, 0);
  assert.deepEqual((await relay.call({ op: "replies", iid: inbox.id })).seqs, []);
  await sheet.locator('button[value="close"]').click();

  // Two more, read in the sheet opened from the app bar; blocking the
  // named sender drops its reply, the broken one stays.
  const again = await bridge("poll", "reply", { data: { q: "again" } });
  assert.equal(again.ok, true, JSON.stringify(again));
  await relay.call({ op: "add", iid: inbox.id, body: junk(), at: Date.now() / 1000 });
  await page.goto(program.deskURL + "#app/poll");
  await page.locator("#appbar-replies").click();
  await waitRows(sheet, 2);
  await sheet.locator("li.reply .reply-block").click();
  await answer(page, "yes");
  await waitRows(sheet, 1);
  assert.equal(await sheet.locator("li.reply .reply-bad").count(), 1);

  // Off, asked first: no inbox here or in plugin.json.
  await page.locator("#replies-off").click();
  await answer(page, "yes");
  await page.locator("#replies-status", { hasText: "Replies are off." }).waitFor();
  assert.equal("inbox" in (await manifest()), false);
  await sheet.locator('button[value="close"]').click();

  // To the phone: none has looked yet.
  await page.locator("#appbar-phone").click();
  await page.locator(".toast", { hasText: "Poll is ready and arrives once a phone is paired." }).waitFor();
  await keepScreenshot(page, "app-share-phone");
  assert.deepEqual(errors, []);
});

// A reply the program's loop fetched after the sheet was drawn was never
// seen there: Clear takes what the sheet shows and leaves that one, which
// the sheet then shows.
test("Clear in the Replies sheet leaves a reply fetched after the sheet was drawn", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#app/poll");
  await page.locator("#appbar-send").click();
  await page.locator("#share-make").click();
  await page.locator("#share-data", { hasText: "No data went with it." }).waitFor();
  await page.locator('dialog.share-send button[value="close"]').click();
  const inbox = (await manifest()).inbox;
  const first = await bridge("poll", "reply", { data: { q: "first" } });
  assert.equal(first.ok, true, JSON.stringify(first));

  await page.locator("#appbar-replies").click();
  const sheet = page.locator("dialog.replies-sheet");
  await waitRows(sheet, 1);
  const later = await bridge("poll", "reply", { data: { q: "later" } });
  assert.equal(later.ok, true, JSON.stringify(later));
  // Kept by the program's loop (every 2 s), while the sheet shows one.
  await keptByTheLoop("poll", 2);
  assert.equal(await sheet.locator("li.reply").count(), 1);

  await page.locator("#replies-clear").click();
  await Promise.all([inboxAnswer(page), answer(page, "yes")]);
  await sheet.locator("li.reply .reply-data td", { hasText: "later" }).waitFor();
  await waitRows(sheet, 1);
  assert.deepEqual((await relay.call({ op: "replies", iid: inbox.id })).seqs, [later.value.seq]);
  await keepScreenshot(page, "app-share-clear-kept-later");
  assert.deepEqual(errors, []);
});

// The sheet opened for one app and then for another: what comes back for
// the first (its fetch from the relay was slow) is not drawn in the second,
// where a press on its rows would act on the second app's replies.
test("an answer for the Replies sheet of an app shown before is not drawn in the next app's sheet", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const said = {};
  for (const id of ["quiz", "vote"]) {
    assert.equal((await deskOp(program, "send", { id, with_data: false })).ok, true);
    const r = await bridge(id, "reply", { data: { from: id } });
    assert.equal(r.ok, true, JSON.stringify(r));
    said[id] = r.value.seq;
  }
  // Vote's reply kept by the program's loop, so the Apps page counts it.
  await keptByTheLoop("vote", 1);
  // Quiz's fetch waits until let go.
  let letGo;
  const held = new Promise((resolve) => (letGo = resolve));
  let holding;
  const holds = new Promise((resolve) => (holding = resolve));
  await page.route("**/api/apps/inbox", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.op !== "fetch" || body.id !== "quiz") return route.fallback();
    holding();
    await held;
    return route.fallback();
  });
  const sheet = page.locator("dialog.replies-sheet");
  const shownFrom = () => sheet.locator("li.reply .reply-data td").allTextContents();

  await page.goto(program.deskURL + "#app/quiz");
  await page.locator("#appbar-replies").click();
  await holds;
  await sheet.locator('button[value="close"]').click();
  // Vote's sheet from its count on the Apps page (the app bar's Replies
  // is held by the press under way).
  await page.evaluate(() => (location.hash = "#apps"));
  const fetched = page.waitForResponse((r) => r.url().endsWith("/api/apps/inbox") && /"op":"fetch"/.test(r.request().postData() || ""));
  await page.locator('.tile[data-app="vote"] .tile-replies').click();
  await fetched;
  await sheet.locator("li.reply .reply-data td", { hasText: "vote" }).waitFor();

  // Quiz's answer comes: the sheet still shows Vote's replies.
  const late = page.waitForResponse((r) => r.url().endsWith("/api/apps/inbox") && /"id":"quiz"/.test(r.request().postData() || ""));
  letGo();
  await late;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await sheet.locator("h2").textContent(), "Replies to Vote");
  assert.deepEqual(await shownFrom(), ["vote"]);

  // Removing the row removes Vote's reply, and Quiz's stays.
  await sheet.locator("li.reply .reply-remove").click();
  await waitRows(sheet, 0);
  const iid = async (id) => JSON.parse(await readFile(path.join(program.appsDir, id, "plugin.json"), "utf8")).inbox.id;
  assert.deepEqual((await relay.call({ op: "replies", iid: await iid("vote") })).seqs, []);
  assert.deepEqual((await relay.call({ op: "replies", iid: await iid("quiz") })).seqs, [said.quiz]);
  assert.deepEqual(errors, []);
});

// The sheet's fetch read the replies before a Remove and answers after it:
// the removed reply is not drawn back, a press on it being all it would
// invite.
test("a reply removed while the sheet's fetch is on its way stays removed when the fetch answers", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  assert.equal((await deskOp(program, "send", { id: "survey", with_data: false })).ok, true);
  for (const q of ["one", "two"]) {
    const r = await bridge("survey", "reply", { data: { q } });
    assert.equal(r.ok, true, JSON.stringify(r));
  }
  await keptByTheLoop("survey", 2);
  const fetch = await holdAnswer(page, "**/api/apps/inbox", (r) => /"op":"fetch"/.test(r.postData() || ""));
  const sheet = page.locator("dialog.replies-sheet");
  await page.goto(program.deskURL + "#app/survey");
  await page.locator("#appbar-replies").click();
  await waitRows(sheet, 2);
  await fetch.kept;
  const removed = await sheet.locator("li.reply").nth(0).locator(".reply-data td").textContent();
  await Promise.all([inboxAnswer(page), sheet.locator("li.reply").nth(0).locator(".reply-remove").click()]);
  await waitRows(sheet, 1);
  // The fetch's answer, two rows, comes last: the sheet reads the replies
  // once more.
  const readAgain = page.waitForResponse((r) => r.url().endsWith("/api/apps/inbox") && /"op":"items"/.test(r.request().postData() || ""), { timeout: 20000 });
  await fetch.release();
  await readAgain;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await sheet.locator("li.reply").count(), 1);
  assert.deepEqual(await sheet.locator("li.reply .reply-data td").allTextContents(), [removed === "one" ? "two" : "one"]);
  assert.deepEqual(errors, []);
  await page.close();
});

// The same for the link: one asked for an app whose dialog was closed
// meanwhile is not shown in the dialog opened for the next app.
test("a link made for an app whose Send dialog was closed is not shown in the next app's dialog", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  let letGo;
  const held = new Promise((resolve) => (letGo = resolve));
  let holding;
  const holds = new Promise((resolve) => (holding = resolve));
  await page.route("**/api/apps/send", async (route) => {
    if (!/"id":"quiz"/.test(route.request().postData() || "")) return route.fallback();
    holding();
    await held;
    return route.fallback();
  });
  const send = page.locator("dialog.share-send");
  await page.goto(program.deskURL + "#app/quiz");
  await page.locator("#appbar-send").click();
  await page.locator("#share-make").click();
  await holds;
  await send.locator('button[value="close"]').click();
  await page.evaluate(() => (location.hash = "#app/vote"));
  await page.locator("#appbar-name", { hasText: "Vote" }).waitFor();
  await page.locator("#appbar-send").click();
  assert.equal(await send.locator("h2").textContent(), "Send Vote as a link");

  const late = page.waitForResponse((r) => r.url().endsWith("/api/apps/send"));
  letGo();
  await late;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await send.locator(".share-result").isHidden(), true);
  assert.equal(await page.locator("#share-link").inputValue(), "");
  assert.equal(await page.locator("#share-status").textContent(), "");

  // Vote's own link, once asked.
  const made = page.waitForResponse((r) => r.url().endsWith("/api/apps/send"));
  await page.locator("#share-make").click();
  const answer = await (await made).json();
  await page.locator("#share-data", { hasText: "No data went with it." }).waitFor();
  assert.equal(await page.locator("#share-link").inputValue(), answer.link);
  assert.deepEqual(errors, []);
});

async function waitRows(sheet, n) {
  await sheet.page().waitForFunction(
    (n) => document.querySelectorAll("dialog.replies-sheet li.reply").length === n, n);
}

// The answer of the page's next inbox call.
const inboxAnswer = (page) => page.waitForResponse((r) => r.url().endsWith("/api/apps/inbox"));

// An app whose link changes keeps its inbox: the replies to the links sent
// before are read under the new link, and a link sent after goes out with
// the same inbox, not a second one made at the relay.
test("an app's inbox and its replies move with its link", async () => {
  const sent = await deskOp(program, "send", { id: "ballot", with_data: false });
  assert.equal(sent.ok, true, JSON.stringify(sent));
  const manifestOf = async (id) => JSON.parse(await readFile(path.join(program.appsDir, id, "plugin.json"), "utf8"));
  const inbox = (await manifestOf("ballot")).inbox;
  const posted = await bridge("ballot", "reply", { data: { pick: "blue" } });
  assert.equal(posted.ok, true, JSON.stringify(posted));
  await keptByTheLoop("ballot", 1);

  const moved = await deskOp(program, "rename", { id: "ballot", newId: "ballot-box", check: false });
  assert.equal(moved.ok, true, JSON.stringify(moved));
  const items = await deskOp(program, "inbox", { id: "ballot-box", op: "items" });
  assert.equal(items.ok, true, JSON.stringify(items));
  assert.deepEqual(items.items.map((it) => it.data), [{ pick: "blue" }]);
  const again = await deskOp(program, "send", { id: "ballot-box", with_data: false });
  assert.equal(again.ok, true, JSON.stringify(again));
  assert.deepEqual((await manifestOf("ballot-box")).inbox, inbox);
});
