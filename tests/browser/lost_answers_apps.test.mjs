// The desk's acts on apps and components whose answer is lost on the way,
// pressed again by a person in a hurry: an app's name and link changed, a
// look chosen on the app and a guessed setting written into it, an earlier
// build chat removed and brought back, a component made and pinned. What the page says
// then must be true, and the same press again leaves the act made once; and
// a reading of the earlier chats that a later one overtook is not drawn.
// Debian's chromium against the real program.
import { after, before, describe, test } from "node:test";
import { execFileSync } from "node:child_process";
import assert from "node:assert/strict";
import path from "node:path";
import { mkdir, readdir, readFile, writeFile } from "node:fs/promises";

import { deskAndApps, holdAsk, launchBrowser } from "./support/browser.mjs";
import { againInTheDialog, lostThenAgain } from "./support/lost.mjs";
import { deskOp, startProgram } from "./support/program.mjs";

let program;
let browser;

const APP = (name) => ({ "plugin.json": JSON.stringify({ name }), "index.html": "<p>" + name + "</p>" });

// A page with a head, where a look chosen on the app is written.
const SHOP = {
  "plugin.json": JSON.stringify({ name: "Shop", entry: "index.html", permissions: [] }),
  "index.html": "<!doctype html><html><head><title>Shop</title></head><body><h1 id=\"shop\">Shop</h1></body></html>\n",
};
const CALM = "body { background: #eef6f0; }";
// A page whose settings object a guess of the agent's names.
const TILL = {
  "plugin.json": JSON.stringify({ name: "Till", entry: "index.html", permissions: [] }),
  "index.html": "<!doctype html><html><head><script src=\"settings.js\"></script></head><body><p id=\"total\">12.00</p></body></html>\n",
  "settings.js": "const DEFAULTS = { taxRate: 0.08 };\n",
};
// The stand-in agent's build turns: looks to choose from, then a guess
// that names a setting.
const LOOKS = { steps: [{ tool: "options", input: { question: "Which look?", options: [{ label: "Calm", css: CALM }, { label: "Bold", css: "h1 { font-size: 48px; }" }] } }, { text: "Pick one." }] };
const GUESS = { steps: [{ tool: "note_assumptions", input: { items: [{ note: "Tax is 8%", setting: "taxRate", selector: "#total" }] } }, { text: "Done." }] };

