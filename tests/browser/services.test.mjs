// An app's own page and its deployment's services, in Debian's chromium
// against the real program and a real sshd on 127.0.0.1: the page's
// services panel (ostrel.services.panel) lists the real service under the
// own runner, its Stop and Start buttons stop and start it there, its Log
// button shows the log, and ostrel.stream.read gives the rows the service
// wrote. Screenshots are kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";

import { deskAndApps, keepScreenshot, launchBrowser, pressWhile } from "./support/browser.mjs";
import { inFlight } from "./support/hurried.mjs";
import { request, startProgram } from "./support/program.mjs";
import { deployedPrices } from "./support/services.mjs";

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

let setup;
let facts;
let sshHome;
let program;
let browser;
let id;

const servers = (body) => setup.servers(body);

before(async () => {
  setup = await deployedPrices({ page, service, dir: "prices-page", home: "tessary-services-home-" });
  ({ facts, sshHome, program, browser, id } = setup);
});

after(async () => {
  await setup?.stop();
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
  const folder = path.join(facts.remoteHome, "prices-page");
  if (!existsSync(path.join(folder, ".tessary", "stop.web"))) {
    // What the folder held then, to tell who took the marker away.
    const log = await readFile(path.join(folder, "logs", "web.log"), "utf8").catch((e) => String(e));
    const list = await p.evaluate(() => ostrel.services.list());
    assert.fail(`no stop marker: .tessary holds ${JSON.stringify(await readdir(path.join(folder, ".tessary")))}; ` +
      `the list says ${JSON.stringify(list)}; the log ends ${JSON.stringify(log.slice(-600))}; ` +
      `the program logged ${JSON.stringify(program.output().split("\n").filter((l) => /servers/.test(l)).slice(-12))}`);
  }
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
  // The page's list saves each look on the record. Looks run side by side
  // (the panel's and this test's) and the last to end is stored, so one
  // begun before the start may land after it: wait for a running one.
  let health = "";
  for (let i = 0; i < 60 && health !== "ok"; i++) {
    if (i) await new Promise((resolve) => setTimeout(resolve, 500));
    const record = JSON.parse(await readFile(path.join(program.data, "computer.json"), "utf8")).deployments[id];
    health = record.status && record.status.services ? record.status.services[0].health : "";
  }
  if (health !== "ok") {
    const log = await readFile(path.join(folder, "logs", "web.log"), "utf8").catch((e) => String(e));
    const list = await p.evaluate(() => ostrel.services.list());
    const record = JSON.parse(await readFile(path.join(program.data, "computer.json"), "utf8")).deployments[id];
    assert.fail(`stored ${health}: the record ${JSON.stringify(record.status)}; the list says ${JSON.stringify(list)}; ` +
      `.tessary holds ${JSON.stringify(await readdir(path.join(folder, ".tessary")))}, pids ${JSON.stringify(await readdir(path.join(folder, ".tessary", "pids")).catch(() => []))}; ` +
      `the log ends ${JSON.stringify(log.slice(-600))}; ` +
      `the program logged ${JSON.stringify(program.output().split("\n").filter((l) => /servers|services/.test(l)).slice(-12))}`);
  }
  await p.close();
});

