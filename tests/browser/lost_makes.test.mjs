// The desk's acts that make something new whose answer is lost on the way,
// pressed again by a person in a hurry: a research project started, a
// discussion's first ask, a research topic's discussion, an app copied into
// a folder space, a new branch. The request reaches
// the program and it makes the thing; the page never hears so. The same
// press again leaves one of it. Debian's chromium against the real program
// and the stand-in agent.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, readFile, readdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { launchBrowser } from "./support/browser.mjs";
import { lostThenAgain } from "./support/lost.mjs";
import { deskOp, storeSpaces } from "./support/program.mjs";
import { startNotes } from "./support/notes_chat.mjs";

let program;
let browser;

const SPACES = [
  { id: "work", name: "Work", icon: "🛠", groups: [{ id: "g1", name: "Tools", ids: ["notes"] }] },
  { id: "lab", name: "Bird study", icon: "🔬", groups: [{ id: "g2", ids: [] }], research: true, view: "research" },
  { id: "demo", kind: "own", name: "Demo", groups: [{ id: "g3", ids: [] }] },
];
const git = (dir, ...args) => execFileSync("git", ["-C", dir, ...args], { encoding: "utf8", stdio: "pipe" });

before(async () => {
  program = await startNotes({ steps: [{ text: "Hello." }] });
  await storeSpaces(program, "work", SPACES);
  // The demo space's code folder: a repository with one commit.
  const shop = path.join(program.dir, "shop");
  await mkdir(shop, { recursive: true });
  await writeFile(path.join(shop, "a.txt"), "one\n");
  git(shop, "init", "-q", "-b", "main");
  git(shop, "add", ".");
  git(shop, "-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-q", "-m", "first");
  // A space kept in a folder, to copy apps into.
  await mkdir(path.join(program.dir, "projects", "Yard"), { recursive: true });
  const yard = await deskOp(program, "folders", { op: "open", dir: path.join(program.dir, "projects", "Yard") });
  assert.equal(yard.space, "yard", JSON.stringify(yard));
  await mkdir(path.join(program.data, "desk-spaces", "demo"), { recursive: true });
  await writeFile(path.join(program.data, "desk-spaces", "demo", "code.json"), JSON.stringify({ machine: "", path: shop, commands: [] }));
  const led = await deskOp(program, "research", { op: "lead_add", space: "lab", lead: { text: "Do the finches come back?" } });
  assert.equal(led.ok, true, JSON.stringify(led));
  const owls = await deskOp(program, "research", { op: "lead_add", space: "lab", lead: { text: "Where do the owls sleep?" } });
  assert.equal(owls.ok, true, JSON.stringify(owls));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const CASES = [];
const spaces = async () => JSON.parse(await readFile(path.join(program.data, "desk_prefs.json"), "utf8"))["desk:spaces"].spaces;
const threadsOf = async (id) => (await deskOp(program, "threads", { id })).threads;

// ---------- research ----------

const startForm = (p) => p.locator(".research form.rs-new");

async function startProject(p, name) {
  await startForm(p).locator(".rs-new-name").fill(name);
  await startForm(p).locator("button[type=submit]").click();
}

// Started again while the page still offers the form (it went to the
// project's page when it knew the start landed), twice at most: the first
// may meet the network still gone.
const startAgain = (name) => async (p, quiet) => {
  const offered = async () => (await startForm(p).count()) > 0 && (await startForm(p).isVisible());
  if (!(await offered())) return false;
  await startProject(p, name);
  await quiet();
  if (await offered()) await startProject(p, name);
  return true;
};

for (const [name, stillDown] of [["Moth counts", null], ["Frog calls", (b) => !b.set]]) {
  CASES.push({
    name: "a research project started" + (stillDown ? ", the look after the lost answer failing too" : ""),
    url: "#research",
    ready: (p) => startForm(p).waitFor(),
    lose: ["**/api/apps/prefs", (b) => Boolean(b.set && b.set["desk:spaces"])],
    stillDown,
    press: (p) => startProject(p, name),
    again: startAgain(name),
    stored: spaces,
    once: (s) => s.filter((x) => x.name === name).length === 1,
    fine: [],
  });
}

// The thread made, or the topic told of it: either answer lost.
for (const [topic, lose] of [
  ["Do the finches come back?", ["**/api/apps/threads", (b) => b.new === true]],
  ["Where do the owls sleep?", ["**/api/apps/research", (b) => b.op === "lead_set"]],
]) {
  CASES.push({
    name: "a research topic's discussion" + (lose[0].endsWith("research") ? ", the topic's answer lost" : ""),
    url: "#research/lab",
    async ready(p) {
      await p.locator(".rs-topic-list button", { hasText: topic }).click();
      await p.locator(".rs-topic-shown", { hasText: topic }).waitFor();
    },
    lose,
    press: (p) => p.locator(".rs-topic-discuss").click(),
    async again(p) {
      // Pressed again while the research page stands (the discussion did not open).
      if (!(await p.locator(".rs-topic-discuss").isVisible())) return false;
      await p.locator(".rs-topic-discuss").click();
      await p.locator("#discuss").waitFor();
      return true;
    },
    stored: () => threadsOf("space:lab"),
    once: (s) => s.filter((x) => x.title === topic).length === 1,
    fine: [],
  });
}

// ---------- spaces ----------

CASES.push({
  name: "an app copied into a folder space",
  url: "#space/yard",
  said: ".sto-said",
  ready: (p) => p.waitForFunction(() => document.querySelector("#space-pick")?.value === "yard"),
  lose: ["**/api/apps/to_folder", () => true],
  async press(p) {
    await p.locator("#space-menu").click();
    await p.locator(".space-menu-pop .smenu-to-folder").click();
    await p.locator(".space-dlg .sto-app").selectOption("notes");
    await p.locator(".space-dlg .sto-copy").click();
  },
  async again(p) {
    const copy = p.locator(".space-dlg[open] .sto-copy");
    if (!(await copy.count())) return false;
    await copy.click();
    return true;
  },
  stored: () => readdir(path.join(program.dir, "projects", "Yard", "apps")),
  once: (s) => s.length === 1,
  fine: [/^A copy of Notes is in the folder/],
});

// ---------- code ----------

CASES.push({
  name: "a new branch",
  url: "#space/demo",
  said: ".cp-error, .cp-said",
  async ready(p) {
    await p.waitForFunction(() => document.querySelector("#space-pick")?.value === "demo");
    await p.locator("#space-codepanel-button").click();
    await p.locator('#space-codepanel .cp-tab[data-tab="changes"]').click();
    await p.locator("#space-codepanel .cp-branch-new").waitFor();
  },
  lose: ["**/api/apps/project", (b) => b.op === "branch"],
  async press(p) {
    await p.locator("#space-codepanel .cp-branch-new").click();
    await p.locator("#desk-dlg .cp-branch-name").fill("feature/y");
    await p.locator("#desk-dlg .cp-branch-go").click();
  },
  async again(p) {
    const go = p.locator("#desk-dlg[open] .cp-branch-go");
    if (!(await go.count())) return false;
    await go.click();
    return true;
  },
  stored: async () => git(path.join(program.dir, "shop"), "branch", "--show-current").trim(),
  once: (s) => s === "feature/y",
  fine: [],
});

// ---------- discussions ----------

CASES.push({
  name: "a discussion's first ask",
  url: "#app/notes",
  async ready(p) {
    await p.locator('iframe.app-frame[data-app="notes"]').waitFor();
    await p.locator("#appbar-discuss").click();
    await p.locator("#discuss .discuss-form textarea").waitFor();
  },
  lose: ["**/api/apps/threads", (b) => b.new === true],
  async press(p) {
    await p.locator("#discuss .discuss-form textarea").fill("how many notes are there?");
    await p.locator("#discuss .discuss-send").click();
  },
  async again(p, quiet) {
    // Sent again while the ask is not shown asked.
    if (await p.locator('#discuss .discuss-entry[data-role="user"]').count()) return false;
    const words = p.locator("#discuss .discuss-form textarea");
    if (!(await words.inputValue())) await words.fill("how many notes are there?");
    await p.locator("#discuss .discuss-send").click();
    await p.locator('#discuss .discuss-entry[data-role="ai"]', { hasText: "Hello." }).waitFor();
    await quiet();
    return true;
  },
  stored: () => threadsOf("notes"),
  once: (s) => s.length === 1,
  fine: [],
});

describe("lost answers: acts that make something new", { timeout: 300000 }, () => {
  for (const c of CASES) test(c.name, () => lostThenAgain(browser, program, c));
});
