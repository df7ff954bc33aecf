// The desk's new-site dialog and a site space's map, on the real program:
// a restaurant site made from its kind and look lands on its own space,
// whose map lists the kind's pages as pages to write; a page written since
// shows in the menu frame.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { deskOnly, keepScreenshot, launchBrowser } from "./support/browser.mjs";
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
    const planned = page.locator('#site-map [data-frame="planned"] .site-page');
    await planned.first().waitFor();
    assert.deepEqual(await planned.evaluateAll((ns) => ns.map((n) => n.dataset.file)),
      ["index.html", "menu.html", "about.html", "contact.html"]);
    assert.match(await page.locator('#site-map [data-frame="look"]').textContent(), /Warm/);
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
    await page.locator('#site-map [data-frame="menu"] .site-page[data-file="index.html"]').waitFor();
    await page.locator('#site-map [data-frame="other"] .site-page[data-file="about.html"]').waitFor();
    assert.deepEqual(await page.locator("#site-map .site-arrow").evaluateAll((ns) => ns.map((n) => n.dataset.from + ">" + n.dataset.to)),
      ["index.html>about.html"]);
    assert.deepEqual(await page.locator('#site-map [data-frame="planned"] .site-page').evaluateAll((ns) => ns.map((n) => n.dataset.file)),
      ["menu.html", "contact.html"]);
    await keepScreenshot(page, "site-space-map-pages");
    assert.deepEqual(errors, []);
    await page.close();
  });
});