// A press held on a service's Stop while another tab stops it: the card
// drawn again says Start where Stop was, and letting go must not start the
// service the person meant to stop.
test("a service's Stop held while another tab stops it starts nothing", async () => {
  const folder = path.join(facts.remoteHome, "prices-page");
  const second = await servers({ op: "register", record: { app: "prices", dir: "~/prices-second" } });
  assert.equal(second.ok, true, JSON.stringify(second));
  const p = await browser.context.newPage();
  p.setDefaultTimeout(90000);
  const errors = [];
  p.on("pageerror", (e) => errors.push(String(e.stack)));
  const acts = [];
  p.on("request", (r) => {
    if (!r.url().endsWith("/api/apps/servers")) return;
    const body = JSON.parse(r.postData() || "{}");
    if (body.id === id && body.op === "service") acts.push(body.action);
  });
  // The acts on the cards; the page's long polls stay open by design.
  const settled = inFlight(p, (path) => path !== "/api/apps/servers");
  try {
    assert.equal((await servers({ op: "service", id, name: "web", action: "start" })).ok, true);
    await p.goto(program.deskURL + "#servers");
    const toggle = p.locator(`.srv-card[data-id="${id}"] .srv-svc[data-service="web"] .svc-buttons button`).first();
    await p.locator(`.srv-card[data-id="${id}"] .srv-svc[data-service="web"] .svc-buttons button`, { hasText: "Stop" }).waitFor();
    await pressWhile(p, toggle, async () => {
      const stopped = await servers({ op: "service", id, name: "web", action: "stop" });
      assert.equal(stopped.ok, true, JSON.stringify(stopped));
      // The other card's Check reads the list again.
      await p.locator(`.srv-card[data-id="${second.deployment.id}"] .srv-buttons button`).first().evaluate((b) => b.click());
      await p.locator(`.srv-card[data-id="${id}"] .srv-svc[data-service="web"] .svc-buttons button`, { hasText: "Start" }).waitFor();
    });
    await settled();
    // A stop sent again is what the press said; a start is not.
    assert.deepEqual(acts.filter((a) => a !== "stop"), [], "the held Stop sent " + JSON.stringify(acts));
    assert.ok(existsSync(path.join(folder, ".tessary", "stop.web")), "the service was started again");
    assert.deepEqual(errors, []);
  } finally {
    await p.close();
    await servers({ op: "forget", id: second.deployment.id });
    await servers({ op: "service", id, name: "web", action: "start" });
  }
});

