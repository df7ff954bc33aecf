// The Gallery's space packs on the desk in Debian's chromium against the
// real program, the Gallery stand-in (tests/tools/gallery_standin) and a
// loopback maker site with the marketplace index: a pack used as a preset
// space, kept in step with the pack's next version, reset and undone, its
// missing apps looked up and installed through the program's own Gallery
// (the page reaches nothing but the program), made the person's own, and a
// list changed after signing refused with the program's words.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

import { deskAndApps, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startGallery, zipOf } from "./support/gallery.mjs";
import { inFlight, loseNextAnswer } from "./support/hurried.mjs";
import { request, startProgram } from "./support/program.mjs";

const page = (title) => `<!doctype html><title>${title}</title><h1>${title}</h1>`;
const app = (name) => ({ "plugin.json": JSON.stringify({ name }), "index.html": page(name) });

const V1 = [{
  id: "study", v: 1, icon: "📚",
  name: { en: "Study", es: "Estudio" }, about: { en: "Read and learn." },
  apps: ["notes", "cards", "phone-only"],
  groups: [{ name: "Read", apps: ["notes"] }, { name: { en: "Learn" }, apps: ["cards"] }],
}];
const V2 = [{ ...V1[0], v: 2, apps: ["notes", "quiz", "phone-only"] }];

let gallery;
let program;
let browser;
let maker;
// The page's requests that left the program.
const outside = [];

async function spaces() {
  const prefs = JSON.parse(await readFile(path.join(program.data, "desk_prefs.json"), "utf8"));
  return prefs["desk:spaces"];
}

const saved = (tab) => tab.waitForResponse((r) => r.url().endsWith("/api/apps/prefs") && (r.request().postData() || "").includes('"set"'));

before(async () => {
  gallery = await startGallery();
  await gallery.send({ put: "gallery/spaces.json", text: JSON.stringify(V1) });
  // The maker's index: "phone-only" runs on a phone alone; "quiz" installs
  // here. The program reads it; the page never does.
  const quiz = zipOf({ "plugin.json": JSON.stringify({ name: "Quiz", version: 1 }), "index.html": page("Quiz") });
  const flash = zipOf({ "plugin.json": JSON.stringify({ name: "Flash", version: 1 }), "index.html": page("Flash") });
  const sha = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");
  maker = http.createServer((req, res) => {
    const base = "http://127.0.0.1:" + maker.address().port + "/";
    if (req.url === "/desk/market/index.json") {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ apps: [
        { id: "p", plugin: "phone-only", kind: "phone" },
        { id: "m-quiz", plugin: "quiz", kind: "local", name: "Quiz", version: 1,
          bundle: { url: base + "bundles/quiz-1.zip", sha256: sha(quiz) } },
        { id: "m-flash", plugin: "flash", kind: "local", name: "Flash", version: 1,
          bundle: { url: base + "bundles/flash-1.zip", sha256: sha(flash) } },
      ] }));
    }
    if (req.url === "/bundles/quiz-1.zip" || req.url === "/bundles/flash-1.zip") {
      res.writeHead(200);
      return res.end(req.url.includes("quiz") ? quiz : flash);
    }
    res.writeHead(404);
    res.end("not here");
  });
  await new Promise((resolve) => maker.listen(0, "127.0.0.1", resolve));
  program = await startProgram({
    apps: { notes: app("Notes"), cards: app("Cards"), todo: app("Todo") },
    env: { ...gallery.env, TESSARY_MAKER_URL: "http://127.0.0.1:" + maker.address().port + "/" },
    asTest: true,
  });
  browser = await launchBrowser();
  browser.context.on("request", (r) => {
    const url = new URL(r.url());
    if (!(url.port === String(program.deskPort) && (url.hostname === "127.0.0.1" || url.hostname.endsWith(".localhost")))) outside.push(r.url());
  });
  await deskAndApps(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  gallery?.stop();
  maker?.close();
});

