// A person in a hurry at the keyboard and the desk's dialogs, in Debian's
// chromium against the real program: Enter held, or pressed twice, in a
// dialog's field answers the dialog once (the dialog gives the focus back to
// the button that opened it, which the next Enter would press again); a
// question asked while another is shown waits for that one's answer; an act
// that ends late closes only its own dialog; a view's keys stay its own.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";

import { answerWords, launchBrowser } from "./support/browser.mjs";
import { inFlight } from "./support/hurried.mjs";
import { deskOp, startProgram, storeSpaces } from "./support/program.mjs";

let program;
let browser;

const APP = (name) => ({ "plugin.json": JSON.stringify({ name }), "index.html": "<p>" + name + "</p>" });

before(async () => {
  program = await startProgram({ apps: { notes: APP("Notes") } });
  await storeSpaces(program, "work", [{ id: "work", name: "Work", icon: "🛠", groups: [{ id: "g1", name: "Tools", ids: ["notes"] }] }]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function deskPage(hash) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(90000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack || e)));
  await page.goto(program.deskURL + hash);
  return { page, errors };
}

const tasksFile = async () => JSON.parse(await readFile(path.join(program.data, "desk-spaces/work/tasks.json"), "utf8")).tasks;

// The ways of ending a dialog's words with Enter in a hurry.
const hurries = [
  {
    name: "Enter held",
    async keys(page) {
      // The key repeats as it is held: each repeat comes as a keydown.
      for (let i = 0; i < 3; i++) await page.keyboard.down("Enter");
      await page.keyboard.up("Enter");
    },
  },
  {
    name: "Enter pressed twice",
    async keys(page) {
      await page.keyboard.press("Enter");
      await page.keyboard.press("Enter");
    },
  },
];

