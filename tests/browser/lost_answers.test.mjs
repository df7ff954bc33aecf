// The desk's acts whose answer is lost on the way, pressed again by a person
// in a hurry. The request reaches the program and it acts; the page never
// hears so (a network cut, a laptop put to sleep). What the page says then
// must be true: no failure for an act that landed (the words that it may
// have been done are true). The same press again leaves the act made once,
// or is refused with words that say how things are. Debian's chromium
// against the real program.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { answerWords, launchBrowser } from "./support/browser.mjs";
import { zipOf } from "./support/gallery.mjs";
import { lostThenAgain } from "./support/lost.mjs";
import { hubToken, proposePlan, startSshd, stopSshd } from "./support/plans.mjs";
import { deskOp, startProgram, storeSpaces } from "./support/program.mjs";

let program;
let browser;
let maker;
// The test sshd: its machines are the person's ssh hosts.
let sshd;
let facts;
let sshHome;

const APP = (name) => ({ "plugin.json": JSON.stringify({ name }), "index.html": "<p>" + name + "</p>" });
const TVS = [
  { id: "tv-living", k: "k".repeat(24), name: "Living room", at: 1 },
  { id: "tv-bedroom", k: "b".repeat(24), name: "Bedroom", at: 2 },
];
const FIX_CHANGES = ["c1", "c2"].map((id, i) => ({
  id, at: 1000 + i, title: "the typo " + id, kind: "app_data", target: "notes", waiting: true,
  proposed: { app: "notes", path: "data/" + id + ".txt", content: "new " + id, why: "the typo" },
}));
const SPACES = [
  { id: "work", name: "Work", icon: "🛠", groups: [{ id: "g1", name: "Tools", ids: ["notes"] }] },
  { id: "attic", name: "Attic", icon: "📦", groups: [{ id: "g2", ids: [] }] },
  { id: "shed", name: "Shed", icon: "🪵", groups: [{ id: "g3", ids: [] }] },
  { id: "loft", name: "Loft v3", icon: "🪜", groups: [{ id: "g4", ids: [] }] },
];
// The loft's kept versions, oldest first: its Undo goes back to v2.
const LOFT_VERSIONS = ["Loft v1", "Loft v2"];

const readJSON = async (file) => JSON.parse(await readFile(file, "utf8"));

// The maker's Gallery: one app to install.
async function startMaker() {
  const zip = zipOf({ "plugin.json": JSON.stringify({ name: "Quiz", version: 1 }), "index.html": "<h1>Quiz</h1>" });
  const server = http.createServer((req, res) => {
    const base = "http://127.0.0.1:" + server.address().port + "/";
    if (req.url === "/desk/market/index.json") {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ apps: [{
        id: "quiz", kind: "local", plugin: "quiz", name: "Quiz", version: 1,
        bundle: { url: base + "bundles/quiz-1.zip", sha256: crypto.createHash("sha256").update(zip).digest("hex") },
      }] }));
    }
    if (req.url === "/bundles/quiz-1.zip") {
      res.writeHead(200);
      return res.end(zip);
    }
    res.writeHead(404);
    res.end("not here");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

// The deployments the services' cases start from, on the test sshd.
const DEPLOYED = {};

