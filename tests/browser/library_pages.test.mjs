// The library's reading pages in Debian's chromium against the real program:
// the home page, a page view in light and dark, the search box, live reload,
// the sync button and the narrow layout. Screenshots are kept under
// build/browser-artifacts/.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

let program;
let browsers = [];

async function api(method, route, body) {
  const token = (await readFile(path.join(program.data, "library", ".token"), "utf8")).trim();
  const res = await fetch("http://127.0.0.1:" + program.libraryPort + "/api/" + route, {
    method,
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: body ? JSON.stringify(body) : undefined,
  });
  const answer = await res.json();
  assert.notEqual(answer.ok, false, JSON.stringify(answer));
  return answer;
}

function write(collection, pagePath, content, message) {
  return api("POST", "c/" + collection + "/write", { path: pagePath, content, message, agent: "writer" });
}

async function open(url, { colorScheme = "light", width = 1200 } = {}) {
  const browser = await launchBrowser({ colorScheme });
  browsers.push(browser);
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height: 760 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  return { page, errors };
}

const INTRO = `# Introduction

Plans for the team. See [the other page](other.md#part), [a page that is gone](gone.md) and
[the web](https://example.com).

## Weekly review

Every Friday we look back at the week.

## Goals

| Goal | Owner | Done |
|---|---|---|
| Ship the library | Ann | ~~no~~ yes |

## Tasks

- [x] write the pages
- [ ] read them

## Notes

\`inline code\` and a block:

\`\`\`
make test
\`\`\`
`;

before(async () => {
  program = await startProgram({ library: true });
});

after(async () => {
  for (const b of browsers) await b.close();
  await program?.stop();
});

test("an empty library says how to make a collection; a collection shows as a card", async () => {
  const { page, errors } = await open(program.libraryURL);
  assert.match(await page.locator("main.home").innerText(), /No collections yet\. An agent makes one/);
  await api("POST", "collections", { name: "plans", title: "Plans" });
  await page.reload();
  const card = page.locator("a.card");
  assert.equal(await card.count(), 1);
  assert.equal(await card.locator("span").innerText(), "1 pages");
  await keepScreenshot(page, "library-home-light");
  const dark = await open(program.libraryURL, { colorScheme: "dark" });
  await keepScreenshot(dark.page, "library-home-dark");
  await card.click();
  await page.waitForURL(/\/library\/plans\/$/);
  assert.deepEqual(errors, []);
});

test("a page view in light and dark, its contents box and links", async () => {
  await write("plans", "guide/intro.md", INTRO, "write the intro");
  await write("plans", "guide/other.md", "# Other\n\n## part\n\nThe other page.\n", "add other");
  for (const colorScheme of ["light", "dark"]) {
    const { page, errors } = await open(program.libraryURL + "plans/guide/intro.md", { colorScheme });
    assert.equal(await page.title(), "Introduction · Plans");
    assert.equal(await page.locator("details.toc li").count(), 4);
    assert.match(await page.locator(".meta").innerText(), /guide\/intro\.md · \d{4}-\d\d-\d\d by writer: write the intro/);
    assert.equal(await page.locator("a.xref").getAttribute("title"), "gone.md");
    assert.equal(await page.locator('a[href="https://example.com"]').getAttribute("target"), "_blank");
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background === "rgb(255, 255, 255)", colorScheme === "light", background);
    await keepScreenshot(page, "library-page-" + colorScheme);
    await page.locator('a:text("the other page")').click();
    await page.waitForURL(/\/library\/plans\/guide\/other\.md#part$/);
    assert.deepEqual(errors, []);
  }
});

test("the search box shows hits after a pause, says when nothing is found, and gives the page back", async () => {
  const { page, errors } = await open(program.libraryURL + "plans/guide/intro.md");
  const box = page.locator("#q");
  await box.fill("weekly review");
  await page.locator("main h1", { hasText: "Search: weekly review" }).waitFor();
  const hit = page.locator("ul.results li a");
  assert.equal(await hit.count(), 1);
  assert.equal(await hit.getAttribute("href"), "/library/plans/guide/intro.md");
  await keepScreenshot(page, "library-search");
  await box.fill("zebra");
  await page.locator("main p", { hasText: "Nothing found." }).waitFor();
  await box.fill("");
  await page.locator("article h1", { hasText: "Introduction" }).waitFor();
  assert.equal(await page.locator("ul.results").count(), 0);
  assert.deepEqual(errors, []);
});

