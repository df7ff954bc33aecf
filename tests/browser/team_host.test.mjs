// A team app whose Python is shared, hosted on the owner's computer, with
// two real programs, Debian's chromium and the team service stand-in: the
// Teams page's "Hosted here" card and its settings form (the value never
// shown again, never in the log), a member's page calling the host, and the
// member's offline bar once the owner's program has stopped. Screenshots are
// kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";
import { outputMatches, startTeamSuite, teamsPost } from "./support/team_service.mjs";

const notes = {
  "plugin.json": JSON.stringify({ name: "Notes", icon: "🗒️", permissions: ["python"] }),
  "index.html": "<!doctype html><html><head><title>Notes</title></head><body><h1>Notes</h1>" +
    "<p id=\"sum\"></p><p id=\"key\"></p><script src=\"app.js\"></script></body></html>",
  "app.js": `ostrel.py("add", { a: 1, b: 2 }).then((r) => { sum.textContent = "sum " + r; },
  (e) => { sum.textContent = "error: " + e.message; });
ostrel.py("env", { name: "API_KEY" }).then((r) => { key.textContent = "key " + r; },
  (e) => { key.textContent = "error: " + e.message; });
`,
  "main.py": "import os\n\ndef add(args):\n    return args['a'] + args['b']\n\n" +
    "def env(args):\n    return os.environ.get(args['name'])\n",
};

