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

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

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
function harnessPage(deskURL) {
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
window.calls = [];
window.addEventListener("message", (e) => {
  const d = e.data;
  if (!d || d.ns !== "desk-shell" || d.type !== "call") return;
  window.calls.push(d.fn);
  const ok = d.fn in answers;
  e.source.postMessage({ ns: "desk-shell", type: "ret", rid: d.rid, ok, value: answers[d.fn], error: ok ? "" : "no " + d.fn }, "*");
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
});
