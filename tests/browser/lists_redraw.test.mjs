// The desk's lists drawn again from a newer reading keep the rows that
// stand: a press held on a row's button while the list redraws is still a
// click on the same button (Chrome drops one whose pressed element left the
// page), against the real program in Debian's chromium.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, utimes, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { answerWords, deskOnly, holdAsk, launchBrowser, pressWhile } from "./support/browser.mjs";
import { pressCodeMap, startCodeMapDesk } from "./support/code_map.mjs";
import { inFlight, pressAcrossRedraw } from "./support/hurried.mjs";
import { pairedPhone } from "./support/phone.mjs";
import { hubToken, startSshd, stopSshd } from "./support/plans.mjs";
import { openSealed, startRelay } from "./support/relay.mjs";
import { deskOp, fakeAgent, programFolder, repoRoot, startProgram, storeSpaces } from "./support/program.mjs";
import { startTeamSuite, teamsPost } from "./support/team_service.mjs";

let program;
let browser;
let dir;
let scenario;
let claude;
let deployed;
let other;
let fresh;
let adopted;
const threads = {};

const agentScenario = (version) => ({
  version,
  logged_in_file: path.join(dir, "signed-in"),
  login_lines: ["If it does not open, visit https://claude.test/oauth?code=true."],
  log: path.join(dir, "agent.log"),
});

async function sshHosts(...names) {
  await mkdir(path.join(program.dir, ".ssh"), { recursive: true });
  await writeFile(path.join(program.dir, ".ssh", "config"), names.map((n) => `Host ${n}\n  HostName 127.0.0.1\n`).join(""));
}

async function machinesShared() {
  const r = await fetch(program.deskURL.replace(/\/desk\/?$/, "") + "/api/computer", { cache: "no-store" });
  return (await r.json()).shared;
}

// Each case: the view, the button to press, what makes a newer reading and
// the page read it (waiting until it is drawn), and what the click does.
const cases = [
  {
    name: "the AI settings' agents",
    hash: "#ai",
    ready: (page) => page.locator("#agents li[data-agent='claude'][data-signed-in='no'] .agent-sign-in").waitFor(),
    button: (page) => page.locator("#agents li[data-agent='claude'] .agent-sign-in"),
    async redraw(page) {
      // The program asks an agent's version again once its file changed.
      await writeFile(scenario, JSON.stringify(agentScenario("2.1.4 (Claude Code)")));
      const later = new Date(Date.now() + 60000);
      await utimes(claude, later, later);
      await page.evaluate(() => window.dispatchEvent(new HashChangeEvent("hashchange")));
      await page.locator("#agents li[data-agent='claude'] .agent-label", { hasText: "2.1.4" }).waitFor();
    },
    tookEffect: (page) => page.locator(".agent-url").waitFor(),
  },
  {
    name: "the machines",
    hash: "#computer",
    async ready(page) {
      await page.locator(".machine-share[data-name='alpha']").waitFor();
    },
    button: (page) => page.locator(".machine-share[data-name='alpha']"),
    async redraw(page) {
      await sshHosts("alpha", "beta", "gamma");
      await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
      await page.locator(".machine-share[data-name='gamma']").waitFor();
    },
    async tookEffect(page) {
      await page.waitForFunction(() => document.querySelector(".machine-share[data-name='alpha']").checked);
      // The click reached the program too, not only the box.
      for (;;) {
        if ((await machinesShared()).includes("alpha")) break;
        await page.waitForResponse((r) => r.url().endsWith("/api/computer"));
      }
    },
  },
  {
    name: "the libraries of components",
    hash: "#components",
    ready: (page) => page.locator(".comps-lib[data-lib='feeds'] .comps-new-comp").waitFor(),
    button: (page) => page.locator(".comps-lib[data-lib='feeds'] .comps-new-comp"),
    async redraw(page) {
      assert.equal((await deskOp(program, "components", { op: "new_library", name: "later" })).ok, true);
      await page.evaluate(() => window.dispatchEvent(new HashChangeEvent("hashchange")));
      await page.locator(".comps-lib[data-lib='later']").waitFor();
    },
    tookEffect: (page) => page.locator("#desk-dlg input[name='name']").waitFor(),
  },
  {
    name: "the services' deployments",
    hash: "#servers",
    async ready(page) {
      await page.locator(`.srv-card[data-id="${deployed}"] .srv-buttons button`).first().waitFor();
    },
    // Check, the first of the card's buttons.
    button: (page) => page.locator(`.srv-card[data-id="${deployed}"] .srv-buttons button`).first(),
    async redraw(page) {
      // The other card's Check reads the list again, that card's lines new.
      const card = page.locator(`.srv-card[data-id="${other}"]`);
      const before = await card.locator(".srv-lines").textContent();
      this.checked = page.waitForRequest((r) => r.url().endsWith("/api/apps/servers") &&
        JSON.parse(r.postData() || "{}").op === "status" && JSON.parse(r.postData() || "{}").id === deployed);
      await card.locator(".srv-buttons button").first().evaluate((b) => b.click());
      await page.waitForFunction(([id, was]) => {
        const lines = document.querySelector(`.srv-card[data-id="${id}"] .srv-lines`);
        return lines && lines.textContent !== was;
      }, [other, before]);
    },
    tookEffect() {
      return this.checked;
    },
  },
  {
    name: "the Discuss threads",
    hash: "#app/shop",
    async ready(page) {
      await page.locator("#appbar-discuss").click();
      await page.locator(`.discuss-threads button[data-thread="${threads.beta}"]`).waitFor();
    },
    button: (page) => page.locator(`.discuss-threads button[data-thread="${threads.beta}"]`),
    async redraw(page) {
      // The other thread renamed, and the panel opened again reads them.
      const renamed = await deskOp(program, "threads", { id: "shop", thread: threads.alpha, title: "Alpha again" });
      assert.equal(renamed.ok, true, JSON.stringify(renamed));
      await page.locator("#appbar-discuss").evaluate((b) => b.click());
      await page.locator(`.discuss-threads button[data-thread="${threads.alpha}"]`, { hasText: "Alpha again" }).waitFor();
    },
    tookEffect: (page) => page.locator(`.discuss-threads button[data-thread="${threads.beta}"][aria-current="true"]`).waitFor(),
  },
];

