// An app's own page and its deployment's services, in Debian's chromium
// against the real program and a real sshd on 127.0.0.1: the page's
// services panel (ostrel.services.panel) lists the real service under the
// own runner, its Stop and Start buttons stop and start it there, its Log
// button shows the log, and ostrel.stream.read gives the rows the service
// wrote. Screenshots are kept under build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { existsSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { deskAndApps, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startSshd } from "./support/plans.mjs";
import { request, startProgram } from "./support/program.mjs";

const service = `import json, os, sys, time
sys.path.insert(0, '.tessary')
import tessary_stream
n = 0
while True:
    with open('status/web.json.new', 'w') as f:
        json.dump({'t': time.time(), 'note': 'beating'}, f)
    os.replace('status/web.json.new', 'status/web.json')
    if n < 3:
        tessary_stream.write('prices', {'n': n})
        n += 1
    print('beat', n, flush=True)
    time.sleep(0.2)
`;

const page = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Prices</title></head>
<body><h1>Prices</h1><div id="panel"></div><pre id="rows"></pre>
<script>
window.addEventListener("load", function () {
  window.panel = ostrel.services.panel(document.getElementById("panel"), { every: 1000 });
});
</script></body></html>
`;

let sshd;
let facts;
let sshHome;
let program;
let browser;
let id;

const servers = async (body) => {
  const r = await request(program.deskPort, "/api/apps/servers", { method: "POST", body: JSON.stringify(body), timeout: 120000 });
  return JSON.parse(r.body);
};

before(async () => {
  sshHome = await mkdtemp(path.join(os.tmpdir(), "tessary-services-home-"));
  ({ child: sshd, facts } = await startSshd(sshHome));
  program = await startProgram({
    apps: {
      prices: {
        "plugin.json": JSON.stringify({ name: "Prices", icon: "📈", entry: "index.html", version: 1, permissions: [] }),
        "index.html": page,
        "web.py": service,
      },
    },
    env: { HOME: sshHome, PATH: facts.path },
  });
  const registered = await servers({
    op: "register",
    record: { app: "prices", machine: facts.alias, dir: "~/prices-page", services: [{ name: "web", run: "python3 web.py" }] },
  });
  assert.equal(registered.ok, true, JSON.stringify(registered));
  id = registered.deployment.id;
  const deployed = await servers({ op: "deploy", id });
  assert.equal(deployed.ok, true, JSON.stringify(deployed));
  browser = await launchBrowser();
  await deskAndApps(browser.context, program.deskPort);
});

after(async () => {
  if (browser) await browser.close();
  const folder = facts && path.join(facts.remoteHome, "prices-page");
  if (program && id) await servers({ op: "remove", id }).catch(() => {});
  if (program) await program.stop();
  if (sshd) {
    sshd.stdin.end();
    await new Promise((resolve) => sshd.once("exit", resolve));
  }
  if (folder && existsSync(folder)) await rm(folder, { recursive: true, force: true });
  if (sshHome) await rm(sshHome, { recursive: true, force: true });
});

test("the app's page runs its own service and reads its stream", async () => {
  const p = await browser.context.newPage();
  p.setDefaultTimeout(60000);
  await p.goto(`http://prices.localhost:${program.deskPort}/app/prices/`);
  await p.waitForFunction(() => window.ostrel !== undefined);

  // The panel shows the service, running, with a Stop button.
  const row = p.locator('.tessary-svc-row[data-service="web"]');
  await row.waitFor();
  await p.waitForFunction(() => {
    const b = document.querySelector('.tessary-svc-row[data-service="web"] .tessary-svc-buttons button');
    return b && /stop/i.test(b.textContent);
  });
  await keepScreenshot(p, "services-running");

  await row.locator(".tessary-svc-buttons button").first().click();
  await p.waitForFunction(async () => {
    const list = await ostrel.services.list();
    return list.length === 1 && list[0].health === "stopped";
  }, null, { polling: 500 });
  assert.equal(existsSync(path.join(facts.remoteHome, "prices-page", ".tessary", "stop.web")), true);
  await p.waitForFunction(() => {
    const b = document.querySelector('.tessary-svc-row[data-service="web"] .tessary-svc-buttons button');
    return b && /start/i.test(b.textContent);
  });
  await keepScreenshot(p, "services-stopped");

  await row.locator(".tessary-svc-buttons button").first().click();
  await p.waitForFunction(async () => {
    const list = await ostrel.services.list();
    return list.length === 1 && list[0].health === "ok" && list[0].running === true;
  }, null, { polling: 500 });

  // The log button shows the service's own log.
  await row.locator(".tessary-svc-buttons button").last().click();
  await p.waitForFunction(() => /beat/.test(document.querySelector(".tessary-svc-log")?.textContent || ""));

  // The rows the service wrote, and a bad name refused.
  const rows = await p.evaluate(async () => (await ostrel.stream.read("", "prices")).map((r) => r.n));
  assert.deepEqual(rows.slice(0, 3), [0, 1, 2]);
  const refused = await p.evaluate(async () => {
    try {
      await ostrel.stream.read("", "Prices");
      return "no error";
    } catch (e) {
      return e.message;
    }
  });
  assert.equal(refused, "a stream name is lowercase letters, digits, '.', '_' and '-'");
  // The page's list saved each look on the record.
  const record = JSON.parse(await readFile(path.join(program.data, "computer.json"), "utf8")).deployments[id];
  assert.equal(record.status.services[0].health, "ok");
  await p.close();
});
