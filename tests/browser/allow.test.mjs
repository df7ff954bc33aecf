// Cross-app reads in Debian's chromium against the real program: an app
// that is not the person's own reads another app's data through
// ostrel.apps.read, the Allow page opens, the person answers there, and the
// next read follows that answer; no other origin can read the page's
// question or answer it. Screenshots are kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { request, startProgram } from "./support/program.mjs";

const page = (title) => `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${title}</title></head>
<body><h1>${title}</h1></body></html>
`;

const EXPIRED = { ok: false, error: "this question has expired: open the app again" };

let program;
let browser;

const desk = () => `http://127.0.0.1:${program.deskPort}`;
const appURL = (id) => `http://${id}.localhost:${program.deskPort}/app/${id}/`;
const readsFile = () => path.join(program.dir, "data", "reads.json");

async function reads() {
  try {
    return JSON.parse(await readFile(readsFile(), "utf8"));
  } catch {
    return {};
  }
}

// An app from the phone's folder: not the person's own, so it must ask.
async function addPhoneApp(id, manifest) {
  const dir = path.join(program.dir, "data", "plugins", "plugins", id);
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, "plugin.json"), JSON.stringify(manifest));
  await writeFile(path.join(dir, "index.html"), page(id));
}

// The saved data of one of the person's apps.
async function addData(id, kv) {
  const dir = path.join(program.appsDir, id, "data");
  await mkdir(dir, { recursive: true });
  await writeFile(path.join(dir, "kv.json"), JSON.stringify(kv));
}

// A page of the app, once its bridge script is there.
async function openApp(id) {
  const p = await browser.context.newPage();
  await p.goto(appURL(id));
  await p.waitForFunction(() => window.ostrel !== undefined);
  return p;
}

// The token the Allow page carries, as the page's own script has it.
const tokenIn = (html) => (/var token = "([A-Za-z0-9_-]+)"/.exec(html) || [])[1];

// Posts an answer from the desk's own origin, as the Allow page does.
async function answerFromDesk(token, yes) {
  const p = await browser.context.newPage();
  await p.goto(desk() + "/desk/");
  const answer = await p.evaluate(async ({ token, yes }) => {
    const r = await fetch("/api/allow", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ token, yes }),
    });
    return { status: r.status, body: await r.json() };
  }, { token, yes });
  await p.close();
  return answer;
}

before(async () => {
  program = await startProgram({
    apps: {
      notes: {
        "plugin.json": JSON.stringify({ name: "Notes", icon: "📝" }),
        "index.html": page("Notes"),
      },
      tasks: { "plugin.json": JSON.stringify({ name: "Tasks" }), "index.html": page("Tasks") },
      diary: { "plugin.json": JSON.stringify({ name: "Diary" }), "index.html": page("Diary") },
      mine: { "plugin.json": "{}", "index.html": page("Mine") },
    },
  });
  await addData("notes", { a: JSON.stringify({ x: 1 }), b: "2" });
  await addData("tasks", { open: "3" });
  await addData("diary", { entry: JSON.stringify("private") });
  await addPhoneApp("reader", {
    name: "Board",
    icon: "📋",
    permissions: ["read-apps"],
    reads: ["notes", "tasks", "diary"],
  });
  const allow = await request(program.deskPort, "/allow?c=reader&t=notes");
  // The Allow page and the bridge's appsRead are built: a refusal here is a
  // regression, not a build without them.
  assert.equal(allow.status, 200, `the Allow page answered ${allow.status}: ${allow.body.trim()}`);
  browser = await launchBrowser();
  const p = await openApp("reader");
  const probe = await p.evaluate(async () => {
    const r = await fetch("/bridge/reader/appsRead", { method: "POST", body: JSON.stringify({ id: "notes" }) });
    return r.json();
  });
  await p.close();
  assert.ok(probe.ok, `the bridge's appsRead failed: ${probe.error}`);
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
});

describe("the Allow page", () => {
  test("asks in the person's words, Don't allow first", async () => {
    const p = await browser.context.newPage();
    const answer = await p.goto(desk() + "/allow?c=reader&t=notes");
    assert.equal(answer.headers()["x-frame-options"], "DENY");
    assert.equal(await p.title(), "Vellumark Tessary");
    await keepScreenshot(p, "allow-page");
    const text = await p.locator("body").innerText();
    assert.match(text, /📋 Board wants to read what you saved in 📝 Notes\./);
    assert.match(text, /It stays on this computer\./);
    assert.deepEqual(await p.locator("button").evaluateAll((bs) => bs.map((b) => [b.id, b.textContent])), [
      ["n", "Don’t allow"],
      ["y", "Allow"],
    ]);
    const [no, yes] = await Promise.all([p.locator("#n").boundingBox(), p.locator("#y").boundingBox()]);
    assert.ok(Math.abs(no.width - yes.width) < 1, "the buttons are of equal width");
    await p.close();
  });

  test("an answer spends the question: the same token again has expired", async () => {
    const p = await browser.context.newPage();
    // A page with history cannot close itself, so its last words stay.
    await p.goto(desk() + "/desk/");
    await p.goto(desk() + "/allow?c=reader&t=tasks");
    const token = tokenIn(await p.content());
    assert.ok(token, "the page carries its question's token");
    await p.locator("#n").click();
    await p.locator("body", { hasText: "✓ Done. You can close this tab." }).waitFor();
    assert.equal(await p.locator("button").count(), 0);
    await p.close();
    assert.deepEqual((await reads()).reader, { tasks: false });
    assert.deepEqual(await answerFromDesk(token, true), { status: 403, body: EXPIRED });
    assert.deepEqual((await reads()).reader, { tasks: false }, "the reused token changed nothing");
  });
});