before(async () => {
  maker = await startMaker();
  sshHome = await mkdtemp(path.join(os.tmpdir(), "tessary-lost-home-"));
  ({ child: sshd, facts } = await startSshd(sshHome));
  program = await startProgram({
    apps: { notes: APP("Notes") },
    env: { TESSARY_MAKER_URL: "http://127.0.0.1:" + maker.address().port + "/", HOME: sshHome, PATH: facts.path },
    asTest: true,
  });
  // The new host's machine is shared, with a rule that always allows a
  // task there; "old-box" and "spare-box" are shared though gone from the
  // ssh hosts (the two hosts are one sshd: a production mark on either
  // would guard the services' cases).
  await writeFile(path.join(program.data, "computer.json"), JSON.stringify({
    checks: {},
    machines: { [facts.newHostAlias]: { added: 1 }, "old-box": { added: 1 }, "spare-box": { added: 1 } },
    always: { [facts.newHostAlias + "|see the free space"]: true },
  }));
  for (const [key, record] of Object.entries({
    forget: { app: "notes", machine: facts.alias, dir: "~/notes-forget" },
    remove: { app: "notes", machine: facts.alias, dir: "~/notes-remove" },
    alerts: { app: "notes", machine: facts.alias, dir: "~/notes-alerts", services: [{ name: "web", run: "python3 web.py" }] },
    deploy: { app: "notes", machine: facts.alias, dir: "~/notes-deploy" },
    first: { app: "notes", machine: facts.alias, dir: "~/notes-first" },
    other: { app: "notes", machine: facts.alias, dir: "~/notes-other" },
  })) {
    const a = await deskOp(program, "servers", { op: "register", record });
    assert.equal(a.ok, true, JSON.stringify(a));
    DEPLOYED[key] = a.deployment.id;
  }
  // Deployed once, then changed there: the next deploy asks first.
  const shipped = await deskOp(program, "servers", { op: "deploy", id: DEPLOYED.deploy });
  assert.equal(shipped.ok, true, JSON.stringify(shipped));
  await writeFile(path.join(facts.remoteHome, "notes-deploy", "index.html"), "<p>changed there</p>");
  await writeFile(path.join(program.data, "tvs.json"), JSON.stringify(TVS));
  await writeFile(path.join(program.data, "remote-recent.json"), JSON.stringify(["alpha", "beta"].map((host) => ({ host, at: "2026-01-01T00:00:00Z" }))));
  await mkdir(path.join(program.data, "desk-doctor"), { recursive: true });
  await writeFile(path.join(program.data, "desk-doctor", "changes.json"), JSON.stringify(FIX_CHANGES));
  await storeSpaces(program, "work", SPACES);
  const loft = path.join(program.data, "desk-spaces", "loft", "versions");
  await mkdir(loft, { recursive: true });
  for (const [i, name] of LOFT_VERSIONS.entries()) {
    await writeFile(path.join(loft, `20261101T08000${i}.000.json`), JSON.stringify({ ...SPACES[3], name }));
  }
  await mkdir(workNotes(), { recursive: true });
  await writeFile(path.join(workNotes(), "notes.md"), WORK_NOTES.now);
  await writeFile(path.join(workNotes(), "notes.prev.md"), WORK_NOTES.earlier);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  maker?.close();
  await stopSshd(sshd);
  if (sshHome) await rm(sshHome, { recursive: true, force: true });
});

// The acts, each as
//   name         what the failures name
//   url          the desk's address after /desk/ (or a function that
//                gives it)
//   ready(p)     waits until the view is drawn
//   lose         [path pattern, which(body)]: the request whose answer is lost
//   stillDown    (optional) which(body) of the next request there, which
//                fails as the network is still gone
//   press(p)     the press (with what it asks: a name, a yes)
//   again(p, quiet)  (optional) the same press again, when the page still
//                offers it (true when pressed); quiet() waits for its answer
//   once(s)      whether the stored state `s` holds the act exactly once
//   stored()     the state as the program keeps it
//   fine         the words that are no failure (a success's note)
const CASES = [];

// ---------- spaces ----------

const spaces = async () => (await readJSON(path.join(program.data, "desk_prefs.json")))["desk:spaces"].spaces;
const spacesReady = (id) => (p) => p.waitForFunction((id) => document.querySelector("#space-pick")?.value === id, id);
async function spaceMenu(page, button, item) {
  await page.locator(button).click();
  await page.locator(".space-menu-pop " + item).click();
}
const prefsSet = ["**/api/apps/prefs", (b) => Boolean(b.set && b.set["desk:spaces"])];

CASES.push({
  name: "a new space",
  url: "#space/work",
  ready: spacesReady("work"),
  lose: prefsSet,
  async press(p) {
    await spaceMenu(p, "#space-new", ".smenu-new-space");
    await p.locator(".space-dlg .snew-name").fill("Garden Shed");
    await p.locator(".space-dlg .snew-make").click();
  },
  async again(p) {
    const make = p.locator(".space-dlg .snew-make");
    if (!(await make.count())) return false;
    await make.click();
    return true;
  },
  stored: spaces,
  once: (s) => s.filter((x) => x.name === "Garden Shed").length === 1,
  fine: [],
});

