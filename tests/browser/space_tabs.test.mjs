// A space's Agent tab, its Discuss panel as the picker switches spaces, and
// the picker of a fresh desk, in Debian's chromium against the real program
// with the stand-in agent as Claude Code. Screenshots are kept under
// build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { deskOp, startProgram } from "./support/program.mjs";

const SPACES = {
  v: 1,
  current: "house",
  spaces: [
    { id: "house", kind: "own", name: "Household", icon: "🏡", groups: [] },
    { id: "work", kind: "own", name: "Work", icon: "🛠", groups: [] },
  ],
};

let program;
let browser;
let dir;
let scenarioFile;

before(async () => {
  program = await startProgram({ agent: { scenario: { steps: [{ text: "Hello from the Agent." }] }, file: true } });
  ({ dir, scenarioFile } = program);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// The spaces as the tests want them, on the revision stored now.
async function setSpaces() {
  const now = await deskOp(program, "prefs", {});
  const a = await deskOp(program, "prefs", { set: { "desk:spaces": SPACES }, base: { "desk:spaces": Number(now.prefs["desk:spaces:rev"]) || 0 } });
  assert.equal(a.ok, true, JSON.stringify(a));
}

async function newPage() {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(60000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  return { page, errors };
}

const options = (page) => page.locator("#space-pick option").evaluateAll((os) => os.map((o) => [o.value, o.textContent]));

async function pick(page, id) {
  await page.locator("#space-pick").selectOption(id);
  await page.waitForFunction((id) => location.hash === "#space/" + id && document.querySelector("#space-pick").value === id, id);
}

// Runs first: no space is stored yet.
test("a fresh desk's picker shows the home space it draws", async () => {
  const { page, errors } = await newPage();
  await page.goto(program.deskURL + "#space");
  await page.waitForFunction(() => document.querySelectorAll("#space-pick option").length > 0);
  assert.deepEqual(await options(page), [["mine", "🏠 My apps"]]);
  assert.equal(await page.locator("#space-pick").inputValue(), "mine");
  const stored = JSON.parse(await readFile(path.join(program.data, "desk_prefs.json"), "utf8").catch(() => "{}"));
  assert.equal(stored["desk:spaces"], undefined, "showing the home space stores nothing");
  assert.deepEqual(errors, []);
  await page.close();
});

test("each space's Agent tab is headed with its name and keeps its own chat", async () => {
  await setSpaces();
  const { page, errors } = await newPage();
  const sent = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/apps/agent")) sent.push(JSON.parse(r.postData() || "{}").space);
  });
  await page.goto(program.deskURL + "#space/house");
  await page.waitForFunction(() => document.querySelector("#space-pick")?.value === "house");
  const pane = page.locator("#space-agent");
  await page.locator('#space-tabs [data-pane="agent"]').click();
  const heads = async () => [await pane.locator(".agent-head").textContent(), await pane.locator(".agent-intro").textContent()];
  await pane.locator(".agent-head", { hasText: "Household" }).waitFor();
  assert.deepEqual(await heads(), ["Agent of Household",
    "Your own coding agent, with all of its tools, for the space Household. Say what should be done."]);
  assert.equal(await page.locator("#space-canvas").isHidden(), true);
  await pane.locator(".agent-prompt").fill("what is here?");
  await pane.locator(".agent-send").click();
  await pane.locator('.build-entry[data-role="ai"]', { hasText: "Hello from the Agent." }).waitFor();
  await page.waitForFunction(() => !document.querySelector("#space-agent .agent-send").disabled);
  await keepScreenshot(page, "space-agent-tab");

  // Another space on the same tab: its own Agent, with an empty chat.
  await pick(page, "work");
  await pane.locator(".agent-head", { hasText: "Work" }).waitFor();
  assert.deepEqual(await heads(), ["Agent of Work",
    "Your own coding agent, with all of its tools, for the space Work. Say what should be done."]);
  await page.waitForFunction(() => document.querySelectorAll("#space-agent .build-entry").length === 0);
  assert.deepEqual(sent, ["house"]);

  // The Agent page of a space names it too; the computer's keeps its own words.
  const cases = [
    { name: "a space's", hash: "#agent/house", head: "Agent of Household", entries: 2 },
    { name: "the computer's", hash: "#agent", head: "Agent", intro: "Your own coding agent, with all of its tools, on this computer. Say what should be done.", entries: 0 },
  ];
  for (const c of cases) {
    await page.goto(program.deskURL + c.hash);
    const view = page.locator("#view-agent");
    await view.locator(".agent-head", { hasText: new RegExp("^" + c.head + "$") }).waitFor();
    if (c.intro) assert.equal(await view.locator(".agent-intro").textContent(), c.intro, c.name);
    await page.waitForFunction((n) => document.querySelectorAll("#view-agent .build-entry").length === n, c.entries);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("the Discuss panel moves with the picker, closes when a turn holds it, and on Escape", async () => {
  await setSpaces();
  const gate = path.join(dir, "go-on");
  await writeFile(scenarioFile, JSON.stringify({ steps: [{ text: "Looking." }, { wait_file: gate, timeout: 60 }, { text: "Done." }] }));
  const { page, errors } = await newPage();
  await page.goto(program.deskURL + "#space/house");
  await page.waitForFunction(() => document.querySelector("#space-pick")?.value === "house");
  const panel = page.locator("#discuss");
  const title = panel.locator(".discuss-title");
  await page.locator("#space-discuss-button").click();
  await title.filter({ hasText: "Discuss Household" }).waitFor();

  await pick(page, "work");
  await title.filter({ hasText: "Discuss Work" }).waitFor();
  assert.equal(await panel.isVisible(), true);
  await keepScreenshot(page, "discuss-follows");

  // Escape from the panel's box closes it.
  await panel.locator(".discuss-form textarea").focus();
  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "hidden" });

  // A turn of one space still running: switching closes the panel rather
  // than showing that turn over another space.
  await page.locator("#space-discuss-button").click();
  await title.filter({ hasText: "Discuss Work" }).waitFor();
  await panel.locator(".discuss-form textarea").fill("look around");
  await panel.locator(".discuss-send").click();
  await panel.locator(".discuss-entry", { hasText: "Looking." }).waitFor();
  await pick(page, "house");
  await panel.waitFor({ state: "hidden" });
  await writeFile(gate, "");
  assert.deepEqual(errors, []);
  await page.close();
});
