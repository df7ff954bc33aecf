// Deployments on this computer, against the real program in Debian's
// chromium: a card's deploy that asked for a yes keeps its buttons off until
// the deploy sent after the yes has answered, and one whose answer was lost
// is done once when pressed again; in the "Copy this system…"
// dialog a plan whose answer comes after the name was changed does not offer
// to make a copy of a plan never shown, and "Deploy the copy" pressed again
// after an answer was lost deploys no twin twice; Runs with… saved again
// after its deploy's answer was lost deploys once; alerts turned off on a
// card drawn before another writer changed their limit keep that limit.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { holdAnswer, holdAsk, launchBrowser } from "./support/browser.mjs";
import { inFlight, loseNextAnswer } from "./support/hurried.mjs";
import { deskOp, startProgram, storeSpaces } from "./support/program.mjs";

let program;
let browser;
let page;
const errors = [];
const originals = [];
const withServices = [];

const servers = (body) => deskOp(program, "servers", body);

before(async () => {
  program = await startProgram({
    apps: {
      shop: {
        "plugin.json": JSON.stringify({ name: "Shop", icon: "🛒", entry: "index.html", version: 1, permissions: [] }),
        "index.html": "<!doctype html><title>Shop</title><h1>Shop</h1>",
      },
    },
  });
  await storeSpaces(program, "shop-space", [{ id: "shop-space", kind: "own", name: "Shop", icon: "🛒", groups: [{ id: "g0", name: "Shop", ids: ["shop"] }] }]);
  for (const dir of ["~/shop-a", "~/shop-b"]) {
    const a = await servers({ op: "register", record: { app: "shop", dir, files: ["index.html"] } });
    assert.equal(a.ok, true, JSON.stringify(a));
    originals.push(a.deployment.id);
  }
  browser = await launchBrowser();
  page = await browser.context.newPage();
  page.setDefaultTimeout(60000);
  page.on("pageerror", (e) => errors.push(String(e.stack || e)));
  page.on("dialog", (d) => d.dismiss());
});

after(async () => {
  await browser?.close();
  // Their services stop with them.
  for (const id of withServices) await servers({ op: "remove", id }).catch(() => {});
  await program?.stop();
});

// The dialog open on the space's Services view, its first plan shown.
async function openDialog() {
  await page.goto("about:blank");
  await page.goto(program.deskURL + "#space/shop-space");
  await page.selectOption("#space-views", "services");
  await page.locator("#space-srv-list .srv-card").first().waitFor();
  await page.locator("#space-srv-copy").click();
  await page.locator("#desk-dlg .cpy-row").first().waitFor();
}

const dialogButton = (text) => page.locator("#desk-dlg button", { hasText: text });
const copyPlan = "**/api/apps/system_copy";
const isPlan = (r) => r.method() === "POST" && JSON.parse(r.postData() || "{}").make !== true;

test("a deploy that asked for a yes keeps the card's buttons off until the deploy sent after it answers", async () => {
  const id = originals[0];
  const first = await servers({ op: "deploy", id });
  assert.equal(first.ok, true, JSON.stringify(first));
  // Changed on the machine since: the next deploy asks first.
  const there = path.join(program.dir, "shop-a", "index.html");
  await writeFile(there, (await readFile(there, "utf8")) + "<!-- changed there -->");

  await page.goto("about:blank");
  await page.goto(program.deskURL + "#services");
  const deploy = page.locator(`.srv-card[data-id="${id}"] .srv-deploy`);
  await deploy.click();
  await page.locator("#ask[open]").waitFor();
  assert.match(await page.locator("#ask-text").textContent(), /index\.html changed since the last deploy\. .*Deploy anyway\?/);
  const forced = await holdAsk(page, "**/api/apps/servers", (r) => JSON.parse(r.postData() || "{}").force === true);
  await page.locator('#ask button[value="yes"]').click();
  await forced.held;
  assert.equal(await deploy.isDisabled(), true, "the card offers Deploy while the deploy after the yes runs");
  await forced.release();
  await page.locator(`.srv-card[data-id="${id}"] .srv-deploy:not([disabled])`).waitFor();
  const h = await servers({ op: "history", id });
  assert.equal(h.history.filter((e) => e.op === "deploy" && e.ok).length, 2, JSON.stringify(h.history));
  assert.deepEqual(errors, []);
});

test("a card's Deploy pressed again after its answer was lost deploys once", async () => {
  const id = originals[1];
  await page.goto("about:blank");
  await page.goto(program.deskURL + "#services");
  const quiet = inFlight(page);
  const deploy = page.locator(`.srv-card[data-id="${id}"] .srv-deploy`);
  await deploy.waitFor();
  await quiet();
  const { lost } = await loseNextAnswer(page, "**/api/apps/servers", (b) => b.op === "deploy" && b.id === id);
  await deploy.click();
  await lost;
  await page.locator(".toast", { hasText: /may have been done/ }).first().waitFor();
  await quiet();
  const again = page.waitForResponse((r) => r.url().endsWith("/api/apps/servers") && JSON.parse(r.request().postData() || "{}").op === "deploy");
  await page.locator(`.srv-card[data-id="${id}"] .srv-deploy:not([disabled])`).click();
  assert.equal((await (await again).json()).ok, true);
  const h = await servers({ op: "history", id });
  assert.equal(h.history.filter((e) => e.op === "deploy").length, 1, JSON.stringify(h.history));
  assert.deepEqual(errors, []);
});

