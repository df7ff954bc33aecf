// The team pages when an answer is lost on its way to the page (the
// connection drops): the page says the act may have been done, a share
// pressed again is made once while another share makes the next version,
// and the pending card and the team shelves keep following after one look
// got no answer. Debian's chromium, the real program and the team service
// stand-in.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { deskAndApps } from "./support/browser.mjs";
import { startTeamSuite, teamsPost } from "./support/team_service.mjs";

const LOST = "No answer came from Tessary, so it may have been done.";

// The next `method` request of the page to `url` reaches the program, and
// its answer is cut on the way back; later ones pass. Gives, once the route
// is set, `cut`, which resolves once that answer is cut.
async function cutOnce(page, url, method = "POST") {
  let done;
  const cut = new Promise((resolve) => (done = resolve));
  let once = false;
  await page.route(url, async (r) => {
    if (once || r.request().method() !== method) return r.fallback();
    once = true;
    await r.fetch();
    await r.abort("connectionreset");
    done();
  });
  return { cut };
}

describe("team pages after a lost answer", { timeout: 300000 }, () => {
  let suite;
  let team;
  let page;
  const control = (op, body) => suite.service.control(op, body);

  before(async () => {
    suite = await startTeamSuite({ name: "Corner Shop", pairs: [{ code: "p1", purpose: "staff", role: "owner" }] });
    team = suite.team;
    const dir = path.join(suite.program.appsDir, "notes");
    await mkdir(dir, { recursive: true });
    await writeFile(path.join(dir, "plugin.json"), JSON.stringify({ name: "Notes", icon: "🗒️", permissions: ["kv"] }));
    await writeFile(path.join(dir, "index.html"), "<!doctype html><title>Notes</title><h1>Notes</h1>\n");
    const calc = path.join(suite.program.appsDir, "calc");
    await mkdir(calc, { recursive: true });
    await writeFile(path.join(calc, "plugin.json"), JSON.stringify({ name: "Calc", permissions: ["python"] }));
    await writeFile(path.join(calc, "index.html"), "<!doctype html><title>Calc</title><h1>Calc</h1>\n");
    await writeFile(path.join(calc, "main.py"), "def add(args):\n    return args['a'] + args['b']\n");
    await deskAndApps(suite.browser.context, suite.program.deskPort);
    page = await suite.browser.context.newPage();
  });

  after(async () => {
    if (suite) await suite.stop();
  });

  test("a join whose answer was lost shows the team, and its pending card follows the approval through a lost look", async () => {
    await page.goto(suite.program.deskURL + "#teams");
    await page.locator("#teams-link").fill(`#business=${team}&pair=p1`);
    await page.locator("#teams-name").fill("Ann");
    const joined = await cutOnce(page, "**/api/teams/join");
    await page.locator("#teams-join-button").click();
    await joined.cut;
    await page.locator("#teams-join-note", { hasText: LOST }).waitFor();
    const card = page.locator(`.teams-card[data-business="${team}"]`);
    await card.locator(".teams-pill", { hasText: "Waiting for approval" }).waitFor({ timeout: 20000 });

    // One redraw's look is lost: the card stays, and the list is looked at again.
    const { cut } = await cutOnce(page, "**/api/teams/state", "GET");
    await cut;
    const device = (await control("devices")).devices[0];
    await control("approve", { business: team, member: device.member, role: "owner" });
    assert.equal(await card.count(), 1);
    await card.locator(".teams-pill", { hasText: "Active" }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator("#teams-cards > .note").count(), 0);
    await page.unrouteAll({ behavior: "wait" });
  });

  test("a share whose answer was lost says so, is made once pressed again, and another share is the next version", async () => {
    await page.goto(suite.program.deskURL + "#app/notes");
    await page.locator('#frames iframe.shown[data-app="notes"]').waitFor({ state: "attached" });
    await page.locator("#appbar-team-share").click();
    const sheet = page.locator("#team-share-dialog");
    await sheet.locator('[data-who="owners"]').check();
    const result = sheet.locator("#tshare-result");

    const { cut } = await cutOnce(page, "**/api/teams/share/publish");
    await sheet.locator("#tshare-publish").click();
    await cut;
    await sheet.locator('#tshare-result[data-kind="error"]').waitFor();
    assert.equal(await result.textContent(), LOST);
    await sheet.locator("#tshare-publish").click();
    await result.filter({ hasText: "Version 1 is published to Corner Shop." }).waitFor();

    // Cashiers too: a share the person had not asked for before.
    await sheet.locator('[data-who="cashier"]').check();
    await sheet.locator("#tshare-publish").click();
    await result.filter({ hasText: "Version 2 is published to Corner Shop." }).waitFor();
    const depot = (await control("depot")).teams[team];
    assert.deepEqual(Object.keys(depot).filter((k) => k.startsWith("notes/")).sort(), ["notes/1", "notes/2"]);
    await sheet.locator("#tshare-close").click();
    await page.unrouteAll({ behavior: "wait" });
  });

  test("a stop of hosting whose answer was lost, pressed again, is the stop that was done, and the list is drawn again", async () => {
    const published = await teamsPost(suite.program, "share/publish", { id: "calc", business: team, roles: ["member"], python: "shared" });
    assert.equal(published.hosted, true, JSON.stringify(published));
    await page.goto(suite.program.deskURL + "#teams");
    const card = page.locator('.teams-hosted-card[data-app="calc"]');
    await card.waitFor();

    // The network stays down for the looks until Stop is pressed again.
    let stops = 0;
    page.on("request", (r) => {
      if (r.url().endsWith("/api/teams/host/stop")) stops++;
    });
    await page.route("**/api/teams/hosted", (r) => (stops < 2 ? r.abort("internetdisconnected") : r.fallback()));
    const stop = await cutOnce(page, "**/api/teams/host/stop");
    const pressStop = async () => {
      await card.locator(".teams-host-stop").click();
      await page.locator("#ask-text", { hasText: "Stop hosting Calc for Corner Shop?" }).waitFor();
      await page.locator('#ask button[value="yes"]').click();
    };
    await pressStop();
    await stop.cut;
    await page.locator(".toast", { hasText: LOST }).waitFor();
    assert.equal(await card.count(), 1);
    await pressStop();
    await page.locator("#teams-hosted").waitFor({ state: "hidden" });
    assert.equal(await page.locator(".toast", { hasText: "does not host" }).count(), 0);
    assert.deepEqual((await teamsPost(suite.program, "hosted", {})).hosted, []);
    await page.unrouteAll({ behavior: "wait" });
  });

  test("the team shelves stay and keep following through a look that got no answer", async () => {
    await page.goto(suite.program.deskURL + "#apps");
    const shelf = page.locator(`.team-shelf[data-business="${team}"]`);
    await shelf.locator(`.team-tile[data-key="notes--t-${team}"]`).waitFor({ timeout: 30000 });

    const { cut } = await cutOnce(page, "**/api/teams/apps", "GET");
    await cut;
    assert.equal(await shelf.locator(`.team-tile[data-key="notes--t-${team}"]`).count(), 1);
    await control("publish", { business: team, app: "menu", version: 1, name: "Menu", permissions: ["kv"],
      files: { "index.html": "<!doctype html><p>menu</p>" } });
    await shelf.locator(`.team-tile[data-key="menu--t-${team}"]`).waitFor({ timeout: 60000 });
    assert.equal(await shelf.locator(`.team-tile[data-key="notes--t-${team}"]`).count(), 1);
  });
});
