// The Repair view's backups in Debian's chromium against the real program:
// Back up saves the program's file under the dated name, a file that is no
// backup is refused before anything is sent, a restore asks first and
// then whether to replace the apps that are here, and a restore whose
// answer is lost, or that runs on as its page is reloaded, is followed to
// how it ended; one whose ask never reached the program says so, and one
// over an app being built is refused with the app named.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";

import { deskOnly, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startGoogle } from "./support/google.mjs";
import { loseNextAnswer } from "./support/hurried.mjs";
import { deskOp, programFolder, startProgram } from "./support/program.mjs";

let program;
let browser;

before(async () => {
  program = await startProgram({
    apps: {
      notes: { "plugin.json": JSON.stringify({ name: "Notes", icon: "📝" }), "index.html": "<h1>Notes</h1>" },
    },
  });
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// A backup as the page saves it, of the app "notes" alone under the id
// `id` (so it restores as a new app), in a file of the program's folder.
async function backupAs(tab, prog, id) {
  const file = await tab.evaluate(async () => (await fetch("/api/apps/backup", { method: "POST" })).json());
  file.apps = file.apps.filter((a) => a.id === "notes").map((a) => ({ ...a, id }));
  const saved = path.join(prog.dir, id + ".corvane-backup.json");
  await writeFile(saved, JSON.stringify(file));
  return saved;
}

async function until(check, what, ms = 30000) {
  for (const end = Date.now() + ms; !(await check());) {
    if (Date.now() > end) throw new Error("not seen: " + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function today() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, "0");
  return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate());
}

describe("backups on the Repair view", { timeout: 180000 }, () => {
  test("backs up, refuses a file that is no backup, and restores with replace", async () => {
    const tab = await browser.context.newPage();
    const errors = [];
    tab.on("pageerror", (e) => errors.push(String(e.stack)));
    const restores = [];
    tab.on("request", (r) => {
      if (r.url().endsWith("/api/apps/restore_backup")) restores.push(JSON.parse(r.postData()));
    });
    await tab.goto(program.deskURL + "#repair");
    const state = tab.locator("#backup-state");

    const [download] = await Promise.all([tab.waitForEvent("download"), tab.locator("#backup-make").click()]);
    assert.equal(download.suggestedFilename(), "corvane-" + today() + ".corvane-backup.json");
    const saved = path.join(program.dir, download.suggestedFilename());
    await download.saveAs(saved);
    const file = JSON.parse(await readFile(saved, "utf8"));
    assert.equal(file.corvane_backup, 1);
    assert.deepEqual(file.apps.map((a) => a.id), ["notes"]);
    await state.filter({ hasText: "Saved corvane-" + today() + ".corvane-backup.json with one app." }).waitFor();

    // Not a backup: refused on the page.
    const wrong = path.join(program.dir, "wrong.json");
    await writeFile(wrong, JSON.stringify({ corvane_backup: 2, apps: [] }));
    await tab.locator("#backup-file").setInputFiles(wrong);
    await state.filter({ hasText: "This file is not a Tessary backup." }).waitFor();
    assert.equal(restores.length, 0);

    // The app changed since; the backup's copy replaces it.
    await writeFile(path.join(program.appsDir, "notes", "index.html"), "<h1>Changed</h1>");
    await tab.locator("#backup-file").setInputFiles(saved);
    const ask = tab.locator("#ask");
    await ask.locator("#ask-text", { hasText: "Restore the one app of this backup, made " }).waitFor();
    await ask.locator('button[value="yes"]').click();
    const choice = tab.locator("#restore-dialog");
    await choice.locator("#restore-text", { hasText: "One of these apps is here already." }).waitFor();
    await keepScreenshot(tab, "backup-replace-or-keep");
    await choice.locator('button[value="replace"]').click();
    await state.filter({ hasText: "Restored: 0 added, 1 replaced, 0 kept as they were." }).waitFor();
    assert.equal(restores.length, 1);
    assert.equal(restores[0].mode, "replace");
    assert.equal(await readFile(path.join(program.appsDir, "notes", "index.html"), "utf8"), "<h1>Notes</h1>");

    // Keep mine: skip mode; Cancel sends nothing.
    await tab.locator("#backup-file").setInputFiles(saved);
    await ask.locator('button[value="yes"]').click();
    await choice.locator('button[value="skip"]').click();
    await state.filter({ hasText: "Restored: 0 added, 0 replaced, 1 kept as they were." }).waitFor();
    assert.equal(restores[1].mode, "skip");
    await tab.locator("#backup-file").setInputFiles(saved);
    await ask.locator('button[value="yes"]').click();
    await choice.locator('button[value="cancel"]').click();
    await tab.locator("#backup-file").setInputFiles(saved);
    await ask.locator('button[value="no"]').click();
    assert.equal(restores.length, 2);
    await keepScreenshot(tab, "backup-repair-view");
    assert.deepEqual(errors, []);
    await tab.close();
  });

  test("a restore whose spaces cannot be kept says so, and the apps it laid down are listed", async () => {
    const tab = await browser.context.newPage();
    const errors = [];
    tab.on("pageerror", (e) => errors.push(String(e.stack)));
    await tab.goto(program.deskURL + "#repair");
    await tab.locator('.tile[data-app="notes"]').waitFor({ state: "attached" });
    const file = await tab.evaluate(async () => (await fetch("/api/apps/backup", { method: "POST" })).json());
    file.apps[0].id = "extra";
    file.docs.spaces = { v: 1, current: "mine", spaces: [{ id: "mine" }, { id: "work", name: "Work" }] };
    const saved = path.join(program.dir, "spaces.corvane-backup.json");
    await writeFile(saved, JSON.stringify(file));
    // A folder where the settings file goes: the spaces' write fails.
    const prefs = path.join(program.data, "desk_prefs.json");
    await rm(prefs, { recursive: true, force: true });
    await mkdir(path.join(prefs, "x"), { recursive: true });
    try {
      await tab.locator("#backup-file").setInputFiles(saved);
      await tab.locator('#ask button[value="yes"]').click();
      await tab.locator("#backup-state", {
        hasText: "The restore failed: the apps were restored (1 added, 0 replaced, 0 skipped), but not the spaces: ",
      }).waitFor();
      await tab.locator('.tile[data-app="extra"]').waitFor({ state: "attached" });
    } finally {
      await rm(prefs, { recursive: true, force: true });
    }
    assert.deepEqual(errors, []);
    await tab.close();
  });
  test("a restore whose answer was lost shows how it ended", async () => {
    const tab = await browser.context.newPage();
    const errors = [];
    tab.on("pageerror", (e) => errors.push(String(e.stack)));
    await tab.goto(program.deskURL + "#repair");
    await tab.locator('.tile[data-app="notes"]').waitFor({ state: "attached" });
    const saved = await backupAs(tab, program, "lost");
    const { lost } = await loseNextAnswer(tab, "**/api/apps/restore_backup");
    await tab.locator("#backup-file").setInputFiles(saved);
    await tab.locator('#ask button[value="yes"]').click();
    await lost;
    await tab.locator("#backup-state", { hasText: "Restored: 1 added, 0 replaced, 0 kept as they were." }).waitFor();
    await tab.locator('.tile[data-app="lost"]').waitFor({ state: "attached" });
    assert.equal(await tab.locator("#backup-restore").isEnabled(), true);
    assert.deepEqual(errors, []);
    await tab.close();
  });
  test("a restore whose ask never reached the program says nothing was restored, and a retry restores", async () => {
    const tab = await browser.context.newPage();
    const errors = [];
    tab.on("pageerror", (e) => errors.push(String(e.stack)));
    await tab.goto(program.deskURL + "#repair");
    await tab.locator('.tile[data-app="notes"]').waitFor({ state: "attached" });
    const saved = await backupAs(tab, program, "unsent");
    let cut = 0;
    await tab.route("**/api/apps/restore_backup", (route) => {
      if (cut++ > 0) return route.fallback();
      return route.abort("connectionreset");
    });
    await tab.locator("#backup-file").setInputFiles(saved);
    await tab.locator('#ask button[value="yes"]').click();
    const state = tab.locator("#backup-state");
    await state
      .filter({ hasText: "The restore never reached Tessary, so nothing was restored. You can restore the file again." })
      .waitFor();
    assert.equal(await tab.locator('.tile[data-app="unsent"]').count(), 0);
    assert.equal(await tab.locator("#backup-restore").isEnabled(), true);
    assert.equal(await tab.evaluate(() => sessionStorage.getItem("desk:restore-asked")), null);

    await tab.locator("#backup-file").setInputFiles(saved);
    await tab.locator('#ask button[value="yes"]').click();
    await state.filter({ hasText: "Restored: 1 added, 0 replaced, 0 kept as they were." }).waitFor();
    await tab.locator('.tile[data-app="unsent"]').waitFor({ state: "attached" });
    assert.equal(cut, 2);
    assert.deepEqual(errors, []);
    await tab.close();
  });
});

// A Drive pass lays app folders down as a restore does, and the restore
// waits for it: the stand-in holds the pass's download, so the restore
// runs on in the program for as long as the test needs.
describe("a restore that runs on as its page goes", { timeout: 180000 }, () => {
  let google;
  let prog;
  let browser2;
  const HELD = "app.elsewhere.json";

  before(async () => {
    google = await startGoogle();
    await google.put(HELD, "{}", { hash: "0", at: "1", by: "pc-other00", runs: "computer" });
    await google.set({ hold_get: HELD });
    const dir = programFolder();
    await mkdir(path.join(dir, "data"), { recursive: true });
    await writeFile(path.join(dir, "data", "google-drive.json"), JSON.stringify({ refresh_token: "test-refresh" }));
    await writeFile(path.join(dir, "data", "drive.json"), JSON.stringify({ on: true }));
    prog = await startProgram({
      dir,
      testBuild: true,
      apps: { notes: { "plugin.json": JSON.stringify({ name: "Notes", icon: "📝" }), "index.html": "<h1>Notes</h1>" } },
      env: { ...google.env, TESSARY_DRIVE_FIRST_MS: "100", TESSARY_DRIVE_EVERY_MS: "3600000" },
    });
    browser2 = await launchBrowser();
    await deskOnly(browser2.context, prog.deskPort);
  });

  after(async () => {
    await google?.set({ hold_get: "" });
    await browser2?.close();
    await prog?.stop();
    google?.stop();
  });

  test("a page reloaded mid-restore, and another tab, follow it to its end", async () => {
    assert.equal(await google.held(HELD), true, "the Drive pass is under way");
    const tab = await browser2.context.newPage();
    const errors = [];
    tab.on("pageerror", (e) => errors.push(String(e.stack)));
    await tab.goto(prog.deskURL + "#repair");
    await tab.locator('.tile[data-app="notes"]').waitFor({ state: "attached" });
    const saved = await backupAs(tab, prog, "again");
    await tab.locator("#backup-file").setInputFiles(saved);
    await tab.locator('#ask button[value="yes"]').click();
    await until(async () => (await deskOp(prog, "restore_backup_state", {})).running === true, "the restore under way");

    await tab.reload();
    const state = tab.locator("#backup-state");
    await state.filter({ hasText: "Restoring…" }).waitFor();
    assert.equal(await tab.locator("#backup-restore").isDisabled(), true);
    assert.equal(await tab.locator("#backup-make").isDisabled(), true);
    const other = await browser2.context.newPage();
    other.on("pageerror", (e) => errors.push(String(e.stack)));
    await other.goto(prog.deskURL + "#repair");
    await other.locator("#backup-state", { hasText: "Restoring…" }).waitFor();
    await keepScreenshot(tab, "backup-followed-after-reload");

    await google.set({ hold_get: "" });
    await state.filter({ hasText: "Restored: 1 added, 0 replaced, 0 kept as they were." }).waitFor();
    await tab.locator('.tile[data-app="again"]').waitFor({ state: "attached" });
    assert.equal(await tab.locator("#backup-restore").isEnabled(), true);
    // The other tab did not ask: it only lets go of its buttons.
    await other.locator("#backup-state").waitFor({ state: "hidden" });
    assert.equal(await other.locator("#backup-restore").isEnabled(), true);
    // Told once: a later reload says nothing more.
    await tab.reload();
    await tab.locator('.tile[data-app="again"]').waitFor({ state: "attached" });
    assert.equal(await tab.evaluate(() => sessionStorage.getItem("desk:restore-asked")), null);
    assert.equal(await tab.locator("#backup-state").isHidden(), true);
    assert.deepEqual(errors, []);
    await other.close();
    await tab.close();
  });
});

// A build of an app writes into its folder for minutes: a restore that
// would replace the app meanwhile is refused with the app named, and the
// same file restores once the build is done.
describe("a restore over an app being built", { timeout: 180000 }, () => {
  let prog;
  let browser3;

  before(async () => {
    const dir = programFolder();
    const gate = path.join(dir, "build-go");
    prog = await startProgram({
      dir,
      apps: { notes: { "plugin.json": JSON.stringify({ name: "Notes", icon: "📝" }), "index.html": "<h1>Notes</h1>" } },
      agent: {
        scenario: {
          steps: [
            { tool: "write_file", input: { path: "index.html", content: "<h1>Built</h1>" } },
            { wait_file: gate, timeout: 120 },
            { text: "Changed." },
          ],
        },
      },
    });
    prog.gate = gate;
    browser3 = await launchBrowser();
    await deskOnly(browser3.context, prog.deskPort);
  });

  after(async () => {
    if (prog) await writeFile(prog.gate, "");
    await browser3?.close();
    await prog?.stop();
  });

  test("is refused with the app named while the build runs, and restores after it", async () => {
    const tab = await browser3.context.newPage();
    const errors = [];
    tab.on("pageerror", (e) => errors.push(String(e.stack)));
    await tab.goto(prog.deskURL + "#repair");
    await tab.locator('.tile[data-app="notes"]').waitFor({ state: "attached" });
    const saved = await backupAs(tab, prog, "notes");
    const page = path.join(prog.appsDir, "notes", "index.html");
    await tab.evaluate(() => {
      window.built = fetch("/api/apps/build", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ id: "notes", prompt: "a new heading" }),
      }).then((r) => r.text());
    });
    await until(async () => (await readFile(page, "utf8")) === "<h1>Built</h1>", "the build's first write");

    const state = tab.locator("#backup-state");
    const restoreReplacing = async () => {
      await tab.locator("#backup-file").setInputFiles(saved);
      await tab.locator('#ask button[value="yes"]').click();
      await tab.locator('#restore-dialog button[value="replace"]').click();
    };
    await restoreReplacing();
    await state.filter({ hasText: "The restore failed: notes: Notes is being built right now: try when that finishes" }).waitFor();
    assert.equal(await readFile(page, "utf8"), "<h1>Built</h1>");
    assert.equal(await tab.locator("#backup-restore").isEnabled(), true);

    await writeFile(prog.gate, "");
    assert.match(await tab.evaluate(() => window.built), /Changed\./);
    await restoreReplacing();
    await state.filter({ hasText: "Restored: 0 added, 1 replaced, 0 kept as they were." }).waitFor();
    assert.equal(await readFile(page, "utf8"), "<h1>Notes</h1>");
    assert.deepEqual(errors, []);
    await tab.close();
  });
});
