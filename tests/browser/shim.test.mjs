// The bridge client script in app pages, in Debian's chromium against the
// real program: the key-value data and the pages that save nothing, calls
// that need the desk, the AI's pictures, the desk's messages (and those it
// must ignore), view-only and team pages, the sheets, shared rooms and the
// recorder fallback. Screenshots are kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile, access } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { gate } from "./support/gate.mjs";
import { countActs, doubleClickActsOnce, pressAcrossRedraw } from "./support/hurried.mjs";
import { deskOp, request, startProgram } from "./support/program.mjs";
import { startRooms } from "./support/rooms.mjs";

const page = (title, body, before = "") => `<!doctype html>
<html lang="en">${before}<head><meta charset="utf-8"><title>${title}</title>
<style>body { font: 16px/1.5 system-ui, sans-serif; margin: 32px; } li { margin: 4px 0; }</style>
</head><body>${body}</body></html>
`;

const NOTES = page(
  "Notes",
  `<h1 id="title">Notes</h1>
<p class="lead">Keep what matters.</p>
<label for="name">Name</label> <input id="name" name="name" placeholder="Your name" value="Ada">
<input id="secret" type="password" value="hunter2">
<select id="pick"><option>One</option><option selected>Two</option></select>
<ul id="list"><li class="row">Milk</li><li class="row">Bread</li><li class="row">Eggs</li></ul>
<p id="size" style="font-size:16px">Sixteen</p>
<button id="save" type="button">Save changes</button>
<a id="out" href="https://example.com/docs">Docs</a>
<a id="top" href="/app/notes/more.html" target="_top">More</a>
<div id="svc"></div>`,
);

const VERSION = "20250101-120000";

let program;
let browser;
let rooms;
const shimErrors = [];

const origin = (id) => `http://${id}.localhost:${program.deskPort}`;
const appURL = (id, rest = "") => `${origin(id)}/app/${id}/${rest}`;

async function newPage() {
  const p = await browser.context.newPage();
  p.on("pageerror", (e) => {
    if (String(e.stack).includes("ostrel-shim.js") || String(e.stack).includes("/desk/")) shimErrors.push(e.stack);
  });
  return p;
}

// The app framed in the desk, once the desk has greeted it.
async function openInDesk(p, id, query = "") {
  await p.goto(program.deskURL + query + "#app/" + id);
  const el = p.locator(`iframe.app-frame.shown[data-app="${id}"]`);
  await el.waitFor({ state: "attached" });
  const frame = await (await el.elementHandle()).contentFrame();
  await frame.waitForURL((u) => u.origin === origin(id));
  await frame.waitForFunction(() => window.ostrel !== undefined);
  return frame;
}

// Waits in the desk page for the app's next message of `kind` with that rid.
async function listen(p, id, kind, rid) {
  await p.evaluate(
    ({ id, kind, rid }) => {
      const frame = document.querySelector(`iframe[data-app="${id}"]`);
      window.heard = window.heard || {};
      const key = kind + ":" + rid;
      window.heard[key] = new Promise((resolve) => {
        const on = (e) => {
          if (e.source !== frame.contentWindow || !e.data || e.data.ostrel !== kind) return;
          if (rid !== null && e.data.data && e.data.data.rid !== rid) return;
          removeEventListener("message", on);
          resolve(e.data.data);
        };
        addEventListener("message", on);
      });
    },
    { id, kind, rid },
  );
  return () => p.evaluate((key) => window.heard[key], kind + ":" + rid);
}

// Posts a desk message to the app's frame from the desk page.
function post(p, id, msg) {
  return p.evaluate(
    ({ id, msg, port }) =>
      document.querySelector(`iframe[data-app="${id}"]`).contentWindow.postMessage(msg, `http://${id}.localhost:${port}`),
    { id, msg, port: program.deskPort },
  );
}

// Posts a desk message and waits for the app's answer of `kind` (with the
// message's rid unless `anyRid`).
async function deskAsk(p, id, msg, kind, anyRid = false) {
  const answer = await listen(p, id, kind, anyRid ? null : msg.rid);
  await post(p, id, msg);
  return answer();
}

function jpegSize(bytes) {
  for (let i = 2; i < bytes.length - 9; ) {
    if (bytes[i] !== 0xff) return null;
    const marker = bytes[i + 1];
    const len = (bytes[i + 2] << 8) | bytes[i + 3];
    if (marker === 0xc0 || marker === 0xc2) {
      return { height: (bytes[i + 5] << 8) | bytes[i + 6], width: (bytes[i + 7] << 8) | bytes[i + 8] };
    }
    i += 2 + len;
  }
  return null;
}

const exists = (f) => access(f).then(() => true, () => false);

// The Gallery's index as `index` gives it, and installs the desk refuses:
// the installs asked, in order.
async function galleryStandIn(p, index) {
  await p.route("https://vellumark.com/desk/market/index.json", (route) =>
    route.fulfill({ contentType: "application/json", body: JSON.stringify(index), headers: { "access-control-allow-origin": "*" } }),
  );
  const installs = [];
  await p.route("**/api/install", async (route) => {
    installs.push(route.request().postDataJSON());
    await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "not in this test" }) });
  });
  return installs;
}


// A list that stand-in routes fill, with a wait for what the test expects.
function collector() {
  const list = [];
  const waits = [];
  return {
    list,
    push(x) {
      list.push(x);
      for (const w of [...waits]) if (w.pred(list)) waits.splice(waits.indexOf(w), 1) && w.resolve();
    },
    until(pred) {
      if (pred(list)) return Promise.resolve();
      return new Promise((resolve) => waits.push({ pred, resolve }));
    },
  };
}

const narrowPage = (align) =>
  `<!doctype html><html${align}><head><title>Narrow</title></head><body style="margin:0">` +
  '<main id="m" style="max-width:420px"><h1>Narrow</h1><p>Short lines.</p></main></body></html>';