CASES.push({
  name: "a new space, the look after the lost answer failing too",
  url: "#space/work",
  ready: spacesReady("work"),
  lose: prefsSet,
  stillDown: (b) => !b.set,
  async press(p) {
    await spaceMenu(p, "#space-new", ".smenu-new-space");
    await p.locator(".space-dlg .snew-name").fill("Tool Room");
    await p.locator(".space-dlg .snew-make").click();
  },
  // Pressed until the dialog closes (twice at most): the first may meet the
  // network still gone.
  async again(p, quiet) {
    const make = p.locator(".space-dlg .snew-make");
    if (!(await make.count())) return false;
    await make.click();
    await quiet();
    // The make runs several requests in turn, and between two of them none
    // is on its way: it has ended once the dialog closed or let go of Make.
    await p.waitForFunction(() => {
      const b = document.querySelector(".space-dlg .snew-make");
      return !b || !b.disabled;
    });
    if (await make.count()) await make.click();
    return true;
  },
  stored: spaces,
  once: (s) => s.filter((x) => x.name === "Tool Room").length === 1,
  fine: [],
});

CASES.push({
  name: "a space deleted",
  url: "#space/attic",
  ready: spacesReady("attic"),
  lose: prefsSet,
  async press(p) {
    await spaceMenu(p, "#space-menu", ".smenu-delete");
    await p.locator("#ask[open] button[value=\"yes\"]").click();
  },
  async again(p) {
    if ((await p.locator("#space-pick").inputValue()) !== "attic") return false;
    await p.locator("#space-menu").click();
    // The page may have learnt meanwhile that the space is gone: its menu
    // then offers no Delete.
    const item = p.locator(".space-menu-pop .smenu-delete");
    if (!(await item.count())) {
      await p.keyboard.press("Escape");
      return false;
    }
    await item.click();
    await p.locator("#ask[open] button[value=\"yes\"]").click();
    return true;
  },
  stored: spaces,
  once: (s) => !s.some((x) => x.id === "attic"),
  fine: [/^“?Attic”? (is|was) deleted/, /deleted/],
});

CASES.push({
  name: "a space archived",
  url: "#space/shed",
  ready: spacesReady("shed"),
  lose: prefsSet,
  async press(p) {
    await spaceMenu(p, "#space-menu", ".smenu-archive");
  },
  async again(p) {
    await p.locator("#space-menu").click();
    const item = p.locator(".space-menu-pop .smenu-archive");
    if (!(await item.count())) {
      await p.keyboard.press("Escape");
      return false;
    }
    await item.click();
    return true;
  },
  stored: spaces,
  once: (s) => s.find((x) => x.id === "shed")?.archived === true,
  fine: [/archived/i],
});

CASES.push({
  name: "a space's Undo",
  url: "#space/loft",
  ready: spacesReady("loft"),
  lose: ["**/api/apps/space_undo", () => true],
  async press(p) {
    await p.locator("#space-undo").click();
  },
  async again(p) {
    await p.locator("#space-undo").click();
    return true;
  },
  stored: spaces,
  once: (s) => s.find((x) => x.id === "loft")?.name === "Loft v2",
  fine: [/Went back one version/],
});

// The work space's notes and their previous version: its Undo goes back
// to the earlier.
const WORK_NOTES = { now: "The plan for Tuesday\n", earlier: "The plan for Monday\n" };
const workNotes = () => path.join(program.data, "desk-spaces", "work");
const notesUndo = (p) => p.locator("#space-notes .notes-undo");

