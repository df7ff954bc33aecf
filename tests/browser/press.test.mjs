// One press, one act, in Debian's chromium against the real program with the
// stand-in agent as Claude Code: a double click on a new app's Send stops
// nothing (another app's build goes on) and keeps the app; a Stop pressed
// before the program named the new app stops that app's build alone and
// keeps the app; a double-clicked Add on a space's Tasks makes one task; a
// double-clicked Approve in Fix approves once and shows no refusal.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

import { holdNext, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { inFlight } from "./support/hurried.mjs";
import { deskOp, startProgram, storeSpaces } from "./support/program.mjs";

let program;
let browser;
let go;

const app = (name) => ({ "plugin.json": JSON.stringify({ name }), "index.html": "<p>" + name + "</p>" });
// A build that waits, before it says or writes anything, until the test lets
// every build go on.
const waiting = () => ({ steps: [{ wait_file: go, timeout: 90 }, { text: "Done." }] });
const scenario = (s) => writeFile(program.scenarioFile, JSON.stringify(s));

before(async () => {
  program = await startProgram({
    apps: { other: app("Other"), notes: app("Notes") },
    agent: { scenario: { steps: [{ text: "ok" }] }, file: true },
  });
  go = path.join(program.dir, "go");
  await mkdir(path.join(program.appsDir, "notes", "data"), { recursive: true });
  await writeFile(path.join(program.appsDir, "notes", "data", "notes.json"), "old");
  await storeSpaces(program, "mine", [{ id: "work", name: "Work", icon: "🛠", groups: [{ id: "g1", name: "Tools", ids: ["notes"] }] }]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// An ask posted as a page posts it, read as it streams: `started` once the
// build has started, `ended` with every event once it is done.
function streamAsk(body, route = "/api/apps/build") {
  let started;
  const first = new Promise((resolve) => (started = resolve));
  const ended = new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: program.deskPort, path: route, method: "POST",
      headers: { host: "127.0.0.1:" + program.deskPort, "content-type": "application/json" } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => {
        text += c;
        if (text.includes('"start"')) started(res.statusCode);
      });
      res.on("end", () => {
        started(res.statusCode);
        resolve({ status: res.statusCode, events: text.split("\n").filter(Boolean).map((l) => JSON.parse(l)) });
      });
    });
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
  return { started: first, ended };
}

const running = async (id) => (await deskOp(program, "build_state", { id })).running;

// Waits for `check` (a promise of a truth) on the test's side.
async function until(check) {
  const end = Date.now() + 60000;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("not seen: " + check);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function deskPage(hash = "") {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack || e)));
  const stops = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/apps/build_stop") stops.push(r.postData());
  });
  await page.goto(program.deskURL + hash);
  return { page, errors, stops };
}

