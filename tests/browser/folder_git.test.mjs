// A folder space's git dialog in Debian's chromium against the real
// program and Debian's git: start a repository, commit, and a commit of a
// secret-looking line refused with the program's own words.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { deskOnly, holdAnswer, holdAsk, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

let program;
let browser;
let folder;

const GIT_ENV = { GIT_AUTHOR_NAME: "Pat", GIT_AUTHOR_EMAIL: "pat@example.com", GIT_COMMITTER_NAME: "Pat", GIT_COMMITTER_EMAIL: "pat@example.com" };
const git = (cwd, ...args) => execFileSync("git", args, { cwd, env: { ...process.env, ...GIT_ENV, HOME: program.dir }, encoding: "utf8" });

before(async () => {
  program = await startProgram({
    env: GIT_ENV,
  });
  folder = path.join(program.dir, "project");
  await mkdir(path.join(folder, "apps"), { recursive: true });
  await writeFile(path.join(folder, "tessary-space.json"), JSON.stringify({ name: "Project", groups: [{ id: "g0", ids: [] }] }));
  const prefs = { "desk:spaces": { v: 1, current: "p", spaces: [{ id: "p", folder }] }, "desk:spaces:rev": 1 };
  await writeFile(path.join(program.data, "desk_prefs.json"), JSON.stringify(prefs));
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

describe("a folder space's git dialog", { timeout: 180000 }, () => {
  // A new page on the folder space with its git dialog open.
  async function openGitDialog() {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#space/p");
    await page.locator("#space-pick").waitFor();
    await page.waitForFunction(() => document.querySelector("#space-pick").value === "p");
    await page.locator("#space-git").click();
    return { page, errors, dialog: page.locator("#space-git-dialog") };
  }

  test("starts a repository, commits, and refuses a secret", async () => {
    const { page, errors, dialog } = await openGitDialog();
    await dialog.locator("#git-state", { hasText: "This folder is not a git repository yet." }).waitFor();
    assert.equal(await dialog.locator("#git-title").textContent(), "Git: Project");
    assert.ok(await dialog.locator("#git-init.primary").isVisible());

    await dialog.locator("#git-init").click();
    await dialog.locator("#git-state", { hasText: "On main." }).waitFor();
    assert.ok((await dialog.locator("#git-changes").textContent()).includes(".gitignore"));
    assert.ok(await dialog.locator("#git-commit.primary").isVisible());

    await dialog.locator("#git-message").fill("the space");
    await dialog.locator("#git-commit").click();
    await dialog.locator("#git-state", { hasText: "Nothing changed since the last commit." }).waitFor();
    assert.equal(await dialog.locator("#git-message").inputValue(), "");

    await writeFile(path.join(folder, "NOTES.md"), "password: hunter2xyz\n");
    await dialog.locator("#git-message").fill("notes");
    await dialog.locator("#git-commit").click();
    const error = dialog.locator("#git-error");
    await error.waitFor();
    assert.equal(await error.textContent(),
      "Not committed: these lines look like a password, key or token, and your team (and git's history) would keep them: NOTES.md:1");
    // Nothing stays staged: the file shows as new beside the reason.
    await dialog.locator("#git-changes li", { hasText: "NOTES.md" }).waitFor();
    assert.equal(await dialog.locator("#git-changes li").textContent(), "?? NOTES.md");
    await keepScreenshot(page, "folder-git");

    // A change by other hands shows without a reload of the page.
    await dialog.locator('button[value="close"]').click();
    // The page has read the folder's signature as it is before the change.
    await page.waitForResponse((r) => r.url().endsWith("/api/apps/folders"));
    await writeFile(path.join(folder, "tessary-space.json"), JSON.stringify({ name: "Renamed", groups: [{ id: "g0", ids: [] }] }));
    await page.locator("#space-pick option", { hasText: "Renamed" }).waitFor({ state: "attached" });
    assert.deepEqual(errors, []);
    await page.close();
  });
  test("a pull that could not combine is settled file by file and finished", async () => {
    // A teammate and this folder both changed NOTES.md after the first push.
    const bare = path.join(program.dir, "remote.git");
    git(program.dir, "init", "-q", "--bare", "-b", "main", bare);
    if (!existsSync(path.join(folder, ".git"))) git(folder, "init", "-q", "-b", "main");
    git(folder, "remote", "add", "origin", bare);
    await writeFile(path.join(folder, "NOTES.md"), "one\n");
    git(folder, "add", "-A");
    git(folder, "commit", "-qm", "first");
    git(folder, "push", "-q", "-u", "origin", "HEAD");
    const mate = path.join(program.dir, "mate");
    git(program.dir, "clone", "-q", bare, mate);
    await writeFile(path.join(mate, "NOTES.md"), "theirs\n");
    git(mate, "commit", "-qam", "mate");
    git(mate, "push", "-q");
    await writeFile(path.join(folder, "NOTES.md"), "mine\n");
    git(folder, "commit", "-qam", "mine");

    const { page, errors, dialog } = await openGitDialog();
    await dialog.locator("#git-state", { hasText: "1 to push." }).waitFor();

    // Push first: the remote moved on, so Pull becomes the main button.
    await dialog.locator("#git-push").click();
    await dialog.locator("#git-error", { hasText: "Someone pushed first: Pull, then Push again." }).waitFor();
    assert.ok(await dialog.locator("#git-pull.primary").isVisible());
    await dialog.locator("#git-pull").click();
    const row = dialog.locator("#git-changes li.conflict", { hasText: "NOTES.md" });
    await row.waitFor();
    assert.equal(await dialog.locator("#git-finish").isVisible(), false);
    assert.ok(await dialog.locator("#git-abort").isVisible());
    await keepScreenshot(page, "folder-git-conflict");

    await row.locator('button[data-take="theirs"]').click();
    await dialog.locator("#git-finish.primary").waitFor();
    await dialog.locator("#git-finish").click();
    await dialog.locator("#git-state", { hasText: "2 to push." }).waitFor();
    assert.equal(await readFile(path.join(folder, "NOTES.md"), "utf8"), "theirs\n");
    await dialog.locator("#git-push").click();
    await page.waitForFunction(() => document.querySelector("#git-state").textContent === "On main. Nothing changed since the last commit.");
    assert.equal(git(bare, "rev-parse", "main"), git(folder, "rev-parse", "HEAD"));
    assert.deepEqual(errors, []);
    await page.close();
  });
  // A commit of the new file `name` pressed and held before it reaches the
  // program, and the dialog closed.
  async function commitOnItsWay(name) {
    await writeFile(path.join(folder, name), "text\n");
    const { page, errors, dialog } = await openGitDialog();
    await dialog.locator("#git-changes li", { hasText: name }).waitFor();
    const commit = await holdAsk(page, "**/api/apps/folder_git", (r) => op(r) === "commit");
    await dialog.locator("#git-message").fill(name);
    await dialog.locator("#git-commit").click();
    await commit.held;
    await dialog.locator('button[value="close"]').click();
    return { page, errors, dialog, commit };
  }
  const op = (r) => JSON.parse(r.postData() || "{}").op;
  const commitOffered = (page) => page.waitForFunction(() => !document.querySelector("#git-commit").disabled, null, { timeout: 20000 });

  test("a commit on its way while the dialog is closed and opened again is not offered twice", async () => {
    const commits = () => Number(git(folder, "rev-list", "--count", "HEAD").trim());
    const before = commits();
    const { page, errors, dialog, commit } = await commitOnItsWay("LATER.md");
    // Opened again: the folder's state is read anew while the commit waits.
    const read = page.waitForResponse((r) => r.url().endsWith("/api/apps/folder_git") && op(r.request()) === "status");
    await page.locator("#space-git").click();
    await read;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await dialog.locator("#git-commit").isDisabled(), true, "the dialog opened again offered Commit while the commit was on its way");
    await commit.release();
    await dialog.locator("#git-state", { hasText: "Nothing changed since the last commit." }).waitFor();
    // The two calls overlapped: the status is read once more, then Commit
    // is offered again.
    await commitOffered(page);
    assert.equal(commits(), before + 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a status read before a commit ended and answered after it is not left drawn", async () => {
    const { page, errors, dialog, commit } = await commitOnItsWay("AGAIN.md");
    // Opened again: its status, read before the commit, answers after it.
    const status = await holdAnswer(page, "**/api/apps/folder_git", (r) => op(r) === "status");
    await page.locator("#space-git").click();
    await status.kept;
    await commit.release();
    await dialog.locator("#git-state", { hasText: "Nothing changed since the last commit." }).waitFor();
    await status.release();
    await dialog.locator("#git-state", { hasText: "Nothing changed since the last commit." }).waitFor({ timeout: 20000 });
    assert.equal(await dialog.locator("#git-changes li").count(), 0);
    await commitOffered(page);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
