// A space's drawing in Debian's chromium against the real program: frames,
// cards, arrows, a note and planned apps drawn from the stored space; a
// moved card saved on the revision read; a save on an older revision taken
// back; edits in a hurry (held, lost or overtaken saves, another space
// picked, the space read again or changed by another writer under a drag);
// and Build next asking for the planned app that nothing leads to.
// Screenshots are kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { answerWords, boxOf, deskOnly, holdAnswer, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { inFlight, loseNextAnswer } from "./support/hurried.mjs";
import { startProgram } from "./support/program.mjs";

let program;
let browser;

const manifest = (name, icon) => ({ "plugin.json": JSON.stringify({ name, icon }), "index.html": "<p>" + name });

// The planned apps are listed second-first while the arrow runs from the
// first group to the second: Build next must follow the arrow.
const SPACE = {
  id: "plan",
  kind: "preset",
  name: "Kitchen plan",
  icon: "🍳",
  groups: [
    { id: "g1", name: "Shopping", ids: ["list", "budget"] },
    { id: "g2", name: "Cooking", ids: ["recipes"] },
  ],
  canvas: {
    holders: [
      { id: "hcook", gid: "g2", gname: "Cooking", name: "Meal timer", icon: "⏲", purpose: "timers for each dish", brief: "" },
      { id: "hshop", gid: "g1", gname: "Shopping", name: "Pantry", icon: "🥫", purpose: "what is in the cupboard", brief: "" },
    ],
    links: [{ id: "l1", from: "list", to: "recipes", label: "ingredients" }],
    notes: [{ id: "n1", x: null, y: null, gid: "g2", text: "Dinner at seven" }],
  },
};

// A second space whose groups have the same ids as the first one's.
const OTHER = {
  id: "other",
  name: "Other",
  groups: [
    { id: "g1", name: "Errands", ids: [] },
    { id: "g2", name: "Garden", ids: [] },
  ],
};

async function seed(rev) {
  const prefs = { "desk:spaces": { v: 1, current: "plan", spaces: [SPACE, OTHER] }, "desk:spaces:rev": rev };
  await writeFile(path.join(program.data, "desk_prefs.json"), JSON.stringify(prefs));
}

async function stored() {
  return JSON.parse(await readFile(path.join(program.data, "desk_prefs.json"), "utf8"));
}

async function storedPlan() {
  return (await stored())["desk:spaces"].spaces.find((s) => s.id === "plan");
}