CASES.push({
  name: "a space's notes Undo",
  url: "#space/work",
  async ready(p) {
    await p.locator('#space-tabs button[data-pane="notes"]').click();
    await p.locator("#space-notes .notes-text:not([readonly])").waitFor();
    await p.waitForFunction(() => document.querySelector("#space-notes .notes-undo")?.disabled === false);
  },
  lose: ["**/api/apps/notes", (b) => b.undo === true],
  press: (p) => notesUndo(p).click(),
  // A refusal as notes changed elsewhere would say so, with a Save mine
  // that puts back what the Undo took away.
  async again(p) {
    await notesUndo(p).click();
    return true;
  },
  stored: async () => ({
    text: await readFile(path.join(workNotes(), "notes.md"), "utf8"),
    prev: await readFile(path.join(workNotes(), "notes.prev.md"), "utf8"),
  }),
  once: (s) => s.text === WORK_NOTES.earlier && s.prev === WORK_NOTES.now,
  fine: [],
});

// ---------- websites ----------

CASES.push({
  name: "a new website",
  url: "#space/work",
  ready: spacesReady("work"),
  lose: ["**/api/apps/site", (b) => b.op === "new"],
  async press(p) {
    await p.locator("#site-new-button").click();
    await p.locator("#site-new-kind option[value=restaurant]").waitFor({ state: "attached" });
    await p.locator("#site-new-name").fill("Corner Cafe");
    await p.locator("#site-new-kind").selectOption("restaurant");
    await p.locator("#site-new-make").click();
  },
  async again(p) {
    if (!(await p.locator("#site-new[open]").count())) return false;
    await p.locator("#site-new-make").click();
    return true;
  },
  stored: async () => ({
    apps: (await (await fetch(program.deskURL.replace(/\/desk\/$/, "") + "/api/plugins")).json()).plugins.map((a) => a.id),
    spaces: (await spaces()).map((x) => x.name),
  }),
  once: (s) => s.apps.filter((id) => id.startsWith("corner-cafe")).length === 1 &&
    s.spaces.filter((n) => n === "Corner Cafe").length === 1,
  fine: [],
});

// The dialog closed after the lost answer and opened again for the same
// site: still the make whose answer was lost, so it is made once.
const madeSites = (name, prefix) => async () => ({
  apps: (await (await fetch(program.deskURL.replace(/\/desk\/$/, "") + "/api/plugins")).json()).plugins
    .map((a) => a.id).filter((id) => id.startsWith(prefix)),
  spaces: (await spaces()).map((x) => x.name).filter((n) => n === name),
});
const makeSite = async (p, name) => {
  await p.locator("#site-new-button").click();
  await p.locator("#site-new-kind option[value=restaurant]").waitFor({ state: "attached" });
  await p.locator("#site-new-name").fill(name);
  await p.locator("#site-new-kind").selectOption("restaurant");
  await p.locator("#site-new-make").click();
};
CASES.push({
  name: "a new website, its dialog opened again",
  url: "#space/work",
  ready: spacesReady("work"),
  lose: ["**/api/apps/site", (b) => b.op === "new"],
  press: (p) => makeSite(p, "Harbour Deli"),
  async again(p, quiet) {
    if (await p.locator("#site-new[open]").count()) await p.locator("#site-new-cancel").click();
    await makeSite(p, "Harbour Deli");
    await quiet();
    return true;
  },
  stored: madeSites("Harbour Deli", "harbour-deli"),
  once: (s) => s.apps.length === 1 && s.spaces.length === 1,
  fine: [],
});

// ---------- a space's tasks ----------

CASES.push({
  name: "a task added",
  url: "#space/work",
  async ready(p) {
    await p.locator('#space-tabs button[data-pane="tasks"]').click();
    await p.locator("#space-tasks .tasks-add input").waitFor();
  },
  lose: ["**/api/apps/tasks", (b) => b.op === "add"],
  async press(p) {
    await p.locator("#space-tasks .tasks-add input").fill("pay the rent");
    await p.locator("#space-tasks .tasks-add button[type=submit]").click();
  },
  async again(p) {
    // Pressed again only when the page does not show it added.
    if (await p.locator("#space-tasks li.task .task-title", { hasText: "pay the rent" }).count()) return false;
    const input = p.locator("#space-tasks .tasks-add input");
    if (!(await input.inputValue())) await input.fill("pay the rent");
    await p.locator("#space-tasks .tasks-add button[type=submit]").click();
    return true;
  },
  stored: async () => (await deskOp(program, "tasks", { space: "work" })).tasks,
  once: (s) => s.filter((x) => x.title === "pay the rent").length === 1,
  fine: [],
});