// The desk's Services page, a space's Services view, the live cards of its
// drawing and the copy dialog, against a second program that shares the
// same sshd: "shop" runs on the sshd's machine, marked production, and on
// this computer. Screenshots: services-page, services-live-card,
// services-copy-dialog.
describe("the Services page", () => {
  const markup = "<img src=x onerror=window.__pwned=1>";
  const shopService = (name) => `import json, os, time
os.makedirs('status', exist_ok=True)
while True:
    with open('status/${name}.json.new', 'w') as f:
        json.dump({'t': time.time(), 'note': ${JSON.stringify(markup)}}, f)
    os.replace('status/${name}.json.new', 'status/${name}.json')
    time.sleep(0.5)
`;
  let shop;
  let shopBrowser;
  let page;
  let prodID;
  let hereID;
  const sent = [];
  const errors = [];

  const call = async (op, body) => {
    const r = await request(shop.deskPort, "/api/apps/" + op, { method: "POST", body: JSON.stringify(body), timeout: 120000 });
    return JSON.parse(r.body);
  };
  const sentOps = (op) => sent.filter((b) => b.op === op);
  const answerOf = (op) => page.waitForResponse((r) => {
    if (!r.url().endsWith("/api/apps/servers")) return false;
    try {
      return JSON.parse(r.request().postData() || "{}").op === op;
    } catch {
      return false;
    }
  }, { timeout: 120000 });
  const toast = (text) => page.locator(".toast", { hasText: text }).first().waitFor({ timeout: 120000 });
  // The Services view drawn afresh, and the Runs with… dialog of the
  // deployment on this computer open.
  const openRunsWith = async () => {
    await fresh("#services");
    const card = page.locator(`.srv-card[data-id="${hereID}"]`);
    await card.waitFor();
    await card.locator(".srv-more").click();
    await page.locator(".desk-menu-item", { hasText: "Runs with…" }).click();
    await page.locator("#desk-dlg[open] .run-pick").waitFor();
  };
  // Looks at a deployment until every service of it runs (each look is
  // stored on the record, which the page then shows).
  const allRunning = async (id) => {
    for (let i = 0; i < 120; i++) {
      const a = await call("servers", { op: "status", id });
      const seen = (a.deployment && a.deployment.status && a.deployment.status.services) || [];
      if (seen.length === 2 && seen.every((v) => v.health === "ok")) return;
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
    assert.fail("the services of " + id + " never all ran");
  };
  // A fresh load of the desk at `hash`.
  const fresh = async (hash) => {
    await page.goto("about:blank");
    await page.goto(shop.deskURL + hash);
  };
  const askShown = () => page.evaluate(() => document.querySelector("#ask").open);

  before(async () => {
    shop = await startProgram({
      apps: {
        shop: {
          "plugin.json": JSON.stringify({ name: "Shop", icon: "🛒", entry: "index.html", version: 1, permissions: [] }),
          "index.html": "<!doctype html><title>Shop</title><h1>Shop</h1>",
          "web.py": shopService("web"),
          "worker.py": shopService("worker"),
        },
      },
      env: { HOME: sshHome, PATH: facts.path, VELLUMARK_RELAY_BASE: "http://127.0.0.1:9" },
    });
    shopBrowser = await launchBrowser();
    await deskAndApps(shopBrowser.context, shop.deskPort);
    page = await shopBrowser.context.newPage();
    page.setDefaultTimeout(60000);
    page.on("pageerror", (e) => errors.push(String(e.stack || e)));
    page.on("dialog", (d) => d.dismiss());
    page.on("request", (r) => {
      if (!r.url().endsWith("/api/apps/servers")) return;
      try {
        sent.push(JSON.parse(r.postData() || "{}"));
      } catch {
        // Not a body of ours.
      }
    });
  });

  after(async () => {
    if (shopBrowser) await shopBrowser.close();
    if (shop) {
      for (const id of [prodID, hereID]) if (id) await call("servers", { op: "remove", id, prod_yes: true }).catch(() => {});
      await shop.stop();
    }
  });

  test("with nothing deployed the page says so", async () => {
    await fresh("#servers");
    await page.locator("#srv-list .srv-empty").waitFor();
    assert.equal(
      await page.locator("#srv-list .srv-empty").textContent(),
      "No app's code is listed on a server yet. When an app puts files on a machine, its builder records it here; or add one yourself.",
    );
    assert.equal(await page.locator('main > .view[data-view="services"]').isVisible(), true);

    // Add one… records a deployment (its folder named after the app);
    // Forget takes it off the list again.
    await page.locator("#srv-add").click();
    await page.locator("#desk-dlg[open] .srv-f-app").waitFor();
    assert.equal(await page.locator("#desk-dlg .srv-f-app").inputValue(), "shop");
    const dir = page.locator('#desk-dlg input[data-field="dir"]');
    assert.equal(await dir.inputValue(), "~/shop");
    await dir.fill("~/shop-added");
    await page.locator('#desk-dlg input[data-field="files"]').fill(" web.py, ,index.html ");
    await page.locator("#desk-dlg button.primary").click();
    const added = page.locator(".srv-card", { hasText: "this computer:~/shop-added" });
    await added.waitFor();
    const reg = sentOps("register").at(-1);
    assert.deepEqual(reg.record, { app: "shop", dir: "~/shop-added", files: ["web.py", "index.html"] });
    assert.equal(await added.locator(".srv-head .srv-space").textContent(), "My apps");
    await added.locator(".srv-more").click();
    await page.locator(".desk-menu-item", { hasText: "Forget it…" }).click();
    await page.locator("#ask[open]").waitFor();
    assert.equal(await page.locator("#ask-text").textContent(), "Take Shop on this computer:~/shop-added off this list? Nothing on the machine changes.");
    await page.locator('#ask button[value="yes"]').click();
    await page.locator("#srv-list .srv-empty").waitFor();

    // Forgotten in another tab while this one asked: its Forget is done,
    // not an error, and the card goes.
    const a = await call("servers", { op: "register", record: { app: "shop", dir: "~/shop-twice" } });
    assert.equal(a.ok, true, JSON.stringify(a));
    await fresh("#servers");
    const twice = page.locator(".srv-card", { hasText: "this computer:~/shop-twice" });
    await twice.locator(".srv-more").click();
    await page.locator(".desk-menu-item", { hasText: "Forget it…" }).click();
    await page.locator("#ask[open]").waitFor();
    assert.equal((await call("servers", { op: "forget", id: a.deployment.id })).ok, true);
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/apps/servers") && JSON.parse(r.request().postData() || "{}").op === "forget");
    await page.locator('#ask button[value="yes"]').click();
    assert.equal((await (await answered).json()).gone, true);
    await page.locator("#srv-list .srv-empty").waitFor();
    assert.equal(await page.locator(".toast", { hasText: "no such deployment" }).count(), 0);
  });

  test("the cards, the production question and its two-minute yes", async () => {
    const services = [{ name: "web", run: "python3 web.py" }, { name: "worker", run: "python3 worker.py" }];
    let a = await call("servers", { op: "register", record: { app: "shop", machine: facts.alias, dir: "~/shop-live", port: 8123, services } });
    assert.equal(a.ok, true, JSON.stringify(a));
    prodID = a.deployment.id;
    a = await call("servers", {
      op: "register",
      record: {
        app: "shop", dir: "~/shop-here", services,
        settings: [{ key: "limit", label: "Limit", type: "number", default: 5 }, { key: "title", type: "text" }],
        values: { limit: 7 },
      },
    });
    assert.equal(a.ok, true, JSON.stringify(a));
    hereID = a.deployment.id;
    for (const id of [prodID, hereID]) {
      a = await call("servers", { op: "deploy", id });
      assert.equal(a.ok, true, JSON.stringify(a));
    }
    const marked = await request(shop.deskPort, "/api/computer", { method: "POST", body: JSON.stringify({ production: facts.alias, on: true }) });
    assert.equal(JSON.parse(marked.body).ok, true, marked.body);

    await allRunning(prodID);
    await fresh("#services");
    const card = page.locator(`.srv-card[data-id="${prodID}"]`);
    await card.waitFor();
    assert.equal(await card.locator('.srv-svc[data-health="ok"]').count(), 2);
    const where = facts.alias + ":~/shop-live";
    assert.equal(await card.locator(".srv-where").textContent(), where);
    // A heartbeat note with markup is shown as its characters.
    assert.match(await card.locator('.srv-svc[data-service="web"] .svc-info').textContent(), /<img src=x onerror=window\.__pwned=1>/);
    assert.equal(await page.locator("#srv-list img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await keepScreenshot(page, "services-page");

    // No: nothing is sent again.
    await card.locator(".srv-deploy").click();
    await page.locator("#ask[open]").waitFor();
    const question = await page.locator("#ask-text").textContent();
    assert.ok(question.startsWith(where + " is on " + facts.alias + ", which you marked as production. Deploy there?"), question);
    const deploysBefore = sentOps("deploy").length;
    await page.locator('#ask button[value="no"]').click();
    await toast("Nothing was changed on production.");
    assert.equal(sentOps("deploy").length, deploysBefore);
    assert.equal(sentOps("deploy").some((b) => b.prod_yes), false);

    // Yes: deployed with prod_yes.
    await card.locator(".srv-deploy").click();
    await page.locator("#ask[open]").waitFor();
    const deployed = answerOf("deploy");
    await page.locator('#ask button[value="yes"]').click();
    const yes = await (await deployed).json();
    assert.equal(yes.ok, true, JSON.stringify(yes));
    assert.equal(sentOps("deploy").at(-1).prod_yes, true);

    // A second deploy within two minutes asks nothing.
    await page.locator(`.srv-card[data-id="${prodID}"] .srv-deploy:not([disabled])`).waitFor();
    const again = answerOf("deploy");
    await page.locator(`.srv-card[data-id="${prodID}"] .srv-deploy`).click();
    assert.equal((await (await again).json()).ok, true);
    assert.equal(await askShown(), false);
    assert.equal(sentOps("deploy").at(-1).prod_yes, true);
  });

  test("Runs with… sends an empty runner for Tessary's own; Settings… sends null for an emptied number", async () => {
    await openRunsWith();
    assert.equal(await page.locator("#desk-dlg .run-pick").inputValue(), "tessary");
    assert.equal(await page.locator("#desk-dlg .run-image").isVisible(), false);
    await page.locator("#desk-dlg .run-pick").selectOption("docker");
    assert.equal(await page.locator("#desk-dlg .run-image").isVisible(), true);
    await page.locator("#desk-dlg .run-image").fill("python:3.11");
    await page.locator("#desk-dlg .run-pick").selectOption("tessary");
    await page.locator("#desk-dlg button.primary").click();
    await toast("It runs with Tessary's runner now.");
    const reg = sentOps("register").at(-1);
    assert.equal(reg.record.runner, "");
    assert.equal(reg.record.image, "");
    for (const k of ["status", "last", "sums", "deployed", "added", "by"]) assert.equal(k in reg.record, false, k);

    await page.locator(`.srv-card[data-id="${hereID}"] button`, { hasText: "Settings…" }).click();
    const limit = page.locator('#desk-dlg input[name="limit"]');
    await limit.waitFor();
    assert.equal(await limit.inputValue(), "7");
    await limit.fill("");
    await page.locator('#desk-dlg input[name="title"]').fill("Open shop");
    const saved = answerOf("settings");
    await page.locator("#desk-dlg button.primary").click();
    assert.equal((await (await saved).json()).ok, true);
    await toast("Settings saved.");
    assert.deepEqual(sentOps("settings").at(-1).values, { limit: null, title: "Open shop" });
    const record = (await call("servers", { op: "list" })).deployments.find((d) => d.id === hereID);
    assert.equal(record.values && "limit" in record.values, false, JSON.stringify(record.values));
  });

  // The dialog was drawn from the card; what another tab changed on the
  // deployment since (a setting, the alerts) is not put back by its Save.
  test("Runs with… saved after another tab changed the deployment keeps that change", async () => {
    await openRunsWith();
    const before = (await call("servers", { op: "list" })).deployments.find((d) => d.id === hereID);
    const changed = await call("servers", { op: "settings", id: hereID, values: { title: "From the other tab" } });
    assert.equal(changed.ok, true, JSON.stringify(changed));
    const alerts = await call("servers", { op: "alerts", id: hereID, off: !(before.alerts && before.alerts.off), stale: 90 });
    assert.equal(alerts.ok, true, JSON.stringify(alerts));
    await page.locator("#desk-dlg button.primary").click();
    await toast("It runs with Tessary's runner now.");
    const record = (await call("servers", { op: "list" })).deployments.find((d) => d.id === hereID);
    assert.equal(record.values.title, "From the other tab");
    assert.deepEqual(record.alerts, alerts.deployment.alerts);
  });

  test("Settings… sends the values changed in it, so another tab's change of another stays", async () => {
    await fresh("#services");
    await page.locator(`.srv-card[data-id="${hereID}"] button`, { hasText: "Settings…" }).click();
    const limit = page.locator('#desk-dlg input[name="limit"]');
    await limit.waitFor();
    const changed = await call("servers", { op: "settings", id: hereID, values: { title: "Later, from the other tab" } });
    assert.equal(changed.ok, true, JSON.stringify(changed));
    await limit.fill("9");
    const saved = answerOf("settings");
    await page.locator("#desk-dlg button.primary").click();
    assert.equal((await (await saved).json()).ok, true);
    await toast("Settings saved.");
    assert.deepEqual(sentOps("settings").at(-1).values, { limit: 9 });
    const record = (await call("servers", { op: "list" })).deployments.find((d) => d.id === hereID);
    assert.deepEqual(record.values, { limit: 9, title: "Later, from the other tab" });
  });

  test("Add one… on a registered folder shows it and keeps its services and settings", async () => {
    await call("servers", { op: "register", record: { app: "shop", dir: "~/shop-here", log: "logs/web.log", services: [{ name: "web", run: "python3 web.py" }, { name: "worker", run: "python3 worker.py" }], settings: [{ key: "limit", label: "Limit", type: "number", default: 5 }, { key: "title", type: "text" }] } });
    await fresh("#services");
    await page.locator(`.srv-card[data-id="${hereID}"]`).waitFor();
    await page.locator("#srv-add").click();
    await page.locator("#desk-dlg[open] .srv-f-app").waitFor();
    const field = (n) => page.locator(`#desk-dlg input[data-field="${n}"]`);
    await field("dir").fill("~/shop-here/");
    // The registered folder's fields show, to be changed.
    await page.waitForFunction(() => document.querySelector('#desk-dlg input[data-field="log"]').value === "logs/web.log");
    await field("start").fill("python3 web.py --here");
    const registered = answerOf("register");
    await page.locator("#desk-dlg button.primary").click();
    assert.equal((await (await registered).json()).ok, true);
    const reg = sentOps("register").at(-1);
    assert.equal(reg.record.log, "logs/web.log");
    assert.equal("services" in reg.record, false);
    const record = (await call("servers", { op: "list" })).deployments.find((d) => d.id === hereID);
    assert.equal(record.start, "python3 web.py --here");
    assert.deepEqual(record.services.map((v) => v.name), ["web", "worker"]);
    assert.deepEqual(record.settings.map((v) => v.key), ["limit", "title"]);
  });

  test("Publish publicly and Share… show their errors and the page goes on", async () => {
    await fresh("#services");
    const card = page.locator(`.srv-card[data-id="${prodID}"]`);
    await card.waitFor();
    // Signed out at a relay that does not answer: the code cannot be sent.
    await card.locator("button", { hasText: "Publish publicly…" }).click();
    await page.locator('#desk-dlg[open] input[type="email"]').fill("me@example.com");
    await page.locator("#desk-dlg button", { hasText: "Send code" }).click();
    const failed = page.locator("#desk-dlg .dlg-state.bad");
    await failed.waitFor();
    assert.match(await failed.textContent(), /Vellumark was not reached/);
    // A refusal with a code shows the code's words.
    await page.route("**/api/apps/public", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "bad_email", code: "bad_email" }) }));
    await page.locator("#desk-dlg button", { hasText: "Send code" }).click();
    await page.locator("#desk-dlg .dlg-state.bad", { hasText: "That does not look like an email address." }).waitFor();
    await page.unroute("**/api/apps/public");
    await page.locator("#desk-dlg .desk-dlg-close").click();
    // The Public address page's Change… opens the same dialog for its deployment.
    await page.evaluate((id) => window.dispatchEvent(new CustomEvent("desk-publish", { detail: { deployment: id } })), prodID);
    await page.locator('#desk-dlg[open] input[type="email"]').waitFor();
    assert.equal(await page.locator("#desk-dlg h2").textContent(), "Publish publicly");
    await page.locator("#desk-dlg .desk-dlg-close").click();

    // Share… → Let people open it, with the site check refused.
    await page.route("**/api/apps/site", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "the site check failed <b>here</b>" }) }));
    await card.locator(".srv-more").click();
    await page.locator(".desk-menu-item", { hasText: "Share Shop…" }).click();
    assert.equal(await page.locator("#desk-dlg h2").textContent(), "Share Shop");
    assert.deepEqual(
      await page.locator("#desk-dlg .share-option strong").allTextContents(),
      ["Let people open it", "Send a copy", "Share with my team"],
    );
    await page.locator("#desk-dlg .share-option", { hasText: "Let people open it" }).click();
    await page.locator("#desk-dlg .dlg-state.bad", { hasText: "the site check failed <b>here</b>" }).waitFor();
    await page.unroute("**/api/apps/site");
    await page.locator("#desk-dlg .desk-dlg-close").click();
    // The page still works.
    await page.locator("#srv-check-all").click();
    await page.locator(`.srv-card[data-id="${prodID}"]`).waitFor();
    assert.deepEqual(errors, []);
  });

  test("Undo pressed in two tabs undoes one deploy, and the other tab hears it is done", async () => {
    const a = await call("servers", { op: "register", record: { app: "shop", dir: "~/shop-undo", files: ["web.py"] } });
    assert.equal(a.ok, true, JSON.stringify(a));
    const undoID = a.deployment.id;
    const web = path.join(shop.appsDir, "shop", "web.py");
    const kept = await readFile(web, "utf8");
    const placed = path.join(sshHome, "shop-undo", "web.py");
    const other = await shopBrowser.context.newPage();
    try {
      for (const v of ["# one\n", "# two\n"]) {
        await writeFile(web, kept + v);
        const d = await call("servers", { op: "deploy", id: undoID });
        assert.equal(d.ok, true, JSON.stringify(d));
      }
      const tabs = [page, other];
      const undoIn = (t) => t.locator(`.srv-card[data-id="${undoID}"] button`, { hasText: "Undo the last deploy" });
      for (const t of tabs) {
        await t.goto("about:blank");
        await t.goto(shop.deskURL + "#services");
        await undoIn(t).waitFor();
      }
      const answers = [];
      for (const t of tabs) {
        const answered = t.waitForResponse((r) => r.url().endsWith("/api/apps/servers") && (r.request().postData() || "").includes('"rollback"'), { timeout: 120000 });
        await undoIn(t).click();
        await t.locator("#ask[open]").waitFor();
        await t.locator('#ask button[value="yes"]').click();
        answers.push(await (await answered).json());
      }
      assert.equal(answers[0].ok, true, JSON.stringify(answers[0]));
      assert.equal(answers[1].ok, false, JSON.stringify(answers[1]));
      assert.match(answers[1].error, /^the deploy of .* is undone already$/);
      await other.locator(".toast", { hasText: "is undone already" }).first().waitFor();
      // Only the second deploy went: the first one's file is there.
      assert.equal(await readFile(placed, "utf8"), kept + "# one\n");
      const history = await call("servers", { op: "history", id: undoID });
      assert.deepEqual(history.history.map((e) => e.op + ":" + e.ok), ["deploy:true", "deploy:true", "rollback:true"]);
      assert.equal(history.can_undo, true);
      // The refused press is no failure of the deployment's last act.
      const listed = (await call("servers", { op: "list" })).deployments.find((d) => d.id === undoID);
      assert.equal(listed.last.op, "rollback");
      assert.equal(listed.last.ok, true);
    } finally {
      await other.close();
      await writeFile(web, kept);
      await call("servers", { op: "remove", id: undoID });
    }
  });

  test("live cards on the space's drawing, and the copy dialog", async () => {
    const spaces = { v: 1, current: "shop-space", spaces: [{ id: "shop-space", kind: "own", name: "Shop", icon: "🛒", groups: [{ id: "g0", name: "Shop", ids: ["shop"] }] }] };
    const prefs = await call("prefs", { set: { "desk:spaces": spaces } });
    assert.equal(prefs.ok, true, JSON.stringify(prefs));
    const cardAt = (state) => page.locator(`.space-card[data-key="shop"][data-live="${state}"]`);
    const buttons = () => page.locator('.space-card[data-key="shop"] .space-live-btn text').allTextContents();

    // Every service running.
    await allRunning(prodID);
    await allRunning(hereID);
    await fresh("#space/shop-space");
    await cardAt("ok").waitFor({ timeout: 120000 });
    assert.equal(await page.locator('.space-card[data-key="shop"]').getAttribute("data-live-text"), "running · Production");
    assert.equal((await buttons())[0], "■");
    await keepScreenshot(page, "services-live-card");

    // One stopped: Start.
    const stopped = await call("servers", { op: "service", id: hereID, name: "worker", action: "stop" });
    assert.equal(stopped.ok, true, JSON.stringify(stopped));
    await page.reload();
    await page.locator('.space-card[data-key="shop"] .space-live-state').waitFor({ timeout: 120000 });
    await page.waitForFunction(() => document.querySelector('.space-card[data-key="shop"] .space-live-btn text')?.textContent === "▶");
    assert.equal(await page.locator('.space-card[data-key="shop"]').getAttribute("data-live-text"), "running · Production");

    // A failed deploy: a changed file cannot take its place here, where a
    // folder holds its name.
    const worker = path.join(shop.appsDir, "shop", "worker.py");
    const kept = await readFile(worker, "utf8");
    const placed = path.join(sshHome, "shop-here", "worker.py");
    const keptPlaced = await readFile(placed, "utf8");
    await writeFile(worker, kept + "\n# changed\n");
    await rm(placed);
    await mkdir(path.join(placed, "in-the-way"), { recursive: true });
    const failedDeploy = await call("servers", { op: "deploy", id: hereID });
    await rm(placed, { recursive: true });
    await writeFile(placed, keptPlaced);
    await writeFile(worker, kept);
    assert.equal(failedDeploy.ok, false, JSON.stringify(failedDeploy));
    await page.reload();
    await cardAt("bad").waitFor({ timeout: 120000 });
    assert.equal(await page.locator('.space-card[data-key="shop"]').getAttribute("data-live-text"), "deploy failed · Production");
    assert.ok((await buttons()).includes("Fix"));

    // The space's Services view and its copy dialog.
    await page.selectOption("#space-views", "services");
    await page.locator(`#space-srv-list .srv-card[data-id="${prodID}"]`).waitFor({ timeout: 120000 });
    await page.locator("#space-srv-copy").click();
    await page.locator("#desk-dlg .cpy-row").first().waitFor();
    assert.equal(await page.locator("#desk-dlg h2").textContent(), "Copy this system");
    assert.equal(await page.locator("#desk-dlg .cpy-name").inputValue(), "test");
    assert.deepEqual((await page.locator("#desk-dlg .cpy-machine").evaluateAll((l) => l.map((i) => i.dataset.machine))).sort(), [facts.alias, "this computer"].sort());
    assert.equal(await page.locator("#desk-dlg .cpy-row").count(), 2);
    assert.match(await page.locator(`#desk-dlg .cpy-row[data-from="${prodID}"]`).textContent(), /A production machine: each deploy there asks first\./);
    await keepScreenshot(page, "services-copy-dialog");
    const make = page.locator("#desk-dlg button", { hasText: "Make the copy" });
    assert.equal(await make.isEnabled(), true);
    await make.click();
    await page.locator("#desk-dlg .dlg-state.ok", { hasText: "Copy made: 2 deployments. Nothing runs until you deploy it." }).waitFor();
    await page.locator("#desk-dlg button", { hasText: "Deploy the copy" }).waitFor();
    const listed = (await call("servers", { op: "list" })).deployments.filter((d) => d.copy === "test");
    assert.equal(listed.length, 2);
    for (const d of listed) await call("servers", { op: "forget", id: d.id });
    assert.deepEqual(errors, []);
  });
});
