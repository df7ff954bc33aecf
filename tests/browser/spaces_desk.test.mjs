// Making, opening, archiving and deleting spaces, folder spaces and their
// states, apps moved or copied into a folder, the three Notes views, and a
// space thread's documents kept in the space, in Debian's chromium against
// the real program with git and a temporary home. Screenshots are kept under
// build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";

import { fillFolderPath, holdNext, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { countActs, doubleClickActsOnce } from "./support/hurried.mjs";
import { deskOp, startProgram } from "./support/program.mjs";

let program;
let browser;

const PIXEL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const app = (name, icon) => ({ "plugin.json": JSON.stringify({ name, icon }), "index.html": `<h1>${name}</h1>` });

before(async () => {
  program = await startProgram({
    apps: { notes: app("Notes", "🗒"), todo: app("Todo", "✅"), keyed: app("Keyed", "🔑"), spare: app("Spare", "🧰") },
  });
  await writeSpaces([
    { id: "mine", kind: "own", name: "", icon: "🏠", groups: [{ id: "own", ids: ["notes", "todo"] }] },
    { id: "work", kind: "own", name: "Work", icon: "🛠", groups: [{ id: "g1", name: "Tools", ids: ["notes"] }] },
    { id: "pics", kind: "own", name: "Pictures", icon: "🖼", iconImg: PIXEL, groups: [{ id: "g0", ids: [] }] },
  ]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function writeSpaces(spaces, current = "work") {
  await writeFile(path.join(program.data, "desk_prefs.json"),
    JSON.stringify({ "desk:spaces": { v: 1, current, spaces }, "desk:spaces:rev": 1 }));
}

async function prefs() {
  return JSON.parse(await readFile(path.join(program.data, "desk_prefs.json"), "utf8"));
}

const call = (op, body) => deskOp(program, op, body);

async function openSpace(id, width = 1200) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height: 760 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  await page.goto(program.deskURL + "#space/" + id);
  await page.waitForFunction((id) => document.querySelector("#space-pick")?.value === id, id);
  return { page, errors };
}

// A folder that can be opened as a space: its own file and `apps` links.
async function projectFolder(name, spaceFile, apps = []) {
  const dir = path.join(program.dir, "projects", name);
  await mkdir(path.join(dir, "apps"), { recursive: true });
  if (spaceFile) await writeFile(path.join(dir, "tessary-space.json"), JSON.stringify(spaceFile));
  for (const a of apps) await mkdir(path.join(dir, "apps", a), { recursive: true });
  return dir;
}

async function menuItem(page, button, item) {
  await page.locator(button).click();
  await page.locator(".space-menu-pop " + item).click();
}

describe("spaces on the desk", { timeout: 900000 }, () => {
  test("+ makes a space from a name, an icon and a goal; its id is free and its goal is in its notes", async () => {
    const { page, errors } = await openSpace("work");
    for (const [want, shot] of [["my-garden", "space-new"], ["my-garden-2", ""]]) {
      await menuItem(page, "#space-new", ".smenu-new-space");
      const dlg = page.locator(".space-dlg");
      await dlg.locator(".snew-name").fill("My Garden");
      await dlg.locator(".snew-icon").fill("🌱");
      await dlg.locator(".snew-goal").fill("Grow tomatoes on the balcony.");
      if (shot) await keepScreenshot(page, shot);
      await dlg.locator(".snew-make").click();
      await page.waitForFunction((id) => location.hash === "#space/" + id && document.querySelector("#space-pick").value === id, want);
    }
    const stored = (await prefs())["desk:spaces"];
    assert.equal(stored.current, "my-garden-2");
    assert.deepEqual(stored.spaces.slice(-2).map((s) => [s.id, s.name, s.icon]), [["my-garden", "My Garden", "🌱"], ["my-garden-2", "My Garden", "🌱"]]);
    assert.equal(await readFile(path.join(program.data, "desk-spaces/my-garden/notes.md"), "utf8"), "## Goal\n\nGrow tomatoes on the balcony.\n");
    await page.locator('#space-tabs button[data-pane="notes"]').click();
    await page.waitForFunction(() => document.querySelector("#space-notes .notes-text")?.value === "## Goal\n\nGrow tomatoes on the balcony.\n");
    // A name is asked for.
    await menuItem(page, "#space-new", ".smenu-new-space");
    await page.locator(".space-dlg .snew-make").click();
    await page.locator(".space-dlg .snew-error", { hasText: "A name, please." }).waitFor();
    await page.locator(".space-dlg .snew-cancel").click();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a project folder is checked as its path is typed, and opens as the current space with its clashes", async () => {
    const shop = await projectFolder("Shop", { name: "Shop", icon: "🛒" }, ["a", "b", "notes"]);
    const { page, errors } = await openSpace("work");
    await menuItem(page, "#space-new", ".smenu-open-folder");
    const dlg = page.locator(".fb-dlg");
    // The first listing fills the path: typing starts after it.
    await dlg.locator(".fb-where span").first().waitFor();
    const pathIn = dlg.locator(".fb-path");
    const said = dlg.locator(".fb-check");
    const cases = [
      [program.dir, "not your whole home folder: choose a folder inside it", true],
      [path.join(program.data, "x"), "not inside Tessary's own files, or holding them: " + program.data, true],
      [path.join(program.dir, "projects", "New one"), "A new folder: it will be made.", false],
      [shop, "The space “Shop”, with 3 app(s).", false],
    ];
    for (const [typed, want, refused] of cases) {
      await pathIn.fill(typed);
      await said.filter({ hasText: want }).waitFor();
      assert.equal(await dlg.locator(".fb-confirm").isDisabled(), refused, typed);
    }
    await keepScreenshot(page, "space-open-folder");
    await dlg.locator(".fb-confirm").click();
    await page.waitForFunction(() => location.hash === "#space/shop" && document.querySelector("#space-pick").value === "shop");
    // The app link "notes" is another app's already: listed as a clash.
    await page.locator(".space-dlg .sfolder-clashes li", { hasText: "notes" }).waitFor();
    await page.locator(".space-dlg button.primary").click();
    assert.equal(await page.locator("#space-where").textContent(), "Kept in the folder " + shop);
    assert.equal((await prefs())["desk:spaces"].current, "shop");

    // Inside a folder space is refused now.
    await menuItem(page, "#space-new", ".smenu-open-folder");
    await fillFolderPath(page.locator(".fb-dlg"), path.join(shop, "apps", "x"));
    await page.locator(".fb-dlg .fb-check", { hasText: `that folder is already a space here, or inside one (${shop})` }).waitFor();
    await page.locator(".fb-dlg .fb-cancel").click();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the space menu archives a space under Archived and brings it back; a picture shows", async () => {
    const { page, errors } = await openSpace("pics");
    const face = page.locator(".space-face");
    await face.waitFor();
    assert.equal(await face.getAttribute("src"), PIXEL);
    await menuItem(page, "#space-menu", ".smenu-archive");
    await page.locator('#space-pick optgroup[label="Archived"] option[value="pics"]').waitFor({ state: "attached" });
    assert.equal(await page.locator('#space-pick > option[value="pics"]').count(), 0);
    assert.equal((await prefs())["desk:spaces"].spaces.find((s) => s.id === "pics").archived, true);
    await keepScreenshot(page, "space-archived");
    await menuItem(page, "#space-menu", ".smenu-unarchive");
    await page.locator('#space-pick > option[value="pics"]').waitFor({ state: "attached" });
    assert.equal((await prefs())["desk:spaces"].spaces.find((s) => s.id === "pics").archived, undefined);
    // The home space is neither archived nor deleted.
    await page.goto(program.deskURL + "#space/mine");
    await page.waitForFunction(() => document.querySelector("#space-pick").value === "mine");
    await page.locator("#space-menu").click();
    assert.equal(await page.locator(".space-menu-pop .smenu-delete, .space-menu-pop .smenu-archive").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("while the next space is still being drawn, the space menu is the one of the space shown", async () => {
    const { page, errors } = await openSpace("work");
    // The home space's glances are held: it is read, not yet drawn.
    let arrived;
    const asked = new Promise((resolve) => (arrived = resolve));
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/api/apps/glances", async (route) => {
      arrived();
      await held;
      await route.continue();
    }, { times: 1 });
    await page.evaluate(() => (location.hash = "#space/mine"));
    await asked;
    assert.equal(await page.locator("#space-pick").inputValue(), "work");
    await page.locator("#space-menu").click();
    await page.locator(".space-menu-pop .smenu-delete").waitFor();
    assert.equal(await page.locator(".space-menu-pop .smenu-none").count(), 0);
    await page.keyboard.press("Escape");
    release();
    await page.waitForFunction(() => document.querySelector("#space-pick").value === "mine");
    await page.locator("#space-menu").click();
    await page.locator(".space-menu-pop .smenu-none").waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("delete asks first, says what stays on disk, and keeps the id in the gone list", async () => {
    const kept = await projectFolder("Kept", { name: "Kept" });
    assert.equal((await call("folders", { op: "open", dir: kept })).space, "kept");
    const asked = [];
    for (const [id, want] of [
      ["pics", "Delete the space “Pictures”? Its apps stay on this computer."],
      ["kept", `Delete the space “Kept”? Its apps stay on this computer, and its folder ${kept} stays on disk with everything in it.`],
    ]) {
      const { page, errors } = await openSpace(id);
      await menuItem(page, "#space-menu", ".smenu-delete");
      await page.locator("#ask[open]").waitFor();
      asked.push(await page.locator("#ask-text").textContent());
      assert.equal(asked.at(-1), want);
      if (id === "pics") {
        // No keeps the space.
        await page.locator('#ask button[value="no"]').click();
        assert.ok((await prefs())["desk:spaces"].spaces.some((s) => s.id === "pics"));
        await menuItem(page, "#space-menu", ".smenu-delete");
      } else {
        await keepScreenshot(page, "space-delete");
      }
      await page.locator('#ask button[value="yes"]').click();
      await page.waitForFunction(() => location.hash === "#space/mine");
      assert.deepEqual(errors, []);
      await page.close();
    }
    const stored = await prefs();
    assert.deepEqual(stored["desk:spaces"].spaces.filter((s) => s.id === "pics" || s.id === "kept"), []);
    assert.deepEqual(stored["desk:spaces:gone"].slice(-2), ["pics", "kept"]);
    assert.ok(existsSync(path.join(kept, "tessary-space.json")), "the folder stays");
  });

  test("a space made under a deleted one's name gets an id of its own, not the old space's documents", async () => {
    // "pics" was deleted above and is in the gone list; "old-shop" left the
    // list long ago, but its folder still holds its tasks.
    await mkdir(path.join(program.data, "desk-spaces", "old-shop"), { recursive: true });
    await writeFile(path.join(program.data, "desk-spaces", "old-shop", "tasks.json"), "[]");
    assert.ok((await prefs())["desk:spaces:gone"].includes("pics"));
    const { page, errors } = await openSpace("work");
    for (const [name, want] of [["Pics", "pics-2"], ["Old Shop", "old-shop-2"]]) {
      await menuItem(page, "#space-new", ".smenu-new-space");
      const dlg = page.locator(".space-dlg");
      await dlg.locator(".snew-name").fill(name);
      await dlg.locator(".snew-make").click();
      await page.waitForFunction((id) => location.hash === "#space/" + id && document.querySelector("#space-pick").value === id, want);
    }
    const ids = (await prefs())["desk:spaces"].spaces.map((x) => x.id);
    assert.ok(!ids.includes("pics") && !ids.includes("old-shop"), ids.join(" "));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("an app copied into a folder space gets a fresh link, a moved one keeps its own; refusals are told", async () => {
    const { page, errors } = await openSpace("shop");
    const put = async (id, button) => {
      await menuItem(page, "#space-menu", ".smenu-to-folder");
      const dlg = page.locator(".space-dlg");
      await dlg.locator(".sto-app").selectOption(id);
      await dlg.locator(button).click();
    };
    await put("todo", ".sto-copy");
    await page.locator(".toast", { hasText: "A copy of Todo is in the folder, with the link" }).waitFor();
    const copy = (await readFile(path.join(program.dir, "projects/Shop/tessary-space.json"), "utf8"));
    const ids = JSON.parse(copy).groups[0].ids;
    assert.equal(ids.length, 1);
    assert.notEqual(ids[0], "todo");
    assert.ok(existsSync(path.join(program.dir, "projects/Shop/apps", ids[0], "plugin.json")));
    assert.ok(existsSync(path.join(program.appsDir, "todo", "plugin.json")), "a copy leaves the app where it was");

    await put("spare", ".sto-move");
    await page.locator(".toast", { hasText: "Spare is in the folder now." }).waitFor();
    assert.ok(existsSync(path.join(program.dir, "projects/Shop/apps/spare/plugin.json")));
    assert.ok(!existsSync(path.join(program.appsDir, "spare")));
    assert.deepEqual(JSON.parse(await readFile(path.join(program.dir, "projects/Shop/tessary-space.json"), "utf8")).groups[0].ids, [ids[0], "spare"]);

    // Notes holding a password stop a move into the shared folder.
    await mkdir(path.join(program.data, "desk-apps-history/keyed"), { recursive: true });
    await writeFile(path.join(program.data, "desk-apps-history/keyed/notes.md"), "password: hunter2hunter2\n");
    await put("keyed", ".sto-move");
    await page.locator(".space-dlg .sto-said", {
      hasText: "Keyed's notes hold what looks like a password, key or token, and the folder's notes are shared with your team: take it out of the notes (keep it in Tessary's own notes, Settings → Notes), then move the app",
    }).waitFor();
    await keepScreenshot(page, "space-to-folder-refused");
    assert.ok(existsSync(path.join(program.appsDir, "keyed", "plugin.json")));
    await page.locator(".space-dlg .sto-cancel").click();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a removed folder shows as gone, a conflicted space file as conflict with the way to Git", async () => {
    const gone = await projectFolder("Gone", { name: "Gone" });
    const split = await projectFolder("Split", { name: "Split" });
    assert.equal((await call("folders", { op: "open", dir: gone })).ok, true);
    assert.equal((await call("folders", { op: "open", dir: split })).ok, true);
    await rm(gone, { recursive: true, force: true });
    await writeFile(path.join(split, "tessary-space.json"), '<<<<<<< HEAD\n{"name":"Split"}\n=======\n{"name":"Other"}\n>>>>>>> theirs\n');

    for (const width of [1200, 390]) {
      const { page, errors } = await openSpace("gone", width);
      const state = page.locator("#space-folder-state");
      await state.locator("p", { hasText: `The folder ${gone} is gone. Put it back, or open it again where it is now (+ → Open a project folder…), or delete this space: nothing on disk is touched.` }).waitFor();
      assert.match(await page.locator('#space-pick option[value="gone"]').textContent(), /⚠$/);
      await keepScreenshot(page, "space-folder-gone-" + width);
      await page.goto(program.deskURL + "#space/split");
      await state.locator("p", { hasText: `tessary-space.json in ${split} has a git merge conflict. Resolve it with Git, and the space shows again.` }).waitFor();
      await keepScreenshot(page, "space-folder-conflict-" + width);
      await state.locator(".sfolder-git").click();
      await page.locator("#space-git-dialog[open]").waitFor();
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  test("Settings → Notes, a space's Notes and an app's Notes save as typed, undo and tell the hidden count", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const saved = () => page.waitForResponse((r) => r.url().endsWith("/api/apps/notes") && (r.request().postData() || "").includes('"text"'));
    await page.goto(program.deskURL + "#apps");
    await page.locator('.rail a[href="#notes"]').click();
    const area = page.locator("#view-notes .notes-text");
    await area.waitFor();
    let wait = saved();
    await area.fill("My server is box1.\npassword: hunter2hunter2");
    await wait;
    await page.locator("#view-notes .notes-status", { hasText: "The AI sees 1 value(s) here as [hidden]." }).waitFor();
    await page.locator("#view-notes .notes-status", { hasText: "Saved " }).waitFor();
    assert.equal(await readFile(path.join(program.data, "desk-tessary-notes.md"), "utf8"), "My server is box1.\npassword: hunter2hunter2");
    wait = saved();
    await area.fill("Changed.");
    await wait;
    await page.locator("#view-notes .notes-undo").click();
    await page.waitForFunction(() => document.querySelector("#view-notes .notes-text").value.startsWith("My server is box1."));
    await keepScreenshot(page, "notes-settings");

    // An app's Notes beside its Build and Code.
    await page.goto(program.deskURL + "#build=notes");
    await page.locator("#build-panel:not([hidden])").waitFor();
    // Until its notes are in, the area takes no typing: they would replace it.
    const release = await holdNext(page, "**/api/apps/notes");
    await page.locator('#build-modes [data-mode="notes"]').click();
    const appArea = page.locator("#build-notes .notes-text");
    await appArea.waitFor();
    assert.equal(await appArea.evaluate((a) => a.readOnly), true);
    release();
    wait = saved();
    await appArea.fill("Notes keeps its lists in data/lists.json.");
    await wait;
    assert.equal(await readFile(path.join(program.data, "desk-apps-history/notes/notes.md"), "utf8"), "Notes keeps its lists in data/lists.json.");
    await keepScreenshot(page, "notes-app");
    await page.locator('#build-modes [data-mode="build"]').click();
    assert.equal(await page.locator("#build-notes").isHidden(), true);

    // A secret in a folder space's notes is refused, in words.
    await page.goto(program.deskURL + "#space/shop");
    await page.waitForFunction(() => document.querySelector("#space-pick").value === "shop");
    await page.locator('#space-tabs button[data-pane="notes"]').click();
    const spaceArea = page.locator("#space-notes .notes-text");
    await spaceArea.fill("password: hunter2hunter2");
    await page.locator("#space-notes .notes-refused", {
      hasText: "these notes are in the project's folder, which your team shares: leave passwords, keys and tokens out (keep them in Tessary's own notes, Settings → Notes, which stay on this computer)",
    }).waitFor();
    assert.ok(!existsSync(path.join(program.dir, "projects/Shop/NOTES.md")));
    await keepScreenshot(page, "notes-folder-refused");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a space thread's document is kept in the space, asked about in Build, and printed", async () => {
    const thread = (await call("threads", { id: "space:work", new: true, title: "Plans" })).thread;
    const docs = path.join(program.data, "desk-spaces/work/discuss", thread.id, "docs");
    await mkdir(docs, { recursive: true });
    await writeFile(path.join(docs, "plan.md"), "# Plan\n\nShip it.\n");
    await writeFile(path.join(docs, "photo.png"), "not really a picture");
    const { page, errors } = await openSpace("work");
    const spaceBuilds = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/apps/space_build")) spaceBuilds.push(r.postData());
    });
    await page.locator('#space-tabs button[data-pane="docs"]').click();
    await page.locator(".sdocs-threads .sdocs-item", { hasText: "photo.png" }).click();
    await page.locator(".sdocs-head h2", { hasText: "photo.png" }).waitFor();
    assert.equal(await page.locator(".sdocs-keep").count(), 0, "only .md, .txt and .csv are kept");
    await page.locator(".sdocs-threads .sdocs-item", { hasText: "plan.md" }).click();
    await page.locator(".sdocs-keep").waitFor();
    await keepScreenshot(page, "space-doc-thread");
    // Print opens the print dialog with the document alone.
    await page.evaluate(() => {
      window.printed = [];
      window.print = () => window.printed.push(document.querySelector(".sdocs-print pre")?.textContent);
    });
    await page.locator(".sdocs-print-btn").click();
    assert.deepEqual(await page.evaluate(() => window.printed), ["# Plan\n\nShip it.\n"]);
    // The page is whole again after printing.
    await page.waitForFunction(() => !document.querySelector(".sdocs-print") && !document.body.classList.contains("sdocs-printing"));

    // Asking the space's AI puts an ask into Build, unsent.
    await page.locator(".sdocs-ask").click();
    await page.locator("#space-build:not([hidden])").waitFor();
    assert.equal(await page.locator("#space-build textarea").inputValue(), "About the document “plan.md” of this space: ");
    await keepScreenshot(page, "space-doc-ask");
    await page.locator("#space-build .sbuild-close").click();
    await page.locator("#space-build").waitFor({ state: "hidden" });
    // In a hurry: a double click keeps one copy.
    const keeps = countActs(page, "/api/apps/space_docs", (b) => b.op === "keep");
    await doubleClickActsOnce(page, page.locator(".sdocs-keep"), keeps, async () => {
      await page.locator(".sdocs-head h2", { hasText: "plan.md" }).waitFor();
      await page.locator(".sdocs-edit").waitFor();
    });
    assert.equal(await readFile(path.join(program.data, "desk-spaces/work/docs/plan.md"), "utf8"), "# Plan\n\nShip it.\n");
    assert.deepEqual((await readdir(path.join(program.data, "desk-spaces/work/docs"))).filter((n) => n.startsWith("plan")), ["plan.md"]);
    assert.ok(!existsSync(path.join(docs, "plan.md")), "the thread's copy is gone");
    assert.equal(await page.locator(".sdocs-threads .sdocs-item", { hasText: "plan.md" }).count(), 0);

    assert.deepEqual(spaceBuilds, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("at both widths every toolbar control of the drawing can be reached", async () => {
    for (const width of [1200, 390]) {
      const { page, errors } = await openSpace("work", width);
      const out = await page.evaluate(() => {
        const vw = document.documentElement.clientWidth;
        return [...document.querySelectorAll("#view-space .view-head button:not([hidden]), #view-space .view-head select")]
          .filter((b) => b.offsetParent !== null)
          .map((b) => ({ id: b.id || b.textContent, box: b.getBoundingClientRect() }))
          .filter(({ box }) => box.right > vw + 1 || box.left < -1)
          .map(({ id }) => id);
      });
      assert.deepEqual(out, [], `cut off at ${width} px`);
      await keepScreenshot(page, "space-toolbar-" + width);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
});