describe("Enter in a hurry answers a dialog once", { timeout: 300000 }, () => {
  for (const [i, hurry] of hurries.entries()) {
    test(hurry.name + " in a task's Edit dialog", async () => {
      const title = "task " + i;
      const made = await deskOp(program, "tasks", { space: "work", op: "add", title });
      assert.equal(made.ok, true, JSON.stringify(made));
      const { page, errors } = await deskPage("#space/work");
      await page.locator('#space-tabs button[data-pane="tasks"]').click();
      const row = page.locator(".tasks-open li.task", { hasText: title });
      await row.waitFor();
      const edits = [];
      page.on("request", (r) => {
        if (new URL(r.url()).pathname === "/api/apps/tasks" && JSON.parse(r.postData() || "{}").op === "edit") edits.push(r.postData());
      });
      const quiet = inFlight(page);
      await row.getByRole("button", { name: "Edit" }).click();
      const dialog = page.locator("#ask-words[open]");
      await dialog.waitFor();
      await dialog.locator("input").fill(title + " renamed");
      await hurry.keys(page);
      for (const end = Date.now() + 90000; !edits.length && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
      await quiet();
      const stored = (await tasksFile()).filter((x) => x.title.startsWith(title));
      assert.deepEqual(stored.map((x) => x.title), [title + " renamed"]);
      assert.equal(edits.length, 1, edits.join("\n"));
      assert.equal(await page.locator("#ask-words[open]").count(), 0, "the dialog opened again");
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

// An app's question (may it set reminders?) that comes while the person
// answers the desk's own (forget a library?): each answer goes to the
// question that was shown, the app's asked once the first is answered.
test("a question asked while another is shown waits for its answer", { timeout: 300000 }, async () => {
  assert.equal((await deskOp(program, "components", { op: "new_library", name: "feeds" })).ok, true);
  const { page, errors } = await deskPage("#app/notes");
  const allowed = [];
  const forgets = [];
  page.on("request", (r) => {
    const where = new URL(r.url()).pathname;
    if (where === "/api/apps/remind_allow") allowed.push(r.postData());
    if (where === "/api/apps/components" && JSON.parse(r.postData() || "{}").op === "forget") forgets.push(r.postData());
  });
  await page.locator("#tiles, .rail").first().waitFor();
  let frame = null;
  for (const end = Date.now() + 90000; !frame && Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    frame = page.frames().find((f) => f.url().includes("/app/notes/"));
  }
  assert.ok(frame, "the app's frame");
  await frame.locator("p", { hasText: "Notes" }).waitFor();
  await page.evaluate(() => (location.hash = "#components"));
  const forget = page.locator(".comps-lib", { hasText: "feeds" }).locator(".comps-forget");
  await forget.click();
  const question = page.locator("#ask[open] #ask-text");
  await question.filter({ hasText: "feeds" }).waitFor();

  // The app asks; the desk has heard it once its message came in.
  const heard = page.evaluate(() => new Promise((resolve) => {
    window.addEventListener("message", (e) => {
      if (e.data && e.data.ostrel === "ask") setTimeout(resolve, 0);
    });
  }));
  const answered = frame.evaluate(() => new Promise((resolve) => {
    addEventListener("message", (e) => {
      if (e.data && e.data.desk === "answer" && e.data.rid === 5) resolve(e.data);
    });
    parent.postMessage({ ostrel: "ask", plugin: "notes", data: { rid: 5, kind: "remind.allow",
      data: { id: "water", title: "Water the plants", daily: { hour: 8, minute: 5 } } } }, "*");
  }));
  answered.catch(() => {});
  await heard;
  assert.match(await question.textContent(), /feeds/, "the question shown is the one the person is answering");
  // Yes, double-clicked: the app's question comes next and is not answered
  // by the second click.
  await page.locator('#ask[open] button[value="yes"]').dblclick();
  await question.filter({ hasText: "wants to remind you" }).waitFor();
  // The person's yes went to the library's question.
  for (const end = Date.now() + 90000; !forgets.length && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
  await page.waitForFunction(() => document.querySelector("#ask").open);
  await page.locator('#ask[open] button[value="no"]').click();
  assert.deepEqual(await answered, { desk: "answer", rid: 5, value: { ok: false } });
  assert.deepEqual(allowed, []);
  assert.deepEqual(forgets, [JSON.stringify({ op: "forget", lib: "feeds" })]);
  assert.equal(await page.locator("#ask[open]").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

// A dialog's Save whose answer comes after the person closed that dialog
// and opened another (a slow machine): the one they are in stays open with
// what they typed.
test("an act that ends after its dialog was closed leaves the next one open", { timeout: 300000 }, async () => {
  const { page, errors } = await deskPage("#services");
  const held = [];
  await page.route("**/api/apps/servers", (route) => {
    if (JSON.parse(route.request().postData() || "{}").op === "register") held.push(route);
    else route.continue();
  });
  const dialog = page.locator("#desk-dlg[open]");
  const dir = dialog.locator('input[data-field="dir"]');
  await page.locator("#srv-add").click();
  await dir.fill("~/notes-first");
  await dialog.locator("button.primary").click();
  for (const end = Date.now() + 90000; !held.length && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
  assert.equal(held.length, 1);
  await dialog.locator(".desk-dlg-close").click();
  await dialog.waitFor({ state: "detached" });
  await page.locator("#srv-add").click();
  await dir.fill("~/notes-second");
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/apps/servers") && r.request() === held[0].request());
  await held[0].continue();
  await answered;
  // The first Save's card drawn: its act has ended.
  await page.locator(".srv-card", { hasText: "notes-first" }).waitFor();
  assert.equal(await dialog.count(), 1, "the dialog the person was in closed");
  assert.equal(await dir.inputValue(), "~/notes-second");
  assert.deepEqual(errors, []);
  await page.close();
});

// The drawing's Delete and Backspace take out what was picked in it: only
// while the drawing is what the person sees. With the Code map shown in its
// place, the keys belong to the map.
test("the drawing's Delete stays the drawing's while the Code map is shown", { timeout: 300000 }, async () => {
  const { page, errors } = await deskPage("#space/work");
  await page.locator("#space-canvas .space-svg").waitFor();
  await page.locator("#space-add-note").click();
  await answerWords(page, "keep me");
  const note = page.locator("#space-canvas .space-note", { hasText: "keep me" });
  await note.click();
  await page.locator("#space-code-button").click();
  await page.locator("#space-code:not([hidden])").waitFor();
  assert.ok(await page.locator("#space-canvas").isHidden());
  for (const key of ["Backspace", "Delete"]) await page.keyboard.press(key);
  await page.locator("#space-code-button").click();
  await page.locator("#space-canvas:not([hidden])").waitFor();
  assert.equal(await note.count(), 1, "the note picked in the drawing was taken out");
  assert.deepEqual(errors, []);
  await page.close();
});
