// The Doc view's intent editor in Debian's chromium against the real
// program's architecture op: two tabs editing one part's intent (the later
// save is refused and shows what is kept now; a second save is the
// person's), a save whose answer was lost pressed again, and a refused save
// that keeps what the person typed, an edit begun over the kept map while
// the map is read again, and a new part whose answer was lost. The project op's map reads are answered by
// the test.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";

import { holdAnswer } from "./support/browser.mjs";
import { mapUnit, openDocView, projectAnswers, startCodeMapDesk, TWO_PARTS } from "./support/code_map.mjs";

let program;
let browser;
let spaceDir;

const MAP = TWO_PARTS;
const PROJECT = projectAnswers(MAP);

const stored = async () => JSON.parse(await readFile(path.join(spaceDir, "arch.json"), "utf8"));

before(async () => {
  ({ program, browser, spaceDir } = await startCodeMapDesk({
    map: MAP,
    nodes: {
      "apps/server": { text: "Serves.", at: 1, by: "person" },
      "libs/io": { text: "Reads files.", at: 1, by: "person" },
    },
  }));
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// A tab with the space's Doc view open; `errors` gathers its page errors.
async function docTab(errors) {
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  await page.route("**/api/apps/project", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (PROJECT[body.op]) return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, ...PROJECT[body.op]() }) });
    return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "not here" }) });
  });
  const host = await openDocView(page, program);
  await host.locator('.ad-section[data-id="libs/io"]').waitFor();
  return { page, host, io: host.locator('.ad-section[data-id="libs/io"]') };
}

async function edit(io, text) {
  await io.locator(":scope > .ad-actions .ad-edit-button").click();
  await io.locator(".ad-edit").fill(text);
}

// A tab whose new reading of the map (`fresh`) comes once `letRead()` is
// called; until then the kept map is shown.
async function heldReadingTab(errors, fresh) {
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  let letRead;
  const held = new Promise((resolve) => (letRead = resolve));
  await page.route("**/api/apps/project", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.op === "map") {
      await held;
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, map: fresh, machine: "box", path: "~/proj" }) });
    }
    if (PROJECT[body.op]) return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, ...PROJECT[body.op]() }) });
    return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "not here" }) });
  });
  const host = await openDocView(page, program);
  const io = host.locator('.ad-section[data-id="libs/io"]');
  await io.waitFor();
  return { page, host, io, letRead };
}

