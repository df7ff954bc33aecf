// The side panel's Library and Build tabs in Debian's chromium, framed as
// the real panel frames them (a harness page on the desk port frames each
// app's own origin, which frames the library site), against the real
// program with library_panel on, the stand-in agent and a workspace that
// declares a website. Screenshots of each view are kept under
// build/browser-artifacts/, light and dark, small and large text.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { holdAnswer, launchBrowser } from "./support/browser.mjs";
import { keepLooks, panels, serveHarness } from "./support/panel_harness.mjs";
import { programFolder, startProgram } from "./support/program.mjs";

let program;
let browser;
let harness;
let tmp;
let scenario;
let workspace;
let live;
let liveDir;
let livePort;
const pages = [];

const lib = () => "http://127.0.0.1:" + program.libraryPort;
const page$ = (c, p) => lib() + "/library/" + c + "/" + p;
const site = (p = "") => "http://127.0.0.1:" + livePort + "/" + p;
const host = () => "127.0.0.1:" + livePort;

function git(cwd, ...args) {
  return execFileSync("git", ["-c", "user.name=Test", "-c", "user.email=test@localhost", ...args], {
    cwd,
    encoding: "utf8",
  });
}

async function api(method, route, body) {
  const token = (await readFile(path.join(program.data, "library", ".token"), "utf8")).trim();
  const res = await fetch(lib() + "/api/" + route, {
    method,
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: body ? JSON.stringify(body) : undefined,
  });
  return res.json();
}

async function write(c, p, content) {
  const a = await api("POST", "c/" + c + "/write", { path: p, content, message: "write " + p, agent: "writer" });
  assert.equal(a.ok, true, JSON.stringify(a));
}

async function read(c, p) {
  return (await api("GET", "c/" + c + "/read?path=" + encodeURIComponent(p))).content;
}

// The stand-in agent's next one-shot answer.
function answer(text) {
  return writeFile(scenario, JSON.stringify({ oneshot: { text } }));
}

// What the stand-in agent does in the next workspace run.
function steps(list) {
  return writeFile(scenario, JSON.stringify({ steps: list }));
}

// Commits a collection's collection.json as given.
async function collectionFile(c, json) {
  const dir = path.join(program.data, "library", c);
  await writeFile(path.join(dir, "collection.json"), JSON.stringify(json, null, 2) + "\n");
  git(dir, "add", "collection.json");
  git(dir, "commit", "-q", "-m", "collection.json");
}

// The harness with a fresh local storage, the tab on `tab`; both panels up.
async function open(tab, { fresh = true, front = "library" } = {}) {
  const page = await browser.context.newPage();
  pages.push(page);
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  page.dialogs = [];
  page.answers = [];
  page.on("dialog", async (d) => {
    page.dialogs.push({ type: d.type(), message: d.message() });
    const yes = page.answers.length ? page.answers.shift() : true;
    if (yes) await d.accept();
    else await d.dismiss();
  });
  const p = panels(page, program.libraryPort);
  const up = async () => {
    await page.goto(harness + "?tab=" + encodeURIComponent(tab));
    await p.library.locator(".ptree").waitFor();
    await page.waitForFunction(() => window.follows.library && window.follows.build);
    if (front !== "library") await page.evaluate((id) => window.showApp(id), front);
  };
  await up();
  if (fresh) {
    // The panels' storage is partitioned under the harness: cleared from inside.
    await p.libraryFrame().evaluate(() => localStorage.clear());
    await up();
  }
  return Object.assign(p, { page });
}

async function until(ready, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await ready())) {
    if (Date.now() > end) throw new Error("timed out waiting for " + ready);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The bodies the panels post to a route of the library site, as they go.
function posts(page, route) {
  const bodies = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === "/library/" + route) bodies.push(JSON.parse(r.postData()));
  });
  return bodies;
}

// A POST to the library site from this computer, as the site's own page.
function sitePost(route, body) {
  return fetch(lib() + "/library/" + route, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  }).then((r) => r.json());
}

const got = (page) => page.evaluate(() => window.got);
const setTab = (page, url) => page.evaluate((u) => window.setTab(u), url);
const stored = (frame, key) => frame.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);

// A tree row by its label (after the caret, before any small text).
function row(panel, label) {
  const esc = label.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return panel.locator(".tree .row", { hasText: new RegExp("^[▸▾]?" + esc + "( |$)") }).first();
}

async function menuOf(panel, label) {
  await row(panel, label).click({ button: "right" });
  const items = panel.locator(".pmenu button");
  await items.first().waitFor();
  return items.allInnerTexts();
}

async function pick(panel, label, item) {
  await menuOf(panel, label);
  await panel.locator(".pmenu button", { hasText: item }).click();
}

async function askWith(panel, label, text) {
  const form = panel.locator(".pask");
  await form.waitFor();
  assert.equal(await form.locator("label").innerText().then((t) => t.trim()), label);
  return { value: await form.locator("input").inputValue(), submit: () => form.locator("input").fill(text).then(() => form.locator("input").press("Enter")) };
}

