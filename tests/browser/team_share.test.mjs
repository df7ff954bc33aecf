// Sharing an own app with a team, with two real programs (an owner's
// computer and a member's), Debian's chromium, npm's Pyodide and the team
// service stand-in: the share sheet's files, permissions, hosts and
// refusals, the sandbox check in a worker before Publish turns on, a
// publication the member's shelf offers and installs through its checks,
// the routes' refusals, and an app not shared while its build is under way.
// Screenshots are kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { access, mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { deskAndApps, keepScreenshot } from "./support/browser.mjs";
import { startGallery } from "./support/gallery.mjs";
import { programFolder, repoRoot, startProgram } from "./support/program.mjs";
import { outputMatches, send, startTeamSuite, teamsPost } from "./support/team_service.mjs";

const npmPyodide = process.env.TESSARY_PYODIDE_NPM || path.join(repoRoot, "node_modules/pyodide");

const apps = {
  notes: {
    "plugin.json": JSON.stringify({ name: "Notes", icon: "🗒️", permissions: ["kv", "net"], hosts: ["https://API.Example.com/"] }),
    "index.html": "<!doctype html><title>Notes</title><h1>Notes</h1>\n<script>const API = 'https://api.example.com/v1';</script>\n",
  },
  calc: {
    "plugin.json": JSON.stringify({ name: "Calc", icon: "🧮", permissions: ["python"] }),
    "index.html": "<!doctype html><title>Calc</title><p>calc</p>\n",
    "main.py": "import json\nimport ostrel\n\ndef add(a, b):\n    return a + b\n",
  },
  broken: {
    "plugin.json": JSON.stringify({ name: "Broken", icon: "💥", permissions: ["python"] }),
    "index.html": "<!doctype html><p>broken</p>\n",
    "main.py": "import no_such_module_here\n",
  },
  leaky: {
    "plugin.json": JSON.stringify({ name: "Leaky", icon: "🔑", permissions: ["camera"] }),
    "index.html": "<!doctype html>\n<script>\napi_key = \"abcdefghijklmnop1234\"\n</script>\n",
  },
};

const clockPlugin = { name: "Clock", icon: "⏰", description: "A clock for the counter", version: 2, permissions: ["kv"], hosts: [] };
const clock = {
  id: "clock",
  files: {
    "plugin.json": JSON.stringify(clockPlugin),
    "index.html": "<!doctype html><p>clock</p>",
    "pic.png": "data:image/png;base64,iVBORw0KGgo=",
  },
};