// The look the page takes after the lost add fails too: the list shows no
// new task and the field is empty, so the person types it again.
CASES.push({
  name: "a task added, the look after the lost answer failing too",
  url: "#space/work",
  async ready(p) {
    await p.locator('#space-tabs button[data-pane="tasks"]').click();
    await p.locator("#space-tasks .tasks-add input").waitFor();
  },
  lose: ["**/api/apps/tasks", (b) => b.op === "add"],
  stillDown: (b) => !b.op,
  async press(p) {
    await p.locator("#space-tasks .tasks-add input").fill("water the plants");
    await p.locator("#space-tasks .tasks-add button[type=submit]").click();
  },
  async again(p) {
    if (await p.locator("#space-tasks li.task .task-title", { hasText: "water the plants" }).count()) return false;
    const input = p.locator("#space-tasks .tasks-add input");
    if (!(await input.inputValue())) await input.fill("water the plants");
    await p.locator("#space-tasks .tasks-add button[type=submit]").click();
    await p.locator("#space-tasks li.task .task-title", { hasText: "water the plants" }).first().waitFor();
    return true;
  },
  stored: async () => (await deskOp(program, "tasks", { space: "work" })).tasks,
  once: (s) => s.filter((x) => x.title === "water the plants").length === 1,
  fine: [],
});

// ---------- the phone: TVs and servers ----------

const tvRow = (page, id) => page.locator(`.devices-tv[data-tv="${id}"]`);
const tvs = () => readJSON(path.join(program.data, "tvs.json"));

CASES.push({
  name: "a TV renamed",
  url: "#phone",
  ready: (p) => tvRow(p, "tv-living").waitFor(),
  lose: ["**/api/apps/tv", (b) => b.op === "rename"],
  async press(p) {
    await tvRow(p, "tv-living").locator(".tv-rename").click();
    await answerWords(p, "Lounge");
  },
  async again(p) {
    if ((await tvRow(p, "tv-living").locator(".tv-name").textContent()) === "Lounge") return false;
    await this.press(p);
    return true;
  },
  stored: tvs,
  once: (s) => s.find((x) => x.id === "tv-living")?.name === "Lounge" && s.length === 2,
  fine: [],
});

CASES.push({
  name: "a TV forgotten",
  url: "#phone",
  ready: (p) => tvRow(p, "tv-bedroom").waitFor(),
  lose: ["**/api/apps/tv", (b) => b.op === "forget"],
  async press(p) {
    await tvRow(p, "tv-bedroom").locator(".tv-forget").click();
    await p.locator("#ask[open] button[value=\"yes\"]").click();
  },
  async again(p) {
    if (!(await tvRow(p, "tv-bedroom").count())) return false;
    await this.press(p);
    return true;
  },
  stored: tvs,
  once: (s) => !s.some((x) => x.id === "tv-bedroom"),
  fine: [/is forgotten/],
});

const serverRow = (page, host) => page.locator(`.devices-server[data-host="${host}"]`);

CASES.push({
  name: "a server forgotten",
  url: "#phone",
  ready: (p) => serverRow(p, "beta").waitFor(),
  lose: ["**/api/apps/remote", (b) => b.op === "forget"],
  press: (p) => serverRow(p, "alpha").locator(".server-forget").click(),
  async again(p) {
    if (!(await serverRow(p, "alpha").count())) return false;
    await this.press(p);
    return true;
  },
  stored: async () => (await readJSON(path.join(program.data, "remote-recent.json"))).map((x) => x.host),
  once: (s) => !s.includes("alpha") && s.includes("beta"),
  fine: [],
});

// ---------- Fix ----------

const fixRow = (page, id) => page.locator(`#fix .fix-change[data-id="${id}"]`);

