// A space's Documents, Tasks and Notes tabs, and the ✏️ button of an own
// app, in Debian's chromium against the real program. Screenshots are kept
// under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";

import { answerWords, holdAnswer, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { inFlight, loseNextAnswer, pressAcrossRedraw } from "./support/hurried.mjs";
import { deskOp, startProgram } from "./support/program.mjs";

let program;
let browser;

const SPACE = { id: "work", name: "Work", icon: "🛠", groups: [{ id: "g1", name: "Tools", ids: ["notes"] }] };

before(async () => {
  program = await startProgram({
    apps: { notes: { "plugin.json": JSON.stringify({ name: "Notes", icon: "🗒" }), "index.html": "<h1>Notes</h1>" } },
  });
  await writeFile(path.join(program.data, "desk_prefs.json"),
    JSON.stringify({ "desk:spaces": { v: 1, current: "work", spaces: [SPACE] }, "desk:spaces:rev": 1 }));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const call = (op, body) => deskOp(program, op, body);

async function openTab(name) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  await page.goto(program.deskURL + "#space/work");
  await page.locator('#space-pick option[value="work"]').waitFor({ state: "attached" });
  await page.locator(`#space-tabs button[data-pane="${name}"]`).click();
  return { page, errors };
}

// A document of the space "work" written as `text`, then opened in a new
// tab's editor with the caret at its end.
async function editDoc(name, text) {
  assert.equal((await call("space_docs", { space: "work", op: "write", path: name, text, sum: "" })).ok, true);
  const tab = await openTab("docs");
  await tab.page.locator(".sdocs-item", { hasText: name }).click();
  await tab.page.locator(".sdocs-edit").click();
  await tab.page.locator(".sdocs-text").press("Control+End");
  return tab;
}

// The page's first write reaches the program and its answer is held: the
// promise `first` gives, once the program has it, the function that lets
// the answer go to the page.
async function holdFirstWrite(page) {
  let landed;
  const first = new Promise((resolve) => (landed = resolve));
  let held = true;
  await page.route("**/api/apps/space_docs", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.op !== "write" || !held) return route.continue();
    held = false;
    const response = await route.fetch();
    landed(() => route.fulfill({ response }));
  });
  return { first };
}

