// A space's Files tab in Debian's chromium against the real program and the
// test sshd: the tree, a CSV as a table, a followed log growing, a save with
// its confirmation and "Undo save", names and lines that look like markup
// shown as text, and the Terminal button (its argument list logged).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { appendFile, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { deskOnly, holdAnswer, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { inFlight, loseNextAnswer } from "./support/hurried.mjs";
import { startSshd, stopSshd } from "./support/plans.mjs";
import { startProgram } from "./support/program.mjs";

let program;
let browser;
let sshd;
let facts;
let folder;
let termLog;
let sshHome;
let other;

const MARKUP = "<img src=x onerror=window.__pwned=1>";

before(async () => {
  sshHome = await mkdtemp(path.join(os.tmpdir(), "tessary-files-"));
  ({ child: sshd, facts } = await startSshd(sshHome));
  termLog = path.join(sshHome, "terminals.log");
  program = await startProgram({ env: { HOME: sshHome, PATH: facts.path, VELLUMARK_TERMINAL_LOG: termLog } });
  folder = path.join(sshHome, "served");
  await mkdir(path.join(folder, "sub"), { recursive: true });
  await writeFile(path.join(folder, "data.csv"), 'name,count\n"Smith, J",3\nLee,12\n');
  await writeFile(path.join(folder, "app.log"), "started\nERROR something broke\n");
  await writeFile(path.join(folder, "a.txt"), "one\ntwo\n");
  await writeFile(path.join(folder, MARKUP + ".log"), MARKUP + "\n");
  other = path.join(sshHome, "other");
  await mkdir(other, { recursive: true });
  await writeFile(path.join(other, "other.txt"), "elsewhere\n");
  const prefs = { "desk:spaces": { v: 1, current: "logs", spaces: [{ id: "logs", kind: "own", name: "Logs", groups: [] }, { id: "quiet", kind: "own", name: "Quiet", groups: [] }] }, "desk:spaces:rev": 1 };
  await writeFile(path.join(program.data, "desk_prefs.json"), JSON.stringify(prefs));
  await mkdir(path.join(program.data, "desk-spaces", "logs"), { recursive: true });
  await writeFile(path.join(program.data, "desk-spaces", "logs", "files.json"),
    JSON.stringify({ hide: [".env"], roots: [{ machine: facts.alias, path: folder, edit: true }, { machine: facts.alias, path: other, name: "other" }] }));
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await stopSshd(sshd);
  if (sshHome) await rm(sshHome, { recursive: true, force: true });
});

