// A service's Restart pressed again after its answer was lost, against the
// real program and a real sshd on 127.0.0.1: the program restarted the
// service the first time, the page says it may have been done, and the
// same press again is answered with what the first did instead of
// restarting the service a second time. A later press restarts it. Both
// controls are covered: a row of the Services page and the row of the
// app's own services panel.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { inFlight, loseNextAnswer } from "./support/hurried.mjs";
import { deployedPrices } from "./support/services.mjs";

// Each run of the service adds its process id to `starts`, then beats.
const service = `import json, os, time
with open('starts', 'a') as f:
    f.write('%d\\n' % os.getpid())
while True:
    with open('status/web.json.new', 'w') as f:
        json.dump({'t': time.time(), 'pid': os.getpid()}, f)
    os.replace('status/web.json.new', 'status/web.json')
    time.sleep(0.2)
`;

const appPage = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Prices</title></head>
<body><div id="panel"></div>
<script>
window.addEventListener("load", function () {
  window.panel = ostrel.services.panel(document.getElementById("panel"), { every: 3000 });
});
</script></body></html>
`;

let setup;
let program;
let browser;
let id;
let folder;

const servers = (body) => setup.servers(body);

const starts = async () => (await readFile(path.join(folder, "starts"), "utf8").catch(() => "")).split("\n").filter(Boolean);

// Waits until the service beats later than `since` (the test's clock, the
// machine's too): a beat after a restart answered comes from the process
// that restart started, which wrote its start first.
async function beatsAfter(since) {
  for (const end = Date.now() + 60000; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    try {
      const beat = JSON.parse(await readFile(path.join(folder, "status", "web.json"), "utf8"));
      if (beat.t * 1000 > since) return beat;
    } catch {
      // Between two writes, or not yet written.
    }
  }
  throw new Error("the service did not beat after " + since + "; starts " + JSON.stringify(await starts()));
}

before(async () => {
  setup = await deployedPrices({ page: appPage, service, dir: "prices-restart", home: "tessary-restart-home-" });
  ({ program, browser, id, folder } = setup);
  await beatsAfter(0);
});

after(async () => {
  await setup?.stop();
});

// The app's origin (prices.localhost) is one the browser reaches and the
// test's own side cannot look up, so the answer is lost in the page: the
// next restart reaches the program, and the page's fetch fails once the
// answer is in, as on a connection cut on its way back.
async function loseNextControl(p) {
  const lost = p.waitForEvent("console", { predicate: (m) => m.text() === "answer lost", timeout: 120000 });
  await p.evaluate(() => {
    const real = window.fetch;
    window.fetch = async (url, init) => {
      const body = init && typeof init.body === "string" ? init.body : "";
      if (!String(url).endsWith("/services") || !/"action":"restart"/.test(body)) return real(url, init);
      window.fetch = real;
      await (await real(url, init)).text();
      console.log("answer lost");
      throw new TypeError("Failed to fetch");
    };
  });
  return { lost };
}

const controls = [
  {
    name: "a row of the Services page",
    url: () => program.deskURL + "#servers",
    restart: `.srv-card[data-id="ID"] .srv-svc[data-service="web"] .svc-buttons button:text-is("Restart")`,
    path: "/api/apps/servers",
    isRestart: (b) => b.op === "service" && b.id === id && b.name === "web" && b.action === "restart",
    lose: (p) => loseNextAnswer(p, "**/api/apps/servers", controls[0].isRestart),
  },
  {
    name: "the app's services panel",
    url: () => `http://prices.localhost:${program.deskPort}/app/prices/`,
    restart: `.tessary-svc-row[data-service="web"] button[data-act="restart"]`,
    path: "/bridge/prices/services",
    isRestart: (b) => b.op === "control" && b.name === "web" && b.action === "restart",
    lose: loseNextControl,
  },
];

for (const c of controls) {
  test(`Restart pressed again after its answer was lost restarts once: ${c.name}`, async () => {
    const p = await browser.context.newPage();
    p.setDefaultTimeout(90000);
    const errors = [];
    p.on("pageerror", (e) => errors.push(String(e.stack || e)));
    // The panel says a failed press with the browser's alert.
    p.on("dialog", (d) => d.accept());
    const answered = () => p.waitForResponse((r) => {
      if (!r.url().endsWith(c.path)) return false;
      try {
        return c.isRestart(JSON.parse(r.request().postData() || "{}"));
      } catch {
        return false;
      }
    }, { timeout: 120000 });
    try {
      await p.goto(c.url());
      const restart = p.locator(c.restart.replace("ID", id));
      await restart.waitFor();
      const before = (await starts()).length;

      const { lost } = await c.lose(p);
      // A press while the last one's act is under way is dropped by the
      // page: each press waits for the page to settle.
      const quiet = inFlight(p);
      await restart.click();
      await lost;
      await beatsAfter(Date.now());
      assert.equal((await starts()).length, before + 1, "the first press restarted the service once");

      // The same press once more.
      await quiet();
      const again = answered();
      await restart.click();
      const reply = await again;
      const body = await reply.json();
      assert.equal(body.ok, true, JSON.stringify(body));
      await beatsAfter(Date.now());
      assert.equal((await starts()).length, before + 1, "pressed again after the lost answer, the service restarted again");

      // Answered, the next press is a restart of its own.
      await quiet();
      const later = answered();
      await restart.click();
      assert.equal((await (await later).json()).ok, true);
      await beatsAfter(Date.now());
      assert.equal((await starts()).length, before + 2, "a press after the answer came did not restart the service");
      assert.deepEqual(errors, []);
    } finally {
      await p.close();
    }
  });
}

// A deployment's own Start, whose record names no process to look for, is
// the same: pressed again after its answer was lost, its command runs once.
test("its own Start pressed again after its answer was lost runs it once", async () => {
  const here = await mkdtemp(path.join(os.tmpdir(), "tessary-own-start-"));
  const registered = await servers({ op: "register", record: { app: "prices", dir: here, start: "echo x >> started" } });
  assert.equal(registered.ok, true, JSON.stringify(registered));
  const own = registered.deployment.id;
  const runs = async () => (await readFile(path.join(here, "started"), "utf8").catch(() => "")).length / 2;
  const p = await browser.context.newPage();
  p.setDefaultTimeout(90000);
  const errors = [];
  p.on("pageerror", (e) => errors.push(String(e.stack || e)));
  const isStart = (b) => b.op === "start" && b.id === own;
  try {
    await p.goto(program.deskURL + "#servers");
    const start = p.locator(`.srv-card[data-id="${own}"] .srv-buttons button:text-is("Start")`);
    const { lost } = await loseNextAnswer(p, "**/api/apps/servers", isStart);
    // A press while the last one's act is under way (the cards read again
    // after its lost answer) is dropped by the page: each press waits.
    const quiet = inFlight(p);
    await start.click();
    await lost;
    assert.equal(await runs(), 1);
    for (const want of [1, 2]) {
      await quiet();
      const answer = p.waitForResponse((r) => r.url().endsWith("/api/apps/servers") && isStart(JSON.parse(r.request().postData() || "{}")));
      await start.click();
      assert.equal((await (await answer).json()).ok, true);
      assert.equal(await runs(), want, want === 1 ? "pressed again after the lost answer, it ran again" : "a press after the answer did not run it");
    }
    assert.deepEqual(errors, []);
  } finally {
    await p.close();
    await servers({ op: "forget", id: own });
    await rm(here, { recursive: true, force: true });
  }
});
