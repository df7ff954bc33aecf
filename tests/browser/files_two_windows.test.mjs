// A space's Files in two windows at once, and a save whose answer is lost,
// in Debian's chromium against the real program and the test sshd: a
// window that still shows the folders as they were before the other
// changed them saves neither a file into another folder nor its old list
// of folders over the new one; "Save on" pressed again after a lost answer
// saves.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { apiLog, deskOnly, launchBrowser } from "./support/browser.mjs";
import { startSshd, stopSshd } from "./support/plans.mjs";
import { startProgram } from "./support/program.mjs";

let program;
let browser;
let sshd;
let facts;
let home;

const CHANGED = "the folders of this space were changed in another window meanwhile: look at them again, then go on";

before(async () => {
  home = await mkdtemp(path.join(os.tmpdir(), "tessary-files2-"));
  ({ child: sshd, facts } = await startSshd(home));
  program = await startProgram({ env: { HOME: home, PATH: facts.path } });
  const prefs = {
    "desk:spaces": { v: 1, current: "ops", spaces: [{ id: "ops", kind: "own", name: "Ops", groups: [] }] },
    "desk:spaces:rev": 1,
  };
  await writeFile(path.join(program.data, "desk_prefs.json"), JSON.stringify(prefs));
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await stopSshd(sshd);
  if (home) await rm(home, { recursive: true, force: true });
});

const confFile = () => path.join(program.data, "desk-spaces", "ops", "files.json");

// Two folders of the same app on one machine, the same file in each.
async function twoFolders() {
  const staging = path.join(home, "staging");
  const prod = path.join(home, "prod");
  for (const d of [staging, prod]) {
    await mkdir(d, { recursive: true });
    await writeFile(path.join(d, "app.conf"), "port 80\n");
  }
  await mkdir(path.dirname(confFile()), { recursive: true });
  await writeFile(confFile(), JSON.stringify({
    hide: [],
    roots: [{ machine: facts.alias, path: staging, name: "staging", edit: true }, { machine: facts.alias, path: prod, name: "prod", edit: true }],
  }));
  return { staging, prod };
}

async function filesPage() {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  await page.goto(program.deskURL + "#space/ops");
  await page.locator(".files-top .files-root").first().waitFor();
  return { page, errors };
}

async function editTo(page, file, text) {
  await page.locator(".files-tree .files-row", { hasText: file }).click();
  await page.getByRole("button", { name: "Edit", exact: true }).click();
  await page.locator(".files-code:not(.ro) .cm-content").click();
  await page.keyboard.press("Control+a");
  await page.keyboard.type(text);
  await page.getByRole("button", { name: "Save…" }).click();
}

describe("a space's Files in two windows", { timeout: 240000 }, () => {
  test("a window that read the folders before the other changed them", async () => {
    const { staging, prod } = await twoFolders();
    const b = await filesPage();
    const log = apiLog(b.page);
    // The second window edits staging's file, the first on its folder.
    await editTo(b.page, "app.conf", "port 81\n");
    const a = await filesPage();

    // The first window removes staging: prod is the first folder now.
    await a.page.getByRole("button", { name: "Folders…" }).click();
    const dialog = a.page.locator(".files-dialog");
    await dialog.locator(".files-conf-row").first().getByRole("button", { name: "✕" }).click();
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    await a.page.locator(".files-top .files-root", { hasText: "staging" }).waitFor({ state: "detached" });
    assert.equal(await a.page.locator(".files-top .files-root").count(), 1);
    const conf = await readFile(confFile(), "utf8");

    // The second window's save of staging's file reaches no other folder.
    await b.page.getByRole("button", { name: "Save on " + facts.alias }).click();
    await b.page.locator(".files-bar .files-error", { hasText: CHANGED }).waitFor();
    assert.equal(await readFile(path.join(prod, "app.conf"), "utf8"), "port 80\n", log.told());
    assert.equal(await readFile(path.join(staging, "app.conf"), "utf8"), "port 80\n");

    // Its Folders dialog, drawn from what it read, saves nothing over the
    // first window's change.
    await b.page.getByRole("button", { name: "Folders…" }).click();
    const stale = b.page.locator(".files-dialog");
    await stale.locator(".files-conf-row").nth(1).locator(".files-name").fill("production");
    await stale.getByRole("button", { name: "Save", exact: true }).click();
    await stale.locator(".files-error", { hasText: CHANGED }).waitFor();
    assert.equal(await readFile(confFile(), "utf8"), conf, log.told());
    // Once the edit is let go, the window shows the folders as they are now.
    await stale.getByRole("button", { name: "Cancel" }).click();
    await b.page.locator(".files-bar").getByRole("button", { name: "Back" }).click();
    await b.page.locator(".files-bar").getByRole("button", { name: "Cancel" }).click();
    await b.page.locator("#ask[open] button[value=yes]").click();
    await b.page.locator(".files-top .files-root", { hasText: "staging" }).waitFor({ state: "detached" });
    await b.page.getByRole("button", { name: "Folders…" }).click();
    await b.page.locator(".files-dialog .files-conf-row").first().waitFor();
    assert.equal(await b.page.locator(".files-dialog .files-conf-row").count(), 1);
    assert.equal(await b.page.locator(".files-dialog .files-conf-row .files-path").inputValue(), prod);
    assert.deepEqual([...a.errors, ...b.errors], []);
    await a.page.close();
    await b.page.close();
  });

  test("Save on pressed again after the answer of the first was lost", async () => {
    const { prod } = await twoFolders();
    const { page, errors } = await filesPage();
    await page.locator(".files-top .files-root", { hasText: "prod" }).click();
    await editTo(page, "app.conf", "port 82\n");
    // The program saves; its answer never reaches the page.
    let lost = 0;
    await page.route("**/api/apps/files", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op !== "write" || lost) return route.continue();
      lost++;
      await route.fetch();
      await route.abort("connectionreset");
    });
    const saveOn = page.getByRole("button", { name: "Save on " + facts.alias });
    await saveOn.click();
    await page.locator(".files-bar .files-error").filter({ hasNotText: "Saving" }).waitFor();
    assert.equal(await readFile(path.join(prod, "app.conf"), "utf8"), "port 82\n");
    await saveOn.click();
    await page.locator(".toast", { hasText: "Saved on " + facts.alias + ". The file before is kept on this computer." }).waitFor();
    await page.getByRole("button", { name: "Undo save" }).click();
    await page.getByRole("button", { name: "Put it back" }).click();
    await page.locator(".toast", { hasText: "app.conf is back as it was before your save." }).waitFor();
    assert.equal(await readFile(path.join(prod, "app.conf"), "utf8"), "port 80\n");
    assert.deepEqual(errors, []);
    await page.close();
  });
});
