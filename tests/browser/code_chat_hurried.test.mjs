// The code chat in a hurry, against the real program with the stand-in
// agent as Claude Code: an ask stopped from elsewhere (another tab, the
// phone) while the program still gets it ready, before its run exists; an
// earlier conversation continued, then asked on; a turn followed after a
// reload, stopped as its look finds it ended; a turn shown in two tabs; an
// ask from a tab that read the log before another tab's turn; and a second
// earlier conversation pressed while the first one's answer is on its way.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { deskOnly, launchBrowser } from "./support/browser.mjs";
import { inFlight } from "./support/hurried.mjs";
import { deskOp, startProgram, storeCodeSpace } from "./support/program.mjs";

let home;
let program;
let browser;
let agentLog;
let hold;
let shop;

before(async () => {
  home = await mkdtemp(path.join(os.tmpdir(), "tessary-code-stop-"));
  shop = path.join(home, "shop");
  await mkdir(shop, { recursive: true });
  await writeFile(path.join(shop, "a.txt"), "one\n");
  execFileSync("sh", ["-c", "git init -q -b main && git add -A && git -c user.name=t -c user.email=t@example.com commit -qm one"], { cwd: shop });
  hold = path.join(home, "hold");
  const bin = path.join(home, "bin");
  await mkdir(bin);
  await writeFile(path.join(bin, "git"), `#!/bin/sh\nwhile [ -e '${hold}' ]; do sleep 0.05; done\nexec /usr/bin/git "$@"\n`);
  await chmod(path.join(bin, "git"), 0o755);
  agentLog = path.join(home, "agent.jsonl");
  await writeFile(path.join(home, "scenario.json"), JSON.stringify({ log: agentLog, steps: [{ text: "Answered." }] }));
  program = await startProgram({
    env: { HOME: home, PATH: bin + ":" + process.env.PATH },
    agent: { scenario: path.join(home, "scenario.json") },
  });
  await storeCodeSpace(program, shop);
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  await rm(hold, { force: true });
  await browser?.close();
  await program?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

async function until(check, what) {
  for (const end = Date.now() + 60000; !(await check()); await new Promise((resolve) => setTimeout(resolve, 100))) {
    if (Date.now() > end) throw new Error("not seen: " + what);
  }
}

const agentStarts = async () => (existsSync(agentLog) ? (await readFile(agentLog, "utf8")).split("\n").filter((l) => l && JSON.parse(l).event === "start").length : 0);

// `free`: waits until Send is on (no turn runs).
// A tab of its own, with the errors its page throws.
async function newTab() {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(60000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  return { page, errors };
}

async function openChat(page, { free = true } = {}) {
  await page.goto(program.deskURL + "#space/demo");
  await page.waitForFunction(() => document.querySelector("#space-pick").value === "demo");
  await page.locator("#space-codepanel-button").click();
  const panel = page.locator("#space-codepanel");
  await panel.locator(".cp-folder").waitFor();
  if (free) await panel.locator(".cc-send:not([disabled])").waitFor();
  return panel;
}

const entries = (panel) => panel.locator(".cc-entry").evaluateAll((es) => es.map((e) => e.dataset.role + ": " + e.textContent));
const storedLog = async () => (await deskOp(program, "project", { op: "chat", space: "demo" })).log.map((e) => e.role + ": " + e.text);

// git is held on its way in (a stand-in first on the program's PATH), so
// the stop lands in the window before the run exists every time.
test("an ask stopped elsewhere before its run began is said stopped, with no error, and the next ask runs", { timeout: 180000 }, async () => {
  const { page, errors } = await newTab();
  const panel = await openChat(page);

  await writeFile(hold, "");
  await panel.locator(".cc-prompt").fill("a long job");
  await panel.locator(".cc-send").click();
  const which = { kind: "code", id: "demo" };
  await until(async () => (await deskOp(program, "build_state", which)).running === true, "the ask getting ready");
  const stop = await deskOp(program, "build_stop", which);
  assert.equal(stop.stopped, true, JSON.stringify(stop));
  await rm(hold);

  await panel.locator(".cc-send:not([disabled])").waitFor();
  assert.deepEqual(await entries(panel), ["user: a long job", "note: You stopped the AI."]);
  assert.equal(await agentStarts(), 0, "the agent started for a stopped ask");
  assert.deepEqual(await storedLog(), ["user: a long job", "note: You stopped the AI."]);

  await panel.locator(".cc-prompt").fill("now then");
  await panel.locator(".cc-send").click();
  await panel.locator('.cc-entry[data-role="ai"]', { hasText: "Answered." }).waitFor();
  assert.equal(await agentStarts(), 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test("an earlier conversation continued and asked on keeps its note once, on the page and in the log", { timeout: 180000 }, async () => {
  const { page, errors } = await newTab();
  const panel = await openChat(page);
  // A conversation begun in a terminal, where Claude Code keeps them.
  const id = "0a1b2c3d-0000-4000-8000-000000000002";
  const folder = path.join(home, ".claude", "projects", shop.replace(/[^A-Za-z0-9]/g, "-"));
  await mkdir(folder, { recursive: true });
  await writeFile(path.join(folder, id + ".jsonl"), JSON.stringify({ type: "user", message: { content: "tidy the styles" } }) + "\n");
  await panel.locator(".cc-earlier").click();
  const row = page.locator("#desk-dlg .cc-session", { hasText: "tidy the styles" });
  await row.locator(".cc-continue").click();
  const note = "note: Continued from a conversation started outside Tessary: “tidy the styles”. The AI remembers it; its earlier messages are not shown here.";
  await panel.locator('.cc-entry[data-role="note"]', { hasText: "tidy the styles" }).waitFor();
  assert.deepEqual(await entries(panel), [note]);

  await panel.locator(".cc-prompt").fill("go on");
  await panel.locator(".cc-send").click();
  await panel.locator('.cc-entry[data-role="ai"]', { hasText: "Answered." }).waitFor();
  await panel.locator(".cc-send:not([disabled])").waitFor();
  const want = [note, "user: go on", "ai: Answered."];
  assert.deepEqual(await entries(panel), want);
  assert.deepEqual(await storedLog(), want);
  assert.deepEqual(errors, []);
  await page.close();
});

// The stop's answer is held until the page's look has found the run ended,
// so the look comes first every time.
test("a followed turn stopped says so, also when its look finds it ended before the stop's answer is in", { timeout: 180000 }, async () => {
  const gate = path.join(home, "gate-followed");
  await writeFile(path.join(home, "scenario.json"), JSON.stringify({ log: agentLog, steps: [{ text: "Working on it." }, { wait_file: gate, timeout: 120 }, { text: "Done at last." }] }));
  const { page, errors } = await newTab();
  try {
    let panel = await openChat(page);
    await panel.locator(".cc-prompt").fill("a long one");
    await panel.locator(".cc-send").click();
    await panel.locator('.cc-entry[data-role="ai"]', { hasText: "Working on it." }).waitFor();
    await page.reload();
    await page.waitForFunction(() => document.querySelector("#space-pick").value === "demo");
    if (!(await page.locator("#space-codepanel").isVisible())) await page.locator("#space-codepanel-button").click();
    panel = page.locator("#space-codepanel");
    await panel.locator(".cc-following").waitFor();
    let ended;
    const lookedEnded = new Promise((resolve) => (ended = resolve));
    page.on("response", async (r) => {
      if (!r.url().endsWith("/api/apps/build_state")) return;
      const a = await r.json().catch(() => null);
      if (a && a.running === false) ended();
    });
    await page.route("**/api/apps/build_stop", async (route) => {
      const answer = await route.fetch();
      await lookedEnded;
      await route.fulfill({ response: answer });
    });
    await panel.locator(".cc-stop").click();
    await panel.locator(".cc-send:not([disabled])").waitFor();
    await panel.locator('.cc-entry[data-role="note"]', { hasText: "You stopped the AI." }).waitFor({ timeout: 15000 });
    // The page's save of its note may still be on its way.
    let log = [];
    await until(async () => (log = await storedLog()).at(-1) === "note: You stopped the AI.", "the stop noted in the log");
    assert.deepEqual(log.slice(-4), ["user: a long one", "note: Tessary went on with this while the page was closed.", "ai: Working on it.", "note: You stopped the AI."]);
    assert.deepEqual(errors, []);
  } finally {
    await writeFile(gate, "");
    await page.unroute("**/api/apps/build_stop");
    await page.close();
  }
});

test("a turn that changed a file, watched from two tabs, is noted once", { timeout: 180000 }, async () => {
  const gate = path.join(home, "gate-two-tabs");
  await writeFile(path.join(home, "scenario.json"), JSON.stringify({
    log: agentLog,
    steps: [{ text: "Changing it." }, { wait_file: gate, timeout: 120 }, { shell: "echo more >> b.txt" }, { text: "Changed b.txt." }],
  }));
  const tabs = [];
  for (let i = 0; i < 2; i++) {
    const { page, errors } = await newTab();
    tabs.push({ page, errors });
  }
  try {
    const one = await openChat(tabs[0].page);
    await one.locator(".cc-prompt").fill("add a line to b.txt");
    await one.locator(".cc-send").click();
    await one.locator('.cc-entry[data-role="ai"]', { hasText: "Changing it." }).waitFor();
    const two = await openChat(tabs[1].page, { free: false });
    await two.locator(".cc-following").waitFor();
    await writeFile(gate, "");
    const note = "The AI changed 1 file(s): they wait under Changes for Revert, Commit or Push.";
    // Each tab has looked at the files after the turn and noted what it
    // found, and has no write of the log under way.
    const quiet = tabs.map(({ page }) => inFlight(page, (p) => p.endsWith("/api/apps/project_ask")));
    for (const panel of [one, two]) {
      await panel.locator('.cc-entry[data-role="ai"]', { hasText: "Changed b.txt." }).waitFor();
      await panel.locator('.cc-entry[data-role="note"]', { hasText: note }).first().waitFor();
    }
    for (const q of quiet) await q();
    const log = await storedLog();
    assert.equal(log.filter((e) => e === "note: " + note).length, 1, log.join("\n"));
    for (const panel of [one, two]) assert.equal(await panel.locator('.cc-entry[data-role="note"]', { hasText: note }).count(), 1);
    assert.deepEqual([...tabs[0].errors, ...tabs[1].errors], []);
  } finally {
    await writeFile(gate, "");
    for (const { page } of tabs) await page.close();
  }
});

test("an ask from a tab opened before another tab's turn goes on with that turn's conversation", { timeout: 180000 }, async () => {
  await writeFile(path.join(home, "scenario.json"), JSON.stringify({ log: agentLog, steps: [{ text: "Answered." }] }));
  // A new chat, seen by both tabs.
  await deskOp(program, "project", { op: "chat", space: "demo", log: [] });
  const tabs = [];
  for (let i = 0; i < 2; i++) {
    const { page, errors } = await newTab();
    tabs.push({ page, errors, panel: await openChat(page) });
  }
  try {
    const runs = await agentStarts();
    for (const [i, { panel }] of tabs.entries()) {
      await panel.locator(".cc-prompt").fill("ask " + i);
      await panel.locator(".cc-send").click();
      await until(async () => (await storedLog()).includes("user: ask " + i) && (await agentStarts()) === runs + i + 1, "ask " + i + " run");
      await panel.locator(".cc-send:not([disabled])").waitFor();
    }
    const starts = (await readFile(agentLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "start").slice(-2);
    assert.match(starts[0].prompt, /^\(From Tessary, once per conversation\.\)/);
    assert.doesNotMatch(starts[1].prompt, /From Tessary, once per conversation/, "the second tab's ask began a new conversation");
    assert.ok(starts[1].argv.includes("--resume"), JSON.stringify(starts[1].argv));
    assert.deepEqual([...tabs[0].errors, ...tabs[1].errors], []);
  } finally {
    for (const { page } of tabs) await page.close();
  }
});

test("two earlier conversations pressed one after the other continue the one the page then shows", { timeout: 180000 }, async () => {
  const { page, errors } = await newTab();
  const folder = path.join(home, ".claude", "projects", shop.replace(/[^A-Za-z0-9]/g, "-"));
  await mkdir(folder, { recursive: true });
  const ids = { first: "0a1b2c3d-0000-4000-8000-000000000011", second: "0a1b2c3d-0000-4000-8000-000000000012" };
  for (const [words, id] of Object.entries(ids)) {
    await writeFile(path.join(folder, id + ".jsonl"), JSON.stringify({ type: "user", message: { content: "the " + words + " talk" } }) + "\n");
  }
  const panel = await openChat(page);
  // The first one's answer is held until the second press has had its
  // turn, and the answer to what it asked, if anything, is in.
  let letFirstGo;
  const firstGoes = new Promise((resolve) => (letFirstGo = resolve));
  const resumes = [];
  const answered = [];
  await page.route("**/api/apps/project", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.op !== "resume") return route.fallback();
    resumes.push(body.session);
    const answer = await route.fetch();
    if (body.session === ids.first) await firstGoes;
    await route.fulfill({ response: answer });
  });
  page.on("request", (r) => {
    if (r.url().endsWith("/api/apps/project") && (r.postData() || "").includes(ids.second)) answered.push(r.response());
  });
  try {
    await panel.locator(".cc-earlier").click();
    const row = (words) => page.locator("#desk-dlg .cc-session", { hasText: "the " + words + " talk" });
    await row("second").waitFor();
    await row("first").locator(".cc-continue").click();
    await until(async () => resumes.length === 1, "the first press asked");
    await row("second").locator(".cc-continue").evaluate((b) => b.click());
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await Promise.all(answered);
    letFirstGo();
    await page.locator("#desk-dlg[open]").waitFor({ state: "detached" });
    await panel.locator('.cc-entry[data-role="note"]', { hasText: "Continued from" }).waitFor();
    const kept = (await readFile(path.join(program.data, "desk-spaces", "demo", "code", "session"), "utf8")).trim();
    const shown = await panel.locator('.cc-entry[data-role="note"]').allTextContents();
    const named = Object.entries(ids).find(([, id]) => id === kept)[0];
    assert.deepEqual(shown, ["Continued from a conversation started outside Tessary: “the " + named + " talk”. The AI remembers it; its earlier messages are not shown here."]);
    assert.deepEqual(resumes, [ids.first], "a second conversation continued while the first was on its way");
    assert.deepEqual(errors, []);
  } finally {
    await page.unroute("**/api/apps/project");
    await page.close();
  }
});
