// The servers under the Phone page's Devices against the real program, the
// loopback sshd and a loopback download base for the server edition: a bad
// host is refused, a base that never answers ends at the open's limit
// (shortened here), an open installs the stand-in server edition and opens
// its address in a new tab, and the server joins the recent list, from
// which it opens again or is forgotten. A desk whose address names a server
// shows it by its brand and browses that server's folders. Screenshots are
// kept under build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { mkdtemp, rm } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { holdAnswer, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startSshd, stopSshd } from "./support/plans.mjs";
import { startProgram } from "./support/program.mjs";

// --version, and otherwise a desk on the desk_port of its settings.
const STAND_IN = [
  "#!/bin/sh",
  "case \"$1\" in --version) echo 'vellumark-server 2.0.0'; exit 0 ;; esac",
  "P=$(sed -n 's/.*\"desk_port\":\\([0-9]*\\).*/\\1/p' \"$CORVANE_HOME/config.json\")",
  "exec /usr/bin/python3 -c '",
  "import http.server, sys",
  "class H(http.server.BaseHTTPRequestHandler):",
  "    def do_GET(self):",
  "        self.send_response(200); self.end_headers(); self.wfile.write(b\"stand-in desk\")",
  "    def log_message(self, *a): pass",
  "http.server.HTTPServer((\"127.0.0.1\", int(sys.argv[1])), H).serve_forever()",
  "' \"$P\"",
  "",
].join("\n");
const BUILD = os.arch() === "arm64" ? "vellumark-server-linux-arm64" : "vellumark-server-linux-amd64";

let sshd;
let facts;
let sshHome;
let base;
let hang = true;
// The version the base publishes, and while `held` is set, the server
// edition's download waits for it; `downloads` counts those asked for.
let published = "2.0.0";
let held = null;
let downloads = 0;
let downloadAsked = () => {};
let program;
let browser;