CASES.push({
  name: "a change of Fix approved",
  url: "#repair",
  ready: (p) => fixRow(p, "c1").waitFor(),
  lose: ["**/api/apps/doctor_approve", () => true],
  press: (p) => fixRow(p, "c1").locator(".fix-approve").click(),
  async again(p) {
    const button = fixRow(p, "c1").locator(".fix-approve");
    if (!(await button.count()) || !(await button.isVisible()) || !(await button.isEnabled())) return false;
    await button.click();
    return true;
  },
  stored: () => readJSON(path.join(program.data, "desk-doctor", "changes.json")),
  once: (s) => {
    const c = s.find((x) => x.id === "c1");
    return c && !c.waiting && !c.declined && !c.undone;
  },
  fine: [],
});

// ---------- the AI settings ----------

CASES.push({
  name: "an own AI key saved",
  url: "#ai",
  ready: (p) => p.locator("#own-save").waitFor(),
  lose: ["**/api/apps/own_ai", (b) => Boolean(b.set)],
  async press(p) {
    await p.locator("#own-service").selectOption("mistral");
    await p.locator("#own-key").fill("mistral-key-aaaa1111");
    await p.locator("#own-save").click();
  },
  async again(p) {
    const key = p.locator("#own-key");
    if (!(await key.inputValue())) return false;
    await p.locator("#own-save").click();
    return true;
  },
  stored: async () => (await deskOp(program, "own_ai", {})).services.find((s) => s.id === "mistral"),
  once: (s) => s.has_key && String(s.tail).includes("1111"),
  fine: [/^Saved$/, /^Active: /],
});

// ---------- the Gallery ----------

const galleryRow = (page, id) => page.locator(`.gallery-app[data-app="${id}"]`);

CASES.push({
  name: "an app installed from the Gallery",
  url: "#gallery",
  ready: (p) => galleryRow(p, "quiz").locator(".gallery-install, .gallery-open").waitFor(),
  lose: ["**/api/install", () => true],
  press: (p) => galleryRow(p, "quiz").locator(".gallery-install").click(),
  async again(p) {
    const install = galleryRow(p, "quiz").locator(".gallery-install:not([disabled])");
    await galleryRow(p, "quiz").locator(".gallery-open, .gallery-install:not([disabled])").waitFor();
    if (!(await install.count())) return false;
    await install.click();
    await galleryRow(p, "quiz").locator(".gallery-open, .gallery-install:not([disabled])").waitFor();
    return true;
  },
  stored: async () => {
    const r = await fetch(program.deskURL.replace(/\/desk\/$/, "") + "/api/plugins");
    return (await r.json()).plugins.map((a) => a.id);
  },
  once: (s) => s.filter((id) => id === "quiz" || id.startsWith("quiz-")).length === 1,
  fine: [/ is installed\.$/, /^Installed$/, /^Installing/],
});

// ---------- machines ----------

const computer = () => readJSON(path.join(program.data, "computer.json"));
const machineRow = (p, name) => p.locator(`.machines-list li:has(.machine-share[data-name="${name}"])`);
const computerPost = (key) => ["**/api/computer", (b) => key in b];
// Pressed again only when the box does not show what was asked.
const tickAgain = (name, box, on) => async (p) => {
  const b = machineRow(p, name).locator(box);
  if (!(await b.count()) || (await b.isChecked()) === on) return false;
  await b.click();
  return true;
};

CASES.push({
  name: "a machine shared",
  url: "#computer",
  ready: (p) => machineRow(p, facts.alias).waitFor(),
  lose: computerPost("share"),
  press: (p) => machineRow(p, facts.alias).locator(".machine-share").click(),
  again: (p) => tickAgain(facts.alias, ".machine-share", true)(p),
  stored: computer,
  once: (s) => Boolean(s.machines[facts.alias]),
  fine: [],
});

CASES.push({
  name: "a machine unshared",
  url: "#computer",
  ready: (p) => machineRow(p, "old-box").waitFor(),
  lose: computerPost("share"),
  press: (p) => machineRow(p, "old-box").locator(".machine-share").click(),
  again: (p) => tickAgain("old-box", ".machine-share", false)(p),
  stored: computer,
  once: (s) => !s.machines["old-box"] && Boolean(s.machines[facts.newHostAlias]),
  fine: [],
});