describe("the bridge client script", { timeout: 180000 }, () => {
  before(async () => {
    program = await startProgram({
      apps: {
        notes: {
          "plugin.json": JSON.stringify({ name: "Notes", permissions: ["ai", "microphone", "reminders"] }),
          "index.html": NOTES,
        },
        viewer: {
          "plugin.json": JSON.stringify({ name: "Board" }),
          "index.html": page("Board", "<h1>Board</h1>", '<script>window.OSTREL_VIEW = { id: "viewer" };</script>'),
        },
        crew: {
          "plugin.json": JSON.stringify({ name: "Crew" }),
          "index.html": page("Crew", "<h1>Crew</h1>", "<script>window.OSTREL_TEAM = { shared: false, python: null };</script>"),
        },
        hosted: {
          "plugin.json": JSON.stringify({ name: "Hosted" }),
          "index.html": page("Hosted", "<h1>Hosted</h1>", '<script>window.OSTREL_TEAM = { shared: true, python: "shared", py: ["main.py"] };</script>'),
        },
        sandy: {
          "plugin.json": JSON.stringify({ name: "Sandy" }),
          "index.html": page("Sandy", "<h1>Sandy</h1>", '<script>window.OSTREL_TEAM = { shared: false, python: "sandboxed", py: ["main.py"] };</script>'),
        },
        quiet: {
          "plugin.json": JSON.stringify({ name: "Quiet" }),
          "index.html": page("Quiet", "<h1>Quiet</h1>"),
          "boom.js": "// thrown at load\nthrow new Error(\"oops\");\n",
          "narrow.html": narrowPage(""),
          "start.html": narrowPage(' data-tessary-align="start"'),
        },
      },
    });
    // One kept version of Notes, as the app history keeps it.
    const kept = path.join(program.dir, "data", "desk-apps-history", "notes", VERSION);
    await mkdir(kept, { recursive: true });
    await writeFile(path.join(kept, "index.html"), NOTES);
    await writeFile(path.join(kept, "plugin.json"), JSON.stringify({ name: "Notes" }));
    browser = await launchBrowser();
    rooms = await startRooms();
  });

  after(async () => {
    if (browser) await browser.close();
    if (rooms) await rooms.stop();
    if (program) await program.stop();
    assert.deepEqual(shimErrors, [], "the shim or the desk threw");
  });

  test("kv data goes through the bridge into the app's kv.json", async () => {
    const p = await newPage();
    await p.goto(appURL("notes"));
    const got = await p.evaluate(async () => {
      await ostrel.kv.set("a", "1");
      ostrel.kv.setJSON("list", [1, 2]);
      return { a: await ostrel.kv.get("a"), keys: ostrel.kv.keys(), list: ostrel.kv.getJSON("list", null), none: ostrel.kv.get("nope") };
    });
    assert.deepEqual(got, { a: "1", keys: ["a", "list"], list: [1, 2], none: null });
    const stored = JSON.parse(await readFile(path.join(program.appsDir, "notes", "data", "kv.json"), "utf8"));
    assert.equal(stored.a, "1");
    assert.equal(await p.evaluate(() => document.documentElement.getAttribute("data-corvane-theme")), "light");
    await p.close();
  });

  test("a kept version keeps its changes in the page and sends none", async () => {
    const kvFile = path.join(program.appsDir, "notes", "data", "kv.json");
    const p = await newPage();
    await p.goto(appURL("notes"));
    await p.evaluate(() => ostrel.kv.set("a", "1"));
    const before = await readFile(kvFile, "utf8");
    const sent = [];
    p.on("request", (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith("/bridge/")) sent.push(u.pathname.split("/").pop());
    });
    await p.goto(appURL("notes", "~was/" + VERSION + "/"));
    assert.equal(await p.locator("h1").textContent(), "Notes");
    const got = await p.evaluate(async () => {
      const was = ostrel.kv.get("a");
      await ostrel.kv.set("a", "2");
      ostrel.kv.set("b", "3");
      return {
        was,
        now: await ostrel.kv.get("a"),
        keys: ostrel.kv.keys(),
        wrote: ostrel.files.write("made.txt", "x"),
        reply: await ostrel.reply({ hi: 1 }),
      };
    });
    assert.deepEqual(got, { was: "1", now: "2", keys: ["a", "b", "list"], wrote: true, reply: null });
    assert.equal(await readFile(kvFile, "utf8"), before, "kv.json unchanged");
    assert.ok(!(await exists(path.join(program.appsDir, "notes", "made.txt"))));
    assert.ok(!sent.includes("kvSet") && !sent.includes("writeFile") && !sent.includes("reply"), sent.join());
    await p.close();
  });

  test("a call that needs the desk is refused outside it and reaches the desk inside it", async () => {
    const p = await newPage();
    await p.goto(appURL("notes"));
    const refused = await p.evaluate(() => ostrel.build("Make it blue").then(() => "resolved", (e) => e.message));
    assert.equal(refused, "open this app in Tessary to use build.start");

    const frame = await openInDesk(p, "notes");
    const built = await frame.evaluate(() => ostrel.build("Make it blue " + "x".repeat(2100)));
    assert.deepEqual(built, { ok: true });
    const panel = p.locator("#build-panel");
    await panel.waitFor();
    assert.equal((await p.locator("#build-prompt").inputValue()).length, 2000);
    assert.ok((await p.locator("#build-prompt").inputValue()).startsWith("Make it blue"));
    await keepScreenshot(p, "shim-desk-build");
    await p.locator("#build-close").click();

    // An ask the desk does not know, straight from the page.
    const unknown = await frame.evaluate(
      () =>
        new Promise((resolve) => {
          addEventListener("message", (e) => {
            if (e.data && e.data.desk === "answer" && e.data.rid === 991) resolve(e.data);
          });
          parent.postMessage({ ostrel: "ask", plugin: "notes", data: { rid: 991, kind: "bogus", data: {} } }, "*");
        }),
    );
    assert.deepEqual(unknown, { desk: "answer", rid: 991, error: "unknown ask bogus" });

    // Tells: a toast and a notification.
    await frame.evaluate(() => ostrel.toast("Saved it"));
    await p.locator(".toast", { hasText: "Saved it" }).waitFor();
    await frame.evaluate(() => ostrel.notify("Done", "All three"));
    await p.locator(".toast", { hasText: "Done · All three" }).waitFor();
    await p.close();
  });

  test("a reminder is kept once the person allows it in the desk", async () => {
    const p = await newPage();
    const sets = [];
    const allowed = [];
    await p.route("**/bridge/notes/remind", async (route) => {
      const body = route.request().postDataJSON();
      sets.push(body);
      const value = sets.length === 1 ? { needs_allow: true } : { ok: true, id: "water", next: 1 };
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
    });
    await p.route("**/api/apps/remind_allow", async (route) => {
      allowed.push(route.request().postDataJSON());
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true }) });
    });
    const frame = await openInDesk(p, "notes");
    const result = frame.evaluate(() => ostrel.remind.set({ id: "water", title: "Water the plants", daily: { hour: 8, minute: 5 } }));
    const question = p.locator("#ask-text");
    await question.filter({ hasText: "wants to remind you" }).waitFor();
    assert.equal(
      await question.textContent(),
      '"Notes" wants to remind you: Water the plants (every day at 08:05). Allow this app to set reminders on this computer?',
    );
    await keepScreenshot(p, "shim-desk-remind-allow");
    await p.locator('#ask button[value="yes"]').click();
    assert.deepEqual(await result, { ok: true, id: "water", next: 1 });
    assert.deepEqual(allowed, [{ id: "notes" }]);
    assert.equal(sets.length, 2);
    assert.deepEqual(sets[1], { op: "set", o: { id: "water", title: "Water the plants", daily: { hour: 8, minute: 5 } } });
    await p.close();
  });

  // An app that sets its reminders at once on its first start: the person
  // is asked once, and that one answer is the answer to every set.
  test("reminders set at once by a new app ask the person once", async () => {
    const p = await newPage();
    const allowed = [];
    await p.route("**/bridge/notes/remind", async (route) => {
      const { o } = route.request().postDataJSON();
      const value = allowed.length ? { ok: true, id: o.id, next: 1 } : { needs_allow: true };
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
    });
    await p.route("**/api/apps/remind_allow", async (route) => {
      allowed.push(route.request().postDataJSON());
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true }) });
    });
    const frame = await openInDesk(p, "notes");
    await p.evaluate(() => {
      window.remindAsks = 0;
      window.addEventListener("message", (e) => {
        if (e.data && e.data.ostrel === "ask" && e.data.data && e.data.data.kind === "remind.allow") {
          setTimeout(() => window.remindAsks++, 0);
        }
      });
    });
    const results = frame.evaluate(() => Promise.all(["water", "tea", "walk"].map((id, i) =>
      ostrel.remind.set({ id, title: "Reminder " + id, daily: { hour: 8 + i, minute: 0 } }))));
    const question = p.locator("#ask[open] #ask-text");
    await question.filter({ hasText: "wants to remind you" }).waitFor();
    // Every set's question has reached the desk before the person answers.
    await p.waitForFunction(() => window.remindAsks === 3);
    await p.locator('#ask[open] button[value="yes"]').click();
    const asked = p.waitForFunction(() => document.querySelector("#ask").open)
      .then(() => "asked again", () => "page closed");
    const got = await Promise.race([results, asked]);
    assert.deepEqual(got, ["water", "tea", "walk"].map((id) => ({ ok: true, id, next: 1 })));
    assert.deepEqual(allowed, [{ id: "notes" }]);
    assert.equal(await p.locator("#ask[open]").count(), 0);
    await p.close();
  });

  // Request numbers start again at 1 on every page: the answer to a question
  // the page asked before it reloaded is not the reloaded page's answer.
  test("an answer to a question asked before the app's page reloaded is not taken by the page after it", async () => {
    const p = await newPage();
    await p.route("**/bridge/notes/remind", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: { needs_allow: true } }) }),
    );
    const index = { apps: [{ id: "g-todo", kind: "local", plugin: "todo", name: "Todo", version: 1, bundle: { url: "https://vellumark.com/t.zip", sha256: "1".repeat(64) } }] };
    const installs = await galleryStandIn(p, index);
    const frame = await openInDesk(p, "notes");
    // The first page asks for reminders; the question stays up while the
    // page reloads.
    void frame.evaluate(() => { ostrel.remind.set({ id: "water", title: "Water the plants", at: Date.now() + 3600000 }); });
    const question = p.locator("#ask-text");
    await question.filter({ hasText: "wants to remind you" }).waitFor();
    const first = await frame.evaluate(() => performance.timeOrigin);
    await frame.evaluate(() => { setTimeout(() => location.reload(), 0); });
    await frame.waitForFunction((t) => window.ostrel !== undefined && performance.timeOrigin !== t, first);
    // The reloaded page asks its own first question, which waits its turn.
    await frame.evaluate(() => {
      window.installed = "waiting";
      ostrel.gallery.install("todo").then((v) => { window.installed = v; }, (e) => { window.installed = "error: " + e.message; });
    });
    await p.locator('#ask button[value="no"]').click();
    await question.filter({ hasText: "Install Todo from the Gallery?" }).waitFor();
    assert.equal(await frame.evaluate(() => window.installed), "waiting");
    await p.locator('#ask button[value="no"]').click();
    await frame.waitForFunction(() => window.installed !== "waiting");
    assert.deepEqual(await frame.evaluate(() => window.installed), { ok: false, cancelled: true });
    assert.deepEqual(installs, []);
    await p.close();
  });

  test("a daily reminder's skip sent again with its key after its answer was lost skips one day", async () => {
    assert.deepEqual(await deskOp(program, "remind_allow", { id: "notes" }), { ok: true });
    const p = await newPage();
    await p.goto(appURL("notes"));
    // Half a day away, so no occurrence passes while the test runs.
    const set = await p.evaluate(() => ostrel.remind.set({ id: "tea", title: "Tea", daily: { hour: (new Date().getHours() + 12) % 24 } }));
    assert.equal(set.ok, true, JSON.stringify(set));
    // The first skip reaches the program and its answer is lost on the way
    // back (the app's origin is no name the test's own requests can reach).
    const first = await p.evaluate(() => {
      const fetched = window.fetch;
      window.fetch = async (url, init) => {
        const r = await fetched(url, init);
        if (!/\/remind$/.test(String(url)) || JSON.parse(init.body).op !== "skip") return r;
        window.fetch = fetched;
        await r.text();
        throw new TypeError("Failed to fetch");
      };
      return ostrel.remind.skip("tea", "press-1");
    });
    assert.equal(first.ok, false, JSON.stringify(first));
    const again = await p.evaluate(() => ostrel.remind.skip("tea", "press-1"));
    assert.deepEqual(again, { ok: true, skipped: set.next, next: again.next });
    const listed = await p.evaluate(() => ostrel.remind.list());
    assert.equal(listed.items.find((r) => r.id === "tea").next, again.next);
    // Another press is another skip.
    const other = await p.evaluate(() => ostrel.remind.skip("tea", "press-2"));
    assert.equal(other.skipped, again.next, JSON.stringify(other));
    assert.equal((await p.evaluate(() => ostrel.remind.cancel("tea"))).removed, true);
    await p.close();
  });

  test("ostrel.ai sends at most four pictures, each a JPEG no longer than 1600 pixels", async () => {
    const p = await newPage();
    const bodies = [];
    await p.route("**/bridge/notes/ai", async (route) => {
      bodies.push(route.request().postDataJSON());
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, text: "six pictures seen" }) });
    });
    await p.goto(appURL("notes"));
    const answer = await p.evaluate(async () => {
      const canvas = (w, h, color) => {
        const c = document.createElement("canvas");
        c.width = w;
        c.height = h;
        const g = c.getContext("2d");
        g.fillStyle = color;
        g.fillRect(0, 0, w, h);
        return c;
      };
      const big = canvas(4000, 3000, "#c00");
      const small = canvas(300, 200, "#0c0");
      const blob = await new Promise((r) => small.toBlob(r, "image/png"));
      const images = [big, small.toDataURL("image/png"), blob, canvas(10, 10, "#00c"), canvas(20, 20, "#000"), canvas(30, 30, "#fff")];
      return ostrel.ai("What is in these?", "Be brief", { images });
    });
    assert.equal(answer, "six pictures seen");
    assert.equal(bodies.length, 1);
    const sent = bodies[0];
    assert.equal(sent.prompt, "What is in these?");
    assert.equal(sent.system, "Be brief");
    assert.equal(sent.images.length, 4);
    const sizes = sent.images.map((img) => {
      assert.equal(img.mime, "image/jpeg");
      return jpegSize(Buffer.from(img.data, "base64"));
    });
    assert.deepEqual(sizes, [
      { width: 1600, height: 1200 },
      { width: 300, height: 200 },
      { width: 300, height: 200 },
      { width: 10, height: 10 },
    ]);

    const failures = await p.evaluate(async () => {
      const msg = (pr) => pr.then(() => "resolved", (e) => e.message);
      const video = document.createElement("video");
      return [
        await msg(ostrel.ai("x", null, { images: [{}] })),
        await msg(ostrel.ai("x", null, { images: video })),
        await msg(ostrel.ai("x", null, { images: "data:image/png;base64,AAAA" })),
      ];
    });
    assert.deepEqual(failures, [
      "ostrel.ai: images must be a File, a data:image URL, an <img>, a <canvas> or a <video>",
      "ostrel.ai: a picture has no size (is the video playing?)",
      "ostrel.ai: could not read a picture",
    ]);
    assert.equal(bodies.length, 1, "nothing sent for a picture that failed");
    await p.close();
  });

  test("desk messages from another port are ignored, those from the desk's port are taken", async () => {
    // A stand-in parent page framing the app; it answers the app's one ask
    // after sending the desk messages, so their outcome is known once the
    // app tells "done".
    const host = (appSrc) => `<!doctype html><body><script>
      window.got = [];
      addEventListener("message", (e) => {
        const m = e.data || {};
        window.got.push(m.ostrel);
        if (m.ostrel === "ask") {
          const to = e.source;
          to.postMessage({ desk: "frame", shell: true, theme: "dark" }, "*");
          to.postMessage({ desk: "look", rid: 5 }, "*");
          to.postMessage({ desk: "answer", rid: m.data.rid, value: "answered" }, "*");
        }
      });
    </script><iframe id="app" src="${appSrc}" style="width:800px;height:500px"></iframe></body>`;
    const run = async (hostOrigin) => {
      const p = await newPage();
      await p.route(hostOrigin + "/host.html", (route) => route.fulfill({ contentType: "text/html", body: host(appURL("quiet", "?desk_theme=light")) }));
      // The app's pages may be framed only by the desk; the stand-in on
      // another port needs that rule lifted to be able to try at all.
      await p.route(appURL("quiet", "?desk_theme=light"), async (route) => {
        const r = await request(program.deskPort, "/app/quiet/?desk_theme=light", { host: "quiet.localhost:" + program.deskPort });
        await route.fulfill({ status: r.status, contentType: r.headers["content-type"], body: r.body });
      });
      await p.goto(hostOrigin + "/host.html");
      const frame = p.frameLocator("#app");
      await frame.locator("h1").waitFor();
      const app = p.frames().find((f) => f.url().startsWith(origin("quiet")));
      await app.waitForFunction(() => window.ostrel !== undefined);
      const answered = await app.evaluate(async () => {
        const v = await ostrel.gallery.list();
        ostrel.toast("end");
        return v;
      });
      await p.waitForFunction(() => window.got.includes("toast"));
      const got = await p.evaluate(() => window.got);
      const theme = await app.evaluate(() => document.documentElement.getAttribute("data-corvane-theme"));
      await p.close();
      return { answered, got, theme };
    };

    // Chromium keeps a frame of another site from its storage: the app
    // says so first, to whichever page frames it.
    const foreign = await run("http://localhost:" + program.hubPort);
    assert.equal(foreign.answered, "answered", "an answer is taken from any parent");
    assert.deepEqual(foreign.got, ["nostorage", "ask", "toast"], "no look answer");
    assert.equal(foreign.theme, "light", "no hello taken");

    const desk = await run("http://localhost:" + program.deskPort);
    assert.equal(desk.answered, "answered");
    assert.deepEqual(desk.got, ["nostorage", "ask", "look", "toast"]);
    assert.equal(desk.theme, "dark", "the desk's look replaces the forced one");
  });

  test("the desk's look, pick, hand, marks and recording", async () => {
    const p = await newPage();
    await openInDesk(p, "notes");
    const frame = p.frames().find((f) => f.url().startsWith(origin("notes")));

    const look = await deskAsk(p, "notes", { desk: "look", rid: 1 }, "look");
    assert.equal(look.title, "Notes");
    assert.equal(look.path, "/app/notes/");
    assert.ok(look.text.includes("Keep what matters."));
    assert.equal(look.cut, false);
    assert.deepEqual(look.fields, [
      { label: "Name", value: "Ada" },
      { label: "pick", value: "Two" },
    ]);

    // A try style; one holding url( takes it away again.
    await post(p, "notes", { desk: "style", css: "h1 { color: rgb(1, 2, 3) }" });
    await frame.waitForFunction(() => getComputedStyle(document.getElementById("title")).color === "rgb(1, 2, 3)");
    await post(p, "notes", { desk: "style", css: "h1 { background: URL(x.png) }" });
    await frame.waitForFunction(() => !document.querySelector("style[data-tessary-try]"));

    // Pick the second row: the app never sees the click.
    await frame.evaluate(() => {
      window.clicks = 0;
      document.getElementById("list").addEventListener("click", () => window.clicks++);
    });
    const picking = await listen(p, "notes", "picked", 2);
    await post(p, "notes", { desk: "pick", rid: 2 });
    await frame.locator("#list li").nth(1).click();
    const picked = await picking();
    assert.equal(picked.el.tag, "li");
    assert.equal(picked.el.path, "#list > li:nth-of-type(2)");
    assert.equal(picked.el.stable, false, "rows drawn from data");
    assert.equal(picked.el.words, "Bread");
    assert.deepEqual(picked.el.attrs, ['id="list"']);
    assert.equal(await frame.evaluate(() => window.clicks), 0);

    // The first row cannot move up; moved down it trades places.
    const pickFirst = await listen(p, "notes", "picked", 3);
    await post(p, "notes", { desk: "pick", rid: 3 });
    await frame.locator("#list li").nth(0).click();
    await pickFirst();
    assert.deepEqual(await deskAsk(p, "notes", { desk: "hand", rid: 4, op: "up" }, "handed"), { ok: false, rid: 4 });
    const down = await deskAsk(p, "notes", { desk: "hand", rid: 5, op: "down" }, "handed");
    assert.equal(down.moved, "after");
    assert.equal(down.other.text, "Bread");
    assert.equal(await frame.locator("#list").innerText(), "Bread\nMilk\nEggs");

    const pickSize = await listen(p, "notes", "picked", 6);
    await post(p, "notes", { desk: "pick", rid: 6 });
    await frame.locator("#size").click();
    assert.equal((await pickSize()).el.path, "#size");
    const bigger = await deskAsk(p, "notes", { desk: "hand", rid: 7, op: "bigger" }, "handed");
    assert.deepEqual(bigger, { ok: true, prop: "font-size", value: "18px", rid: 7 });

    // Eight marks show six; an assumed one shows "?".
    const marks = [
      { n: 1, selector: "#title" },
      { n: 2, selector: "li", text: "eggs" },
      { n: 3, kind: "assumed", selector: "#save", note: "I guessed this one" },
      { n: 4, text: "Keep what" },
      { n: 5, selector: "#nothing-here" },
      { n: 6, selector: "#name" },
      { n: 7, selector: "#pick" },
      { n: 8, selector: "#size" },
    ];
    const shown = await deskAsk(p, "notes", { desk: "show", rid: 8, marks }, "shown");
    assert.deepEqual(shown, { rid: 8, found: [1, 2, 3, 4, 6], missing: [5] });
    const pins = await frame.evaluate(() =>
      [...document.querySelectorAll("[data-tessary-layer] div")].filter((d) => d.style.cursor === "pointer").map((d) => d.textContent),
    );
    assert.deepEqual(pins, ["1", "2", "?", "4", "5", "6"]);
    await keepScreenshot(p, "shim-desk-marks");
    // The person's first press in the page takes the marks away.
    const unshown = await listen(p, "notes", "unshown", 8);
    await frame.locator("#title").click();
    assert.deepEqual(await unshown(), { rid: 8 });
    assert.equal(await frame.locator("[data-tessary-layer]").count(), 0);
    await p.close();
  });

  test("a recording writes down steps and never a password", async () => {
    const p = await newPage();
    await openInDesk(p, "notes");
    const frame = p.frames().find((f) => f.url().startsWith(origin("notes")));
    await post(p, "notes", { desk: "record", rid: 21 });
    await frame.locator("#secret").fill("letmein");
    await frame.locator("#secret").press("Enter");
    await frame.locator("#name").fill("Grace");
    await frame.locator("#save").click();
    await frame.locator("#pick").selectOption({ label: "One" });
    const recorded = await deskAsk(p, "notes", { desk: "unrecord", rid: 99 }, "recorded", true);
    assert.equal(recorded.rid, 21);
    assert.equal(recorded.path, "/app/notes/");
    assert.deepEqual(recorded.errors, []);
    assert.deepEqual(recorded.steps, [
      { do: "key", value: "Enter" },
      { do: "type", selector: "#name", value: "Grace", label: "Your name" },
      { do: "click", selector: "#save", text: "Save changes", label: "Save changes" },
      { do: "select", selector: "#pick", value: "One", label: "One" },
    ]);
    const none = await deskAsk(p, "notes", { desk: "unrecord", rid: 22 }, "recorded");
    assert.deepEqual(none, { rid: 22, steps: [], errors: [], path: "/app/notes/" });
    await p.close();
  });

  test("links that leave the frame go to the desk, which opens them in a new tab", async () => {
    await browser.context.route("https://example.com/**", (route) =>
      route.fulfill({ contentType: "text/html", body: "<title>Docs</title>docs" }),
    );
    const told = async (p) => p.evaluate(() => window.told || []);
    const watchTells = (p) =>
      p.evaluate(() => {
        window.told = [];
        addEventListener("message", (e) => e.data && e.data.ostrel === "link" && window.told.push(e.data.data));
      });

    // In a browser tab, a link of the app to its own page with target _top.
    const p = await newPage();
    const frame = await openInDesk(p, "notes");
    await watchTells(p);
    let opened = browser.context.waitForEvent("page");
    await frame.locator("#top").click();
    let tab = await opened;
    await tab.waitForLoadState();
    assert.equal(tab.url(), appURL("notes", "more.html"));
    assert.deepEqual(await told(p), [appURL("notes", "more.html")]);
    assert.ok(p.url().startsWith(program.deskURL), "the desk stays");
    assert.equal(await frame.evaluate(() => location.pathname), "/app/notes/", "the app stays");
    await tab.close();

    // Inside the program's window every new window goes through the desk,
    // once the desk has said so in its hello.
    await p.addInitScript(() => {
      addEventListener("message", (e) => {
        if (e.data && e.data.desk === "frame") window.greeted = e.data;
      });
    });
    const inShell = await openInDesk(p, "notes", "?shell=1");
    await inShell.waitForFunction(() => window.greeted && window.greeted.shell === true);
    await watchTells(p);
    opened = browser.context.waitForEvent("page");
    await inShell.locator("#out").click();
    tab = await opened;
    await tab.waitForLoadState();
    assert.equal(tab.url(), "https://example.com/docs");
    assert.deepEqual(await told(p), ["https://example.com/docs"]);
    assert.equal(await inShell.evaluate(() => window.open("https://example.com/x")), null, "window.open goes to the desk too");
    await tab.close();
    await browser.context.unroute("https://example.com/**");
    await p.close();
  });

  test("the desk opens another app for an app, within the rules", async () => {
    const p = await newPage();
    const frame = await openInDesk(p, "notes");
    await frame.evaluate(() => ostrel.apps.open("crew--t-" + "a".repeat(24)));
    await p.locator(".toast", { hasText: "A team app opens only its own team's apps" }).waitFor();
    await frame.evaluate(() => ostrel.apps.open("missing"));
    await p.locator(".toast", { hasText: "That app is not in Tessary" }).waitFor();
    assert.equal(await frame.evaluate(() => ostrel.apps.open("QUIET")), true);
    await p.locator('iframe.app-frame.shown[data-app="quiet"]').waitFor({ state: "attached" });
    assert.equal(new URL(p.url()).hash, "#app/quiet");
    await p.close();
  });

  test("the Gallery through the desk: the list, an installed app, one that does not run here", async () => {
    const p = await newPage();
    const index = {
      apps: [
        { id: "g-quiet", kind: "local", plugin: "quiet", name: "Quiet", version: 2, bundle: { url: "https://vellumark.com/q.zip", sha256: "0".repeat(64) } },
        { id: "g-cam", kind: "phone", plugin: "camera", name: "Camera" },
        { id: "g-todo", kind: "local", plugin: "todo", name: "Todo", version: 1, bundle: { url: "https://vellumark.com/t.zip", sha256: "1".repeat(64) } },
      ],
    };
    const installs = await galleryStandIn(p, index);
    const frame = await openInDesk(p, "notes");
    assert.deepEqual(await frame.evaluate(() => ostrel.gallery.list()), [
      { id: "g-quiet", plugin: "quiet", name: "Quiet", version: 2, installed: true },
      { id: "g-todo", plugin: "todo", name: "Todo", version: 1, installed: false },
    ]);
    assert.deepEqual(await frame.evaluate(() => ostrel.gallery.install("g-cam")), { ok: false, error: "That app does not run on a computer yet" });
    const declined = frame.evaluate(() => ostrel.gallery.install("todo"));
    await p.locator("#ask-text", { hasText: "Install Todo from the Gallery?" }).waitFor();
    await p.locator('#ask button[value="no"]').click();
    assert.deepEqual(await declined, { ok: false, cancelled: true });
    assert.deepEqual(installs, []);
    assert.deepEqual(await frame.evaluate(() => ostrel.gallery.install("quiet")), { ok: true, existed: true });
    await p.locator('iframe.app-frame.shown[data-app="quiet"]').waitFor({ state: "attached" });
    await p.close();
  });

  // The app's Install button pressed twice: the person is asked once, and
  // the app is installed once.
  test("an install the app asks for twice while its question is up is asked and sent once", async () => {
    const p = await newPage();
    const index = { apps: [{ id: "g-todo", kind: "local", plugin: "todo", name: "Todo", version: 1, bundle: { url: "https://vellumark.com/t.zip", sha256: "1".repeat(64) } }] };
    const installs = await galleryStandIn(p, index);
    const frame = await openInDesk(p, "notes");
    await p.evaluate(() => {
      window.installAsks = 0;
      window.addEventListener("message", (e) => {
        if (e.data && e.data.ostrel === "ask" && e.data.data && e.data.data.kind === "gallery.install") {
          setTimeout(() => window.installAsks++, 0);
        }
      });
    });
    const results = frame.evaluate(() => Promise.all([ostrel.gallery.install("todo"), ostrel.gallery.install("todo")]));
    await p.locator("#ask[open] #ask-text", { hasText: "Install Todo from the Gallery?" }).waitFor();
    await p.waitForFunction(() => window.installAsks === 2);
    await p.locator('#ask[open] button[value="yes"]').click();
    const asked = p.waitForFunction(() => document.querySelector("#ask").open)
      .then(() => "asked again", () => "page closed");
    const got = await Promise.race([results, asked]);
    assert.deepEqual(got, [{ ok: false, error: "not in this test" }, { ok: false, error: "not in this test" }]);
    assert.deepEqual(installs, [{ id: "todo", gallery: true }]);
    await p.close();
  });

  test("the page's log: console lines, errors, the render line and a probe", async () => {
    const p = await newPage();
    const logs = collector();
    const probes = collector();
    await p.route("**/bridge/quiet/log", async (route) => {
      logs.push(route.request().postDataJSON());
      await route.fulfill({ contentType: "application/json", body: '{"ok":true,"value":null}' });
    });
    await p.route("**/bridge/quiet/probe", async (route) => {
      probes.push(route.request().postDataJSON());
      await route.fulfill({ contentType: "application/json", body: '{"ok":true,"value":null}' });
    });
    const query = "?__ostrel_probe=tok123456789&x=" + encodeURIComponent("<script>window.pwned=1</script>");
    await p.goto(appURL("quiet", query));
    await probes.until((l) => l.length === 1);
    await p.evaluate(() => {
      console.warn("careful", { n: 1 });
      ostrel.log("said", 2);
      const s = document.createElement("script");
      s.src = "boom.js";
      document.head.append(s);
    });
    await logs.until((l) => l.some((x) => x.level === "error"));
    const byLevel = (level) => logs.list.filter((l) => l.level === level).map((l) => l.message);
    assert.match(byLevel("render")[0], /^nodes=\d+ bodyH=\d+ viewportH=760 bg=rgba\(0, 0, 0, 0\) scheme=light$/);
    assert.deepEqual(byLevel("probe"), ["token tok12345"]);
    assert.deepEqual(probes.list, [{ token: "tok123456789", text: "Quiet" }]);
    assert.deepEqual(byLevel("warn"), ['careful {"n":1}']);
    assert.deepEqual(byLevel("info"), ["said 2"]);
    assert.deepEqual(byLevel("error"), [`oops @${appURL("quiet", "boom.js")}:2`]);
    assert.equal(await p.evaluate(() => window.pwned), undefined);
    await p.close();
  });

  test("a narrow page is centred unless it asks to start at the left", async () => {
    const p = await newPage();
    const left = () => p.evaluate(() => document.getElementById("m").getBoundingClientRect().left);
    await p.goto(appURL("quiet", "narrow.html"));
    await p.waitForFunction(() => document.getElementById("m").style.marginLeft === "auto", null, { polling: 50 });
    assert.equal(await left(), (1200 - 420) / 2);
    // Centring also runs at once on every resize.
    await p.goto(appURL("quiet", "start.html"));
    await p.waitForFunction(() => document.readyState === "complete");
    await p.evaluate(() => dispatchEvent(new Event("resize")));
    assert.equal(await left(), 0);
    await p.close();
  });

  test("a view-only page says so and keeps changes in the page", async () => {
    const p = await newPage();
    const sent = [];
    p.on("request", (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith("/bridge/")) sent.push(u.pathname.split("/").pop());
    });
    await p.goto(appURL("viewer"));
    const pill = p.locator("#ostrel-view-only");
    await pill.waitFor();
    assert.ok((await pill.textContent()).startsWith("View only: changes you make here are not saved."));
    assert.equal(await pill.locator("button").textContent(), "×");
    await keepScreenshot(p, "shim-view-only");
    const v = await p.evaluate(() => {
      ostrel.kv.set("seen", "yes");
      return ostrel.kv.get("seen");
    });
    assert.equal(v, "yes");
    assert.ok(!sent.includes("kvSet"));
    assert.ok(!(await exists(path.join(program.appsDir, "viewer", "data", "kv.json"))));
    await pill.locator("button").click();
    await pill.waitFor({ state: "detached" });
    await p.close();
  });

  test("a team page refuses what team apps may not use", async () => {
    const p = await newPage();
    await p.goto(appURL("crew"));
    const got = await p.evaluate(async () => {
      const msg = (pr) => Promise.resolve().then(() => pr).then(() => "resolved", (e) => e.message);
      return {
        services: await msg(ostrel.services.list()),
        hub: await msg(ostrel.hub("appdata")),
        actions: await msg(ostrel.hubActions()),
        gallery: await msg(ostrel.gallery.list()),
        build: await msg(ostrel.build("x")),
        replies: await msg(ostrel.replies()),
        reply: await msg(ostrel.reply({})),
        streams: await msg(ostrel.stream.read("other", "rows")),
        py: await msg(ostrel.py("main", {})),
        remind: await ostrel.remind.set({ id: "a", title: "b", at: Date.now() + 1e6 }),
        remindList: await ostrel.remind.list(),
        read: await ostrel.apps.read("notes", ["a"]),
        absent: ["phonePhoto", "fromPhone", "fromPhoneListen", "tv", "liveNotify", "shared"].filter((k) => k in ostrel),
      };
    });
    assert.deepEqual(got, {
      services: "Team apps cannot use services",
      hub: "Team apps cannot use hub actions",
      actions: "Team apps cannot use hub actions",
      gallery: "Team apps cannot use the Gallery",
      build: "Team apps cannot use Build",
      replies: "Team apps cannot use replies",
      reply: "Team apps cannot use replies",
      streams: "Team apps cannot use streams",
      py: "Team apps cannot use Python: this app has none",
      remind: { ok: false, unsupported: true, error: "Reminders are not available in team apps yet" },
      remindList: { ok: true, supported: false, items: [] },
      read: null,
      absent: [],
    });

    // And an ordinary app has no team records.
    await p.goto(appURL("quiet"));
    const plain = await p.evaluate(async () => ({
      list: await ostrel.team.list("tasks").then(() => "resolved", (e) => e.message),
      watch: typeof ostrel.team.watch("tasks", () => {}),
    }));
    assert.deepEqual(plain, { list: "not_a_team_app", watch: "function" });
    await p.close();
  });

  test("a shared team app shows when its host is offline and runs its Python there", async () => {
    const p = await newPage();
    let online = false;
    await p.route("**/bridge/hosted/rpcStatus", (route) =>
      route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: { known: true, online } }) }),
    );
    const calls = [];
    await p.route("**/bridge/hosted/rpc", async (route) => {
      calls.push(route.request().postDataJSON());
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, result: 42, host_offline: false }) });
    });
    await p.goto(appURL("hosted"));
    const bar = p.locator("#ostrel-team-host-offline");
    await bar.waitFor();
    assert.equal(
      await bar.textContent(),
      "The team's host is offline. This app's data and functions are on that computer: it answers again when the host is back.",
    );
    await keepScreenshot(p, "shim-team-host-offline");
    online = true;
    assert.equal(await p.evaluate(() => ostrel.py("total", null)), 42);
    assert.deepEqual(calls, [{ function: "total", args: {} }]);
    await bar.waitFor({ state: "detached" });

    // A sandboxed one runs in the page, when Pyodide can be had.
    await p.goto(appURL("sandy"));
    const failed = await p.evaluate(() => ostrel.py("main", {}).then(() => "resolved", (e) => e.message));
    assert.equal(failed, "could not load Pyodide on this computer (offline the first time?)");
    await p.close();
  });

  test("sheets: sending a link, a picture from the phone, dictation", async () => {
    const p = await newPage();
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const photoOps = [];
    await p.route("**/bridge/notes/phonePhoto", async (route) => {
      const body = route.request().postDataJSON();
      photoOps.push(body.op);
      const reply = (value) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
      if (body.op === "ask") return reply({ id: "ph1" });
      if (body.op === "probe") return reply({ paired: true, open: true });
      if (body.op === "wait") {
        await held;
        return reply({ state: "declined" });
      }
      return reply({ ok: true });
    });
    await p.addInitScript(() => {
      // A speech recognizer that hears two words as soon as it starts.
      window.SpeechRecognition = window.webkitSpeechRecognition = class {
        start() {
          setTimeout(() => this.onresult({ results: [[{ transcript: "hello " }], [{ transcript: "world" }]] }), 0);
        }
        abort() {}
      };
    });
    const frame = await openInDesk(p, "notes");

    // The send sheet, where the browser has no share sheet of its own.
    const how = await frame.evaluate(() => ostrel.share({ title: "My notes", text: "Have a look" }));
    assert.equal(how, "shown");
    const sheet = frame.locator('[data-ostrel-sheet="send"]');
    await sheet.locator("h2").waitFor();
    assert.equal(await sheet.locator("h2").textContent(), "Send the link");
    assert.equal(await sheet.locator("textarea").inputValue(), "Have a look\n" + appURL("notes", "?desk_theme=light"));
    assert.deepEqual(await sheet.locator("button").allTextContents(), ["Copy", "Email", "Text", "WhatsApp", "Close"]);
    await keepScreenshot(p, "shim-sheet-send");
    await sheet.locator("textarea").press("Escape");
    await sheet.waitFor({ state: "detached" });

    // A picture from the phone, declined there.
    const photo = frame.evaluate(() => ostrel.phonePhoto({ title: "Receipt" }));
    const photoSheet = frame.locator('[data-ostrel-sheet="phonePhoto"]');
    await photoSheet.locator("p", { hasText: "the camera is one tap away" }).waitFor();
    assert.equal(await photoSheet.locator("h2").textContent(), "Take the picture on your phone");
    await keepScreenshot(p, "shim-sheet-phone-photo");
    release();
    assert.deepEqual(await photo, { ok: false, declined: true });
    await p.locator(".toast", { hasText: "Not taken on the phone." }).waitFor();
    assert.deepEqual(photoOps.slice(0, 1), ["ask"]);

    // Dictation: the listening sheet shows what is heard.
    const said = frame.evaluate(() => ostrel.dictate({}));
    const listening = frame.locator('[data-ostrel-sheet="listening"]');
    await listening.locator(".heard", { hasText: "hello world" }).waitFor();
    await keepScreenshot(p, "shim-sheet-listening");
    await listening.locator("button", { hasText: "Done" }).click();
    assert.deepEqual(await said, { ok: true, text: "hello world" });
    await p.close();
  });

  test("input from the phone: two barcodes, then Done", async () => {
    const p = await newPage();
    const ops = collector();
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const codes = [
      { kind: "barcode", format: "qr_code", value: "A-1" },
      { kind: "barcode", format: "ean_13", value: "4006381333931" },
    ];
    await p.route("**/bridge/notes/fromPhone", async (route) => {
      const body = route.request().postDataJSON();
      ops.push(body);
      const reply = (value) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
      if (body.op === "ask") return reply({ id: "in1" });
      if (body.op === "probe") return reply({ paired: true, open: true, input: true });
      if (body.op === "wait") {
        const n = ops.list.filter((o) => o.op === "wait").length;
        if (n <= 2) return reply({ state: "waiting", items: [codes[n - 1]] });
        await held;
        return reply({ state: "waiting", items: [] });
      }
      return reply({ ok: true });
    });
    const frame = await openInDesk(p, "notes");
    const result = frame.evaluate(() => {
      window.each = [];
      return ostrel.fromPhone({ kinds: ["barcode"], many: true, title: "Scan the shelf", onItem: (i) => window.each.push(i.value) });
    });
    const sheet = frame.locator('[data-ostrel-sheet="fromPhone"]');
    await sheet.locator(".count", { hasText: "2 received" }).waitFor();
    assert.equal(await sheet.locator("h2").textContent(), "Scan the code with your phone");
    await sheet.locator("p", { hasText: "the request is there" }).waitFor();
    await keepScreenshot(p, "shim-sheet-from-phone");
    await sheet.locator("button", { hasText: "Done" }).click();
    assert.deepEqual(await result, { ok: true, items: codes, kind: "barcode", format: "qr_code", value: "A-1" });
    assert.deepEqual(await frame.evaluate(() => window.each), ["A-1", "4006381333931"]);
    await ops.until((l) => l.some((o) => o.op === "cancel"));
    assert.deepEqual(ops.list[0], { op: "ask", kinds: ["barcode"], title: "Scan the shelf", many: true });
    assert.deepEqual(ops.list.find((o) => o.op === "cancel"), { op: "cancel", id: "in1" });
    release();
    await p.close();
  });

  test("dictation asks for the microphone permission and says when there is no recognizer", async () => {
    const p = await newPage();
    await p.addInitScript(() => {
      delete window.webkitSpeechRecognition;
      delete window.SpeechRecognition;
    });
    await p.goto(appURL("quiet"));
    const denied = await p.evaluate(() => ostrel.dictate({}));
    assert.deepEqual(denied, { ok: false, error: 'plugin.json does not declare the "microphone" permission' });
    assert.equal(await p.locator("[data-ostrel-sheet]").count(), 0);
    await p.goto(appURL("notes"));
    const none = await p.evaluate(async () => [await ostrel.dictate({ probe: true }), await ostrel.dictate({})]);
    assert.deepEqual(none, [
      { ok: true, available: false },
      { ok: false, unsupported: true, error: "speech recognition is not available here" },
    ]);
    await p.close();
  });

  test("the services panel draws one row per service", async () => {
    const p = await newPage();
    const list = [
      { name: "web", health: "ok", running: true, age: 3, restarts: 1, last_failed: "restart: exit 1" },
      { name: "worker", health: "undeployed" },
    ];
    const asked = [];
    let controlled;
    const control = new Promise((resolve) => (controlled = resolve));
    await p.route("**/bridge/notes/services", async (route) => {
      const body = route.request().postDataJSON();
      asked.push(body);
      if (body.op === "control") controlled(body);
      const value = body.op === "list" ? list : body.op === "log" ? "line one\nline two" : null;
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
    });
    await p.goto(appURL("notes"));
    await p.evaluate(() => (window.panel = ostrel.services.panel(document.getElementById("svc"), { every: 1000 })));
    const rows = p.locator(".tessary-svc-row");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 2);
    assert.deepEqual(await p.locator(".tessary-svc > p").allTextContents(), [
      "Not deployed yet: press Deploy on Tessary’s Services page.",
      "Last action failed: restart: exit 1",
    ]);
    assert.equal(await rows.nth(0).locator(".tessary-svc-line").textContent(), "Running · 3s ago · 1 restarts");
    assert.deepEqual(await rows.nth(0).locator("button").allTextContents(), ["Stop", "Restart", "Log"]);
    assert.equal(await rows.nth(1).locator("button").count(), 0);
    await rows.nth(0).locator("button", { hasText: "Log" }).click();
    await p.locator(".tessary-svc-log", { hasText: "line two" }).waitFor();
    await rows.nth(0).locator("button", { hasText: "Stop" }).click();
    // The route hears the press a moment after the click has returned.
    const sent = await control;
    assert.equal(sent.name, "web");
    assert.equal(sent.action, "stop");
    await p.waitForFunction(() => document.querySelectorAll(".tessary-svc-row").length === 2);
    assert.equal(await p.locator("#tessary-svc-css").count(), 1);
    await keepScreenshot(p, "shim-services-panel");
    await p.evaluate(() => window.panel.stop());
    await p.close();
  });

  test("the services panel under a hurried hand: a double click acts once, a late look is not drawn, a held press outlasts a redraw", async () => {
    const p = await newPage();
    let running = true;
    let age = 1;
    const controls = [];
    let lists = 0;
    let holdList = null;
    let holdControl = null;
    await p.route("**/bridge/notes/services", async (route) => {
      const body = route.request().postDataJSON();
      const answer = (value) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
      if (body.op === "control") {
        controls.push(body.action);
        if (holdControl) await holdControl.shut;
        running = body.action !== "stop";
        return answer({ name: "web", health: running ? "ok" : "stopped", running });
      }
      lists++;
      // The state as it was when the look was asked.
      const seen = [{ name: "web", health: running ? "ok" : "stopped", running, age: age++ }];
      if (holdList) {
        const g = holdList;
        holdList = null;
        g.reach();
        await g.shut;
      }
      return answer(seen);
    });
    await p.goto(appURL("notes"));
    // No timer ticks during the test: each look is asked by it.
    await p.evaluate(() => (window.panel = ostrel.services.panel(document.getElementById("svc"), { every: 1e9 })));
    const first = p.locator(".tessary-svc-row .tessary-svc-buttons button").first();
    const restart = p.locator(".tessary-svc-row button", { hasText: "Restart" });
    await restart.waitFor();

    // A double click on Restart restarts once; the buttons are off meanwhile.
    const acts = countActs(p, "/bridge/notes/services", (b) => b.op === "control");
    const buttons = (off) => p.waitForFunction((off) =>
      [...document.querySelectorAll(".tessary-svc-row button[data-act]")].every((b) => b.disabled === off), off);
    holdControl = gate();
    const listsBefore = lists;
    await doubleClickActsOnce(p, restart, acts, async () => {
      await buttons(true);
      holdControl.open();
      holdControl = null;
      await buttons(false);
    });
    assert.ok(lists > listsBefore, "the panel looks again after the action");
    assert.deepEqual(controls, ["restart"]);

    // A look asked before a newer one but answering after it is not drawn.
    holdList = gate();
    const late = holdList;
    const lateLook = p.evaluate(() => window.panel.refresh());
    await late.reached;
    running = false;
    await p.evaluate(() => window.panel.refresh());
    assert.equal(await first.textContent(), "Start");
    late.open();
    await lateLook;
    assert.equal(await first.textContent(), "Start", "the older look, of a running service, is not drawn over the newer");

    // A press held on Start while a look answers keeps its button: the
    // release starts the service, and the look is drawn after it.
    await pressAcrossRedraw(p, first, () => p.evaluate(() => window.panel.refresh()),
      () => p.waitForFunction(() => /Stop/.test(document.querySelector(".tessary-svc-row button[data-act]").textContent)));
    assert.deepEqual(controls, ["restart", "start"]);

    await p.evaluate(() => window.panel.stop());
    await p.close();
  });

  test("shared rooms: what one page sets, another page in the same room sees", async () => {
    const base = rooms.base;
    const open = async () => {
      const p = await newPage();
      await p.addInitScript((b) => Object.defineProperty(window, "OSTREL_SHARE_API", { value: b, writable: false }), base);
      await p.goto(appURL("notes", "?room=" + encodeURIComponent("My Room!")));
      return p;
    };
    const a = await open();
    const b = await open();
    assert.equal(await a.evaluate(() => ostrel.shared.room), "MyRoom");
    const me = await a.evaluate(() => {
      ostrel.shared.setName("A".repeat(50));
      return ostrel.shared.me;
    });
    assert.match(me.id, /^[0-9a-z]{8}$/);
    assert.equal(me.name, "A".repeat(40));
    assert.deepEqual(await a.evaluate(() => JSON.parse(localStorage.getItem("ostrel:shared:me"))), me);

    await a.evaluate(() => {
      window.seen = [];
      ostrel.shared.watch((data, version) => window.seen.push({ data, version }));
    });
    await a.waitForFunction(() => window.seen.length === 1, null, { polling: 50 });
    const version = await b.evaluate(() => ostrel.shared.set("score", { n: 3 }));
    assert.equal(version, 1);
    await a.waitForFunction(() => window.seen.length === 2, null, { polling: 50 });
    assert.deepEqual(await a.evaluate(() => window.seen), [
      { data: {}, version: 0 },
      { data: { score: { n: 3 } }, version: 1 },
    ]);
    await b.evaluate(() => ostrel.shared.setMany({ a: 1, b: 2 }));
    assert.deepEqual(await b.evaluate(() => ostrel.shared.all()), { score: { n: 3 }, a: 1, b: 2 });
    await b.evaluate(() => ostrel.shared.remove("a"));
    assert.equal(await b.evaluate(() => ostrel.shared.get("a")), undefined);
    assert.equal(
      await b.evaluate(() => ostrel.shared.link("Other Room")),
      appURL("notes", "?room=OtherRoom"),
    );
    assert.ok(rooms.requests.every((r) => r.path.startsWith("/apps-api/notes/MyRoom")), JSON.stringify(rooms.requests.map((r) => r.path)));
    await a.close();
    await b.close();
  });

  test("a recorder that refuses an audio-only stream gives one WAV file at stop", async () => {
    const p = await newPage();
    await p.addInitScript(() => {
      const Real = window.MediaRecorder;
      window.MediaRecorder = class extends Real {
        constructor(stream, options) {
          if (stream.getVideoTracks().length === 0) throw new DOMException("audio only", "NotSupportedError");
          super(stream, options);
        }
      };
      window.MediaRecorder.isTypeSupported = (t) => Real.isTypeSupported(t);
    });
    await p.goto(appURL("notes"));
    const got = await p.evaluate(async () => {
      const ctx = new AudioContext();
      const osc = ctx.createOscillator();
      const dest = ctx.createMediaStreamDestination();
      osc.connect(dest);
      osc.start();
      const r = new MediaRecorder(dest.stream);
      const events = [];
      const blobs = [];
      r.ondataavailable = (e) => {
        events.push("data");
        blobs.push(e.data);
      };
      const stopped = new Promise((resolve) => r.addEventListener("stop", () => { events.push("stop"); resolve(); }));
      r.start();
      let again = null;
      try {
        r.start();
      } catch (e) {
        again = e.name + ": " + e.message;
      }
      const state = r.state;
      r.stop();
      await stopped;
      const bytes = new Uint8Array(await blobs[0].arrayBuffer());
      return {
        events,
        state,
        again,
        mime: r.mimeType,
        type: blobs[0].type,
        head: String.fromCharCode(...bytes.slice(0, 4)) + String.fromCharCode(...bytes.slice(8, 12)),
        wavOK: MediaRecorder.isTypeSupported("audio/wav"),
        isOurs: r instanceof MediaRecorder && MediaRecorder === window.TessaryRecorder,
      };
    });
    assert.deepEqual(got, {
      events: ["data", "stop"],
      state: "recording",
      again: "InvalidStateError: The MediaRecorder is already recording",
      mime: "audio/wav",
      type: "audio/wav",
      head: "RIFFWAVE",
      wavOK: true,
      isOurs: true,
    });
    await p.close();
  });
});