before(async () => {
  sshHome = await mkdtemp(path.join(os.tmpdir(), "tessary-remote-home-"));
  ({ child: sshd, facts } = await startSshd(sshHome));
  const sum = crypto.createHash("sha256").update(STAND_IN).digest("hex");
  const files = {
    ["/dl/" + BUILD]: STAND_IN,
    "/dl/vellumark-server.SHA256SUMS": sum + "  " + BUILD + "\n",
  };
  // While `hang`, every request is taken and never answered.
  base = http.createServer(async (req, res) => {
    if (hang) return;
    if (req.url === "/dl/" + BUILD) {
      downloads++;
      downloadAsked();
      if (held) await held;
    }
    const body = req.url === "/dl/latest.json" ? JSON.stringify({ version: published }) : files[req.url];
    res.writeHead(body === undefined ? 404 : 200);
    res.end(body ?? "not here");
  });
  await new Promise((resolve) => base.listen(0, "127.0.0.1", resolve));
  program = await startProgram({
    env: {
      HOME: sshHome,
      PATH: facts.path,
      VELLUMARK_SERVER_BASE: "http://127.0.0.1:" + base.address().port + "/dl",
      // Long enough for an open that works on a loaded machine (three ssh
      // runs and the server's start), short beside the real four minutes.
      TESSARY_REMOTE_LIMIT_MS: "45000",
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  base?.closeAllConnections();
  base?.close();
  await stopSshd(sshd);
  if (sshHome) await rm(sshHome, { recursive: true, force: true });
});

// Types `host` into "Connect to a server…" and gives the note once the
// page has shown the open's answer.
async function connect(page, host) {
  await page.locator(".devices-connect").click();
  const dialog = page.locator("dialog.devices-dlg");
  await dialog.waitFor();
  await dialog.locator(".devices-host").fill(host);
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/apps/remote") && r.request().postData().includes('"open"'), { timeout: 200000 });
  await dialog.locator('button[value="go"]').click();
  await answered;
  // The page reads the answer's body before it writes the note, and gives
  // the button back once it has.
  await page.locator(".devices-connect:not([disabled])").waitFor();
  return page.locator(".devices-servers ~ .devices-note").textContent();
}

test("servers open in a new tab, join the recent list, open again and are forgotten", async () => {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(200000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#phone");
  await page.locator(".devices-servers li", { hasText: "No server opened yet." }).waitFor();

  // The SSH configuration's hosts are suggested.
  await page.locator(".devices-connect").click();
  await page.waitForFunction((alias) => [...document.querySelectorAll("#devices-hosts option")].some((o) => o.value === alias), facts.alias);
  await keepScreenshot(page, "devices-connect");
  await page.locator('dialog.devices-dlg button[value=""]').click();

  assert.match(await connect(page, "not a host!"), /^the server is a host name from ~\/\.ssh\/config, like /);

  const began = Date.now();
  assert.equal(await connect(page, facts.alias), "getting Tessary for " + facts.alias + ": the download did not finish in time");
  assert.ok(Date.now() - began < 120000, "the open ended at its limit");
  await page.locator(`.devices-server[data-host="${facts.alias}"]`).waitFor();

  hang = false;
  const tab = browser.context.waitForEvent("page", { timeout: 200000 });
  assert.equal(await connect(page, facts.alias), "installed Tessary 2.0.0 on " + facts.alias + " (SHA-256 checked here)");
  const opened = await tab;
  await opened.waitForLoadState();
  assert.match(opened.url(), new RegExp("^http://127\\.0\\.0\\.1:[0-9]+/desk/\\?remote=" + facts.alias + "$"));
  assert.equal(await opened.locator("body").textContent(), "stand-in desk");
  await opened.close();
  await page.setViewportSize({ width: 1200, height: 800 });
  await keepScreenshot(page, "devices-servers-1200");
  await page.setViewportSize({ width: 390, height: 800 });
  await keepScreenshot(page, "devices-servers-390");
  await page.setViewportSize({ width: 1200, height: 800 });

  // Open again reuses what runs there; Forget empties the list. The list
  // read after the open answers only after Forget's list was drawn: the
  // server forgotten does not come back from it.
  const stale = await holdAnswer(page, "**/api/apps/remote", (r) => JSON.parse(r.postData() || "{}").op === "recent");
  const row = page.locator(`.devices-server[data-host="${facts.alias}"]`);
  const again = browser.context.waitForEvent("page", { timeout: 200000 });
  await row.locator(".server-open").click();
  const second = await again;
  await second.waitForLoadState();
  assert.equal(await second.locator("body").textContent(), "stand-in desk");
  await second.close();
  await page.waitForFunction(() => !document.querySelector(".server-open[disabled]"));
  await stale.kept;
  await row.locator(".server-forget").click();
  await page.locator(".devices-servers li", { hasText: "No server opened yet." }).waitFor();
  await stale.release();
  assert.equal(await row.count(), 0);
  await page.locator(".devices-servers li", { hasText: "No server opened yet." }).waitFor();
  await page.unroute("**/api/apps/remote");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a desk that shows a server names it by its brand and browses its folders", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "?remote=" + facts.alias + "#phone");
  await page.locator(".brand .brand-host", { hasText: " · " + facts.alias }).waitFor();
  assert.equal(await page.locator(".devices-servers").count(), 0);
  assert.equal(await page.locator(".devices-connect").count(), 0);
  await keepScreenshot(page, "devices-remote-desk");

  // Browse on the settings' workspaces: the page's own folder browser of
  // the server's folders (the server is this program here).
  await page.evaluate(() => { location.hash = "#computer"; });
  await page.locator("#workspace-add").click();
  await page.locator(".workspace-row .ws-browse").last().click();
  const dialog = page.locator("dialog.fb-dlg");
  await dialog.waitFor();
  assert.equal(await dialog.locator(".fb-host-row").isVisible(), false);
  await dialog.locator(".fb-list li").first().waitFor();
  await keepScreenshot(page, "devices-remote-browse");
  assert.deepEqual(errors, []);
  await page.close();
});

test("an open under way is shown after a reload and in another tab, and joined rather than run twice", { timeout: 400000 }, async () => {
  // The copy there (if any) is older than the published one: the open
  // downloads it again, and that download waits here.
  hang = false;
  published = "2.0.1";
  let release;
  held = new Promise((resolve) => { release = resolve; });
  downloads = 0;
  const asked = new Promise((resolve) => { downloadAsked = resolve; });
  const installed = "installed Tessary 2.0.1 on " + facts.alias + " (SHA-256 checked here)";
  const opening = "Opening Tessary on " + facts.alias + "…";
  const note = (p) => p.locator(".devices-servers ~ .devices-note");
  const errors = [];

  const page = await browser.context.newPage();
  page.setDefaultTimeout(200000);
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#phone");
  await page.locator(".devices-connect").click();
  await page.locator("dialog.devices-dlg .devices-host").fill(facts.alias);
  await page.locator('dialog.devices-dlg button[value="go"]').click();
  await asked;

  // Loaded again mid-install: the open is shown under way, its row offers
  // no second open.
  await page.reload();
  await note(page).filter({ hasText: opening }).waitFor();
  const row = page.locator(`.devices-server[data-host="${facts.alias}"]`);
  assert.equal(await row.locator(".server-open").isDisabled(), true);
  await keepScreenshot(page, "devices-opening-reloaded");

  // Another tab asks the same server through Connect: it waits for the
  // open under way.
  const other = await browser.context.newPage();
  other.setDefaultTimeout(200000);
  other.on("pageerror", (e) => errors.push(String(e)));
  await other.goto(program.deskURL + "#phone");
  await note(other).filter({ hasText: opening }).waitFor();
  await other.locator(".devices-connect").click();
  await other.locator("dialog.devices-dlg .devices-host").fill(facts.alias);
  const sent = other.waitForRequest((r) => r.url().endsWith("/api/apps/remote") && r.postData().includes('"open"') && !r.postData().includes('"join"'));
  await other.locator('dialog.devices-dlg button[value="go"]').click();
  await sent;

  release();
  held = null;
  // Both pages show the one open's end; one download was made.
  await note(page).filter({ hasText: installed }).waitFor();
  await note(other).filter({ hasText: installed }).waitFor();
  await row.locator(".server-open:not([disabled])").waitFor();
  assert.equal(downloads, 1);
  assert.deepEqual(errors, []);
  await other.close();
  await page.close();
});