before(async () => {
  program = await startProgram({
    apps: { notes: APP("Notes"), diary: APP("Diary"), recipes: APP("Recipes"), shop: SHOP, letters: APP("Letters"), postcards: APP("Postcards"), cards: APP("Cards"), memos: APP("Memos"), drafts: APP("Drafts"), till: TILL, jots: APP("Jots") },
    agent: { scenario: { runs: [LOOKS, GUESS] } },
    asTest: true,
  });
  browser = await launchBrowser();
  await deskAndApps(browser.context, program.deskPort);
  await deskOp(program, "components", { op: "new_library", name: "Tools" });
  await deskOp(program, "components", { op: "new_component", lib: "tools", name: "Clock face", about: "Draws a clock" });
  // A library's repository to clone.
  const git = (...args) => execFileSync("git", args, { cwd: program.dir, stdio: "pipe" });
  git("init", "-q", "-b", "main", "clocks");
  execFileSync("sh", ["-c", "printf '{\"name\":\"Clocks\"}' > clocks/tessary-library.json"], { cwd: program.dir });
  git("-C", "clocks", "add", ".");
  git("-C", "clocks", "-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-q", "-m", "first");
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const CASES = [];

// ---------- an app's name and link ----------

const listed = async () => (await (await fetch(program.deskURL.replace(/\/desk\/$/, "") + "/api/plugins")).json()).plugins;
const appShown = (id, name) => (p) => p.locator("#appbar-name", { hasText: name }).waitFor();
const appLinked = async () => (await listed()).map((a) => ({ id: a.id, name: a.name }));

async function relink(p, name, link) {
  await p.locator("#appbar-link").click();
  await p.locator("#link-dialog #link-name").fill(name);
  await p.locator("#link-dialog #link-id").fill(link);
  await p.locator("#link-dialog #link-save").click();
}

// Save again while the dialog stays open.
async function saveAgain(p) {
  if (!(await p.locator("#link-dialog[open]").count())) return false;
  await p.locator("#link-dialog #link-save").click();
  return true;
}

// Moved once: the new link listed under the new name, the old one gone.
const movedOnce = (from, to, name) => (s) =>
  s.filter((a) => a.id === to && a.name === name).length === 1 && !s.some((a) => a.id === from);

CASES.push({
  name: "an app's name and link changed",
  url: "#app/notes",
  ready: appShown("notes", "Notes"),
  lose: ["**/api/apps/rename", (b) => b.check === false],
  press: (p) => relink(p, "Notebook", "notebook"),
  again: saveAgain,
  stored: appLinked,
  once: movedOnce("notes", "notebook", "Notebook"),
  fine: [/^Notebook is now at /],
});

// The look the page takes after the lost change (the app list) fails too.
CASES.push({
  name: "an app's name and link changed, the look after the lost answer failing too",
  url: "#app/diary",
  ready: appShown("diary", "Diary"),
  lose: ["**/api/apps/rename", (b) => b.check === false],
  async press(p) {
    let failed = false;
    await p.route("**/api/plugins", (route) => {
      if (failed || route.request().method() !== "GET") return route.fallback();
      failed = true;
      return route.abort("internetdisconnected");
    });
    await relink(p, "Journal", "journal");
  },
  again: saveAgain,
  stored: appLinked,
  once: movedOnce("diary", "journal", "Journal"),
  fine: [/^Journal is now at /],
});

CASES.push({
  name: "an app's name changed",
  url: "#app/recipes",
  ready: appShown("recipes", "Recipes"),
  lose: ["**/api/apps/rename", (b) => b.check === false],
  press: (p) => relink(p, "Cookbook", "recipes"),
  again: saveAgain,
  stored: appLinked,
  once: movedOnce("", "recipes", "Cookbook"),
  fine: [/^Cookbook is now at /],
});

// ---------- a look chosen on the app ----------

const looksOf = (p) => p.locator('.build-entry[data-role="options"] .onapp-tile');
// How often the look is in the app's page.
const calmIn = async () => (await readFile(path.join(program.appsDir, "shop", "index.html"), "utf8")).split(CALM).length - 1;

CASES.push({
  name: "a look used on an app",
  url: "#app/shop",
  async ready(p) {
    await p.frameLocator('iframe.app-frame[data-app="shop"]').locator("#shop").waitFor();
    await p.locator("#appbar-build").click();
    await p.locator("#build-prompt").fill("a calmer look");
    await p.locator("#build-send").click();
    await p.locator('.build-entry[data-role="note"]', { hasText: "Done: the app is open." }).waitFor({ timeout: 90000 });
    await looksOf(p).nth(0).locator(".onapp-use").waitFor();
  },
  lose: ["**/api/apps/code", (b) => b.op === "save"],
  press: (p) => looksOf(p).nth(0).locator(".onapp-use").click(),
  async again(p) {
    const use = looksOf(p).nth(0).locator(".onapp-use");
    if (!(await use.count())) return false;
    await use.click();
    return true;
  },
  stored: calmIn,
  once: (n) => n === 1,
  fine: [/^Look used: Calm/],
});

const tillSettings = () => readFile(path.join(program.appsDir, "till", "settings.js"), "utf8");
const guessCard = (p) => p.locator('.build-entry[data-role="assumed"] .onapp-card').nth(0);

CASES.push({
  name: "a guessed setting changed on the app",
  url: "#app/till",
  async ready(p) {
    await p.frameLocator('iframe.app-frame[data-app="till"]').locator("#total").waitFor();
    await p.locator("#appbar-build").click();
    await p.locator("#build-prompt").fill("what did you assume?");
    await p.locator("#build-send").click();
    await p.locator('.build-entry[data-role="note"]', { hasText: "Done: the app is open." }).waitFor({ timeout: 90000 });
    await guessCard(p).locator("input").waitFor();
  },
  lose: ["**/api/apps/code", (b) => b.op === "save"],
  async press(p) {
    await guessCard(p).locator("input").fill("0.1");
    await guessCard(p).locator("button", { hasText: "Save" }).click();
  },
  async again(p) {
    const save = guessCard(p).locator("button", { hasText: "Save" });
    if (!(await save.count())) return false;
    await save.click();
    return true;
  },
  stored: tillSettings,
  once: (text) => text === "const DEFAULTS = { taxRate: 0.1 };\n",
  fine: [/^Changed by hand: /],
});

// ---------- an earlier build chat removed and brought back ----------

const EARLIER = "20250101T080000.000";
const chatsOf = (id) => path.join(program.data, "desk-apps-history", id, "build-chats");
const chatRow = (p) => p.locator(`#build-chats .build-chat[data-at="${EARLIER}"]`);

async function earlierChatListed(p, id) {
  await mkdir(chatsOf(id), { recursive: true });
  await writeFile(path.join(chatsOf(id), EARLIER + ".json"), JSON.stringify([{ role: "user", text: "the first ask" }]));
  await p.frameLocator(`iframe.app-frame[data-app="${id}"]`).locator("p").waitFor();
  await p.locator("#appbar-build").click();
  await p.locator("#build-history-button").click();
  await chatRow(p).locator(".build-chat-remove").waitFor();
}

// The button of the row, pressed again while the row still offers it.
const againOn = (button) => async (p) => {
  const b = chatRow(p).locator(button);
  if (!(await b.count())) return false;
  await b.click();
  return true;
};
const chatFiles = async (id) => (await readdir(chatsOf(id))).filter((n) => n.startsWith(EARLIER)).sort();

CASES.push({
  name: "an earlier build chat removed",
  url: "#app/letters",
  ready: (p) => earlierChatListed(p, "letters"),
  lose: ["**/api/apps/chat", (b) => b.op === "delete"],
  press: (p) => chatRow(p).locator(".build-chat-remove").click(),
  again: againOn(".build-chat-remove"),
  stored: () => chatFiles("letters"),
  once: (s) => s.length === 1 && s[0] === EARLIER + ".json.gone",
  fine: [],
});

CASES.push({
  name: "an earlier build chat brought back",
  url: "#app/postcards",
  async ready(p) {
    await earlierChatListed(p, "postcards");
    await chatRow(p).locator(".build-chat-remove").click();
    await chatRow(p).locator(".build-chat-undelete").waitFor();
  },
  lose: ["**/api/apps/chat", (b) => b.op === "undelete"],
  press: (p) => chatRow(p).locator(".build-chat-undelete").click(),
  again: againOn(".build-chat-undelete"),
  stored: () => chatFiles("postcards"),
  once: (s) => s.length === 1 && s[0] === EARLIER + ".json",
  fine: [],
});

// ---------- components ----------

const libRow = (p, id) => p.locator(`.comps-lib[data-lib="${id}"]`);
const compsOf = async (lib) => {
  const a = await deskOp(program, "components", { op: "list" });
  return (a.libraries.find((l) => l.id === lib)?.components || []).map((c) => ({ id: c.id, name: c.name }));
};

CASES.push({
  name: "a component made",
  url: "#components",
  said: ".comps-error",
  ready: (p) => libRow(p, "tools").locator(".comps-new-comp").waitFor(),
  lose: ["**/api/apps/components", (b) => b.op === "new_component"],
  async press(p) {
    await libRow(p, "tools").locator(".comps-new-comp").click();
    await p.locator("#desk-dlg input[name=name]").fill("Date parser");
    await p.locator("#desk-dlg input[name=about]").fill("Reads dates");
    await p.locator("#desk-dlg button.primary").click();
  },
  again: againInTheDialog,
  stored: () => compsOf("tools"),
  once: (s) => s.filter((c) => c.name === "Date parser").length === 1,
  fine: [/^The component date_parser is made\.$/],
});

CASES.push({
  name: "a component pinned into an app",
  url: "#components",
  said: ".comps-error",
  ready: (p) => p.locator('.comps-comp[data-comp="clock_face"] .comps-use').waitFor(),
  lose: ["**/api/apps/components", (b) => b.op === "use"],
  async press(p) {
    await p.locator('.comps-comp[data-comp="clock_face"] .comps-use').click();
    await p.locator("#desk-dlg select.comps-use-app").selectOption("jots");
    await p.locator("#desk-dlg button.primary").click();
  },
  again: againInTheDialog,
  // One version of the app kept: the pin was made once.
  stored: async () => (await deskOp(program, "versions", { id: "jots" })).versions.length,
  once: (n) => n === 1,
  fine: [/^jots now uses version 0\.1\.0\.$/],
});

CASES.push({
  name: "a library made",
  url: "#components",
  said: ".comps-error",
  ready: (p) => p.locator(".comps-new-library").waitFor(),
  lose: ["**/api/apps/components", (b) => b.op === "new_library"],
  async press(p) {
    await p.locator(".comps-new-library").click();
    await p.locator("#desk-dlg input[name=name]").fill("Parsers");
    await p.locator("#desk-dlg button.primary").click();
  },
  again: againInTheDialog,
  stored: async () => (await deskOp(program, "components", { op: "list" })).libraries.map((l) => l.id),
  once: (s) => s.filter((id) => id.startsWith("parsers")).length === 1,
  fine: [/^The library parsers is made\.$/],
});

CASES.push({
  name: "a library cloned",
  url: "#components",
  said: ".comps-error",
  ready: (p) => p.locator(".comps-clone").waitFor(),
  lose: ["**/api/apps/folder_git", (b) => b.op === "clone_lib"],
  async press(p) {
    await p.locator(".comps-clone").click();
    await p.locator("#desk-dlg input[name=url]").fill("file://" + path.join(program.dir, "clocks"));
    await p.locator("#desk-dlg input[name=dir]").fill(path.join(program.dir, "libs", "clocks"));
    await p.locator("#desk-dlg button.primary").click();
  },
  again: againInTheDialog,
  stored: async () => (await deskOp(program, "components", { op: "list" })).libraries.map((l) => l.id),
  once: (s) => s.filter((id) => id.startsWith("clocks")).length === 1,
  fine: [/^Cloned as the library clocks\.$/],
});

describe("lost answers: apps and components", { timeout: 240000 }, () => {
  for (const c of CASES) test(c.name, () => lostThenAgain(browser, program, c));
});

test("a Bring back cut before it reached the program keeps its row, and pressed again brings the chat back", { timeout: 120000 }, async () => {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(30000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack || e)));
  await page.goto(program.deskURL + "#app/cards");
  await earlierChatListed(page, "cards");
  await chatRow(page).locator(".build-chat-remove").click();
  let cut = false;
  await page.route("**/api/apps/chat", (route) => {
    if (cut || !/"op":"undelete"/.test(route.request().postData() || "")) return route.fallback();
    cut = true;
    return route.abort("internetdisconnected");
  });
  await chatRow(page).locator(".build-chat-undelete").click();
  await page.locator(".toast", { hasText: "may have been done" }).waitFor();
  assert.deepEqual(await chatFiles("cards"), [EARLIER + ".json.gone"]);
  await chatRow(page).locator(".build-chat-undelete").click();
  await chatRow(page).locator(".build-chat-open", { hasText: "the first ask" }).waitFor();
  assert.deepEqual(await chatFiles("cards"), [EARLIER + ".json"]);
  assert.deepEqual(errors, []);
  await page.close();
});