CASES.push({
  name: "a machine marked production",
  url: "#computer",
  ready: (p) => machineRow(p, "spare-box").waitFor(),
  lose: computerPost("production"),
  press: (p) => machineRow(p, "spare-box").locator(".machine-prod").click(),
  again: tickAgain("spare-box", ".machine-prod", true),
  stored: async () => (await (await fetch(program.deskURL.replace(/\/desk\/$/, "") + "/api/computer")).json()).production,
  once: (s) => s.includes("spare-box"),
  fine: [],
});

CASES.push({
  name: "an always-allow rule forgotten",
  url: "#computer",
  ready: (p) => p.locator(".machines-always li button").waitFor(),
  lose: computerPost("forget_always"),
  press: (p) => p.locator(".machines-always li button").click(),
  async again(p) {
    if (!(await p.locator(".machines-always li button").count())) return false;
    await this.press(p);
    return true;
  },
  stored: computer,
  once: (s) => Object.keys(s.always).length === 0,
  fine: [],
});

// ---------- a machine's services ----------

const srvCard = (p, id) => p.locator(`.srv-card[data-id="${id}"]`);
const deployments = async () => (await deskOp(program, "servers", { op: "list" })).deployments;
const servers = (op) => ["**/api/apps/servers", (b) => b.op === op];
async function cardMenu(p, id, item) {
  await srvCard(p, id).locator(".srv-more").click();
  await p.locator(".desk-menu-item", { hasText: item }).click();
}

CASES.push({
  name: "a service added",
  url: "#services",
  ready: (p) => p.locator("#srv-add").waitFor(),
  lose: servers("register"),
  async press(p) {
    await p.locator("#srv-add").click();
    await p.locator("#desk-dlg[open] .srv-f-app").waitFor();
    await p.locator('#desk-dlg input[data-field="machine"]').fill(facts.alias);
    await p.locator('#desk-dlg input[data-field="dir"]').fill("~/notes-added");
    await p.locator("#desk-dlg button.primary").click();
  },
  async again(p) {
    if (!(await p.locator("#desk-dlg[open] .srv-f-app").count())) return false;
    await p.locator("#desk-dlg button.primary").click();
    return true;
  },
  stored: deployments,
  once: (s) => s.filter((d) => d.dir === "~/notes-added").length === 1,
  fine: [],
});

CASES.push({
  name: "a service forgotten",
  url: "#services",
  ready: (p) => srvCard(p, DEPLOYED.forget).waitFor(),
  lose: servers("forget"),
  async press(p) {
    await cardMenu(p, DEPLOYED.forget, "Forget it…");
    await p.locator('#ask[open] button[value="yes"]').click();
  },
  async again(p) {
    if (!(await srvCard(p, DEPLOYED.forget).count())) return false;
    await this.press(p);
    return true;
  },
  stored: deployments,
  once: (s) => !s.some((d) => d.id === DEPLOYED.forget) && s.some((d) => d.id === DEPLOYED.remove),
  fine: [],
});

CASES.push({
  name: "a service removed from its machine",
  url: "#services",
  ready: (p) => srvCard(p, DEPLOYED.remove).waitFor(),
  lose: servers("remove"),
  async press(p) {
    await cardMenu(p, DEPLOYED.remove, "Remove it…");
    await p.locator('#ask[open] button[value="yes"]').click();
  },
  async again(p) {
    if (!(await srvCard(p, DEPLOYED.remove).count())) return false;
    await this.press(p);
    return true;
  },
  stored: deployments,
  once: (s) => !s.some((d) => d.id === DEPLOYED.remove) && s.some((d) => d.id === DEPLOYED.alerts),
  fine: [/^Removed/],
});

