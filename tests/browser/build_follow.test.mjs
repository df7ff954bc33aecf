// The build panel follows what the program knows, against the real program
// with the stand-in agent as Claude Code, in real chromium: a change's
// before-and-after pictures the versions it was made between, also when the
// next ask is sent at once or the page was reloaded in the middle of the
// build; and an idle panel goes with the app the desk shows.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { compares, near } from "./support/compare.mjs";
import { startProgram } from "./support/program.mjs";

const RED = [200, 0, 0];
const BLUE = [0, 0, 200];
const GREEN = [0, 160, 0];
const YELLOW = [200, 200, 0];
const css = ([r, g, b]) => `html, body { background: rgb(${r}, ${g}, ${b}); }\n`;

// The app's colour comes from colour.css, which the page asks for only once
// a script of the test's server has come: the test holds that script for
// the program's picture of the live app (its address says desk_look=1, a
// kept version's has ~was/), so a change can be made while the picture is
// being taken.
const page = (port) => `<!doctype html>
<html><head><meta charset="utf-8"><title>Paint</title>
<style>html, body { margin: 0; height: 100%; }</style>
<script>document.write('<script src="http://127.0.0.1:${port}/hold.js?at=' + encodeURIComponent(location.pathname + location.search) + '"><\\/script>');</script>
<script>document.write('<link rel="stylesheet" href="colour.css">');</script>
</head><body><h1>Paint</h1></body></html>
`;
const manifest = (name) => JSON.stringify({ name, icon: "🎨", entry: "index.html", version: 1, permissions: [] });

let program;
let browser;
let holdServer;
let hold = null;
let gates = 0;

// The next picture of the live app waits: `arrived` settles when its page
// asks for the script, `release()` lets it go on.
function armHold() {
  let arrived;
  const armed = { arrived: new Promise((resolve) => (arrived = resolve)), release: () => {} };
  hold = (res) => {
    hold = null;
    armed.release = () => res.end("");
    arrived();
  };
  return armed;
}