describe("ostrel.apps.read", () => {
  test("asks through the Allow page, and allowing lets the read through", async () => {
    const app = await openApp("reader");
    const before = await app.evaluate(() =>
      fetch("/bridge/reader/appsRead", { method: "POST", body: JSON.stringify({ id: "notes" }) }).then((r) => r.json()),
    );
    assert.deepEqual(before, { ok: true, value: { need: "allow", url: "/allow?c=reader&t=notes" } });

    const popup = app.waitForEvent("popup");
    const read = app.evaluate(() => ostrel.apps.read("notes"));
    const allow = await popup;
    await allow.waitForLoadState();
    assert.equal(allow.url(), desk() + "/allow?c=reader&t=notes");
    await keepScreenshot(allow, "allow-popup");
    const closed = allow.waitForEvent("close");
    await allow.locator("#y").click();
    await closed; // the page closes the window it was opened in
    assert.deepEqual(await read, { a: { x: 1 }, b: 2 });
    assert.deepEqual((await reads()).reader.notes, true);

    // The next read goes straight through, with no window.
    let opened = false;
    app.on("popup", () => (opened = true));
    assert.deepEqual(await app.evaluate(() => ostrel.apps.read("notes", ["b"])), { b: 2 });
    assert.equal(opened, false);
    await app.close();
  });

  // An app that reads two apps at once: each question has a window of its
  // own, so neither read is given up as unanswered while the person answers
  // the other.
  test("two reads of two apps at once ask both questions", async () => {
    await addPhoneApp("wall", { name: "Wall", permissions: ["read-apps"], reads: ["notes", "tasks"] });
    const app = await openApp("wall");
    const popups = [];
    app.on("popup", (p) => popups.push(p));
    const both = app.evaluate(() => Promise.all([ostrel.apps.read("notes"), ostrel.apps.read("tasks")]));
    for (const end = Date.now() + 30000; popups.length < 2 && Date.now() < end;) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(popups.length, 2, "one window for each question");
    const asked = [];
    for (const allow of popups) {
      await allow.waitForLoadState();
      asked.push(allow.url());
      const closed = allow.waitForEvent("close");
      await allow.locator("#y").click();
      await closed;
    }
    assert.deepEqual(asked.sort(), [desk() + "/allow?c=wall&t=notes", desk() + "/allow?c=wall&t=tasks"]);
    assert.deepEqual(await both, [{ a: { x: 1 }, b: 2 }, { open: 3 }]);
    assert.deepEqual((await reads()).wall, { notes: true, tasks: true });
    await app.close();
  });

  test("the person's own apps read without asking", async () => {
    const app = await openApp("mine");
    let opened = false;
    app.on("popup", () => (opened = true));
    assert.deepEqual(await app.evaluate(() => ostrel.apps.read("diary")), { entry: "private" });
    assert.equal(opened, false);
    await app.close();
  });
});

describe("no other origin answers for the person", () => {
  test("an app can neither read the question nor answer it", async () => {
    const app = await openApp("reader");
    const allowURL = desk() + "/allow?c=reader&t=diary";
    const tried = await app.evaluate(async (allowURL) => {
      const out = {};
      try {
        await (await fetch(allowURL)).text();
        out.read = "read the page";
      } catch (e) {
        out.read = "refused";
      }
      return out;
    }, allowURL);
    assert.equal(tried.read, "refused", "the page's token stays out of the app's reach");

    // Nor can it show the page inside itself to have it clicked.
    await app.evaluate((allowURL) => {
      const f = document.createElement("iframe");
      f.src = allowURL;
      document.body.append(f);
      return new Promise((resolve) => { f.onload = resolve; setTimeout(resolve, 3000); });
    }, allowURL);
    for (const f of app.frames()) {
      if (f === app.mainFrame()) continue;
      assert.equal(await f.locator("#y").count(), 0, "the Allow page never shows in a frame");
    }

    // Even holding a real token (taken here behind the app's back), an
    // answer from the app's origin is refused and spends nothing.
    const token = tokenIn((await request(program.deskPort, "/allow?c=reader&t=diary")).body);
    const posted = await app.evaluate(async ({ desk, token }) => {
      const body = JSON.stringify({ token, yes: true });
      const out = {};
      for (const [name, url] of [["desk", desk + "/api/allow"], ["own origin", "/api/allow"]]) {
        try {
          const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body });
          out[name] = r.status;
        } catch {
          out[name] = "refused";
        }
      }
      // A form needs no CORS: the server itself must refuse it.
      await fetch(desk + "/api/allow", { method: "POST", mode: "no-cors", body });
      return out;
    }, { desk: desk(), token });
    assert.notEqual(posted.desk, 200);
    assert.notEqual(posted["own origin"], 200);
    assert.equal((await reads()).reader?.diary, undefined, "nothing was allowed");
    const v = await app.evaluate(() =>
      fetch("/bridge/reader/appsRead", { method: "POST", body: JSON.stringify({ id: "diary" }) }).then((r) => r.json()),
    );
    assert.equal(v.value?.need, "allow");
    await app.close();

    // The question is still the person's to answer.
    assert.deepEqual(await answerFromDesk(token, false), { status: 200, body: { ok: true } });
    assert.equal((await reads()).reader.diary, false);
  });
});