CASES.push({
  name: "a deploy over files changed there, said yes to",
  url: "#services",
  ready: (p) => srvCard(p, DEPLOYED.deploy).waitFor(),
  lose: ["**/api/apps/servers", (b) => b.op === "deploy" && b.force === true],
  async press(p) {
    await srvCard(p, DEPLOYED.deploy).locator(".srv-deploy").click();
    await p.locator('#ask[open] button[value="yes"]').click();
  },
  async again(p) {
    await srvCard(p, DEPLOYED.deploy).locator(".srv-deploy").click();
    return true;
  },
  stored: async () => (await deskOp(program, "servers", { op: "history", id: DEPLOYED.deploy })).history,
  // The deploy before the test's, and the one said yes to.
  once: (h) => h.filter((e) => e.op === "deploy" && e.ok).length === 2,
  fine: [],
});

CASES.push({
  name: "a deploy, pressed again after another card's deploy",
  url: "#services",
  ready: (p) => srvCard(p, DEPLOYED.first).waitFor(),
  lose: ["**/api/apps/servers", (b) => b.op === "deploy" && b.id === DEPLOYED.first],
  press: (p) => srvCard(p, DEPLOYED.first).locator(".srv-deploy").click(),
  async again(p, quiet) {
    await srvCard(p, DEPLOYED.other).locator(".srv-deploy").click();
    await quiet();
    await srvCard(p, DEPLOYED.first).locator(".srv-deploy").click();
    return true;
  },
  stored: async () => (await deskOp(program, "servers", { op: "history", id: DEPLOYED.first })).history,
  once: (h) => h.filter((e) => e.op === "deploy" && e.ok).length === 1,
  fine: [],
});

// ---------- alerts ----------

CASES.push({
  name: "a service's alerts turned off",
  url: "#services",
  ready: (p) => srvCard(p, DEPLOYED.alerts).waitFor(),
  lose: servers("alerts"),
  press: (p) => cardMenu(p, DEPLOYED.alerts, "Turn phone alerts off"),
  async again(p) {
    await srvCard(p, DEPLOYED.alerts).locator(".srv-more").click();
    const item = p.locator(".desk-menu-item", { hasText: "Turn phone alerts off" });
    if (!(await item.count())) {
      await p.keyboard.press("Escape");
      return false;
    }
    await item.click();
    return true;
  },
  stored: deployments,
  once: (s) => s.find((d) => d.id === DEPLOYED.alerts)?.alerts?.off === true,
  fine: [],
});

// ---------- plans ----------

// A plan for the shared new host, proposed as the tab opens.
let planID = "";
CASES.push({
  name: "a plan allowed",
  async url() {
    const plan = await proposePlan(program, await hubToken(program), {
      title: "Count the files",
      steps: [{ on: facts.newHostAlias, command: "echo counted >> \"$HOME/lost-plan-runs\"", why: "count them" }],
    });
    assert.equal(plan.ok, true, JSON.stringify(plan));
    planID = plan.id;
    return "../plan?id=" + encodeURIComponent(plan.id);
  },
  ready: (p) => p.locator("button[data-answer=allow]").waitFor(),
  lose: ["**/api/plans/*", (b) => b.answer === "allow"],
  press: (p) => p.locator("button[data-answer=allow]").click(),
  async again(p) {
    await p.waitForFunction(() => ["Done", "Stopped at an error", "Waiting for your answer"].includes(document.querySelector("#status")?.textContent));
    const allow = p.locator("button[data-answer=allow]");
    if (!(await allow.count())) return false;
    await allow.click();
    await p.waitForFunction(() => document.querySelector("#status")?.textContent === "Done");
    return true;
  },
  async stored() {
    for (let i = 0; i < 600; i++) {
      const r = await fetch(program.deskURL.replace(/\/desk\/$/, "") + "/api/plans/" + encodeURIComponent(planID));
      const p = await r.json();
      if (p.status !== "running") break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return readFile(path.join(facts.remoteHome, "lost-plan-runs"), "utf8").catch(() => "");
  },
  once: (s) => s === "counted\n",
  fine: [],
});

// ---------- the runs ----------

describe("lost answers", { timeout: 240000 }, () => {
  for (const c of CASES) test(c.name, () => lostThenAgain(browser, program, c));
});