before(async () => {
  tmp = programFolder();
  scenario = path.join(tmp, "scenario.json");
  await answer("");
  // The live site: a folder served on loopback, which the shop's deploy
  // script copies changed files into.
  liveDir = path.join(tmp, "live");
  await mkdir(path.join(liveDir, "docs"), { recursive: true });
  live = http.createServer(async (req, res) => {
    let file = path.join(liveDir, decodeURIComponent(new URL(req.url, "http://x").pathname));
    if (file.endsWith("/")) file += "index.html";
    try {
      const body = await readFile(file);
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(body);
    } catch {
      res.writeHead(404).end("not here");
    }
  });
  await new Promise((r) => live.listen(0, "127.0.0.1", r));
  livePort = live.address().port;
  workspace = path.join(tmp, "work");
  const shop = path.join(workspace, "shop");
  await mkdir(path.join(shop, "docs"), { recursive: true });
  git(workspace, "init", "-q", "shop");
  for (const dir of [shop, liveDir]) {
    await writeFile(path.join(dir, "index.html"), "<h1>Old title</h1>\n");
    await writeFile(path.join(dir, "docs", "page.html"), "<h1>Docs</h1>\n");
  }
  await writeFile(path.join(shop, "deploy.sh"),
    '#!/bin/sh\nfor f in "$@"; do cp "$f" ' + JSON.stringify(liveDir) + '/"$f" || exit 1; done\necho "copied $*"\n',
    { mode: 0o755 });
  // The person's identity, which the hub's revert commits with.
  git(shop, "config", "user.name", "Person");
  git(shop, "config", "user.email", "person@localhost");
  git(shop, "add", ".");
  git(shop, "commit", "-q", "-m", "the shop");
  const other = path.join(workspace, "other");
  await mkdir(other, { recursive: true });
  git(workspace, "init", "-q", "other");
  await writeFile(path.join(other, "page.html"), "<h1>Other</h1>\n");
  git(other, "add", ".");
  git(other, "commit", "-q", "-m", "the other site");
  const blog = path.join(workspace, "blog");
  await mkdir(path.join(blog, "public"), { recursive: true });
  git(workspace, "init", "-q", "blog");
  await writeFile(path.join(blog, "public", "index.html"), '<link rel="canonical" href="https://blog.example.com/">\n');
  git(blog, "add", ".");
  git(blog, "commit", "-q", "-m", "the blog");
  await mkdir(path.join(workspace, ".desk"));
  await writeFile(path.join(workspace, ".desk", "sites.json"), JSON.stringify({
    sites: [{
      name: "shop",
      title: "Shop",
      routes: [{ url: site(), dir: "shop", publish: "./deploy.sh {files}" }, { url: site("docs/"), dir: "shop/docs" }],
    }, {
      name: "other",
      title: "Other",
      routes: [{ url: site("other/"), dir: "other" }],
    }],
  }));
  const mount = path.join(tmp, "handbook");
  await mkdir(mount);
  await writeFile(path.join(mount, "guide.md"), "# Guide\n\nFrom its own folder.\n");

  program = await startProgram({
    dir: tmp,
    library: true,
    config: { library_panel: true, workspaces: [{ name: "work", path: workspace }] },
    agent: { scenario, log: path.join(tmp, "agent.log") },
  });
  for (const [name, title] of [["team", "Team"], ["plans", "Plans"], ["archive", "Archive"], ["drafts", "Drafts"]]) {
    assert.equal((await api("POST", "collections", { name, title })).ok, true);
  }
  await write("team", "notes/a.md", "# Alpha\n");
  await write("team", "notes/b.md", "# Beta\n");
  await write("team", "c.md", "# Gamma\n");
  await collectionFile("team", {
    title: "Team",
    nav: [
      { section: "Work", pages: ["notes/a.md", "notes/b.md"] },
      { section: "Later", pages: ["c.md"] },
      { section: "Reference", pages: ["handbook/guide.md"] },
    ],
    mounts: [{ name: "handbook", path: mount }],
  });
  await write("archive", "old.md", "# Old\n");
  await write("drafts", "outline.md", "# Outline plan\n");
  await collectionFile("drafts", { title: "Drafts", nav: [{ section: "Outlines", pages: ["outline.md"] }] });
  await collectionFile("archive", { title: "Archive", agents: "read" });

  // The harness comes from Playwright, not from a server on loopback, so
  // chromium would take it for a public page and refuse its loopback frames.
  browser = await launchBrowser({ args: ["--disable-features=LocalNetworkAccessChecks"] });
  browser.context.setDefaultTimeout(30000);
  harness = await serveHarness(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  live?.close();
});

describe("the frame page and the panel's messages", () => {
  test("each app frames its panel page from the library origin and first says follow", async () => {
    const p = await open("chrome://newtab/");
    const src = await p.page.frameLocator("#library").locator("#panel").getAttribute("src");
    assert.equal(src, lib() + "/library/_panel?url=" + encodeURIComponent("chrome://newtab/"));
    assert.ok(p.buildFrame().url().startsWith(lib() + "/library/_build?url="));
    const messages = await got(p.page);
    for (const from of ["library", "build"]) {
      assert.deepEqual(messages.find((m) => m.from === from), { from, desk: "follow" });
    }
    assert.deepEqual(p.page.errors, []);
  });

  test("a look message sets the theme and size and is stored for both tabs", async () => {
    const p = await open("chrome://newtab/");
    await p.page.evaluate(() => window.setLook("dark", "large"));
    const frame = p.libraryFrame();
    await frame.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    assert.equal(await frame.evaluate(() => document.documentElement.dataset.size), "large");
    assert.deepEqual(await stored(frame, "lib:look"), { theme: "dark", size: "large" });
    const px = await frame.evaluate(() => getComputedStyle(document.body).fontSize);
    assert.equal(px, "16px");
    // A page loaded later takes the stored look at once.
    const again = await open("chrome://newtab/", { fresh: false });
    assert.equal(await again.buildFrame().evaluate(() => document.documentElement.dataset.theme), "dark");
    await again.page.evaluate(() => window.setLook("system", ""));
    await again.libraryFrame().waitForFunction(() => !document.documentElement.hasAttribute("data-theme"));
    assert.equal(await again.libraryFrame().evaluate(() => document.documentElement.dataset.size), "normal");
  });
});

describe("the Library tab", () => {
  test("the tree: websites with the longer route marked, sites, collections and the hint", async () => {
    assert.equal((await api("GET", "collections")).collections.length, 4);
    const p = await open(site("docs/page.html"));
    const tree = p.library.locator(".ptree");
    await p.library.locator(".phead b", { hasText: "📚 Library" }).waitFor();
    const rows = await tree.locator(".row").allInnerTexts();
    assert.ok(rows.some((r) => r.includes("🛠 Websites you can change")), rows.join("|"));
    assert.ok(rows.some((r) => r.includes("🗂 Team")));
    assert.ok(!rows.some((r) => r.includes("🌐 Sites")), "no sites yet");
    const here = tree.locator(".leaf.here");
    assert.equal(await here.count(), 1);
    assert.ok((await here.innerText()).startsWith(host() + "/docs/ "));
    assert.equal(await here.locator(".row").getAttribute("title"), "shop/docs · work");
    assert.equal(await p.library.locator(".hint").innerText(), "Click to read in the tab · right-click to change");
    await keepLooks(p.page, "library", "panel-library-tree");
    assert.deepEqual(p.page.errors, []);
  });

  test("the tab's library page opens its section and is marked; a new address moves the mark in place", async () => {
    const p = await open(page$("team", "c.md"));
    const tree = p.library.locator(".ptree");
    await tree.locator(".leaf.here", { hasText: "Gamma" }).waitFor();
    // Work holds no page of the tab: closed; Later holds it: open.
    assert.equal(await row(tree, "Alpha").count(), 0);
    const frame = p.libraryFrame();
    await frame.evaluate(() => (window.kept = "same page"));
    await setTab(p.page, page$("team", "notes/b.md"));
    await tree.locator(".leaf.here", { hasText: "Beta" }).waitFor();
    assert.equal(await frame.evaluate(() => window.kept), "same page");
    assert.deepEqual(await p.page.evaluate(() => window.loads), { library: 1, build: 1 });
    // Expanded states persist.
    await row(tree, "Reference").click();
    await row(tree, "Guide").waitFor();
    await row(tree, "🗂 Archive").click();
    assert.deepEqual(await stored(frame, "lib:open"), { "c:team:Reference": true, "c:archive": false });
    const again = await open(page$("team", "notes/b.md"), { fresh: false });
    await row(again.library, "Guide").waitFor();
    assert.equal(await row(again.library, "Old").count(), 0);
    assert.ok(await again.library.locator(".leaf .ro", { hasText: "read-only" }).count());
  });

  test("the menus hold the items in order and stay inside the window", async () => {
    const p = await open(page$("team", "notes/a.md"));
    const L = p.library;
    await row(L, "Reference").click();
    const cases = [
      ["Alpha", ["Modify…", "Open in a new tab", "Rename…", "Move to section…", "Move to trash", "Copy link"]],
      ["Guide", ["Modify…", "Open in a new tab", "Move to section…", "Copy link"]],
      ["Work", ["New page here…", "Rename section…"]],
      ["🗂 Team", ["Open", "New page…"]],
      [host() + "/docs/", ["Modify…", "Open", "Remove from websites"]],
      ["🛠 Websites you can change", ["Add a website…", "Read the declarations again"]],
    ];
    for (const [label, items] of cases) {
      assert.deepEqual(await menuOf(L, label), [...items, "Change by talking…"], label);
      await p.page.keyboard.press("Escape");
      assert.equal(await L.locator(".pmenu").count(), 0);
    }
    // A right click at the window's corner keeps the menu 4 px inside.
    const frame = p.libraryFrame();
    await frame.evaluate(() => {
      const row = [...document.querySelectorAll(".tree .row")].find((r) => r.textContent.includes("Alpha"));
      row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: innerWidth - 1, clientY: innerHeight - 1 }));
    });
    const box = await frame.evaluate(() => {
      const r = document.querySelector(".pmenu").getBoundingClientRect();
      return { right: innerWidth - r.right, bottom: innerHeight - r.bottom };
    });
    assert.ok(box.right >= 4 && box.bottom >= 4, JSON.stringify(box));
    await keepLooks(p.page, "library", "panel-library-menu");
    // A click outside closes it.
    await L.locator(".hint").click();
    assert.equal(await L.locator(".pmenu").count(), 0);
    // "Change by talking…" opens the chat with the cursor in it.
    await pick(L, "Beta", "Change by talking…");
    await frame.waitForFunction(() => document.activeElement && document.activeElement.tagName === "TEXTAREA");
  });

  test("menu changes post one-change batches and redraw; a refusal shows in an alert", async () => {
    const p = await open(page$("team", "notes/a.md"));
    const L = p.library;
    const batches = posts(p.page, "_apply");

    await pick(L, "Alpha", "Rename…");
    let f = await askWith(L, "New title", "Plan");
    assert.equal(f.value, "");
    await f.submit();
    await L.locator(".leaf.here", { hasText: "Plan" }).waitFor();
    assert.equal(await read("team", "notes/a.md"), "# Plan\n");

    await pick(L, "Plan", "Move to section…");
    f = await askWith(L, "Section", "Soon");
    assert.equal(f.value, "Work");
    await f.submit();
    await row(L, "Soon").waitFor();

    await pick(L, "Work", "Rename section…");
    f = await askWith(L, "Section name", "Doing");
    assert.equal(f.value, "Work");
    await f.submit();
    await row(L, "Doing").waitFor();

    await pick(L, "Doing", "New page here…");
    await (await askWith(L, "Title of the new page", "Q3 Plan!")).submit();
    await row(L, "Q3 Plan!").waitFor();
    assert.equal(await read("team", "notes/q3_plan.md"), "# Q3 Plan!\n");
    // It opens in the tab, which shows a library page.
    await p.page.waitForFunction((u) => window.tab === u, page$("team", "notes/q3_plan.md"));

    await pick(L, "🗂 Plans", "New page…");
    await (await askWith(L, "Title of the new page", "???")).submit();
    await row(L, "???").waitFor();
    assert.equal(await read("plans", "page.md"), "# ???\n");

    await row(L, "Doing").click();
    await pick(L, "Q3 Plan!", "Move to trash");
    await row(L, "Q3 Plan!").waitFor({ state: "detached" });

    // Sites: added with the title and address trimmed, then removed.
    const seeded = await sitePost("_apply", { ops: [{ op: "add_site", title: "Seed", url: "http://127.0.0.1:8/" }] });
    assert.equal(seeded.ok, true);
    await L.locator("#reload").click();
    assert.deepEqual(await menuOf(L, "🌐 Sites"), ["Add a site…", "Change by talking…"]);
    await p.page.keyboard.press("Escape");
    assert.deepEqual(await menuOf(L, "Seed"), ["Open", "Remove from the Library", "Change by talking…"]);
    await p.page.keyboard.press("Escape");
    await pick(L, "🌐 Sites", "Add a site…");
    f = await askWith(L, "Title, then the address (title | http://…)", "  Team wiki  |  http://127.0.0.1:7/wiki  ");
    await f.submit();
    const wiki = row(L, "Team wiki");
    await wiki.waitFor();
    assert.equal(await wiki.getAttribute("title"), "http://127.0.0.1:7/wiki");
    await pick(L, "Team wiki", "Remove from the Library");
    await wiki.waitFor({ state: "detached" });

    // A refused change: the Part's error in an alert, the tree as it was.
    await pick(L, "🌐 Sites", "Add a site…");
    await (await askWith(L, "Title, then the address (title | http://…)", "Bad | ftp://x")).submit();
    await until(() => p.page.dialogs.length > 0);
    assert.deepEqual(p.page.dialogs, [{
      type: "alert",
      message: 'Add the site "Bad" (ftp://x): a site needs a title and an http(s) address',
    }]);
    assert.ok(await row(L, "Seed").count());

    assert.deepEqual(batches.map((b) => Object.keys(b)), batches.map(() => ["ops", "id"]));
    assert.equal(new Set(batches.map((b) => b.id)).size, batches.length);
    assert.deepEqual(batches.map((b) => b.ops.length), batches.map(() => 1));
    assert.deepEqual(batches.map((b) => b.ops[0].op), [
      "retitle", "set_section", "rename_section", "new_page", "new_page", "trash", "add_site", "remove_site", "add_site",
    ]);
    assert.deepEqual(batches[3].ops[0], {
      op: "new_page", collection: "team", path: "notes/q3_plan.md", title: "Q3 Plan!", section: "Doing",
    });
    assert.deepEqual(batches[6].ops[0], { op: "add_site", title: "Team wiki", url: "http://127.0.0.1:7/wiki" });
    assert.deepEqual(p.page.errors, []);
  });

  test("a double click on a menu item acts once: its second click presses nothing drawn under it", async () => {
    for (const n of ["a", "b", "c", "d", "e", "f"]) await write("drafts", "dbl/" + n + ".md", "# Dbl " + n.toUpperCase() + "\n");
    const p = await open(page$("drafts", "dbl/b.md"));
    const L = p.library;
    const before = await stored(p.libraryFrame(), "lib:open");
    const batches = posts(p.page, "_apply");
    await menuOf(L, "Dbl A");
    await L.locator(".pmenu button", { hasText: "Move to trash" }).dblclick();
    await row(L, "Dbl A").waitFor({ state: "detached" });
    await L.locator("#reload").click();
    await row(L, "Dbl B").waitFor();
    assert.deepEqual(batches.map((b) => b.ops[0].op), ["trash"]);
    assert.deepEqual((await got(p.page)).filter((m) => m.desk === "open"), []);
    assert.deepEqual(await stored(p.libraryFrame(), "lib:open"), before);
    assert.deepEqual(p.page.errors, []);
  });

  test("a menu change whose answer was lost ends in its own result, and is done once", async () => {
    for (const n of ["a", "b"]) await write("drafts", "lost/" + n + ".md", "# Lost " + n.toUpperCase() + "\n");
    const p = await open(page$("drafts", "lost/a.md"));
    const L = p.library;
    const drafts = path.join(program.data, "library", "drafts");
    const commitsOf = (subject) => git(drafts, "log", "--format=%s").split("\n").filter((s) => s === subject).length;
    // Every change reaches the program while `lose` says so, and its answer
    // never reaches the page.
    let lose = 0;
    await p.page.route("**/library/_apply", async (route) => {
      if (lose <= 0) return route.continue();
      lose -= 1;
      await route.fetch();
      await route.abort("connectionreset");
    });
    const batches = posts(p.page, "_apply");

    // One answer lost: asked again under the same id, the tree redrawn, no alert.
    lose = 1;
    await pick(L, "Lost A", "Rename…");
    await (await askWith(L, "New title", "Found A")).submit();
    await L.locator(".leaf.here", { hasText: "Found A" }).waitFor();
    assert.equal(await read("drafts", "lost/a.md"), "# Found A\n");
    assert.equal(commitsOf('Retitle lost/a.md to "Found A" (in drafts)'), 1);
    assert.equal(batches.length, 2);
    assert.ok(batches[0].id && batches[1].id === batches[0].id, JSON.stringify(batches));
    assert.deepEqual(p.page.dialogs, []);

    // Every answer lost: the page says so and shows the tree as it is; the
    // same change pressed again is answered with what the first did.
    lose = 1000;
    await pick(L, "Lost B", "Rename…");
    await (await askWith(L, "New title", "Found B")).submit();
    await until(() => p.page.dialogs.length > 0);
    assert.match(p.page.dialogs[0].message,
      /^No answer came from Tessary \(.+\), so it may have been done: doing it again does it at most once\.$/);
    assert.equal(commitsOf('Retitle lost/b.md to "Found B" (in drafts)'), 1);
    lose = 0;
    await row(L, "Found B").waitFor();
    const tries = batches.length;
    // Answered ok, the tree is read again (a refusal would show an alert).
    const reloaded = p.page.waitForResponse((r) => new URL(r.url()).pathname === "/library/_tree");
    await pick(L, "Found B", "Rename…");
    await (await askWith(L, "New title", "Found B")).submit();
    await reloaded;
    assert.equal(batches.length, tries + 1);
    assert.equal(p.page.dialogs.length, 1, JSON.stringify(p.page.dialogs));
    assert.equal(commitsOf('Retitle lost/b.md to "Found B" (in drafts)'), 1);
    const again = batches.slice(2);
    assert.ok(again.length >= 5 && again.every((b) => b.id === again[0].id) && again[0].id !== batches[0].id,
      JSON.stringify(again));
    await p.page.unroute("**/library/_apply");
    assert.deepEqual(p.page.errors, []);
  });

  test("a reading of the tree answered after a newer one is not drawn over it", async () => {
    await write("drafts", "stale/a.md", "# Stale A\n");
    const p = await open(page$("drafts", "stale/a.md"));
    const L = p.library;
    await row(L, "Stale A").waitFor();
    // The next reading is made by the program at once; its answer is held
    // until a change and the reading after it are drawn.
    const reading = await holdAnswer(p.page, "**/library/_tree");
    const older = p.libraryFrame().evaluate(() => loadTree());
    await reading.kept;
    await pick(L, "Stale A", "Rename…");
    await (await askWith(L, "New title", "Fresh A")).submit();
    await row(L, "Fresh A").waitFor();
    await reading.release();
    await older;
    assert.equal(await row(L, "Stale A").count(), 0, "the older reading was drawn over the newer one");
    assert.equal(await row(L, "Fresh A").count(), 1);
    assert.deepEqual(p.page.errors, []);
  });

  test("removing a website asks first; Modify… on a route opens it and switches to Build", async () => {
    const p = await open(page$("team", "c.md"));
    const L = p.library;
    const removes = posts(p.page, "_site_remove");
    p.page.answers.push(false);
    await pick(L, host() + "/docs/", "Remove from websites");
    await until(() => p.page.dialogs.length > 0);
    assert.deepEqual(p.page.dialogs, [{
      type: "confirm",
      message: "Stop treating " + site("docs/") + " as a website you change here? Its source and the live site stay as they are.",
    }]);
    assert.deepEqual(removes, []);

    await pick(L, host() + "/docs/", "Modify…");
    await p.page.waitForFunction(() => window.front === "build");
    const messages = (await got(p.page)).filter((m) => m.desk !== "follow");
    assert.deepEqual(messages, [
      { from: "library", desk: "open", url: site("docs/"), where: "new" },
      { from: "library", desk: "switch", app: "build" },
    ]);
  });

  test("Read the declarations again shows a hand edit of the workspace's file at once", async () => {
    const file = path.join(workspace, ".desk", "sites.json");
    const kept = await readFile(file, "utf8");
    const p = await open(page$("team", "c.md"));
    const L = p.library;
    const declared = JSON.parse(kept);
    declared.sites[1].routes.push({ url: site("more/"), dir: "other" });
    await writeFile(file, JSON.stringify(declared));
    try {
      await pick(L, "🛠 Websites you can change", "Read the declarations again");
      await row(L, host() + "/more/").waitFor();
    } finally {
      await writeFile(file, kept);
    }
    await pick(L, "🛠 Websites you can change", "Read the declarations again");
    await row(L, host() + "/more/").waitFor({ state: "detached" });
  });

  test("the chat proposes, applies only a batch without problems, and undoes each collection's commit", async () => {
    const p = await open(page$("team", "c.md"));
    const L = p.library;
    await L.locator("#chatbtn").click();
    const hint = L.locator(".chat .hint").first();
    await hint.waitFor();
    assert.match(await L.locator(".chat").innerText(), /For example/);

    // A change with a problem: Apply stays disabled.
    await answer(JSON.stringify({
      reply: "I would move Beta onto Plan.",
      ops: [{ op: "move", collection: "team", path: "notes/b.md", to: "notes/a.md" }],
    }));
    let release;
    const held = new Promise((r) => (release = r));
    await p.page.route("**/library/_plan", async (route) => {
      await held;
      await route.continue();
    });
    const box = L.locator(".chat textarea");
    await box.fill("move beta");
    await box.press("Enter");
    await L.locator(".chat .status", { hasText: "Thinking…" }).waitFor();
    release();
    await L.locator(".plan h4", { hasText: "Proposed" }).waitFor();
    assert.equal(await L.locator(".plan li").innerText(), "Move notes/b.md to notes/a.md (in team) (notes/a.md exists)");
    assert.equal(await L.locator("#apply").isDisabled(), true);
    assert.equal(await L.locator(".msg.agent").last().innerText(), "I would move Beta onto Plan.");

    // Two collections, no problem: applied, then undone commit by commit.
    await answer("Here it is:\n```json\n" + JSON.stringify({
      reply: "",
      ops: [
        { op: "retitle", collection: "team", path: "c.md", title: "Someday" },
        { op: "new_page", collection: "plans", path: "ideas.md", title: "Ideas" },
      ],
    }) + "\n```");
    await box.fill("retitle and add");
    await L.locator("#send").click();
    await L.locator(".plan li").nth(1).waitFor();
    assert.deepEqual(await L.locator(".plan li").allInnerTexts(), [
      'Retitle c.md to "Someday" (in team)',
      'New page ideas.md "Ideas" (in plans)',
    ]);
    assert.equal(await L.locator(".msg.agent").last().innerText(), "Here is what I would change:");
    await keepLooks(p.page, "library", "panel-library-plan");
    await L.locator("#apply").click();
    await L.locator(".done", { hasText: "Done · Undo" }).waitFor();
    await L.locator(".leaf.here", { hasText: "Someday" }).waitFor();
    assert.equal(await L.locator(".msg.agent").last().innerText(), "Applied.");
    const undos = posts(p.page, "_undo_batch");
    await L.locator("#undo").click();
    await L.locator(".msg.agent", { hasText: "Undone." }).waitFor();
    await L.locator(".leaf.here", { hasText: "Gamma" }).waitFor();
    assert.deepEqual(undos.map((u) => u.collection).sort(), ["plans", "team"]);
    assert.ok(undos.every((u) => /^[0-9a-f]{7,}$/.test(u.commit)), JSON.stringify(undos));
    assert.equal(await read("team", "c.md"), "# Gamma\n");
    assert.equal(await L.locator(".done").count(), 0);
    const chat = await stored(p.libraryFrame(), "lib:chat");
    assert.deepEqual(chat.slice(-1), [{ role: "agent", text: "Undone." }]);
    assert.deepEqual(p.page.errors, []);
  });

  test("a plan answered after a newer request was sent is said, but only the newest one is applied", async () => {
    const p = await open(page$("team", "c.md"));
    const L = p.library;
    await L.locator("#chatbtn").click();
    await answer(JSON.stringify({
      reply: "I would trash Gamma.",
      ops: [{ op: "trash", collection: "team", path: "c.md" }],
    }));
    // The first request's answer is made by the program at once and held
    // until the second request's plan is drawn.
    const planned = await holdAnswer(p.page, "**/library/_plan");
    const box = L.locator(".chat textarea");
    await box.fill("trash gamma");
    await box.press("Enter");
    await planned.kept;
    await answer(JSON.stringify({
      reply: "I would retitle Gamma.",
      ops: [{ op: "retitle", collection: "team", path: "c.md", title: "Gamma later" }],
    }));
    await L.locator(".chat textarea").fill("no, retitle it");
    await L.locator("#send").click();
    await L.locator(".plan li", { hasText: "Retitle c.md" }).waitFor();
    await planned.release();
    await L.locator(".msg.agent", { hasText: "I would trash Gamma." }).waitFor();
    assert.deepEqual(await L.locator(".plan li").allInnerTexts(), ['Retitle c.md to "Gamma later" (in team)']);
    const batches = posts(p.page, "_apply");
    await L.locator("#apply").click();
    await L.locator(".done", { hasText: "Done · Undo" }).waitFor();
    assert.deepEqual(batches.map((b) => [b.request, b.ops.map((o) => o.op)]), [["no, retitle it", ["retitle"]]]);
    assert.equal(await read("team", "c.md"), "# Gamma later\n");
    await L.locator("#undo").click();
    await L.locator(".msg.agent", { hasText: "Undone." }).waitFor();
    assert.equal(await read("team", "c.md"), "# Gamma\n");
    assert.deepEqual(p.page.errors, []);
  });

  test("what is typed in the chat while an answer comes stays where the cursor is", async () => {
    const p = await open(page$("team", "c.md"));
    const L = p.library;
    await L.locator("#chatbtn").click();
    await answer(JSON.stringify({ reply: "Nothing to do.", ops: [] }));
    let release;
    const held = new Promise((r) => (release = r));
    await p.page.route("**/library/_plan", async (route) => {
      await held;
      await route.continue();
    });
    await L.locator(".chat textarea").fill("tidy up");
    await L.locator("#send").click();
    await L.locator(".chat .status", { hasText: "Thinking…" }).waitFor();
    const box = L.locator(".chat textarea");
    await box.click();
    await p.page.keyboard.type("and then ");
    release();
    await L.locator(".msg.agent", { hasText: "Nothing to do." }).waitFor();
    await p.page.keyboard.press("ArrowLeft");
    await p.page.keyboard.type("more");
    assert.equal(await box.inputValue(), "and thenmore ");
    assert.equal(await box.evaluate((t) => t === document.activeElement), true);
    await p.page.unroute("**/library/_plan");
    assert.deepEqual(p.page.errors, []);
  });

  test("Undo pressed twice in a row undoes each collection's commit once", async () => {
    const p = await open(page$("team", "c.md"));
    const L = p.library;
    await L.locator("#chatbtn").click();
    await answer(JSON.stringify({
      reply: "I would.",
      ops: [
        { op: "retitle", collection: "team", path: "c.md", title: "Twice" },
        { op: "new_page", collection: "plans", path: "twice.md", title: "Twice" },
      ],
    }));
    await L.locator(".chat textarea").fill("retitle and add");
    await L.locator("#send").click();
    await L.locator(".plan li").nth(1).waitFor();
    await L.locator("#apply").click();
    await L.locator(".done", { hasText: "Done · Undo" }).waitFor();
    const undos = posts(p.page, "_undo_batch");
    await L.locator("#undo").dblclick();
    await L.locator(".msg.agent", { hasText: "Undone." }).waitFor();
    await L.locator(".leaf.here", { hasText: "Gamma" }).waitFor();
    assert.equal(await read("team", "c.md"), "# Gamma\n");
    assert.equal((await api("GET", "c/plans/read?path=twice.md")).ok, false);
    assert.deepEqual(undos.map((u) => u.collection).sort(), ["plans", "team"]);
    assert.deepEqual(p.page.dialogs, []);
    assert.deepEqual(p.page.errors, []);
  });

  test("an undo whose answer was lost keeps Undo, which asks again under its key and undoes once", async () => {
    const p = await open(page$("team", "c.md"));
    const L = p.library;
    const team = path.join(program.data, "library", "team");
    await L.locator("#chatbtn").click();
    await answer(JSON.stringify({ reply: "I would.", ops: [{ op: "retitle", collection: "team", path: "c.md", title: "Lost undo" }] }));
    await L.locator(".chat textarea").fill("retitle for a lost undo");
    await L.locator("#send").click();
    await L.locator(".plan li").first().waitFor();
    await L.locator("#apply").click();
    await L.locator(".done", { hasText: "Done · Undo" }).waitFor();
    const undos = posts(p.page, "_undo_batch");
    // The first undo reaches the program; its answer never reaches the page.
    let lose = 1;
    await p.page.route("**/library/_undo_batch", async (route) => {
      if (lose <= 0) return route.continue();
      lose -= 1;
      await route.fetch();
      await route.abort("connectionreset");
    });
    await L.locator("#undo").click();
    await until(() => p.page.dialogs.length > 0);
    assert.equal(await read("team", "c.md"), "# Gamma\n");
    await L.locator(".done", { hasText: "Done · Undo" }).waitFor();
    await L.locator("#undo").click();
    await L.locator(".msg.agent", { hasText: "Undone." }).waitFor();
    assert.equal(p.page.dialogs.length, 1, JSON.stringify(p.page.dialogs));
    assert.equal(undos.length, 2);
    assert.ok(undos[0].key && undos[1].key === undos[0].key, JSON.stringify(undos));
    const subjects = git(team, "log", "-3", "--format=%s").split("\n");
    assert.ok(subjects[0].startsWith("undo the reorganization ") && subjects[1] === "retitle for a lost undo", subjects.join("|"));
    assert.equal(await L.locator(".done").count(), 0);
    await p.page.unroute("**/library/_undo_batch");
    assert.deepEqual(p.page.errors, []);
  });

  test("a batch whose answer was lost is asked for again under its id, and applied once", async () => {
    const p = await open(page$("team", "c.md"));
    const L = p.library;
    const team = path.join(program.data, "library", "team");
    const commitsOf = (subject) => git(team, "log", "--format=%s").split("\n").filter((s) => s === subject).length;
    // Every batch reaches the program while `lose` says so, and its answer
    // never reaches the page.
    let lose = 0;
    await p.page.route("**/library/_apply", async (route) => {
      if (lose <= 0) return route.continue();
      lose -= 1;
      await route.fetch();
      await route.abort("connectionreset");
    });
    const batches = posts(p.page, "_apply");
    async function propose(request, title, page) {
      await answer(JSON.stringify({
        reply: "I would.",
        ops: [
          { op: "retitle", collection: "team", path: "c.md", title },
          { op: "new_page", collection: "plans", path: page, title },
        ],
      }));
      await L.locator(".chat textarea").fill(request);
      await L.locator("#send").click();
      await L.locator(".plan li").nth(1).waitFor();
    }
    async function undo() {
      const undone = L.locator(".msg.agent", { hasText: "Undone." });
      const before = await undone.count();
      await L.locator("#undo").click();
      await until(async () => (await undone.count()) > before);
      assert.equal(await read("team", "c.md"), "# Gamma\n");
    }
    await L.locator("#chatbtn").click();

    // One answer lost: the page asks again by itself.
    await propose("retitle once", "Lost", "lost.md");
    lose = 1;
    await L.locator("#apply").click();
    await L.locator(".done", { hasText: "Done · Undo" }).waitFor();
    assert.equal(await L.locator(".msg.agent").last().innerText(), "Applied.");
    assert.equal(await read("team", "c.md"), "# Lost\n");
    assert.equal(commitsOf("retitle once"), 1);
    assert.equal(batches.length, 2);
    assert.ok(batches[0].id && batches[1].id === batches[0].id, JSON.stringify(batches));
    await undo();

    // Every answer lost: the plan stays, and Apply asks once more.
    await propose("retitle later", "Later", "later.md");
    lose = 1000;
    await L.locator("#apply").click();
    await L.locator(".chat .status", { hasText: "No answer from the hub" }).waitFor();
    assert.equal(await L.locator("#apply").isDisabled(), false);
    assert.equal(await L.locator(".done").count(), 0);
    assert.equal(commitsOf("retitle later"), 1);
    lose = 0;
    await L.locator("#apply").click();
    await L.locator(".done", { hasText: "Done · Undo" }).waitFor();
    assert.equal(await L.locator(".msg.agent").last().innerText(), "Applied.");
    assert.equal(await L.locator(".chat .status").innerText(), "");
    assert.equal(await read("team", "c.md"), "# Later\n");
    assert.equal(commitsOf("retitle later"), 1);
    const later = batches.slice(2);
    assert.ok(later.length >= 3 && later.every((b) => b.id === later[0].id) && later[0].id !== batches[0].id,
      JSON.stringify(later));
    await undo();
    await p.page.unroute("**/library/_apply");
    assert.deepEqual(p.page.dialogs, []);
    assert.deepEqual(p.page.errors, []);
  });

  test("a chat of 40 keeps its last 30; history is the seven before; a stale batch is not applied", async () => {
    const first = await open(page$("team", "c.md"));
    await first.libraryFrame().evaluate(() => {
      const chat = [];
      for (let i = 0; i < 40; i++) chat.push({ role: i % 2 ? "agent" : "you", text: "m" + i });
      localStorage.setItem("lib:chat", JSON.stringify(chat));
    });
    const p = await open(page$("team", "c.md"), { fresh: false });
    const frame = p.libraryFrame();
    const L = p.library;
    await L.locator("#chatbtn").click();
    assert.equal(await L.locator(".msg").count(), 40);
    await answer(JSON.stringify({
      reply: "I would rename it.",
      ops: [{ op: "move", collection: "team", path: "notes/b.md", to: "notes/d.md" }],
    }));
    const plans = posts(p.page, "_plan");
    await L.locator(".chat textarea").fill("move b");
    await L.locator("#send").click();
    await L.locator(".plan").waitFor();
    assert.equal(plans.length, 1);
    assert.deepEqual(plans[0].history.map((m) => m.text), ["m33", "m34", "m35", "m36", "m37", "m38", "m39"]);
    assert.equal(plans[0].request, "move b");
    const chat = await stored(frame, "lib:chat");
    assert.equal(chat.length, 30);
    assert.deepEqual(chat.slice(-2), [{ role: "you", text: "move b" }, { role: "agent", text: "I would rename it." }]);
    // The library changed under the plan: the batch is checked again and refused.
    await write("team", "notes/d.md", "# Delta\n");
    await L.locator("#apply").click();
    await L.locator(".msg.agent", { hasText: "Not applied: " }).waitFor();
    assert.equal(await L.locator(".msg.agent").last().innerText(),
      "Not applied: Move notes/b.md to notes/d.md (in team): notes/d.md exists");
    assert.equal(await L.locator(".plan").count(), 0);
    await L.locator("#clear").click();
    assert.deepEqual(await stored(frame, "lib:chat"), []);
    assert.deepEqual(p.page.errors, []);
  });
});

