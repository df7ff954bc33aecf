// The desk's lists drawn again from a newer reading keep the rows that
// stand: a press held on a row's button while the list redraws is still a
// click on the same button (Chrome drops one whose pressed element left the
// page), against the real program in Debian's chromium.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, utimes, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { deskOnly, launchBrowser } from "./support/browser.mjs";
import { pressAcrossRedraw } from "./support/hurried.mjs";
import { startSshd } from "./support/plans.mjs";
import { deskOp, repoRoot, startProgram } from "./support/program.mjs";

let program;
let browser;
let dir;
let scenario;
let claude;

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
];

describe("a list drawn again keeps the row under a press", { timeout: 300000 }, () => {
  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), "tessary-redraw-"));
    claude = path.join(dir, "claude");
    await writeFile(claude, `#!/bin/sh\nexec python3 ${path.join(repoRoot, "tests", "fakes", "fake_agent.py")} "$@"\n`, { mode: 0o755 });
    await writeFile(path.join(dir, "signed-in"), "false");
    scenario = path.join(dir, "scenario.json");
    await writeFile(scenario, JSON.stringify(agentScenario("2.1.3 (Claude Code)")));
    program = await startProgram({
      env: { CORVANE_AGENT: "claude", CORVANE_CLAUDE: claude, FAKE_AGENT_SCENARIO: scenario },
    });
    await sshHosts("alpha", "beta");
    assert.equal((await deskOp(program, "components", { op: "new_library", name: "feeds" })).ok, true);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) await program.stop();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  for (const c of cases) test(c.name, () => pressCase(browser, program, c));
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
    if (sshd) {
      sshd.stdin.end();
      await new Promise((resolve) => sshd.once("exit", resolve));
    }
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