// A reading of the earlier chats overtaken by a later one (the search
// typed meanwhile) is not drawn over the later one's list.
test("the earlier chats read before a search typed meanwhile are not drawn over the search's", { timeout: 120000 }, async () => {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(30000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack || e)));
  await mkdir(chatsOf("memos"), { recursive: true });
  await writeFile(path.join(chatsOf("memos"), "20250101T080000.000.json"), JSON.stringify([{ role: "user", text: "about apples" }]));
  await writeFile(path.join(chatsOf("memos"), "20250102T080000.000.json"), JSON.stringify([{ role: "user", text: "about pears" }]));
  let letGo;
  const held = new Promise((resolve) => (letGo = resolve));
  let holding;
  const holds = new Promise((resolve) => (holding = resolve));
  await page.route("**/api/apps/chat", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.op !== "history" || body.q !== "") return route.fallback();
    holding();
    await held;
    return route.fallback();
  });
  await page.goto(program.deskURL + "#app/memos");
  await page.frameLocator('iframe.app-frame[data-app="memos"]').locator("p").waitFor();
  await page.locator("#appbar-build").click();
  await page.locator("#build-history-button").click();
  await holds;
  await page.locator("#build-search").fill("pears");
  await page.locator("#build-chats .build-chat .build-chat-found", { hasText: "pears" }).waitFor();
  const late = page.waitForResponse((r) => r.url().endsWith("/api/apps/chat") && /"q":""/.test(r.request().postData() || ""));
  letGo();
  await late;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await page.locator("#build-chats .build-chat-open").allTextContents(), ["about pears"]);
  assert.deepEqual(errors, []);
  await page.close();
});

