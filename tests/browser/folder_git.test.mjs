// A folder space's git dialog in Debian's chromium against the real
// program and Debian's git: start a repository, commit, and a commit of a
// secret-looking line refused with the program's own words.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { deskOnly, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

let program;
let browser;
let folder;

before(async () => {
  program = await startProgram({
    env: { GIT_AUTHOR_NAME: "Pat", GIT_AUTHOR_EMAIL: "pat@example.com", GIT_COMMITTER_NAME: "Pat", GIT_COMMITTER_EMAIL: "pat@example.com" },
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
  test("starts a repository, commits, and refuses a secret", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#space/p");
    await page.locator("#space-pick").waitFor();
    await page.waitForFunction(() => document.querySelector("#space-pick").value === "p");
    await page.locator("#space-git").click();
    const dialog = page.locator("#space-git-dialog");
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
});