describe("the Build tab on a library page", () => {
  test("with no target it says what it works on", async () => {
    const p = await open("chrome://newtab/", { front: "build" });
    const B = p.build;
    await B.locator(".note").waitFor();
    assert.equal(await B.locator(".ptitle").innerText(), "🛠 Build");
    assert.equal(await B.locator(".note").innerText(),
      "Open a page of one of your websites, or a Library page, in this tab: Build works on the page in front.");
    await p.page.evaluate(() => window.showApp("build"));
    await keepLooks(p.page, "build", "panel-build-empty");
  });

  test("Modify… switches to Build on that page; the agent's edit shows its sizes and undoes", async () => {
    const head = "# Outline plan\n\n";
    const before = head + "x".repeat(2048 - head.length - 1) + "\n";
    const after = head + "y".repeat(3072 - head.length - 1) + "\n";
    await write("drafts", "outline.md", before);
    const p = await open("chrome://newtab/");
    const L = p.library;
    await row(L, "Outlines").click();
    await pick(L, "Outline plan", "Modify…");
    await p.page.waitForFunction(() => window.front === "build");
    const B = p.build;
    await B.locator(".target b", { hasText: "Outline plan" }).waitFor();
    // The tab showed no library page: the page opens in a new tab.
    assert.deepEqual((await got(p.page)).filter((m) => m.desk === "open"),
      [{ from: "library", desk: "open", url: page$("drafts", "outline.md"), where: "new" }]);
    assert.equal(await B.locator(".target").innerText().then((t) => t.split("\n")[1]), "Outline plan · Drafts");
    assert.equal(await B.locator("#instr").getAttribute("placeholder"), "e.g. Chrome approved extension 0.6.4 today; move it out of Waiting.");
    await keepLooks(p.page, "build", "panel-build-page");
    const label = (await fetch(lib() + "/library/drafts/_page?path=outline.md").then((r) => r.json())).agent_label;
    assert.ok(label);
    assert.equal(await B.locator("#update").innerText(), "Update with " + label);
    await answer(after);
    await B.locator("#instr").fill("use y");
    await B.locator("#update").click();
    await B.locator(".result").waitFor();
    assert.equal(await B.locator(".result").innerText(), "Updated · 2.0 KB → 3.0 KB · Undo");
    assert.equal(await read("drafts", "outline.md"), after);
    await B.locator("h4", { hasText: "Recent changes" }).waitFor();
    assert.match(await B.locator("ul.hist li").first().innerText(), new RegExp(label.replace(/[()]/g, "\\$&") + ", from the side panel\nuse y"));
    await B.locator("#undo").click();
    await B.locator(".result").waitFor({ state: "detached" });
    assert.equal(await read("drafts", "outline.md"), before);
    // A web page in the tab: the stored target gives way to it, and comes
    // back beside a new-tab page.
    await setTab(p.page, "https://blog.example.com/x.html");
    await B.locator(".target b", { hasText: "blog.example.com/x.html" }).waitFor();
    await setTab(p.page, "chrome://newtab/");
    await B.locator(".target b", { hasText: "Outline plan" }).waitFor();
    assert.deepEqual(p.page.errors, []);
  });

  test("an edit whose answer was lost, pressed again, is made once", async () => {
    const before = "# Lost edit\n\nold\n";
    const after = "# Lost edit\n\nnew\n";
    await write("drafts", "lost-edit.md", before);
    const p = await open(page$("drafts", "lost-edit.md"));
    await pick(p.library, "Lost edit", "Modify…");
    await p.page.waitForFunction(() => window.front === "build");
    const B = p.build;
    await B.locator(".target b", { hasText: "Lost edit" }).waitFor();
    const drafts = path.join(program.data, "library", "drafts");
    const edits = posts(p.page, "drafts/_edit");
    // The first edit reaches the program; its answer never reaches the page.
    let lose = 1;
    await p.page.route("**/library/drafts/_edit", async (route) => {
      if (lose <= 0) return route.continue();
      lose -= 1;
      await route.fetch();
      await route.abort("connectionreset");
    });
    await answer(after);
    await B.locator("#instr").fill("say new");
    await B.locator("#update").click();
    await until(async () => (await B.locator("#status").innerText()) !== "The agent is working on it…");
    assert.equal(await read("drafts", "lost-edit.md"), after);
    await B.locator("#update:not([disabled])").click();
    await B.locator(".result").waitFor();
    assert.equal(await B.locator(".result").innerText(), "Updated · 0.0 KB → 0.0 KB · Undo");
    assert.equal(git(drafts, "log", "--format=%s").split("\n").filter((s) => s === "say new").length, 1);
    assert.equal(edits.length, 2);
    assert.ok(edits[0].key && edits[1].key === edits[0].key, JSON.stringify(edits));
    // Answered, the next edit goes under a key of its own.
    await B.locator("#instr").fill("say new");
    await B.locator("#update").click();
    await B.locator(".result", { hasText: "The agent left the page as it was." }).waitFor();
    assert.ok(edits.length === 3 && edits[2].key !== edits[0].key, JSON.stringify(edits));
    await p.page.unroute("**/library/drafts/_edit");
    assert.deepEqual(p.page.errors, []);
  });

  test("a read-only collection shows its note and no text area", async () => {
    const p = await open(page$("archive", "old.md"), { front: "build" });
    const B = p.build;
    await B.locator(".note").waitFor();
    assert.equal(await B.locator(".note").innerText(), "Agents may only read this collection.");
    assert.equal(await B.locator("textarea").count(), 0);
    await setTab(p.page, page$("team", "handbook/guide.md"));
    await B.locator(".note", { hasText: "This page is shown read-only: it lives in its own folder. Change it there." }).waitFor();
    assert.equal(await B.locator("textarea").count(), 0);
  });
});