describe("a list drawn again keeps the row under a press", { timeout: 300000 }, () => {
  before(async () => {
    dir = programFolder();
    claude = path.join(dir, "claude");
    await writeFile(claude, `#!/bin/sh\nexec python3 ${fakeAgent} "$@"\n`, { mode: 0o755 });
    await writeFile(path.join(dir, "signed-in"), "false");
    scenario = path.join(dir, "scenario.json");
    await writeFile(scenario, JSON.stringify(agentScenario("2.1.3 (Claude Code)")));
    program = await startProgram({
      dir,
      apps: Object.fromEntries(["shop", "wiki"].map((id) => [id, {
        "plugin.json": JSON.stringify({ name: id, entry: "index.html", version: 1, permissions: [] }),
        "index.html": "<!doctype html><title>" + id + "</title>",
      }])),
      agent: { scenario, command: claude },
    });
    const first = await deskOp(program, "servers", { op: "register", record: { app: "shop", dir: "~/shop-first" } });
    assert.equal(first.ok, true, JSON.stringify(first));
    deployed = first.deployment.id;
    // Listed after the first (by app), so nothing moves under the pointer.
    const second = await deskOp(program, "servers", { op: "register", record: { app: "wiki", dir: "~/wiki" } });
    assert.equal(second.ok, true, JSON.stringify(second));
    other = second.deployment.id;
    const third = await deskOp(program, "servers", { op: "register", record: { app: "shop", dir: "~/shop-fresh" } });
    assert.equal(third.ok, true, JSON.stringify(third));
    fresh = third.deployment.id;
    // Adopted: no Adopt button and nothing to undo yet.
    const fourth = await deskOp(program, "servers", { op: "register", record: { app: "shop", dir: "~/shop-adopted", settings: [{ key: "title", type: "text" }] } });
    assert.equal(fourth.ok, true, JSON.stringify(fourth));
    adopted = fourth.deployment.id;
    await mkdir(path.join(program.dir, "shop-adopted"), { recursive: true });
    const adopt = await deskOp(program, "servers", { op: "adopt", id: adopted });
    assert.equal(adopt.ok, true, JSON.stringify(adopt));
    for (const [name, title] of [["alpha", "Alpha"], ["beta", "Beta"]]) {
      const made = await deskOp(program, "threads", { id: "shop", new: true, title });
      assert.equal(made.ok, true, JSON.stringify(made));
      threads[name] = made.thread.id;
    }
    await sshHosts("alpha", "beta");
    assert.equal((await deskOp(program, "components", { op: "new_library", name: "feeds" })).ok, true);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) await program.stop();
  });

  for (const c of cases) test(c.name, () => pressCase(browser, program, c));

  // A card's buttons come and go with its state, as a deploy (another
  // tab's) draws it again: the buttons that stand are the nodes they were,
  // and a press held meanwhile does what its button says or nothing (the
  // card grew under it), never the act drawn where it was.
  const cardCases = [
    // Undo comes after Deploy.
    { name: "Deploy, as Undo comes after it", card: () => adopted, pressed: (bar) => bar.locator("button.srv-deploy"), op: "deploy" },
    // Adopt goes, and Deploy comes where it was.
    { name: "Adopt, as it goes", card: () => fresh, pressed: (bar) => bar.locator("button", { hasText: "Adopt" }), op: "adopt" },
  ];
  for (const c of cardCases) {
    test("a service card's press on " + c.name, async () => {
      const id = c.card();
      const page = await browser.context.newPage();
      page.setDefaultTimeout(90000);
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e.stack)));
      const acts = [];
      page.on("request", (r) => {
        if (!r.url().endsWith("/api/apps/servers")) return;
        const body = JSON.parse(r.postData() || "{}");
        if (body.id === id) acts.push(body.op);
      });
      // The acts on the cards; the page's long polls stay open by design.
      const settled = inFlight(page, (p) => p !== "/api/apps/servers");
      await page.goto(program.deskURL + "#servers");
      const bar = page.locator(`.srv-card[data-id="${id}"] .srv-buttons`);
      const pressed = c.pressed(bar);
      await pressed.waitFor();
      const deploy = bar.locator("button.srv-deploy");
      await deploy.evaluate((n) => (n.drawnBefore = true));
      await pressWhile(page, pressed, async () => {
        const d = await deskOp(program, "servers", { op: "deploy", id });
        assert.equal(d.ok, true, JSON.stringify(d));
        // The other card's Check reads the list again.
        await page.locator(`.srv-card[data-id="${other}"] .srv-buttons button`).first().evaluate((b) => b.click());
        await bar.locator("button", { hasText: "Undo" }).waitFor();
      });
      await settled();
      assert.deepEqual(acts.filter((op) => op !== c.op), [], "the press sent " + JSON.stringify(acts));
      assert.equal(await page.locator("#ask[open], .desk-menu").count(), 0, "the press opened another button's question");
      assert.equal(await deploy.evaluate((n) => n.drawnBefore === true), true, "Deploy was drawn anew");
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  // A card's act keeps its buttons off until it is answered, also when the
  // cards are drawn again meanwhile (another card's act), so no other act of
  // the card is begun under it.
  test("a service card's buttons stay off while its act is on its way and the cards are drawn again", async () => {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(90000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#servers");
    const bar = page.locator(`.srv-card[data-id="${deployed}"] .srv-buttons`);
    await bar.locator("button").first().waitFor();
    const checking = await holdAsk(page, "**/api/apps/servers", (r) => {
      const body = JSON.parse(r.postData() || "{}");
      return body.op === "status" && body.id === deployed;
    });
    await bar.locator("button").first().click();
    await checking.held;
    // One registered since, drawn as the other card's Check reads the list again.
    const later = await deskOp(program, "servers", { op: "register", record: { app: "wiki", dir: "~/wiki-later" } });
    assert.equal(later.ok, true, JSON.stringify(later));
    await page.locator(`.srv-card[data-id="${other}"] .srv-buttons button`).first().click();
    await page.locator(`.srv-card[data-id="${later.deployment.id}"]`).waitFor();
    assert.deepEqual(await bar.locator("button:not([disabled])").allTextContents(), [],
      "the card drawn again offered its buttons while its Check was on its way");
    await checking.release();
    await bar.locator("button:not([disabled])").first().waitFor();
    assert.equal(await bar.locator("button[disabled]").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // A <select> open under the person's hand: Chrome closes its list when
  // an option leaves the page, and the choice they moved to must stay.
  test("the spaces picker", async () => {
    const spaces = (ids) => ({ v: 1, current: "alpha", spaces: ids.map((id) => ({ id, kind: "own", name: id, groups: [] })) });
    const set = async (ids) => {
      const rev = Number((await deskOp(program, "prefs", {})).prefs["desk:spaces:rev"]) || 0;
      return deskOp(program, "prefs", { set: { "desk:spaces": spaces(ids) }, base: { "desk:spaces": rev } });
    };
    assert.equal((await set(["alpha", "beta"])).ok, true);
    const page = await browser.context.newPage();
    page.setDefaultTimeout(90000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#space/alpha");
    const picker = page.locator("#space-pick");
    await picker.locator("option[value='beta']").waitFor({ state: "attached" });
    await picker.evaluate((p) => {
      p.focus();
      for (const o of p.options) o.drawnBefore = true;
      // Moved to, not yet chosen: no change yet.
      p.value = "beta";
    });
    assert.equal((await set(["alpha", "beta", "gamma"])).ok, true);
    await page.evaluate(() => window.dispatchEvent(new HashChangeEvent("hashchange")));
    await picker.locator("option[value='gamma']").waitFor({ state: "attached" });
    const seen = await picker.evaluate((p) => ({
      value: p.value,
      focused: document.activeElement === p,
      kept: [...p.options].map((o) => [o.value, o.drawnBefore === true]),
    }));
    assert.deepEqual(seen, { value: "beta", focused: true, kept: [["mine", true], ["alpha", true], ["beta", true], ["gamma", false]] });
    assert.deepEqual(errors, []);
    await page.close();
  });
});

async function pressCase(browserIn, programIn, c) {
  const page = await browserIn.context.newPage();
  // The browser files run side by side: a busy machine needs more than 30 s.
  page.setDefaultTimeout(90000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  await page.goto(programIn.deskURL + c.hash);
  await c.ready(page);
  await pressAcrossRedraw(page, c.button(page), () => c.redraw(page), () => c.tookEffect(page));
  assert.deepEqual(errors, []);
  await page.close();
}

// A space's Files, on a folder of the test sshd's machine.
describe("a space's Files tree drawn again keeps the row under a press", { timeout: 300000 }, () => {
  let sshHome;
  let sshd;
  let filesProgram;
  let filesBrowser;
  let folder;

  before(async () => {
    sshHome = await mkdtemp(path.join(os.tmpdir(), "tessary-redraw-files-"));
    let facts;
    ({ child: sshd, facts } = await startSshd(sshHome));
    filesProgram = await startProgram({ env: { HOME: sshHome, PATH: facts.path } });
    folder = path.join(sshHome, "served");
    await mkdir(folder, { recursive: true });
    await writeFile(path.join(folder, "a.txt"), "one\n");
    const prefs = { "desk:spaces": { v: 1, current: "logs", spaces: [{ id: "logs", kind: "own", name: "Logs", groups: [] }] }, "desk:spaces:rev": 1 };
    await writeFile(path.join(filesProgram.data, "desk_prefs.json"), JSON.stringify(prefs));
    await mkdir(path.join(filesProgram.data, "desk-spaces", "logs"), { recursive: true });
    await writeFile(path.join(filesProgram.data, "desk-spaces", "logs", "files.json"),
      JSON.stringify({ roots: [{ machine: facts.alias, path: folder }] }));
    filesBrowser = await launchBrowser();
    await deskOnly(filesBrowser.context, filesProgram.deskPort);
  });

  after(async () => {
    await filesBrowser?.close();
    await filesProgram?.stop();
    await stopSshd(sshd);
    if (sshHome) await rm(sshHome, { recursive: true, force: true });
  });

  test("the files", () => pressCase(filesBrowser, filesProgram, {
    hash: "#space/logs",
    ready: (page) => page.locator(".files-tree .files-row[data-path='a.txt']").waitFor(),
    button: (page) => page.locator(".files-tree .files-row[data-path='a.txt']"),
    async redraw(page) {
      await writeFile(path.join(folder, "b.txt"), "two\n");
      // The tree's Refresh, the last of its tools.
      await page.locator(".files-tools > button").last().evaluate((b) => b.click());
      await page.locator(".files-tree .files-row[data-path='b.txt']").waitFor();
    },
    tookEffect: (page) => page.locator(".files-head", { hasText: "a.txt" }).waitFor(),
  }));
});

// The Phone view's TVs, paired by this test playing the phone, their boards
// at the stand-in relay.
describe("the TVs drawn again keep the row under a press", { timeout: 300000 }, () => {
  const KEY = Buffer.from([...Array(32).keys()]);
  let relay;
  let tvProgram;
  let tvBrowser;
  let phone;

  before(async () => {
    relay = await startRelay();
    tvProgram = await startProgram({ config: { relay: relay.url } });
    phone = pairedPhone(tvProgram, await hubToken(tvProgram));
    for (const [id, name] of [["livingtv01", "Living room"], ["kitchentv1", "Hall"]]) {
      const added = await phone.call("POST", "/hub/tv", { op: "add", id, k: KEY.toString("base64url"), name });
      assert.deepEqual(added, { status: 200, body: { ok: true } });
    }
    tvBrowser = await launchBrowser();
  });

  after(async () => {
    await tvBrowser?.close();
    await tvProgram?.stop();
    relay?.child.stdin.end();
  });

  const row = (page, id) => page.locator(`.devices-tv[data-tv="${id}"]`);
  test("the TVs", () => pressCase(tvBrowser, tvProgram, {
    hash: "#phone",
    async ready(page) {
      await row(page, "kitchentv1").locator(".tv-name", { hasText: "Hall" }).waitFor();
      await row(page, "livingtv01").locator(".tv-kind").selectOption("text");
      await row(page, "livingtv01").locator(".tv-words").fill("Dinner is ready");
    },
    button: (page) => row(page, "livingtv01").locator(".tv-show"),
    async redraw(page) {
      // Renaming the other TV reads the list again.
      await row(page, "kitchentv1").locator(".tv-rename").evaluate((b) => b.click());
      await answerWords(page, "Kitchen");
      await row(page, "kitchentv1").locator(".tv-name", { hasText: "Kitchen" }).waitFor();
      // What was typed into the row stays through the redraw.
      assert.equal(await row(page, "livingtv01").locator(".tv-words").inputValue(), "Dinner is ready");
    },
    async tookEffect(page) {
      await row(page, "livingtv01").locator(".devices-note", { hasText: "Sent to Living room." }).waitFor();
      const { posts } = await relay.call({ op: "wait_board", tv: "livingtv01", n: 2 });
      const shown = JSON.parse(openSealed(KEY, posts[1]).toString("utf8"));
      assert.deepEqual([shown.kind, shown.text], ["text", "Dinner is ready"]);
    },
  }));
});

// Teams of the team service stand-in: one active, one waiting for approval,
// listed after it, so nothing moves under the pointer.
describe("the teams and their shelves drawn again keep the row under a press", { timeout: 300000 }, () => {
  let suite;
  let first;
  let second;
  const post = (op, value) => teamsPost(suite.program, op, value);
  const notes = { "index.html": "<!doctype html><title>Notes</title>" };
  // Joins `team` by its pairing code; the device the stand-in saw.
  async function join(team, code) {
    const joined = await post("join", { link: "#business=" + team + "&pair=" + code, name: "Ann" });
    assert.equal(joined.ok, true, JSON.stringify(joined));
    return (await suite.service.control("devices")).devices.find((d) => d.business === team);
  }
  const visibility = (page) => page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));

  before(async () => {
    suite = await startTeamSuite({ name: "Corner Shop", pairs: [{ code: "p1", purpose: "staff", role: "member" }] });
    first = suite.team;
    second = (await suite.service.control("team", { name: "Village Bakery", pairs: [{ code: "p2", purpose: "staff", role: "member" }] })).id;
    const device = await join(first, "p1");
    await suite.service.control("approve", { business: first, member: device.member, role: "member" });
    await suite.service.control("publish", { business: first, app: "notes", version: 1, files: notes, permissions: [], name: "Notes" });
    await post("refresh", {});
  });

  after(async () => {
    await suite?.stop();
  });

  test("the teams' cards", async () => {
    const device = await join(second, "p2");
    const card = (page, team) => page.locator(`.teams-card[data-business="${team}"]`);
    await pressCase(suite.browser, suite.program, {
      hash: "#teams",
      async ready(page) {
        await card(page, first).locator(".teams-pill", { hasText: "Active" }).waitFor();
        await card(page, second).locator(".teams-pill", { hasText: "Waiting for approval" }).waitFor();
      },
      button: (page) => card(page, first).locator(".teams-forget"),
      async redraw(page) {
        // The other team's approval turns its card active.
        await suite.service.control("approve", { business: second, member: device.member, role: "member" });
        await post("refresh", {});
        await visibility(page);
        await card(page, second).locator(".teams-pill", { hasText: "Active" }).waitFor();
      },
      tookEffect: (page) => page.locator("#ask[open]").waitFor(),
    });
  });

  test("the team shelves", async () => {
    const tile = (page, app) => page.locator(`.team-tile[data-key="${app}--t-${first}"]`);
    await pressCase(suite.browser, suite.program, {
      hash: "#apps",
      ready: (page) => tile(page, "notes").waitFor(),
      button: (page) => tile(page, "notes"),
      async redraw(page) {
        await suite.service.control("publish", { business: first, app: "wiki", version: 1, files: notes, permissions: [], name: "Wiki" });
        await post("refresh", {});
        await visibility(page);
        await tile(page, "wiki").waitFor();
      },
      tookEffect: (page) => page.locator(`#team-card[open][data-key="notes--t-${first}"]`).waitFor(),
    });
  });
});

// The helper itself, on a blank page: what stands stays in the page, and a
// kept node acts and shows as the newest drawing says.
describe("morphChildren", { timeout: 120000 }, () => {
  let unitBrowser;
  before(async () => {
    unitBrowser = await launchBrowser();
  });
  after(async () => {
    await unitBrowser?.close();
  });

  test("keeps the nodes that stand, in place, with the newest handlers", async () => {
    const { build } = await import("esbuild");
    const made = await build({ entryPoints: [path.join(repoRoot, "assets", "desk", "lib", "dom.js")], bundle: true,
      format: "iife", globalName: "dom", write: false, logLevel: "silent" });
    const page = await unitBrowser.context.newPage();
    await page.setContent("<div id='host'></div>");
    await page.addScriptTag({ content: made.outputFiles[0].text });
    const results = await page.evaluate(() => {
      const { el, morphChildren } = window.dom;
      const host = document.getElementById("host");
      // Whether `n` was taken out of the page (a move included) during `fn`.
      const leaves = (n, fn) => {
        let left = false;
        const watch = new MutationObserver((rs) => {
          for (const r of rs) for (const x of r.removedNodes) if (x === n || x.contains(n)) left = true;
        });
        watch.observe(host, { childList: true, subtree: true });
        fn();
        for (const r of watch.takeRecords()) for (const x of r.removedNodes) if (x === n || x.contains(n)) left = true;
        watch.disconnect();
        return left;
      };
      const row = (key, text, props = {}) => el("li", { dataset: { key } }, el("button", { type: "button", ...props }, text));
      const texts = () => [...host.children].map((n) => n.textContent);
      const cases = {
        "a row that comes in before one that stands": () => {
          morphChildren(host, [row("a", "A"), row("b", "B")]);
          const b = host.children[1];
          const left = leaves(b, () => morphChildren(host, [row("n", "N"), row("a", "A"), row("b", "B2")]));
          return { left, same: host.children[2] === b, texts: texts() };
        },
        "rows that change places": () => {
          morphChildren(host, [row("a", "A"), row("b", "B"), row("c", "C")]);
          const c = host.children[2];
          morphChildren(host, [row("c", "C"), row("a", "A")]);
          return { same: host.children[0] === c, texts: texts() };
        },
        "a kept button's handler is the newest": () => {
          const said = [];
          morphChildren(host, [row("a", "A", { onclick: () => said.push("old") })]);
          const b = host.querySelector("button");
          morphChildren(host, [row("a", "A", { onclick: () => said.push("new") })]);
          b.click();
          return { same: host.querySelector("button") === b, said };
        },
        "the field the person is in keeps what they typed": () => {
          const draw = (v) => [el("input", { className: "in", value: v }), el("input", { className: "out", value: v })];
          morphChildren(host, draw("drawn"));
          const typing = host.querySelector(".in");
          typing.focus();
          typing.value = "typed";
          morphChildren(host, draw("newer"));
          return { in: host.querySelector(".in").value, out: host.querySelector(".out").value, focused: document.activeElement === typing };
        },
        "the option the drawing chooses is chosen": () => {
          const draw = (pick) => [el("select", {}, ...["x", "y", "z"].map((v) => el("option", { value: v, selected: v === pick }, v)))];
          morphChildren(host, draw("x"));
          const select = host.querySelector("select");
          morphChildren(host, draw("z"));
          return { same: host.querySelector("select") === select, value: select.value };
        },
        "a picker the person is in keeps the option they moved to": () => {
          const select = el("select");
          host.append(select);
          const draw = (values) => values.map((v) => el("option", { value: v, selected: v === "x" }, v));
          morphChildren(select, draw(["x", "y"]));
          const y = select.options[1];
          select.focus();
          select.value = "y";
          morphChildren(select, draw(["x", "y", "z"]));
          return { value: select.value, same: select.options[1] === y, count: select.options.length };
        },
        "with renew, only what is in the page already stays": () => {
          const kept = el("section", { className: "kept" }, "live");
          morphChildren(host, [el("p", {}, "one"), kept]);
          const p = host.querySelector("p");
          const left = leaves(kept, () => morphChildren(host, [el("p", {}, "two"), kept, el("p", {}, "three")], { renew: true }));
          return { left, keptSame: host.children[1] === kept, pNew: host.querySelector("p") !== p, texts: texts() };
        },
      };
      const out = {};
      for (const [name, run] of Object.entries(cases)) {
        host.replaceChildren();
        out[name] = run();
      }
      return out;
    });
    const want = {
      "a row that comes in before one that stands": { left: false, same: true, texts: ["N", "A", "B2"] },
      "rows that change places": { same: true, texts: ["C", "A"] },
      "a kept button's handler is the newest": { same: true, said: ["new"] },
      "the field the person is in keeps what they typed": { in: "typed", out: "newer", focused: true },
      "the option the drawing chooses is chosen": { same: true, value: "z" },
      "a picker the person is in keeps the option they moved to": { value: "y", same: true, count: 3 },
      "with renew, only what is in the page already stays": { left: false, keptSame: true, pNew: true, texts: ["two", "live", "three"] },
    };
    for (const [name, expected] of Object.entries(want)) assert.deepEqual(results[name], expected, name);
    await page.close();
  });
});

// A space's open tasks, read again every 15 s: a row dragged to another
// place while a reading comes in stays where the person drops it.
describe("a task dragged while the list is read again", { timeout: 300000 }, () => {
  let tasksProgram;
  let tasksBrowser;
  before(async () => {
    tasksProgram = await startProgram({});
    await storeSpaces(tasksProgram, "work", [{ id: "work", name: "Work", icon: "🛠", groups: [] }]);
    for (const title of ["first", "second", "third"]) {
      assert.equal((await deskOp(tasksProgram, "tasks", { space: "work", op: "add", title })).ok, true);
    }
    tasksBrowser = await launchBrowser();
  });
  after(async () => {
    await tasksBrowser?.close();
    await tasksProgram?.stop();
  });

  test("the tasks", async () => {
    const page = await tasksBrowser.context.newPage();
    page.setDefaultTimeout(90000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(tasksProgram.deskURL + "#space/work");
    await page.locator('#space-tabs button[data-pane="tasks"]').click();
    const row = (title) => page.locator(".tasks-open li.task", { hasText: title });
    const titles = () => page.locator(".tasks-open .task-title").allTextContents();
    await row("third").waitFor();
    const start = await titles();
    // The list's own reading, every 15 s, held on its way.
    const held = [];
    await page.route("**/api/apps/tasks", (route) => {
      if (JSON.parse(route.request().postData() || "{}").op || held.length) route.continue();
      else held.push(route);
    });
    for (const end = Date.now() + 60000; !held.length && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
    assert.equal(held.length, 1, "the list's reading");
    // "third" taken above the first row, and held there.
    const from = await row("third").locator(".task-title").boundingBox();
    const to = await row(start[0]).boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(to.x + to.width / 2, to.y + 3, { steps: 8 });
    await page.waitForFunction(() => document.querySelector(".tasks-open .task-title").textContent === "third");
    // The reading comes in during the drag.
    const read = page.waitForResponse((r) => r.request() === held[0].request());
    await held[0].continue();
    await (await read).finished();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const ordered = page.waitForResponse((r) => r.url().endsWith("/api/apps/tasks") && JSON.parse(r.request().postData() || "{}").op === "order");
    await page.mouse.up();
    await (await ordered).finished();
    const stored = await deskOp(tasksProgram, "tasks", { space: "work" });
    const open = stored.tasks.filter((x) => x.state === "open").map((x) => x.title);
    assert.deepEqual(open, ["third", ...start.filter((x) => x !== "third")]);
    await page.waitForFunction((want) => [...document.querySelectorAll(".tasks-open .task-title")].map((x) => x.textContent).join() === want, open.join());
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// A space's Tasks view lists the problems no task covers yet, each with a
// button that makes it a task, read again every 15 s. A press held on one
// problem's button while the list changes around it must never add a task
// for another problem: the row drawn under the pointer by then is not the
// one that was pressed.
describe("a space's problems drawn again", { timeout: 300000 }, () => {
  let problemsProgram;
  let problemsBrowser;
  const apps = ["shop", "wiki", "blog", "docs"];
  const spaceOf = { shop: "one", wiki: "one", blog: "two", docs: "two" };
  const startedAt = Date.now();
  // A deployment of `app` whose last deploy, at `at`, failed (a problem of the
  // app's, the newest failure listed first) or went well.
  async function deployed(app, at, ok = false) {
    const made = await deskOp(problemsProgram, "servers", { op: "register",
      record: { app, dir: "~/" + app, last: { at, op: "deploy", ok, ...(ok ? {} : { error: "disk full" }) } } });
    assert.equal(made.ok, true, JSON.stringify(made));
  }
  const tasksOf = async (space) => (await deskOp(problemsProgram, "tasks", { space })).tasks.filter((x) => !x.id.startsWith("h:"));

  before(async () => {
    problemsProgram = await startProgram({
      apps: Object.fromEntries(apps.map((id) => [id, {
        "plugin.json": JSON.stringify({ name: id[0].toUpperCase() + id.slice(1), entry: "index.html", version: 1, permissions: [] }),
        "index.html": "<!doctype html><title>" + id + "</title>",
      }])),
    });
    await storeSpaces(problemsProgram, "one", ["one", "two"].map((id) => ({ id, kind: "own", name: id, icon: "🛠",
      groups: [{ id: "g", name: "Apps", ids: apps.filter((a) => spaceOf[a] === id) }] })));
    await deployed("shop", startedAt);
    await deployed("wiki", startedAt - 1000);
    await deployed("docs", startedAt);
    problemsBrowser = await launchBrowser();
  });
  after(async () => {
    await problemsBrowser?.close();
    await problemsProgram?.stop();
  });

  // Each case: the space, the problem pressed (listed first), what changes
  // the list under it, and the problems the page then lists.
  const cases = [
    {
      name: "the pressed problem gone, its deploy done again",
      space: "one",
      pressed: "shop",
      change: () => deployed("shop", startedAt + 1000, true),
      listed: ["Wiki"],
    },
    {
      name: "a newer problem listed above the pressed one",
      space: "two",
      pressed: "docs",
      change: () => deployed("blog", startedAt + 1000),
      listed: ["Blog", "Docs"],
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const page = await problemsBrowser.context.newPage();
      page.setDefaultTimeout(90000);
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e.stack)));
      const settled = inFlight(page);
      await page.goto(problemsProgram.deskURL + "#space/" + c.space);
      await page.locator('#space-tabs button[data-pane="tasks"]').click();
      const rows = page.locator(".tasks-problems li");
      await rows.first().waitFor();
      const pressedName = c.pressed[0].toUpperCase() + c.pressed.slice(1);
      assert.match(await rows.first().textContent(), new RegExp("^" + pressedName + ": "));
      const before = await tasksOf(c.space);
      await pressWhile(page, rows.first().locator("button"), async () => {
        await c.change();
        // The list's own reading, every 15 s, draws the change.
        await page.waitForFunction((want) => [...document.querySelectorAll(".tasks-problems li > span")]
          .map((s) => s.textContent.split(":")[0]).join() === want, c.listed.join(), { timeout: 90000 });
      });
      await settled();
      const added = (await tasksOf(c.space)).filter((x) => !before.some((b) => b.id === x.id));
      const others = added.filter((x) => x.part && x.part !== c.pressed);
      assert.deepEqual(others.map((x) => x.title), [], "a press on " + c.pressed + "'s problem added a task for another");
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

// A space's code map board, drawn again from each fresh reading of the map
// (here Read again's, answered by the test: a real one needs a machine to
// read the code on).
describe("the code map's board drawn again keeps the card under a press", { timeout: 300000 }, () => {
  let mapDesk;
  const unit = (id) => ({ id, name: id.split("/").pop(), kind: "unit", count: 1, files: [id + ".cpp"] });
  const first = {
    modules: [
      { id: "apps/server", name: "server", kind: "program", count: 3, uses: ["libs/net"], children: [unit("apps/server/main")] },
      { id: "libs/net", name: "net", kind: "library", count: 4, by: ["apps/server"], children: [unit("libs/net/tcp")] },
    ],
    later: [],
    files: 7,
    apps: [],
  };
  // The newer reading: a file of net changed, a library more after it.
  const later = {
    ...first,
    modules: [first.modules[0], { ...first.modules[1], changed: 1 },
      { id: "libs/zip", name: "zip", kind: "library", count: 2, by: ["libs/net"], children: [unit("libs/zip/inflate")] }],
    files: 9,
  };
  let reading = first;
  before(async () => {
    mapDesk = await startCodeMapDesk({ map: first, nodes: {} });
  });
  after(async () => {
    await mapDesk?.browser.close();
    await mapDesk?.program.stop();
  });

  test("the code map's cards", async () => {
    const page = await mapDesk.browser.context.newPage();
    page.setDefaultTimeout(90000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.route("**/api/apps/project", (route) => {
      const op = JSON.parse(route.request().postData() || "{}").op;
      const answer = { map_last: { map: first, machine: "box", path: "~/proj", at: Date.now() - 3600000, cached: true },
        map: { map: reading, machine: "box", path: "~/proj" }, get: { project: { machine: "box", path: "~/proj", commands: [] }, repos: [] } }[op];
      route.fulfill({ contentType: "application/json", body: JSON.stringify(answer ? { ok: true, ...answer } : { ok: false, error: "not here" }) });
    });
    await pressCodeMap(page, mapDesk.program.deskURL);
    const host = page.locator("#space-code");
    // Read afresh: the menus are on.
    await host.locator('.cb-card[data-id="libs/net"] .cb-menu').waitFor();
    await page.waitForFunction(() => document.querySelectorAll("#space-code .cb-arrow").length === 1);
    await pressAcrossRedraw(page, host.locator('.cb-card[data-id="apps/server"]'), async () => {
      reading = later;
      await host.locator(".cm-again").evaluate((b) => b.click());
      await host.locator('.cb-card[data-id="libs/zip"]').waitFor();
      // What the newer reading says is what the board shows.
      assert.equal(await host.locator('.cb-card[data-id="libs/net"] .cb-flags').textContent(), "● 1 changed");
      await page.waitForFunction(() => [...document.querySelectorAll("#space-code .cb-arrow")]
        .map((p) => p.dataset.from + ">" + p.dataset.to).sort().join() === "apps/server>libs/net");
    }, () => host.locator(".cm-part").waitFor());
    assert.deepEqual(errors, []);
    await page.close();
  });
});
