// A team app's bridge with the real program, Debian's chromium and the team
// service stand-in: a page that keeps a key-value count and shares a record
// with the team through ostrel.team (the stand-in holding only sealed
// copies), and a sandboxed app whose Python runs in the page's Pyodide,
// its printed line reaching the program's log. Screenshots are kept under
// build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { access } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot } from "./support/browser.mjs";
import { repoRoot } from "./support/program.mjs";
import { outputMatches, startTeamSuite, teamsPost } from "./support/team_service.mjs";

const npmPyodide = process.env.TESSARY_PYODIDE_NPM || path.join(repoRoot, "node_modules", "pyodide");

const boardFiles = {
  "index.html": "<!doctype html><html><head><title>Board</title></head><body><h1>Board</h1>" +
    "<pre id=\"out\"></pre><script src=\"app.js\"></script></body></html>",
  "app.js": `
(async () => {
  const visits = Number(ostrel.kv.get("visits") || 0) + 1;
  ostrel.kv.set("visits", String(visits));
  const put = await ostrel.team.put("notes", "a1", { t: 1 });
  const list = await ostrel.team.list("notes");
  const me = await ostrel.team.me();
  let refused = "";
  try { await ostrel.team.put("notes", "a1", "x".repeat(16384)); } catch (e) { refused = e.message; }
  return { visits: ostrel.kv.get("visits"), put, first: list[0].value, member: me.member, refused };
})().then((r) => { out.textContent = JSON.stringify(r); }, (e) => { out.textContent = "error: " + e.message; })
  .then(() => { out.dataset.done = "1"; });
`,
};

const calcFiles = {
  "index.html": "<!doctype html><html><head><title>Calc</title></head><body><h1>Calc</h1>" +
    "<p id=\"sum\"></p><script src=\"app.js\"></script></body></html>",
  "app.js": `ostrel.py("add", { x: 2, y: 3 }).then((r) => { sum.textContent = "sum " + r; },
  (e) => { sum.textContent = "error: " + e.message; });
`,
  "main.py": "def add(args):\n    print('adding', args['x'], 'and', args['y'])\n    return args['x'] + args['y']\n",
};

describe("the team-app bridge", { timeout: 300000 }, () => {
  let suite;
  let service;
  let program;
  let browser;
  let team;
  let member;
  let pyodideMissing = null;

  const post = (op, value) => teamsPost(program, op, value);

  async function openApp(id) {
    const key = id + "--t-" + team;
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto("http://" + key + ".localhost:" + program.deskPort + "/app/" + key + "/");
    return { page, errors, key };
  }

  before(async () => {
    try {
      await access(path.join(npmPyodide, "pyodide.asm.wasm"));
    } catch {
      pyodideMissing = "npm's pyodide@0.28.3 is not installed (npm install, or TESSARY_PYODIDE_NPM)";
    }
    suite = await startTeamSuite({ name: "Corner Shop", pairs: [{ code: "p1", purpose: "staff", role: "member" }] },
      pyodideMissing ? {} : { CORVANE_PYODIDE_DIR: npmPyodide });
    ({ service, team, program, browser } = suite);
    const joined = await post("join", { link: "#business=" + team + "&pair=p1", name: "Ann" });
    assert.equal(joined.ok, true, JSON.stringify(joined));
    member = (await service.control("devices")).devices[0].member;
    await service.control("approve", { business: team, member, role: "member" });
    await post("refresh", {});
  });

  after(async () => {
    if (suite) await suite.stop();
  });

  test("a page keeps its own data and shares sealed records with the team", async () => {
    await service.control("publish", {
      business: team, app: "board", version: 1, files: boardFiles, permissions: ["kv"], name: "Board",
      collections: { notes: "everyone" },
    });
    assert.deepEqual(await post("install", { business: team, id: "board" }), { ok: true });

    const { page, errors } = await openApp("board");
    await page.locator("#out[data-done='1']").waitFor();
    const shown = await page.locator("#out").textContent();
    assert.deepEqual(JSON.parse(shown), {
      visits: "1", put: { id: "a1", version: 1 }, first: { t: 1 }, member, refused: "record_too_large",
    });
    await keepScreenshot(page, "team-bridge-board");

    // The service holds the record only as a copy sealed to the member.
    const kept = JSON.stringify((await service.control("data")).teams[team].board);
    assert.doesNotMatch(kept, /"t":1/);
    assert.match(kept, /"ct":/);

    // Opened again: the count went on, the record is there.
    await page.reload();
    await page.locator("#out[data-done='1']").waitFor();
    assert.equal(JSON.parse(await page.locator("#out").textContent()).visits, "2");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a sandboxed app's Python runs in the page and prints to the app log", async () => {
    assert.equal(pyodideMissing, null, pyodideMissing);
    await service.control("publish", {
      business: team, app: "calc", version: 1, files: calcFiles, permissions: [], python: "sandboxed", name: "Calc",
    });
    assert.deepEqual(await post("install", { business: team, id: "calc" }), { ok: true });
    const { page, errors, key } = await openApp("calc");
    await page.locator("#sum", { hasText: /^(sum|error)/ }).waitFor({ timeout: 120000 });
    assert.equal(await page.locator("#sum").textContent(), "sum 5");
    await keepScreenshot(page, "team-bridge-pyodide");
    await outputMatches(program, new RegExp(key.replace(/-/g, "\\-") + "/info \\[py\\] adding 2 and 3"));
    assert.deepEqual(errors, []);
    await page.close();
  });
});
