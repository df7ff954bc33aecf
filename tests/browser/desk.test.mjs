// The desk page in Debian's chromium against the real program: the app list,
// apps framed on their own origins, the look, the language, the storage
// hand-over and the limit on loaded frames. Screenshots are kept under
// build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { request, startProgram } from "./support/program.mjs";

const NOTES_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Notes</title>
<style>
  body { font: 16px/1.5 system-ui, sans-serif; margin: 32px; }
  @media (prefers-color-scheme: dark) { body { background: #1a1e24; color: #e6e9ed; } }
  body.dark { background: #1a1e24; color: #e6e9ed; }
</style></head>
<body>
<h1>Notes</h1>
<p>Served from <code id="origin"></code></p>
<p id="hello">not greeted</p>
<script>
  document.getElementById("origin").textContent = location.origin;
  addEventListener("message", (e) => {
    if (!e.data || e.data.desk !== "frame") return;
    document.body.classList.toggle("dark", e.data.theme === "dark");
    document.getElementById("hello").textContent =
      "greeted by " + e.origin + ": " + e.data.theme + (e.data.shell ? " in the window" : "");
  });
</script>
</body></html>
`;

let program;
let browser;
// What the program does not serve as the page needs, or null.
const missing = { page: null, list: null, origins: null };

async function findMissing(p) {
  const index = await request(p.deskPort, "/desk/");
  const script = await request(p.deskPort, "/desk/desk.js");
  const html = String(index.headers["content-type"] || "");
  const js = String(script.headers["content-type"] || "");
  if (index.status !== 200 || !html.startsWith("text/html") || !js.includes("javascript")) {
    missing.page =
      "the program does not serve the desk page with its content types yet " +
      `(/desk/ answered ${index.status} ${html || "without a type"}, /desk/desk.js ${script.status} ${js || "without a type"})`;
  }
  const list = await request(p.deskPort, "/api/plugins");
  if (list.status === 501 || list.status === 404) {
    missing.list = `the program does not serve /api/plugins yet (${list.status}: ${list.body.trim()})`;
  }
  const app = await request(p.deskPort, "/app/notes/", { host: "notes.localhost:" + p.deskPort });
  if (app.status === 501 || app.status === 404) {
    missing.origins = `the program does not serve apps on their origins yet (${app.status}: ${app.body.trim()})`;
  }
}


// Uncaught errors of the desk's own scripts fail the test; those of framed
// app pages are the apps' business.
const deskErrors = new WeakMap();

async function newPage() {
  const page = await browser.context.newPage();
  const errors = [];
  deskErrors.set(page, errors);
  page.on("pageerror", (e) => {
    if (String(e.stack).includes(program.deskURL)) errors.push(e.stack);
  });
  return page;
}

async function closePage(page) {
  await page.close();
  assert.deepEqual(deskErrors.get(page), [], "the desk's scripts threw");
}

async function openDesk(page, query = "") {
  await page.goto(program.deskURL + query);
  await page.locator("#tiles").waitFor({ state: "attached" });
}

// Clicks the light/dark button until the page shows the look asked for.
async function chooseLook(page, look) {
  const shown = () => page.evaluate(() => window.deskTheme.effective());
  if ((await shown()) !== look) await page.locator(".theme-button").click();
  assert.equal(await shown(), look);
}

describe("the desk page", { timeout: 120000 }, () => {
  before(async () => {
    program = await startProgram({
      apps: {
        notes: { "plugin.json": JSON.stringify({ name: "Notes" }), "index.html": NOTES_PAGE },
      },
    });
    // Everything here is built: a part that stops answering fails loudly.
    await findMissing(program);
    assert.deepEqual(Object.values(missing).filter(Boolean), []);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) await program.stop();
  });

  test("shows the apps of the apps folder as tiles", async () => {
    const page = await newPage();
    await openDesk(page);
    const tile = page.locator('.tile[data-app="notes"]');
    await tile.waitFor();
    assert.equal((await tile.locator(".tile-name").textContent()).trim(), "Notes");
    assert.equal(await tile.locator(".tile-icon").textContent(), "🧩");
    assert.ok(await page.locator("#apps-note").isHidden());
    await keepScreenshot(page, "desk-apps-light");
    await chooseLook(page, "dark");
    await keepScreenshot(page, "desk-apps-dark");
    await chooseLook(page, "light");
    await closePage(page);
  });

  test("opens an app in a frame on its own origin and greets it with the look", async () => {
    const page = await newPage();
    await openDesk(page);
    await page.locator('.tile[data-app="notes"]').click();
    const frameEl = page.locator('iframe.app-frame[data-app="notes"]');
    await frameEl.waitFor();
    const origin = "http://notes.localhost:" + program.deskPort;
    assert.equal(await frameEl.getAttribute("src"), origin + "/app/notes/?desk_theme=light");
    assert.equal(
      await frameEl.getAttribute("sandbox"),
      "allow-scripts allow-same-origin allow-forms allow-modals allow-popups allow-popups-to-escape-sandbox allow-downloads",
    );
    assert.equal(await frameEl.getAttribute("allow"), "clipboard-write; web-share; fullscreen; screen-wake-lock");

    const app = page.frameLocator('iframe[data-app="notes"]');
    assert.equal(await app.locator("h1").textContent(), "Notes");
    assert.equal(await app.locator("#origin").textContent(), origin);
    const hello = app.locator("#hello");
    await hello.filter({ hasText: "light" }).waitFor();
    assert.equal(await hello.textContent(), `greeted by http://127.0.0.1:${program.deskPort}: light`);

    assert.equal(new URL(page.url()).hash, "#app/notes");
    assert.equal(await page.locator('.tab[data-app="notes"] [role="tab"]').getAttribute("aria-selected"), "true");
    assert.equal(await page.locator("#appbar-name").textContent(), "Notes");
    await keepScreenshot(page, "desk-app-light");

    await chooseLook(page, "dark");
    await hello.filter({ hasText: "dark" }).waitFor();
    await keepScreenshot(page, "desk-app-dark");
    await chooseLook(page, "light");

    // A link straight to the app, inside the program's window.
    await page.goto(program.deskURL + "?shell=1#app/notes");
    await hello.filter({ hasText: "in the window" }).waitFor();
    assert.equal(await hello.textContent(), `greeted by http://127.0.0.1:${program.deskPort}: light in the window`);
    await closePage(page);
  });

  test("puts the saved look on the page before its modules run", async () => {
    const page = await newPage();
    await page.addInitScript(() => {
      localStorage.setItem("vellumark-theme", "dark");
      document.addEventListener("readystatechange", () => {
        if (document.readyState === "interactive") {
          window.__themeAtParse = document.documentElement.getAttribute("data-theme");
        }
      });
    });
    await openDesk(page);
    assert.equal(await page.evaluate(() => window.__themeAtParse), "dark");
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(17, 20, 24)");
    await page.evaluate(() => localStorage.removeItem("vellumark-theme"));
    await closePage(page);
  });

  test("takes its language from the query, remembers it, and fills every marked text", async () => {
    const page = await newPage();
    await openDesk(page, "?lang=es");
    assert.equal(await page.locator("#view-apps h1").textContent(), "Tus apps");
    assert.equal(await page.locator('.rail a[data-view="computer"]').textContent(), "Este equipo");
    assert.equal(await page.locator(".rail").getAttribute("aria-label"), "Vistas");
    assert.equal(await page.locator(".theme-button").getAttribute("title"), "Aspecto claro u oscuro");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "es");

    await openDesk(page);
    assert.equal(await page.locator("#view-apps h1").textContent(), "Tus apps", "remembered");
    await openDesk(page, "?lang=zh-Hant");
    assert.equal(await page.locator("#view-apps h1").textContent(), "你的應用程式");
    assert.equal(await page.evaluate(() => localStorage.getItem("desk:lang")), "zh-hant");
    await page.evaluate(() => localStorage.removeItem("desk:lang"));
    await closePage(page);
  });

  test("hands the old shared storage over once", async () => {
    const page = await newPage();
    const posts = [];
    const waiting = [];
    let answer = { status: 501, body: "not yet" };
    await page.route("**/api/legacy_storage", async (route) => {
      posts.push(route.request().postDataJSON());
      await route.fulfill({ status: answer.status, contentType: "application/json", body: answer.body });
      waiting.splice(0).forEach((resolve) => resolve());
    });
    const nextPost = () => new Promise((resolve) => waiting.push(resolve));
    // The list is asked for once the hand-over is done.
    const started = () => page.waitForResponse((r) => new URL(r.url()).pathname === "/api/plugins");

    // Storage as an app left it on the shared origin (a page of the origin
    // that runs no desk script).
    await page.goto(program.deskURL + "logo.svg");
    await page.evaluate(() => {
      localStorage.clear();
      localStorage.setItem("todo:items", '["milk"]');
    });

    // A hand-over that failed is tried again at the next start.
    let posted = nextPost();
    await openDesk(page);
    await posted;
    assert.equal(await page.evaluate(() => localStorage.getItem("desk:handed")), null);
    posted = nextPost();
    await openDesk(page);
    await posted;
    assert.deepEqual(posts.at(-1), { items: { "todo:items": '["milk"]' } });
    assert.equal(await page.evaluate(() => localStorage.getItem("desk:handed")), null);

    answer = { status: 200, body: JSON.stringify({ ok: true, kept: true, keys: 1 }) };
    posted = nextPost();
    await openDesk(page);
    await posted;
    await page.waitForFunction(() => localStorage.getItem("desk:handed") !== null);

    const count = posts.length;
    const listed = started();
    await openDesk(page);
    await listed;
    assert.equal(posts.length, count, "sent once");
    await page.evaluate(() => localStorage.clear());
    await closePage(page);
  });

  test("keeps at most ten frames loaded and drops the apps no longer listed", async () => {
    const page = await newPage();
    const apps = Array.from({ length: 11 }, (_, i) => ({
      id: "app" + i,
      name: "App " + i,
      icon: "🧩",
      entry: "index.html",
      version: 1,
      permissions: i === 10 ? ["camera", "location"] : [],
    }));
    let listed = apps;
    await page.route("**/api/plugins", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ plugins: listed }) }),
    );
    await openDesk(page);
    await page.locator('.tile[data-app="app10"]').waitFor();
    const show = async (id) => {
      await page.evaluate((h) => (location.hash = h), "#app/" + id);
      await page.locator(`iframe.app-frame.shown[data-app="${id}"]`).waitFor({ state: "attached" });
    };
    for (let i = 0; i < 10; i++) await show("app" + i);
    await show("app0");
    await show("app10");
    const loaded = () => page.locator("iframe.app-frame").evaluateAll((fs) => fs.map((f) => f.dataset.app));
    assert.equal((await loaded()).length, 10);
    assert.ok(!(await loaded()).includes("app1"), "app1 was shown longest ago");
    assert.equal(await page.locator(".tab.asleep").evaluateAll((ts) => ts.map((x) => x.dataset.app).join()), "app1");
    assert.equal(await page.locator(".tab").count(), 11);
    assert.equal(
      await page.locator('iframe[data-app="app10"]').getAttribute("allow"),
      "clipboard-write; web-share; fullscreen; screen-wake-lock; camera; geolocation",
    );
    await keepScreenshot(page, "desk-many-tabs");

    // A click on the sleeping tab loads it again; now app2 sleeps.
    await page.locator('.tab[data-app="app1"] .tab-open').click();
    await page.locator('iframe.app-frame.shown[data-app="app1"]').waitFor({ state: "attached" });
    assert.ok(!(await loaded()).includes("app2"));
    assert.equal((await loaded()).length, 10);

    // The list no longer has app1 (on screen) nor app5: both go, as if closed,
    // and the app shown before app1 comes back.
    listed = apps.filter((a) => a.id !== "app1" && a.id !== "app5");
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await page.locator('.tab[data-app="app5"]').waitFor({ state: "detached" });
    assert.equal(await page.locator('.tab[data-app="app1"]').count(), 0);
    assert.equal(await page.locator('iframe[data-app="app1"]').count(), 0);
    await page.locator('iframe.app-frame.shown[data-app="app10"]').waitFor({ state: "attached" });
    assert.equal(new URL(page.url()).hash, "#app/app10");

    // Closing the last tabs leads back to the apps.
    while ((await page.locator(".tab-close").count()) > 0) await page.locator(".tab-close").first().click();
    await page.locator("#view-apps:not([hidden])").waitFor();
    assert.equal(await page.locator("iframe.app-frame").count(), 0);
    await closePage(page);
  });

  test("an app folder added or removed outside the desk comes and goes while it is open", async () => {
    const page = await newPage();
    await openDesk(page);
    await page.locator('.tile[data-app="notes"]').waitFor();
    const extra = path.join(program.appsDir, "sketch");
    await mkdir(extra, { recursive: true });
    await writeFile(path.join(extra, "plugin.json"), JSON.stringify({ name: "Sketch" }));
    await writeFile(path.join(extra, "index.html"), "<!doctype html><title>Sketch</title><p>sketch</p>");
    try {
      const tile = page.locator('.tile[data-app="sketch"]');
      await tile.waitFor({ timeout: 20000 });
      await tile.click();
      await page.locator('.tab[data-app="sketch"]').waitFor();
      // A reading that changes nothing draws nothing: the tile stays the same node.
      await page.evaluate(() => (location.hash = "#apps"));
      await page.locator('.tile[data-app="notes"]').evaluate((n) => (window.notesTile = n));
      await page.waitForResponse((r) => new URL(r.url()).pathname === "/api/plugins", { timeout: 20000 });
      assert.ok(await page.locator('.tile[data-app="notes"]').evaluate((n) => n === window.notesTile));
      await rm(extra, { recursive: true, force: true });
      await page.locator('.tab[data-app="sketch"]').waitFor({ state: "detached", timeout: 20000 });
      await tile.waitFor({ state: "detached" });
    } finally {
      await rm(extra, { recursive: true, force: true });
    }
    await closePage(page);
  });

  test("calls no route of the program when opened on another address", async (t) => {
    const v6 = await request(program.deskPort, "/desk/", { address: "::1", host: "[::1]:" + program.deskPort }).catch(
      () => null,
    );
    if (!v6) return t.skip("the desk page is not reachable on [::1]");
    const page = await newPage();
    const asked = [];
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (!u.pathname.startsWith("/desk/")) asked.push(u.pathname);
    });
    await page.goto(`http://[::1]:${program.deskPort}/desk/`);
    const note = page.locator("#apps-note");
    await note.filter({ hasText: "serves it on this computer" }).waitFor();
    assert.deepEqual(asked, []);
    await closePage(page);
  });
});
