// The Teams view in Debian's chromium against the real program and the team
// service stand-in: the routes' refusals, signing in by a code, joining by an
// invitation link with the four verification emoji, and the pending card
// turning active without a reload once the owner approves. Screenshots are
// kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFile, stat } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot } from "./support/browser.mjs";
import { repoRoot } from "./support/program.mjs";
import { send, startTeamSuite } from "./support/team_service.mjs";

let service;
let program;
let browser;

const control = (op, body) => service.control(op, body);

const api = (op) => "http://127.0.0.1:" + program.deskPort + "/api/teams/" + op;
const postJSON = (op, value) =>
  send(api(op), { method: "POST", body: JSON.stringify(value), headers: { "content-type": "application/json" } });

// The emoji python3-cryptography's check computes for a device the stand-in saw.
function checkEmoji(team, member, pub) {
  const r = spawnSync("/usr/bin/python3", [path.join(repoRoot, "tests/fakes/team_check.py")], {
    input: JSON.stringify({ op: "emoji", team, member, key: pub }),
    encoding: "utf8",
  });
  return JSON.parse(r.stdout).emoji;
}

// Waits until the program's output matches, looking again at each 50 ms.
async function outputHas(re, ms = 60000) {
  const deadline = Date.now() + ms;
  while (!re.test(program.output())) {
    if (Date.now() > deadline) throw new Error("the program did not log " + re + ":\n" + program.output());
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe("the Teams view", { timeout: 180000 }, () => {
  let team;

  let suite;

  before(async () => {
    suite = await startTeamSuite({
      name: "Corner Shop",
      invites: [{ code: "inv-42", email: "ann@example.com", role: "owner" }],
    });
    ({ service, team, program, browser } = suite);
  });

  after(async () => {
    if (suite) await suite.stop();
  });

  test("the routes answer the page only, with their refusals", async () => {
    const state = await send(api("state"), { method: "POST", body: "", headers: { "content-type": "application/json" } });
    assert.equal(state.status, 200);
    assert.match(state.text, /"signed_in":null/);
    assert.match(state.text, /"ok":true/);
    assert.equal(JSON.parse(state.text).relay, service.url);
    const cross = await send(api("state"), { headers: { "sec-fetch-site": "cross-site" } });
    assert.equal(cross.status, 403);
    assert.equal(cross.text.trim(), "refused: Tessary's own page only");
    const join = await send(api("join"));
    assert.equal(join.status, 404);
    assert.equal(join.text.trim(), "not found");
    const big = await send(api("signout"), {
      method: "POST",
      body: "{" + " ".repeat(1048575) + "}",
      headers: { "content-type": "application/json" },
    });
    assert.equal(big.status, 400);
    assert.equal(JSON.parse(big.text).error, "request too large");
    const wrong = await postJSON("verify", { email: "ann@example.com", code: "000000x" });
    assert.equal(wrong.status, 200);
    assert.deepEqual(JSON.parse(wrong.text), { ok: false, error: "That code is not right", code: "wrong_code" });
    const short = await postJSON("join", { link: "#business=0123456789abcdef0123456&invite=x", name: "Ann" });
    assert.equal(JSON.parse(short.text).error, "that is not a team invitation or pairing link");
  });

  test("signs in, joins as a pending device with four emoji, and turns active on approval", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#teams");
    const head = page.locator(".teams-head");
    await head.filter({ hasText: "Sign in with the email your team invited" }).waitFor();

    await page.locator("#teams-email").fill("  Ann@Example.com ");
    await page.locator("#teams-signin button[type=submit]").click();
    await page.locator("#teams-verify").waitFor();
    // The stand-in gives the code back, and the page fills it in.
    assert.match(await page.locator("#teams-code").inputValue(), /^\d{6}$/);
    await page.locator("#teams-verify button[type=submit]").click();
    await head.filter({ hasText: "Signed in as ann@example.com" }).waitFor();
    assert.ok(await page.locator("#teams-signout").isVisible());

    await page.locator("#teams-link").fill(`https://vellumark.com/teams/join#business=${team}&invite=inv-42`);
    await page.locator("#teams-link").dispatchEvent("change");
    await page.locator("#teams-purpose", { hasText: "An invitation sent to your email" }).waitFor();
    await page.locator("#teams-name").fill("Ann");
    await page.locator("#teams-join-button").click();
    await page.locator("#teams-join-note:not(:empty)").waitFor();
    assert.match(await page.locator("#teams-join-note").textContent(), /after comparing the four pictures/);

    const card = page.locator(`.teams-card[data-business="${team}"]`);
    await card.locator(".teams-pill", { hasText: "Waiting for approval" }).waitFor();
    const emoji = await card.locator(".teams-emoji").textContent();
    const devices = (await control("devices")).devices;
    assert.equal(devices.length, 1);
    assert.equal(emoji, checkEmoji(team, devices[0].member, devices[0].pub));
    assert.equal(emoji.split(" ").length, 4);
    assert.match(await card.textContent(), /This device: Linux · Tessary/);
    await card.scrollIntoViewIfNeeded();
    await keepScreenshot(page, "teams-pending");

    const dir = path.join(program.data, "teams");
    assert.equal((await stat(dir)).mode & 0o777, 0o700);
    assert.equal((await stat(path.join(dir, "teams.json"))).mode & 0o777, 0o600);

    // The owner approves: the card turns active while the page stays open.
    await control("approve", { business: team, member: devices[0].member, role: "owner" });
    await card.locator(".teams-pill", { hasText: "Active" }).waitFor({ timeout: 60000 });
    assert.match(await card.textContent(), /You can share apps with this team/);
    assert.equal(await card.locator(".teams-emoji").count(), 0);
    await keepScreenshot(page, "teams-active");
    assert.match(program.output(), /teams: this computer is now a owner device of Corner Shop/);
    const seen = (await control("log")).requests;
    assert.ok(seen.some((r) => new RegExp(`^GET /${team}/me\\?since=\\d+&wait=25$`).test(r)), seen.join("\n"));

    // Refused later: the loop says so on the card, and the program logs it.
    await control("refuse", { business: team, member: devices[0].member });
    await control("release", {});
    await outputHas(new RegExp(`teams: ${team} refused this computer \\(access_denied\\)`));
    await page.evaluate(() => (location.hash = "#apps"));
    await page.evaluate(() => (location.hash = "#teams"));
    await card.locator(".teams-pill", { hasText: "This computer is no longer allowed in that team" }).waitFor({ timeout: 60000 });
    await keepScreenshot(page, "teams-refused");

    // Forgetting asks first, then the team is gone from this computer.
    await card.locator(".teams-forget").click();
    await page.locator("#ask").waitFor();
    assert.match(await page.locator("#ask-text").textContent(), /^Forget Corner Shop\? Its apps and their data go from this computer\./);
    await page.locator('#ask button[value="yes"]').click();
    await page.locator("#teams-cards .note", { hasText: "This computer is in no team yet." }).waitFor();
    const stored = JSON.parse(await readFile(path.join(dir, "teams.json"), "utf8"));
    assert.deepEqual(stored.devices, {});
    assert.deepEqual(errors, []);
    await page.close();
  });
});