describe("the Doc view's intent editor", { timeout: 180000 }, () => {
  test("two tabs edit one part: the later save is refused, shows what is kept, and a second save is the person's", async () => {
    const errors = [];
    const a = await docTab(errors);
    const b = await docTab(errors);
    await edit(a.io, "Reads and writes files.");
    await edit(b.io, "Reads files and sockets.");
    await b.io.locator(".ad-save").click();
    await b.host.locator('.ad-section[data-id="libs/io"] > .ad-intent', { hasText: "Reads files and sockets." }).waitFor();

    // Tab A started from "Reads files.": its save would drop B's words unseen.
    await a.io.locator(".ad-save").click();
    const note = a.host.locator('.ad-section[data-id="libs/io"] .ad-changed');
    await note.waitFor();
    assert.equal(await note.locator(".ad-changed-text").textContent(), "Reads files and sockets.");
    assert.equal(await a.host.locator('.ad-section[data-id="libs/io"] .ad-edit').inputValue(), "Reads and writes files.");
    assert.equal((await stored()).nodes["libs/io"].text, "Reads files and sockets.");
    // Saved again, knowing: the person's.
    await a.host.locator('.ad-section[data-id="libs/io"] .ad-save').click();
    await a.host.locator('.ad-section[data-id="libs/io"] > .ad-intent', { hasText: "Reads and writes files." }).waitFor();
    assert.equal((await stored()).nodes["libs/io"].text, "Reads and writes files.");
    assert.deepEqual(errors, []);
    await a.page.close();
    await b.page.close();
  });

  test("a save whose answer was lost, pressed again, goes in; a refused save keeps what was typed", async () => {
    const errors = [];
    const a = await docTab(errors);
    const before = (await stored()).nodes["libs/io"].text;
    // The save reaches the program, its answer never reaches the page.
    let cut = true;
    await a.page.route("**/api/apps/arch", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op !== "set" || !cut) return route.continue();
      cut = false;
      await route.fetch();
      await route.abort("connectionreset");
    });
    await edit(a.io, "Reads files, once.");
    await a.io.locator(".ad-save").click();
    await a.page.locator(".toast").first().waitFor();
    const area = a.host.locator('.ad-section[data-id="libs/io"] .ad-edit');
    assert.equal(await area.inputValue(), "Reads files, once.");
    assert.notEqual(before, "Reads files, once.");
    assert.equal((await stored()).nodes["libs/io"].text, "Reads files, once.");
    await a.host.locator('.ad-section[data-id="libs/io"] .ad-save').click();
    await a.host.locator('.ad-section[data-id="libs/io"] > .ad-intent', { hasText: "Reads files, once." }).waitFor();
    assert.equal(await a.host.locator(".ad-changed").count(), 0);

    // Too long: refused, and the text stays in the editor to be cut.
    const long = "x".repeat(20001);
    await edit(a.io, long);
    await a.io.locator(".ad-save").click();
    await a.page.locator(".toast", { hasText: "too long: keep a part's intent under 20,000 characters" }).waitFor();
    assert.equal((await a.host.locator('.ad-section[data-id="libs/io"] .ad-edit').inputValue()).length, 20001);
    assert.equal((await stored()).nodes["libs/io"].text, "Reads files, once.");
    assert.deepEqual(errors, []);
    await a.page.close();
  });

  test("an edit begun over the kept map stays, typed and pressed, when the new reading comes in", async () => {
    const errors = [];
    // The new reading has one part more.
    const fresh = { ...MAP, modules: [...MAP.modules, { id: "libs/net", name: "net", kind: "library", count: 1, children: [mapUnit("libs/net/sock")] }] };
    const { page, host, io, letRead } = await heldReadingTab(errors, fresh);
    await edit(io, "Reads files while the map is read.");
    // The save button pressed as the reading is drawn, released after.
    await io.locator(".ad-save").scrollIntoViewIfNeeded();
    const box = await io.locator(".ad-save").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    letRead();
    await host.locator('.ad-section[data-id="libs/net"]').waitFor();
    assert.equal(await io.locator(".ad-edit").inputValue(), "Reads files while the map is read.");
    // The note over the map went away with the reading: the pointer follows
    // the button where it is drawn now.
    await io.locator(".ad-save").scrollIntoViewIfNeeded();
    const now = await io.locator(".ad-save").boundingBox();
    await page.mouse.move(now.x + now.width / 2, now.y + now.height / 2);
    await page.mouse.up();
    await io.locator(":scope > .ad-intent", { hasText: "Reads files while the map is read." }).waitFor();
    assert.equal((await stored()).nodes["libs/io"].text, "Reads files while the map is read.");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a part's page opened over the kept map stays when the new reading comes in", async () => {
    const errors = [];
    // The new reading counts more files in the library.
    const fresh = { ...MAP, modules: MAP.modules.map((m) => (m.id === "libs/io" ? { ...m, count: 5 } : m)) };
    const { page, host, io, letRead } = await heldReadingTab(errors, fresh);
    await io.locator(":scope > .ad-head .ad-page").click();
    const part = host.locator(".cm-part");
    await part.locator('.ad-section[data-id="libs/io"]').waitFor();
    letRead();
    await part.locator('.ad-section[data-id="libs/io"] > .ad-facts', { hasText: "5 files" }).waitFor();
    assert.equal(await host.locator(".cm-back").count(), 1);
    assert.equal(await host.locator(".cm-part-chat").count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a look at the document answered after a save's own look does not draw the old intent over the saved one", async () => {
    const errors = [];
    const { page, host, io, letRead } = await heldReadingTab(errors, MAP);
    // The look the new reading of the map asks for is read now, its answer
    // kept from the page until after the save.
    const isGet = (req) => JSON.parse(req.postData() || "{}").op === "get";
    const late = await holdAnswer(page, "**/api/apps/arch", isGet);
    letRead();
    await late.kept;
    const saved = "Reads files; answered late.";
    assert.notEqual((await stored()).nodes["libs/io"].text, saved);
    await edit(io, saved);
    await io.locator(".ad-save").click();
    await io.locator(":scope > .ad-intent", { hasText: saved }).waitFor();
    await late.release();
    assert.equal(await io.locator(":scope > .ad-intent").textContent(), saved);
    assert.equal((await stored()).nodes["libs/io"].text, saved);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a new part whose answer was lost shows, and pressed again is told it is planned already", async () => {
    const errors = [];
    const a = await docTab(errors);
    let cut = true;
    await a.page.route("**/api/apps/arch", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op !== "plan" || !cut) return route.continue();
      cut = false;
      await route.fetch();
      await route.abort("connectionreset");
    });
    const form = a.io.locator(":scope > details.ad-plan");
    await form.locator("summary").click();
    await form.locator(".ad-plan-name").fill("cache");
    await form.locator(".ad-plan-text").fill("Keeps what was read.");
    await form.locator(".ad-plan-add").click();
    const planned = a.host.locator('.ad-planned[data-id="libs/io/cache"]', { hasText: "Keeps what was read." });
    await planned.waitFor();
    await form.locator(".ad-plan-add").click();
    await a.page.locator(".toast", { hasText: "that part is planned already" }).waitFor();
    assert.equal(await planned.count(), 1);
    assert.equal((await stored()).planned.filter((p) => p.id === "libs/io/cache").length, 1);
    assert.deepEqual(errors, []);
    await a.page.close();
  });
});
