// A folder space whose folder is gone or whose tessary-space.json has a
// merge conflict, in Debian's chromium against the real program: the banner
// says why and that changes are off, every control that would change the
// space is off, an attempted edit saves nothing (a reload shows the same),
// and once the folder is back and the spaces are read again the controls
// come on without a reload and an edit reaches the folder. Screenshots are
// kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, rename, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";

import { answerWords, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { deskOp, startProgram } from "./support/program.mjs";

let program;
let browser;

const OFF = "Changes to this space are off until the folder is fixed.";
// The space's tools that change its record; Git, Fit and the views stay on.
const EDIT_TOOLS = ["#space-add-note", "#space-add-frame", "#space-add-holder", "#space-tidy", "#space-undo", "#space-next", "#space-build-button"];
const LOOK_TOOLS = ["#space-fit", "#space-git", "#space-discuss-button", "#space-pick"];
// Longer than the page waits before it saves a moved view.
const PAST_VIEW_SAVE_MS = 2000;

const app = (name, icon) => ({ "plugin.json": JSON.stringify({ name, icon }), "index.html": `<h1>${name}</h1>` });

before(async () => {
  program = await startProgram({ apps: { notes: app("Notes", "🗒") } });
  await writeFile(path.join(program.data, "desk_prefs.json"), JSON.stringify({
    "desk:spaces": { v: 1, current: "work", spaces: [{ id: "mine", kind: "own", name: "", icon: "🏠", groups: [] }, { id: "work", kind: "own", name: "Work", icon: "🛠", groups: [{ id: "g1", ids: ["notes"] }] }] },
    "desk:spaces:rev": 1,
  }));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const call = (op, body) => deskOp(program, op, body);

const prefsBytes = () => readFile(path.join(program.data, "desk_prefs.json"), "utf8");

async function projectFolder(name, spaceFile) {
  const dir = path.join(program.dir, "projects", name);
  await mkdir(path.join(dir, "apps"), { recursive: true });
  await writeFile(path.join(dir, "tessary-space.json"), JSON.stringify(spaceFile));
  return dir;
}

// A page on the space, with the prompts it asks and the spaces it sends.
async function openSpace(id) {
  const page = await browser.context.newPage();
  const errors = [];
  const prompts = [];
  const sent = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  page.on("dialog", (d) => {
    prompts.push(d.message());
    d.accept(d.type() === "prompt" ? "Back again" : undefined);
  });
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/apps/prefs" && (r.postData() || "").includes('"set"')) sent.push(r.postData());
  });
  // The page's timers run on a clock the test moves: a view save that would
  // come shows without a wait.
  await page.clock.install();
  await page.goto(program.deskURL + "#space/" + id);
  await page.waitForFunction((id) => document.querySelector("#space-pick")?.value === id, id);
  return { page, errors, prompts, sent };
}

async function toolsAre(page, off) {
  for (const sel of EDIT_TOOLS) {
    const button = page.locator(sel);
    assert.equal(await button.isDisabled(), off, sel);
    assert.equal(await button.getAttribute("title"), off ? OFF : sel === "#space-tidy" ? "Tidy up" : null, sel);
  }
  for (const sel of LOOK_TOOLS) assert.equal(await page.locator(sel).isDisabled(), false, sel);
}

// The space menu: archiving and putting an app in are off, deleting stays.
async function menuIs(page, off) {
  await page.locator("#space-menu").click();
  const pop = page.locator(".space-menu-pop");
  await pop.waitFor();
  for (const item of [".smenu-to-folder", ".smenu-archive"]) {
    assert.equal(await pop.locator(item).isDisabled(), off, item);
    assert.equal(await pop.locator(item).getAttribute("title"), off ? OFF : "", item);
  }
  assert.equal(await pop.locator(".smenu-delete").isDisabled(), false);
  await page.keyboard.press("Escape");
  await pop.waitFor({ state: "detached" });
}

// The edits a person would try: a drag over the drawing, a zoom, + Note,
// + Group, a double click on the drawing and Delete.
async function tryEdits(page) {
  const box = await page.locator("#space-canvas .space-svg").boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 80, y + 50, { steps: 5 });
  await page.mouse.up();
  await page.mouse.wheel(0, -240);
  await page.locator("#space-add-note").click({ force: true });
  await page.locator("#space-add-frame").click({ force: true });
  await page.mouse.dblclick(x, y);
  await page.keyboard.press("Delete");
  await page.clock.runFor(PAST_VIEW_SAVE_MS);
}