describe("the build panel's Send and Stop", { timeout: 240000 }, () => {
  test("a double click on a new app's Send stops nothing and keeps the app", async () => {
    await scenario(waiting());
    const other = streamAsk({ id: "other", prompt: "make it blue" });
    assert.equal(await other.started, 200);
    const { page, errors, stops } = await deskPage();
    await page.locator("#new-app").click();
    await page.locator("#build-prompt").fill("a tip calculator");
    const send = await page.locator("#build-send").boundingBox();
    await page.mouse.dblclick(send.x + send.width / 2, send.y + send.height / 2);
    await page.locator("#build-stop").waitFor();
    // The second click landed where Stop is drawn now.
    const stop = await page.locator("#build-stop").boundingBox();
    assert.ok(stop.x <= send.x + send.width / 2 && send.x + send.width / 2 <= stop.x + stop.width, JSON.stringify({ send, stop }));
    // The new app's build runs beside the other one.
    await page.waitForFunction(() => /^Change (Tip calculator|tip-calculator)$/.test(document.querySelector("#build-head")?.textContent));
    await until(() => running("tip-calculator"));
    assert.equal(await running("other"), true);
    assert.deepEqual(stops, []);

    await writeFile(go, "");
    assert.equal((await other.ended).events.at(-1).type, "done");
    await page.locator(".build-entry", { hasText: "Done: the app is open." }).waitFor();
    assert.ok(existsSync(path.join(program.appsDir, "tip-calculator", "plugin.json")));
    assert.deepEqual(stops, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a Stop pressed before the program named the new app stops that app's build alone and keeps the app", async () => {
    await rm(go, { force: true });
    await scenario(waiting());
    const other = streamAsk({ id: "other", prompt: "make it green" });
    assert.equal(await other.started, 200);
    const { page, errors, stops } = await deskPage();
    await page.locator("#new-app").click();
    await page.locator("#build-prompt").fill("a water tracker");
    // The ask reaches the program only once Stop has been pressed.
    const release = await holdNext(page, "**/api/apps/build");
    await page.locator("#build-send").click();
    await page.locator("#build-stop").click();
    assert.deepEqual(stops, []);
    const stopped = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/apps/build_stop");
    release();
    assert.deepEqual(JSON.parse((await stopped).postData()), { id: "water-tracker" });
    await page.locator(".build-entry", { hasText: "You stopped the build." }).waitFor();
    assert.equal(await running("other"), true);
    await keepScreenshot(page, "press-stopped-new-app");
    // Its chat is kept with it.
    await until(async () => {
      const chat = await deskOp(program, "chat", { id: "water-tracker" });
      return chat.ok && chat.log.some((e) => e.role === "user" && e.text === "a water tracker");
    });

    // The stopped app is there to be asked again: the ask waits for the
    // stopped build's end.
    await writeFile(go, "");
    const again = streamAsk({ id: "water-tracker", prompt: "count in litres" });
    const asked = await again.ended;
    assert.equal(asked.status, 200, JSON.stringify(asked));
    assert.ok(existsSync(path.join(program.appsDir, "water-tracker", "plugin.json")));
    assert.equal((await other.ended).events.at(-1).type, "done");
    assert.equal(stops.length, 1);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

test("a double-clicked Add on a space's Tasks makes one task", async () => {
  const { page, errors } = await deskPage("#space/work");
  await page.locator('#space-tabs button[data-pane="tasks"]').click();
  const adds = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/apps/tasks" && JSON.parse(r.postData() || "{}").op === "add") adds.push(r.postData());
  });
  const quiet = inFlight(page);
  await page.locator(".tasks-add input").fill("buy milk");
  await page.locator(".tasks-add button").dblclick();
  await page.locator(".tasks-open .task-title", { hasText: "buy milk" }).waitFor();
  await quiet();
  const file = JSON.parse(await readFile(path.join(program.data, "desk-spaces/work/tasks.json"), "utf8"));
  assert.deepEqual(file.tasks.map((t) => t.title), ["buy milk"]);
  assert.equal(adds.length, 1, adds.join("\n"));
  assert.equal(await page.locator(".tasks-open .task-title").count(), 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a double-clicked Approve in Fix approves once and shows no refusal", async () => {
  await scenario({
    steps: [
      { tool: "propose_data_change", input: { app: "notes", path: "data/notes.json", content: "new", why: "the typo" } },
      { text: "c1 waits for your yes." },
    ],
  });
  const asked = await streamAsk({ prompt: "the notes are wrong", page: "fix", fresh: true }, "/api/apps/doctor").ended;
  assert.equal(asked.status, 200, JSON.stringify(asked));
  const { page, errors } = await deskPage("#repair");
  const approves = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/apps/doctor_approve") approves.push(r.postData());
  });
  const c1 = page.locator('#fix .fix-change[data-id="c1"]');
  await c1.locator(".fix-approve").waitFor();
  const quiet = inFlight(page, (p) => p === "/api/apps/doctor");
  await c1.locator(".fix-approve").dblclick();
  await c1.locator(".fix-undo").waitFor();
  await quiet();
  assert.equal(await readFile(path.join(program.appsDir, "notes", "data", "notes.json"), "utf8"), "new");
  assert.deepEqual(await page.locator('#fix .build-entry[data-role="bad"]').allTextContents(), []);
  assert.equal(approves.length, 1, approves.join("\n"));
  assert.deepEqual(errors, []);
  await page.close();
});
