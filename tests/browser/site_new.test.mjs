// The desk's new-site dialog and a site space's drawing, on the real
// program: a restaurant site made from its kind and look lands on its own
// space, whose drawing holds the kind's pages as planned cards; pages
// written since stand in the menu's and the other pages' frames, a link is
// an arrow, and a planned card opens the site's Build.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { boxOf, deskOnly, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

let program;
let browser;

before(async () => {
  program = await startProgram({ apps: {} });
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

describe("a new website from the desk", () => {
  test("kind, look, pages, then its space with the site map", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#space/mine");
    await page.locator("#site-new-button").click();
    await page.locator("#site-new-kind option[value=restaurant]").waitFor({ state: "attached" });
    await page.locator("#site-new-name").fill("My cafe");
    await page.locator("#site-new-kind").selectOption("restaurant");
    assert.equal(await page.locator("#site-new-look").inputValue(), "warm");
    assert.equal(await page.locator("#site-new-pages").textContent(), "Pages: Home, Menu, Our story, Visit");
    await keepScreenshot(page, "site-new-dialog");

    await page.locator("#site-new-name").evaluate((n) => { n.value = "y".repeat(41); });
    await page.locator("#site-new-make").click();
    await page.locator("#site-new-error", { hasText: "a name of 1 to 40 characters" }).waitFor();

    await page.locator("#site-new-name").fill("My cafe");
    await page.locator("#site-new-make").click();
    await page.waitForURL(/#space\/my-cafe/);
    const planned = page.locator('#space-canvas .space-holder .space-card-name');
    await planned.first().waitFor();
    assert.deepEqual((await planned.allTextContents()).sort(), ["Home", "Menu", "Our story", "Visit"]);
    assert.match(await page.locator('#space-canvas [data-key="d:look"]').textContent(), /Warm/);
    assert.equal(await page.locator("#site-map").count(), 0);
    await keepScreenshot(page, "site-space-map");

    const prefs = JSON.parse(await readFile(path.join(program.data, "desk_prefs.json"), "utf8"));
    const space = prefs["desk:spaces"].spaces.find((s) => s.site);
    assert.equal(space.view, "canvas");
    const dir = path.join(program.appsDir, space.site);
    await mkdir(path.join(dir, "_layout"), { recursive: true });
    await writeFile(path.join(dir, "_layout", "header.html"), '<nav><a href="index.html">Home</a></nav>');
    await writeFile(path.join(dir, "index.html"), "<title>Home</title><section class=\"hero\"><h1>Cafe</h1></section>" +
      '<a href="about.html">Our story</a>' + " ".repeat(600));
    await writeFile(path.join(dir, "about.html"), "<title>Our story</title><h1>Story</h1>" + " ".repeat(600));
    await page.reload();
    const card = (key) => page.locator(`#space-canvas .space-card[data-key="${key}"]`);
    await card("p:index.html").waitFor();
    // Each page card stands inside its frame.
    const inFrame = async (key, gid) => {
      const c = await boxOf(card(key));
      const f = await boxOf(page.locator(`#space-canvas .space-frame[data-gid="${gid}"] rect`).first());
      return c.x >= f.x && c.y >= f.y && c.x + c.width <= f.x + f.width + 1 && c.y + c.height <= f.y + f.height + 1;
    };
    assert.equal(await inFrame("p:index.html", "menu"), true);
    assert.equal(await inFrame("p:about.html", "other"), true);
    assert.equal(await inFrame("d:look", "site"), true);
    assert.deepEqual(await page.locator('#space-canvas .space-link[data-link^="site:"]').evaluateAll((ns) => ns.map((n) => n.dataset.link)),
      ["site:index.html>about.html"]);
    assert.deepEqual((await planned.allTextContents()).sort(), ["Menu", "Visit"]);
    await keepScreenshot(page, "site-space-map-pages");

    // A card moved is kept where it was put, and the drawing is saved
    // without the site's arrows.
    const look = await boxOf(card("d:look"));
    const saved = page.waitForResponse((r) => r.url().endsWith("/api/apps/prefs") && (r.request().postData() || "").includes('"set"'));
    await page.mouse.move(look.x + 20, look.y + 20);
    await page.mouse.down();
    await page.mouse.move(look.x + 60, look.y + 40, { steps: 5 });
    await page.mouse.up();
    await saved;
    const kept = JSON.parse(await readFile(path.join(program.data, "desk_prefs.json"), "utf8"))["desk:spaces"].spaces.find((s) => s.site);
    assert.ok(kept.canvas.pos["d:look"]);
    assert.equal((kept.canvas.links || []).some((l) => String(l.id).startsWith("site:")), false);

    // A planned card opens the site's Build with the page's ask.
    await page.locator('#space-canvas .space-holder', { hasText: "Visit" }).click();
    await page.locator("#build-panel:not([hidden])").waitFor();
    assert.match(await page.locator("#build-prompt").inputValue(), /^Write the page contact\.html of this site: Visit\./);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