describe("a space's Files tab", { timeout: 240000 }, () => {
  test("tree, table, follow, save with undo, markup as text, terminal", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#space/logs");
    // A space with folders and no apps opens on its Files.
    const tree = page.locator(".files-tree");
    await tree.locator(".files-row", { hasText: "data.csv" }).waitFor();
    const names = await tree.locator(".files-row .files-name").allTextContents();
    assert.deepEqual(names, ["sub", MARKUP + ".log", "a.txt", "app.log", "data.csv"]);

    // The CSV as a table, quoted cells whole.
    await tree.locator(".files-row", { hasText: "data.csv" }).click();
    await page.locator(".files-table th", { hasText: "count" }).waitFor();
    assert.deepEqual(await page.locator(".files-table tbody tr:first-child td").allTextContents(), ["Smith, J", "3"]);

    // A name and a line that look like markup are text.
    await tree.locator(".files-row", { hasText: MARKUP }).click();
    await page.locator(".files-line", { hasText: MARKUP }).waitFor();
    assert.equal(await page.locator(".files-shown img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // A followed log grows; the error line is tinted.
    await tree.locator(".files-row", { hasText: "app.log" }).click();
    await page.locator(".files-line.red", { hasText: "ERROR something broke" }).waitFor();
    await page.getByRole("button", { name: "Follow", exact: true }).click();
    await page.getByRole("button", { name: "Following", exact: true }).waitFor();
    await new Promise((r) => setTimeout(r, 1500));
    await appendFile(path.join(folder, "app.log"), "hi there\n");
    await page.locator(".files-line", { hasText: "hi there" }).waitFor({ timeout: 30000 });
    await keepScreenshot(page, "files-follow");

    // Edit, confirm, save; the copy is kept and the save can be undone.
    await tree.locator(".files-row", { hasText: "a.txt" }).click();
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    await page.locator(".files-bar", { hasText: "Editing: nothing changes on " + facts.alias + " until you save." }).waitFor();
    // The desk's code editor: everything typed over.
    await page.locator(".files-code:not(.ro) .cm-content").click();
    await page.keyboard.press("Control+a");
    await page.keyboard.type("one\nTWO\n");
    await page.getByRole("button", { name: "Save…" }).click();
    await page.locator(".files-bar", { hasText: "Save a.txt on " + facts.alias + "? 1 line(s) changed. The file as it is now is kept on this computer first." }).waitFor();
    await page.getByRole("button", { name: "Save on " + facts.alias }).click();
    await page.locator(".toast", { hasText: "Saved on " + facts.alias + ". The file before is kept on this computer." }).waitFor();
    assert.equal(await readFile(path.join(folder, "a.txt"), "utf8"), "one\nTWO\n");
    await page.getByRole("button", { name: "Undo save" }).waitFor();
    await keepScreenshot(page, "files-saved");
    await page.getByRole("button", { name: "Undo save" }).click();
    await page.getByRole("button", { name: "Put it back" }).click();
    await page.locator(".toast", { hasText: "a.txt is back as it was before your save." }).waitFor();
    assert.equal(await readFile(path.join(folder, "a.txt"), "utf8"), "one\ntwo\n");

    // The Terminal button: the argument list that would open the window.
    await page.locator(".files-top").getByRole("button", { name: /Terminal/ }).click();
    await page.locator(".toast", { hasText: "Opened in your terminal." }).waitFor();
    const logged = (await readFile(termLog, "utf8")).trim().split("\n").map((l) => JSON.parse(l));
    assert.deepEqual(logged.at(-1), ["ssh", "-t", "--", facts.alias, "cd '" + folder + "' && exec \"${SHELL:-sh}\" -l"]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // A log cut short while followed, then followed again after a stop: the
  // view shows the file as it is now, each line once.
  test("a followed log cut short, followed again", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const log = path.join(folder, "cut.log");
    await writeFile(log, "one\ntwo\n");
    await page.goto(program.deskURL + "#space/logs");
    const tree = page.locator(".files-tree");
    await tree.locator(".files-row", { hasText: "cut.log" }).click();
    await page.locator(".files-line", { hasText: "two" }).waitFor();
    await page.getByRole("button", { name: "Follow", exact: true }).click();
    await page.getByRole("button", { name: "Following", exact: true }).waitFor();
    await writeFile(log, "three\n");
    await page.locator(".files-line", { hasText: "three" }).waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "Following", exact: true }).click();
    await page.getByRole("button", { name: "Follow", exact: true }).waitFor();
    await appendFile(log, "four\n");
    await page.getByRole("button", { name: "Follow", exact: true }).click();
    await page.locator(".files-line", { hasText: "four" }).waitFor({ timeout: 30000 });
    const lines = (await page.locator(".files-line").allTextContents()).filter((l) => l !== "");
    assert.deepEqual(lines, ["three", "four"]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Typing goes on after "Save…" asked: "Save on" does not save the text
  // as it was when asked and close the edit over what came after it.
  test("text typed after the save question is not lost", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const file = path.join(folder, "typed.txt");
    await writeFile(file, "one\ntwo\n");
    await page.goto(program.deskURL + "#space/logs");
    await page.locator(".files-tree .files-row", { hasText: "typed.txt" }).click();
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    const code = page.locator(".files-code:not(.ro) .cm-content");
    await code.click();
    await page.keyboard.press("Control+a");
    await page.keyboard.type("one\nTWO\n");
    await page.getByRole("button", { name: "Save…" }).click();
    await page.locator(".files-bar", { hasText: "Save typed.txt on " + facts.alias + "? 1 line(s) changed." }).waitFor();
    // A last line, typed while the question shows.
    await code.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("three\n");
    await page.getByRole("button", { name: "Save on " + facts.alias }).click();
    // Asked again, with what is there now.
    await page.locator(".files-bar", { hasText: "Save typed.txt on " + facts.alias + "? 2 line(s) changed." }).waitFor();
    assert.equal(await readFile(file, "utf8"), "one\ntwo\n");
    await page.getByRole("button", { name: "Save on " + facts.alias }).click();
    await page.locator(".toast", { hasText: "Saved on " + facts.alias + "." }).waitFor();
    assert.equal(await readFile(file, "utf8"), "one\nTWO\nthree\n");
    assert.deepEqual(errors, []);
    await page.close();
  });

  // An edit with changes whose tab goes without a question (the Files
  // button pressed, the page reloaded): the typed text comes back with its
  // file, still unsaved, and saves over the reading it was made on.
  test("an edit left with the Files view or a reload comes back", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const file = path.join(folder, "kept.txt");
    await writeFile(file, "one\ntwo\n");
    await page.goto(program.deskURL + "#space/logs");
    await page.locator(".files-tree .files-row", { hasText: "kept.txt" }).click();
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    const code = page.locator(".files-code:not(.ro) .cm-content");
    await code.click();
    await page.keyboard.press("Control+a");
    await page.keyboard.type("one\nTWO\n");
    const button = page.locator("#space-files-button");
    await button.click();
    await page.locator("#space-files").waitFor({ state: "hidden" });
    await button.click();
    await page.locator(".files-code:not(.ro) .cm-content", { hasText: "TWO" }).waitFor();
    await page.locator(".files-bar", { hasText: "Editing: nothing changes on " + facts.alias }).waitFor();
    await code.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("three\n");
    await page.reload();
    await page.locator(".files-code:not(.ro) .cm-content", { hasText: "three" }).waitFor();
    assert.equal(await readFile(file, "utf8"), "one\ntwo\n");
    await page.getByRole("button", { name: "Save…" }).click();
    await page.locator(".files-bar", { hasText: "Save kept.txt on " + facts.alias + "? 2 line(s) changed." }).waitFor();
    await page.getByRole("button", { name: "Save on " + facts.alias }).click();
    await page.locator(".toast", { hasText: "Saved on " + facts.alias + "." }).waitFor();
    assert.equal(await readFile(file, "utf8"), "one\nTWO\nthree\n");
    // Saved, it is kept no more: the page reloaded shows the file as read.
    await page.getByRole("button", { name: "Edit", exact: true }).waitFor();
    await page.reload();
    await page.getByRole("button", { name: "Edit", exact: true }).waitFor();
    assert.equal(await page.locator(".files-code:not(.ro)").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The Terminal button's answer lost, the button pressed again: the
  // window opened once, the second press is told it is open.
  test("a terminal whose answer was lost, pressed again, opens once", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#space/logs");
    await page.locator(".files-tree .files-row", { hasText: "data.csv" }).waitFor();
    const opened = async () => (await readFile(termLog, "utf8").catch(() => "")).trim().split("\n").filter(Boolean).length;
    const before = await opened();
    const button = page.locator(".files-top").getByRole("button", { name: /Terminal/ });
    // Every toast shown from now on, kept after it goes.
    await page.evaluate(() => {
      window.__toasts = [];
      new MutationObserver((records) => {
        for (const r of records) for (const x of r.addedNodes) if (x.classList?.contains("toast")) window.__toasts.push(x.textContent);
      }).observe(document.body, { childList: true, subtree: true });
    });
    const toasts = (n, opened) => page.waitForFunction(([n, opened]) =>
      window.__toasts.filter((x) => (x === "Opened in your terminal.") === opened).length >= n, [n, opened]);
    const { lost } = await loseNextAnswer(page, "**/api/apps/files", (b) => b.op === "terminal");
    await button.click();
    await lost;
    await toasts(1, false);
    assert.equal(await opened(), before + 1);
    await button.click();
    await toasts(1, true);
    assert.equal(await opened(), before + 1);
    // A press after the answer came is another terminal.
    await button.click();
    await toasts(2, true);
    assert.equal(await opened(), before + 2);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The tmux panel of one folder stays open as the person picks another:
  // its buttons still act on the folder whose sessions it lists.
  test("the tmux panel's buttons act on the folder it was opened on", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#space/logs");
    await page.locator(".files-tree .files-row", { hasText: "data.csv" }).waitFor();
    await page.locator(".files-top").getByRole("button", { name: "tmux", exact: true }).click();
    const panel = page.locator(".files-tmux");
    await panel.waitFor();
    await page.locator(".files-top").getByRole("button", { name: "other", exact: true }).click();
    await page.locator(".files-tree .files-row", { hasText: "other.txt" }).waitFor();
    await panel.getByRole("button", { name: /This space's session/ }).click();
    await page.locator(".toast", { hasText: "Opened in your terminal." }).waitFor();
    const logged = (await readFile(termLog, "utf8")).trim().split("\n").map((l) => JSON.parse(l));
    assert.deepEqual(logged.at(-1), ["ssh", "-t", "--", facts.alias, "tmux new -A -s 'logs' -c '" + folder + "'"]);
    // The folder picked is kept for the page: the tests after this one
    // begin on the first.
    await page.locator(".files-top .files-root").first().click();
    await page.locator(".files-tree .files-row", { hasText: "data.csv" }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Another folder picked on a slow machine: while its listing is on its
  // way, the tree and the file of the folder left are not there to press,
  // where they would act on the folder picked.
  test("the folder left shows nothing to press while the one picked is listed", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#space/logs");
    const tree = page.locator(".files-tree");
    await tree.locator(".files-row", { hasText: "a.txt" }).click();
    await page.locator(".files-line", { hasText: "two" }).waitFor();
    const held = await holdAnswer(page, "**/api/apps/files", (r) => {
      const b = JSON.parse(r.postData() || "{}");
      return b.op === "list" && b.root === 1;
    });
    await page.locator(".files-top").getByRole("button", { name: "other", exact: true }).click();
    await held.kept;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await tree.locator(".files-row", { hasText: "a.txt" }).count(), 0, "the folder left is still listed");
    assert.equal(await page.locator(".files-head .files-file").count(), 0, "the file left is still shown");
    await held.release();
    await tree.locator(".files-row", { hasText: "other.txt" }).waitFor();
    await page.locator(".files-top .files-root").first().click();
    await tree.locator(".files-row", { hasText: "data.csv" }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The folder shown was taken out in another window: while the first
  // folder left is listed, the tree of the one taken out is not there to
  // press.
  test("a folder taken out elsewhere shows nothing to press while the next is listed", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const conf = path.join(program.data, "desk-spaces", "logs", "files.json");
    const was = await readFile(conf, "utf8");
    try {
      await page.goto(program.deskURL + "#space/logs");
      const tree = page.locator(".files-tree");
      await tree.locator(".files-row", { hasText: "data.csv" }).waitFor();
      await writeFile(conf, JSON.stringify({ hide: [".env"], roots: [{ machine: facts.alias, path: other, name: "other" }] }));
      const held = await holdAnswer(page, "**/api/apps/files", (r) => JSON.parse(r.postData() || "{}").op === "list");
      await tree.locator(".files-row", { hasText: "a.txt" }).click();
      await held.kept;
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await tree.locator(".files-row", { hasText: "data.csv" }).count(), 0, "the folder taken out is still listed");
      await held.release();
      await tree.locator(".files-row", { hasText: "other.txt" }).waitFor();
    } finally {
      await writeFile(conf, was);
    }
    // The folder shown is kept for the page: the tests after this one begin
    // on the first.
    await page.reload();
    await page.locator(".files-tree .files-row", { hasText: "other.txt" }).waitFor();
    await page.locator(".files-top .files-root").first().click();
    await page.locator(".files-tree .files-row", { hasText: "data.csv" }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The connection under a follow drops: the page says so and offers
  // Follow again, rather than showing "Following" with nothing coming.
  test("a follow whose connection drops says so", async () => {
    const page = await browser.context.newPage();
    const log = path.join(folder, "drop.log");
    await writeFile(log, "one\n");
    await page.goto(program.deskURL + "#space/logs");
    await page.locator(".files-tree .files-row", { hasText: "drop.log" }).click();
    await page.locator(".files-line", { hasText: "one" }).waitFor();
    await page.getByRole("button", { name: "Follow", exact: true }).click();
    await page.getByRole("button", { name: "Following", exact: true }).waitFor();
    await appendFile(log, "two\n");
    await page.locator(".files-line", { hasText: "two" }).waitFor({ timeout: 30000 });
    // The follow's own ssh, which names the file.
    const ssh = [];
    for (const pid of await readdir("/proc")) {
      if (!/^\d+$/.test(pid)) continue;
      const comm = await readFile(`/proc/${pid}/comm`, "utf8").catch(() => "");
      const cmd = await readFile(`/proc/${pid}/cmdline`, "utf8").catch(() => "");
      if (comm.trim() === "ssh" && cmd.includes(folder) && cmd.includes("drop.log")) ssh.push(Number(pid));
    }
    assert.equal(ssh.length, 1);
    process.kill(ssh[0], "SIGKILL");
    await page.locator(".toast", { hasText: "Following stopped: the connection to " + facts.alias + " closed" }).waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "Follow", exact: true }).waitFor();
    await page.close();
  });
  // Listings on their way when the tree changed under them: a folder closed
  // meanwhile stays closed, and the listing of the folder picked before
  // does not take the place of the one picked now.
  test("a listing on its way lands only in the tree it was asked for", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    // Requests that stay open by design are no press under way.
    const lasting = new Set(["/api/apps/build", "/api/apps/doctor", "/api/apps/files_follow", "/api/logs"]);
    const quiet = inFlight(page, (p, r) => lasting.has(p) || /"op":"(wait|arrivals)"/.test(r.postData() || ""));
    await writeFile(path.join(folder, "sub", "inner.txt"), "inside\n");
    await page.goto(program.deskURL + "#space/logs");
    const tree = page.locator(".files-tree");
    const listOf = (dir) => (r) => {
      const b = JSON.parse(r.postData() || "{}");
      return b.op === "list" && b.dir === dir;
    };
    const relist = page.locator(".files-tools").getByRole("button", { name: "↻" });
    await tree.locator(".files-row", { hasText: "sub" }).click();
    await tree.locator(".files-row", { hasText: "inner.txt" }).waitFor();

    // Closed while its listing of the ↻ is held.
    await quiet();
    let held = await holdAnswer(page, "**/api/apps/files", listOf("sub"));
    await relist.click();
    await held.kept;
    await tree.locator(".files-row", { hasText: "sub" }).click();
    await tree.locator(".files-row", { hasText: "inner.txt" }).waitFor({ state: "detached" });
    await held.release();
    assert.equal(await tree.locator(".files-row", { hasText: "inner.txt" }).count(), 0);
    assert.equal(await tree.locator(".files-row", { hasText: "sub" }).locator(".files-exp").textContent(), "▸");

    // The other folder picked while this one's listing is held.
    await quiet();
    held = await holdAnswer(page, "**/api/apps/files", listOf(""));
    await relist.click();
    await held.kept;
    await page.locator(".files-top .files-root", { hasText: "other" }).click();
    await tree.locator(".files-row", { hasText: "other.txt" }).waitFor();
    await held.release();
    assert.deepEqual(await tree.locator(".files-row .files-name").allTextContents(), ["other.txt"]);
    await page.locator(".files-top .files-root").first().click();
    await tree.locator(".files-row", { hasText: "a.txt" }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  // "Earlier" pressed again on the head a follow drew anew while the first
  // one's piece was on its way: each piece of the file shows once.
  test("Earlier pressed again after a redraw shows each line once", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const log = path.join(folder, "big.log");
    const line = (i) => ("line " + String(i).padStart(7, "0") + " ").padEnd(99, "x") + "\n";
    await writeFile(log, Array.from({ length: 26000 }, (_, i) => line(i)).join(""));
    await page.goto(program.deskURL + "#space/logs");
    await page.locator(".files-tree .files-row", { hasText: "big.log" }).click();
    await page.locator(".files-line", { hasText: "line 0025999" }).waitFor();
    await page.getByRole("button", { name: "Follow", exact: true }).click();
    await page.getByRole("button", { name: "Following", exact: true }).waitFor();
    const earlierRead = (r) => {
      const b = JSON.parse(r.postData() || "{}");
      return b.op === "read" && !b.end && b.file === "big.log";
    };
    const held = await holdAnswer(page, "**/api/apps/files", earlierRead);
    const earlier = page.getByRole("button", { name: "Earlier", exact: true });
    await earlier.click();
    await held.kept;
    // A line comes in: the head is drawn anew.
    await appendFile(log, "more 1\n");
    await page.locator(".files-line", { hasText: "more 1" }).waitFor({ timeout: 30000 });
    const second = page.waitForResponse((r) => r.url().endsWith("/api/apps/files") && earlierRead(r.request()));
    await earlier.click();
    await second;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await held.release();
    const shown = (await page.locator(".files-line").allTextContents()).filter((l) => l.startsWith("line "));
    assert.equal(new Set(shown).size, shown.length, "a line shows twice");
    assert.equal(shown.at(-1).slice(0, 12), "line 0025999");
    assert.deepEqual(errors, []);
    await page.close();
  });
  // A log of three-byte characters whose last megabyte begins inside one:
  // Earlier joins its piece where the shown text begins, byte for byte.
  test("Earlier on a file read from inside a character joins at the line", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const line = (i) => "n " + String(i).padStart(7, "0") + " " + "日本語".repeat(30) + "\n";
    const lines = Array.from({ length: 8000 }, (_, i) => line(i));
    let tail = "";
    const bytes = () => Buffer.from(lines.join("") + tail);
    // The start of the last megabyte lands on a character's second byte.
    for (let b = bytes(); (b[b.length - (1 << 20)] & 0xc0) !== 0x80 || (b[b.length - (1 << 20) - 1] & 0xc0) === 0x80; b = bytes()) tail += "x";
    tail += "\n";
    await writeFile(path.join(folder, "wide.log"), bytes());
    await page.goto(program.deskURL + "#space/logs");
    await page.locator(".files-tree .files-row", { hasText: "wide.log" }).click();
    await page.locator(".files-line", { hasText: "n 0007999" }).waitFor();
    const read = page.waitForResponse((r) => r.url().endsWith("/api/apps/files") && JSON.parse(r.request().postData() || "{}").op === "read");
    await page.getByRole("button", { name: "Earlier", exact: true }).click();
    await read;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const shown = (await page.locator(".files-line").allTextContents()).filter((l) => l && !/^x*$/.test(l));
    const first = lines.indexOf(shown[0] + "\n");
    assert.ok(first > 0, "the first line shown is no line of the file: " + shown[0]);
    assert.deepEqual(shown, lines.slice(first).map((l) => l.slice(0, -1)));
    assert.deepEqual(errors, []);
    await page.close();
  });
  // The person went on to another space while the first one's folders were
  // asked about: the answer opens no Files of the space left in the one
  // shown now.
  test("a space left while its folders were asked about", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#space/quiet");
    await page.locator("#space-files-button").waitFor({ state: "hidden" });
    const held = await holdAnswer(page, "**/api/apps/files", (r) => {
      const b = JSON.parse(r.postData() || "{}");
      return b.op === "get" && b.space === "logs";
    });
    await page.evaluate(() => (location.hash = "#space/logs"));
    await held.kept;
    await page.evaluate(() => (location.hash = "#space/quiet"));
    await page.waitForFunction(() => document.querySelector("#view-space")?.textContent.includes("Quiet"));
    // Counts the answers the page has read; what it does with one runs
    // before the next task.
    await page.evaluate(() => {
      const json = Response.prototype.json;
      window.__read = 0;
      Response.prototype.json = async function () {
        const v = await json.call(this);
        if (this.url.endsWith("/api/apps/files")) window.__read++;
        return v;
      };
    });
    await held.release();
    await page.waitForFunction(() => window.__read >= 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.locator("#space-files").isHidden(), true);
    assert.equal(await page.locator("#space-files-button").isHidden(), true);
    assert.deepEqual(errors, []);
    await page.close();
  });
  // The edit let go (Back, Cancel) while its save was on its way: the save
  // that landed is still told, and can still be undone.
  test("a save whose edit was let go before its answer came", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const file = path.join(folder, "letgo.txt");
    await writeFile(file, "one\n");
    await page.goto(program.deskURL + "#space/logs");
    await page.locator(".files-tree .files-row", { hasText: "letgo.txt" }).click();
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    await page.locator(".files-code:not(.ro) .cm-content").click();
    await page.keyboard.press("Control+a");
    await page.keyboard.type("ONE\n");
    await page.getByRole("button", { name: "Save…" }).click();
    const held = await holdAnswer(page, "**/api/apps/files", (r) => JSON.parse(r.postData() || "{}").op === "write");
    await page.getByRole("button", { name: "Save on " + facts.alias }).click();
    await held.kept;
    await page.locator(".files-bar").getByRole("button", { name: "Back" }).click();
    await page.locator(".files-bar").getByRole("button", { name: "Cancel" }).click();
    await page.locator("#ask[open] button[value=yes]").click();
    await page.getByRole("button", { name: "Edit", exact: true }).waitFor();
    await held.release();
    await page.locator(".toast", { hasText: "Saved on " + facts.alias + ". The file before is kept on this computer." }).waitFor();
    assert.equal(await readFile(file, "utf8"), "ONE\n");
    await page.getByRole("button", { name: "Undo save" }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
});