describe("the Build tab beside web pages", () => {
  test("an undeclared page offers to add its website; the form finds the source and saves it", async () => {
    const blog = "https://blog.example.com/posts/one.html?x=1#top";
    const p = await open(blog);
    await p.page.evaluate(() => window.showApp("build"));
    const B = p.build;
    await B.locator("p", { hasText: "This page is not part of a website you can change here." }).waitFor();
    assert.equal(await B.locator(".target b").innerText(), "blog.example.com/posts/one.html");
    assert.equal(await B.locator("p.dim").innerText(), `Websites you can change: ${host()}/ · ${host()}/docs/ · ${host()}/other/`);
    await keepLooks(p.page, "build", "panel-build-not-a-site");
    await B.locator("#addsite").click();
    await B.locator(".ptitle", { hasText: "🛠 Add a website" }).waitFor();
    assert.equal(await B.locator("#a_url").inputValue(), "https://blog.example.com/");
    assert.equal(await B.locator("#a_title").getAttribute("placeholder"), "blog.example.com");
    // "Find its source" runs at once and chooses the first candidate.
    await B.locator('input[name="cand"]').first().waitFor();
    assert.equal(await B.locator('input[name="cand"]').first().isChecked(), true);
    assert.equal(await B.locator("#a_dir").inputValue(), "blog/public");
    const preset = B.locator('input[name="preset"]').first();
    await preset.check();
    const command = await B.locator("#a_pub").inputValue();
    assert.ok(command.length > 0);
    await keepLooks(p.page, "build", "panel-build-add-site");
    const stamp = await stored(p.buildFrame(), "lib:addsite");
    assert.equal(stamp.url, blog);
    await B.locator("#save").click();
    await B.locator(".target b", { hasText: "blog.example.com/posts/one.html" }).waitFor();
    assert.equal(await stored(p.buildFrame(), "lib:addsite"), null);
    assert.match(await B.locator(".target .dim").innerText(), /^blog\.example\.com · source blog\/public · work$/);
    await B.locator("#change", { hasText: "Change with the agent" }).waitFor();
    const declared = JSON.parse(await readFile(path.join(workspace, ".desk", "sites.json"), "utf8"));
    assert.deepEqual(declared.sites.map((s) => s.name), ["shop", "other", "blog-example-com"]);
    assert.equal(declared.sites[2].routes[0].publish, command);
    const removed = await sitePost("_site_remove", { url: "https://blog.example.com/" });
    assert.equal(removed.ok, true);
    assert.deepEqual(p.page.errors, []);
  });

  test("a folder typed while the source is still looked for stays as typed when the candidates arrive", async () => {
    const p = await open("https://blog.example.com/");
    await p.page.evaluate(() => window.showApp("build"));
    const B = p.build;
    await B.locator("#addsite").waitFor();
    const looking = await holdAnswer(p.page, "**/library/_site_detect");
    await B.locator("#addsite").click();
    await looking.kept;
    await B.locator("#a_dir").fill("blog/drafts");
    await looking.release();
    await B.locator('input[name="cand"]').first().waitFor();
    assert.equal(await B.locator("#a_dir").inputValue(), "blog/drafts");
    assert.equal(await B.locator('input[name="cand"]:checked').count(), 0);
    // A candidate the person picks fills the folder.
    await B.locator('input[name="cand"]').first().check();
    assert.equal(await B.locator("#a_dir").inputValue(), "blog/public");
    await B.locator("#cancel").click();
    await B.locator("#addsite").waitFor();
    assert.deepEqual(p.page.errors, []);
  });

  test("Add a website… in the Library tab hands the tab's address over; a stale hand-over is ignored", async () => {
    const p = await open("https://blog.example.com/");
    await pick(p.library, "🛠 Websites you can change", "Add a website…");
    await p.page.waitForFunction(() => window.front === "build");
    await p.build.locator(".ptitle", { hasText: "🛠 Add a website" }).waitFor();
    await p.build.locator("#cancel").click();
    await p.build.locator("#addsite").waitFor();
    await p.buildFrame().evaluate(() =>
      localStorage.setItem("lib:addsite", JSON.stringify({ url: "https://blog.example.com/", at: Date.now() - 11 * 60 * 1000 })));
    await setTab(p.page, "https://blog.example.com/about.html");
    await p.build.locator(".target b", { hasText: "blog.example.com/about.html" }).waitFor();
    assert.equal(await p.build.locator(".ptitle").innerText(), "🛠 Build");
  });

  test("the newer tab address wins over a slow answer for the older one", async () => {
    const p = await open("chrome://newtab/", { front: "build" });
    let release, reached;
    const held = new Promise((r) => (release = r));
    const asked = new Promise((r) => (reached = r));
    const slow = (u) => u.pathname === "/library/_site" && u.searchParams.get("url") === site("slow.html");
    await p.page.route(slow, async (route) => {
      reached();
      await held;
      await route.continue();
    });
    await setTab(p.page, site("slow.html"));
    await asked;
    await setTab(p.page, "https://blog.example.com/new.html");
    await p.build.locator(".target b", { hasText: "blog.example.com/new.html" }).waitFor();
    const answered = p.page.waitForResponse((r) => slow(new URL(r.url())));
    release();
    await answered;
    // The slow answer's handler has run once the page has drawn twice more.
    await p.buildFrame().evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await p.build.locator(".target b").innerText(), "blog.example.com/new.html");
  });

  test("opened directly with the desk off, a website page says where changes run", async () => {
    const off = await startProgram({
      library: true,
      config: { desk_port: 0, workspaces: [{ name: "work", path: workspace }] },
    });
    try {
      const page = await browser.context.newPage();
      pages.push(page);
      await page.goto("http://127.0.0.1:" + off.libraryPort + "/library/_build?url=" + encodeURIComponent(site("docs/page.html")));
      await page.locator(".note", { hasText: "Website changes run through Desk, which is off on this hub." }).waitFor();
      assert.equal(await page.locator(".target b").innerText(), host() + "/docs/page.html");
      assert.equal(await page.locator("textarea").count(), 0);
    } finally {
      await off.stop();
    }
  });
});