before(async () => {
  program = await startProgram({
    apps: { list: manifest("List", "📝"), budget: manifest("Budget", "💰"), recipes: manifest("Recipes", "🍲") },
  });
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function openSpace() {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  await page.goto(program.deskURL + "#space/plan");
  // The cards of apps come once the app list is in.
  await page.locator('.space-card[data-key="recipes"]').waitFor();
  return { page, errors };
}

// Drags the element by (dx, dy) in small steps, as a hand would.
async function dragBy(page, locator, dx, dy) {
  const box = await boxOf(locator);
  await page.mouse.move(box.x + 20, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(box.x + 20 + dx / 2, box.y + 20 + dy / 2, { steps: 4 });
  await page.mouse.move(box.x + 20 + dx, box.y + 20 + dy, { steps: 4 });
  await page.mouse.up();
}

const savedPrefs = (page) =>
  page.waitForResponse((r) => r.url().endsWith("/api/apps/prefs") && (r.request().postData() || "").includes('"set"'));

// Holds the page's first save of the spaces until `release()` is called.
async function holdFirstSave(page) {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let holding = true;
  await page.route("**/api/apps/prefs", async (route) => {
    if (holding && (route.request().postData() || "").includes('"set"')) {
      holding = false;
      await held;
    }
    return route.continue();
  });
  return release;
}

describe("a space's drawing", { timeout: 180000 }, () => {
  test("draws frames, cards, the arrow, the note and the planned apps", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    assert.deepEqual(await page.locator(".space-frame-name").allTextContents(), ["Shopping", "Cooking"]);
    assert.deepEqual(await page.locator(".space-card").evaluateAll((els) => els.map((e) => e.dataset.key).sort()),
      ["budget", "h:hcook", "h:hshop", "list", "recipes"]);
    assert.equal(await page.locator(".space-holder").count(), 2);
    assert.equal(await page.locator('.space-holder[data-key="h:hcook"] .space-card-name').textContent(), "Meal timer");
    assert.equal(await page.locator(".space-link-label").textContent(), "ingredients");
    assert.equal(await page.locator(".space-note-text").textContent(), "Dinner at seven");
    assert.equal(await page.locator("#space-pick").inputValue(), "plan");
    // The arrow runs left to right: the first group stands before the second.
    const [shop, cook] = await page.locator(".space-frame > rect:first-child").evaluateAll((els) => els.map((e) => +e.getAttribute("x")));
    assert.ok(shop < cook, `${shop} < ${cook}`);
    await keepScreenshot(page, "space-drawing");
    // Nothing was saved for merely looking.
    assert.equal((await stored())["desk:spaces:rev"], 3);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a moved card is saved arranged by hand on the revision it read", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    const card = page.locator('.space-card[data-key="budget"] .space-card-box');
    const saved = savedPrefs(page);
    await dragBy(page, card, 40, 20);
    const answer = await (await saved).json();
    assert.equal(answer.ok, true);
    assert.equal((await stored())["desk:spaces:rev"], 4);
    const space = await storedPlan();
    assert.equal(space.canvas.hand, true);
    assert.equal(space.kind, "own");
    assert.equal(space.canvas.frames.length, 2);
    assert.ok(space.canvas.pos.budget && space.canvas.pos.list, JSON.stringify(space.canvas.pos));
    // Every drawn place is stored, the note's too.
    assert.equal(typeof space.canvas.notes[0].x, "number");
    // Still in its group: the card stayed inside the frame.
    assert.deepEqual(space.groups[0].ids, ["list", "budget"]);

    // Another writer moves the spaces on: the page's next save is refused
    // and it shows them as they are now.
    await seed(9);
    const refused = savedPrefs(page);
    await dragBy(page, card, 30, 0);
    assert.equal((await (await refused).json()).conflict, "desk:spaces");
    await page.locator(".toast", { hasText: "The spaces were changed elsewhere" }).waitFor();
    assert.equal((await stored())["desk:spaces:rev"], 9);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a change made while a save is on its way is saved after it", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    const release = await holdFirstSave(page);
    const first = savedPrefs(page);
    await dragBy(page, page.locator('.space-card[data-key="budget"] .space-card-box'), 40, 20);
    // Recipes goes into the Shopping frame while the first save waits.
    const frame = await boxOf(page.locator('.space-frame[data-gid="g1"] > rect').first());
    const card = await boxOf(page.locator('.space-card[data-key="recipes"] .space-card-box'));
    await dragBy(page, page.locator('.space-card[data-key="recipes"] .space-card-box'),
      frame.x + frame.width - 120 - (card.x + 20), frame.y + frame.height - 100 - (card.y + 20));
    const second = page.waitForResponse((r) => r.url().endsWith("/api/apps/prefs") &&
      (r.request().postData() || "").includes('"budget","recipes"]'));
    release();
    assert.equal((await (await first).json()).ok, true);
    assert.equal((await (await second).json()).ok, true);
    const space = await storedPlan();
    assert.deepEqual(space.groups.map((g) => g.ids), [["list", "budget", "recipes"], []]);
    assert.equal((await stored())["desk:spaces:rev"], 5);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The spaces moved on while a save waited with a change behind it: the
  // save is refused, and the change behind it, made on the same old copy,
  // is not saved over the spaces as they are now.
  test("a change waiting behind a refused save is not saved over the spaces read afresh", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    const release = await holdFirstSave(page);
    const quiet = inFlight(page);
    const refused = savedPrefs(page);
    await dragBy(page, page.locator('.space-card[data-key="budget"] .space-card-box'), 40, 20);
    await dragBy(page, page.locator('.space-card[data-key="list"] .space-card-box'), 0, 30);
    await seed(9);
    release();
    assert.equal((await (await refused).json()).conflict, "desk:spaces");
    await page.locator(".toast", { hasText: "The spaces were changed elsewhere" }).waitFor();
    await quiet();
    assert.equal((await stored())["desk:spaces:rev"], 9);
    assert.equal((await storedPlan()).canvas.pos, undefined, "the drawing as the other writer left it");
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The move landed but its answer was lost: the next move goes on the
  // revision the first one made, not refused as a change made elsewhere.
  test("a move after a move whose answer was lost is saved too", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    const quiet = inFlight(page);
    const { lost } = await loseNextAnswer(page, "**/api/apps/prefs", (b) => Boolean(b.set));
    await dragBy(page, page.locator('.space-card[data-key="budget"] .space-card-box'), 40, 20);
    await lost;
    await quiet();
    const first = await storedPlan();
    assert.equal((await stored())["desk:spaces:rev"], 4);
    const next = page.waitForResponse((r) => r.url().endsWith("/api/apps/prefs") &&
      (r.request().postData() || "").includes('"set"') && r.status() === 200);
    await dragBy(page, page.locator('.space-card[data-key="list"] .space-card-box'), 0, 30);
    const answer = await (await next).json();
    assert.equal(answer.conflict, undefined, "the second move was refused as a change made elsewhere");
    assert.equal(answer.ok, true);
    const space = await storedPlan();
    assert.equal((await stored())["desk:spaces:rev"], 5);
    assert.deepEqual(space.canvas.pos.budget, first.canvas.pos.budget);
    assert.ok(space.canvas.pos.list.y > first.canvas.pos.list.y, JSON.stringify([space.canvas.pos.list, first.canvas.pos.list]));
    assert.equal(await page.locator(".toast", { hasText: "changed elsewhere" }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Edits of one space still on their way when the person picks another
  // are saved into the space they were made in; the other space is read
  // after them, so its first edit goes on the revision they made.
  test("a change on its way when another space is picked is saved into its own space", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    // The first save waits; a read of the spaces sent meanwhile is answered
    // before it is let go, so a page that reads under its own save is seen.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let holding = true;
    let readsAnswered = 0;
    let readAnswered = () => {};
    await page.route("**/api/apps/prefs", async (route) => {
      const set = (route.request().postData() || "").includes('"set"');
      if (holding && set) {
        holding = false;
        await held;
      } else if (!set) {
        await route.fulfill({ response: await route.fetch() });
        readsAnswered++;
        readAnswered();
        return;
      }
      return route.continue();
    });
    await page.evaluate(() => {
      const send = window.fetch;
      window.readsSent = 0;
      window.fetch = (url, init) => {
        if (String(url).endsWith("/api/apps/prefs") && !String((init && init.body) || "").includes('"set"')) window.readsSent++;
        return send(url, init);
      };
    });
    const quiet = inFlight(page);
    await dragBy(page, page.locator('.space-card[data-key="budget"] .space-card-box'), 40, 20);
    const frame = await boxOf(page.locator('.space-frame[data-gid="g1"] > rect').first());
    const card = await boxOf(page.locator('.space-card[data-key="recipes"] .space-card-box'));
    await dragBy(page, page.locator('.space-card[data-key="recipes"] .space-card-box'),
      frame.x + frame.width - 120 - (card.x + 20), frame.y + frame.height - 100 - (card.y + 20));
    await page.locator("#space-pick").selectOption("other");
    await page.waitForFunction(() => location.hash === "#space/other");
    const sent = await page.evaluate(() => window.readsSent);
    while (readsAnswered < sent) await new Promise((resolve) => (readAnswered = resolve));
    release();
    await page.waitForFunction(() => [...document.querySelectorAll(".space-frame-name")].map((n) => n.textContent).join() === "Errands,Garden");
    await quiet();
    const plan = await storedPlan();
    assert.deepEqual(plan.groups.map((g) => g.ids), [["list", "budget", "recipes"], []]);
    assert.equal((await stored())["desk:spaces"].spaces.find((x) => x.id === "other").canvas, undefined, "the other space was saved untouched");
    // The first edit of the space picked goes on the revision those made.
    const saved = savedPrefs(page);
    await page.locator("#space-add-note").click();
    await answerWords(page, "Water the roses");
    assert.equal((await (await saved).json()).ok, true);
    assert.equal(await page.locator(".toast", { hasText: "changed elsewhere" }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The desk reads the shown space again when its app list changes; a move
  // made while that read is on its way is not taken back by it, nor laid
  // over by the next move.
  test("a move while the space is read again stays, and the next move keeps it", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    // The next read is answered by the program now, handed to the page later.
    const reading = await holdAnswer(page, "**/api/apps/prefs", (r) => !(r.postData() || "").includes('"set"'));
    const quiet = inFlight(page);
    // A new app folder: the desk's next look at its apps reads the space again.
    await mkdir(path.join(program.appsDir, "garden"), { recursive: true });
    await writeFile(path.join(program.appsDir, "garden", "plugin.json"), JSON.stringify({ name: "Garden", icon: "🌱" }));
    await writeFile(path.join(program.appsDir, "garden", "index.html"), "<p>Garden");
    await reading.kept;
    const saved = savedPrefs(page);
    await dragBy(page, page.locator('.space-card[data-key="budget"] .space-card-box'), 40, 20);
    assert.equal((await (await saved).json()).ok, true);
    const moved = (await storedPlan()).canvas.pos.budget;
    await reading.release();
    await quiet();
    assert.equal(await page.locator(".toast", { hasText: "changed elsewhere" }).count(), 0);
    const next = savedPrefs(page);
    await dragBy(page, page.locator('.space-card[data-key="list"] .space-card-box'), 0, 30);
    const answer = await (await next).json();
    assert.equal(answer.conflict, undefined, "the next move was refused as a change made elsewhere");
    assert.equal(answer.ok, true);
    assert.deepEqual((await storedPlan()).canvas.pos.budget, moved);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Another writer takes an app out of the space while the person drags its
  // card, and the desk reads the space again under the drag: the drop puts
  // nothing back.
  test("a card dragged while another writer takes its app out is not put back by the drop", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    const box = await boxOf(page.locator('.space-card[data-key="budget"] .space-card-box'));
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, box.y + 30, { steps: 4 });
    const prefs = await stored();
    prefs["desk:spaces"].spaces[0].groups[0].ids = ["list"];
    prefs["desk:spaces:rev"] = 9;
    await writeFile(path.join(program.data, "desk_prefs.json"), JSON.stringify(prefs));
    // A new app folder: the desk's next look at its apps reads the space again.
    await mkdir(path.join(program.appsDir, "shed"), { recursive: true });
    await writeFile(path.join(program.appsDir, "shed", "plugin.json"), JSON.stringify({ name: "Shed", icon: "🛖" }));
    await writeFile(path.join(program.appsDir, "shed", "index.html"), "<p>Shed");
    await page.locator('.space-card[data-key="budget"]').waitFor({ state: "detached" });
    await page.mouse.move(box.x + 60, box.y + 40, { steps: 4 });
    await page.mouse.up();
    const saved = savedPrefs(page);
    await page.locator("#space-add-note").click();
    await answerWords(page, "Sweep the floor");
    assert.equal((await (await saved).json()).ok, true);
    const space = await storedPlan();
    assert.deepEqual(space.groups.map((g) => g.ids), [["list"], ["recipes"]]);
    assert.deepEqual(space.canvas.notes.map((n) => n.text), ["Dinner at seven", "Sweep the floor"]);
    assert.equal((await stored())["desk:spaces:rev"], 10);
    assert.equal(await page.locator(".toast", { hasText: "changed elsewhere" }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The shown space was deleted elsewhere: the page says there is none, and
  // a zoom on the empty canvas saves nothing (picking another space sends
  // any save still waiting before it reads).
  test("after the shown space was deleted elsewhere, a zoom on the empty canvas saves nothing", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    const prefs = await stored();
    prefs["desk:spaces"].spaces = prefs["desk:spaces"].spaces.filter((x) => x.id !== "plan");
    prefs["desk:spaces:rev"] = 9;
    await writeFile(path.join(program.data, "desk_prefs.json"), JSON.stringify(prefs));
    const refused = savedPrefs(page);
    await dragBy(page, page.locator('.space-card[data-key="budget"] .space-card-box'), 40, 20);
    assert.equal((await (await refused).json()).conflict, "desk:spaces");
    await page.locator("#space-note", { hasText: "No such space." }).waitFor();
    const box = await boxOf(page.locator("#space-canvas"));
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -200);
    await page.locator("#space-pick").selectOption("other");
    await page.waitForFunction(() => [...document.querySelectorAll(".space-frame-name")].map((n) => n.textContent).join() === "Errands,Garden");
    assert.equal(await page.locator(".toast", { hasText: "Not saved" }).count(), 0);
    assert.equal((await stored())["desk:spaces:rev"], 9);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // What was picked belongs to the space it was picked in: a frame picked
  // in one space is not the same-named frame of the space picked next.
  test("Delete after picking another space takes out nothing of it", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    const frame = await boxOf(page.locator('.space-frame[data-gid="g1"] > rect').first());
    await page.mouse.click(frame.x + 8, frame.y + frame.height - 8);
    await page.locator('.space-frame.space-selected[data-gid="g1"]').waitFor();
    await page.locator("#space-pick").selectOption("other");
    await page.waitForFunction(() => [...document.querySelectorAll(".space-frame-name")].map((n) => n.textContent).join() === "Errands,Garden");
    await page.keyboard.press("Delete");
    const saved = savedPrefs(page);
    await page.locator("#space-add-note").click();
    await answerWords(page, "Water the roses");
    assert.equal((await (await saved).json()).ok, true);
    const other = (await stored())["desk:spaces"].spaces.find((x) => x.id === "other");
    assert.deepEqual(other.groups.map((g) => g.name), ["Errands", "Garden"]);
    assert.deepEqual(other.canvas.notes.map((n) => n.text), ["Water the roses"]);
    assert.deepEqual((await storedPlan()).groups.map((g) => g.id), ["g1", "g2"]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // As above, but the look the page takes after the lost answer fails too:
  // the next move's refusal shows the spaces as that move left them, and the
  // next move goes on that revision.
  test("a move after a lost answer that could not be looked up is saved on the revision it made", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    const quiet = inFlight(page);
    const { lost } = await loseNextAnswer(page, "**/api/apps/prefs", (b) => Boolean(b.set), (b) => !b.set);
    await dragBy(page, page.locator('.space-card[data-key="budget"] .space-card-box'), 40, 20);
    await lost;
    await quiet();
    const first = await storedPlan();
    assert.equal((await stored())["desk:spaces:rev"], 4);
    await dragBy(page, page.locator('.space-card[data-key="list"] .space-card-box'), 0, 30);
    await quiet();
    const space = await storedPlan();
    assert.equal((await stored())["desk:spaces:rev"], 5);
    assert.deepEqual(space.canvas.pos.budget, first.canvas.pos.budget);
    assert.ok(space.canvas.pos.list.y > first.canvas.pos.list.y, JSON.stringify([space.canvas.pos.list, first.canvas.pos.list]));
    assert.equal(await page.locator(".toast", { hasText: "changed elsewhere" }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("notes and arrows the person adds and deletes are saved", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    let saved = savedPrefs(page);
    await page.locator("#space-add-note").click();
    assert.equal(await answerWords(page, "Buy milk"), "The note:");
    await saved;
    let space = await storedPlan();
    assert.deepEqual(space.canvas.notes.map((n) => n.text), ["Dinner at seven", "Buy milk"]);
    // A note asked for and cancelled adds nothing (the arrow's save below shows).
    await page.locator("#space-add-note").click();
    await answerWords(page, null);

    // Shift and a drag from one card to another draws an arrow.
    const from = await page.locator('.space-card[data-key="budget"] .space-card-box').boundingBox();
    const to = await page.locator('.space-card[data-key="recipes"] .space-card-box').boundingBox();
    saved = savedPrefs(page);
    await page.keyboard.down("Shift");
    await page.mouse.move(from.x + 30, from.y + 30);
    await page.mouse.down();
    await page.mouse.move(to.x + 30, to.y + 30, { steps: 6 });
    await page.mouse.up();
    await page.keyboard.up("Shift");
    await saved;
    space = await storedPlan();
    assert.deepEqual(space.canvas.links.map((l) => [l.from, l.to]), [["list", "recipes"], ["budget", "recipes"]]);
    assert.deepEqual(space.canvas.notes.map((n) => n.text), ["Dinner at seven", "Buy milk"]);

    // A note picked and deleted.
    await page.locator(".space-note", { hasText: "Buy milk" }).click();
    saved = savedPrefs(page);
    await page.keyboard.press("Delete");
    await saved;
    space = await storedPlan();
    assert.deepEqual(space.canvas.notes.map((n) => n.text), ["Dinner at seven"]);

    // A planned app added lands in the first group, its card drawn.
    saved = savedPrefs(page);
    await page.locator("#space-add-holder").click();
    await answerWords(page, "Buy milk");
    await saved;
    space = await storedPlan();
    const added = space.canvas.holders.find((h) => h.name === "Buy milk");
    assert.equal(added.gid, "g1");
    assert.ok(space.canvas.pos["h:" + added.id]);
    await page.locator(`.space-holder[data-key="h:${added.id}"]`).waitFor();
    assert.equal((await stored())["desk:spaces:rev"], 7);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("Build next asks for the planned app that nothing leads to", async () => {
    await seed(3);
    const { page, errors } = await openSpace();
    let asked = null;
    await page.route("**/api/apps/build", (route) => {
      asked = JSON.parse(route.request().postData());
      return route.fulfill({ status: 409, contentType: "application/json", body: '{"ok":false,"error":"held by the test"}' });
    });
    await page.locator("#space-next").click();
    await page.locator("#build-panel:not([hidden])").waitFor();
    await page.locator("#build-form button[type=submit]").click();
    await page.locator("#build-log", { hasText: "held by the test" }).waitFor();
    assert.equal(asked.holder, "plan/hshop");
    assert.equal(asked.name, "Pantry");
    assert.equal(asked.id, undefined);
    assert.match(asked.prompt, /^Pantry\n\nwhat is in the cupboard/);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