before(async () => {
  holdServer = http.createServer((req, res) => {
    const at = new URL(req.url, "http://x").searchParams.get("at") || "";
    res.writeHead(200, { "content-type": "text/javascript", "cache-control": "no-store" });
    if (hold && at.includes("desk_look=1") && !at.includes("/~was/")) hold(res);
    else res.end("");
  });
  await new Promise((resolve) => holdServer.listen(0, "127.0.0.1", resolve));
  const port = holdServer.address().port;
  program = await startProgram({
    apps: {
      paint: { "plugin.json": manifest("Paint"), "index.html": page(port), "colour.css": css(RED) },
      other: { "plugin.json": manifest("Other"), "index.html": "<!doctype html><title>Other</title><h1>Other</h1>" },
    },
    agent: { scenario: { steps: [{ text: "ok" }] }, file: true },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  holdServer?.close();
});

// The stand-in agent's next run.
const next = (steps) => writeFile(program.scenarioFile, JSON.stringify({ steps }));
// A file the agent's next run waits for; writing it lets the run go on.
const gate = () => path.join(program.dir, "gate-" + ++gates);
const paintCSS = () => readFile(path.join(program.appsDir, "paint", "colour.css"), "utf8");

async function until(check, what) {
  for (const end = Date.now() + 90000; !(await check()); await new Promise((r) => setTimeout(r, 100))) {
    if (Date.now() > end) throw new Error("not seen: " + what);
  }
}

async function openPaint(p) {
  await p.frameLocator('iframe.app-frame[data-app="paint"]').locator("h1").waitFor();
  if (!(await p.locator("#build-prompt").isVisible())) await p.locator("#appbar-build").click();
  await p.locator("#build-prompt").waitFor();
}

async function ask(p, words) {
  await p.locator("#build-prompt").fill(words);
  await p.locator("#build-send").click();
}

const done = (p, k) => p.locator(".build-entry", { hasText: "Done: the app is open." }).nth(k - 1).waitFor({ timeout: 90000 });

function colours(got, want, what) {
  assert.deepEqual(got.map((e) => e.map((f) => f.caption)), want.map(() => ["Before", "After"]), what);
  got.forEach((e, i) => e.forEach((f, j) =>
    assert.ok(near(f.colour, want[i][j]), `${what}: entry ${i + 1}, ${f.caption}: ${f.colour} is not ${want[i][j]}`)));
}

test("the next ask sent while the first change's After is pictured: it shows the first change", async () => {
  const p = await browser.context.newPage();
  p.setDefaultTimeout(90000);
  const errors = [];
  p.on("pageerror", (e) => errors.push(String(e)));
  await p.goto(program.deskURL + "#app/paint");
  await openPaint(p);

  await next([{ tool: "write_file", input: { path: "colour.css", content: css(BLUE) } }, { text: "Blue now." }]);
  const held = armHold();
  await ask(p, "make it blue");
  await done(p, 1);
  // The first entry's After is being pictured from the live app: the second
  // change is asked for and made meanwhile.
  await held.arrived;
  const wait = gate();
  await next([{ tool: "write_file", input: { path: "colour.css", content: css(GREEN) } }, { wait_file: wait, timeout: 120 }, { text: "Green now." }]);
  await ask(p, "make it green");
  await until(async () => (await paintCSS()) === css(GREEN), "the second change made");
  held.release();
  await writeFile(wait, "");
  await done(p, 2);
  colours(await compares(p, 2), [[RED, BLUE], [BLUE, GREEN]], "after the second change");

  // Drawn again from the chat the program keeps, on a page of its own.
  const again = await browser.context.newPage();
  await again.goto(program.deskURL + "#app/paint");
  await openPaint(again);
  colours(await compares(again, 2), [[RED, BLUE], [BLUE, GREEN]], "drawn again");
  await keepScreenshot(again, "build-follow-compare");
  await again.close();
  assert.deepEqual(errors, []);
  await p.close();
});

test("a change whose page was reloaded in the middle of its build still gets its before-and-after", async () => {
  const p = await browser.context.newPage();
  p.setDefaultTimeout(90000);
  const errors = [];
  p.on("pageerror", (e) => errors.push(String(e)));
  await p.goto(program.deskURL + "#app/paint");
  await openPaint(p);
  const before = await p.locator('.build-entry[data-role="compare"]').count();

  const wait = gate();
  await next([
    { tool: "write_file", input: { path: "colour.css", content: css(YELLOW) } },
    { text: "Working on yellow." },
    { wait_file: wait, timeout: 120 },
    { text: "Yellow now." },
  ]);
  await ask(p, "make it yellow");
  await p.locator('.build-entry[data-role="ai"]', { hasText: "Working on yellow." }).waitFor();
  await p.reload();
  await openPaint(p);
  // The page follows the build it finds running.
  await p.locator("#build-stop").waitFor({ state: "visible" });
  await writeFile(wait, "");
  await p.locator('.build-entry[data-role="ai"]', { hasText: "Yellow now." }).waitFor();
  await p.locator('.build-entry[data-role="note"]', { hasText: "Tessary went on with this while the page was closed." }).waitFor();
  assert.equal(await p.locator('.build-entry[data-role="compare"]').count(), before + 1);
  const got = await compares(p, before + 1);
  colours(got.slice(-1), [[GREEN, YELLOW]], "the change made while the page was away");
  assert.deepEqual(errors, []);
  await p.close();
});

test("after a new app's build is stopped, the idle panel follows the app shown and the next ask goes to it", async () => {
  const p = await browser.context.newPage();
  p.setDefaultTimeout(90000);
  const errors = [];
  p.on("pageerror", (e) => errors.push(String(e)));
  const builds = [];
  p.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/apps/build") builds.push(JSON.parse(r.postData() || "{}"));
  });
  await p.goto(program.deskURL + "#apps");
  await p.locator("#new-app").click();
  await next([{ text: "Working on the timer." }, { wait_file: path.join(program.dir, "never"), timeout: 120 }]);
  await ask(p, "a kitchen timer");
  await p.locator('.build-entry[data-role="ai"]', { hasText: "Working on the timer." }).waitFor();
  await p.locator("#build-stop").click();
  await p.locator('.build-entry[data-role="note"]', { hasText: "You stopped the build." }).waitFor();
  await p.locator("#build-send").waitFor({ state: "visible" });
  const stopped = builds.length;

  await p.evaluate(() => (location.hash = "#app/other"));
  await p.frameLocator('iframe.app-frame[data-app="other"]').locator("h1").waitFor();
  await p.locator("#build-head", { hasText: "Change Other" }).waitFor();
  assert.equal(await p.locator('.build-entry[data-role="ai"]', { hasText: "Working on the timer." }).count(), 0, "the stopped app's chat is not shown");

  await next([{ text: "Other changed." }]);
  await ask(p, "make it purple");
  await done(p, 1);
  assert.equal(builds.length, stopped + 1);
  assert.equal(builds.at(-1).id, "other");
  assert.equal(builds.at(-1).prompt, "make it purple");
  assert.deepEqual(errors, []);
  await p.close();
});
