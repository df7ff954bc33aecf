// The desk's phone button, the "From your phone" tray, the arrivals poll and
// the Phone view's list of the phone's apps against the real program, with
// this test playing the paired phone on the hub port. Screenshots are kept under build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { hubToken } from "./support/plans.mjs";
import { pairedPhone } from "./support/phone.mjs";
import { deskOp, startProgram } from "./support/program.mjs";

// The first bytes of a PNG: enough for the computer's check.
const PNG = Buffer.from("89504e470d0a1a0a0000000d49484452", "hex").toString("base64");

let program;
let browser;
let token;

before(async () => {
  program = await startProgram();
  token = await hubToken(program);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// The phone's calls on the hub port, and its looks until an item waits.
const phone = (method, path, body) => pairedPhone(program, token).call(method, path, body);
const nextItem = (kind, caps = "") => pairedPhone(program, token).nextItem(kind, caps);

async function deskWithBuildBox() {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL);
  await page.locator("#new-app").click();
  await page.locator("#build-panel").waitFor();
  // Shown once the page's probe has seen the paired phone.
  await page.locator("#build-phone").waitFor();
  return { page, errors };
}

const attached = (page) => page.locator("#build-files li").allTextContents();

test("without the input channel the phone button asks for pictures", async () => {
  await phone("GET", "/hub/outbox?wait=0");
  const { page, errors } = await deskWithBuildBox();
  await page.locator("#build-phone").click();
  const sheet = page.locator("dialog.phone-sheet");
  await sheet.waitFor();
  assert.equal(await sheet.locator("h2").textContent(), "📱 Take the picture on your phone");
  await page.locator(".phone-status", { hasText: "Tessary is open on your phone: the request is there." }).waitFor();
  await keepScreenshot(page, "phone-photo-sheet");

  const item = await nextItem("photo");
  assert.equal(item.multiple, true);
  assert.equal(item.title, undefined);
  const answer = await phone("POST", "/hub/photo", {
    id: item.id,
    photos: [
      { mime: "image/jpeg", data: PNG },
      { mime: "image/png", data: PNG },
    ],
  });
  assert.deepEqual(answer, { status: 200, body: { ok: true } });
  await sheet.waitFor({ state: "detached" });
  await page.locator("#build-files li", { hasText: "phone-2.png" }).waitFor();
  assert.deepEqual(await attached(page), ["📎 phone-1.png×", "📎 phone-2.png×"]);
  await page.locator(".toast", { hasText: "From your phone: in Build" }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("a sketch drawn on the phone lands in the Build box with its caption, unsent", async () => {
  await phone("GET", "/hub/outbox?wait=0&caps=" + encodeURIComponent("camera,x,input"));
  const { page, errors } = await deskWithBuildBox();
  await page.locator("#build-prompt").fill("Make it look like this");
  await page.locator("#build-phone").click();
  const menu = page.locator("dialog.phone-menu");
  await menu.waitFor();
  assert.deepEqual(await menu.locator("button").allTextContents(), [
    "📷 A picture",
    "🎤 Say it",
    "✏️ Draw it",
    "Cancel",
  ]);
  await keepScreenshot(page, "phone-menu");
  await menu.locator("button", { hasText: "✏️ Draw it" }).click();
  await page.locator("dialog.phone-sheet h2", { hasText: "📱 Draw it on your phone" }).waitFor();

  const item = await nextItem("input");
  assert.deepEqual(item.kinds, ["sketch"]);
  assert.equal(item.name, "Build");
  const answer = await phone("POST", "/hub/input", {
    id: item.id,
    items: [{ kind: "sketch", data: PNG, mime: "image/gif", text: "a round button" }],
  });
  assert.deepEqual(answer, { status: 200, body: { ok: true } });
  await page.locator("#build-files li", { hasText: "sketch.jpg" }).waitFor();
  assert.deepEqual(await attached(page), ["📎 sketch.jpg×"]);
  assert.equal(await page.locator("#build-prompt").inputValue(), "Make it look like this\na round button");
  // Filled, not sent: nothing was asked of the AI.
  assert.equal(await page.locator('.build-entry[data-role="user"]').count(), 0);
  await keepScreenshot(page, "phone-sketch-delivered");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a reload while the phone is asked keeps the ask: what the phone sends then still lands in the box", async () => {
  const cases = [
    { caps: "input", choose: "🎤 Say it", head: "📱 Say it on your phone", kind: "input",
      answer: (id) => ["/hub/input", { id, items: [{ kind: "text", text: "two more rows" }] }],
      landed: async (page) => assert.equal(await page.locator("#build-prompt").inputValue(), "two more rows") },
    { caps: "", choose: null, head: "📱 Take the picture on your phone", kind: "photo",
      answer: (id) => ["/hub/photo", { id, photos: [{ mime: "image/png", data: PNG }] }],
      landed: async (page) => assert.deepEqual(await attached(page), ["📎 phone-1.png×"]) },
  ];
  for (const c of cases) {
    await phone("GET", "/hub/outbox?wait=0&caps=" + encodeURIComponent(c.caps || "camera"));
    const { page, errors } = await deskWithBuildBox();
    await page.locator("#build-phone").click();
    if (c.choose) await page.locator("dialog.phone-menu button", { hasText: c.choose }).click();
    await page.locator("dialog.phone-sheet h2", { hasText: c.head }).waitFor();
    const item = await nextItem(c.kind);

    await page.reload();
    // The ask is still under way: its sheet is back, and the phone's answer
    // lands in the box it was asked for.
    await page.locator("dialog.phone-sheet h2", { hasText: c.head }).waitFor();
    const [route, body] = c.answer(item.id);
    assert.deepEqual(await phone("POST", route, body), { status: 200, body: { ok: true } });
    await page.locator("dialog.phone-sheet").waitFor({ state: "detached" });
    // The reloaded page shows no Build box: it waits in the tray for it.
    await page.locator("button.phone-tray", { hasText: "(1)" }).waitFor();
    await page.locator("#new-app").click();
    await page.locator("#build-panel").waitFor();
    await page.locator("button.phone-tray").click();
    await page.locator("dialog.phone-tray-sheet button", { hasText: "Put in Build" }).click();
    await c.landed(page);
    // Taken once: another reload asks nothing more of the computer.
    const polled = page.waitForRequest((r) => r.url().endsWith("/api/apps/phone_input") && JSON.parse(r.postData()).op === "arrivals");
    await page.reload();
    // The boxes are registered once the arrivals poll runs.
    await polled;
    assert.equal(await page.locator("dialog.phone-sheet").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test("an arrival for a box not on screen waits in the tray until dismissed", async () => {
  await phone("GET", "/hub/outbox?wait=0");
  const { page, errors } = await deskWithBuildBox();
  const sent = await phone("POST", "/hub/input", { target: "box:discuss", items: [{ kind: "text", text: "milk, eggs" }] });
  assert.deepEqual(sent, { status: 200, body: { ok: true, to: "tray" } });
  const trayButton = page.locator("button.phone-tray");
  await trayButton.waitFor();
  assert.equal(await trayButton.textContent(), "📱 From your phone (1)");
  await trayButton.click();
  const sheet = page.locator("dialog.phone-tray-sheet");
  await sheet.locator("text=milk, eggs").waitFor();
  assert.deepEqual(await sheet.locator("button").allTextContents(), ["Put in Build", "Dismiss", "Cancel"]);
  await keepScreenshot(page, "phone-tray");
  await sheet.locator("button", { hasText: "Dismiss" }).click();
  await trayButton.waitFor({ state: "hidden" });
  assert.equal(await sheet.isVisible(), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test("words from the phone whose arrivals answer was lost on the way reach the page at its next look", async () => {
  await phone("GET", "/hub/outbox?wait=0");
  const { page, errors } = await deskWithBuildBox();
  // The next arrivals look that brings something reaches the program, which
  // answers it; the answer never reaches the page (the connection cut).
  let lose = true;
  let settle;
  const lost = new Promise((resolve) => (settle = resolve));
  await page.route("**/api/apps/phone_input", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (!lose || body.op !== "arrivals") return route.fallback();
    const r = await route.fetch();
    const answer = await r.json();
    if (!Array.isArray(answer.value?.items) || answer.value.items.length === 0) return route.fulfill({ response: r, json: answer });
    lose = false;
    await route.abort("connectionreset");
    settle();
  });
  // The look under way now went out before the route: the next one is the route's.
  await page.waitForRequest((r) => r.url().endsWith("/api/apps/phone_input") && JSON.parse(r.postData()).op === "arrivals");
  const sent = await phone("POST", "/hub/input", { target: "box:build", items: [{ kind: "text", text: "a list of groceries" }] });
  assert.deepEqual(sent, { status: 200, body: { ok: true, to: "box:build" } });
  await lost;
  await page.waitForFunction(() => document.querySelector("#build-prompt")?.value.includes("a list of groceries"), null, { timeout: 60000 });
  assert.equal(await page.locator("#build-prompt").inputValue(), "a list of groceries");
  assert.deepEqual(errors, []);
  await page.close();
});

test("what the phone sends for an ask whose answer was lost on the way still lands in the box", async () => {
  const kinds = [
    { caps: "input", choose: "🎤 Say it", head: "📱 Say it on your phone", kind: "input", url: "/api/apps/phone_input",
      answer: (id) => ["/hub/input", { id, items: [{ kind: "text", text: "three more rows" }] }],
      landed: async (page) => assert.equal(await page.locator("#build-prompt").inputValue(), "three more rows") },
    { caps: "", choose: null, head: "📱 Take the picture on your phone", kind: "photo", url: "/api/apps/phone_photo",
      answer: (id) => ["/hub/photo", { id, photos: [{ mime: "image/png", data: PNG }] }],
      landed: async (page) => assert.deepEqual(await attached(page), ["📎 phone-1.png×"]) },
  ];
  // How the answer is lost: the connection cut, or the page reloaded while
  // the answer was on its way (the reloaded page shows no Build box, so it
  // lands in the tray).
  const losses = [
    { name: "cut", lose: (route) => route.abort("connectionreset"),
      after: async (page) => {
        await page.locator("dialog.phone-sheet").waitFor({ state: "detached" });
        await page.locator(".toast", { hasText: "From your phone: in Build" }).waitFor();
      } },
    { name: "reload", lose: () => {},
      after: async (page) => {
        await page.reload();
        await page.locator("button.phone-tray", { hasText: "(1)" }).waitFor();
        await page.locator("#new-app").click();
        await page.locator("#build-panel").waitFor();
        await page.locator("button.phone-tray").click();
        await page.locator("dialog.phone-tray-sheet button", { hasText: "Put in Build" }).click();
      } },
  ];
  for (const loss of losses) {
    for (const c of kinds) {
      await phone("GET", "/hub/outbox?wait=0&caps=" + encodeURIComponent(c.caps || "camera"));
      const { page, errors } = await deskWithBuildBox();
      // The look that brings the phone's answer reaches the program, which
      // answers it; the answer never reaches the page.
      let lose = true;
      let settle;
      const lost = new Promise((resolve) => (settle = resolve));
      await page.route("**" + c.url, async (route) => {
        const body = JSON.parse(route.request().postData() || "{}");
        if (!lose || body.op !== "wait") return route.fallback();
        const r = await route.fetch();
        const answer = await r.json();
        if (answer.value?.state === "waiting") return route.fulfill({ response: r, json: answer });
        lose = false;
        await loss.lose(route);
        settle();
      });
      await page.locator("#build-phone").click();
      if (c.choose) await page.locator("dialog.phone-menu button", { hasText: c.choose }).click();
      await page.locator("dialog.phone-sheet h2", { hasText: c.head }).waitFor();
      const item = await nextItem(c.kind);
      const [path, body] = c.answer(item.id);
      assert.deepEqual(await phone("POST", path, body), { status: 200, body: { ok: true } });
      await lost;
      await loss.after(page);
      await c.landed(page);
      assert.deepEqual(errors, [], loss.name + " " + c.kind);
      await page.close();
    }
  }
});

test("an ask whose answer was lost, asked again, follows the request the phone already has", async () => {
  const kinds = [
    { caps: "input", choose: "🎤 Say it", kind: "input", url: "/api/apps/phone_input",
      answer: (id) => ["/hub/input", { id, items: [{ kind: "text", text: "four more rows" }] }],
      landed: async (page) => assert.equal(await page.locator("#build-prompt").inputValue(), "four more rows") },
    { caps: "", choose: null, kind: "photo", url: "/api/apps/phone_photo",
      answer: (id) => ["/hub/photo", { id, photos: [{ mime: "image/png", data: PNG }] }],
      landed: async (page) => assert.deepEqual(await attached(page), ["📎 phone-1.png×"]) },
  ];
  // How the answer is lost: the connection cut, or the page reloaded while
  // the answer was on its way.
  const losses = [
    { name: "cut", lose: (route) => route.abort("connectionreset"),
      after: (page) => page.locator(".toast", { hasText: "offline" }).waitFor() },
    { name: "reload", lose: () => {},
      after: async (page) => {
        await page.reload();
        await page.locator("#new-app").click();
        await page.locator("#build-phone").waitFor();
      } },
  ];
  // The phone answers before the person presses again, or after.
  const runs = losses.flatMap((loss) => ["before", "after"].map((answered) => ({ loss, answered })));
  for (const { loss, answered } of runs) {
    for (const c of kinds) {
      await phone("GET", "/hub/outbox?wait=0&caps=" + encodeURIComponent(c.caps || "camera"));
      const { page, errors } = await deskWithBuildBox();
      // The first ask reaches the program, which makes the request; its
      // answer never reaches the page.
      let lose = true;
      let settle;
      const asked = new Promise((resolve) => (settle = resolve));
      await page.route("**" + c.url, async (route) => {
        const body = JSON.parse(route.request().postData() || "{}");
        if (!lose || body.op !== "ask") return route.fallback();
        lose = false;
        await route.fetch();
        settle();
        await loss.lose(route);
      });
      await page.locator("#build-phone").click();
      if (c.choose) await page.locator("dialog.phone-menu button", { hasText: c.choose }).click();
      await asked;
      await loss.after(page);
      const item = await nextItem(c.kind);
      const [path, body] = c.answer(item.id);
      if (answered === "before") assert.deepEqual(await phone("POST", path, body), { status: 200, body: { ok: true } });

      await page.locator("#build-phone").click();
      if (c.choose) await page.locator("dialog.phone-menu button", { hasText: c.choose }).click();
      if (answered === "after") {
        await page.locator("dialog.phone-sheet").waitFor();
        // The phone still has the one request, not a second beside it.
        const { body: look } = await phone("GET", "/hub/outbox?wait=0");
        assert.deepEqual(look.items.filter((i) => i.kind === c.kind).map((i) => i.id), [item.id]);
        assert.deepEqual(await phone("POST", path, body), { status: 200, body: { ok: true } });
      }
      await page.locator(".toast", { hasText: "From your phone: in Build" }).waitFor();
      await c.landed(page);
      assert.deepEqual(errors, [], loss.name + " " + answered + " " + c.kind);
      await page.close();
    }
  }
});

test("a Cancel that did not reach the computer is sent again, so the phone stops offering the ask", async () => {
  await phone("GET", "/hub/outbox?wait=0&caps=input");
  const { page, errors } = await deskWithBuildBox();
  // The first cancel never leaves: the network is cut.
  let cut = true;
  await page.route("**/api/apps/phone_input", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (!cut || body.op !== "cancel") return route.fallback();
    cut = false;
    await route.abort("internetdisconnected");
  });
  await page.locator("#build-phone").click();
  await page.locator("dialog.phone-menu button", { hasText: "🎤 Say it" }).click();
  await page.locator("dialog.phone-sheet").waitFor();
  const item = await nextItem("input");
  const again = page.waitForResponse((r) => r.url().endsWith("/api/apps/phone_input") && JSON.parse(r.request().postData()).op === "cancel");
  await page.locator("dialog.phone-sheet button", { hasText: "Cancel" }).click();
  await page.locator("dialog.phone-sheet").waitFor({ state: "detached" });
  await again;
  const { body: look } = await phone("GET", "/hub/outbox?wait=0");
  assert.deepEqual(look.items.filter((i) => i.kind === "input"), []);
  const late = await phone("POST", "/hub/input", { id: item.id, items: [{ kind: "text", text: "late" }] });
  assert.equal(late.status, 404);
  assert.equal(late.body.error.message, "the computer no longer asks for this");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a hidden page polls for arrivals without waiting on the computer", async () => {
  await phone("GET", "/hub/outbox?wait=0");
  const { page } = await deskWithBuildBox();
  // The poll running now waits on the computer; once the page is hidden,
  // an arrival ends it and the next polls do not wait.
  await page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  const polls = [];
  page.on("request", (r) => {
    if (!r.url().endsWith("/api/apps/phone_input")) return;
    const body = JSON.parse(r.postData() || "{}");
    if (body.op === "arrivals") polls.push(body);
  });
  const next = page.waitForRequest((r) => r.url().endsWith("/api/apps/phone_input") && JSON.parse(r.postData()).op === "arrivals");
  await phone("POST", "/hub/input", { target: "tray", items: [{ kind: "text", text: "ping" }] });
  const request = await next;
  assert.equal(JSON.parse(request.postData()).wait, 0);
  await page.locator("button.phone-tray", { hasText: "(1)" }).waitFor();
  assert.ok(polls.every((p) => p.wait === 0), JSON.stringify(polls));
  await page.close();
});

test("the Phone view lists the phone's apps and brings one here", async () => {
  await phone("GET", "/hub/outbox?wait=0");
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#phone");
  await page.locator("button", { hasText: "See the phone's apps" }).click();

  const peek = await nextItem("peek");
  const full = await phone("GET", "/hub/outbox/item?kind=peek&id=" + peek.id);
  assert.equal(full.body.op, "apps");
  const listed = await phone("POST", "/hub/peek", { id: peek.id, apps: [{ id: "shopping", name: "Shopping", icon: "🛒" }] });
  assert.deepEqual(listed, { status: 200, body: { ok: true } });
  const row = page.locator(".phone-apps li", { hasText: "🛒 Shopping" });
  await row.waitFor();
  await keepScreenshot(page, "phone-apps");
  await row.locator("button", { hasText: "Bring here" }).click();

  const ask = await nextItem("peek");
  assert.equal((await phone("GET", "/hub/outbox/item?kind=peek&id=" + ask.id)).body.app, "shopping");
  const files = {
    "plugin.json": JSON.stringify({ name: "Shopping", icon: "🛒", entry: "index.html", inbox: { k: 1 } }),
    "index.html": "<!doctype html><title>Shopping</title><h1>Shopping list</h1>",
    "data/kv.json": "{}",
  };
  await phone("POST", "/hub/peek", { id: ask.id, bundle: { id: "shopping", files } });
  await page.waitForURL(/#app\/shopping$/);
  await page.frameLocator("iframe.app-frame").locator("h1", { hasText: "Shopping list" }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("an app asks the phone for a picture and for words through its bridge", async () => {
  await phone("GET", "/hub/outbox?wait=0&caps=input");
  const dir = path.join(program.appsDir, "receipts");
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, "plugin.json"), JSON.stringify({ name: "Receipts", entry: "index.html" }));
  await writeFile(path.join(dir, "index.html"), "<!doctype html><title>Receipts</title><h1>Receipts</h1>");
  const page = await browser.context.newPage();
  await page.goto(`http://receipts.localhost:${program.deskPort}/app/receipts/`);
  await page.waitForFunction(() => window.ostrel !== undefined);

  const photo = page.evaluate(() => ostrel.phonePhoto({ title: "The receipt, please" }));
  const asked = await nextItem("photo");
  assert.equal(asked.name, "Receipts");
  assert.equal(asked.title, "The receipt, please");
  await phone("POST", "/hub/photo", { id: asked.id, photos: [{ mime: "image/jpeg", data: PNG }] });
  assert.deepEqual(await photo, { ok: true, photos: ["data:image/png;base64," + PNG] });

  const words = page.evaluate(() => ostrel.fromPhone({ kinds: ["text"], title: "What did it cost?" }));
  const input = await nextItem("input");
  assert.deepEqual(input.kinds, ["text"]);
  await phone("POST", "/hub/input", { id: input.id, items: [{ kind: "text", text: " 12.50 " }] });
  const got = await words;
  assert.equal(got.ok, true);
  assert.equal(got.text, "12.50");
  await page.close();
});

// The next bridge call `op` of the app page's (of the bridge's `fromPhone`
// or `phonePhoto`), done on the program, whose
// answer is then lost on the way back. Node does not find *.localhost as
// the browser does: the call goes to the desk port with the page's headers.
async function loseAppAnswer(page, app, op) {
  let settle;
  const lost = new Promise((resolve) => (settle = resolve));
  let done = false;
  await page.route(new RegExp(`/bridge/${app}/(fromPhone|phonePhoto)$`), async (route) => {
    const r = route.request();
    const body = r.postData() || "";
    if (done || JSON.parse(body).op !== op) return route.fallback();
    done = true;
    const headers = { ...(await r.allHeaders()), host: new URL(r.url()).host };
    // The status of the answer lost: one refused would prove nothing.
    const status = await new Promise((resolve) => {
      const q = http.request({ host: "127.0.0.1", port: program.deskPort, method: "POST", path: new URL(r.url()).pathname, headers },
        (res) => res.resume().on("end", () => resolve(res.statusCode)));
      q.on("error", (e) => resolve(String(e)));
      q.end(body);
    });
    await route.abort("connectionreset");
    settle(status);
  });
  return { lost };
}

test("an app's row of barcodes and its listen keep what a lost answer held, once", async () => {
  await phone("GET", "/hub/outbox?wait=0&caps=input");
  const dir = path.join(program.appsDir, "shelf");
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, "plugin.json"),
    JSON.stringify({ name: "Shelf", entry: "index.html", phone_input_kinds: ["barcode"] }));
  await writeFile(path.join(dir, "index.html"), "<!doctype html><title>Shelf</title><h1>Shelf</h1>");
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`http://shelf.localhost:${program.deskPort}/app/shelf/`);
  await page.waitForFunction(() => window.ostrel !== undefined);
  const code = (value) => ({ kind: "barcode", format: "qr_code", value });

  // The wait that the first two codes answered loses its answer.
  const { lost } = await loseAppAnswer(page, "shelf", "wait");
  const row = page.evaluate(() => {
    window.each = [];
    return ostrel.fromPhone({ kinds: ["barcode"], many: true, title: "Scan the shelf", onItem: (i) => window.each.push(i.value) });
  });
  const asked = await nextItem("input");
  assert.equal(asked.many, true);
  assert.equal((await phone("POST", "/hub/input", { id: asked.id, items: [code("A"), code("B")] })).status, 200);
  assert.equal(await lost, 200);
  await page.waitForFunction(() => window.each.length === 2);
  assert.equal((await phone("POST", "/hub/input", { id: asked.id, items: [code("C")], done: true })).status, 200);
  const got = await row;
  assert.deepEqual(got.items.map((i) => i.value), ["A", "B", "C"]);
  assert.deepEqual(await page.evaluate(() => window.each), ["A", "B", "C"]);

  // The listen that took the first sending loses its answer.
  const heard = await loseAppAnswer(page, "shelf", "listen");
  await page.evaluate(() => {
    window.heard = [];
    window.stopListening = ostrel.fromPhoneListen((i) => window.heard.push(i.value));
  });
  for (;;) {
    const { body } = await phone("GET", "/hub/input/targets");
    if (body.targets.some((t) => t.target === "app:shelf")) break;
  }
  assert.equal((await phone("POST", "/hub/input", { target: "app:shelf", items: [code("X")] })).body.to, "app:shelf");
  assert.equal(await heard.lost, 200);
  await page.waitForFunction(() => window.heard.length === 1);
  assert.equal((await phone("POST", "/hub/input", { target: "app:shelf", items: [code("Y")] })).body.to, "app:shelf");
  await page.waitForFunction(() => window.heard.length === 2);
  assert.deepEqual(await page.evaluate(() => window.heard), ["X", "Y"]);
  await page.evaluate(() => window.stopListening());
  assert.deepEqual(errors, []);
  await page.close();
});

test("an app's picture whose wait answer was lost still comes", async () => {
  await phone("GET", "/hub/outbox?wait=0");
  const dir = path.join(program.appsDir, "snap");
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, "plugin.json"), JSON.stringify({ name: "Snap", entry: "index.html" }));
  await writeFile(path.join(dir, "index.html"), "<!doctype html><title>Snap</title><h1>Snap</h1>");
  const page = await browser.context.newPage();
  await page.goto(`http://snap.localhost:${program.deskPort}/app/snap/`);
  await page.waitForFunction(() => window.ostrel !== undefined);
  const { lost } = await loseAppAnswer(page, "snap", "wait");
  const photo = page.evaluate(() => ostrel.phonePhoto({ title: "The receipt, please" }));
  const asked = await nextItem("photo");
  await phone("POST", "/hub/photo", { id: asked.id, photos: [{ mime: "image/png", data: PNG }] });
  assert.equal(await lost, 200);
  assert.deepEqual(await photo, { ok: true, photos: ["data:image/png;base64," + PNG] });
  await page.close();
});

// The phone's apps listed again while a Bring waits on the phone: the row
// drawn anew does not offer Bring a second time, and the Bring still opens
// the copy once the phone answers.
test("a Bring on its way while the phone's apps are listed again is not offered twice", async () => {
  await phone("GET", "/hub/outbox?wait=0");
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const brings = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/apps/phone_apps") && JSON.parse(r.postData() || "{}").op === "bring") brings.push(r);
  });
  const apps = [{ id: "garden", name: "Garden", icon: "🌱" }];
  const listed = async (seen = "") => {
    for (;;) {
      const { body } = await phone("GET", "/hub/outbox?wait=25");
      const item = body.items.find((i) => i.kind === "peek" && i.id !== seen);
      if (item) return item;
    }
  };
  await page.goto(program.deskURL + "#phone");
  const look = page.locator("button", { hasText: "See the phone's apps" });
  await look.click();
  await phone("POST", "/hub/peek", { id: (await listed()).id, apps });
  const row = page.locator(".phone-apps li", { hasText: "🌱 Garden" });
  await row.locator("button", { hasText: "Bring here" }).click();
  const ask = await nextItem("peek");
  assert.equal((await phone("GET", "/hub/outbox/item?kind=peek&id=" + ask.id)).body.app, "garden");
  await look.click();
  await phone("POST", "/hub/peek", { id: (await listed(ask.id)).id, apps });
  await row.waitFor();
  assert.equal(await row.locator("button:not([disabled])", { hasText: "Bring here" }).count(), 0,
    "the row listed again offered Bring while its Bring was on its way");
  const files = {
    "plugin.json": JSON.stringify({ name: "Garden", icon: "🌱", entry: "index.html" }),
    "index.html": "<!doctype html><title>Garden</title><h1>Garden beds</h1>",
  };
  await phone("POST", "/hub/peek", { id: ask.id, bundle: { id: "garden", files } });
  await page.waitForURL(/#app\/garden$/);
  await page.frameLocator('iframe.app-frame[data-app="garden"]').locator("h1", { hasText: "Garden beds" }).waitFor();
  assert.equal(brings.length, 1);
  assert.deepEqual(errors, []);
  await page.close();
});

// An app brought from the phone keeps knowing where it came from after its
// link changed here: the phone's list offers to open it under its new link,
// and bringing it again updates it there instead of making a second copy.
test("a brought app whose link changed is still the phone app's copy", async () => {
  await phone("GET", "/hub/outbox?wait=0");
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#phone");
  const look = page.locator("button", { hasText: "See the phone's apps" });
  const apps = [{ id: "pantry", name: "Pantry", icon: "🥫" }];
  const row = page.locator(".phone-apps li", { hasText: "🥫 Pantry" });
  const files = (title) => ({
    "plugin.json": JSON.stringify({ name: "Pantry", icon: "🥫", entry: "index.html" }),
    "index.html": `<!doctype html><title>Pantry</title><h1>${title}</h1>`,
  });
  const bring = async (title) => {
    await row.locator("button", { hasText: /^Bring/ }).click();
    const ask = await nextItem("peek");
    await phone("POST", "/hub/peek", { id: ask.id, bundle: { id: "pantry", files: files(title) } });
  };
  await look.click();
  await phone("POST", "/hub/peek", { id: (await nextItem("peek")).id, apps });
  await bring("Shelves");
  await page.waitForURL(/#app\/pantry$/);

  const moved = await deskOp(program, "rename", { id: "pantry", newId: "larder", check: false });
  assert.equal(moved.ok, true, JSON.stringify(moved));
  await page.goto(program.deskURL + "#phone");
  await look.click();
  await phone("POST", "/hub/peek", { id: (await nextItem("peek")).id, apps });
  await row.locator("button", { hasText: "Open" }).waitFor();
  await bring("Shelves and jars");
  await page.waitForURL(/#app\/larder$/);
  await page.frameLocator('iframe.app-frame[data-app="larder"]').locator("h1", { hasText: "Shelves and jars" }).waitFor();
  const listed = (await (await fetch(program.deskURL.replace(/\/desk\/$/, "") + "/api/plugins")).json()).plugins;
  assert.deepEqual(listed.filter((a) => a.name === "Pantry").map((a) => a.id), ["larder"]);
  assert.deepEqual(errors, []);
  await page.close();
});
