// The build button script, served by the program, in a real page: it lays
// one link to the local desk's builder over a top-level page, and nothing in
// a frame or for an address that leads anywhere else.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

let program;
let browser;

before(async () => {
  program = await startProgram({ apps: { notes: { "index.html": "<h1>Notes</h1>" } } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// A page on the app's origin carrying the tag with the given data-href.
async function pageWithButton(href, { framed = false } = {}) {
  const origin = `http://notes.localhost:${program.deskPort}`;
  const tag = `<script src="/tessary-build-button.js" data-href="${href}"></script>`;
  const page = await browser.context.newPage();
  // The root is closed; the test keeps a hand on it to look inside.
  await page.addInitScript(() => {
    const attach = Element.prototype.attachShadow;
    Element.prototype.attachShadow = function (options) {
      const root = attach.call(this, options);
      (window.__roots ||= []).push(root);
      return root;
    };
  });
  await page.route(origin + "/button-test", (route) =>
    route.fulfill({
      contentType: "text/html",
      body: framed
        ? `<body><iframe src="${origin}/button-test-inner"></iframe></body>`
        : `<!doctype html><html><body><h1>Notes</h1>${tag}</body></html>`,
    }),
  );
  await page.route(origin + "/button-test-inner", (route) =>
    route.fulfill({ contentType: "text/html", body: `<!doctype html><body>${tag}</body>` }),
  );
  await page.goto(origin + "/button-test");
  await page.waitForLoadState("load");
  return page;
}

const builderHref = () => `http://127.0.0.1:${program.deskPort}/desk/#build=notes`;

test("a top-level page gets one button that leads to the desk's builder", async () => {
  const page = await pageWithButton(builderHref());
  await page.waitForSelector("tessary-build-button", { state: "attached" });
  const found = await page.evaluate(() => ({
    count: document.querySelectorAll("tessary-build-button").length,
    // Outside the body, so an app that rewrites its body keeps it.
    parent: document.querySelector("tessary-build-button").parentElement.tagName,
    // Closed: the page cannot look inside.
    shadow: document.querySelector("tessary-build-button").shadowRoot,
  }));
  assert.deepEqual(found, { count: 1, parent: "HTML", shadow: null });
  const link = await page.evaluate(() => {
    const a = window.__roots[0].querySelector("a");
    return { href: a.getAttribute("href"), title: a.title, label: a.getAttribute("aria-label"), text: a.textContent };
  });
  assert.deepEqual(link, {
    href: builderHref(),
    title: "Build this app in Tessary",
    label: "Build this app",
    text: "✏️",
  });
  await keepScreenshot(page, "build-button");
  await page.close();
});

test("no button in a frame or for an address other than the local builder", async () => {
  const cases = [
    { name: "framed", href: builderHref(), framed: true },
    { name: "another host", href: "http://evil.example/desk/#build=notes" },
    { name: "another path", href: `http://127.0.0.1:${program.deskPort}/api/apps/delete#build=notes` },
    { name: "odd id", href: `http://127.0.0.1:${program.deskPort}/desk/#build=Notes"` },
  ];
  for (const c of cases) {
    const page = await pageWithButton(c.href, { framed: c.framed });
    const frames = page.frames();
    for (const f of frames) {
      await f.waitForLoadState("load");
      const n = await f.evaluate(() => document.querySelectorAll("tessary-build-button").length);
      assert.equal(n, 0, c.name);
    }
    await page.close();
  }
});