describe("a shared Python backend hosted for a team", { timeout: 300000 }, () => {
  let suite;
  let member;
  let team;
  const post = (op, value) => teamsPost(suite.program, op, value);
  const memberPost = (op, value) => teamsPost(member, op, value);

  async function joinAs(program, code, name, role) {
    const joined = await teamsPost(program, "join", { link: "#business=" + team + "&pair=" + code, name });
    assert.equal(joined.ok, true, JSON.stringify(joined));
    const device = (await suite.service.control("devices")).devices.find((d) => d.name === name);
    await suite.service.control("approve", { business: team, member: device.member, role });
    const state = await teamsPost(program, "refresh", {});
    assert.equal(state.teams[0].pending, false, JSON.stringify(state));
  }

  before(async () => {
    suite = await startTeamSuite({
      name: "Corner Shop",
      pairs: [{ code: "p1", purpose: "staff", role: "member" }, { code: "p2", purpose: "staff", role: "member" }],
    });
    team = suite.team;
    await mkdir(path.join(suite.program.appsDir, "notes"), { recursive: true });
    for (const [name, text] of Object.entries(notes)) await writeFile(path.join(suite.program.appsDir, "notes", name), text);
    member = await startProgram({ env: { CORVANE_TEAMS_RELAY: suite.service.url } });
    await joinAs(suite.program, "p1", "Ann", "owner");
    await joinAs(member, "p2", "Bo", "member");
    // Both programs' desks and the apps' own origins; nothing else.
    const ports = [String(suite.program.deskPort), String(member.deskPort)];
    await suite.browser.context.route("**/*", (route) => {
      const url = new URL(route.request().url());
      const local = url.hostname === "127.0.0.1" || url.hostname.endsWith(".localhost");
      return local && ports.includes(url.port) ? route.continue() : route.abort();
    });
  });

  after(async () => {
    if (member) await member.stop();
    if (suite) await suite.stop();
  });

  test("Hosted here takes a setting it never shows again; the member's page calls the host, then shows the offline bar", async () => {
    const published = await post("share/publish", { id: "notes", business: team, roles: ["member"], python: "shared" });
    assert.equal(published.ok, true, JSON.stringify(published));
    assert.equal(published.hosted, true);
    await outputMatches(suite.program, /teams: this computer hosts notes v1 for .* \(functions: add, env\)/);

    // The host loop answers once its first heartbeat has gone through.
    const deadline = Date.now() + 30000;
    while (!(await post("hosted", {})).hosted[0]?.online) {
      assert.ok(Date.now() < deadline, "the host loop did not come online");
      await new Promise((r) => setTimeout(r, 200));
    }
    const page = await suite.browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(suite.program.deskURL + "#teams");
    const card = page.locator(`.teams-hosted-card[data-business="${team}"][data-app="notes"]`);
    await card.waitFor();
    assert.equal(await page.locator("#teams-hosted h2").textContent(), "Hosted here");
    assert.match(await card.textContent(), /Notes.*Corner Shop/);
    assert.match(await card.locator(".teams-host-functions").textContent(), /add, env/);
    assert.equal(await card.locator(".teams-pill").textContent(), "answering");

    // A name the system uses is refused with the server's sentence.
    await card.locator(".teams-host-name").fill("PATH");
    await card.locator(".teams-host-value").fill("x");
    await card.locator(".teams-host-form button").click();
    await card.locator(".teams-host-note", { hasText: "\"PATH\" is not a setting name" }).waitFor();
    assert.equal(await card.locator(".teams-host-value").inputValue(), "");

    await card.locator(".teams-host-name").fill("API_KEY");
    await card.locator(".teams-host-value").fill("s3cret");
    await card.locator(".teams-host-form button").click();
    const row = page.locator('.teams-hosted-card[data-app="notes"] li[data-setting="API_KEY"]');
    await row.waitFor();
    const again = page.locator('.teams-hosted-card[data-app="notes"]');
    assert.equal(await again.locator(".teams-host-value").inputValue(), "");
    assert.doesNotMatch(await page.content(), /s3cret/);
    const hosted = await post("hosted", {});
    assert.deepEqual(hosted.hosted.map((h) => [h.id, h.settings]), [["notes", ["API_KEY"]]]);
    assert.doesNotMatch(JSON.stringify(hosted), /s3cret/);
    await keepScreenshot(page, "team-hosted-here");

    // The owner's card, open all along, follows the calls as they come in;
    // what is half typed into its form stays through those redraws.
    assert.match(await again.locator(".teams-host-facts").textContent(), /\b0 calls · 0 errors/);
    await again.locator(".teams-host-name").fill("HALF_TYPED");
    await again.locator(".teams-host-value").fill("not sent");
    await page.locator("#teams-hosted h2").click();

    // The member installs it and its page's py calls reach the host.
    await memberPost("refresh", {});
    assert.deepEqual(await memberPost("install", { business: team, id: "notes" }), { ok: true });
    const key = "notes--t-" + team;
    const app = await suite.browser.context.newPage();
    app.on("pageerror", (e) => errors.push(String(e.stack)));
    await app.goto("http://" + key + ".localhost:" + member.deskPort + "/app/" + key + "/");
    await app.locator("#sum:not(:empty)").waitFor({ timeout: 90000 });
    await app.locator("#key:not(:empty)").waitFor({ timeout: 90000 });
    assert.equal(await app.locator("#sum").textContent(), "sum 3");
    assert.equal(await app.locator("#key").textContent(), "key s3cret");
    assert.equal(await app.locator("#ostrel-team-host-offline").count(), 0);
    const held = JSON.stringify(await suite.service.control("rpc"));
    assert.doesNotMatch(held, /s3cret|"add"|"API_KEY"/);
    await again.locator(".teams-host-facts", { hasText: /\b2 calls · 0 errors · last call / }).waitFor();
    assert.equal(await again.locator(".teams-host-name").inputValue(), "HALF_TYPED");
    assert.equal(await again.locator(".teams-host-value").inputValue(), "not sent");
    await again.locator(".teams-host-name").fill("");
    await again.locator(".teams-host-value").fill("");

    // A setting's remove button takes it away by name.
    await again.locator('li[data-setting="API_KEY"] .teams-host-remove').click();
    await page.locator('.teams-hosted-card[data-app="notes"] li[data-setting="API_KEY"]').waitFor({ state: "detached" });
    assert.deepEqual((await post("hosted", {})).hosted[0].settings, []);

    // The owner's program stops: the member's page shows the offline bar.
    assert.equal((suite.program.output().match(/s3cret/g) || []).length, 0);
    await suite.program.stop();
    assert.equal((suite.program.output().match(/s3cret/g) || []).length, 0);
    const bar = app.locator("#ostrel-team-host-offline");
    await bar.waitFor({ timeout: 40000 });
    assert.equal(await bar.textContent(), "The team's host is offline. This app's data and functions are on that computer: " +
      "it answers again when the host is back.");
    await keepScreenshot(app, "team-host-offline");
    assert.deepEqual(errors, []);
  });

  test("the stop button, after a confirmation, stops hosting the app", async () => {
    // A fresh owner program for this case: the first one was stopped.
    const owner = await startProgram({ env: { CORVANE_TEAMS_RELAY: suite.service.url } });
    try {
      await mkdir(path.join(owner.appsDir, "notes"), { recursive: true });
      for (const [name, text] of Object.entries(notes)) await writeFile(path.join(owner.appsDir, "notes", name), text);
      await suite.service.control("team", { name: "Back Shop", pairs: [{ code: "q1", purpose: "staff", role: "member" }] })
        .then(async (made) => {
          const joined = await teamsPost(owner, "join", { link: "#business=" + made.id + "&pair=q1", name: "Cy" });
          assert.equal(joined.ok, true, JSON.stringify(joined));
          const device = (await suite.service.control("devices")).devices.find((d) => d.name === "Cy");
          await suite.service.control("approve", { business: made.id, member: device.member, role: "owner" });
          await teamsPost(owner, "refresh", {});
          const published = await teamsPost(owner, "share/publish", { id: "notes", business: made.id, roles: ["member"], python: "shared" });
          assert.equal(published.hosted, true, JSON.stringify(published));
        });
      await suite.browser.context.unrouteAll();
      const page = await suite.browser.context.newPage();
      await page.goto(owner.deskURL + "#teams");
      const card = page.locator('.teams-hosted-card[data-app="notes"]');
      await card.waitFor();
      await card.locator(".teams-host-stop").click();
      await page.locator("#ask-text", { hasText: "Stop hosting Notes for Back Shop?" }).waitFor();
      await page.locator('#ask button[value="yes"]').click();
      await page.locator("#teams-hosted").waitFor({ state: "hidden" });
      assert.deepEqual((await teamsPost(owner, "hosted", {})).hosted, []);
    } finally {
      await owner.stop();
    }
  });
});
