// The AIs around a space, in Debian's chromium against the real program
// with the stand-in agent: the space's AI with its switch, files and model,
// the space's Agent tab and its model, a watch that ends while its thread
// is closed, and a planned app of a folder space built into the folder.
// Screenshots are kept under build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import fs from "node:fs";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { programFolder, startProgram, storeSpaces } from "./support/program.mjs";

let program;
let browser;
const hold = programFolder();
const agentLog = path.join(hold, "agent.jsonl");
const jobDone = path.join(hold, "job-done");

const SPACE = { id: "work", kind: "own", name: "Work", icon: "🛠", groups: [{ id: "g1", name: "Tools", ids: ["notes"] }] };

before(async () => {
  const scenario = {
    log: agentLog,
    runs: [
      { steps: [{ text: "Noted." }] },
      { steps: [{ text: "Hello from the Agent." }] },
      { steps: [{ text: "Again, with your model." }] },
      { steps: [{ tool: "watch_job", input: { check: "test -f " + jobDone, note: "the sync", every: 15 } }, { text: "Watching the sync." }] },
      { steps: [{ text: "The sync is done." }] },
      { steps: [{ text: "Built the shelf." }] },
    ],
  };
  program = await startProgram({
    dir: hold,
    apps: { notes: { "plugin.json": JSON.stringify({ name: "Notes", icon: "🗒" }), "index.html": "<h1>Notes</h1>" } },
    agent: { scenario },
  });
  await storeSpaces(program, "work", [SPACE]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function starts() {
  const text = await readFile(agentLog, "utf8").catch(() => "");
  return text.split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "start");
}

async function newPage() {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  return { page, errors };
}

// The asks a page posts to `op`, as sent.
function asksTo(page, op) {
  const sent = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/apps/" + op)) sent.push(JSON.parse(r.postData() || "{}"));
  });
  return sent;
}

async function pickFirstModel(select) {
  await select.locator("option:nth-child(2)").waitFor({ state: "attached" });
  const value = await select.locator("option:nth-child(2)").getAttribute("value");
  await select.selectOption(value);
  return value;
}