describe("a website change from the Build tab", () => {
  test("an agent run is followed to its commit, previewed, published with approval and undone", async () => {
    // The change routes are built: a 404 is a regression.
    const probe = await fetch(lib() + "/library/_site_edit", { method: "POST", body: "{}" });
    assert.notEqual(probe.status, 404, "the website change routes answer 404");
    const hold = path.join(tmp, "hold-other");
    const go = path.join(tmp, "go-shop");
    const p = await open(site("other/page.html"), { front: "build" });
    const B = p.build;
    // A run on the other site holds the queue.
    await steps([{ text: "Holding the queue." }, { wait_file: hold, timeout: 120 }, { text: "Nothing to change." }]);
    await B.locator("#instr").fill("Leave it as it is");
    await B.locator("#change").click();
    await B.locator("p", { hasText: "The agent is working on it…" }).waitFor();
    await B.locator("pre.log", { hasText: "Holding the queue." }).waitFor({ timeout: 20000 });

    // The shop's change waits behind it, then runs, then commits.
    await setTab(p.page, site("index.html"));
    await B.locator(".target b", { hasText: host() + "/index.html" }).waitFor();
    assert.equal(await B.locator(".target .dim").innerText(), "Shop · source shop · work");
    await steps([
      { text: "I will change the title." },
      { wait_file: go, timeout: 120 },
      { shell: "sed -i 's/Old title/New title/' index.html && git -c user.name=a -c user.email=a@localhost commit -qm 'New title' index.html" },
      { text: "Changed the title in index.html." },
    ]);
    const typed = "New title, please";
    await B.locator("#instr").fill(typed);
    await B.locator("#change").click();
    await B.locator("p", { hasText: "Waiting for the agent…" }).waitFor();
    assert.match(await B.locator(".change").innerText(), /^Change .+\nNew title, please$/);
    await keepLooks(p.page, "build", "panel-build-site-waiting");
    await writeFile(hold, "");
    await B.locator("pre.log", { hasText: "I will change the title." }).waitFor({ timeout: 20000 });
    assert.ok(await B.locator("p", { hasText: "The agent is working on it…" }).count());
    // A redraw every 2.5 s keeps what is being typed.
    await B.locator("#instr").fill("half typed");
    await writeFile(go, "");
    await B.locator("h4", { hasText: "Committed" }).waitFor({ timeout: 20000 });
    assert.equal(await B.locator("#instr").inputValue(), "half typed");
    await B.locator("#instr").fill("");
    assert.equal(await B.locator("p.said").innerText(), "Changed the title in index.html.");
    const log = await B.locator("pre.log").first().innerText();
    assert.match(log, /^[0-9a-f]{7,} New title\n\nindex\.html \| 2 \+-\n 1 file changed/);
    await B.locator("summary", { hasText: "Show the diff" }).click();
    await B.locator("#diff", { hasText: "diff --git" }).waitFor();
    assert.match(await B.locator("#diff").innerText(), /-<h1>Old title<\/h1>\n\+<h1>New title<\/h1>/);
    await keepLooks(p.page, "build", "panel-build-site-committed");

    // Preview: a new tab on the preview server, with its banner.
    await B.locator("#preview").click();
    await B.locator("#pstatus", { hasText: "Preview: the changed files over the live site" }).waitFor();
    const preview = (await got(p.page)).filter((m) => m.desk === "open").pop();
    assert.equal(preview.where, "new");
    assert.match(preview.url, /^http:\/\/127\.0\.0\.1:\d+\//);
    const shown = await fetch(preview.url).then((r) => r.text());
    assert.match(shown, /New title/);
    assert.match(shown, /Preview · not live/);

    // Publish asks first; "Not now" publishes nothing.
    await B.locator("#publish").click();
    const box = B.locator(".approval");
    await box.waitFor();
    assert.equal(await box.locator("h4").textContent(), "Before it runs");
    assert.equal(await box.locator("p").first().innerText(),
      "This website's publish command has not been approved on this computer yet. Publish runs it on work in shop:");
    assert.equal(await box.locator("pre.log").first().innerText(), "./deploy.sh {files}");
    assert.equal(await box.locator("summary").innerText(), "./deploy.sh — what it does");
    await keepLooks(p.page, "build", "panel-build-site-approval");
    await box.locator("#notnow").click();
    await box.waitFor({ state: "detached" });
    assert.equal(await readFile(path.join(liveDir, "index.html"), "utf8"), "<h1>Old title</h1>\n");
    await B.locator("#publish", { hasText: "Publish" }).click();
    await B.locator("#approve").click();
    await B.locator(".pubrow span", { hasText: "✅ Published · live page 200" }).waitFor({ timeout: 20000 });
    assert.equal(await readFile(path.join(liveDir, "index.html"), "utf8"), "<h1>New title</h1>\n");
    const opened = (await got(p.page)).filter((m) => m.desk === "open").pop();
    assert.deepEqual(opened, { from: "build", desk: "open", url: site("index.html"), where: "current" });
    assert.equal(await B.locator("#publish").innerText(), "Publish again");
    assert.ok(await B.locator("summary", { hasText: "Publish output" }).count());

    // Undo asks, then follows the undo, which publishes in turn.
    await B.locator("#undo").click();
    await B.locator(".change b", { hasText: "Undo" }).waitFor({ timeout: 20000 });
    assert.deepEqual(p.page.dialogs.map((d) => d.message), [
      "Revert this change in the source (a new commit)? If it was published, publish the undo to take it off the live site.",
    ]);
    assert.match(await B.locator(".change").innerText(), /Undo: New title, please/);
    await B.locator("h4", { hasText: "Committed" }).waitFor();
    assert.equal(await B.locator("#undo").count(), 0);
    await B.locator("#publish").click();
    await B.locator(".pubrow span", { hasText: "✅ Published · live page 200" }).waitFor({ timeout: 20000 });
    assert.equal(await readFile(path.join(liveDir, "index.html"), "utf8"), "<h1>Old title</h1>\n");

    // The earlier changes of the site, from another of its pages.
    await setTab(p.page, site("docs/page.html"));
    const earlier = B.locator("ul.hist li");
    // Until the new page's tab is drawn, the last page's shows: its own list
    // holds one of the two, the other being the change it follows.
    await earlier.nth(1).waitFor();
    const items = await earlier.allInnerTexts();
    assert.equal(items.length, 2, items.join("|"));
    assert.match(items[0], /^Undo: New title, please \/index\.html · .+ · published$/);
    assert.match(items[1], /^New title, please \/index\.html · .+ · published · undone$/);
    await keepLooks(p.page, "build", "panel-build-site-earlier");
    await earlier.nth(1).locator("a").click();
    await p.page.waitForFunction((u) => window.tab === u, site("index.html"));
    await B.locator(".change", { hasText: typed }).waitFor();
    assert.equal(await B.locator(".change b").innerText(), "Change");
    // The other site's run committed nothing.
    await setTab(p.page, site("other/page.html"));
    await B.locator(".note", { hasText: "Nothing was committed, so there is nothing to publish." }).waitFor();
    assert.deepEqual(p.page.errors, []);
  });
});

// The routes of website changes as a stand-in in the browser: the match
// comes from the running program, the changes, runs and publishes from here.
function standIn(page) {
  const s = { changes: [], runs: {}, approved: false, posts: [], cut: {}, onCut: () => {} };
  const now = () => Math.floor(Date.now() / 1000);
  const json = (route, body) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  const find = (id) => s.changes.find((c) => c.id === id);
  page.route((u) => u.pathname.startsWith("/library/_site") && u.port === String(program.libraryPort), async (route) => {
    const u = new URL(route.request().url());
    const name = u.pathname.slice("/library/".length);
    const body = route.request().method() === "POST" ? JSON.parse(route.request().postData()) : {};
    if (route.request().method() === "POST") s.posts.push({ name, ...body });
    // A connection cut on its way, for the next asks of a route that `cut` names.
    if (s.cut[name] > 0) {
      s.cut[name] -= 1;
      s.onCut(name);
      return route.abort("connectionreset");
    }
    switch (name) {
      case "_site": {
        const real = await (await route.fetch()).json();
        if (real.match) real.runs = s.changes.filter((c) => c.site === "shop").slice().reverse();
        return json(route, real);
      }
      case "_site_edit": {
        const c = { id: "c" + (s.changes.length + 1), kind: "edit", site: "shop", at: now(), instruction: body.instruction, url: body.url, settled: false, files: null };
        s.changes.push(c);
        s.runs[c.id] = { status: "queued", say: null, last: "" };
        return json(route, { ok: true, id: c.id, position: 1 });
      }
      case "_site_run": {
        const c = find(u.searchParams.get("id"));
        if (!c) return json(route, { ok: false, error: "no such change" });
        const r = s.runs[c.id];
        return json(route, { ok: true, status: r.status, finished: r.status === "done", say: r.say, last: r.last, next: 0, change: c });
      }
      case "_site_diff":
        return json(route, { ok: true, diff: "diff --git a/index.html b/index.html\n-<h1>Old title</h1>\n+<h1>New title</h1>\n" });
      case "_site_preview":
        return json(route, { ok: true, url: "http://127.0.0.1:1/index.html" });
      case "_site_publish": {
        const c = find(body.id);
        const approval = { command: "./deploy.sh {files}", script: "./deploy.sh", script_hash: "s1", script_text: "#!/bin/sh\n", workspace: "work", dir: "shop", hash: "h1" };
        if (!s.approved && body.approve !== "h1") {
          return json(route, { ok: false, needs_approval: true, approval, previous: null, error: "approve this site's publish command first" });
        }
        s.approved = true;
        Object.assign(c, { published: now(), publish_ok: true, live_status: 200, publish_out: "copied index.html" });
        return json(route, { ok: true, change: c });
      }
      case "_site_undo": {
        const c = find(body.id);
        const undo = { id: "undo-" + "0".repeat(15) + s.changes.length, kind: "undo", site: "shop", at: now(), instruction: "Undo: " + c.instruction, url: c.url, settled: true, files: ["index.html"], log: "abc1234 Revert", stat: "index.html | 2 +-" };
        c.undone_by = undo.id;
        s.changes.push(undo);
        s.runs[undo.id] = { status: "done", say: null, last: "" };
        return json(route, { ok: true, change: undo, was_published: !!c.published });
      }
    }
    return route.continue();
  });
  return s;
}

describe("a website change from the Build tab, against a stand-in of the change routes", () => {
  test("a follow whose asks are cut on the way says so and goes on to the change's end", async () => {
    const p = await open(site("index.html"), { front: "build" });
    const s = standIn(p.page);
    const B = p.build;
    await setTab(p.page, site("index.html?cut"));
    await B.locator(".target b", { hasText: host() + "/index.html" }).waitFor();
    await B.locator("#instr").fill("Cut me off");
    await B.locator("#change").click();
    s.runs.c1 = { status: "running", say: ["Working on the title."], last: "" };
    await B.locator("pre.log", { hasText: "Working on the title." }).waitFor();
    const stored = () => p.buildFrame().evaluate((k) => localStorage.getItem(k), "lib:site:" + site("index.html"));
    assert.equal(await stored(), JSON.stringify("c1"));
    // The site's own ask, then the followed change's, each cut once.
    for (const route of ["_site", "_site_run"]) {
      const cut = new Promise((r) => (s.onCut = r));
      s.cut[route] = 1;
      await cut;
      await B.locator(".note.err", { hasText: /^No answer from Tessary \(.+\); asking again…$/ }).waitFor();
      await B.locator("pre.log", { hasText: "Working on the title." }).waitFor();
      assert.equal(await stored(), JSON.stringify("c1"), route);
    }
    Object.assign(s.changes[0], { settled: true, files: ["index.html"], log: "5d1e2f3 Cut title", stat: "index.html | 2 +-" });
    s.runs.c1 = { status: "done", say: null, last: "Changed it." };
    await B.locator("h4", { hasText: "Committed" }).waitFor();
    assert.equal(await B.locator(".note.err").count(), 0);
    assert.deepEqual(p.page.errors, []);
  });

  test("a change sent just before a reload and pressed again after it goes under the first one's key", async () => {
    const p = await open(site("index.html"), { front: "build" });
    const s = standIn(p.page);
    const B = p.build;
    // The first ask reaches the hub; the page is reloaded before its answer.
    const first = [];
    let sent;
    const reached = new Promise((r) => (sent = r));
    await p.page.route((u) => u.pathname === "/library/_site_edit", (route) => {
      if (first.length) return route.fallback();
      first.push(JSON.parse(route.request().postData()));
      sent();
    });
    await B.locator("#instr").fill("New title, please");
    await B.locator("#change").click();
    await reached;
    await p.page.reload();
    await p.page.waitForFunction(() => window.follows.library && window.follows.build);
    await p.page.evaluate(() => window.showApp("build"));
    await B.locator("#instr").fill("New title, please");
    await B.locator("#change").click();
    await B.locator("p", { hasText: "Waiting for the agent…" }).waitFor();
    const again = s.posts.filter((x) => x.name === "_site_edit");
    assert.equal(again.length, 1);
    assert.ok(first[0].key);
    assert.equal(again[0].key, first[0].key);
    // Answered, the key is let go: the next change of the same words is a new one.
    assert.deepEqual(await stored(p.buildFrame(), "lib:make_keys"), {});
    assert.deepEqual(p.page.errors, []);
  });

  test("a change is followed to its commit, previewed, published with approval and undone", async () => {
    const p = await open(site("index.html"), { front: "build" });
    const s = standIn(p.page);
    const B = p.build;
    await setTab(p.page, site("index.html?x"));
    await B.locator(".target b", { hasText: host() + "/index.html" }).waitFor();
    assert.equal(await B.locator(".target .dim").innerText(), "Shop · source shop · work");
    await B.locator("#instr").fill("New title, please");
    await B.locator("#change").click();
    await B.locator("p", { hasText: "Waiting for the agent…" }).waitFor();
    const { key, ...asked } = s.posts[0];
    assert.deepEqual(asked, { name: "_site_edit", url: site("index.html?x"), instruction: "New title, please" });
    assert.ok(key, "the change goes under a key of its own");
    s.runs.c1 = { status: "running", say: ["I will change the title.", "· mcp__corvane__Edit"], last: "" };
    await B.locator("pre.log", { hasText: "I will change the title." }).waitFor();
    assert.ok(await B.locator("p", { hasText: "The agent is working on it…" }).count());
    Object.assign(s.changes[0], { settled: true, files: ["index.html"], log: "4c55e4a New title", stat: "index.html | 2 +-" });
    s.runs.c1 = { status: "done", say: null, last: "Changed the title in index.html." };
    await B.locator("h4", { hasText: "Committed" }).waitFor();
    assert.equal(await B.locator("pre.log").first().innerText(), "4c55e4a New title\n\nindex.html | 2 +-");
    await B.locator("summary", { hasText: "Show the diff" }).click();
    await B.locator("#diff", { hasText: "diff --git" }).waitFor();

    await B.locator("#preview").click();
    await B.locator("#pstatus", { hasText: "Preview: the changed files over the live site" }).waitFor();
    assert.deepEqual((await got(p.page)).filter((m) => m.desk === "open").pop(),
      { from: "build", desk: "open", url: "http://127.0.0.1:1/index.html", where: "new" });

    await B.locator("#publish").click();
    const box = B.locator(".approval");
    await box.waitFor();
    assert.equal(await box.locator("h4").textContent(), "Before it runs");
    assert.equal(await box.locator("pre.log").first().innerText(), "./deploy.sh {files}");
    await box.locator("#notnow").click();
    await box.waitFor({ state: "detached" });
    assert.equal(s.changes[0].published, undefined);
    await B.locator("#publish").click();
    await B.locator("#approve").click();
    await B.locator(".pubrow span", { hasText: "✅ Published · live page 200" }).waitFor();
    assert.deepEqual(s.posts.filter((x) => x.name === "_site_publish").map((x) => x.approve), ["", "", "h1"]);
    assert.deepEqual((await got(p.page)).filter((m) => m.desk === "open").pop(),
      { from: "build", desk: "open", url: site("index.html?x"), where: "current" });

    await B.locator("#undo").click();
    await B.locator(".change b", { hasText: "Undo" }).waitFor();
    assert.deepEqual(p.page.dialogs.map((d) => d.message), [
      "Revert this change in the source (a new commit)? If it was published, publish the undo to take it off the live site.",
    ]);
    await B.locator("#publish").click();
    await B.locator(".pubrow span", { hasText: "✅ Published · live page 200" }).waitFor();

    await setTab(p.page, site("docs/page.html"));
    const earlier = B.locator("ul.hist li");
    await earlier.nth(1).waitFor();
    const items = await earlier.allInnerTexts();
    assert.match(items[0], /^Undo: New title, please \/index\.html · .+ · published$/);
    assert.match(items[1], /^New title, please \/index\.html · .+ · published · undone$/);
    await earlier.nth(1).locator("a").click();
    await p.page.waitForFunction((u) => window.tab === u, site("index.html?x"));
    await B.locator(".change b", { hasText: "Change" }).waitFor();
    assert.deepEqual(p.page.errors, []);
  });
});
