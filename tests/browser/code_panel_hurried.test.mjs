// A space's Code panel used in a hurry, in Debian's chromium against the
// real program with the stand-in agent as Claude Code and the test sshd: a
// press on a changed file's Diff or Revert held while the panel reads the
// files again after a turn; a file of a folder on this computer, which is
// never saved from here, shown to read with Open; and typed text that Close,
// the tabs and the panel's close never drop without asking.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { deskOnly, holdAnswer, holdAsk, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { pressAcrossRedraw } from "./support/hurried.mjs";
import { startSshd } from "./support/plans.mjs";
import { startProgram, storeSpaces } from "./support/program.mjs";

let program;
let browser;
let sshd;
let facts;
let home;
let shop;
let rshop;
let editorLog;
let gates = 0;

const GIT_IDENTITY = { GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@example.com", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@example.com" };

async function repo(dir, files) {
  await mkdir(dir, { recursive: true });
  for (const [name, text] of Object.entries(files)) await writeFile(path.join(dir, name), text);
  execFileSync("sh", ["-c", "git init -q -b main && git add -A && git commit -qm one"], { cwd: dir, env: { ...process.env, ...GIT_IDENTITY } });
}

before(async () => {
  home = await mkdtemp(path.join(os.tmpdir(), "tessary-code-hurried-"));
  ({ child: sshd, facts } = await startSshd(home));
  shop = path.join(home, "code", "shop");
  await repo(shop, { "a.txt": "one\n", "b.txt": "two\n" });
  await writeFile(path.join(shop, "a.txt"), "one\nmore\n");
  rshop = path.join(facts.remoteHome, "rshop");
  await repo(rshop, { "c.txt": "three\n" });
  await writeFile(path.join(rshop, "c.txt"), "three\nfour\n");
  editorLog = path.join(home, "editor.jsonl");
  const editor = path.join(home, "editor");
  await writeFile(editor, "#!/usr/bin/python3\nimport json, sys\nopen(" + JSON.stringify(editorLog) + ", 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n");
  await chmod(editor, 0o755);
  program = await startProgram({
    agent: { scenario: { steps: [{ text: "ok" }] }, file: true },
    env: { HOME: home, PATH: facts.path, TESSARY_EDITOR_CMD: editor, ...GIT_IDENTITY },
  });
  const space = (id, name) => ({ id, kind: "own", name, groups: [{ id: "g0", ids: [] }] });
  await storeSpaces(program, "here", [space("here", "Here"), space("there", "There"), space("runs", "Runs")]);
  const runs = { machine: "", path: path.join(home, "code", "runs"), commands: [{ name: "Build", run: "echo built" }] };
  await mkdir(runs.path, { recursive: true });
  for (const [id, record] of [["here", { machine: "", path: shop, commands: [] }], ["there", { machine: facts.alias, path: "~/rshop", commands: [] }], ["runs", runs]]) {
    await mkdir(path.join(program.data, "desk-spaces", id), { recursive: true });
    await writeFile(path.join(program.data, "desk-spaces", id, "code.json"), JSON.stringify(record));
  }
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  sshd?.stdin.end();
  if (home) await rm(home, { recursive: true, force: true });
});

// The stand-in agent's next run says "Working on <tag>.", waits for its
// gate, runs `shell` in the folder and answers; the gate opens with the
// release.
async function holdTurn(tag, shell) {
  const gate = path.join(home, "gate-" + ++gates);
  await writeFile(program.scenarioFile, JSON.stringify({
    steps: [{ text: "Working on " + tag + "." }, { wait_file: gate, timeout: 120 }, { shell }, { text: "Done with " + tag + "." }],
  }));
  return () => writeFile(gate, "");
}

async function openPanel(page, id) {
  await page.goto(program.deskURL + "#space/" + id);
  await page.waitForFunction((want) => document.querySelector("#space-pick").value === want, id);
  await page.locator("#space-codepanel-button").click();
  const panel = page.locator("#space-codepanel");
  await panel.locator(".cp-folder").waitFor();
  return panel;
}

