// An agent's Install in Debian's chromium against the real program, its
// installer served from here: in the AI settings and in a remote window's
// This computer, a press whose answer is lost and the same press again
// follow the install that runs (its lines, then its end), as the first
// press's own answer would have; a remote window's follow goes on through
// looks that got no answer of the program's.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { access, mkdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";

import { holdAnswer, holdAsk, launchBrowser, pressWhile } from "./support/browser.mjs";
import { countActs, inFlight, loseNextAnswer, pressAcrossRedraw } from "./support/hurried.mjs";
import { deskOp, programFolder, startProgram } from "./support/program.mjs";

let program;
let browser;
let server;
let dir;

// Runs until the test writes the gate, then puts Claude Code in place;
// `ticking`, it says how far it got every tenth of a second meanwhile.
let ticking = false;
const script = (gate) => `#!/bin/bash
echo "Fetching Claude Code"
i=0
while [ ! -e "${gate}" ]; do sleep 0.1; ${ticking ? 'i=$((i+1)); echo "Fetched part $i"' : ":"}; done
mkdir -p "$HOME/.local/bin"
printf '#!/bin/sh\\necho 2.0.1\\n' > "$HOME/.local/bin/claude"
chmod 755 "$HOME/.local/bin/claude"
echo "Installed"
`;

// The page's next two looks at the install get no answer of the program's:
// a proxy's HTML page in its place, then a cut connection. Settles once
// both were spoilt; fails when the page stops looking before that.
async function spoilTwoLooks(page) {
  let spoilt = 0;
  let settle;
  const both = new Promise((resolve) => (settle = resolve));
  await page.route("**/api/apps/shell", async (route) => {
    const body = route.request().postDataJSON() || {};
    if (body.fn !== "InstallState" || spoilt >= 2) return route.fallback();
    spoilt++;
    if (spoilt === 1) {
      await route.fulfill({ status: 502, contentType: "text/html", body: "<html><body><h1>502 Bad Gateway</h1></body></html>" });
    } else {
      await route.abort("connectionreset");
      settle();
    }
  });
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error("the follow stopped after a look got the proxy's page")), 30000);
  });
  await Promise.race([both, late]).finally(() => clearTimeout(timer));
}