test("the space's AI gets its switch, the attached files and the picked model", { timeout: 180000 }, async () => {
  const { page, errors } = await newPage();
  const sent = asksTo(page, "space_build");
  await page.goto(program.deskURL + "#space/work");
  await page.waitForFunction(() => document.querySelector("#space-pick")?.value === "work");
  await page.locator("#space-build-button").click();
  const panel = page.locator("#space-build");
  const builds = panel.locator(".sbuild-builds");
  await builds.check();
  await page.waitForFunction(async () => {
    const r = await fetch("/api/apps/prefs", { method: "POST", body: "{}" });
    const a = await r.json();
    return a.prefs["desk:spaces"].spaces.find((s) => s.id === "work").buildsApps === true;
  });
  await panel.locator(".sbuild-file").setInputFiles({ name: "plan.txt", mimeType: "text/plain", buffer: Buffer.from("the plan") });
  await panel.locator(".sbuild-files li", { hasText: "plan.txt" }).waitFor();
  const model = await pickFirstModel(panel.locator(".model-choice-select"));
  await keepScreenshot(page, "space-build-ask");
  await panel.locator("textarea").fill("tidy my apps");
  await panel.locator(".sbuild-send").click();
  await panel.locator('.sbuild-entry[data-role="ai"]', { hasText: "Noted." }).waitFor();
  assert.equal(sent.length, 1);
  assert.equal(sent[0].model, model);
  assert.deepEqual(sent[0].attachments.map((a) => [a.name, a.mime, Buffer.from(a.data, "base64").toString()]), [["plan.txt", "text/plain", "the plan"]]);
  assert.equal(await panel.locator(".sbuild-files li").count(), 0, "the files went with the ask");
  const [start] = await starts();
  assert.match(start.system, /This space builds and changes its apps/);
  assert.match(start.system, /run_command/);
  assert.doesNotMatch(start.system, /no shell/);
  // Switched off again, the record loses the key.
  await builds.uncheck();
  await page.waitForFunction(async () => {
    const r = await fetch("/api/apps/prefs", { method: "POST", body: "{}" });
    const a = await r.json();
    return !("buildsApps" in a.prefs["desk:spaces"].spaces.find((s) => s.id === "work"));
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the space's Agent tab streams a turn and sends a model only once one is picked", { timeout: 180000 }, async () => {
  const { page, errors } = await newPage();
  const sent = asksTo(page, "agent");
  await page.goto(program.deskURL + "#agent/work");
  const pane = page.locator("#view-agent");
  await pane.locator(".agent-prompt").fill("what runs here?");
  await pane.locator(".agent-send").click();
  await pane.locator(".build-entry", { hasText: "Hello from the Agent." }).waitFor();
  const model = await pickFirstModel(pane.locator(".model-choice-select"));
  await pane.locator(".agent-prompt").fill("and now?");
  await pane.locator(".agent-send").click();
  await pane.locator(".build-entry", { hasText: "Again, with your model." }).waitFor();
  await keepScreenshot(page, "space-agent");
  assert.deepEqual(sent.map((b) => [b.space, b.model]), [["work", undefined], ["work", model]]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a watch that ends while its thread is closed is told once; its button opens the thread, which goes on", { timeout: 240000 }, async () => {
  const base = program.deskURL.replace(/\/desk\/?$/, "");
  const thread = (await (await fetch(base + "/api/apps/threads", { method: "POST", body: JSON.stringify({ id: "space:work", new: true, title: "Sync" }) })).json()).thread;
  // The turn that sets the watch, from outside any page.
  const r = await fetch(base + "/api/apps/discuss", { method: "POST", body: JSON.stringify({ id: "space:work", thread: thread.id, prompt: "sync the photos", fresh: true }) });
  assert.match(await r.text(), /Watching the sync/);
  const { page, errors } = await newPage();
  await page.goto(program.deskURL + "#space/work");
  await page.waitForFunction(() => document.querySelector("#space-pick")?.value === "work");
  await writeFile(jobDone, "");
  const note = page.locator(".watch-note", { hasText: "“the sync” finished. Open its discussion to continue." });
  // Checked every 15 s; the page asks every 5 s while a watch is listed.
  await note.waitFor({ timeout: 90000 });
  await keepScreenshot(page, "watch-elsewhere");
  await note.locator(".watch-open").click();
  await page.locator(".discuss", { hasText: "The sync is done." }).first().waitFor({ timeout: 60000 });
  await page.locator(":text('⏱ “the sync” finished. Continuing.')").first().waitFor();
  // Told once: a fresh page does not tell it again.
  await page.reload();
  await page.waitForFunction(() => document.querySelector("#space-pick")?.value === "work");
  const list = await (await fetch(base + "/api/apps/watches", { method: "POST", body: "{}" })).json();
  assert.deepEqual(list.watches, []);
  assert.equal(await page.locator(".watch-note").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a planned app of a folder space is built into the folder's apps", { timeout: 180000 }, async () => {
  const dir = path.join(program.dir, "projects", "Home Lab");
  await mkdir(dir, { recursive: true });
  const base = program.deskURL.replace(/\/desk\/?$/, "");
  const opened = await (await fetch(base + "/api/apps/folders", { method: "POST", body: JSON.stringify({ op: "open", dir }) })).json();
  assert.equal(opened.space, "home-lab");
  const spaceFile = path.join(dir, "tessary-space.json");
  const shared = JSON.parse(await readFile(spaceFile, "utf8"));
  shared.canvas = { holders: [{ id: "h1", gid: "g0", name: "Shelf", purpose: "what is on the shelf" }] };
  await writeFile(spaceFile, JSON.stringify(shared));
  const { page, errors } = await newPage();
  await page.goto(program.deskURL + "#space/home-lab");
  await page.waitForFunction(() => document.querySelector("#space-pick")?.value === "home-lab");
  await page.locator("#space-next").click();
  await page.locator("#build-panel:not([hidden])").waitFor();
  // The new app's folder is made before its build's answer starts.
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/apps/build"));
  await page.locator("#build-send").click();
  const id = (await answered).headers()["x-app-id"];
  assert.ok(id, "the build names its new app");
  assert.ok(fs.existsSync(path.join(dir, "apps", id, "plugin.json")));
  assert.ok(!fs.existsSync(path.join(program.appsDir, id)));
  await page.locator("#build-log", { hasText: "Built the shelf." }).waitFor({ timeout: 60000 });
  assert.deepEqual(errors, []);
  await page.close();
});