test("a plan answered after the copy's name changed does not offer Make the copy", async () => {
  await openDialog();
  const make = dialogButton("Make the copy");
  assert.equal(await make.isEnabled(), true);

  // The name changed while the plan of the old one is on its way.
  const held = await holdAnswer(page, copyPlan, isPlan);
  await dialogButton("Show the plan").click();
  await held.kept;
  await page.locator("#desk-dlg .cpy-name").fill("stage");
  await held.release();
  assert.equal(await make.isEnabled(), false, "Make the copy is offered for a name whose plan was never shown");

  // Shown again, the plan is of the new name, and then it is offered.
  await dialogButton("Show the plan").click();
  await page.locator("#desk-dlg .cpy-row", { hasText: "shop-a-stage" }).first().waitFor();
  await page.waitForFunction(() => ![...document.querySelectorAll("#desk-dlg button")].find((b) => b.textContent === "Make the copy").disabled);
  assert.deepEqual(errors, []);
});

test("Deploy the copy pressed again after a lost answer deploys no twin twice", async () => {
  await openDialog();
  const quiet = inFlight(page);
  await dialogButton("Make the copy").click();
  await page.locator("#desk-dlg .dlg-state.ok", { hasText: "Copy made: 2 deployments." }).waitFor();
  const twins = (await servers({ op: "list" })).deployments.filter((d) => d.copy === "test").map((d) => d.id);
  assert.equal(twins.length, 2);

  // The second twin's deploy is done there, and its answer lost.
  const deploys = [];
  page.on("request", (r) => {
    if (!r.url().endsWith("/api/apps/servers")) return;
    const body = JSON.parse(r.postData() || "{}");
    if (body.op === "deploy") deploys.push(body.id);
  });
  const { lost } = await loseNextAnswer(page, "**/api/apps/servers", (b) => b.op === "deploy" && b.id === twins[1]);
  const deploy = dialogButton("Deploy the copy");
  await deploy.click();
  await lost;
  await quiet();
  await page.locator("#desk-dlg p.bad", { hasText: /may have been done/ }).waitFor();
  assert.equal(await deploy.isEnabled(), true);

  await deploy.click();
  await page.locator("#desk-dlg .dlg-state.ok", { hasText: "The copy is deployed." }).waitFor();
  await quiet();
  for (const id of twins) {
    const h = await servers({ op: "history", id });
    assert.equal(h.history.filter((e) => e.op === "deploy").length, 1, id + " deployed " + JSON.stringify(h.history));
  }
  assert.equal(deploys.filter((id) => id === twins[0]).length, 1, "sent: " + JSON.stringify(deploys));
  assert.deepEqual(errors, []);
});

test("Runs with… saved again after its deploy's answer was lost deploys once", async () => {
  const a = await servers({ op: "register", record: { app: "shop", dir: "~/shop-svc", files: ["index.html"], services: [{ name: "web", run: "sleep 600" }] } });
  assert.equal(a.ok, true, JSON.stringify(a));
  const id = a.deployment.id;
  withServices.push(id);
  await page.goto("about:blank");
  await page.goto(program.deskURL + "#services");
  const quiet = inFlight(page);
  const card = page.locator(`.srv-card[data-id="${id}"]`);
  await card.locator(".srv-more").click();
  await page.locator(".desk-menu-item", { hasText: "Runs with…" }).click();
  await page.locator("#desk-dlg[open] .run-pick").waitFor();
  const { lost } = await loseNextAnswer(page, "**/api/apps/servers", (b) => b.op === "deploy" && b.id === id);
  const save = page.locator("#desk-dlg[open] button.primary");
  await save.click();
  await lost;
  await quiet();
  await page.locator("#desk-dlg[open] .dlg-state", { hasText: /may have been done/ }).waitFor();
  await save.click();
  await page.locator(".toast", { hasText: "It runs with Tessary's runner now." }).first().waitFor();
  const h = await servers({ op: "history", id });
  assert.equal(h.history.filter((e) => e.op === "deploy").length, 1, JSON.stringify(h.history));
  assert.deepEqual(errors, []);
});

test("alerts turned off on a page drawn before another writer changed their limit keep that limit", async () => {
  const record = { app: "shop", dir: "~/shop-alerts", files: ["index.html"], services: [{ name: "web", run: "sleep 600" }] };
  const a = await servers({ op: "register", record: { ...record, alerts: { stale: 120 } } });
  assert.equal(a.ok, true, JSON.stringify(a));
  const id = a.deployment.id;
  withServices.push(id);
  await page.goto("about:blank");
  await page.goto(program.deskURL + "#services");
  const card = page.locator(`.srv-card[data-id="${id}"]`);
  await card.waitFor();
  // The app's Build records the deployment again with a limit of its own.
  const again = await servers({ op: "register", record: { ...record, alerts: { stale: 300 } } });
  assert.equal(again.deployment.alerts.stale, 300, JSON.stringify(again));
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/apps/servers") && JSON.parse(r.request().postData() || "{}").op === "alerts");
  await card.locator(".srv-more").click();
  await page.locator(".desk-menu-item", { hasText: "Turn phone alerts off" }).click();
  assert.equal((await (await answered).json()).ok, true);
  const stored = (await servers({ op: "list" })).deployments.find((d) => d.id === id);
  assert.deepEqual(stored.alerts, { off: true, stale: 300 });
  assert.deepEqual(errors, []);
});