// The earlier chats drawn again (a search typed) while a Remove is on its
// way: the row drawn anew follows that Remove instead of offering it again,
// and shows its outcome; once brought back, the chat is offered as any.
test("an earlier chat whose Remove is on its way when the list is drawn again is removed once, and shown removed", { timeout: 120000 }, async () => {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(30000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack || e)));
  await page.goto(program.deskURL + "#app/drafts");
  await earlierChatListed(page, "drafts");
  const removing = await holdAsk(page, "**/api/apps/chat", (r) => JSON.parse(r.postData() || "{}").op === "delete");
  await chatRow(page).locator(".build-chat-remove").click();
  await removing.held;
  const searched = page.waitForResponse((r) => r.url().endsWith("/api/apps/chat") && /"q":"first"/.test(r.request().postData() || ""));
  await page.locator("#build-search").fill("first");
  await searched;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await chatRow(page).locator(".build-chat-found").waitFor();
  assert.equal(await chatRow(page).locator(".build-chat-remove:not([disabled])").count(), 0, "the row drawn again offered Remove while its Remove was on its way");
  await removing.release();
  await chatRow(page).locator(".build-chat-undelete").waitFor();
  assert.deepEqual(await chatFiles("drafts"), [EARLIER + ".json.gone"]);
  await chatRow(page).locator(".build-chat-undelete").click();
  await chatRow(page).locator(".build-chat-remove:not([disabled])").waitFor();
  assert.deepEqual(await chatFiles("drafts"), [EARLIER + ".json"]);
  // Brought back, it is removed as any chat is.
  await chatRow(page).locator(".build-chat-remove").click();
  await chatRow(page).locator(".build-chat-undelete").waitFor();
  assert.deepEqual(await chatFiles("drafts"), [EARLIER + ".json.gone"]);
  assert.deepEqual(errors, []);
  await page.close();
});