describe("sharing an app with a team", { timeout: 600000 }, () => {
  let gallery;
  let suite;
  let member;
  let team;
  const post = (op, value) => teamsPost(suite.program, op, value);
  const memberPost = (op, value) => teamsPost(member, op, value);

  async function joinAs(program, code, name, role) {
    const joined = await teamsPost(program, "join", { link: "#business=" + team + "&pair=" + code, name });
    assert.equal(joined.ok, true, JSON.stringify(joined));
    const devices = (await suite.service.control("devices")).devices;
    const device = devices.find((d) => d.name === name);
    await suite.service.control("approve", { business: team, member: device.member, role });
    const state = await teamsPost(program, "refresh", {});
    assert.equal(state.teams[0].pending, false, JSON.stringify(state));
    return device;
  }

  // The owner's builds: the agent writes the page, then waits for the gate.
  const ownerDir = programFolder();
  const gate = path.join(ownerDir, "build-go");

  before(async () => {
    await access(path.join(npmPyodide, "pyodide.asm.wasm"));
    gallery = await startGallery();
    await gallery.send({ put: "gallery/clock.json", text: JSON.stringify(clock) });
    await gallery.send({ put: "gallery/index.json", text: JSON.stringify([
      { id: "clock", name: "Clock", icon: "⏰", description: "A clock for the counter", version: 2, permissions: ["kv"] },
      { id: "weather", name: "Weather", icon: "🌦️", permissions: ["net"] },
      { id: "a".repeat(31), name: "Long", permissions: [] },
    ]) });
    suite = await startTeamSuite({
      name: "Corner Shop",
      pairs: [{ code: "p1", purpose: "staff", role: "member" }, { code: "p2", purpose: "staff", role: "member" }],
    }, { CORVANE_PYODIDE_DIR: npmPyodide, ...gallery.env }, {
      dir: ownerDir,
      agent: {
        scenario: {
          steps: [
            { tool: "write_file", input: { path: "index.html", content: "<!doctype html><p>half" } },
            { wait_file: gate, timeout: 120 },
            { text: "Changed." },
          ],
        },
      },
    });
    team = suite.team;
    for (const [id, files] of Object.entries(apps)) {
      await mkdir(path.join(suite.program.appsDir, id), { recursive: true });
      for (const [name, text] of Object.entries(files)) await writeFile(path.join(suite.program.appsDir, id, name), text);
    }
    member = await startProgram({ env: { CORVANE_TEAMS_RELAY: suite.service.url, ...gallery.env } });
    await joinAs(suite.program, "p1", "Ann", "owner");
    await joinAs(member, "p2", "Bo", "member");
  });

  after(async () => {
    await writeFile(gate, "");
    if (member) await member.stop();
    if (suite) await suite.stop();
    gallery?.stop();
  });

  test("the routes refuse what is not shareable and a member-only computer gets the note", async () => {
    const bad = await send("http://127.0.0.1:" + suite.program.deskPort + "/api/teams/share/pycheck", {
      method: "POST", body: JSON.stringify({ ok: "yes" }), headers: { "content-type": "application/json" },
    });
    assert.equal(bad.status, 400);
    const keyed = await post("share/publish", { id: "leaky", business: team, roles: ["member"] });
    assert.equal(keyed.ok, false);
    assert.equal(keyed.error, "not shared: plugin.json asks for \"camera\", which team apps may not have in this version");
    const check = await post("share/check", { id: "leaky" });
    assert.deepEqual(check.info.secrets, [{ file: "index.html", line: 3, what: "a key or password in the code" }]);
    await writeFile(path.join(suite.program.appsDir, "leaky", "plugin.json"), JSON.stringify({ name: "Leaky", icon: "🔑" }));
    const secret = await post("share/publish", { id: "leaky", business: team, roles: ["member"] });
    assert.equal(secret.error, "not shared: index.html:3 looks like a key or password in the code. Remove it; an app " +
      "that needs a key asks each member for their own");
    await writeFile(path.join(suite.program.appsDir, "leaky", "plugin.json"), apps.leaky["plugin.json"]);

    const onMember = await memberPost("share/check", { id: "nothing-here" });
    assert.equal(onMember.ok, false);
    await mkdir(path.join(member.appsDir, "mine"), { recursive: true });
    await writeFile(path.join(member.appsDir, "mine", "plugin.json"), JSON.stringify({ name: "Mine" }));
    await writeFile(path.join(member.appsDir, "mine", "index.html"), "<p>mine</p>");
    const mine = await memberPost("share/check", { id: "mine" });
    assert.equal(mine.ok, true, JSON.stringify(mine));
    assert.deepEqual(mine.teams, []);
    assert.equal(mine.note, "Share with a team needs this computer to be an owner or co-owner device of a team (Teams).");
  });

  // The app's "Share with a team", pressed once the desk shows that app: a
  // new hash is routed a moment after the navigation, and the bar's button
  // shares the app shown.
  async function openShare(page, id) {
    await page.goto(suite.program.deskURL + "#app/" + id);
    await page.locator(`#frames iframe.shown[data-app="${id}"]`).waitFor({ state: "attached" });
    await page.locator("#appbar-team-share").click();
  }

  test("the sheet shows what travels, checks the Python in Pyodide, then publishes to the member", async () => {
    await deskAndApps(suite.browser.context, suite.program.deskPort);
    const page = await suite.browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));

    // The refused app: its refusals and the likely secret keep Publish off.
    await openShare(page, "leaky");
    const sheet = page.locator("#team-share-dialog");
    await sheet.locator("#tshare-refused li").first().waitFor();
    const refusals = await sheet.locator("#tshare-refused li").allTextContents();
    assert.deepEqual(refusals, ["plugin.json asks for \"camera\", which team apps may not have in this version",
      "index.html:3 looks like a key or password in the code"]);
    await sheet.locator('[data-who="owners"]').check();
    assert.equal(await sheet.locator("#tshare-publish").isDisabled(), true);
    await keepScreenshot(page, "team-share-refused");
    await sheet.locator("#tshare-close").click();

    // The Python app: Publish waits for the sandbox check.
    await openShare(page, "calc");
    await sheet.locator("#tshare-files summary").waitFor();
    assert.match(await sheet.locator("#tshare-files summary").textContent(), /^3 files, /);
    assert.deepEqual(await sheet.locator("#tshare-files li").allTextContents(), ["index.html", "main.py", "plugin.json"]);
    assert.deepEqual(await sheet.locator("#tshare-perms li").evaluateAll((l) => l.map((x) => x.dataset.perm)),
      ["files", "kv", "python"]);
    await sheet.locator('[data-who="owners"]').check();
    assert.equal(await sheet.locator("#tshare-publish").isDisabled(), true);
    await keepScreenshot(page, "team-share-before-check");
    await sheet.locator("#tshare-pycheck-run").click();
    await sheet.locator("#tshare-pycheck", { hasText: "The app's Python loads in the sandbox." }).waitFor({ timeout: 200000 });
    assert.equal(await sheet.locator("#tshare-publish").isDisabled(), false);
    await keepScreenshot(page, "team-share-checked");
    // The first answer is lost on its way to the page: pressed again, the
    // share is the one made already, and no second version goes out.
    const route = "**/api/teams/share/publish";
    let lost = false;
    await page.route(route, async (r) => {
      if (lost) return r.continue();
      lost = true;
      await r.fetch();
      return r.abort("connectionreset");
    });
    await sheet.locator("#tshare-publish").click();
    await sheet.locator('#tshare-result[data-kind="error"]').waitFor();
    await sheet.locator("#tshare-publish").click();
    await sheet.locator("#tshare-result", { hasText: "Version 1 is published to Corner Shop." }).waitFor();
    await page.unroute(route);
    const depot = (await suite.service.control("depot")).teams[team];
    assert.deepEqual(Object.keys(depot).filter((k) => k.startsWith("calc/")), ["calc/1"]);
    await outputMatches(suite.program, /teams: shared calc v1 with Corner Shop \(approved; 3 files, 2 devices\)/);
    await sheet.locator("#tshare-close").click();

    // A Python that does not load is recorded as such: Publish stays off.
    await openShare(page, "broken");
    await sheet.locator('[data-who="owners"]').check();
    await sheet.locator("#tshare-pycheck-run").click();
    await sheet.locator("#tshare-pycheck", { hasText: "does not load in the sandbox" }).waitFor({ timeout: 200000 });
    assert.match(await sheet.locator("#tshare-pycheck").textContent(), /no_such_module_here/);
    assert.equal(await sheet.locator("#tshare-publish").isDisabled(), true);
    await sheet.locator("#tshare-close").click();

    // The internet app goes to the member chosen by name, with its hosts,
    // after a warning that the team's rules allow other hosts only.
    await suite.service.control("settings", { business: team, settings: { apps_hosts_only: true, apps_hosts: ["example.org"] } });
    await openShare(page, "notes");
    await sheet.locator("#tshare-hosts").waitFor();
    assert.equal(await sheet.locator("#tshare-hosts").inputValue(), "api.example.com");
    assert.equal(await sheet.locator("#tshare-publish").isDisabled(), true);
    const bo = sheet.locator(".tshare-check", { hasText: "Bo" });
    await bo.locator("input").check();
    await sheet.locator("#tshare-notes").fill("First version");
    assert.match(await sheet.locator("#tshare-warn").textContent(), /api\.example\.com is not among them/);
    await keepScreenshot(page, "team-share-notes");
    await sheet.locator("#tshare-publish").click();
    await page.locator("#ask-text", { hasText: "allow only some internet hosts" }).waitFor();
    await page.locator('#ask button[value="yes"]').click();
    await sheet.locator("#tshare-result", { hasText: "Version 1 is published to Corner Shop." }).waitFor();
    await outputMatches(suite.program, /teams: shared notes v1 with Corner Shop \(approved; 2 files, 3 devices\)/);
    assert.deepEqual(errors, []);

    // The member's shelf offers it, and it installs through the member's checks.
    await memberPost("refresh", {});
    const shelves = await memberPost("apps", {});
    const card = shelves.teams[0].apps.find((c) => c.id === "notes");
    assert.ok(card, JSON.stringify(shelves));
    assert.equal(card.version, 1);
    assert.deepEqual(card.hosts, ["api.example.com"]);
    assert.deepEqual(await memberPost("install", { business: team, id: "notes" }), { ok: true });
    await outputMatches(member, new RegExp("teams: installed notes v1 of " + team + " \\(2 files, signature and hashes checked\\)"));
    // Not chosen, the member gets no key for the Python app.
    const calc = await memberPost("install", { business: team, id: "calc" });
    assert.equal(calc.ok, false);
  });

  test("an admin adds a Gallery app to the team and the member installs the Gallery's files", async () => {
    const list = await post("share/gallery/list", {});
    assert.deepEqual(list.apps.map((a) => a.id), ["clock"]);

    const page = await suite.browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(suite.program.deskURL + "#teams");
    const card = page.locator(`.teams-card[data-business="${team}"]`);
    await card.locator(".teams-gallery").click();
    const dialog = page.locator("#team-gallery-dialog");
    await dialog.locator(".tgal-app").first().waitFor();
    assert.deepEqual(await dialog.locator(".tgal-app").evaluateAll((l) => l.map((x) => x.dataset.gallery)), ["clock"]);
    await dialog.locator('.tgal-app[data-gallery="clock"]').click();
    await dialog.locator(".tgal-chosen").waitFor();
    assert.match(await dialog.locator(".tgal-chosen").textContent(), /Clock · Version 2/);
    assert.equal(await dialog.locator("#tgal-publish").isDisabled(), true);
    await dialog.locator(".tshare-check", { hasText: "Bo" }).locator("input").check();
    await dialog.locator("#tgal-name").fill("N".repeat(61));
    await dialog.locator("#tgal-note", { hasText: "The name is limited to 60 characters." }).waitFor();
    assert.equal(await dialog.locator("#tgal-publish").isDisabled(), true);
    await dialog.locator("#tgal-name").fill("Shop clock");
    await keepScreenshot(page, "team-gallery-chosen");
    await dialog.locator("#tgal-publish").click();
    await dialog.locator("#tgal-note", { hasText: "Shop clock is in Corner Shop's library as version 1." }).waitFor();
    await outputMatches(suite.program, /teams: shared clock v1 with Corner Shop \(approved; 1 files, 3 devices\) \(Gallery: clock\)/);
    assert.deepEqual(errors, []);

    await memberPost("refresh", {});
    assert.deepEqual(await memberPost("install", { business: team, id: "clock" }), { ok: true });
    const dir = (await readFile(path.join(member.data, "team-apps", team, ".state", "clock.json"), "utf8"));
    assert.equal(JSON.parse(dir).gallery_id, "clock");
    const pic = await readFile(path.join(member.data, "team-apps", team, "clock", "pic.png"));
    assert.deepEqual([...pic], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

    // A Gallery file changed after signing is refused.
    await gallery.send({ changeAfterSigning: "gallery/clock.json", text: JSON.stringify({ ...clock, files: { ...clock.files, "index.html": "<p>changed</p>" } }) });
    const changed = await post("share/gallery/check", { gallery: "clock" });
    assert.equal(changed.error, "the Gallery app is not as Vellumark signed it: not installed");
  });

  // The page reloaded after a share's answer was lost, and the share pressed
  // again: the program answers the one made, and no second version goes out.
  test("a share whose answer was lost, pressed again after a reload, is made once", async () => {
    const memo = path.join(suite.program.appsDir, "memo");
    await mkdir(memo, { recursive: true });
    await writeFile(path.join(memo, "plugin.json"), JSON.stringify({ name: "Memo", icon: "📝", permissions: ["kv"] }));
    await writeFile(path.join(memo, "index.html"), "<!doctype html><p>memo</p>\n");
    const page = await suite.browser.context.newPage();
    const sheet = page.locator("#team-share-dialog");
    const route = "**/api/teams/share/publish";
    let lost = false;
    await page.route(route, async (r) => {
      if (lost) return r.continue();
      lost = true;
      await r.fetch();
      return r.abort("connectionreset");
    });
    await openShare(page, "memo");
    await sheet.locator('[data-who="owners"]').check();
    await sheet.locator("#tshare-publish").click();
    await sheet.locator('#tshare-result[data-kind="error"]').waitFor();
    await page.reload();
    await openShare(page, "memo");
    await sheet.locator('[data-who="owners"]').check();
    await sheet.locator("#tshare-publish").click();
    await sheet.locator("#tshare-result", { hasText: "is published to" }).waitFor();
    assert.equal(await sheet.locator("#tshare-result").textContent(), "Version 1 is published to Corner Shop.");
    const depot = (await suite.service.control("depot")).teams[team];
    assert.deepEqual(Object.keys(depot).filter((k) => k.startsWith("memo/")), ["memo/1"]);
    await page.close();
  });

  test("an app whose build is under way is not shared until the build is done", async () => {
    const board = path.join(suite.program.appsDir, "board");
    await mkdir(board, { recursive: true });
    await writeFile(path.join(board, "plugin.json"), JSON.stringify({ name: "Board", icon: "📋", permissions: ["kv"] }));
    await writeFile(path.join(board, "index.html"), "<!doctype html><p>board</p>\n");
    const page = await suite.browser.context.newPage();
    await page.goto(suite.program.deskURL + "#apps");
    await page.evaluate(() => {
      window.built = fetch("/api/apps/build", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ id: "board", prompt: "a bigger board" }),
      }).then((r) => r.text());
    });
    const deadline = Date.now() + 60000;
    while ((await readFile(path.join(board, "index.html"), "utf8")) !== "<!doctype html><p>half") {
      assert.ok(Date.now() < deadline, "the build's first write did not come");
      await new Promise((r) => setTimeout(r, 50));
    }
    const share = { id: "board", business: team, roles: ["member"] };
    assert.deepEqual(await post("share/publish", share),
      { ok: false, error: "Board is being built right now: try when that finishes", code: "" });
    const depot = async () => Object.keys((await suite.service.control("depot")).teams[team]).filter((k) => k.startsWith("board/"));
    assert.deepEqual(await depot(), []);

    await writeFile(gate, "");
    assert.match(await page.evaluate(() => window.built), /Changed\./);
    const shared = await post("share/publish", share);
    assert.equal(shared.ok, true, JSON.stringify(shared));
    assert.equal(shared.version, 1);
    assert.deepEqual(await depot(), ["board/1"]);
    await page.close();
  });
});
