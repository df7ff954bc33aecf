// The library's Library and Build tabs in the real Chrome side panel: the
// extension the program writes, loaded unpacked in Debian's chromium, the
// program headless with library_panel on, the panel in a window of its own
// beside a tab on a library page.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { keepScreenshot } from "./support/browser.mjs";
import { openWithPanel, startHeadless } from "./support/extension.mjs";
import { freePort } from "./support/program.mjs";

async function until(ready, what, ms = 15000) {
  const end = Date.now() + ms;
  while (!(await ready().catch(() => false))) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

let dir, data, program, exited, libraryPort, context, panel, tab;

const page$ = (c, p) => "http://127.0.0.1:" + libraryPort + "/library/" + c + "/" + p;

async function api(method, route, body) {
  const token = (await readFile(path.join(data, "library", ".token"), "utf8")).trim();
  const res = await fetch("http://127.0.0.1:" + libraryPort + "/api/" + route, {
    method,
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: body ? JSON.stringify(body) : undefined,
  });
  return res.json();
}

before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), "tessary-library-side-panel-"));
  const home = path.join(dir, "home");
  await mkdir(home, { recursive: true });
  await mkdir(path.join(dir, "apps"), { recursive: true });
  libraryPort = await freePort();
  await writeFile(path.join(home, "config.json"), JSON.stringify({
    desk_port: await freePort(), port: await freePort(), bind: "127.0.0.1", library_port: libraryPort,
    library_panel: true, relay: "", tls: false, apps_dir: path.join(dir, "apps"), auto_apps: false,
    check_updates: false,
  }));
  // The default data folder under HOME: the host Chrome starts finds the
  // same settings.
  const env = { PATH: process.env.PATH, HOME: dir, CORVANE_HOME: home, CORVANE_DATA: "", VELLUMARK_AGENT_FEED: "none:" };
  data = path.join(dir, ".local/share/vellumark-tessary");
  ({ child: program, exited } = await startHeadless(env));

  await until(async () => (await fetch("http://127.0.0.1:" + libraryPort + "/library/")).ok, "the library");
  await until(async () => (await api("GET", "collections")).ok !== false, "the library's API");
  assert.equal((await api("POST", "collections", { name: "team", title: "Team" })).ok, true);
  for (const [p, content] of [["notes/a.md", "# Alpha\n"], ["c.md", "# Gamma\n"]]) {
    const a = await api("POST", "c/team/write", { path: p, content, message: "write " + p, agent: "writer" });
    assert.equal(a.ok, true, JSON.stringify(a));
  }
  const team = path.join(data, "library", "team");
  await writeFile(path.join(team, "collection.json"), JSON.stringify({
    title: "Team",
    nav: [{ section: "Work", pages: ["notes/a.md"] }, { section: "Later", pages: ["c.md"] }],
  }, null, 2) + "\n");
  const git = (...args) => execFileSync("git", ["-c", "user.name=Test", "-c", "user.email=test@localhost", ...args], { cwd: team });
  git("add", "collection.json");
  git("commit", "-q", "-m", "collection.json");

  ({ context, tab, panel } = await openWithPanel({
    chromeDir: path.join(dir, ".config/google-chrome"),
    extension: path.join(data, "extension"),
    env,
    url: page$("team", "c.md"),
  }));
  context.setDefaultTimeout(15000);
});

after(async () => {
  await context?.close();
  if (program && program.exitCode === null) {
    program.kill("SIGTERM");
    const late = setTimeout(() => program.kill("SIGKILL"), 10000);
    await exited;
    clearTimeout(late);
  }
  if (dir) await rm(dir, { recursive: true, force: true });
});

const strip = () => panel.locator("#tabs button").evaluateAll((bs) => bs.map((b) => b.dataset.app));

async function waitShown(id) {
  await panel.waitForFunction((id) => {
    const b = document.querySelector('#tabs button[aria-selected="true"]');
    return b && b.dataset.app === id;
  }, id);
}

// The panel's app frame of `id`, and the library page it frames.
const appFrame = (id) => `#stage iframe[src^="http://${id}.localhost:"]`;
const inner = (id) => panel.frameLocator(appFrame(id)).frameLocator("#panel");
const innerFrame = (name) => panel.frames().find((f) => f.url().startsWith("http://127.0.0.1:" + libraryPort + "/library/" + name));

function row(tree, label) {
  const esc = label.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return tree.locator(".tree .row", { hasText: new RegExp("^[▸▾]?" + esc + "( |$)") }).first();
}

test("the panel shows the library's two tabs; Library marks the tab's page and its open moves the tab", async () => {
  await panel.waitForSelector("#tabs button", { timeout: 45000 });
  await until(async () => (await strip()).join() === "library,build", "the Library and Build tabs");
  const names = await panel.locator("#tabs button").evaluateAll((bs) => bs.map((b) => b.textContent + "|" + b.title));
  assert.ok(names[0].includes("📚") && names[1].includes("🛠"), names.join(", "));
  await waitShown("library");

  const lib = inner("library");
  const tree = lib.locator(".ptree");
  await lib.locator(".phead b", { hasText: "📚 Library" }).waitFor();
  await tree.locator(".leaf.here", { hasText: "Gamma" }).waitFor();
  assert.equal(await tree.locator(".leaf.here").count(), 1);
  assert.equal(await lib.locator(".hint").innerText(), "Click to read in the tab · right-click to change");
  // The tab's page is in Later, which is open; Work is closed.
  assert.equal(await row(tree, "Alpha").count(), 0);
  await keepScreenshot(panel, "side-panel-library-tree");

  // A click opens the page in the browser tab; the mark follows it without
  // a reload of the Library tab.
  const frame = innerFrame("_panel");
  await frame.evaluate(() => (window.kept = "same page"));
  const pagesBefore = context.pages().length;
  await row(tree, "Work").click();
  await row(tree, "Alpha").click();
  await tab.waitForURL(page$("team", "notes/a.md"));
  await tree.locator(".leaf.here", { hasText: "Alpha" }).waitFor();
  assert.equal(await tree.locator(".leaf.here").count(), 1);
  assert.equal(await innerFrame("_panel").evaluate(() => window.kept), "same page");
  assert.equal(context.pages().length, pagesBefore, "no new tab");
  // The tab moved by the person: the mark goes back, still in place.
  await tab.goto(page$("team", "c.md"));
  await tree.locator(".leaf.here", { hasText: "Gamma" }).waitFor();
  assert.equal(await tree.locator(".leaf.here").count(), 1);
  assert.equal(await innerFrame("_panel").evaluate(() => window.kept), "same page");
  await row(tree, "Alpha").click();
  await tab.waitForURL(page$("team", "notes/a.md"));

  // The Build tab works on the page in the tab.
  await panel.click('#tabs button[data-app="build"]');
  await waitShown("build");
  const build = inner("build");
  await build.locator(".target b", { hasText: "Alpha" }).waitFor();
  assert.match(await build.locator(".target").innerText(), /Working on\s+Alpha · Team/);
  await keepScreenshot(panel, "side-panel-library-build");
});
