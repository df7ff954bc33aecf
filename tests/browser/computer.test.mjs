// The desk's Machines section and the window's computer views in Debian's
// chromium against the real program: share and Production boxes that the
// computer.json file follows, and computer.js inside a harness parent page
// that answers the bound operations as the framing page does (This
// computer drawn, the Log badge at 99+, a log line's markup shown as
// text). Screenshots are kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { holdAnswer, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { inFlight, loseNextAnswer, pressAcrossRedraw } from "./support/hurried.mjs";
import { deskOp, request, startProgram } from "./support/program.mjs";

let program;
let browser;

async function computerFile() {
  try {
    return JSON.parse(await readFile(path.join(program.data, "computer.json"), "utf8"));
  } catch {
    return {};
  }
}

async function until(check, what) {
  const end = Date.now() + 20000;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The harness: the desk in a frame, every call answered from `answers`.
function harnessPage(deskURL, more = "") {
  return `<!doctype html><html><body style="margin:0">
<iframe id="desk" style="width:1200px;height:800px;border:0" src="${deskURL}?shell=1#computer"></iframe>
<script>
const lines = [];
for (let i = 0; i < 150; i++) lines.push("10:00:0" + (i % 10) + " ERROR line " + i);
lines.push("12:00:00 plan <b>x</b> done");
const answers = {
  Status: { running: true, building: false, hub_id: "hub-1", lan_url: "http://192.168.1.9:8787", desk_url: "${deskURL}",
            relay_url: "", relay_online: false, error: "", agent: "claude", awake: true },
  Logs: lines,
  GetConfig: { port: 8787, desk_port: 1, relay: "" },
  Paths: { home: "/h/config", data: "/h/data" },
};
${more}
window.answers = answers;
window.calls = [];
window.args = {};
window.addEventListener("message", (e) => {
  const d = e.data;
  if (!d || d.ns !== "desk-shell" || d.type !== "call") return;
  window.calls.push(d.fn);
  window.args[d.fn] = d.args;
  const ok = d.fn in answers;
  const a = answers[d.fn];
  const value = typeof a === "function" ? a(...d.args) : a;
  e.source.postMessage({ ns: "desk-shell", type: "ret", rid: d.rid, ok, value, error: ok ? "" : "no " + d.fn }, "*");
});
window.sendEvent = (name, data) =>
  document.getElementById("desk").contentWindow.postMessage({ ns: "desk-shell", type: "event", name, data }, "*");
</script></body></html>`;
}

describe("the computer views", { timeout: 180000 }, () => {
  before(async () => {
    program = await startProgram();
    await mkdir(path.join(program.dir, ".ssh"), { recursive: true });
    await writeFile(path.join(program.dir, ".ssh", "config"), "Host alpha beta\n  HostName 127.0.0.1\nHost *.any\n");
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) await program.stop();
  });

  test("the Machines section shares and marks machines", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#computer");
    const share = page.locator('.machine-share[data-name="alpha"]');
    await share.waitFor();
    assert.deepEqual(
      await page.locator(".machines-list li").evaluateAll((items) => items.map((i) => i.textContent.replace(/\s+/g, " ").trim())),
      ["Tessary may use alpha Production", "Tessary may use beta Production"],
    );
    assert.equal(
      await page.locator('.machine-prod-label').first().getAttribute("title"),
      "Mark alpha as production: Tessary asks you before it deploys, starts, stops or changes anything there, and an AI’s commands that change something there wait for your yes",
    );
    await share.check();
    await until(async () => (await computerFile()).machines?.alpha?.added > 0, "alpha shared");
    await page.locator('.machine-prod[data-name="beta"]').check();
    await until(async () => (await computerFile()).production?.beta === true, "beta marked");
    await page.locator(".machine-prod-label.is-prod").waitFor();
    assert.equal(await page.locator('.machine-share[data-name="alpha"]').isChecked(), true);
    await keepScreenshot(page, "desk-machines");
    await share.uncheck();
    await until(async () => !(await computerFile()).machines?.alpha, "alpha unshared");
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Two boxes ticked quickly: the reading after the first change answers
  // last, with what was before the second. The section keeps the newer one.
  test("a reading overtaken by a later one is not drawn over it", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#computer");
    const share = page.locator('.machine-share[data-name="beta"]');
    const prod = page.locator('.machine-prod[data-name="alpha"]');
    await share.waitFor();
    assert.equal(await share.isChecked(), false);
    assert.equal(await prod.isChecked(), false);

    // The reading as the program gives it now, handed over later.
    const stale = await holdAnswer(page, "**/api/computer", (r) => r.method() === "GET");
    await share.check();
    await stale.kept;
    await prod.check();
    await until(async () => (await computerFile()).production?.alpha === true, "alpha marked");
    const alphaMarked = page.locator('.machine-prod-label.is-prod:has(.machine-prod[data-name="alpha"])');
    await alphaMarked.waitFor();
    // What the held reading would draw, had it been taken, is drawn by now.
    await stale.release();
    assert.equal(await page.locator('.machine-prod[data-name="alpha"]').isChecked(), true);
    assert.equal(await page.locator('.machine-share[data-name="beta"]').isChecked(), true);
    assert.equal(await alphaMarked.count(), 1);
    await page.unroute("**/api/computer");

    await page.locator('.machine-prod[data-name="alpha"]').uncheck();
    await until(async () => !(await computerFile()).production?.alpha, "alpha unmarked");
    await page.locator('.machine-share[data-name="beta"]').uncheck();
    await until(async () => !(await computerFile()).machines?.beta, "beta unshared");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("computer.js draws This computer and the Log in a harness window", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    // The harness stands where the framing page would: on the desk's origin.
    const harness = program.deskURL + "harness-test.html";
    await page.route(harness, (route) => route.fulfill({ contentType: "text/html", body: harnessPage(program.deskURL) }));
    await page.goto(harness);
    const desk = page.frameLocator("#desk");
    await desk.locator('#computer-hub .state-dot[data-state="running"]').waitFor({ state: "attached" });
    assert.equal(await desk.locator("#computer-hub .state-text").textContent(), "running");
    const facts = await desk.locator("#computer-hub .computer-facts li").allTextContents();
    assert.deepEqual(facts, [
      "Phones reach it on the local network only",
      "Agent: claude",
      "Sleep is blocked while the hub runs",
      "Desk: " + program.deskURL,
    ]);
    const badge = desk.locator("#log-badge");
    await until(async () => (await badge.textContent()) === "99+", "the badge");
    assert.equal(await badge.isVisible(), true);
    await keepScreenshot(page, "computer-this-computer");

    await desk.locator('.rail a[data-view="log"]').click();
    await desk.locator('main > .view[data-view="log"]:not([hidden])').waitFor();
    assert.equal(await badge.isVisible(), false);
    const last = desk.locator("#computer-log li").last();
    assert.equal(await last.locator("time").textContent(), "12:00:00");
    assert.equal(await last.locator("b").textContent(), "plan <b>x</b> done");
    assert.equal(await last.locator("b b").count(), 0);

    // A warning while the log is shown is not counted; one while away is.
    await page.evaluate(() => window.sendEvent("log", "12:00:01 WARNING <i>y</i>"));
    await until(async () => (await desk.locator("#computer-log li").count()) === 152, "the new line");
    assert.equal(await badge.isVisible(), false);
    await desk.locator('.rail a[data-view="computer"]').click();
    await page.evaluate(() => window.sendEvent("log", "12:00:02 ERROR z"));
    await until(async () => (await badge.textContent()) === "1", "one unseen");
    await keepScreenshot(page, "computer-log");
    assert.ok((await page.evaluate(() => window.calls)).includes("Logs"));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the agent and Python warnings install, sign in and set up", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    // Each state answer is the next of a queue the test fills; the last one stays.
    const more = `
const queue = (name, first) => {
  window[name] = [first];
  return () => { if (window[name].length > 1) window[name].shift(); return window[name][0]; };
};
answers.Agents = queue("agentsQ", [
  { id: "claude", label: "Claude Code", brand: "Claude", plan: "Pro or Max", found: false, can_install: true, can_sign_in: true },
  { id: "gemini", label: "Gemini CLI", brand: "Gemini", found: false, can_install: false, can_sign_in: true },
]);
answers.InstallState = queue("installQ", { done: false, running: false });
answers.SignInState = queue("signQ", { done: false, running: false });
answers.Install = (id) => ({ agent: id, label: "Claude Code", running: true, lines: ["<b>fetching</b>"] });
answers.SignIn = (id) => ({ agent: id, label: "Claude Code", running: true, needs_code: true, url: "https://sign.example/<i>a</i>" });
answers.SignInCode = "";
answers.Python = queue("pythonQ", { running: true, progress: 40 });
answers.SetUpPython = null;
answers.OpenURL = null;`;
    const harness = program.deskURL + "harness-agent.html";
    await page.route(harness, (route) => route.fulfill({ contentType: "text/html", body: harnessPage(program.deskURL, more) }));
    await page.goto(harness);
    const desk = page.frameLocator("#desk");
    const card = desk.locator("#computer-agent");

    // No agent: one button per agent that can be installed.
    await card.locator(".agent-offers button").first().waitFor();
    assert.deepEqual(await card.locator(".agent-offers button").allTextContents(), ["Claude (Pro or Max)"]);
    assert.match(await card.textContent(), /Which AI subscription do you have\?/);

    // Python: setting up with its percentage, then missing with a button.
    const python = desk.locator("#computer-python");
    await until(async () => (await python.textContent()).includes("Setting up Python for the apps… 40%"), "python progress");
    await page.evaluate(() => window.pythonQ.push({ running: false, can_set_up: true }));
    await page.evaluate(() => window.pythonQ.push({ running: true, progress: 70 }, { running: false, path: "/usr/bin/python3" }));
    await python.locator("#python-set-up").click();
    await python.waitFor({ state: "hidden" });
    assert.ok((await page.evaluate(() => window.calls)).includes("SetUpPython"));

    // Installing shows the output as text and Cancel; a failure the error and a retry.
    await page.evaluate(() => window.installQ.push({ agent: "claude", label: "Claude Code", running: true, lines: ["<b>fetching</b>", "step 2"] }));
    await card.locator('.agent-offers button[data-agent="claude"]').click();
    await until(async () => (await page.evaluate(() => window.args.Install || []))[0] === "claude", "Install called");
    await until(async () => (await card.locator(".agent-lines").textContent().catch(() => "")) === "<b>fetching</b>\nstep 2", "install lines");
    assert.equal(await card.locator(".agent-lines b").count(), 0);
    assert.equal(await card.locator("#agent-cancel").isVisible(), true);
    await keepScreenshot(page, "computer-agent-installing");
    await page.evaluate(() => window.installQ.push({ agent: "claude", label: "Claude Code", done: true, ok: false, error: "no network" }));
    await card.locator("#agent-retry").waitFor();
    assert.match(await card.textContent(), /The install did not work: no network/);

    // Installed but signed out: Sign in, the page's address, a field for the code.
    await page.evaluate(() => {
      window.installQ.push({ agent: "claude", label: "Claude Code", running: true, lines: [] },
        { agent: "claude", label: "Claude Code", done: true, ok: true });
      window.agentsQ.push([{ id: "claude", label: "Claude Code", found: true, current: true, can_sign_in: true, signed_in: "no" }]);
    });
    await card.locator("#agent-retry").click();
    await page.evaluate(() => window.signQ.push({ agent: "claude", label: "Claude Code", running: true, needs_code: true, url: "https://sign.example/<i>a</i>" }));
    await card.locator("#agent-sign-in").click();
    await until(async () => (await page.evaluate(() => window.args.SignIn || []))[0] === "claude", "SignIn called");
    await card.locator("#agent-code").fill("CODE-1");
    assert.equal(await card.locator(".agent-url").textContent(), "https://sign.example/<i>a</i>");
    assert.equal(await card.locator(".agent-url i").count(), 0);
    assert.equal(await card.locator(".agent-url").getAttribute("href"), "https://sign.example/<i>a</i>");
    await card.locator("#agent-code-send").click();
    await until(async () => (await page.evaluate(() => window.args.SignInCode || []))[0] === "CODE-1", "the code sent");
    // The field keeps what was typed while the sign-in is asked about.
    await until(async () => (await page.evaluate(() => window.calls.filter((c) => c === "SignInState").length)) >= 2, "sign-in polls");
    assert.equal(await card.locator("#agent-code").inputValue(), "CODE-1");
    await keepScreenshot(page, "computer-agent-sign-in");
    await page.evaluate(() => {
      window.agentsQ.push([{ id: "claude", label: "Claude Code", found: true, current: true, can_sign_in: true, signed_in: "yes" }]);
      window.signQ.push({ agent: "claude", label: "Claude Code", done: true, ok: true });
    });
    await card.waitFor({ state: "hidden" });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a sign-in running before a reload is picked up", async () => {
    const page = await browser.context.newPage();
    const more = `
answers.Agents = [{ id: "claude", label: "Claude Code", found: true, current: true, can_sign_in: true, signed_in: "no" }];
answers.InstallState = { running: false };
answers.SignInState = { agent: "claude", label: "Claude Code", running: true, needs_code: false, url: "javascript:alert(1)" };
answers.Python = { running: false, path: "/usr/bin/python3" };`;
    const harness = program.deskURL + "harness-resume.html";
    await page.route(harness, (route) => route.fulfill({ contentType: "text/html", body: harnessPage(program.deskURL, more) }));
    await page.goto(harness);
    const card = page.frameLocator("#desk").locator("#computer-agent");
    await card.locator(".agent-url").waitFor();
    assert.match(await card.textContent(), /Signing in to Claude Code…/);
    assert.equal(await card.locator("#agent-code").count(), 0);
    // Only a web address becomes a link.
    assert.equal(await card.locator(".agent-url").getAttribute("href"), "#");
    assert.equal(await page.frameLocator("#desk").locator("#computer-python").isHidden(), true);
    await page.close();
  });

  test("the update warning, check now and the Drive card", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const more = `
answers.Status = Object.assign({}, answers.Status, { update: { checked: true, state: "", progress: 0, error: "",
  available: { version: "9.1.0", kind: "apply", url: "", notes: "<b>faster</b> builds" } } });
answers.Agents = [{ id: "claude", label: "Claude Code", found: true, current: true, signed_in: "yes" }];
answers.InstallState = { running: false };
answers.SignInState = { running: false };
answers.Python = { running: false, path: "/usr/bin/python3" };
answers.ApplyUpdate = "";
answers.CheckUpdate = "";
answers.SyncApps = "2 apps updated";
window.drive = { available: true, on: false, signing: false, at: 0, apps: 0, added: 0, bytes: 0, big: [], left: [], err: "" };
answers.DriveStatus = () => window.drive;
answers.DriveOn = () => { window.drive = Object.assign({}, window.drive, { on: true, at: Date.UTC(2026, 0, 2, 12), apps: 3, added: 5, big: ["huge"], left: ["<b>big</b>"] }); return ""; };
answers.DriveSyncNow = "quota full";`;
    const harness = program.deskURL + "harness-update.html";
    await page.route(harness, (route) => route.fulfill({ contentType: "text/html", body: harnessPage(program.deskURL, more) }));
    await page.goto(harness);
    const desk = page.frameLocator("#desk");
    const update = desk.locator("#computer-update");
    await update.locator("#update-apply").waitFor();
    assert.match(await update.textContent(), /Tessary 9\.1\.0 is available\./);
    assert.equal(await update.locator("summary").textContent(), "What's new");
    assert.equal(await update.locator("pre").textContent(), "<b>faster</b> builds");
    assert.equal(await update.locator("pre b").count(), 0);
    await update.locator("#update-apply").click();
    await until(async () => (await page.evaluate(() => window.calls)).includes("ApplyUpdate"), "ApplyUpdate");
    await page.evaluate(() => { window.answers.Status.update = { state: "downloading", progress: 42.4, available: null }; });
    await page.evaluate(() => window.sendEvent("status", null));
    await until(async () => (await update.textContent()) === "Downloading the update… 42%", "the download");

    const note = desk.locator(".computer-check-note");
    await desk.locator("#check-gallery").click();
    await until(async () => (await note.textContent()) === "2 apps updated", "the gallery's answer");
    await desk.locator("#check-update").click();
    await until(async () => (await note.textContent()) === "Tessary is up to date.", "the update check");

    const line = desk.locator("#computer-drive .drive-status");
    await until(async () => (await line.textContent()) === "No copy is kept.", "Drive off");
    await desk.locator("#drive-on").check();
    await until(async () => (await line.textContent()).startsWith("Last copy "), "Drive on");
    assert.match(await line.textContent(), /3 apps, 5 added from Drive Too big to copy: huge Left out: <b>big<\/b>$/);
    // "at" is in milliseconds: the year is this one, not tens of thousands ahead.
    assert.match(await line.textContent(), /2026/);
    assert.equal(await desk.locator("#computer-drive .drive-status b").count(), 0);
    await desk.locator("#drive-sync").click();
    await desk.locator("text=That did not work: quota full").first().waitFor();
    await keepScreenshot(page, "computer-update-drive");
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Each case: the harness's answers, the button, what makes the card draw
  // itself again from a newer reading (waiting until it has), and the call
  // the click makes.
  const redrawCases = [
    {
      name: "the update card, drawn again by a status",
      more: `
answers.Status = Object.assign({}, answers.Status, { update: { state: "", available: { version: "9.1.0", kind: "apply", notes: "first" } } });
answers.Agents = [{ id: "claude", label: "Claude Code", found: true, current: true, signed_in: "yes" }];
answers.ApplyUpdate = "";`,
      button: (desk) => desk.locator("#computer-update #update-apply"),
      async redraw(page, desk) {
        await page.evaluate(() => {
          window.answers.Status.update.available.notes = "second";
          window.sendEvent("status", null);
        });
        await desk.locator("#computer-update pre", { hasText: "second" }).waitFor({ state: "attached" });
      },
      call: "ApplyUpdate",
    },
    {
      name: "the agent card, drawn again as a sign-in is asked about",
      more: `
answers.Agents = [{ id: "claude", label: "Claude Code", found: true, current: true, can_sign_in: true, signed_in: "no" }];
window.signURL = "https://sign.example/first";
answers.SignInState = () => ({ agent: "claude", label: "Claude Code", running: true, url: window.signURL });
answers.CancelSignIn = null;`,
      button: (desk) => desk.locator("#computer-agent #agent-cancel"),
      async redraw(page, desk) {
        await page.evaluate(() => { window.signURL = "https://sign.example/second"; });
        await desk.locator("#computer-agent .agent-url", { hasText: "second" }).waitFor();
      },
      call: "CancelSignIn",
    },
  ];
  for (const c of redrawCases) {
    test("a button held while " + c.name + " is still clicked", async () => {
      const page = await browser.context.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e.stack)));
      const more = `
answers.InstallState = { running: false };
answers.SignInState = { running: false };
answers.Python = { running: false, path: "/usr/bin/python3" };` + c.more;
      const harness = program.deskURL + "harness-redraw.html";
      await page.route(harness, (route) => route.fulfill({ contentType: "text/html", body: harnessPage(program.deskURL, more) }));
      await page.goto(harness);
      const desk = page.frameLocator("#desk");
      await c.button(desk).waitFor();
      await pressAcrossRedraw(page, c.button(desk), () => c.redraw(page, desk),
        () => until(async () => (await page.evaluate(() => window.calls)).includes(c.call), c.call));
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test("workspace rows are checked, browsed and saved", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const more = `
window.config = { port: 8787, desk_port: 1, relay: "", workspaces: [
  { name: "a", path: "/p", claude: "/c/claude" }, { name: "r", path: "~/x", ssh: "box" }] };
answers.GetConfig = () => JSON.parse(JSON.stringify(window.config));
answers.SetConfig = (c) => { window.config = Object.assign({}, window.config, c); return ""; };
answers.PickFolder = "/picked";
answers.CheckWorkspace = () => ({ ok: true, message: "<b>ok</b>", claude: "/found/claude", git: true });
answers.Agents = [];
answers.InstallState = { running: false };
answers.SignInState = { running: false };
answers.Python = { running: false, path: "/usr/bin/python3" };`;
    const harness = program.deskURL + "harness-workspaces.html";
    await page.route(harness, (route) => route.fulfill({ contentType: "text/html", body: harnessPage(program.deskURL, more) }));
    await page.goto(harness);
    const desk = page.frameLocator("#desk");
    const rows = desk.locator("#computer-workspaces .workspace-row");
    const count = (fn) => page.evaluate((f) => window.calls.filter((c) => c === f).length, fn);
    // Every settings read has drawn its rows before the test edits them.
    await until(async () => (await rows.count()) === 2 && (await count("Paths")) > 0 &&
      (await count("GetConfig")) === (await count("Paths")), "the rows");
    assert.equal(await rows.nth(1).locator(".ws-browse").isHidden(), true);
    assert.equal(await rows.nth(0).locator(".ws-browse").isVisible(), true);
    const saved = async () => {
      const before = await count("SetConfig");
      await desk.locator("#computer-save").click();
      await until(async () => (await count("SetConfig")) > before, "the save");
      return (await page.evaluate(() => window.args.SetConfig))[0].workspaces;
    };
    const note = desk.locator(".computer-save-note");
    // Nothing changed: the save writes nothing.
    await note.evaluate((n) => { n.textContent = ""; });
    await desk.locator("#computer-save").click();
    await until(async () => (await note.textContent()) !== "", "the save");
    assert.equal(await note.textContent(), "saved — port, paths and relay apply after Stop / Start");
    assert.equal(await count("SetConfig"), 0);
    // One row changed: the list goes whole, with the Claude Code path kept.
    await rows.nth(1).locator(".ws-name").fill("s");
    assert.deepEqual(await saved(), [{ name: "a", path: "/p", claude: "/c/claude" }, { name: "s", path: "~/x", ssh: "box" }]);
    await rows.nth(1).locator(".ws-name").fill("r");

    const calls = await count("SetConfig");
    await desk.locator("#workspace-add").click();
    await rows.nth(2).locator(".ws-name").fill("a");
    await rows.nth(2).locator(".ws-folder").fill("/q");
    await desk.locator("#computer-save").click();
    await until(async () => (await note.textContent()) === "Two workspaces are named a.", "the name twice");
    await rows.nth(2).locator(".ws-name").fill("");
    await desk.locator("#computer-save").click();
    await until(async () => (await note.textContent()) === "A workspace needs a name and a folder.", "a row without a name");
    assert.equal(await count("SetConfig"), calls);
    await rows.nth(2).locator(".ws-remove").click();
    await desk.locator("#workspace-add").click(); // an empty row is dropped

    // Browse changes the folder and drops the old path; Check finds a new one.
    await rows.nth(0).locator(".ws-browse").click();
    await until(async () => (await rows.nth(0).locator(".ws-folder").inputValue()) === "/picked", "the picked folder");
    await rows.nth(1).locator(".ws-check").click();
    await until(async () => (await rows.nth(1).locator(".ws-note").textContent()) === "<b>ok</b>", "the check");
    assert.deepEqual((await page.evaluate(() => window.args.CheckWorkspace))[0], { name: "r", path: "~/x", ssh: "box" });
    assert.deepEqual(await saved(), [{ name: "a", path: "/picked" }, { name: "r", path: "~/x", ssh: "box", claude: "/found/claude" }]);
    await keepScreenshot(page, "computer-workspaces");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the switches of what this computer does for the apps", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const more = `
window.config = { port: 8787, desk_port: 1, relay: "", local_apps: true, local_dir: "/l", inspect: ["/i/<b>x</b>"],
  actions: { sync: { run: "s", enabled: false }, backup: { run: "rsync" } } };
answers.GetConfig = () => JSON.parse(JSON.stringify(window.config));
window.setFails = "";
answers.SetConfig = (c) => { if (window.setFails) return window.setFails; window.config = Object.assign({}, window.config, c); return ""; };
answers.Agents = [];
answers.InstallState = { running: false };
answers.SignInState = { running: false };
answers.Python = { running: false, path: "/usr/bin/python3" };`;
    const harness = program.deskURL + "harness-does.html";
    await page.route(harness, (route) => route.fulfill({ contentType: "text/html", body: harnessPage(program.deskURL, more) }));
    await page.goto(harness);
    const desk = page.frameLocator("#desk");
    await desk.locator('.rail a[data-view="phone"]').click();
    const card = desk.locator("#computer-does");
    await card.locator('input[data-action="backup"]').waitFor();
    assert.deepEqual((await card.locator("li").allTextContents()).map((t) => t.trim()), [
      "Building apps (always on)", "Keeping apps in git (always on)", "Local apps mode /l",
      "Answer AI requests of the maker's apps", "Apps may read this folder: /i/<b>x</b>", "Action backup", "Action sync",
    ]);
    assert.equal(await card.locator("li b").count(), 0);
    assert.equal(await card.locator("#does-local").isChecked(), true);
    assert.equal(await card.locator("#does-ai").isChecked(), true);
    assert.equal(await card.locator('input[data-action="sync"]').isChecked(), false);

    await card.locator('input[data-action="backup"]').uncheck();
    await until(async () => (await page.evaluate(() => window.config.actions.backup.enabled)) === false, "backup off");
    const cfg = await page.evaluate(() => window.config);
    assert.deepEqual(cfg.actions, { sync: { run: "s", enabled: false }, backup: { run: "rsync", enabled: false } });
    assert.equal(cfg.local_dir, "/l");
    await card.locator('input[data-action="sync"]').check();
    await until(async () => (await page.evaluate(() => window.config.actions.sync.enabled)) === true, "sync on");

    // A failed write puts the switch back.
    await page.evaluate(() => { window.setFails = "disk full"; });
    await card.locator("#does-ai").click();
    await desk.locator("text=That did not work: disk full").first().waitFor();
    assert.equal(await card.locator("#does-ai").isChecked(), true);
    assert.equal(await page.evaluate(() => window.config.allow_ai), undefined);
    await page.evaluate(() => { window.setFails = ""; });
    await card.locator("#does-local").uncheck();
    await until(async () => (await page.evaluate(() => window.config.local_apps)) === false, "local apps off");
    await keepScreenshot(page, "computer-phone-does");

    // With no actions the example entry is shown.
    await page.evaluate(() => { delete window.config.actions; });
    await desk.locator('.rail a[data-view="computer"]').click();
    await card.locator(".does-example").waitFor({ state: "attached" });
    assert.match(await card.locator(".does-example").textContent(), /"actions": \{"backup"/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // In the program's window the bound operations answer through the framing
  // page, not over HTTP: a second press on a switch whose settings reading is
  // slow would write the first press's value and drop its own as no change,
  // leaving the switch shown off and the setting on.
  test("a switch pressed again in the window while its write runs shows what is written", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const more = `
window.config = { port: 8787, desk_port: 1, relay: "", phone_remote: false };
answers.GetConfig = () => JSON.parse(JSON.stringify(window.config));
answers.SetConfig = (c) => { window.config = Object.assign({}, window.config, c); return ""; };
answers.Agents = [];
answers.InstallState = { running: false };
answers.SignInState = { running: false };
answers.Python = { running: false, path: "/usr/bin/python3" };
// Settings readings held while window.holding, answered by window.release().
window.holding = false;
window.held = [];
window.heldCount = 0;
window.addEventListener("message", (e) => {
  const d = e.data;
  if (!window.holding || !d || d.ns !== "desk-shell" || d.type !== "call" || d.fn !== "GetConfig") return;
  e.stopImmediatePropagation();
  window.heldCount += 1;
  window.held.push({ source: e.source, rid: d.rid });
});
window.release = () => {
  window.holding = false;
  for (const h of window.held.splice(0)) {
    h.source.postMessage({ ns: "desk-shell", type: "ret", rid: h.rid, ok: true, value: answers.GetConfig(), error: "" }, "*");
  }
};`;
    const harness = program.deskURL + "harness-double.html";
    await page.route(harness, (route) => route.fulfill({ contentType: "text/html", body: harnessPage(program.deskURL, more) }));
    await page.goto(harness);
    const desk = page.frameLocator("#desk");
    await desk.locator('.rail a[data-view="phone"]').click();
    await desk.locator("#computer-does li").first().waitFor();
    const box = desk.locator("#phone-remote");
    assert.equal(await box.isChecked(), false);
    await page.evaluate(() => { window.holding = true; });
    // A double click, and two clicks apart while the first one's reading
    // is slow.
    await box.dblclick();
    await until(() => page.evaluate(() => window.heldCount > 0), "the settings read");
    await box.click();
    await page.evaluate(() => window.release());
    await until(async () => (await page.evaluate(() => window.config.phone_remote)) === true, "the switch written");
    await until(async () => (await box.isChecked()) === true, "the switch shown as written");
    assert.equal(await page.evaluate(() => window.heldCount), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a remote window's switch whose write lost its answer shows the setting as stored", async () => {
    const settingsFile = async () => JSON.parse(await readFile(path.join(program.home, "config.json"), "utf8"));
    const switches = [
      { box: "#phone-remote", stored: (c) => c.phone_remote === true },
      { box: "#does-ai", stored: (c) => c.allow_ai !== false },
    ];
    for (const sw of switches) {
      const page = await browser.context.newPage();
      page.setDefaultTimeout(60000);
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e.stack)));
      await page.goto(program.deskURL + "?remote=box#phone");
      const box = page.locator(sw.box);
      await page.locator("#computer-does li").first().waitFor();
      const was = await box.isChecked();
      assert.equal(was, sw.stored(await settingsFile()), sw.box);
      // The program writes it; the answer is lost on its way back.
      const { lost } = await loseNextAnswer(page, "**/api/apps/shell", (b) => b.fn === "SetConfig");
      const quiet = inFlight(page);
      await box.click();
      await lost;
      await page.locator("#toasts .toast").first().waitFor();
      await quiet();
      const stored = sw.stored(await settingsFile());
      assert.equal(stored, !was, sw.box + " was written");
      assert.equal(await page.locator(sw.box).isChecked(), stored, sw.box + " shows what is not stored");
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  test("a remote window's New key answers with the new link and the service comes back", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    // The remote window's desk: its shell calls go to this program's
    // /api/apps/shell, which the key's change restarts.
    await page.goto(program.deskURL + "?remote=box#phone");
    const link = page.locator("#computer-pair .pair-link");
    const toasts = page.locator("#toasts .toast");
    await page.locator("#pair-open").click();
    await until(async () => (await link.textContent()).includes("key="), "the pairing link");
    const before = await link.textContent();
    await page.locator("#pair-rotate").click();
    await page.locator("#ask-text").filter({ hasText: "Make a new pairing key?" }).waitFor();
    await page.locator('#ask button[value="yes"]').click();
    await until(async () => (await link.textContent()) !== before || (await toasts.count()) > 0, "the new link");
    assert.deepEqual(await toasts.allTextContents(), []);
    const keyOf = (url) => new URLSearchParams(url.slice(url.indexOf("#pair?") + 6)).get("key");
    const identity = JSON.parse(await readFile(path.join(program.home, "identity.json"), "utf8"));
    assert.equal(keyOf(await link.textContent()), identity.key);
    assert.notEqual(keyOf(before), identity.key);
    assert.equal((await request(program.hubPort, "/health")).status, 200);
    await keepScreenshot(page, "computer-remote-new-key");
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The key changed but the answer was lost, and another tab shows the
  // link too: both must show the new one, as the old one pairs no phone
  // any more.
  test("a New key whose answer was lost shows the new link, also in another tab", async () => {
    const errors = [];
    const tabs = [];
    for (let i = 0; i < 2; i++) {
      const page = await browser.context.newPage();
      page.setDefaultTimeout(60000);
      page.on("pageerror", (e) => errors.push(String(e.stack)));
      await page.goto(program.deskURL + "?remote=box#phone");
      const link = page.locator("#computer-pair .pair-link");
      await page.locator("#pair-open").click();
      await until(async () => (await link.textContent()).includes("key="), "the pairing link");
      tabs.push({ page, link, qr: page.locator("#computer-pair img") });
    }
    const [first] = tabs;
    const before = { link: await first.link.textContent(), qr: await first.qr.getAttribute("src") };
    const { lost } = await loseNextAnswer(first.page, "**/api/apps/shell", (b) => b.fn === "Rotate");
    await first.page.locator("#pair-rotate").click();
    await first.page.locator('#ask button[value="yes"]').click();
    await lost;
    const keyOf = (url) => new URLSearchParams(url.slice(url.indexOf("#pair?") + 6)).get("key");
    const stored = async () => JSON.parse(await readFile(path.join(program.home, "identity.json"), "utf8")).key;
    await until(async () => keyOf(before.link) !== (await stored()), "the new key");
    for (const [i, tab] of tabs.entries()) {
      await until(async () => keyOf(await tab.link.textContent()) === (await stored()), "the new link shown in tab " + i);
      assert.notEqual(await tab.qr.getAttribute("src"), before.qr);
    }
    assert.equal((await request(program.hubPort, "/health")).status, 200);
    assert.deepEqual(errors, []);
    for (const tab of tabs) await tab.page.close();
  });

  test("a remote window's Log shows a line once though a look at it answered late", async () => {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(60000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const fnOf = (r) => (r.postDataJSON() || {}).fn;
    await page.goto(program.deskURL + "?remote=box#log");
    await page.locator("#computer-log li").first().waitFor();
    // The page's next look at the log is held on its way to the program
    // while a line is logged.
    let heldLook = null;
    let seen;
    const held = new Promise((resolve) => (seen = resolve));
    let release;
    const released = new Promise((resolve) => (release = resolve));
    await page.route("**/api/apps/shell", async (route) => {
      if (heldLook || fnOf(route.request()) !== "LogsAfter") return route.fallback();
      heldLook = route.request();
      seen();
      await released;
      return route.fallback();
    });
    await held;
    await deskOp(program, "components", { op: "new_library", name: "Logged once" });
    // The page's timers go on meanwhile: another look at the log answered,
    // or two of its status looks (3 s apart, past when the next look at
    // the log is due).
    await new Promise((resolve) => {
      let statuses = 0;
      page.on("requestfinished", (r) => {
        if (!r.url().endsWith("/api/apps/shell")) return;
        if (fnOf(r) === "LogsAfter" && r !== heldLook) resolve();
        if (fnOf(r) === "Status" && ++statuses === 2) resolve();
      });
    });
    const late = page.waitForResponse((r) => r.request() === heldLook);
    release();
    await late;
    const line = page.locator("#computer-log li", { hasText: "new library logged_once" });
    await line.first().waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await line.count(), 1, "the line is shown twice");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a remote window follows the Python set-up across a cut connection, a reload and a lost Set up answer", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    // The set-up as the program would tell it; while `cut`, no look at it
    // gets through, as when the network drops.
    let python = { running: true, progress: 30 };
    let cut = false;
    let lostLooks = 0;
    await page.route("**/api/apps/shell", async (route) => {
      const { fn } = JSON.parse(route.request().postData() || "{}");
      if (fn === "SetUpPython") {
        // Begun, and its answer lost on the way back.
        python = { running: true, progress: 50 };
        return route.abort("internetdisconnected");
      }
      if (fn !== "Python") return route.continue();
      if (cut) {
        lostLooks++;
        return route.abort("internetdisconnected");
      }
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: python }) });
    });
    await page.goto(program.deskURL + "?remote=box#computer");
    const card = page.locator("#computer-python");
    const shows = (pct) => until(async () => (await card.textContent()) === "Setting up Python for the apps… " + pct + "%", pct + "%");
    await shows(30);

    // Cut while it runs; it goes on, then ends while no answer comes back.
    cut = true;
    python = { running: true, progress: 60 };
    await until(async () => lostLooks >= 1, "a look lost to the cut");
    python = { running: false, path: "/usr/bin/python3" };
    await until(async () => lostLooks >= 2, "a look asked again");
    cut = false;
    await card.waitFor({ state: "hidden" });

    // After a reload, Set up's answer is lost: the set-up it began is
    // followed to its end all the same.
    python = { running: false, can_set_up: true };
    await page.reload();
    await card.locator("#python-set-up").click();
    await shows(50);
    python = { running: true, progress: 80 };
    await shows(80);
    python = { running: false, path: "/usr/bin/python3" };
    await card.waitFor({ state: "hidden" });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("two tabs' saves of This computer keep each other's changes", async () => {
    const settingsFile = async () => JSON.parse(await readFile(path.join(program.home, "config.json"), "utf8"));
    const errors = [];
    // A remote window's page: its settings calls go to this program.
    const open = async () => {
      const page = await browser.context.newPage();
      page.on("pageerror", (e) => errors.push(String(e.stack)));
      const calls = [];
      page.on("request", (r) => {
        if (r.url().endsWith("/api/apps/shell")) calls.push(JSON.parse(r.postData() || "{}").fn);
      });
      await page.goto(program.deskURL + "?remote=box#computer");
      const count = (fn) => calls.filter((c) => c === fn).length;
      // Every settings read has drawn the form before the test edits it.
      await until(async () => count("Paths") > 0 && count("GetConfig") === count("Paths") &&
        (await page.locator(".computer-paths").textContent()) !== "", "the settings drawn");
      return page;
    };
    const save = async (page) => {
      const note = page.locator(".computer-save-note");
      await note.evaluate((n) => { n.textContent = ""; });
      await page.locator("#computer-save").click();
      await until(async () => (await note.textContent()) !== "", "the save");
      assert.match(await note.textContent(), /^saved/);
    };
    const first = await settingsFile();
    assert.ok(!first.memory_all_agents && !first.plugins_git);
    const a = await open();
    const b = await open();
    await a.locator("#set-plugins-git").fill("https://git.example/a.git");
    await save(a);
    await until(async () => (await settingsFile()).plugins_git === "https://git.example/a.git", "tab A's change");
    await b.locator("#set-memory-all").check();
    await save(b);
    await until(async () => (await settingsFile()).memory_all_agents === true, "tab B's change");
    const both = await settingsFile();
    assert.equal(both.plugins_git, "https://git.example/a.git");

    // Tab A again: a field changed and changed back, and its own saved
    // field, are not written over tab B's change.
    await a.locator("#set-memory-all").check();
    await a.locator("#set-memory-all").uncheck();
    await save(a);
    assert.deepEqual(await settingsFile(), both);
    // A field changed in both tabs: the last save of it wins.
    await a.locator("#set-plugins-git").fill("https://git.example/a2.git");
    await b.locator("#set-plugins-git").fill("https://git.example/b.git");
    await save(b);
    await save(a);
    assert.deepEqual(await settingsFile(), { ...both, plugins_git: "https://git.example/a2.git" });
    assert.deepEqual(errors, []);
    await a.close();
    await b.close();
  });

  test("the apps folder moves only after a question", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const more = `
window.config = { port: 8787, desk_port: 1, relay: "" };
answers.GetConfig = () => JSON.parse(JSON.stringify(window.config));
answers.SetConfig = (c) => { window.config = Object.assign({}, window.config, c); return ""; };
answers.PickFolder = "/new/apps";
answers.Agents = [];
answers.InstallState = { running: false };
answers.SignInState = { running: false };
answers.Python = { running: false, path: "/usr/bin/python3" };`;
    const harness = program.deskURL + "harness-apps.html";
    await page.route(harness, (route) => route.fulfill({ contentType: "text/html", body: harnessPage(program.deskURL, more) }));
    await page.goto(harness);
    const desk = page.frameLocator("#desk");
    await until(async () => (await desk.locator("#apps-dir").getAttribute("placeholder")) === "the default folder", "the field");
    assert.equal(await desk.locator("#apps-dir-default").isDisabled(), true);
    const count = (fn) => page.evaluate((f) => window.calls.filter((c) => c === f).length, fn);

    // No: nothing is written.
    await desk.locator("#apps-dir-choose").click();
    await desk.locator("#ask-text").filter({ hasText: "Move your apps to /new/apps?" }).waitFor();
    await desk.locator('#ask button[value="no"]').click();
    await desk.locator("#ask").waitFor({ state: "hidden" });
    assert.equal(await count("SetConfig"), 0);

    // Yes: the setting is written and the page loads again.
    await page.evaluate(() => { document.getElementById("desk").contentWindow.marker = 1; });
    await desk.locator("#apps-dir-choose").click();
    await desk.locator('#ask button[value="yes"]').click();
    await until(async () => (await page.evaluate(() => window.config.apps_dir)) === "/new/apps", "the move");
    await until(async () => (await page.evaluate(() => document.getElementById("desk").contentWindow.marker)) === undefined, "the reload");
    await until(async () => (await desk.locator("#apps-dir").inputValue()) === "/new/apps", "the new folder shown");
    await desk.locator("#apps-dir-default").click();
    await desk.locator('#ask button[value="yes"]').click();
    // The program lays the page's settings over the stored ones: the
    // default is asked for by an empty folder, not by leaving it out.
    await until(async () => (await page.evaluate(() => window.config.apps_dir)) === "", "back to the default");
    // Only the folder is sent: what another tab saved meanwhile stays.
    assert.deepEqual((await page.evaluate(() => window.args.SetConfig))[0], { apps_dir: "" });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the settings card: language, look, the agent's choice and the phone fields", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const more = `
window.config = { port: 8787, desk_port: 1, relay: "", agent: "claude", claude: "/opt/claude", model: "sonnet",
  models: { claude: "sonnet", qwen: "q" }, plugins_git: "git@x:p.git" };
answers.GetConfig = () => JSON.parse(JSON.stringify(window.config));
answers.SetConfig = (c) => { window.config = Object.assign({}, window.config, c); return ""; };
answers.Agents = [
  { id: "claude", label: "Claude Code", plan: "Pro", found: true, builds: true, verified: true, signed_in: "no",
    can_sign_in: true, models: [{ id: "sonnet" }, { id: "opus" }], default_model: "sonnet", current: true, binary: "/usr/bin/claude" },
  { id: "codex", label: "Codex", found: false, builds: true, verified: true, can_install: true },
  { id: "gemini", label: "Gemini CLI", found: true, builds: false, verified: false, outdated: true, version: "0.1",
    min_version: "0.5", caveat: "<b>slow</b>", models: ["g-1"], default_model: "g-1" }];
answers.InstallState = { running: false };
answers.SignInState = { running: false };
answers.Python = { running: false, path: "/usr/bin/python3" };
answers.GetCorvane = { url: "https://web.example/<b>app</b>", png: "iVBORw0KGgo=" };
window.posted = [];
window.addEventListener("message", (e) => { if (e.data && e.data.ns === "desk-shell" && e.data.type !== "call") window.posted.push(e.data); });`;
    const harness = program.deskURL + "harness-settings.html";
    await page.route(harness, (route) => route.fulfill({ contentType: "text/html", body: harnessPage(program.deskURL, more) }));
    await page.goto(harness);
    const desk = page.frameLocator("#desk");
    const count = (fn) => page.evaluate((f) => window.calls.filter((c) => c === f).length, fn);
    const pick = desk.locator("#set-agent");
    await until(async () => (await pick.locator("option").count()) === 4 && (await count("Paths")) > 0 &&
      (await count("GetConfig")) === (await count("Paths")) && (await pick.inputValue()) === "claude", "the agent list");
    assert.deepEqual(await pick.locator("option").allTextContents(), [
      "Automatic", "Claude Code (installed)", "Codex (not found)", "Gemini CLI (installed, answers only, untested)"]);
    assert.equal(await desk.locator("#set-agent-path").inputValue(), "/opt/claude");
    assert.equal(await desk.locator("#set-agent-model").inputValue(), "sonnet");
    assert.deepEqual(await desk.locator("#set-agent-models option").evaluateAll((o) => o.map((x) => x.value)), ["sonnet", "opus"]);
    assert.deepEqual(await desk.locator(".agent-notes li").allTextContents(), ["Needs a Pro subscription", "Not signed in yet"]);
    assert.equal(await desk.locator("#set-plugins-git").inputValue(), "git@x:p.git");
    assert.equal(await desk.locator("#set-look").inputValue(), "auto");
    assert.equal(await desk.locator("#set-lang").inputValue(), "");

    // The fields follow the agent shown and keep what was typed for each.
    await pick.selectOption("gemini");
    assert.equal(await desk.locator("#set-agent-model").inputValue(), "");
    assert.equal(await desk.locator("#set-agent-model").getAttribute("placeholder"), "default: g-1");
    assert.deepEqual(await desk.locator(".agent-notes li").allTextContents(), [
      "<b>slow</b>", "Version 0.1 is too old: 0.5 or newer is needed"]);
    assert.equal(await desk.locator(".agent-notes b").count(), 0);
    await desk.locator("#set-agent-path").fill("/g/gemini");
    await desk.locator("#set-agent-model").fill("g-2");
    await pick.selectOption("claude");
    assert.equal(await desk.locator("#set-agent-model").inputValue(), "sonnet");
    await pick.selectOption("gemini");
    assert.equal(await desk.locator("#set-agent-model").inputValue(), "g-2");
    // Reading the settings again, as coming back to the view does, leaves
    // the agent the person chose and has not saved yet.
    const paths = await count("Paths");
    await desk.locator('.rail a[data-view="log"]').click();
    await desk.locator('.rail a[data-view="computer"]').click();
    await until(async () => (await count("Paths")) > paths, "a new reading");
    assert.equal(await pick.inputValue(), "gemini");
    assert.equal(await desk.locator("#set-agent-path").inputValue(), "/g/gemini");
    assert.equal(await desk.locator("#set-agent-model").inputValue(), "g-2");

    await desk.locator("#set-look").selectOption("dark");
    await until(async () => (await page.evaluate(() => window.posted)).some((m) => m.type === "look" && m.theme === "dark"), "the look");
    await desk.locator("#set-login").check();
    await desk.locator("#set-memory-all").check();
    await desk.locator("#set-tools-all").check();
    await desk.locator("#set-plugins-git").fill(" https://git.example/p.git ");
    await desk.locator("#set-local-dir").fill("/l/apps");
    await desk.locator("#set-lang").selectOption("es");
    const save = async () => {
      const before = await count("SetConfig");
      await desk.locator("#computer-save").click();
      await until(async () => (await count("SetConfig")) > before, "the save");
      return page.evaluate(() => window.config);
    };
    let c = await save();
    assert.equal(c.agent, "gemini");
    assert.equal(c.gemini, "/g/gemini");
    assert.equal(c.claude, "/opt/claude");
    assert.deepEqual(c.models, { claude: "sonnet", qwen: "q", gemini: "g-2" });
    assert.equal(c.model, "sonnet");
    assert.equal(c.start_at_login, true);
    assert.equal(c.memory_all_agents, true);
    assert.equal(c.app_tools_all_agents, true);
    assert.equal(c.plugins_git, "https://git.example/p.git");
    assert.equal(c.local_dir, "/l/apps");
    assert.equal(c.lang, "es");
    await until(async () => (await page.evaluate(() => window.posted)).some((m) => m.type === "lang" && m.lang === "es"), "the language");

    // Automatic shows the agent picked for it; an empty model is removed.
    await pick.selectOption("");
    assert.equal(await desk.locator("#set-agent-path").inputValue(), "/opt/claude");
    await desk.locator("#set-agent-model").fill("");
    await desk.locator("#set-lang").selectOption("");
    c = await save();
    assert.equal(c.agent, "");
    assert.equal(c.model, "");
    assert.deepEqual(c.models, { qwen: "q", gemini: "g-2" });
    assert.equal(c.lang, "");
    await keepScreenshot(page, "computer-settings-agent");

    // The phone web app card shows its address as text.
    await desk.locator('.rail a[data-view="phone"]').click();
    const web = desk.locator("#computer-web-app");
    await web.waitFor();
    assert.equal(await web.locator(".web-app-link").textContent(), "https://web.example/<b>app</b>");
    assert.equal(await web.locator("b").count(), 0);
    assert.equal(await web.locator(".web-app-qr").getAttribute("src"), "data:image/png;base64,iVBORw0KGgo=");
    assert.deepEqual(errors, []);
    await page.close();
  });
});