// What the program holds at `file` once it holds `want` (a save that
// outlives its page lands some time after the page went), or at 15 s.
async function heldOnceSaved(file, want) {
  const end = Date.now() + 15000;
  while ((await readFile(file, "utf8")) !== want && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  return readFile(file, "utf8");
}

describe("a space's documents, tasks and notes", { timeout: 180000 }, () => {
  test("the Documents tab edits with a live preview that runs nothing", async () => {
    const { page, errors } = await openTab("docs");
    await page.locator(".sdocs-new").click();
    await answerWords(page, "plan");
    const area = page.locator(".sdocs-text");
    await area.waitFor();
    assert.equal(await area.inputValue(), "# plan\n\n");
    await area.fill("# Plan\n\nShip **soon**.\n\n<img src=x onerror=\"window.parent.postMessage({type:'ran'},'*')\">\n");
    const preview = page.frameLocator(".sdocs-preview");
    await preview.locator("strong", { hasText: "soon" }).waitFor();
    // The picture's tag shows as text and nothing of it ran.
    await preview.getByText("<img src=x onerror=", { exact: false }).waitFor();
    assert.equal(await preview.locator("img").count(), 0);
    const ran = await page.evaluate(() => new Promise((resolve) => {
      const seen = (e) => e.data && e.data.type === "ran" && resolve(true);
      window.addEventListener("message", seen);
      setTimeout(() => resolve(false), 500);
    }));
    assert.equal(ran, false);
    await keepScreenshot(page, "space-documents");
    await page.keyboard.press("Control+s");
    await page.locator(".sdocs-undo").waitFor();
    const onDisk = await readFile(path.join(program.data, "desk-spaces/work/docs/plan.md"), "utf8");
    assert.match(onDisk, /Ship \*\*soon\*\*/);

    // Undo brings the first content back.
    await page.locator(".sdocs-undo").click();
    await page.waitForFunction(() => document.querySelector(".sdocs-text")?.value === "# plan\n\n");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a Delete whose answer was lost, pressed again, ends deleted", async () => {
    assert.equal((await call("space_docs", { space: "work", op: "write", path: "gone.md", text: "# Gone\n", sum: "" })).ok, true);
    const { page, errors } = await openTab("docs");
    // The delete reaches the program, its answer never reaches the page.
    let cut = true;
    await page.route("**/api/apps/space_docs", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op !== "delete" || !cut) return route.continue();
      cut = false;
      await route.fetch();
      await route.abort("connectionreset");
    });
    const item = page.locator(".sdocs-item", { hasText: "gone.md" });
    await item.click();
    await page.locator(".sdocs-head h2", { hasText: "gone.md" }).waitFor();
    const remove = async () => {
      await page.locator(".sdocs-head button", { hasText: /^Delete$/ }).click();
      await page.locator("#ask button[value=yes]").click();
    };
    await remove();
    await page.locator(".toast").first().waitFor();
    assert.equal(existsSync(path.join(program.data, "desk-spaces/work/docs/gone.md")), false);
    await remove();
    await item.waitFor({ state: "detached" });
    assert.equal(await page.locator(".sdocs-head h2", { hasText: "gone.md" }).count(), 0);
    assert.equal(await page.locator(".toast", { hasText: "no such document" }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Its answer holds the list's redraw back until the second press.
  test("a second Ctrl+S while the first is on its way saves without asking about a change made elsewhere", async () => {
    assert.equal((await call("space_docs", { space: "work", op: "write", path: "twice.md", text: "# Twice\n", sum: "" })).ok, true);
    const { page, errors } = await openTab("docs");
    await page.locator(".sdocs-item", { hasText: "twice.md" }).click();
    await page.locator(".sdocs-edit").click();
    const area = page.locator(".sdocs-text");
    await area.waitFor();
    await area.press("Control+End");
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let writes = 0;
    await page.route("**/api/apps/space_docs", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op === "write" && ++writes === 1) {
        const answer = await route.fetch();
        await held;
        return route.fulfill({ response: answer });
      }
      return route.continue();
    });
    await page.keyboard.type("One.");
    await page.keyboard.press("Control+s");
    await page.keyboard.type(" Two.");
    await page.keyboard.press("Control+s");
    release();
    const file = path.join(program.data, "desk-spaces/work/docs/twice.md");
    const want = "# Twice\nOne. Two.";
    for (const end = Date.now() + 10000; (await readFile(file, "utf8")) !== want && Date.now() < end && !(await page.locator("#ask[open]").count());) {
      await page.waitForTimeout(50);
    }
    assert.equal(await page.locator("#ask[open]").count(), 0, "asked: " + (await page.locator("#ask-text").textContent()));
    assert.equal(await readFile(file, "utf8"), want);
    assert.equal(await area.inputValue(), want);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("text typed on after Ctrl+S goes into the document", async () => {
    assert.equal((await call("space_docs", { space: "work", op: "write", path: "draft.md", text: "# Draft\n", sum: "" })).ok, true);
    const { page, errors } = await openTab("docs");
    await page.locator(".sdocs-item", { hasText: "draft.md" }).click();
    await page.locator(".sdocs-edit").click();
    const area = page.locator(".sdocs-text");
    await area.waitFor();
    await area.press("Control+End");
    await page.keyboard.type("One.");
    await page.keyboard.press("Control+s");
    // Saved: the list is read again and drawn with Undo.
    await page.locator(".sdocs-undo").waitFor();
    await page.keyboard.type(" Two.");
    assert.equal(await area.inputValue(), "# Draft\nOne. Two.");
    await page.keyboard.press("Control+z");
    assert.equal(await area.inputValue(), "# Draft\nOne.", "the editor's own undo went on across the save");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("what was typed is saved when the editor goes: Done, another document, a rename", async () => {
    for (const [name, text] of [["done.md", "# Done\n"], ["other.md", "# Other\n"]]) {
      assert.equal((await call("space_docs", { space: "work", op: "write", path: name, text, sum: "" })).ok, true);
    }
    const { page, errors } = await openTab("docs");
    const file = (name) => readFile(path.join(program.data, "desk-spaces/work/docs", name), "utf8");
    const edit = async (words) => {
      await page.locator(".sdocs-edit").click();
      await page.locator(".sdocs-text").press("Control+End");
      await page.keyboard.type(words);
    };
    await page.locator(".sdocs-item", { hasText: "done.md" }).click();
    await page.locator(".sdocs-head h2", { hasText: "done.md" }).waitFor();
    await edit("Kept.");
    await page.locator(".sdocs-head button", { hasText: /^Done$/ }).click();
    await page.locator(".sdocs-edit").waitFor();
    assert.equal(await file("done.md"), "# Done\nKept.");

    await edit(" Also kept.");
    await page.locator(".sdocs-item", { hasText: "other.md" }).click();
    await page.locator(".sdocs-head h2", { hasText: "other.md" }).waitFor();
    assert.equal(await file("done.md"), "# Done\nKept. Also kept.");

    await edit("Renamed.");
    await page.locator(".sdocs-head button", { hasText: /^Rename$/ }).click();
    await answerWords(page, "moved.md");
    await page.locator(".sdocs-head h2", { hasText: "moved.md" }).waitFor();
    assert.equal(await file("moved.md"), "# Other\nRenamed.");
    assert.equal(existsSync(path.join(program.data, "desk-spaces/work/docs/other.md")), false);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("what was typed in a document is saved when another space is picked", async () => {
    const prefs = (await call("prefs", {})).prefs;
    const value = prefs["desk:spaces"];
    if (!value.spaces.some((x) => x.id === "side")) value.spaces.push({ id: "side", name: "Side", groups: [{ id: "g1", name: "Misc", ids: [] }] });
    assert.equal((await call("prefs", { set: { "desk:spaces": value }, base: { "desk:spaces": prefs["desk:spaces:rev"] } })).ok, true);
    const { page, errors } = await editDoc("left.md", "# Left\n");
    await page.keyboard.type("Not lost.");
    const quiet = inFlight(page);
    await page.evaluate(() => (location.hash = "#space/side"));
    await page.waitForFunction(() => document.querySelector("#space-pick")?.value === "side");
    await quiet();
    assert.equal(await readFile(path.join(program.data, "desk-spaces/work/docs/left.md"), "utf8"), "# Left\nNot lost.");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a New whose answer was lost, pressed again with the same name, makes one document", async () => {
    const { page, errors } = await openTab("docs");
    await page.locator(".sdocs-new").waitFor();
    const { lost } = await loseNextAnswer(page, "**/api/apps/space_docs", (b) => b.op === "new");
    await page.locator(".sdocs-new").click();
    await answerWords(page, "once");
    await lost;
    // The page says it may have been made; the person asks for it again.
    await page.locator(".toast").first().waitFor();
    await page.locator(".sdocs-new").click();
    await answerWords(page, "once");
    await page.locator(".sdocs-head h2", { hasText: /^once/ }).waitFor();
    const docs = (await call("space_docs", { space: "work", op: "list" })).docs.map((d) => d.path).filter((p) => p.startsWith("once"));
    assert.deepEqual(docs, ["once.md"]);
    assert.equal(await page.locator(".sdocs-head h2").textContent(), "once.md");
    assert.equal(await page.locator(".sdocs-text").inputValue(), "# once\n\n", "it opens in the editor");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("an Undo whose answer was lost, pressed again, undoes once", async () => {
    const name = "undone.md";
    const file = path.join(program.data, "desk-spaces/work/docs", name);
    for (const text of ["# One\n", "# Two\n"]) {
      assert.equal((await call("space_docs", { space: "work", op: "write", path: name, text, sum: "" })).ok, true);
    }
    const { page, errors } = await openTab("docs");
    await page.locator(".sdocs-item", { hasText: name }).click();
    await page.locator(".sdocs-undo").waitFor();
    const { lost } = await loseNextAnswer(page, "**/api/apps/space_docs", (b) => b.op === "undo");
    await page.locator(".sdocs-undo").click();
    await lost;
    assert.equal(await readFile(file, "utf8"), "# One\n");
    const again = page.waitForResponse((r) => r.url().endsWith("/api/apps/space_docs") && JSON.parse(r.request().postData() || "{}").op === "undo");
    await page.locator(".sdocs-undo").click();
    assert.equal((await (await again).json()).ok, true);
    assert.equal(await readFile(file, "utf8"), "# One\n");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a document Save whose answer was lost, saved again after more typing: no question about another version", async () => {
    const name = "lostsave.md";
    const file = path.join(program.data, "desk-spaces/work/docs", name);
    const { page, errors } = await editDoc(name, "# Lost\n");
    await page.keyboard.type("One.");
    const { lost } = await loseNextAnswer(page, "**/api/apps/space_docs", (b) => b.op === "write");
    await page.locator(".sdocs-save").click();
    await lost;
    assert.equal(await readFile(file, "utf8"), "# Lost\nOne.");
    await page.locator(".sdocs-text").press("Control+End");
    await page.keyboard.type(" Two.");
    const again = page.waitForResponse((r) => r.url().endsWith("/api/apps/space_docs") && (r.request().postData() || "").includes("Two."));
    await page.locator(".sdocs-save").click();
    const answer = await (await again).json();
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.equal(await readFile(file, "utf8"), "# Lost\nOne. Two.");
    assert.equal(await page.locator("#ask[open]").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("Undo pressed while typing in a document: what was typed is saved first, so a second Undo brings it back", async () => {
    const name = "typedundo.md";
    const docs = path.join(program.data, "desk-spaces/work");
    assert.equal((await call("space_docs", { space: "work", op: "write", path: name, text: "# One\n", sum: "" })).ok, true);
    const { page, errors } = await editDoc(name, "# Two\n");
    await page.keyboard.type("Typed.");
    const undone = page.waitForResponse((r) => r.url().endsWith("/api/apps/space_docs") && JSON.parse(r.request().postData() || "{}").op === "undo");
    await page.locator(".sdocs-undo").click();
    await undone;
    await page.waitForFunction(() => document.querySelector(".sdocs-text")?.value === "# Two\n");
    assert.equal(await readFile(path.join(docs, "docs", name), "utf8"), "# Two\n");
    assert.equal(await readFile(path.join(docs, "docs-prev", name), "utf8"), "# Two\nTyped.");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a document pressed in the list while a save's answer draws the list again still opens", async () => {
    assert.equal((await call("space_docs", { space: "work", op: "write", path: "pressed.md", text: "# Pressed\n", sum: "" })).ok, true);
    const { page, errors } = await editDoc("saving.md", "# Saving\n");
    await page.keyboard.type("More.");
    // The list the save reads again is held until the press is under way.
    let release;
    const held = new Promise((r) => { release = r; });
    let holding = false;
    await page.route("**/api/apps/space_docs", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op === "write") holding = true;
      else if (holding && body.op === "list") {
        holding = false;
        await held;
      }
      await route.continue();
    });
    const listed = page.waitForResponse((r) => r.url().endsWith("/api/apps/space_docs") && JSON.parse(r.request().postData() || "{}").op === "list");
    await page.locator(".sdocs-save").click();
    const pressed = page.locator(".sdocs-list .sdocs-item", { hasText: "pressed.md" });
    await pressAcrossRedraw(page, pressed, async () => {
      release();
      await listed;
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }, () => page.locator(".sdocs-head h2", { hasText: "pressed.md" }).waitFor());
    assert.equal(await readFile(path.join(program.data, "desk-spaces/work/docs/saving.md"), "utf8"), "# Saving\nMore.");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a Rename whose answer was lost, pressed again with the same name, opens the renamed document", async () => {
    const docs = path.join(program.data, "desk-spaces/work/docs");
    assert.equal((await call("space_docs", { space: "work", op: "write", path: "before.md", text: "# Before\n", sum: "" })).ok, true);
    const { page, errors } = await openTab("docs");
    await page.locator(".sdocs-item", { hasText: "before.md" }).click();
    await page.locator(".sdocs-head h2", { hasText: "before.md" }).waitFor();
    const { lost } = await loseNextAnswer(page, "**/api/apps/space_docs", (b) => b.op === "rename");
    await page.locator(".sdocs-head button", { hasText: /^Rename$/ }).click();
    await answerWords(page, "after.md");
    await lost;
    await page.locator(".toast").first().waitFor();
    await page.locator(".sdocs-head button", { hasText: /^Rename$/ }).click();
    await answerWords(page, "after.md");
    await page.locator(".sdocs-head h2", { hasText: "after.md" }).waitFor();
    assert.equal(await readFile(path.join(docs, "after.md"), "utf8"), "# Before\n");
    assert.equal(existsSync(path.join(docs, "before.md")), false);
    assert.equal(await page.locator(".toast", { hasText: "no such document" }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Typed and never saved: the tab goes before Save, Done or Ctrl+S.
  test("what was typed in a document is kept when the tab is closed or reloaded", async () => {
    const file = (name) => path.join(program.data, "desk-spaces/work/docs", name);
    const cases = [
      ["reloaded.md", (page) => page.reload()],
      ["closed.md", (page) => page.close()],
    ];
    for (const [name, leave] of cases) {
      const { page, errors } = await editDoc(name, "# Kept\n");
      await page.keyboard.type("Typed, then gone.");
      await leave(page);
      const want = "# Kept\nTyped, then gone.";
      assert.equal(await heldOnceSaved(file(name), want), want, name + ": what was typed is kept");
      assert.deepEqual(errors, []);
      if (!page.isClosed()) await page.close();
    }
  });

  // Ctrl+S, more typing, and the tab goes while that save's answer is
  // still on its way (it landed: the program has it).
  test("what was typed after a save still on its way is kept when the tab goes", async () => {
    const name = "onway.md";
    const file = path.join(program.data, "desk-spaces/work/docs", name);
    const { page, errors } = await editDoc(name, "# On its way\n");
    // Its answer never comes back to the page.
    const { first } = await holdFirstWrite(page);
    await page.keyboard.type("Saved.");
    await page.keyboard.press("Control+s");
    await first;
    assert.equal(await readFile(file, "utf8"), "# On its way\nSaved.");
    await page.keyboard.type(" Then more.");
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: false })));
    const want = "# On its way\nSaved. Then more.";
    assert.equal(await heldOnceSaved(file, want), want);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The browser sends at most 64 KiB for all the requests that outlive a
  // page together: two saves of 40 KiB cannot both go with it.
  test("typing after a save on its way that cannot go with it asks before the tab closes", async () => {
    const name = "twice-40k.md";
    const file = path.join(program.data, "desk-spaces/work/docs", name);
    const text = "# Large\n" + "x".repeat(40 * 1024) + "\n";
    const { page, errors } = await editDoc(name, text);
    const { first } = await holdFirstWrite(page);
    await page.keyboard.type("Saved.");
    await page.keyboard.press("Control+s");
    const release = await first;
    await page.keyboard.type(" Then more.");
    const asked = [];
    page.on("dialog", async (d) => {
      asked.push(d.type());
      await d.dismiss();
    });
    await page.close({ runBeforeUnload: true });
    await page.waitForFunction(() => true);
    assert.deepEqual(asked, ["beforeunload"]);
    await release();
    const want = text + "Saved. Then more.";
    assert.equal((await heldOnceSaved(file, want)) === want, true, "what was typed is kept");
    assert.deepEqual(errors, []);
    await page.close();
  });

  // More than the browser sends as a page goes (64 KiB): the person is
  // asked to stay, and staying saves it; a small one goes unasked.
  test("a document too large to go with the page asks before the tab closes", async () => {
    const file = (name) => path.join(program.data, "desk-spaces/work/docs", name);
    const cases = [
      { name: "small.md", text: "# Small\n", asked: false },
      { name: "large.md", text: "# Large\n" + "x".repeat(80 * 1024) + "\n", asked: true },
    ];
    for (const c of cases) {
      const { page, errors } = await editDoc(c.name, c.text);
      await page.keyboard.type("Typed.");
      const asked = [];
      page.on("dialog", async (d) => {
        asked.push(d.type());
        await d.dismiss();
      });
      const want = c.text + "Typed.";
      await page.close({ runBeforeUnload: true });
      assert.equal((await heldOnceSaved(file(c.name), want)) === want, true, c.name + ": what was typed is kept");
      assert.deepEqual(asked, c.asked ? ["beforeunload"] : [], c.name);
      assert.deepEqual(errors, [], c.name);
      if (!page.isClosed()) await page.close();
    }
  });

  test("the save of a page that goes does not land over a version written meanwhile", async () => {
    const name = "meanwhile.md";
    const file = path.join(program.data, "desk-spaces/work/docs", name);
    const { page, errors } = await editDoc(name, "# First\n");
    await page.keyboard.type("Typed.");
    // An agent writes the document while it is open in the editor.
    assert.equal((await call("space_docs", { space: "work", op: "write", path: name, text: "# Agent's\n", sum: "" })).ok, true);
    const refused = page.waitForResponse(async (r) => r.url().endsWith("/api/apps/space_docs") &&
      JSON.parse(r.request().postData() || "{}").op === "write" && (await r.json()).changed === true);
    // The page as a browser leaves it (kept alive here, to see the answer).
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: false })));
    await refused;
    assert.equal(await readFile(file, "utf8"), "# Agent's\n");
    assert.deepEqual(errors, []);
    await page.close();
  });

  // As when the space was deleted in another tab: the list is refused.
  test("a list of documents answered after a later one does not take away the documents made meanwhile", async () => {
    const { page, errors } = await openTab("docs");
    await page.locator(".sdocs-new").waitFor();
    // The list read as the tab shows again is answered last.
    const reading = await holdAnswer(page, "**/api/apps/space_docs", (r) => (r.postDataJSON() || {}).op === "list");
    await page.locator('#space-tabs button[data-pane="tasks"]').click();
    await page.locator('#space-tabs button[data-pane="docs"]').click();
    await reading.kept;
    // Meanwhile the AI writes one and the person makes another.
    assert.equal((await call("space_docs", { space: "work", op: "write", path: "late.md", text: "# Late\n", sum: "" })).ok, true);
    await page.locator(".sdocs-new").click();
    await answerWords(page, "fresh");
    await page.locator(".sdocs-item", { hasText: "fresh.md" }).waitFor();
    await reading.release();
    for (const name of ["late.md", "fresh.md"]) await page.locator(".sdocs-item", { hasText: name }).waitFor({ timeout: 8000 });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a list of documents that is refused says why", async () => {
    const { page, errors } = await openTab("docs");
    await page.locator(".sdocs-new").waitFor();
    await page.route("**/api/apps/space_docs", (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op !== "list") return route.continue();
      return route.fulfill({ status: 404, contentType: "application/json", body: '{"ok":false,"error":"no such space"}' });
    });
    await page.locator('#space-tabs button[data-pane="tasks"]').click();
    await page.locator('#space-tabs button[data-pane="docs"]').click();
    await page.locator(".toast", { hasText: "no such space" }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the Tasks tab adds and reorders", async () => {
    const { page, errors } = await openTab("tasks");
    const input = page.locator(".tasks-add input");
    for (const title of ["first", "second", "third"]) {
      await input.fill(title);
      await page.locator(".tasks-add button").click();
      await page.locator(".tasks-open .task-title", { hasText: title }).waitFor();
    }
    assert.deepEqual(await page.locator(".tasks-open .task-title").allTextContents(), ["first", "second", "third"]);
    const saved = page.waitForResponse((r) => r.url().endsWith("/api/apps/tasks") && (r.request().postData() || "").includes('"order"'));
    await page.locator('.task[data-id="t3"]').dragTo(page.locator('.task[data-id="t1"]'), { targetPosition: { x: 10, y: 2 } });
    await saved;
    await page.waitForFunction(() => [...document.querySelectorAll(".tasks-open .task")].map((e) => e.dataset.id).join() === "t3,t1,t2");
    const file = JSON.parse(await readFile(path.join(program.data, "desk-spaces/work/tasks.json"), "utf8"));
    assert.deepEqual(file.tasks.map((t) => t.id), ["t3", "t1", "t2"]);
    // Ticked, it folds away among the done ones.
    await page.locator('.task[data-id="t1"] input[type="checkbox"]').check();
    await page.locator('.tasks-closed .task[data-id="t1"]').waitFor({ state: "attached" });
    await keepScreenshot(page, "space-tasks");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("Undo on a list changed elsewhere since it showed is refused, shows the list as it is now, and then undoes", async () => {
    const { page, errors } = await openTab("tasks");
    await page.locator(".tasks-add input").fill("mine to undo");
    await page.locator(".tasks-add button").click();
    await page.locator(".tasks-open .task-title", { hasText: "mine to undo" }).waitFor();
    // Another tab (or the space's AI) adds one; this page has not seen it.
    assert.equal((await call("tasks", { space: "work", op: "add", title: "added elsewhere" })).ok, true);
    const file = path.join(program.data, "desk-spaces/work/tasks.json");
    const before = await readFile(file, "utf8");
    await page.locator(".tasks-undo").click();
    await page.locator(".toast", { hasText: "the tasks were changed elsewhere since you saw them" }).waitFor();
    await page.locator(".tasks-open .task-title", { hasText: "added elsewhere" }).waitFor();
    assert.equal(await readFile(file, "utf8"), before);
    // On the list as it is now, Undo takes back its last change.
    await page.locator(".tasks-undo").click();
    await page.locator(".tasks-open .task-title", { hasText: "added elsewhere" }).waitFor({ state: "detached" });
    assert.equal(await page.locator(".tasks-open .task-title", { hasText: "mine to undo" }).count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a task's button held while the list draws itself again is still clicked", async () => {
    assert.equal((await call("tasks", { space: "work", op: "add", title: "held one" })).ok, true);
    const { page, errors } = await openTab("tasks");
    const held = page.locator(".tasks-open .task", { has: page.locator(".task-title", { hasText: "held one" }) });
    await held.waitFor();
    // Delete, the row's last button.
    await pressAcrossRedraw(page, held.locator("button").last(), async () => {
      // A task added below it: the list is answered anew and drawn again.
      await page.locator(".tasks-add input").evaluate((input) => {
        input.value = "added below";
        input.form.requestSubmit();
      });
      await page.locator(".tasks-open .task-title", { hasText: "added below" }).waitFor();
    }, () => held.waitFor({ state: "detached" }));
    const file = JSON.parse(await readFile(path.join(program.data, "desk-spaces/work/tasks.json"), "utf8"));
    assert.deepEqual(file.tasks.filter((x) => x.title === "held one"), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a reading of the tasks answered after a change made meanwhile does not show the list as it was", async () => {
    assert.equal((await call("tasks", { space: "work", op: "add", title: "read late" })).ok, true);
    const { page, errors } = await openTab("tasks");
    const doing = page.locator(".tasks-open .task", { has: page.locator(".task-title", { hasText: "read late" }) }).locator(".task-doing");
    await doing.waitFor();
    // The reading of the drawing's counts is answered as the list stood,
    // and that answer comes only after the person's change.
    const reading = await holdAnswer(page, "**/api/apps/tasks", (r) => !(r.postDataJSON() || {}).op);
    await page.locator('#space-tabs button[data-pane="canvas"]').click();
    await reading.kept;
    await page.locator('#space-tabs button[data-pane="tasks"]').click();
    await doing.click();
    await page.waitForFunction(() => [...document.querySelectorAll(".tasks-open .task")]
      .some((e) => e.querySelector(".task-title").textContent === "read late" && e.dataset.state === "doing"));
    await reading.release();
    await page.waitForFunction(() => [...document.querySelectorAll(".tasks-open .task")]
      .some((e) => e.querySelector(".task-title").textContent === "read late" && e.dataset.state === "doing"), null, { timeout: 8000 });
    const file = JSON.parse(await readFile(path.join(program.data, "desk-spaces/work/tasks.json"), "utf8"));
    assert.equal(file.tasks.find((x) => x.title === "read late").state, "doing");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the Tasks tab filters to one part and the drawing's card counts its open tasks", async () => {
    // Open ones about the app and a part under it, a done one, and one elsewhere.
    for (const [title, part, state] of [["fix the list", "notes"], ["speed up the api", "notes/api"], ["old one", "notes", "done"], ["elsewhere", "notesx"]]) {
      assert.equal((await call("tasks", { space: "work", op: "add", title, part, ...(state ? { state } : {}) })).ok, true);
    }
    const { page, errors } = await openTab("canvas");
    const count = page.locator('.space-card[data-key="notes"] .space-card-tasks');
    const counted = (n) => page.waitForFunction((n) =>
      document.querySelector('.space-card[data-key="notes"] .space-card-tasks')?.firstChild.textContent === "☐ " + n, n);
    await counted(2);
    assert.equal(await count.locator("title").textContent(), "2 open task(s)");

    await page.locator('#space-tabs button[data-pane="tasks"]').click();
    await page.locator(".tasks-part").selectOption("notes");
    await page.waitForFunction(() => [...document.querySelectorAll(".tasks-open .task-title")].map((e) => e.textContent).join() === "fix the list,speed up the api");
    assert.deepEqual(await page.locator(".tasks-closed .task-title").allTextContents(), ["old one"]);
    // An add while filtered is about that part.
    await page.locator(".tasks-add input").fill("write the help");
    await page.locator(".tasks-add button").click();
    await page.locator(".tasks-open .task-title", { hasText: "write the help" }).waitFor();
    const file = JSON.parse(await readFile(path.join(program.data, "desk-spaces/work/tasks.json"), "utf8"));
    assert.equal(file.tasks.find((x) => x.title === "write the help").part, "notes");
    await keepScreenshot(page, "space-tasks-part");
    await page.locator(".tasks-part").selectOption("");
    await page.locator(".tasks-open .task-title", { hasText: "elsewhere" }).waitFor();

    // Back on the drawing the card counts the new one, and a done one leaves it.
    await page.locator('#space-tabs button[data-pane="canvas"]').click();
    await counted(3);
    await call("tasks", { space: "work", op: "state", id: file.tasks.find((x) => x.title === "fix the list").id, state: "done" });
    await page.locator('#space-tabs button[data-pane="tasks"]').click();
    await page.locator('.tasks-closed .task-title', { hasText: "fix the list" }).waitFor({ state: "attached" });
    await page.locator('#space-tabs button[data-pane="canvas"]').click();
    await counted(2);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the Notes tab saves as the person types and undoes", async () => {
    const { page, errors } = await openTab("notes");
    const area = page.locator(".notes-text");
    const saved = () => page.waitForResponse((r) => r.url().endsWith("/api/apps/notes") && (r.request().postData() || "").includes('"text"'));
    let wait = saved();
    await area.fill("The server is box1.");
    await wait;
    const file = path.join(program.data, "desk-spaces/work/notes.md");
    assert.equal(await readFile(file, "utf8"), "The server is box1.");
    wait = saved();
    await area.fill("The server is box1.\npassword: hunter2hunter2");
    await wait;
    await page.locator(".notes-status", { hasText: "1 value(s)" }).waitFor();
    await keepScreenshot(page, "space-notes");
    await page.locator(".notes-undo").click();
    await page.waitForFunction(() => document.querySelector(".notes-text").value === "The server is box1.");
    assert.equal(await readFile(file, "utf8"), "The server is box1.");
    assert.ok(existsSync(file));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("two tabs on the same notes: a save over the other tab's is refused, says so and keeps the typed text", async () => {
    const file = path.join(program.data, "desk-spaces/work/notes.md");
    await call("notes", { scope: "space:work", text: "Both tabs read this." });
    const one = await openTab("notes");
    const two = await openTab("notes");
    for (const { page } of [one, two]) {
      await page.waitForFunction(() => {
        const area = document.querySelector(".notes-text");
        return !area.readOnly && area.value === "Both tabs read this.";
      });
    }
    const answered = (page) => page.waitForResponse((r) => r.url().endsWith("/api/apps/notes") && (r.request().postData() || "").includes('"text"'));
    let wait = answered(one.page);
    await one.page.locator(".notes-text").fill("The first tab's words.");
    assert.equal((await wait).status(), 200);
    assert.equal(await readFile(file, "utf8"), "The first tab's words.");

    // The second tab still shows what both read: its save names that reading.
    wait = answered(two.page);
    await two.page.locator(".notes-text").fill("The second tab's words.");
    assert.equal((await wait).status(), 409);
    const refusal = two.page.locator(".notes-refused");
    await refusal.waitFor();
    assert.equal(await refusal.textContent(),
      "These notes were changed in another tab or window since this one read them: what you typed stays here and is not saved. " +
      "Save mine puts it in their place (Undo brings theirs back). Save mine Keep theirs");
    assert.equal(await two.page.locator(".notes-text").inputValue(), "The second tab's words.");
    assert.equal(await readFile(file, "utf8"), "The first tab's words.");
    // Leaving the box tries again, and is refused again.
    wait = answered(two.page);
    await two.page.locator(".notes-text").blur();
    assert.equal((await wait).status(), 409);
    assert.equal(await readFile(file, "utf8"), "The first tab's words.");
    await keepScreenshot(two.page, "space-notes-changed");

    // The person chooses theirs; Undo brings the first tab's back.
    wait = answered(two.page);
    await refusal.locator("button", { hasText: "Save mine" }).click();
    assert.equal((await wait).status(), 200);
    await refusal.waitFor({ state: "hidden" });
    assert.equal(await readFile(file, "utf8"), "The second tab's words.");
    await two.page.locator(".notes-undo").click();
    await two.page.waitForFunction(() => document.querySelector(".notes-text").value === "The first tab's words.");
    assert.equal(await readFile(file, "utf8"), "The first tab's words.");
    assert.deepEqual([...one.errors, ...two.errors], []);
    await one.page.close();
    await two.page.close();
  });

  test("notes of 84 KB typed just before a reload are kept", async () => {
    const { page, errors } = await openTab("notes");
    await page.waitForFunction(() => !document.querySelector(".notes-text").readOnly);
    const text = "The server is box1, its backup box2; ".repeat(2300).slice(0, 84000);
    // The page is left before any save of the typing reaches the program:
    // a save it sends as it goes is lost on the way.
    let leaving = true;
    await page.route("**/api/apps/notes", (route) =>
      leaving && (route.request().postData() || "").includes('"text"') ? route.abort() : route.continue());
    await page.locator(".notes-text").evaluate((area, typed) => {
      area.value = typed;
      area.dispatchEvent(new Event("input"));
    }, text);
    await page.reload();
    leaving = false;
    const notesTab = async () => {
      await page.locator('#space-pick option[value="work"]').waitFor({ state: "attached" });
      await page.locator('#space-tabs button[data-pane="notes"]').click();
    };
    const saved = page.waitForResponse((r) => r.url().endsWith("/api/apps/notes") && (r.request().postData() || "").includes('"text"'));
    await notesTab();
    await saved;
    const file = path.join(program.data, "desk-spaces/work/notes.md");
    assert.equal(await readFile(file, "utf8"), text);
    assert.equal(await page.locator(".notes-text").inputValue(), text);
    // Kept once: a later visit has nothing left to save.
    await page.reload();
    const sent = [];
    page.on("request", (r) => r.url().endsWith("/api/apps/notes") && sent.push(r.postData() || ""));
    await notesTab();
    await page.waitForFunction((n) => document.querySelector(".notes-text").value.length === n, text.length);
    assert.deepEqual(sent.filter((b) => b.includes('"text"')), []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // ---------- notes in a hurry ----------

  const notesFile = (id) => path.join(program.data, "desk-spaces", id, "notes.md");
  const notesSaved = (page) => page.waitForResponse((r) => r.url().endsWith("/api/apps/notes") && (r.request().postData() || "").includes('"text"'));
  // A Notes tab of the space "work" showing `text`, ready for typing.
  async function notesShowing(text) {
    const tab = await openTab("notes");
    await tab.page.waitForFunction((want) => {
      const area = document.querySelector("#space-notes .notes-text");
      return area && !area.readOnly && area.value === want;
    }, text);
    return tab;
  }

  test("a notes save whose answer was lost, then typing on: the next save lands, with no word of a change elsewhere", async () => {
    await call("notes", { scope: "space:work", text: "Start." });
    const { page, errors } = await notesShowing("Start.");
    const { lost } = await loseNextAnswer(page, "**/api/apps/notes", (b) => "text" in b);
    const area = page.locator("#space-notes .notes-text");
    await area.fill("Start. One.");
    await lost;
    assert.equal(await readFile(notesFile("work"), "utf8"), "Start. One.");
    const saved = notesSaved(page);
    await area.press("End");
    await page.keyboard.type(" Two.");
    assert.equal((await saved).status(), 200);
    assert.equal(await readFile(notesFile("work"), "utf8"), "Start. One. Two.");
    await page.locator("#space-notes .notes-refused").waitFor({ state: "hidden" });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("typing on while a notes save is slow to answer: the next save waits for it and lands", async () => {
    await call("notes", { scope: "space:work", text: "Start." });
    const { page, errors } = await notesShowing("Start.");
    const slow = await holdAnswer(page, "**/api/apps/notes", (r) => (r.postData() || "").includes('"text"'));
    const area = page.locator("#space-notes .notes-text");
    await area.fill("Start. One.");
    await slow.kept;
    await area.press("End");
    await page.keyboard.type(" Two.");
    const next = page.waitForResponse((r) => r.url().endsWith("/api/apps/notes") && (r.request().postData() || "").includes("Two."));
    await area.blur();
    await slow.release();
    assert.equal((await next).status(), 200);
    assert.equal(await readFile(notesFile("work"), "utf8"), "Start. One. Two.");
    assert.equal(await page.locator("#space-notes .notes-refused").isVisible(), false);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a reload while a notes save is on its way: what was typed after it is kept, with no word of a change elsewhere", async () => {
    await call("notes", { scope: "space:work", text: "Start." });
    const { page, errors } = await notesShowing("Start.");
    // The first save reaches the program; its answer never comes back.
    let landed;
    const first = new Promise((resolve) => (landed = resolve));
    let holding = true;
    await page.route("**/api/apps/notes", async (route) => {
      if (!holding || !(route.request().postData() || "").includes('"text"')) return route.continue();
      holding = false;
      await route.fetch();
      landed(route);
    });
    const area = page.locator("#space-notes .notes-text");
    await area.fill("Start. One.");
    const held = await first;
    await area.press("End");
    await page.keyboard.type(" Two.");
    await page.reload();
    await held.abort().catch(() => {});
    await page.locator('#space-pick option[value="work"]').waitFor({ state: "attached" });
    await page.locator('#space-tabs button[data-pane="notes"]').click();
    assert.equal(await heldOnceSaved(notesFile("work"), "Start. One. Two."), "Start. One. Two.");
    await page.waitForFunction(() => document.querySelector("#space-notes .notes-text").value === "Start. One. Two.");
    await inFlight(page)();
    assert.equal(await page.locator("#space-notes .notes-refused").isVisible(), false);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("Save mine pressed straight from the text box, whose leaving is refused again, still saves mine", async () => {
    await call("notes", { scope: "space:work", text: "Both read." });
    const one = await notesShowing("Both read.");
    const two = await notesShowing("Both read.");
    let saved = notesSaved(one.page);
    await one.page.locator("#space-notes .notes-text").fill("First.");
    assert.equal((await saved).status(), 200);
    saved = notesSaved(two.page);
    await two.page.locator("#space-notes .notes-text").fill("Second.");
    assert.equal((await saved).status(), 409);
    const mine = two.page.locator("#space-notes .notes-save-mine");
    await mine.waitFor();
    // The press leaves the box: its save is refused again and the refusal
    // drawn anew while the button is held down.
    const again = notesSaved(two.page);
    await pressAcrossRedraw(two.page, mine, async () => {
      assert.equal((await again).status(), 409);
      await two.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }, async () => {
      await two.page.locator("#space-notes .notes-refused").waitFor({ state: "hidden" });
      assert.equal(await readFile(notesFile("work"), "utf8"), "Second.");
    });
    assert.deepEqual([...one.errors, ...two.errors], []);
    await one.page.close();
    await two.page.close();
  });

  test("an Undo answered after another space's notes are shown leaves that space's notes in the box", async () => {
    const prefs = (await call("prefs", {})).prefs;
    const value = prefs["desk:spaces"];
    if (!value.spaces.some((x) => x.id === "side")) value.spaces.push({ id: "side", name: "Side", groups: [{ id: "g1", name: "Misc", ids: [] }] });
    assert.equal((await call("prefs", { set: { "desk:spaces": value }, base: { "desk:spaces": prefs["desk:spaces:rev"] } })).ok, true);
    await call("notes", { scope: "space:side", text: "Side notes." });
    await call("notes", { scope: "space:work", text: "Work, before." });
    await call("notes", { scope: "space:work", text: "Work, after." });
    const { page, errors } = await notesShowing("Work, after.");
    const undoing = await holdAnswer(page, "**/api/apps/notes", (r) => JSON.parse(r.postData() || "{}").undo === true);
    await page.locator("#space-notes .notes-undo").click();
    await undoing.kept;
    await page.evaluate(() => (location.hash = "#space/side"));
    await page.waitForFunction(() => {
      const area = document.querySelector("#space-notes .notes-text");
      return !area.readOnly && area.value === "Side notes.";
    });
    await undoing.release();
    const area = page.locator("#space-notes .notes-text");
    assert.equal(await area.inputValue(), "Side notes.");
    // Typed on, it is saved into that space's notes, and the Undo stays the work space's.
    const saved = notesSaved(page);
    await area.press("End");
    await page.keyboard.type(" More.");
    assert.equal((await saved).status(), 200);
    assert.equal(await readFile(notesFile("side"), "utf8"), "Side notes. More.");
    assert.equal(await readFile(notesFile("work"), "utf8"), "Work, before.");
    assert.deepEqual(errors, []);
    await page.close();
  });

  // What is typed while an Undo or a Keep theirs is on its way would be
  // laid over by the notes it brings, and never saved: the box takes no
  // typing until they are in, and typing then is saved over them.
  const replacing = [
    {
      name: "an Undo",
      brings: "Older words.",
      async start(page) {
        const held = await holdAnswer(page, "**/api/apps/notes", (r) => JSON.parse(r.postData() || "{}").undo === true);
        await page.locator("#space-notes .notes-undo").click();
        return held;
      },
    },
    {
      name: "a Keep theirs",
      brings: "Written elsewhere.",
      async start(page, area) {
        await call("notes", { scope: "space:work", text: "Written elsewhere." });
        const refused = notesSaved(page);
        await area.fill("Refused words.");
        await area.blur();
        assert.equal((await refused).status(), 409);
        const held = await holdAnswer(page, "**/api/apps/notes", (r) => {
          const b = JSON.parse(r.postData() || "{}");
          return !("text" in b) && !("undo" in b);
        });
        await page.locator("#space-notes .notes-keep-theirs").click();
        return held;
      },
    },
  ];
  for (const c of replacing) {
    test(`${c.name} on its way takes no typing that its answer would lay over`, async () => {
      await call("notes", { scope: "space:work", text: "Older words." });
      await call("notes", { scope: "space:work", text: "Newer words." });
      const { page, errors } = await notesShowing("Newer words.");
      const area = page.locator("#space-notes .notes-text");
      const held = await c.start(page, area);
      await held.kept;
      const before = await area.inputValue();
      await area.focus();
      await area.press("End");
      await page.keyboard.type(" Typed.");
      assert.equal(await area.inputValue(), before);
      await held.release();
      assert.equal(await area.inputValue(), c.brings);
      // Typed now, it is saved over what came.
      const saved = notesSaved(page);
      await area.press("End");
      await page.keyboard.type(" Typed.");
      assert.equal((await saved).status(), 200);
      assert.equal(await readFile(notesFile("work"), "utf8"), c.brings + " Typed.");
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  // Undo pressed in two tabs that read the same notes: the first tab's is
  // done, and the second, whose reading is older, undoes nothing. With
  // nothing typed there it shows the notes as the first tab's Undo left
  // them; text typed there and not saved stays, with the choice to save it.
  for (const typed of ["", "Typed in the second tab."]) {
    test(`an Undo in two tabs, ${typed ? "text typed in the second" : "nothing typed"}: done once, the second tab says what it shows`, async () => {
      await call("notes", { scope: "space:work", text: "Before the change." });
      await call("notes", { scope: "space:work", text: "After the change." });
      const one = await notesShowing("After the change.");
      const two = await notesShowing("After the change.");
      const undoAnswered = (page) => page.waitForResponse((r) =>
        r.url().endsWith("/api/apps/notes") && JSON.parse(r.request().postData() || "{}").undo === true);
      let answered = undoAnswered(one.page);
      await one.page.locator("#space-notes .notes-undo").click();
      assert.equal((await answered).status(), 200);
      await one.page.waitForFunction(() => document.querySelector("#space-notes .notes-text").value === "Before the change.");

      const area = two.page.locator("#space-notes .notes-text");
      if (typed) await area.fill(typed);
      const refusal = two.page.locator("#space-notes .notes-refused");
      answered = undoAnswered(two.page);
      const quiet = inFlight(two.page);
      await two.page.locator("#space-notes .notes-undo").click();
      assert.equal((await answered).status(), 409);
      // All that the refusal leads to is drawn.
      await quiet();
      assert.equal(await refusal.isVisible(), true);
      assert.equal(await readFile(notesFile("work"), "utf8"), "Before the change.");
      if (typed) {
        assert.equal(await refusal.textContent(),
          "These notes were changed in another tab or window since this one read them: what you typed stays here and is not saved. " +
          "Save mine puts it in their place (Undo brings theirs back). Save mine Keep theirs");
        assert.equal(await area.inputValue(), typed);
      } else {
        assert.equal(await area.inputValue(), "Before the change.");
        assert.equal(await refusal.textContent(),
          "These notes were changed in another tab or window since this one read them: they are shown as they are now, and nothing was undone here.");
        await keepScreenshot(two.page, "space-notes-undone-elsewhere");
        // The second tab now acts on the notes it shows: its Undo is done.
        answered = undoAnswered(two.page);
        await two.page.locator("#space-notes .notes-undo").click();
        assert.equal((await answered).status(), 200);
        await two.page.waitForFunction(() => document.querySelector("#space-notes .notes-text").value === "After the change.");
        await refusal.waitFor({ state: "hidden" });
        assert.equal(await readFile(notesFile("work"), "utf8"), "After the change.");
      }
      assert.deepEqual([...one.errors, ...two.errors], []);
      await one.page.close();
      await two.page.close();
    });
  }
});

test("the ✏️ button shows on an own app in its own tab and leads to the desk's builder", { timeout: 120000 }, async () => {
  const set = await call("settings", { id: "notes", set: { build_button: true } });
  assert.deepEqual(set, { ok: true, settings: { build_button: true } });
  const page = await browser.context.newPage();
  await page.goto(`http://notes.localhost:${program.deskPort}/`);
  const button = page.locator("tessary-build-button");
  await button.waitFor({ state: "attached" });
  assert.equal(await page.locator('script[src="/tessary-build-button.js"]').getAttribute("data-href"),
    `http://127.0.0.1:${program.deskPort}/desk/#build=notes`);
  await keepScreenshot(page, "space-build-button");
  // The button's link is inside a closed root: a click on the element's
  // place follows it.
  const box = await button.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForURL(/\/desk\/#/);
  await page.locator("#build-panel:not([hidden])").waitFor();
  assert.match(await page.locator("#build-head").textContent(), /Notes/);
  assert.equal(await page.locator("#build-button-switch").isChecked(), true);
  await page.close();
});
