// Team apps with the real program, Debian's chromium and the team service
// stand-in, whose versions tests/fakes/team_publish.py signs and seals: an
// install through the route, the app on its own origin with its strict
// headers, the shelf on the Apps view, consent to an update that adds the
// internet, the app's data kept, the paused app's origin refusing, and a
// card's press whose shelves were being read again as it landed.
// Screenshots are kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, stat, writeFile } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot } from "./support/browser.mjs";
import { request } from "./support/program.mjs";
import { outputMatches, startTeamSuite, teamsPost } from "./support/team_service.mjs";

let service;
let program;
let browser;

const files = {
  "index.html": "<!doctype html><html><head><title>Notes</title></head><body><h1 id=\"hello\">Team notes</h1>" +
    "<script src=\"app.js\"></script></body></html>",
  "app.js": "document.getElementById('hello').dataset.team = window.OSTREL_TEAM.business;\n",
};

const post = (op, value) => teamsPost(program, op, value);
const outputHas = (re, ms) => outputMatches(program, re, ms);

async function cardOf(team, id) {
  const a = await post("apps", {});
  const shelf = a.teams.find((s) => s.business === team);
  return shelf && shelf.apps.find((c) => c.id === id);
}

describe("team apps", { timeout: 240000 }, () => {
  let team;
  let key;

  let suite;

  before(async () => {
    suite = await startTeamSuite({ name: "Corner Shop", pairs: [{ code: "p1", purpose: "staff", role: "member" }] });
    ({ service, team, program, browser } = suite);
    key = "notes--t-" + team;
  });

  after(async () => {
    if (suite) await suite.stop();
  });

  // The apps view with the team's Menu on its shelf (`state` more of its
  // tile), the page's timers on a clock the test moves: the shelves are read
  // again only when the test says.
  async function shelvesOnAClock(state = "") {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.clock.install();
    await page.goto(program.deskURL + "#apps");
    const menu = `.team-tile[data-key="menu--t-${team}"]`;
    await page.locator(menu + state).waitFor();
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    return { page, errors, menu };
  }

  test("installs a checked version, serves it on its origin and asks before it widens", async () => {
    const joined = await post("join", { link: "#business=" + team + "&pair=p1", name: "Ann" });
    assert.equal(joined.ok, true, JSON.stringify(joined));
    const device = (await service.control("devices")).devices[0];
    await service.control("approve", { business: team, member: device.member, role: "member" });
    const state = await post("refresh", {});
    assert.equal(state.teams[0].pending, false, JSON.stringify(state));

    await service.control("publish", { business: team, app: "notes", version: 1, files, permissions: ["kv"], name: "Notes" });
    assert.deepEqual(await post("install", { business: team, id: "notes" }), { ok: true });
    const stateFile = path.join(program.data, "team-apps", team, ".state", "notes.json");
    assert.equal((await stat(stateFile)).mode & 0o777, 0o600);
    await outputHas(new RegExp(`teams: installed notes v1 of ${team} \\(2 files, signature and hashes checked\\)`));

    const host = key + ".localhost:" + program.deskPort;
    const page0 = await request(program.deskPort, "/app/" + key + "/", { host });
    assert.equal(page0.status, 200);
    assert.equal(page0.headers["content-security-policy"],
      "default-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval' data: blob:; base-uri 'self'; " +
      `form-action 'self'; frame-ancestors 'self' http://127.0.0.1:${program.deskPort} http://localhost:${program.deskPort} ` +
      page0.headers["content-security-policy"].split(`http://localhost:${program.deskPort} `)[1]);
    assert.doesNotMatch(page0.headers["content-security-policy"], /chrome-extension/);
    assert.equal(page0.headers["x-content-type-options"], "nosniff");
    assert.equal(page0.headers["referrer-policy"], "no-referrer");
    const record = page0.body.indexOf("window.OSTREL_TEAM=");
    assert.ok(record > 0 && record < page0.body.indexOf("/ostrel-shim.js"), page0.body);

    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto("http://" + host + "/app/" + key + "/");
    await page.locator(`#hello[data-team="${team}"]`).waitFor();
    await keepScreenshot(page, "team-app");

    // The shelf on the Apps view.
    await page.goto(program.deskURL + "#apps");
    const tile = page.locator(`.team-tile[data-key="${key}"]`);
    await tile.waitFor();
    assert.equal(await tile.getAttribute("data-state"), "installed");
    await keepScreenshot(page, "team-shelf");

    // The app keeps data; a new version adds the internet and waits.
    const data = path.join(program.data, "team-apps", team, "notes", "data");
    await mkdir(data, { recursive: true });
    await writeFile(path.join(data, "kv.json"), '{"n":1}');
    await service.control("publish", {
      business: team, app: "notes", version: 2, files, permissions: ["kv", "net"], hosts: ["api.example.test"], name: "Notes",
    });
    await post("refresh", {});
    const waiting = await cardOf(team, "notes");
    assert.equal(waiting.state, "consent");
    assert.deepEqual(waiting.adds, ["net", "api.example.test"]);

    await page.evaluate(() => (location.hash = "#all"));
    await page.evaluate(() => (location.hash = "#apps"));
    await page.locator(`.team-tile[data-key="${key}"][data-state="consent"]`).click();
    await page.locator("#team-card-adds", { hasText: "This update also asks for: net, api.example.test" }).waitFor();
    await keepScreenshot(page, "team-consent");
    // The team asks for AI too before the press: allowing what the card
    // showed installs nothing, and the card asks again.
    await service.control("publish", {
      business: team, app: "notes", version: 3, files, permissions: ["kv", "net", "ai"], hosts: ["api.example.test"],
      name: "Notes",
    });
    await page.locator("#team-card-update").click();
    await page.locator(".toast", { hasText: "this version asks for more than you allowed: Tessary asks you first" }).waitFor();
    const asksAgain = page.locator(`.team-tile[data-key="${key}"][data-state="consent"][data-version="3"]`);
    await asksAgain.waitFor();
    assert.equal(JSON.parse(await readFile(stateFile, "utf8")).version, 1);
    await asksAgain.click();
    await page.locator("#team-card-adds", { hasText: "This update also asks for: net, ai, api.example.test" }).waitFor();
    await page.locator("#team-card-update").click();
    await page.locator(`.team-tile[data-key="${key}"][data-state="installed"]`).waitFor();
    assert.equal(await readFile(path.join(data, "kv.json"), "utf8"), '{"n":1}');
    const installed = JSON.parse(await readFile(stateFile, "utf8"));
    assert.equal(installed.version, 3);
    const widened = await request(program.deskPort, "/app/" + key + "/", { host });
    assert.match(widened.headers["content-security-policy"], /data: blob: https:\/\/api\.example\.test;/);

    // Paused by the team: the origin answers with the turned-off page.
    await service.control("entry", { business: team, app: "notes", paused: { note: "" } });
    await post("refresh", {});
    const paused = await request(program.deskPort, "/app/" + key + "/", { host });
    assert.equal(paused.status, 403);
    assert.match(paused.body, /Your team paused this app/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("an install pressed while the shelves are read again shows the app installed", async () => {
    await service.control("publish", { business: team, app: "menu", version: 1, files, permissions: ["kv"], name: "Menu" });
    await post("refresh", {});
    const { page, errors, menu } = await shelvesOnAClock('[data-state="available"]');

    // The shelves' next reading is answered before the install is done,
    // and reaches the page after the install's answer.
    let kept, letIn;
    const answered = new Promise((resolve) => (kept = resolve));
    const late = new Promise((resolve) => (letIn = resolve));
    await page.route("**/api/teams/apps", async (route) => {
      const response = await route.fetch();
      kept(route.request());
      await late;
      await route.fulfill({ response });
    }, { times: 1 });
    await page.clock.runFor(15000);
    const held = await answered;
    await page.locator(menu).click();
    const installed = page.waitForResponse((r) => r.url().endsWith("/api/teams/install"));
    await page.locator("#team-card-install").click();
    assert.deepEqual(await (await installed).json(), { ok: true });
    const stale = page.waitForResponse((r) => r.request() === held);
    letIn();
    await stale;
    await page.locator(menu + '[data-state="installed"]').waitFor();
    assert.equal(await page.locator(menu).count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a shelves reading cut midway keeps the shelves, and the next reading draws what changed", async () => {
    const { page, errors, menu } = await shelvesOnAClock();

    let cutDone;
    const cut = new Promise((resolve) => (cutDone = resolve));
    await page.route("**/api/teams/apps", async (route) => {
      const whole = await (await route.fetch()).body();
      await route.fulfill({ status: 200, contentType: "application/json", body: whole.subarray(0, whole.length >> 1) });
      cutDone();
    }, { times: 1 });
    await page.clock.runFor(15000);
    await cut;
    await service.control("publish", { business: team, app: "till", version: 1, files, permissions: ["kv"], name: "Till" });
    await post("refresh", {});
    await page.clock.runFor(15000);
    await page.locator(`.team-tile[data-key="till--t-${team}"]`).waitFor();
    assert.equal(await page.locator(menu).count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
