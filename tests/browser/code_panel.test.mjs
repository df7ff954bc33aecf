// A space's Code panel in Debian's chromium against the real program, with
// the test sshd, the stand-in agent as Claude Code and a recording editor:
// choosing the code folder with the folder browser (detection before a
// yes), the code chat (streaming, a reload, a page that comes back mid-run,
// Stop, fresh conversations, a busy side slot), the changed files with
// their diffs, Revert and Commit of the ticked files, the commands, the
// editor hand-off and further repositories.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { apiLog, deskOnly, fillFolderPath, holdAll, holdAnswer, keepScreenshot, launchBrowser, pressWhile } from "./support/browser.mjs";
import { startSshd } from "./support/plans.mjs";
import { repoRoot, startProgram, storeSpaces } from "./support/program.mjs";

let program;
let browser;
let sshd;
let facts;
let home;
let code;
let shop;
let editorLog;
let agentLog;
let hold;

const git = (dir, ...args) => execFileSync("git", ["-C", dir, ...args], { encoding: "utf8" });
const spaceDir = (id) => path.join(program.data, "desk-spaces", id);
const agentStarts = async () => {
  if (!existsSync(agentLog)) return [];
  return (await readFile(agentLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "start");
};
const edited = async () => {
  if (!existsSync(editorLog)) return [];
  return (await readFile(editorLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l));
};
// The editor runs on its own after the answer: its n-th start, once it has
// written it.
async function editorStart(n) {
  for (const deadline = Date.now() + 30000; Date.now() < deadline; await new Promise((r) => setTimeout(r, 100))) {
    const all = await edited();
    if (all.length >= n) return all[n - 1];
  }
  return (await edited())[n - 1];
}

const GIT_IDENTITY = { GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@example.com", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@example.com" };

async function repo(dir, files) {
  await mkdir(dir, { recursive: true });
  for (const [name, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(dir, name)), { recursive: true });
    await writeFile(path.join(dir, name), text);
  }
  // Its own identity: a machine with no git identity of its own (and a
  // host name git cannot make an address of) refuses the commit.
  execFileSync("sh", ["-c", "git init -q -b main && git add -A && git commit -qm one"], { cwd: dir, env: { ...process.env, ...GIT_IDENTITY } });
}

before(async () => {
  home = await mkdtemp(path.join(os.tmpdir(), "tessary-code-"));
  ({ child: sshd, facts } = await startSshd(home));
  code = path.join(home, "code");
  shop = path.join(code, "shop");
  await repo(shop, { "CMakeLists.txt": "project(shop)\n", "pyproject.toml": "", "tests/t.py": "", "CLAUDE.md": "rules\n", "a.txt": "one\ntwo\n" });
  await mkdir(path.join(code, "plain"), { recursive: true });
  await mkdir(path.join(code, ".hidden"), { recursive: true });
  await mkdir(path.join(code, "it's"), { recursive: true });
  editorLog = path.join(home, "editor.jsonl");
  const editor = path.join(home, "editor");
  await writeFile(editor, "#!/usr/bin/python3\nimport json, sys\nopen(" + JSON.stringify(editorLog) + ", 'a').write(json.dumps(sys.argv[1:]) + '\\n')\n");
  await chmod(editor, 0o755);
  agentLog = path.join(home, "agent.jsonl");
  hold = path.join(home, "hold");
  const scenario = {
    log: agentLog,
    runs: [
      { steps: [{ shell: "echo three >> a.txt" }, { text: "Added a line: see a.txt:3." }] },
      { steps: [{ text: "Second answer." }] },
      { steps: [{ wait_file: hold, timeout: 120 }, { text: "Done after the wait." }] },
      { steps: [{ wait_file: path.join(home, "never"), timeout: 120 }, { text: "never said" }] },
      { steps: [{ text: "After a new chat." }] },
    ],
  };
  await writeFile(path.join(home, "scenario.json"), JSON.stringify(scenario));
  program = await startProgram({
    agent: { scenario: path.join(home, "scenario.json") },
    env: {
      HOME: home,
      PATH: facts.path,
      TESSARY_EDITOR_CMD: editor,
      ...GIT_IDENTITY,
    },
  });
  const space = (id, name) => ({ id, kind: "own", name, groups: [{ id: "g0", ids: [] }] });
  await storeSpaces(program, "demo", [space("demo", "Demo"), space("other", "Other"), space("busy", "Busy")]);
  // Another space already works on the folder that Demo will choose.
  await mkdir(spaceDir("other"), { recursive: true });
  await writeFile(path.join(spaceDir("other"), "code.json"), JSON.stringify({ machine: "", path: shop, commands: [] }));
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  await writeFile(path.join(home, "never"), "").catch(() => {});
  await writeFile(hold, "").catch(() => {});
  await browser?.close();
  await program?.stop();
  sshd?.stdin.end();
  if (home) await rm(home, { recursive: true, force: true });
});