describe("a folder space whose folder cannot take a change", { timeout: 300000 }, () => {
  test("a gone folder and a conflicted space file turn the space's edits off until they are fixed", async () => {
    const goneSpace = { name: "Gone", groups: [{ id: "g0", ids: ["notes"] }], canvas: { notes: [{ id: "n1", x: 40, y: 40, text: "kept" }] } };
    const gone = await projectFolder("Gone", goneSpace);
    const splitSpace = { name: "Split", groups: [{ id: "g0", ids: [] }] };
    const split = await projectFolder("Split", splitSpace);
    assert.equal((await call("folders", { op: "open", dir: gone })).space, "gone");
    assert.equal((await call("folders", { op: "open", dir: split })).space, "split");
    const goneFile = await readFile(path.join(gone, "tessary-space.json"), "utf8");
    const splitFile = await readFile(path.join(split, "tessary-space.json"), "utf8");
    const away = gone + ".away";
    await rename(gone, away);
    const conflicted = '<<<<<<< HEAD\n{"name":"Split"}\n=======\n{"name":"Other"}\n>>>>>>> theirs\n';
    await writeFile(path.join(split, "tessary-space.json"), conflicted);
    const stored = await prefsBytes();

    const cases = [
      { id: "gone", reason: `The folder ${gone} is gone. Put it back, or open it again where it is now (+ → Open a project folder…), or delete this space: nothing on disk is touched.` },
      { id: "split", reason: `tessary-space.json in ${split} has a git merge conflict. Resolve it with Git, and the space shows again.` },
    ];
    for (const c of cases) {
      const { page, errors, prompts, sent } = await openSpace(c.id);
      const banner = page.locator("#space-folder-state p");
      await banner.filter({ hasText: c.reason }).waitFor();
      assert.equal(await banner.textContent(), c.reason + " " + OFF);
      await toolsAre(page, true);
      await menuIs(page, true);
      await keepScreenshot(page, "folder-state-off-" + c.id);

      await tryEdits(page);
      assert.deepEqual(prompts, [], c.id);
      assert.equal(await page.locator("#space-canvas .space-note").count(), 0);
      // Nothing was sent and nothing reached a file.
      await page.reload();
      await banner.filter({ hasText: c.reason }).waitFor();
      assert.equal(await banner.textContent(), c.reason + " " + OFF);
      await toolsAre(page, true);
      assert.deepEqual(sent, [], c.id);
      assert.equal(await prefsBytes(), stored);
      assert.equal(existsSync(gone), false);
      assert.equal(await readFile(path.join(split, "tessary-space.json"), "utf8"), conflicted);
      assert.deepEqual(errors, []);
      await page.close();
    }

    // The folder is put back: coming back to the desk reads the spaces again.
    let { page, errors, prompts, sent } = await openSpace("gone");
    await page.locator("#space-folder-state p", { hasText: OFF }).waitFor();
    await rename(away, gone);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.locator("#space-folder-state").waitFor({ state: "hidden" });
    await page.locator('#space-canvas .space-note[data-note="n1"]').waitFor();
    await toolsAre(page, false);
    await menuIs(page, false);
    await keepScreenshot(page, "folder-state-back-gone");
    // An edit is saved into the folder again.
    const saved = page.waitForResponse((r) => r.url().endsWith("/api/apps/prefs") && (r.request().postData() || "").includes('"set"'));
    await page.locator("#space-add-note").click();
    await answerWords(page, "Back again");
    assert.equal((await (await saved).json()).ok, true);
    assert.deepEqual(prompts, []);
    const notes = JSON.parse(await readFile(path.join(gone, "tessary-space.json"), "utf8")).canvas.notes.map((n) => n.text);
    assert.deepEqual(notes, ["kept", "Back again"]);
    assert.notEqual(await readFile(path.join(gone, "tessary-space.json"), "utf8"), goneFile);
    assert.equal(sent.length, 1);
    assert.deepEqual(errors, []);
    await page.close();

    // The conflict is resolved: the space read again through the picker.
    ({ page, errors } = await openSpace("split"));
    await page.locator("#space-folder-state p", { hasText: OFF }).waitFor();
    await writeFile(path.join(split, "tessary-space.json"), splitFile);
    await page.locator("#space-pick").selectOption("work");
    await page.waitForFunction(() => document.querySelector("#space-pick")?.value === "work");
    await page.locator("#space-pick").selectOption("split");
    await page.waitForFunction(() => document.querySelector("#space-pick")?.value === "split");
    await page.locator("#space-folder-state").waitFor({ state: "hidden" });
    await toolsAre(page, false);
    await menuIs(page, false);
    await keepScreenshot(page, "folder-state-back-split");
    assert.deepEqual(errors, []);
    await page.close();
  });
});