test("the search waits 200 ms after the last keystroke", async () => {
  const { page } = await open(program.libraryURL + "plans/guide/intro.md");
  const asked = [];
  page.on("request", (r) => {
    if (r.url().includes("/_search")) asked.push(r.url());
  });
  // The page's time is the test's while the keys go in: a busy machine
  // cannot stretch the gaps between keystrokes past the wait. Paused, the
  // page has no animation frames, so the keys go to the focused box.
  await page.locator("#q").focus();
  await page.clock.install();
  await page.clock.pauseAt(new Date(Date.now() + 60_000));
  for (const key of "goals") {
    await page.keyboard.press(key);
    await page.clock.runFor(150);
  }
  await page.clock.runFor(49);
  assert.deepEqual(asked, [], "150 + 49 ms after the last keystroke nothing is asked");
  // The 200th millisecond asks, with the clock still held.
  const request = page.waitForRequest((r) => r.url().includes("/_search"), { timeout: 10_000 });
  await page.clock.runFor(1);
  await request;
  await page.clock.resume();
  await page.locator("main h1", { hasText: "Search: goals" }).waitFor();
  assert.equal(asked.length, 1);
  assert.ok(asked[0].includes("goals"), asked[0]);
});

test("a write through the API reloads an open page", async () => {
  const { page } = await open(program.libraryURL + "plans/guide/other.md");
  // The first version check is remembered; the change comes after it.
  await page.waitForResponse((r) => r.url().includes("/_version"), { timeout: 10000 });
  await write("plans", "guide/other.md", "# Other, changed\n\n## part\n", "change other");
  await page.locator("article h1", { hasText: "Other, changed" }).waitFor({ timeout: 10000 });
  assert.match(await page.locator(".meta").innerText(), /by writer: change other/);
});

test("a page whose checks were cut off when it changed reloads once they come through", async () => {
  const { page, errors } = await open(program.libraryURL + "plans/guide/other.md");
  // The connection drops before the page's first check, the page changes
  // meanwhile, and the connection comes back.
  let cut = true;
  let cutOff = 0;
  await page.route("**/_version*", (route) => {
    if (!cut) return route.continue();
    cutOff += 1;
    return route.abort("connectionreset");
  });
  const checked = page.waitForRequest((r) => r.url().includes("/_version"), { timeout: 10000 });
  await checked;
  await write("plans", "guide/other.md", "# Other, while cut off\n\n## part\n", "change while cut off");
  cut = false;
  await page.locator("article h1", { hasText: "Other, while cut off" }).waitFor({ timeout: 15000 });
  assert.ok(cutOff >= 1);
  assert.deepEqual(errors.filter((e) => !/Failed to fetch/.test(e)), []);
});

test("the sync button shows ! with the error on a failing remote", async () => {
  execFileSync("git", ["remote", "add", "origin", path.join(program.dir, "no-such-remote.git")], {
    cwd: path.join(program.data, "library", "plans"),
  });
  const { page, errors } = await open(program.libraryURL + "plans/guide/intro.md");
  const button = page.locator("#sync");
  await button.click();
  await page.waitForFunction(() => document.getElementById("sync").textContent === "!", null, { timeout: 60000 });
  const title = await button.getAttribute("title");
  assert.match(title, /^pull: /);
  assert.equal(await button.isDisabled(), false);
  await page.reload();
  assert.match(await page.locator(".meta .warn").innerText(), /^sync: pull: /);
  assert.deepEqual(errors, []);
});

test("below 820 px the page list stands in for the side navigation and navigates", async () => {
  const { page, errors } = await open(program.libraryURL + "plans/guide/intro.md", { width: 700 });
  assert.equal(await page.locator("nav.side").isVisible(), false);
  const list = page.locator(".menu select");
  assert.equal(await list.isVisible(), true);
  await keepScreenshot(page, "library-narrow");
  await list.selectOption("/library/plans/guide/other.md");
  await page.waitForURL(/\/library\/plans\/guide\/other\.md$/);
  await page.setViewportSize({ width: 1000, height: 760 });
  assert.equal(await page.locator("nav.side").isVisible(), true);
  assert.equal(await page.locator(".menu select").isVisible(), false);
  assert.deepEqual(errors, []);
});