describe("space packs", { timeout: 180000 }, () => {
  test("a pack becomes a preset space that keeps in step, resets and becomes the person's own", async () => {
    const tab = await browser.context.newPage();
    const errors = [];
    tab.on("pageerror", (e) => errors.push(String(e.stack)));
    const toasts = [];
    await tab.exposeFunction("sawToast", (text) => toasts.push(text));
    await tab.addInitScript(() => {
      new MutationObserver((changes) => {
        for (const c of changes) for (const n of c.addedNodes) if (n.classList && n.classList.contains("toast")) {
          (window.toastsSeen ||= []).push(n.textContent);
          window.sawToast(n.textContent);
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await tab.goto(program.deskURL + "#space");
    await tab.locator("#space-pick").waitFor();
    await tab.locator("#space-packs").click();
    const dialog = tab.locator("#packs-dialog");
    const item = dialog.locator(".pack", { hasText: "Study" });
    await item.waitFor();
    assert.equal(await item.locator(".pack-about").textContent(), "Read and learn.");
    assert.equal(await item.locator(".pack-count").textContent(), "3 apps");
    await keepScreenshot(tab, "space-packs-list");

    const using = saved(tab);
    await item.locator("button", { hasText: "Use" }).click();
    await using;
    await tab.waitForFunction(() => document.querySelector("#space-pick").value === "pack-study");
    await tab.locator("#space-pack-reset").waitFor();
    assert.ok(await tab.locator("#space-pack-own").isVisible());
    assert.equal(await tab.locator("#space-pack-undo").isVisible(), false);
    let v = await spaces();
    assert.equal(v.current, "pack-study");
    // Apps no space held went home first.
    assert.deepEqual(v.spaces.map((x) => x.id), ["mine", "pack-study"]);
    assert.deepEqual([...v.spaces[0].groups[0].ids].sort(), ["cards", "notes", "todo"]);
    const p = v.spaces[1];
    assert.deepEqual([p.kind, p.pack, p.packV, p.icon], ["preset", "study", 1, "📚"]);
    assert.deepEqual(p.groups.map((g) => [g.name, g.ids]), [["Read", ["notes", "phone-only"]], ["Learn", ["cards"]]]);
    assert.deepEqual(p.groups[1].label, { en: "Learn" });
    await keepScreenshot(tab, "space-packs-preset");

    // The pack's next version, at the next opening of the desk.
    await gallery.send({ put: "gallery/spaces.json", text: JSON.stringify(V2) });
    const stepped = saved(tab);
    await tab.reload();
    await stepped;
    // Toasts go after a while: the page's own record of them is waited on.
    const toastSeen = (text) => tab.waitForFunction((x) => (window.toastsSeen || []).includes(x), text);
    await toastSeen("Study now has the pack's newest version.");
    v = await spaces();
    const q = v.spaces.find((x) => x.id === "pack-study");
    assert.equal(q.packV, 2);
    assert.deepEqual(q.removed, ["cards"]);
    assert.deepEqual(q.note.added, ["quiz"]);
    assert.deepEqual(q.groups.map((g) => [g.name, g.ids]), [["Read", ["notes", "quiz", "phone-only"]]]);

    // Reset to the pack and back.
    await tab.locator("#space-pack-reset").waitFor();
    await tab.locator("#space-pack-reset").click();
    await tab.locator("#ask-text", { hasText: "Put Study back as its pack has it?" }).waitFor();
    const reset = saved(tab);
    const installed = tab.waitForResponse((r) => r.url().endsWith("/api/install"));
    await tab.locator('#ask button[value="yes"]').click();
    await reset;
    await tab.locator("#space-pack-undo").waitFor();
    v = await spaces();
    assert.deepEqual(v.spaces.find((x) => x.id === "pack-study").undo.removed, ["cards"]);
    // The reset installs the pack's missing app through the program's own
    // Gallery; the phone's app is not for this computer.
    const answer = await (await installed).json();
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.equal(answer.app.id, "quiz");
    const listed = JSON.parse((await request(program.deskPort, "/api/plugins")).body).plugins.map((p) => p.id);
    assert.ok(listed.includes("quiz"), listed.join(","));
    assert.ok(!listed.includes("phone-only"));
    const undone = saved(tab);
    await tab.locator("#space-pack-undo").click();
    await undone;
    await tab.locator("#space-pack-undo").waitFor({ state: "hidden" });
    v = await spaces();
    assert.equal("undo" in v.spaces.find((x) => x.id === "pack-study"), false);
    assert.deepEqual(v.spaces.find((x) => x.id === "pack-study").removed, ["cards"]);

    // Make it my own.
    const owned = saved(tab);
    await tab.locator("#space-pack-own").click();
    await owned;
    await tab.locator("#space-pack-own").waitFor({ state: "hidden" });
    v = await spaces();
    const o = v.spaces.find((x) => x.id === "pack-study");
    assert.deepEqual([o.kind, o.name, o.pack, o.packApps], ["own", "Study", undefined, undefined]);
    assert.ok(o.groups[0].ids.includes("cards"));
    assert.deepEqual(toasts.filter((x) => x.includes("could not be installed")), []);
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await tab.close();
  });

  // The first reset landed but its answer was lost (the page finds it
  // stored and offers its Undo); Reset is still offered, and a second one
  // must not take the first one's Undo away.
  test("a reset pressed again after a lost answer keeps the person's groups for Undo", async () => {
    const GARDEN = [{ id: "garden", v: 1, icon: "🌱", name: { en: "Garden" }, apps: ["notes", "todo"], groups: [{ name: "Beds", apps: ["notes", "todo"] }] }];
    await gallery.send({ put: "gallery/spaces.json", text: JSON.stringify(GARDEN) });
    const tab = await browser.context.newPage();
    const errors = [];
    tab.on("pageerror", (e) => errors.push(String(e.stack)));
    await tab.goto(program.deskURL + "#space");
    await tab.locator("#space-pick").waitFor();
    await tab.locator("#space-packs").click();
    const using = saved(tab);
    await tab.locator("#packs-dialog .pack", { hasText: "Garden" }).locator("button", { hasText: "Use" }).click();
    await using;
    await tab.waitForFunction(() => document.querySelector("#space-pick").value === "pack-garden");
    // The person's own arrangement of the preset space.
    const prefs = JSON.parse((await request(program.deskPort, "/api/apps/prefs", { method: "POST", body: "{}" })).body).prefs;
    const value = prefs["desk:spaces"];
    const mineGroups = [{ id: "g1", name: "Front", ids: ["todo"] }, { id: "g2", name: "Back", ids: ["notes"] }];
    value.spaces.find((x) => x.id === "pack-garden").groups = mineGroups;
    const set = await request(program.deskPort, "/api/apps/prefs", {
      method: "POST", body: JSON.stringify({ set: { "desk:spaces": value }, base: { "desk:spaces": prefs["desk:spaces:rev"] } }),
    });
    assert.equal(JSON.parse(set.body).ok, true, set.body);
    await tab.reload();
    await tab.locator("#space-pack-reset").waitFor();

    const reset = async () => {
      await tab.locator("#space-pack-reset").click();
      await tab.locator("#ask-text", { hasText: "Put Garden back as its pack has it?" }).waitFor();
      await tab.locator('#ask button[value="yes"]').click();
    };
    const { lost } = await loseNextAnswer(tab, "**/api/apps/prefs", (b) => Boolean(b.set && b.set["desk:spaces"]));
    await reset();
    await lost;
    await tab.locator("#space-pack-undo").waitFor();
    assert.deepEqual((await spaces()).spaces.find((x) => x.id === "pack-garden").undo.groups.map((g) => g.name), ["Front", "Back"]);
    await tab.unroute("**/api/apps/prefs");
    const again = saved(tab);
    await reset();
    await again;
    await tab.locator("#space-pack-undo").waitFor();
    const undone = saved(tab);
    await tab.locator("#space-pack-undo").click();
    await undone;
    await tab.locator("#space-pack-undo").waitFor({ state: "hidden" });
    const g = (await spaces()).spaces.find((x) => x.id === "pack-garden");
    assert.deepEqual(g.groups.map((x) => [x.name, x.ids]), [["Front", ["todo"]], ["Back", ["notes"]]]);
    assert.deepEqual(errors, []);
    await tab.close();
  });

  // The space's save landed but its answer was lost: the page takes it as
  // made, shows the space and installs its missing app, since Use is not
  // offered again for a pack in use.
  test("a pack used whose answer was lost is shown with its apps installed", async () => {
    const CARDS = [{ id: "drill", v: 1, icon: "⚡", name: { en: "Drill" }, apps: ["cards", "flash"], groups: [{ name: "Go", apps: ["cards", "flash"] }] }];
    await gallery.send({ put: "gallery/spaces.json", text: JSON.stringify(CARDS) });
    const tab = await browser.context.newPage();
    const errors = [];
    tab.on("pageerror", (e) => errors.push(String(e.stack)));
    await tab.addInitScript(() => {
      new MutationObserver((changes) => {
        for (const c of changes) for (const n of c.addedNodes) if (n.classList && n.classList.contains("toast")) (window.toastsSeen ||= []).push(n.textContent);
      }).observe(document, { childList: true, subtree: true });
    });
    await tab.goto(program.deskURL + "#space");
    await tab.locator("#space-pick").waitFor();
    await tab.locator("#space-packs").click();
    const { lost } = await loseNextAnswer(tab, "**/api/apps/prefs", (b) => Boolean(b.set && b.set["desk:spaces"]));
    const installed = tab.waitForResponse((r) => r.url().endsWith("/api/install"));
    await tab.locator("#packs-dialog .pack", { hasText: "Drill" }).locator("button", { hasText: "Use" }).click();
    await lost;
    const answer = await (await installed).json();
    assert.equal(answer.ok, true, JSON.stringify(answer));
    assert.equal(answer.app.id, "flash");
    await tab.waitForFunction(() => document.querySelector("#space-pick").value === "pack-drill");
    assert.deepEqual(await tab.evaluate(() => window.toastsSeen || []), []);
    assert.deepEqual((await spaces()).spaces.filter((x) => x.pack === "drill").map((x) => x.id), ["pack-drill"]);
    assert.deepEqual(errors, []);
    await tab.close();
  });

  // The pack's next version comes in while the person drags a note: the
  // space is read again under the drag, and the move goes on there.
  test("a note dragged while the space is brought up to its pack's version keeps its move", async () => {
    const GARDEN2 = [{ id: "garden", v: 2, icon: "🌱", name: { en: "Garden" }, apps: ["notes", "todo"], groups: [{ name: "Beds", apps: ["notes", "todo"] }] }];
    await gallery.send({ put: "gallery/spaces.json", text: JSON.stringify(GARDEN2) });
    const prefs = JSON.parse((await request(program.deskPort, "/api/apps/prefs", { method: "POST", body: "{}" })).body).prefs;
    const value = prefs["desk:spaces"];
    const garden = value.spaces.find((x) => x.id === "pack-garden");
    garden.canvas = { ...(garden.canvas || {}), hand: true, notes: [{ id: "n1", x: 400, y: 300, text: "Water daily" }] };
    const set = await request(program.deskPort, "/api/apps/prefs", {
      method: "POST", body: JSON.stringify({ set: { "desk:spaces": value }, base: { "desk:spaces": prefs["desk:spaces:rev"] } }),
    });
    assert.equal(JSON.parse(set.body).ok, true, set.body);

    const tab = await browser.context.newPage();
    const errors = [];
    tab.on("pageerror", (e) => errors.push(String(e.stack)));
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let asked;
    const packsAsked = new Promise((resolve) => (asked = resolve));
    await tab.route("**/api/apps/space_packs", async (route) => {
      asked();
      await held;
      return route.continue();
    });
    await tab.goto(program.deskURL + "#space/pack-garden");
    const note = tab.locator(".space-note", { hasText: "Water daily" });
    await note.waitFor();
    await packsAsked;
    const quiet = inFlight(tab);
    await quiet();
    const box = await note.locator("rect").boundingBox();
    await tab.mouse.move(box.x + 20, box.y + 10);
    await tab.mouse.down();
    await tab.mouse.move(box.x + 40, box.y + 10, { steps: 4 });
    release();
    for (const end = Date.now() + 20000; (await spaces()).spaces.find((x) => x.id === "pack-garden").packV !== 2;) {
      assert.ok(Date.now() < end, "the pack's next version was not taken");
      await tab.waitForTimeout(50);
    }
    await quiet();
    await tab.mouse.move(box.x + 120, box.y + 10, { steps: 6 });
    const dropped = saved(tab);
    await tab.mouse.up();
    await dropped;
    await quiet();
    const g = (await spaces()).spaces.find((x) => x.id === "pack-garden");
    assert.equal(g.packV, 2);
    const n = g.canvas.notes.find((x) => x.id === "n1");
    assert.ok(n && n.x > 430, "the note's move was lost: " + JSON.stringify(n));
    assert.equal(n.y, 300);
    assert.deepEqual(errors, []);
    await tab.close();
  });

  test("a list changed after signing is refused", async () => {
    await gallery.send({ changeAfterSigning: "gallery/spaces.json", text: JSON.stringify(V1) });
    const tab = await browser.context.newPage();
    await tab.goto(program.deskURL + "#space");
    await tab.locator("#space-pick").waitFor();
    await tab.locator("#space-packs").click();
    await tab.locator("#packs-state", { hasText: "the Gallery's list of spaces is not as Vellumark signed it" }).waitFor();
    assert.equal(await tab.locator("#packs-list .pack").count(), 0);
    await keepScreenshot(tab, "space-packs-refused");
    await tab.locator("#packs-close").click();
    await tab.close();
  });
});
