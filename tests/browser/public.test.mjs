// The Public address page in Debian's chromium against the real program and
// the relay stand-in (tests/fakes/relay_public.py): signed out it shows the
// sign-in line and this computer alone; signed in with a part published on
// the sshd machine (its publishing off, so nothing runs there) it shows the
// address, the machine card with the part and its state, and Unpublish
// takes the part off. Screenshots are kept under build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { deskOnly, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startSshd, stopSshd } from "./support/plans.mjs";
import { repoRoot, request, startProgram } from "./support/program.mjs";

let relay;
let relayURL;
let sshd;
let facts;
let sshHome;
let program;
let browser;

const op = async (body) => {
  const r = await request(program.deskPort, "/api/apps/public", { method: "POST", body: JSON.stringify(body), timeout: 120000 });
  return JSON.parse(r.body);
};
const servers = async (body) => {
  const r = await request(program.deskPort, "/api/apps/servers", { method: "POST", body: JSON.stringify(body), timeout: 120000 });
  return JSON.parse(r.body);
};

before(async () => {
  relay = spawn("python3", [path.join(repoRoot, "tests/fakes/relay_public.py")], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: relay.stdout });
  const port = await new Promise((resolve) => lines.once("line", resolve));
  relayURL = "http://127.0.0.1:" + port;
  sshHome = await mkdtemp(path.join(os.tmpdir(), "tessary-public-home-"));
  ({ child: sshd, facts } = await startSshd(sshHome));
  program = await startProgram({
    apps: {
      shop: {
        "plugin.json": JSON.stringify({ name: "Shop", icon: "🛒", entry: "index.html", version: 1, permissions: [] }),
        "index.html": "<!doctype html><title>Shop</title>",
      },
    },
    env: { HOME: sshHome, PATH: facts.path, VELLUMARK_RELAY_BASE: relayURL },
  });
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
  await stopSshd(sshd);
  if (relay) relay.kill();
  if (sshHome) await rm(sshHome, { recursive: true, force: true });
});

test("the page shows the account, the machines and their parts", async () => {
  const p = await browser.context.newPage();
  p.setDefaultTimeout(60000);
  await p.goto(program.deskURL + "#public");
  const acct = p.locator("#pubpage-acct");
  await acct.waitFor();
  assert.match(await acct.textContent(), /Not signed in\. You sign in \(your email and a code\)/);
  const cards = p.locator("#pubpage-machines .pubpage-machine");
  assert.equal(await cards.count(), 1);
  assert.equal(await cards.first().getAttribute("data-machine"), "|");
  assert.match(await cards.first().textContent(), /this computer.*Nothing published from this machine\./s);
  // Signed out, the intro stays with its "<name>".
  assert.match(await p.locator(".pubpage-intro").textContent(), /^Your one web address, <name>\.vellumark\.page, and what it shows/);
  await keepScreenshot(p, "public-signed-out");

  // Sign in, a deployment with a port on the sshd machine, its publishing off.
  assert.deepEqual(await op({ op: "code", email: "a@b.c" }), { ok: true, echo: "123456" });
  assert.deepEqual(await op({ op: "verify", email: "a@b.c", code: "123456" }), { ok: true, email: "a@b.c" });
  const registered = await servers({ op: "register", record: { app: "shop", machine: facts.alias, dir: "~/shop-public", port: 18123 } });
  assert.equal(registered.ok, true, JSON.stringify(registered));
  const id = registered.deployment.id;
  const key = facts.alias + "|";
  assert.equal((await op({ op: "machine", machine: key, on: false })).ok, true);
  const published = await op({ op: "publish", id, name: "myshop", path: "/shop/" });
  assert.equal(published.ok, true, JSON.stringify(published));
  assert.match(published.warning, /^publishing is turned off for /);

  await p.evaluate(() => { location.hash = "#apps"; });
  await p.evaluate(() => { location.hash = "#public"; });
  await p.locator('#pubpage-machines .pubpage-part[data-path="/shop/"]').waitFor();
  assert.match(await acct.textContent(), /https:\/\/myshop\.vellumark\.page\/.*Signed in as a@b\.c\. Sign out · 1 GB a day/s);
  assert.match(await p.locator(".pubpage-intro").textContent(), /^Your one web address, myshop\.vellumark\.page, and what it shows/);
  const card = p.locator(`#pubpage-machines .pubpage-machine[data-machine="${key}"]`);
  assert.match(await card.textContent(), /● publishing is off: its parts are offline/);
  assert.match(await card.textContent(), /Shop · port 18123 https:\/\/myshop\.vellumark\.page\/shop\//);
  assert.equal(await card.locator('input[type="checkbox"]').isChecked(), false);
  await keepScreenshot(p, "public-signed-in");

  // Unpublish asks first, then the part goes.
  await card.locator(".pubpage-unpublish").click();
  await p.locator("#ask[open]").waitFor();
  assert.equal(await p.locator("#ask-text").textContent(), "Take this part off your public address?");
  await p.locator('#ask button[value="yes"]').click();
  await p.waitForFunction(() => !document.querySelector('.pubpage-part[data-path="/shop/"]') && document.querySelector("#pubpage-machines"));
  await p.waitForFunction((k) => /Nothing published from this machine\./.test(document.querySelector(`.pubpage-machine[data-machine="${k}"]`)?.textContent || ""), key);
  await servers({ op: "forget", id }).catch(() => {});
});