describe("an agent's install", { timeout: 300000 }, () => {
  before(async () => {
    dir = programFolder();
    const gate = path.join(dir, "gate");
    server = createServer((req, res) => {
      if (req.url !== "/install.sh") return res.writeHead(404).end();
      res.writeHead(200, { "content-type": "text/plain" }).end(script(gate));
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    program = await startProgram({
      dir,
      asTest: true,
      env: { TESSARY_AGENT_INSTALL_BASE: "http://127.0.0.1:" + server.address().port },
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await writeFile(path.join(dir, "gate"), "").catch(() => {});
    await browser?.close();
    await program?.stop();
    server?.close();
  });

  // The program's install state once `ok(state)` holds, asked as the page asks.
  async function installWhen(ok) {
    for (;;) {
      const st = (await deskOp(program, "shell", { fn: "InstallState" })).value;
      if (ok(st)) return st;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  // A page of the desk, with the errors it throws; at `where` when given.
  async function openDesk(where) {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(90000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    if (where) await page.goto(program.deskURL + where);
    return { page, errors };
  }

  // Claude Code's install begun in a first tab, held at its gate.
  async function installInAnotherTab() {
    await rm(path.join(dir, ".local", "bin", "claude"), { force: true });
    await rm(path.join(dir, "gate"), { force: true });
    const first = await openDesk("#ai");
    await first.page.locator("#agents li[data-agent='claude'] .agent-install").click();
    await first.page.locator(".agent-task .agent-lines", { hasText: "Fetching Claude Code" }).waitFor({ timeout: 30000 });
    return first;
  }

  test("a press whose answer was lost, pressed again, follows the install that runs", async () => {
    const { page, errors } = await openDesk("#ai");
    const install = page.locator("#agents li[data-agent='claude'] .agent-install");
    await install.waitFor();
    const { lost } = await loseNextAnswer(page, "**/api/apps/shell", (b) => b.fn === "Install");
    await install.click();
    await lost;
    await page.locator("#agents .agent-note:not([hidden]), #agents .agent-task:not([hidden])").first().waitFor();
    // The program started it: the same press again, where the page still
    // takes one, is refused as one runs already.
    if (await install.isVisible()) await install.click();
    const st = (await deskOp(program, "shell", { fn: "InstallState" })).value;
    assert.equal(st.running, true, "the lost press started the install: " + JSON.stringify(st));
    const lines = page.locator(".agent-task .agent-lines");
    await page.locator(".agent-task .agent-lines", { hasText: "Fetching Claude Code" }).waitFor({ timeout: 30000 })
      .catch(async (e) => {
        const said = await page.locator("#agents .agent-note").textContent();
        assert.fail("the install that runs is not followed; the page says " + JSON.stringify(said) + " (" + e.message + ")");
      });
    assert.equal(await page.locator(".agent-task h3").textContent(), "Installing Claude (Claude Code)");
    assert.ok(await page.locator(".agent-task .agent-cancel").isVisible(), "the install can be cancelled");
    await writeFile(path.join(dir, "gate"), "");
    await page.locator(".agent-note[data-kind='ok']").waitFor();
    assert.match(await page.locator(".agent-note").textContent(), /Claude \(Claude Code\)/);
    assert.ok(await lines.isHidden(), "the install's panel goes once it is done");
    await page.locator("#agents li[data-agent='claude'][data-found='yes']").waitFor();
    await access(path.join(dir, ".local", "bin", "claude"));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("This computer of a remote window follows the install its lost press began", async () => {
    // Claude Code missing again, and the installer held anew.
    await rm(path.join(dir, ".local", "bin", "claude"));
    await rm(path.join(dir, "gate"));
    const { page, errors } = await openDesk("?remote=box#computer");
    const install = page.locator(".agent-offers button[data-agent='claude']");
    await install.waitFor();
    const { lost } = await loseNextAnswer(page, "**/api/apps/shell", (b) => b.fn === "Install");
    await install.click();
    await lost;
    await page.locator("#toasts .toast, .agent-lines").first().waitFor();
    if (await install.isVisible()) await install.click();
    const st = (await deskOp(program, "shell", { fn: "InstallState" })).value;
    assert.equal(st.running, true, "the lost press started the install: " + JSON.stringify(st));
    await page.locator(".agent-lines", { hasText: "Fetching Claude Code" }).waitFor({ timeout: 30000 })
      .catch(async (e) => {
        const said = await page.locator(".agent-error, #toasts .toast").allTextContents();
        assert.fail("the install that runs is not followed; the page says " + JSON.stringify(said) + " (" + e.message + ")");
      });
    assert.ok(await page.locator("#agent-cancel").isVisible(), "the install can be cancelled");
    await writeFile(path.join(dir, "gate"), "");
    await page.locator(".agent-lines").waitFor({ state: "detached" });
    assert.equal(await page.locator(".agent-error").count(), 0);
    await access(path.join(dir, ".local", "bin", "claude"));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("This computer of a remote window follows an install through a proxy's error page and a cut look", async () => {
    await rm(path.join(dir, ".local", "bin", "claude"), { force: true });
    await rm(path.join(dir, "gate"), { force: true });
    const { page, errors } = await openDesk("?remote=box#computer");
    const install = page.locator(".agent-offers button[data-agent='claude']");
    await install.click();
    await page.locator(".agent-lines", { hasText: "Fetching Claude Code" }).waitFor({ timeout: 30000 });
    await spoilTwoLooks(page);
    await writeFile(path.join(dir, "gate"), "");
    await page.locator(".agent-lines").waitFor({ state: "detached", timeout: 30000 });
    assert.equal(await page.locator(".agent-error").count(), 0);
    assert.deepEqual(await page.locator("#toasts .toast").allTextContents(), []);
    await access(path.join(dir, ".local", "bin", "claude"));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("This computer of a remote window opened while another tab's install runs follows it though its look was cut", async () => {
    const first = await installInAnotherTab();
    const { page, errors } = await openDesk();
    const { lost } = await loseNextAnswer(page, "**/api/apps/shell", (b) => b.fn === "InstallState");
    await page.goto(program.deskURL + "?remote=box#computer");
    await lost;
    await page.locator(".agent-lines", { hasText: "Fetching Claude Code" }).waitFor({ timeout: 30000 })
      .catch((e) => assert.fail("the install that runs is not followed (" + e.message + ")"));
    await writeFile(path.join(dir, "gate"), "");
    await page.locator(".agent-lines").waitFor({ state: "detached", timeout: 30000 });
    assert.equal(await page.locator(".agent-error").count(), 0);
    assert.deepEqual([...first.errors, ...errors], []);
    await first.page.close();
    await page.close();
  });

  test("Cancel pressed while the install's lines are drawn again stops the install", async () => {
    await rm(path.join(dir, ".local", "bin", "claude"), { force: true });
    await rm(path.join(dir, "gate"), { force: true });
    ticking = true;
    try {
      const { page, errors } = await openDesk("#ai");
      await page.locator("#agents li[data-agent='claude'] .agent-install").click();
      const lines = page.locator(".agent-task .agent-lines", { hasText: "Fetched part" });
      await lines.waitFor({ timeout: 30000 });
      const cancel = page.locator(".agent-task .agent-cancel");
      await cancel.scrollIntoViewIfNeeded();
      // The lines the installer printed since are drawn while the press is down.
      const redraw = async () => {
        const before = await lines.textContent();
        await page.waitForFunction((was) => document.querySelector(".agent-task .agent-lines")?.textContent !== was, before);
      };
      await pressAcrossRedraw(page, cancel, redraw, async () => {
        await page.locator(".agent-note[data-kind='error']", { hasText: "cancelled" }).waitFor();
      });
      const st = (await deskOp(program, "shell", { fn: "InstallState" })).value;
      assert.equal(st.running, false);
      assert.equal(st.error, "cancelled");
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      ticking = false;
    }
  });

  // Cancel of the install that runs is pressed in the view `view`
  // ({where, install, lines, cancel, ended}: the address, the locators of
  // Install, the lines, Cancel, and what shows the install's end); the
  // page's next look is held until that install has ended and another tab
  // has begun the next one, drawn as the first one was, so the button
  // stays where it was; then the press is let go.
  async function cancelOfEndedInstall(view) {
    await rm(path.join(dir, ".local", "bin", "claude"), { force: true });
    await rm(path.join(dir, "gate"), { force: true });
    const { page, errors } = await openDesk(view.where);
    await page.locator(view.install).click();
    await page.locator(view.lines, { hasText: "Fetching Claude Code" }).waitFor({ timeout: 30000 });
    const first = (await deskOp(program, "shell", { fn: "InstallState" })).value;
    const look = await holdAsk(page, "**/api/apps/shell", (r) => (r.postDataJSON() || {}).fn === "InstallState");
    const cancels = countActs(page, "/api/apps/shell", (b) => b.fn === "CancelInstall");
    const quiet = inFlight(page);
    let next;
    const cancel = page.locator(view.cancel);
    await cancel.scrollIntoViewIfNeeded();
    await pressWhile(page, cancel, async () => {
      await look.held;
      await writeFile(path.join(dir, "gate"), "");
      await installWhen((st) => !st.running);
      await rm(path.join(dir, "gate"));
      next = (await deskOp(program, "shell", { fn: "Install", args: ["claude"] })).value;
      assert.equal(next.running, true, JSON.stringify(next));
      assert.notEqual(next.number, first.number);
      await installWhen((st) => (st.lines || []).includes("Fetching Claude Code"));
      await look.release();
    });
    await quiet();
    const st = (await deskOp(program, "shell", { fn: "InstallState" })).value;
    assert.equal(st.number, next.number);
    assert.equal(st.running, true, "the press on the ended install's Cancel stopped the next one: " + JSON.stringify(st) + ", " + cancels() + " cancel(s)");
    await writeFile(path.join(dir, "gate"), "");
    await view.ended(page);
    assert.deepEqual(errors, []);
    await page.close();
  }

  test("Cancel of an install that ended, let go after another tab's install is drawn in its place, cancels nothing", async () => {
    await cancelOfEndedInstall({
      where: "#ai",
      install: "#agents li[data-agent='claude'] .agent-install",
      lines: ".agent-task .agent-lines",
      cancel: ".agent-task .agent-cancel",
      ended: (page) => page.locator(".agent-note[data-kind='ok']").waitFor(),
    });
  });

  test("This computer of a remote window: Cancel of an install that ended, let go on the next one's, cancels nothing", async () => {
    await cancelOfEndedInstall({
      where: "?remote=box#computer",
      install: ".agent-offers button[data-agent='claude']",
      lines: ".agent-lines",
      cancel: "#agent-cancel",
      ended: async (page) => {
        await page.locator(".agent-lines").waitFor({ state: "detached", timeout: 30000 });
        assert.equal(await page.locator(".agent-error").count(), 0);
      },
    });
  });

  test("This computer of a remote window: a list of the agents read as an install failed, answered after its retry's end, offers no install again", async () => {
    await rm(path.join(dir, ".local", "bin", "claude"), { force: true });
    await rm(path.join(dir, "gate"), { force: true });
    const { page, errors } = await openDesk("?remote=box#computer");
    await page.locator(".agent-offers button[data-agent='claude']").click();
    await page.locator(".agent-lines", { hasText: "Fetching Claude Code" }).waitFor({ timeout: 30000 });
    // The list read as the cancelled install is drawn with its Retry, while
    // Claude Code is missing, is answered only after the retry's end.
    const reading = await holdAnswer(page, "**/api/apps/shell", (r) => (r.postDataJSON() || {}).fn === "Agents");
    await page.locator("#agent-cancel").click();
    await reading.kept;
    await page.locator("#agent-retry").click();
    await page.locator(".agent-lines", { hasText: "Fetching Claude Code" }).waitFor({ timeout: 30000 });
    await writeFile(path.join(dir, "gate"), "");
    await page.locator(".agent-lines").waitFor({ state: "detached", timeout: 30000 });
    await page.locator("#set-agent option[value='claude']", { hasText: "(installed" }).waitFor({ state: "attached" });
    await reading.release();
    assert.equal(await page.locator(".agent-offers").count(), 0, "Claude Code is offered again though it is installed");
    assert.match(await page.locator("#set-agent option[value='claude']").textContent(), /\(installed/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a list of the agents read while the install ran, answered after its end, offers no Install again", async () => {
    await rm(path.join(dir, ".local", "bin", "claude"), { force: true });
    await rm(path.join(dir, "gate"), { force: true });
    const { page, errors } = await openDesk("#ai");
    await page.locator("#agents li[data-agent='claude'] .agent-install").click();
    await page.locator(".agent-task .agent-lines", { hasText: "Fetching Claude Code" }).waitFor({ timeout: 30000 });
    // The view shown again reads the list while Claude Code is missing; that
    // answer comes only after the install's end has been drawn.
    const reading = await holdAnswer(page, "**/api/apps/shell", (r) => (r.postDataJSON() || {}).fn === "Agents");
    await page.evaluate(() => { location.hash = "#apps"; });
    await page.evaluate(() => { location.hash = "#ai"; });
    await reading.kept;
    await writeFile(path.join(dir, "gate"), "");
    await page.locator(".agent-note[data-kind='ok']").waitFor();
    await page.locator("#agents li[data-agent='claude'][data-found='yes']").waitFor();
    await reading.release();
    assert.equal(await page.locator("#agents li[data-agent='claude']").getAttribute("data-found"), "yes");
    assert.equal(await page.locator("#agents li[data-agent='claude'] .agent-install").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the AI settings shown while another tab's install runs follow it though their look was cut", async () => {
    const first = await installInAnotherTab();
    // A second tab, on another view until its list of apps is drawn; then
    // the AI settings, whose look for what runs is cut on its way back.
    const { page, errors } = await openDesk();
    const listed = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/plugins");
    await page.goto(program.deskURL + "#apps");
    await listed;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const { lost } = await loseNextAnswer(page, "**/api/apps/shell", (b) => b.fn === "InstallState");
    await page.evaluate(() => { location.hash = "#ai"; });
    await lost;
    await page.locator(".agent-task .agent-lines", { hasText: "Fetching Claude Code" }).waitFor({ timeout: 30000 })
      .catch((e) => assert.fail("the install that runs is not followed (" + e.message + ")"));
    await writeFile(path.join(dir, "gate"), "");
    await page.locator(".agent-note[data-kind='ok']").waitFor();
    await page.locator("#agents li[data-agent='claude'][data-found='yes']").waitFor();
    assert.deepEqual([...first.errors, ...errors], []);
    await first.page.close();
    await page.close();
  });

  test("Install pressed as the install ends, let go on the Sign in drawn in its place, signs nothing in", async () => {
    await rm(path.join(dir, ".local", "bin", "claude"), { force: true });
    await rm(path.join(dir, "gate"), { force: true });
    const { page, errors } = await openDesk("#ai");
    const claude = page.locator("#agents li[data-agent='claude']");
    await claude.locator(".agent-install").click();
    await page.locator(".agent-task .agent-lines", { hasText: "Fetching Claude Code" }).waitFor({ timeout: 30000 });
    const signIns = countActs(page, "/api/apps/shell", (b) => b.fn === "SignIn");
    const quiet = inFlight(page);
    // Install pressed again while it runs; the install ends under the
    // pointer, and the row offers Sign in where Install was.
    await pressWhile(page, claude.locator(".agent-install"), async () => {
      await writeFile(path.join(dir, "gate"), "");
      await page.locator("#agents li[data-agent='claude'][data-found='yes'] .agent-sign-in").waitFor();
    });
    await quiet();
    assert.equal(signIns(), 0, "the press on Install started a sign-in");
    assert.ok(await page.locator(".agent-task .agent-url").count() === 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the list of an agent whose sign-in cannot be told is asked again by one timer, however often the view is shown", async () => {
    // Claude Code in place, answering its status with no state.
    await mkdir(path.join(dir, ".local", "bin"), { recursive: true });
    await writeFile(path.join(dir, ".local", "bin", "claude"), "#!/bin/sh\necho 2.0.1\n", { mode: 0o755 });
    const { page, errors } = await openDesk("#ai");
    await page.locator("#agents li[data-agent='claude'][data-found='yes']").waitFor();
    const quiet = inFlight(page);
    for (let i = 0; i < 3; i++) {
      await page.evaluate(() => { location.hash = "#apps"; });
      await page.evaluate(() => { location.hash = "#ai"; });
    }
    await quiet();
    // Three asks in a row, once the view's own have been answered.
    const asks = [];
    let settle;
    const three = new Promise((resolve) => (settle = resolve));
    page.on("request", (r) => {
      if (!r.url().endsWith("/api/apps/shell") || (r.postDataJSON() || {}).fn !== "Agents") return;
      asks.push(Date.now());
      if (asks.length === 4) settle();
    });
    await three;
    const span = asks[3] - asks[1];
    assert.ok(span >= 2250, "three asks of the list within " + span + " ms");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the AI settings follow an install through a proxy's error page and a cut look", async () => {
    await rm(path.join(dir, ".local", "bin", "claude"), { force: true });
    await rm(path.join(dir, "gate"), { force: true });
    const { page, errors } = await openDesk("#ai");
    await page.locator("#agents li[data-agent='claude'] .agent-install").click();
    await page.locator(".agent-task .agent-lines", { hasText: "Fetching Claude Code" }).waitFor({ timeout: 30000 });
    await spoilTwoLooks(page);
    await writeFile(path.join(dir, "gate"), "");
    await page.locator(".agent-note:not([hidden])").waitFor();
    assert.equal(await page.locator(".agent-note").getAttribute("data-kind"), "ok", await page.locator(".agent-note").textContent());
    await page.locator("#agents li[data-agent='claude'][data-found='yes']").waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
});

