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

import { deskOnly, holdAsk, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { inFlight, loseNextAnswer, pressAcrossRedraw } from "./support/hurried.mjs";
import { MAY_BE_DONE } from "./support/lost.mjs";
import { startSshd, stopSshd } from "./support/plans.mjs";
import { repoRoot, request, startProgram } from "./support/program.mjs";

let relay;
let relayURL;
let sshd;
let facts;
let sshHome;
let program;
let browser;

// Requests of the desk page that stay open by design.
const LASTING = new Set(["/api/apps/build", "/api/apps/doctor", "/api/apps/files_follow", "/api/logs"]);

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

// An act of the page whose answer is lost on its way back: the page says it
// may have been done, then shows what the program did (not what it showed
// before the press), and the same press again works.
test("an act whose answer was lost shows what the program did", async () => {
  const key = facts.alias + "|";
  assert.equal((await op({ op: "machine", machine: key, on: false })).ok, true);
  const registered = await servers({ op: "register", record: { app: "shop", machine: facts.alias, dir: "~/shop-lost", port: 18124 } });
  assert.equal(registered.ok, true, JSON.stringify(registered));
  const id = registered.deployment.id;
  const machine = (k) => `#pubpage-machines .pubpage-machine[data-machine="${k}"]`;
  const overview = async () => op({ op: "overview" });
  const cases = [
    {
      name: "the switch of this computer",
      ready: async () => {},
      lose: (b) => b.op === "machine",
      press: (p) => p.locator(machine("|") + ' input[type="checkbox"]').click(),
      shown: async (p) => (await p.locator(machine("|") + ' input[type="checkbox"]').isChecked()) === false,
      stored: async () => (await overview()).machines.find((m) => m.key === "|").on === false,
      again: async (p) => {
        await p.locator(machine("|") + ' input[type="checkbox"]').click();
        return async () => (await overview()).machines.find((m) => m.key === "|").on === true;
      },
    },
    {
      name: "Unpublish",
      ready: async () => {
        const published = await op({ op: "publish", id, name: "myshop", path: "/lost/" });
        assert.equal(published.ok, true, JSON.stringify(published));
      },
      lose: (b) => b.op === "unpublish",
      press: async (p) => {
        await p.locator(machine(key) + ' .pubpage-part[data-path="/lost/"] .pubpage-unpublish').click();
        await p.locator('#ask[open] button[value="yes"]').click();
      },
      shown: async (p) => (await p.locator(machine(key) + ' .pubpage-part[data-path="/lost/"]').count()) === 0,
      stored: async () => !(await overview()).machines.some((m) => (m.parts || []).some((x) => x.deployment === id)),
    },
  ];
  try {
    for (const c of cases) {
      await c.ready();
      const p = await browser.context.newPage();
      p.setDefaultTimeout(60000);
      const errors = [];
      p.on("pageerror", (e) => errors.push(String(e)));
      // Each passing message as it shows: they go after a few seconds.
      await p.addInitScript(() => {
        window.__said = [];
        new MutationObserver((changes) => {
          for (const c of changes) for (const n of c.addedNodes) if (n.classList && n.classList.contains("toast")) window.__said.push(n.textContent);
        }).observe(document, { childList: true, subtree: true });
      });
      // Requests that stay open by design are not waited for.
      const quiet = inFlight(p, (at, r) => LASTING.has(at) || /"op":"(wait|arrivals)"/.test(r.postData() || ""));
      await p.goto(program.deskURL + "#public");
      await p.locator(machine(key)).waitFor();
      await quiet();
      const { lost } = await loseNextAnswer(p, "**/api/apps/public", c.lose);
      await c.press(p);
      await lost;
      await quiet();
      assert.equal(await c.stored(), true, c.name + ": the program did not do it");
      assert.equal(await c.shown(p), true, c.name + ": the page shows the state from before the press");
      const said = await p.evaluate(() => window.__said);
      assert.ok(said.some((w) => MAY_BE_DONE.test(w)), c.name + ": the page said " + JSON.stringify(said));
      assert.deepEqual(said.filter((w) => !MAY_BE_DONE.test(w) || /^Error/.test(w)), [], c.name + ": the page said");
      if (c.again) {
        const done = await c.again(p);
        await quiet();
        assert.equal(await done(), true, c.name + ": pressed again, it was not done");
      }
      assert.deepEqual(errors, [], c.name + ": the page failed");
      await p.close();
    }
  } finally {
    await op({ op: "machine", machine: "|", on: true });
    await op({ op: "unpublish", id });
    await servers({ op: "forget", id }).catch(() => {});
  }
});

// The page drawn again while a part's Unpublish is held down (the other
// machine's switch changed meanwhile): the rows that stand stay the same
// nodes, so the release is still the press on that Unpublish.
test("a press held across a redraw is still the press on its button", async () => {
  const key = facts.alias + "|";
  assert.equal((await op({ op: "machine", machine: key, on: false })).ok, true);
  const registered = await servers({ op: "register", record: { app: "shop", machine: facts.alias, dir: "~/shop-held", port: 18125 } });
  assert.equal(registered.ok, true, JSON.stringify(registered));
  const id = registered.deployment.id;
  const p = await browser.context.newPage();
  p.setDefaultTimeout(60000);
  try {
    assert.equal((await op({ op: "publish", id, name: "myshop", path: "/held/" })).ok, true);
    await p.goto(program.deskURL + "#public");
    const button = p.locator(`#pubpage-machines .pubpage-machine[data-machine="${key}"] .pubpage-part[data-path="/held/"] .pubpage-unpublish`);
    await button.waitFor();
    const here = p.locator('#pubpage-machines .pubpage-machine[data-machine="|"] input[type="checkbox"]');
    await here.waitFor();
    assert.equal(await here.isChecked(), true);
    await pressAcrossRedraw(p, button, async () => {
      assert.equal((await op({ op: "machine", machine: "|", on: false })).ok, true);
      await p.evaluate(() => window.dispatchEvent(new HashChangeEvent("hashchange")));
      await p.waitForFunction(() => document.querySelector('.pubpage-machine[data-machine="|"] input[type="checkbox"]')?.checked === false);
    }, async () => {
      await p.locator("#ask[open]").waitFor();
      await p.locator('#ask button[value="yes"]').click();
      await p.waitForFunction(() => !document.querySelector('.pubpage-part[data-path="/held/"]') && document.querySelector("#pubpage-machines"));
    });
    const parts = (await op({ op: "overview" })).machines.flatMap((m) => m.parts || []);
    assert.equal(parts.some((x) => x.deployment === id), false);
  } finally {
    await p.close();
    await op({ op: "machine", machine: "|", on: true });
    await op({ op: "unpublish", id });
    await servers({ op: "forget", id }).catch(() => {});
  }
});

// The page drawn again while a machine's switch is on its way: the switch
// drawn now shows what was asked, off until the answer, and is not drawn
// back as the program knew it before.
test("a machine's switch on its way when the page is drawn again shows what was asked until its answer", async () => {
  const code = await op({ op: "code", email: "a@b.c" });
  assert.equal(code.ok, true, JSON.stringify(code));
  assert.equal((await op({ op: "verify", email: "a@b.c", code: code.echo })).ok, true);
  assert.equal((await op({ op: "machine", machine: "|", on: true })).ok, true);
  const registered = await servers({ op: "register", record: { app: "shop", machine: facts.alias, dir: "~/shop-later", port: 18126 } });
  assert.equal(registered.ok, true, JSON.stringify(registered));
  const id = registered.deployment.id;
  const p = await browser.context.newPage();
  p.setDefaultTimeout(60000);
  const errors = [];
  p.on("pageerror", (e) => errors.push(String(e.stack || e)));
  try {
    await p.goto(program.deskURL + "#public");
    const here = p.locator('#pubpage-machines .pubpage-machine[data-machine="|"] input[type="checkbox"]');
    await here.waitFor();
    assert.equal(await here.isChecked(), true);
    const switching = await holdAsk(p, "**/api/apps/public", (r) => JSON.parse(r.postData() || "{}").op === "machine");
    await here.click();
    await switching.held;
    // A part published meanwhile, drawn as the page is drawn again.
    const published = await op({ op: "publish", id, name: "myshop", path: "/later/" });
    assert.equal(published.ok, true, JSON.stringify(published));
    await p.evaluate(() => window.dispatchEvent(new HashChangeEvent("hashchange")));
    await p.locator('#pubpage-machines .pubpage-part[data-path="/later/"]').waitFor();
    assert.deepEqual(await here.evaluate((b) => ({ checked: b.checked, disabled: b.disabled })), { checked: false, disabled: true },
      "the switch drawn again showed the state from before its answer, or offered itself again");
    await switching.release();
    await p.waitForFunction(() => {
      const b = document.querySelector('.pubpage-machine[data-machine="|"] input[type="checkbox"]');
      return b && !b.disabled && !b.checked;
    });
    assert.equal((await op({ op: "overview" })).machines.find((m) => m.key === "|").on, false);
    assert.deepEqual(errors, []);
  } finally {
    await p.close();
    await op({ op: "machine", machine: "|", on: true });
    await op({ op: "unpublish", id });
    await servers({ op: "forget", id }).catch(() => {});
  }
});