async function openPanel(page, id) {
  await page.goto(program.deskURL + "#space/" + id);
  await page.waitForFunction((want) => document.querySelector("#space-pick").value === want, id);
  await page.locator("#space-codepanel-button").click();
  return page.locator("#space-codepanel");
}

// A failed wait of a chat says what tells why: the panel's last lines, the
// page's requests and the program's last lines.
function explain(panel, requests) {
  return async (e) => {
    const lines = await panel.locator(".cc-entry").allTextContents().catch(() => []);
    // Words still in the prompt: the ask never went.
    const prompt = await panel.locator(".cc-prompt").inputValue().catch(() => "?");
    throw new Error(e.message + "\nthe panel's last lines: " + JSON.stringify(lines.slice(-3)) + "\nits prompt: " + JSON.stringify(prompt) +
      "\nthe page's requests:\n" + requests.told() + "\nthe program's last lines:\n" + program.output().split("\n").slice(-20).join("\n"));
  };
}

describe("a space's Code panel", { timeout: 300000 }, () => {
  test("choosing the code folder: the browser, refusals, detection before a yes", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const panel = await openPanel(page, "demo");
    await panel.getByText("This space has no code folder yet.").waitFor();
    await panel.locator(".cp-choose", { hasText: "Choose its code folder…" }).click();
    const dlg = page.locator(".fb-dlg");
    await dlg.locator(".fb-where").getByText(home, { exact: true }).waitFor();

    // The folder's sub-folders: git marks, hidden ones on the switch.
    await fillFolderPath(dlg, code);
    await dlg.locator(".fb-path").press("Enter");
    await dlg.locator(".fb-where").getByText(code, { exact: true }).waitFor();
    const names = async () => (await dlg.locator(".fb-list .fb-dir:not(.fb-up)").allTextContents()).map((s) => s.replace("📁 ", ""));
    assert.deepEqual(await names(), ["it's", "plain", "shopgit"]);
    await dlg.locator(".fb-hidden").check();
    assert.deepEqual(await names(), ["it's", "plain", "shopgit", ".hidden"]);
    await dlg.locator(".fb-up").click();
    await dlg.locator(".fb-where").getByText(home, { exact: true }).waitFor();
    await page.setViewportSize({ width: 390, height: 800 });
    await keepScreenshot(page, "code-panel-browser-390");
    await page.setViewportSize({ width: 1200, height: 760 });

    // Refusals show in the dialog.
    const refusals = [
      { host: "", path: "code", text: "a whole path, like /home/you/code" },
      { host: "", path: path.join(home, "nope"), text: "there is no such folder on this computer" },
      { host: "my host", path: "/tmp", text: "the computer is a host name from ~/.ssh/config, like devbox" },
    ];
    for (const r of refusals) {
      await dlg.locator(".fb-host").fill(r.host);
      await fillFolderPath(dlg, r.path);
      await dlg.locator(".fb-path").press("Enter");
      await dlg.locator(".fb-error", { hasText: r.text }).waitFor();
      assert.ok(await dlg.locator(".fb-confirm").isDisabled(), r.text);
    }
    // A folder with a quote lists, but is not taken as a code folder.
    await dlg.locator(".fb-host").fill("");
    await fillFolderPath(dlg, path.join(code, "it's"));
    await dlg.locator(".fb-path").press("Enter");
    await dlg.locator(".fb-list .fb-empty", { hasText: "No folders in here." }).waitFor();
    await dlg.locator(".fb-confirm").click();
    await dlg.locator(".fb-found .fb-error", { hasText: "the folder's whole path, without quotes or special characters" }).waitFor();
    await dlg.locator(".fb-back").click();

    // A host of the ssh configuration lists its home folder.
    const hosts = await dlg.locator(".fb-host-row datalist option").evaluateAll((os) => os.map((o) => o.value));
    assert.ok(hosts.includes(facts.alias), JSON.stringify(hosts));
    await dlg.locator(".fb-host").fill(facts.alias);
    await fillFolderPath(dlg, "~");
    await dlg.locator(".fb-path").press("Enter");
    await dlg.locator(".fb-where").getByText(facts.remoteHome, { exact: true }).waitFor();

    // What is there shows before anything is saved; the space on it is named.
    await dlg.locator(".fb-host").fill("");
    await fillFolderPath(dlg, shop);
    await dlg.locator(".fb-path").press("Enter");
    await dlg.locator(".fb-where").getByText(shop, { exact: true }).waitFor();
    await dlg.locator(".fb-confirm").click();
    await dlg.locator(".fb-facts").waitFor();
    const facts2 = await dlg.locator(".fb-facts dd").allTextContents();
    assert.deepEqual(facts2, [
      "cpp, python",
      "Build: cmake -S . -B build && cmake --build build -j8\nTest: ctest --test-dir build --output-on-failure\nPython tests: python3 -m pytest -q",
      "main",
      "on this computer",
      "yes",
    ]);
    // The space is named by its name, without the picker's icon.
    await dlg.locator(".fb-taken", { hasText: /^The space “Other” already works on this folder\.$/ }).waitFor();
    assert.equal(existsSync(path.join(spaceDir("demo"), "code.json")), false);
    await keepScreenshot(page, "code-panel-detect-1200");
    await dlg.locator(".fb-yes").click();
    await panel.locator(".cp-folder", { hasText: shop + " on this computer" }).waitFor();
    await panel.locator(".cp-branch", { hasText: "branch main" }).waitFor();
    const saved = JSON.parse(await readFile(path.join(spaceDir("demo"), "code.json"), "utf8"));
    assert.deepEqual(saved.commands.map((c) => c.name), ["Build", "Test", "Python tests"]);
    assert.deepEqual(saved.kinds, ["cpp", "python"]);
    assert.deepEqual(await panel.locator(".cp-run").allTextContents(), ["▶ Compile", "▶ Test", "▶ Python tests"]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the code chat, its changes, Commit of the ticked files and the editor", async () => {
    // Commands the test can run.
    const record = JSON.parse(await readFile(path.join(spaceDir("demo"), "code.json"), "utf8"));
    record.commands = [{ name: "Build", run: "echo compiled" }, { name: "Test", run: "echo one failed; exit 1" }, { name: "Lint", run: "echo linted" }];
    await writeFile(path.join(spaceDir("demo"), "code.json"), JSON.stringify(record));
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const panel = await openPanel(page, "demo");
    await panel.locator(".cp-folder").waitFor();

    // The commands: passed or failed, seconds and output.
    assert.deepEqual(await panel.locator(".cp-run").allTextContents(), ["▶ Compile", "▶ Test", "▶ Lint"]);
    await panel.locator(".cp-run", { hasText: "▶ Compile" }).click();
    await panel.locator(".cp-output.pass summary", { hasText: /^▶ Compile passed in \d+ s$/ }).waitFor();
    assert.equal((await panel.locator(".cp-output pre").textContent()).trim(), "compiled");
    await panel.locator(".cp-run", { hasText: "▶ Test" }).click();
    await panel.locator(".cp-output.fail summary", { hasText: /^▶ Test failed after \d+ s$/ }).waitFor();
    assert.equal((await panel.locator(".cp-output pre").textContent()).trim(), "one failed");

    const asks = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/apps/project_ask")) asks.push(JSON.parse(r.postData() || "{}"));
    });
    // An ask streams to its answer; the AI's edit shows as the chat's.
    await panel.locator(".cc-prompt").fill("add a line");
    await panel.locator(".cc-send").click();
    await panel.locator('.cc-entry[data-role="ai"]', { hasText: "Added a line: see a.txt:3." }).waitFor();
    await panel.locator('.cc-entry[data-role="note"]', { hasText: "The AI changed 1 file(s): they wait under Changes for Revert, Commit or Push." }).waitFor();
    await panel.locator('.cp-tab[data-tab="changes"]', { hasText: "Changes (1)" }).waitFor();
    // A place the AI named opens in the editor, which the panel names.
    await panel.locator(".cc-place", { hasText: "a.txt:3" }).click();
    await panel.locator(".cp-said", { hasText: /^Opened in VS Code\.$/ }).waitFor();
    assert.deepEqual(await editorStart(1), [shop, "--goto", path.join(shop, "a.txt") + ":3"]);
    await keepScreenshot(page, "code-panel-chat-1200");

    // Someone else changes b.txt (once the turn's own changes are marked):
    // the chat's a.txt stays the one it made.
    await writeFile(path.join(shop, "b.txt"), "theirs\n");

    // The log survives a reload; the next ask continues the conversation.
    // Code pressed while the page still reads its spaces opens once it has them.
    const releasePrefs = await holdAll(page, "**/api/apps/prefs");
    await page.reload({ waitUntil: "domcontentloaded" });
    await page.locator("#space-codepanel-button").click();
    releasePrefs();
    await panel.locator('.cc-entry[data-role="ai"]', { hasText: "Added a line" }).waitFor();
    await panel.locator(".cc-prompt").fill("and now?");
    await panel.locator(".cc-send").click();
    await panel.locator('.cc-entry[data-role="ai"]', { hasText: "Second answer." }).waitFor();
    let starts = await agentStarts();
    assert.equal(starts.length, 2);
    assert.ok(!starts[0].argv.includes("--resume"), "the first ask of an empty log is fresh");
    assert.ok(starts[1].argv.includes("--resume"), "the second continues");
    // "fresh" with an empty log only; a model only when one was picked.
    assert.deepEqual(asks.map((a) => [a.fresh, "model" in a]), [[true, false], [false, false]]);

    await panel.locator('.cp-tab[data-tab="changes"]', { hasText: "Changes (2)" }).click();
    const a = panel.locator('.cp-file[data-file="a.txt"]');
    await a.locator(".cp-mine").waitFor();
    assert.equal(await panel.locator('.cp-file[data-file="b.txt"] .cp-mine').count(), 0);
    await a.locator(".cp-diff-btn").click();
    await a.locator(".cp-diff .add", { hasText: "+three" }).waitFor();
    // Revert asks first; a no keeps the change.
    await a.locator(".cp-revert").click();
    await page.locator("#ask-text", { hasText: "Put a.txt back as it was in the last commit? Its changes are lost." }).waitFor();
    await page.locator('#ask button[value="no"]').click();
    await keepScreenshot(page, "code-panel-changes-1200");
    await page.setViewportSize({ width: 390, height: 800 });
    await keepScreenshot(page, "code-panel-changes-390");
    await page.setViewportSize({ width: 1200, height: 760 });
    // A changed file opens at its first changed line.
    await a.locator(".cp-open").click();
    await panel.locator(".cp-said", { hasText: /^Opened in VS Code\.$/ }).waitFor();

    await panel.locator(".cp-commit").click();
    const dlg = page.locator("#desk-dlg");
    const ticks = await dlg.locator(".cp-ticks input").evaluateAll((bs) => bs.map((b) => [b.value, b.checked]));
    assert.deepEqual(ticks, [["a.txt", true], ["b.txt", false]]);
    // Nothing ticked commits nothing: Commit is off, and the program
    // refuses an empty list of files.
    await dlg.locator('.cp-ticks input[value="a.txt"]').uncheck();
    await dlg.locator(".cp-message").fill("all of it?");
    assert.equal(await dlg.locator(".cp-commit-go").isDisabled(), true);
    const changed = git(shop, "status", "--porcelain");
    const headBefore = git(shop, "rev-parse", "HEAD");
    const none = await page.evaluate(async (space) => {
      const r = await fetch("/api/apps/project", {
        method: "POST", headers: { "content-type": "application/json" },
        body: JSON.stringify({ op: "commit", space, message: "all of it?", files: [] }),
      });
      return r.json();
    }, asks[0].space);
    assert.deepEqual([none.ok, none.error], [false, "pick the files to commit"]);
    assert.equal(git(shop, "status", "--porcelain"), changed);
    assert.equal(git(shop, "rev-parse", "HEAD"), headBefore);
    assert.match(changed, /a\.txt/);
    await dlg.locator('.cp-ticks input[value="a.txt"]').check();
    assert.equal(await dlg.locator(".cp-commit-go").isDisabled(), false);
    await dlg.locator(".cp-message").fill("");
    await dlg.locator(".cp-commit-go").click();
    await dlg.locator(".cp-error", { hasText: "say what the change is, in a line" }).waitFor();
    await dlg.locator(".cp-message").fill("a third line");
    await dlg.locator(".cp-commit-go").click();
    await panel.locator(".cp-said", { hasText: "shop: committed 1 file(s)" }).waitFor();
    assert.equal(git(shop, "log", "-1", "--format=%s").trim(), "a third line");
    assert.equal(git(shop, "status", "--porcelain").trim(), "?? b.txt");
    assert.deepEqual(await editorStart(2), [shop, "--goto", path.join(shop, "a.txt") + ":3"]);
    // Nothing to push without an upstream ahead: the words of the program.
    await panel.locator(".cp-push").click();
    await panel.locator(".cp-said").filter({ hasNotText: "Working…" }).waitFor();
    // A new branch: a bad name gets its sentence.
    await panel.locator(".cp-branch-new").click();
    await dlg.locator(".cp-branch-name").fill("../x");
    await dlg.locator(".cp-branch-go").click();
    await dlg.locator(".cp-error", { hasText: "a branch name of letters, digits, - _ . and /" }).waitFor();
    await dlg.locator(".cp-branch-name").fill("feature/x");
    await dlg.locator(".cp-branch-go").click();
    await panel.locator(".cp-branch", { hasText: "branch feature/x" }).waitFor();

    // A file opens in the code editor; one of this computer's folder, which
    // is never saved from here, is shown to read, without Save.
    await panel.locator('.cp-tab[data-tab="changes"]').click();
    await panel.locator('.cp-file[data-file="b.txt"] .cp-edit').click();
    // The page's first editor loads the editor's code (700 KB) first: on a
    // loaded machine that has taken more than the 30 s of a wait. A refusal
    // shows in the view, and is what the failure then says.
    const view = panel.locator(".cp-file-view");
    await view.locator(".cp-editor .cm-content, .cp-error:not([hidden])").first().waitFor({ timeout: 120000 });
    assert.equal(await view.locator(".cp-error:not([hidden])").count(), 0, await view.textContent());
    assert.equal((await panel.locator(".cp-editor .cm-content").textContent()).trim(), "theirs");
    await view.locator(".cp-read-only .cp-file-open").waitFor();
    assert.equal(await view.locator(".cp-save").isVisible(), false);
    await panel.locator(".cp-file-close").click();

    // The folder opens in the editor from the Folder tab.
    await panel.locator('.cp-tab[data-tab="folder"]').click();
    await panel.locator(".cp-open-folder").click();
    await panel.locator(".cp-said", { hasText: /^Opened in VS Code\.$/ }).waitFor();
    assert.deepEqual(await editorStart(3), [shop]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a page that comes back mid-run, a busy slot, Stop and a new chat", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const requests = apiLog(page);
    // The panel's first look at the files comes while Send is held down: the
    // panel drawn again keeps the press (a click whose pressed button left
    // the page is lost).
    const status = await holdAnswer(page, "**/api/apps/project", (r) => JSON.parse(r.postData() || "{}").op === "status");
    const panel = await openPanel(page, "demo");
    const failed = explain(panel, requests);
    const bad = panel.locator('.cc-entry[data-role="bad"]');
    await panel.locator(".cc-entry").first().waitFor();
    const badBefore = await bad.count();
    await panel.locator(".cc-prompt").fill("a long one");
    await status.kept;
    await pressWhile(page, panel.locator(".cc-send"), async () => {
      await status.release();
      await panel.locator(".cp-branch").waitFor();
    });
    // Running, or refused with its words.
    await page.waitForFunction((n) => !document.querySelector("#space-codepanel .cc-stop").hidden ||
      document.querySelectorAll('#space-codepanel .cc-entry[data-role="bad"]').length > n, badBefore).catch(failed);
    assert.deepEqual((await bad.allTextContents()).slice(badBefore), []);
    await panel.locator(".cc-stop").waitFor().catch(failed);
    for (let i = 0; (await agentStarts()).length < 3; i++) await page.waitForTimeout(100);

    // Another page of the same space follows the run; one of another space
    // is refused while the slot is taken.
    const back = await browser.context.newPage();
    const backFailed = explain(back.locator("#space-codepanel"), apiLog(back));
    const backPanel = await openPanel(back, "demo");
    await backPanel.locator(".cc-following", { hasText: "The AI is still at work on the last ask…" }).waitFor().catch(backFailed);
    await mkdir(spaceDir("busy"), { recursive: true });
    await writeFile(path.join(spaceDir("busy"), "code.json"), JSON.stringify({ machine: "", path: path.join(code, "plain"), commands: [] }));
    const other = await browser.context.newPage();
    // The chat's first reading of its log, answered only after the refusal,
    // leaves the ask and its refusal in the log.
    let releaseLog;
    const logHeld = new Promise((resolve) => (releaseLog = resolve));
    let heldLog = null;
    await other.route("**/api/apps/project", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (!heldLog && body.op === "chat" && !("log" in body)) {
        heldLog = route.request();
        await logHeld;
      }
      await route.continue();
    });
    const otherPanel = await openPanel(other, "busy");
    await otherPanel.locator(".cc-prompt").fill("hello");
    await otherPanel.locator(".cc-send").click();
    const refused = otherPanel.locator('.cc-entry[data-role="bad"]', { hasText: "a discussion or another chat is running on this computer: try again when it finishes" });
    await refused.waitFor();
    assert.ok(heldLog, "the chat read its log");
    releaseLog();
    await (await heldLog.response()).finished();
    await other.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.deepEqual(await otherPanel.locator(".cc-entry").evaluateAll((els) => els.map((e) => e.dataset.role)), ["user", "bad"]);
    await other.close();

    await writeFile(hold, "");
    await panel.locator('.cc-entry[data-role="ai"]', { hasText: "Done after the wait." }).waitFor().catch(failed);
    await backPanel.locator('.cc-entry[data-role="ai"]', { hasText: "Done after the wait." }).waitFor().catch(backFailed);
    await back.close();

    // Stop ends a run that holds.
    await panel.locator(".cc-prompt").fill("never ends");
    await panel.locator(".cc-send").click();
    for (let i = 0; (await agentStarts()).length < 4; i++) await page.waitForTimeout(100);
    await panel.locator(".cc-stop").click();
    await panel.locator('.cc-entry[data-role="note"]', { hasText: "You stopped the AI." }).waitFor().catch(failed);
    assert.ok(await panel.locator(".cc-stop").isHidden());

    // A new chat empties the log and starts a new conversation.
    await panel.locator(".cc-new").click();
    await page.waitForFunction(() => document.querySelectorAll("#space-codepanel .cc-entry").length === 0);
    await panel.locator(".cc-prompt").fill("from the start");
    await panel.locator(".cc-send").click();
    // Answered, or refused with its words; a loaded machine may take a while
    // to end the stopped run first.
    await panel.locator('.cc-entry[data-role="ai"], .cc-entry[data-role="bad"]').first().waitFor({ timeout: 90000 }).catch(failed);
    assert.deepEqual(await bad.allTextContents(), []);
    await panel.locator('.cc-entry[data-role="ai"]', { hasText: "After a new chat." }).waitFor({ timeout: 90000 }).catch(failed);
    const starts = await agentStarts();
    assert.ok(!starts.at(-1).argv.includes("--resume"), JSON.stringify(starts.at(-1).argv));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a folder on a machine: a stale save, a protected main's branch and pull request", async () => {
    const remoteBin = path.join(path.dirname(facts.remoteHome), "remote-bin");
    const rshop = path.join(facts.remoteHome, "rshop");
    await repo(rshop, { "a.txt": "one\n" });
    const bare = path.join(facts.remoteHome, "rshop.git");
    execFileSync("git", ["init", "-q", "--bare", bare]);
    const url = "https://github.com/team/app.git";
    git(rshop, "remote", "add", "origin", url);
    git(rshop, "config", "url." + bare + ".pushInsteadOf", url);
    git(rshop, "config", "user.name", "t");
    git(rshop, "config", "user.email", "t@example.com");
    await rm(path.join(remoteBin, "gh"), { force: true });
    execFileSync("ln", ["-s", path.join(repoRoot, "tests", "fakes", "git_host.py"), path.join(remoteBin, "gh")]);
    await writeFile(path.join(remoteBin, "git-host-state.json"), JSON.stringify({ default: "main", protected: ["main"], runs: [], next: 7 }));
    await mkdir(spaceDir("busy"), { recursive: true });
    await writeFile(path.join(spaceDir("busy"), "code.json"), JSON.stringify({ machine: facts.alias, path: "~/rshop", commands: [] }));
    await writeFile(path.join(rshop, "a.txt"), "two\n");

    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const panel = await openPanel(page, "busy");
    await panel.locator(".cp-folder", { hasText: "~/rshop on " + facts.alias }).waitFor();
    await panel.locator('.cp-tab[data-tab="changes"]', { hasText: "Changes (1)" }).click();
    // The file changes outside while it is open: the save is refused.
    await panel.locator('.cp-file[data-file="a.txt"] .cp-edit').click();
    await panel.locator(".cp-editor .cm-content", { hasText: "two" }).waitFor();
    await writeFile(path.join(rshop, "a.txt"), "three\n");
    await panel.locator(".cp-editor .cm-content").click();
    await page.keyboard.type("mine ");
    await panel.locator(".cp-save").click();
    await panel.locator(".cp-file-view .cp-error", {
      hasText: "the file changed since you opened it (the AI or your editor?): open it again, then make your change",
    }).waitFor();
    assert.equal(await readFile(path.join(rshop, "a.txt"), "utf8"), "three\n");
    // What was typed and not saved goes only with a yes.
    await panel.locator(".cp-file-close").click();
    await page.locator("#ask-text", { hasText: "Close a.txt? What you typed and did not save is lost." }).waitFor();
    await page.locator('#ask button[value="yes"]').click();

    // A save whose answer is lost on the way, pressed again, is saved.
    await panel.locator('.cp-file[data-file="a.txt"] .cp-edit').click();
    await panel.locator(".cp-editor .cm-content", { hasText: "three" }).waitFor();
    let lost = 0;
    await page.route("**/api/apps/project", async (route) => {
      if (JSON.parse(route.request().postData() || "{}").op !== "save" || lost++) return route.continue();
      await route.fetch();
      await route.abort("connectionreset");
    });
    await panel.locator(".cp-editor .cm-content").click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("four");
    await panel.locator(".cp-save").click();
    await panel.locator(".cp-file-view .cp-error").waitFor();
    assert.equal(await readFile(path.join(rshop, "a.txt"), "utf8"), "three\nfour");
    await panel.locator(".cp-save").click();
    await page.locator(".toast", { hasText: "Saved." }).waitFor();
    await page.unroute("**/api/apps/project");
    await panel.locator(".cp-file-close").click();
    await panel.locator(".cp-file-view").waitFor({ state: "detached" });

    // Without the chat's changes every changed file is ticked; on a
    // protected main the commit goes to a branch of its own.
    await panel.locator(".cp-commit").click();
    const dlg = page.locator("#desk-dlg");
    assert.deepEqual(await dlg.locator(".cp-ticks input").evaluateAll((bs) => bs.map((b) => [b.value, b.checked])), [["a.txt", true]]);
    await dlg.locator(".cp-message").fill("Fix the login");
    await dlg.locator(".cp-commit-go").click();
    await panel.locator(".cp-said", { hasText: "rshop: main is protected: on a new branch tessary/fix-the-login; committed" }).waitFor();
    await panel.locator(".cp-branch", { hasText: "branch tessary/fix-the-login" }).waitFor();
    await panel.locator(".cp-push").click();
    const link = panel.locator('.cp-said a[href="https://github.com/team/app/pull/7"]');
    await link.waitFor();
    assert.equal(await panel.locator(".cp-said").textContent(), "rshop: opened a pull request into main: https://github.com/team/app/pull/7");
    await keepScreenshot(page, "code-panel-push-1200");
    // Pushed again, the open pull request is named.
    await panel.locator(".cp-push").click();
    await panel.locator(".cp-said", { hasText: "rshop: pull request #7 has the new commits: https://github.com/team/app/pull/7" }).waitFor();
    // CI per repository, from the host's tool on the machine.
    await panel.locator('.cp-tab[data-tab="folder"]').click();
    await panel.locator('.cp-ci-row[data-repo=""]', { hasText: "rshop" }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
    await rm(path.join(remoteBin, "gh"), { force: true });
  });

  test("earlier conversations, a further repository, and forgetting the folder", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const panel = await openPanel(page, "demo");
    await panel.locator(".cc-earlier").click();
    const dlg = page.locator("#desk-dlg");
    // The fake agent keeps no Claude Code files: a conversation begun in a
    // terminal is laid where Claude Code keeps them.
    await dlg.locator(".note", { hasText: "No earlier conversations in this folder." }).waitFor();
    await page.keyboard.press("Escape");
    const id = "0a1b2c3d-0000-4000-8000-000000000001";
    const folder = path.join(home, ".claude", "projects", shop.replace(/[^A-Za-z0-9]/g, "-"));
    await mkdir(folder, { recursive: true });
    await writeFile(path.join(folder, id + ".jsonl"), JSON.stringify({ type: "user", message: { content: "fix the  login\nform" } }) + "\n");
    await panel.locator(".cc-earlier").click();
    const row = dlg.locator(".cc-session", { hasText: "fix the login form" });
    await row.waitFor();
    await row.locator(".cc-continue").click();
    await panel.locator('.cc-entry[data-role="note"]', { hasText: "Continued from a conversation started outside Tessary: “fix the login form”." }).waitFor();
    assert.equal(await readFile(path.join(spaceDir("demo"), "code", "session"), "utf8"), id);

    // A further repository through the browser shows its files under its name.
    const web = path.join(code, "web");
    await repo(web, { "index.html": "<p>hi</p>\n" });
    await panel.locator('.cp-tab[data-tab="folder"]').click();
    await panel.locator(".cp-add-repo").click();
    const fb = page.locator(".fb-dlg");
    await fillFolderPath(fb, web);
    await fb.locator(".fb-path").press("Enter");
    await fb.locator(".fb-where").getByText(web, { exact: true }).waitFor();
    await fb.locator(".fb-confirm").click();
    await fb.locator(".fb-yes").click();
    await panel.locator(".cp-repo-row", { hasText: "web" }).waitFor();
    await writeFile(path.join(web, "index.html"), "<p>hello</p>\n");
    await panel.locator('.cp-tab[data-tab="changes"]').click();
    await panel.locator(".cp-repo", { hasText: "web" }).waitFor();
    await panel.locator('.cp-file[data-file="@web/index.html"]').waitFor();
    // Neither repository has an origin to push to.
    await panel.locator(".cp-push").click();
    await panel.locator(".cp-said", { hasText: "nothing to push" }).waitFor();
    await panel.locator('.cp-tab[data-tab="folder"]').click();
    await panel.locator(".cp-ci-row").first().waitFor();
    await panel.locator(".cp-remove-repo").click();
    await page.locator("#ask-text", { hasText: "Stop working on web in this space? Its files stay as they are." }).waitFor();
    await page.locator('#ask button[value="yes"]').click();
    await panel.locator(".cp-repos .note", { hasText: "None: the space's code is in this one folder." }).waitFor();

    // Forgetting the folder asks first, then the space has none.
    await panel.locator(".cp-forget").click();
    await page.locator("#ask-text", { hasText: "Forget this space's code folder and its code chat?" }).waitFor();
    await page.locator('#ask button[value="yes"]').click();
    await panel.getByText("This space has no code folder yet.").waitFor();
    assert.equal(existsSync(path.join(spaceDir("demo"), "code.json")), false);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