async function newPage() {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(90000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack || e)));
  return { page, errors };
}

const edited = async () => (existsSync(editorLog) ? (await readFile(editorLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []);

// The first editor of a page loads the editor's code (700 KB) first.
async function editorOpen(view) {
  await view.locator(".cp-editor .cm-content, .cp-error:not([hidden])").first().waitFor({ timeout: 120000 });
  assert.equal(await view.locator(".cp-error:not([hidden])").count(), 0, await view.textContent());
}

describe("the Code panel in a hurry", { timeout: 300000 }, () => {
  test("a press on a changed file's Diff or Revert held while the panel reads the files again after a turn", async () => {
    const { page, errors } = await newPage();
    const panel = await openPanel(page, "here");
    const a = panel.locator('.cp-file[data-file="a.txt"]');
    const cases = [
      {
        name: "Diff",
        button: a.locator(".cp-diff-btn"),
        file: "b.txt",
        tookEffect: () => a.locator(".cp-diff .add", { hasText: "+more" }).waitFor(),
      },
      {
        name: "Revert",
        button: a.locator(".cp-revert"),
        file: "c.txt",
        tookEffect: async () => {
          await page.locator("#ask-text", { hasText: "Put a.txt back as it was in the last commit? Its changes are lost." }).waitFor();
          await page.locator('#ask button[value="no"]').click();
        },
      },
    ];
    for (const [i, c] of cases.entries()) {
      // A turn that changes one more file once it is let go.
      const release = await holdTurn(c.name, "echo new > " + c.file);
      await panel.locator('.cp-tab[data-tab="chat"]').click();
      await panel.locator(".cc-prompt").fill("touch " + c.file);
      await panel.locator(".cc-send").click();
      await panel.locator('.cc-entry[data-role="ai"]', { hasText: "Working on " + c.name + "." }).waitFor();
      await panel.locator('.cp-tab[data-tab="changes"]').click();
      await c.button.waitFor();
      await pressAcrossRedraw(page, c.button, async () => {
        await release();
        // The turn's end reads the files again: the new one is listed.
        await panel.locator(`.cp-file[data-file="${c.file}"]`).waitFor();
        await panel.locator('.cp-tab[data-tab="changes"]', { hasText: `Changes (${i + 2})` }).waitFor();
      }, c.tookEffect).catch((e) => {
        e.message = c.name + ": " + e.message;
        throw e;
      });
    }
    assert.equal(await readFile(path.join(shop, "a.txt"), "utf8"), "one\nmore\n");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the panel's button pressed again while its readings are under way shuts it", async () => {
    const { page, errors } = await newPage();
    await page.goto(program.deskURL + "#space/here");
    await page.waitForFunction(() => document.querySelector("#space-pick").value === "here");
    const isStatus = (r) => r.url().endsWith("/api/apps/project") && JSON.parse(r.postData() || "{}").op === "status";
    const reading = await holdAsk(page, "**/api/apps/project", isStatus);
    const toggle = page.locator("#space-codepanel-button");
    const panel = page.locator("#space-codepanel");
    await toggle.click();
    await reading.held;
    await panel.locator(".cp-folder").waitFor();
    await toggle.click();
    await panel.waitFor({ state: "hidden" });
    assert.equal(await toggle.getAttribute("aria-pressed"), "false");
    await reading.release();
    assert.equal(await panel.isHidden(), true, "the reading's answer opened the panel again");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a command run while the panel is drawn anew is followed there, and not offered a second time", async () => {
    const { page, errors } = await newPage();
    const isRun = (r) => r.url().endsWith("/api/apps/project") && JSON.parse(r.postData() || "{}").op === "run";
    let sent = 0;
    page.on("request", (r) => {
      if (isRun(r)) sent++;
    });
    const panel = await openPanel(page, "runs");
    const toggle = page.locator("#space-codepanel-button");
    const drawnAgain = [
      ["shut and opened", async () => {
        await toggle.click();
        await panel.waitFor({ state: "hidden" });
        await toggle.click();
      }],
      ["another space shown and this one again", async () => {
        await page.evaluate(() => (location.hash = "#space/there"));
        await panel.locator(".cp-folder", { hasText: "~/rshop" }).waitFor();
        await page.evaluate(() => (location.hash = "#space/runs"));
      }],
    ];
    for (const [i, [how, redraw]] of drawnAgain.entries()) {
      const run = await holdAsk(page, "**/api/apps/project", isRun);
      await panel.locator(".cp-run:not([disabled])").click();
      await run.held;
      await redraw();
      await panel.locator(".cp-run").waitFor();
      assert.equal(await panel.locator(".cp-run[disabled]").count(), 1, how + ": the panel drawn again offered the run while it was on its way");
      await panel.locator(".cp-output summary", { hasText: "▶ Compile is running…" }).waitFor();
      await run.release();
      await panel.locator(".cp-output.pass summary", { hasText: /^▶ Compile passed in \d+ s$/ }).waitFor();
      assert.equal((await panel.locator(".cp-output pre").textContent()).trim(), "built", how);
      assert.equal(sent, i + 1, how);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a file of a folder on this computer is shown to read, with Open beside it", async () => {
    const { page, errors } = await newPage();
    const opens = [];
    page.on("request", (r) => {
      const body = r.url().endsWith("/api/apps/project") ? JSON.parse(r.postData() || "{}") : {};
      if (body.op === "open" || body.op === "save") opens.push(body.op + " " + body.file);
    });
    const panel = await openPanel(page, "here");
    await panel.locator('.cp-tab[data-tab="changes"]').click();
    await panel.locator('.cp-file[data-file="a.txt"] .cp-edit').click();
    const view = panel.locator(".cp-file-view");
    await editorOpen(view);
    await view.locator(".cp-read-only .note", { hasText: "This folder is on this computer: its files are shown read-only here. Open the file in your editor to change it." }).waitFor();
    assert.equal(await view.locator(".cp-save").isVisible(), false, "no Save for a file that is never saved from here");
    // Typing changes nothing.
    await view.locator(".cp-editor .cm-content").click();
    await page.keyboard.type("mine ");
    assert.equal((await view.locator(".cp-editor .cm-content").innerText()).trim(), "one\nmore");
    await keepScreenshot(page, "code-panel-here-read-only");
    await view.locator(".cp-file-open").click();
    await panel.locator(".cp-said", { hasText: /^Opened in VS Code\.$/ }).waitFor();
    // The editor runs on its own after the answer.
    for (const end = Date.now() + 30000; !(await edited()).length && Date.now() < end;) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(await edited(), [[shop, "--goto", path.join(shop, "a.txt") + ":2"]]);
    // Nothing was typed: Close asks nothing.
    await view.locator(".cp-file-close").click();
    await panel.locator('.cp-file[data-file="a.txt"]').waitFor();
    assert.deepEqual(opens, ["open a.txt"]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("text typed into a file of a machine's folder is never dropped without asking", async () => {
    const { page, errors } = await newPage();
    const panel = await openPanel(page, "there");
    await panel.locator('.cp-tab[data-tab="changes"]').click();
    await panel.locator('.cp-file[data-file="c.txt"] .cp-edit').click();
    const view = panel.locator(".cp-file-view");
    await editorOpen(view);
    assert.equal(await view.locator(".cp-read-only").count(), 0);
    await view.locator(".cp-editor .cm-content").click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("mine");
    const typed = async () => (await panel.locator(".cp-file-view .cp-editor .cm-content").innerText()).trim();
    assert.equal(await typed(), "three\nfour\nmine");
    const question = page.locator("#ask-text", { hasText: "Close c.txt? What you typed and did not save is lost." });
    // Each way out asks; a no keeps the file open with what was typed.
    const ways = [
      { name: "Close", press: () => panel.locator(".cp-file-close").click() },
      { name: "Changes again", press: () => panel.locator('.cp-tab[data-tab="changes"]').click() },
      { name: "the panel's close", press: () => panel.locator(".cp-close").click() },
    ];
    for (const w of ways) {
      await w.press();
      await question.waitFor().catch((e) => {
        e.message = w.name + ": " + e.message;
        throw e;
      });
      await page.locator('#ask button[value="no"]').click();
      await question.waitFor({ state: "hidden" });
      assert.equal(await typed(), "three\nfour\nmine", w.name);
    }
    // Another tab keeps the file for the Changes tab's next look.
    await panel.locator('.cp-tab[data-tab="chat"]').click();
    await panel.locator(".cc-prompt").waitFor();
    await panel.locator('.cp-tab[data-tab="changes"]').click();
    assert.equal(await typed(), "three\nfour\nmine", "back from the chat");
    // Saved, Close asks nothing; typed again, a yes lets it go.
    await panel.locator(".cp-save").click();
    await page.locator(".toast", { hasText: "Saved." }).waitFor();
    assert.equal(await readFile(path.join(rshop, "c.txt"), "utf8"), "three\nfour\nmine");
    await panel.locator(".cp-file-close").click();
    await panel.locator('.cp-file[data-file="c.txt"] .cp-edit').click();
    await editorOpen(panel.locator(".cp-file-view"));
    await panel.locator(".cp-file-view .cp-editor .cm-content").click();
    await page.keyboard.type("x");
    await panel.locator(".cp-file-close").click();
    await question.waitFor();
    await page.locator('#ask button[value="yes"]').click();
    await panel.locator('.cp-file[data-file="c.txt"] .cp-edit').waitFor();
    assert.equal(await readFile(path.join(rshop, "c.txt"), "utf8"), "three\nfour\nmine");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a CI reading answered after a newer one is not what is shown", async () => {
    const { page, errors } = await newPage();
    await page.goto(program.deskURL + "#space/here");
    await page.waitForFunction(() => document.querySelector("#space-pick").value === "here");
    const op = (r) => JSON.parse(r.postData() || "{}").op;
    // The panel's first reading, made on main, answers last.
    const first = await holdAnswer(page, "**/api/apps/project", (r) => op(r) === "ci");
    await page.locator("#space-codepanel-button").click();
    const panel = page.locator("#space-codepanel");
    await first.kept;
    const git = (...args) => execFileSync("git", ["-C", shop, ...args], { encoding: "utf8" });
    git("checkout", "-q", "-b", "side");
    try {
      await panel.locator('.cp-tab[data-tab="folder"]').click();
      await panel.locator(".cp-ci-again").click();
      const row = panel.locator(".cp-ci-row");
      await row.getByText("branch side").waitFor();
      await first.release();
      assert.equal(await row.count(), 1);
      assert.match(await row.textContent(), /branch side/);
    } finally {
      git("checkout", "-q", "main");
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a reading of the files begun before a commit and answered after it is not left drawn", async () => {
    await writeFile(path.join(shop, "late.txt"), "late\n");
    const { page, errors } = await newPage();
    const panel = await openPanel(page, "here");
    const changes = panel.locator('.cp-tab[data-tab="changes"]');
    await changes.click();
    const late = panel.locator('.cp-file[data-file="late.txt"]');
    await late.waitFor();
    // Changes chosen again reads the files: that reading, made before the
    // commit, answers after it.
    const op = (r) => JSON.parse(r.postData() || "{}").op;
    const reading = await holdAnswer(page, "**/api/apps/project", (r) => op(r) === "status");
    await changes.click();
    await reading.kept;
    await panel.locator(".cp-commit").click();
    const dlg = page.locator("#desk-dlg");
    for (const box of await dlg.locator(".cp-ticks input").all()) await box.setChecked((await box.getAttribute("value")) === "late.txt");
    await dlg.locator(".cp-message").fill("late");
    await dlg.locator(".cp-commit-go").click();
    await panel.locator(".cp-said", { hasText: "shop: committed 1 file(s)" }).waitFor();
    await late.waitFor({ state: "detached" });
    await reading.release();
    await late.waitFor({ state: "detached", timeout: 20000 });
    assert.equal(execFileSync("git", ["log", "-1", "--format=%s"], { cwd: shop, encoding: "utf8" }).trim(), "late");
    await panel.locator('.cp-file[data-file="a.txt"]').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
});
