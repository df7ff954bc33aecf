// The Components page in Debian's chromium against the real program, with
// the stand-in agent calling the component build tools, python3 and git:
// libraries made, added and forgotten; components made, tested, built by the
// AI and undone (and not while a build of it runs); pins, Update and their
// refusals; double clicks that act once; a library under git; the retired
// C++ workspaces from a fixture file; and the component cards of a space's
// drawing. Screenshots are kept under build/browser-artifacts/ at
// 1200 and 390 px.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { apiLog, boxOf, fillFolderPath, holdAnswer, holdAsk, keepScreenshot, launchBrowser, pressWhile } from "./support/browser.mjs";
import { countActs, doubleClickActsOnce, loseNextAnswer, pressAcrossRedraw } from "./support/hurried.mjs";
import { hubToken } from "./support/plans.mjs";
import { deskOp, programFolder, startProgram, storeSpaces } from "./support/program.mjs";

let program;
let browser;
const tmp = programFolder();
const bin = path.join(tmp, "bin");
const opened = path.join(tmp, "xdg-open.log");
const scenarioFile = path.join(tmp, "scenario.json");
const agentLog = path.join(tmp, "agent.log");
const wsRoot = path.join(tmp, "engine");
const mine = path.join(tmp, "mine", "extra");

function scenario(s) {
  fs.writeFileSync(scenarioFile, JSON.stringify({ log: agentLog, ...s }));
}

// Waits for a condition of the files the program writes.
async function until(check, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = check();
    if (got) return got;
    if (Date.now() > end) throw new Error("not seen: " + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const plugin = (id) => JSON.parse(fs.readFileSync(path.join(program.appsDir, id, "plugin.json"), "utf8"));
const libDir = (id) => path.join(program.data, "components", id);
const git = (cwd, ...args) => execFileSync("git", args, { cwd, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });

const WORKSPACES = {
  engine: {
    id: "engine", name: "Engine", source: "", root: wsRoot, build: "", test: "", confirmed: false,
    modules: [{ id: "a-b", path: "a-b", name: "a-b", files: 0, undo: 0 }],
  },
  gone: {
    id: "gone", name: "Gone", source: "", root: path.join(tmp, "not-here"), build: "make", test: "", confirmed: true, modules: [],
  },
};

const SPACES = [
  { id: "play", kind: "own", name: "Play", icon: "🎲", groups: [{ id: "g1", name: "Games", ids: ["arcade"] }] },
  { id: "work", kind: "own", name: "Work", icon: "🛠", groups: [{ id: "g2", name: "Shop", ids: ["shop"] }] },
];

before(async () => {
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
  fs.mkdirSync(mine, { recursive: true });
  for (const d of ["a-b", "a/b", "lib"]) fs.mkdirSync(path.join(wsRoot, d), { recursive: true });
  fs.writeFileSync(path.join(wsRoot, "a-b", "ab.cpp"), "int ab() { return 1; }\n");
  scenario({ steps: [{ text: "ok" }] });
  program = await startProgram({
    dir: tmp,
    agent: { scenario: scenarioFile },
    apps: {
      shop: { "plugin.json": JSON.stringify({ name: "Shop", icon: "🛒" }), "index.html": "<h1>Shop</h1>" },
      arcade: {
        "plugin.json": JSON.stringify({ name: "Arcade", icon: "🕹", uses: [{ lib: "games", component: "board", version: "1.0.0" }] }),
        "index.html": "<h1>Arcade</h1>",
      },
    },
    env: {
      PATH: bin + ":" + process.env.PATH,
      GIT_AUTHOR_NAME: "Test",
      GIT_AUTHOR_EMAIL: "test@example.invalid",
      GIT_COMMITTER_NAME: "Test",
      GIT_COMMITTER_EMAIL: "test@example.invalid",
    },
  });
  await storeSpaces(program, "play", SPACES);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function deskPage(hash, width = 1200) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height: 900 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack || e)));
  await page.goto(program.deskURL + hash);
  return { page, errors };
}

async function shots(page, name) {
  await keepScreenshot(page, name + "-1200");
  await page.setViewportSize({ width: 390, height: 900 });
  await keepScreenshot(page, name + "-390");
  await page.setViewportSize({ width: 1200, height: 900 });
}

async function yes(page) {
  await page.locator("#ask[open]").waitFor();
  await page.locator('#ask button[value="yes"]').click();
}

const message = (page) => page.locator(".comps-message");
const lib = (page, id) => page.locator(`.comps-lib[data-lib="${id}"]`);
const comp = (page, libID, id) => lib(page, libID).locator(`.comps-comp[data-comp="${id}"]`);
const pageOf = (libID, id) => "#components/" + libID + "/" + id;

test("libraries: the empty page explains, New library, Add a folder, Forget and Show in folder", async () => {
  const { page, errors } = await deskPage("#components");
  await page.locator(".comps-empty").waitFor();
  assert.match(await page.locator(".comps-intro").textContent(), /A library is a folder of components\. A component is a small Python package/);
  await page.locator(".comps-new-library").waitFor();
  await page.locator(".comps-add-folder").waitFor();
  await shots(page, "components-empty");

  await page.locator(".comps-new-library").click();
  await page.locator("#desk-dlg input[name=name]").fill("Feeds");
  await page.locator("#desk-dlg button.primary").click();
  await lib(page, "feeds").waitFor();
  assert.equal(await lib(page, "feeds").locator(".comps-lib-icon").textContent(), "🧩");
  assert.match(await lib(page, "feeds").locator(".comps-badges").textContent(), /In Tessary's folder/);

  // The same name again: the refusal shows in the dialog, which stays open.
  await page.locator(".comps-new-library").click();
  await page.locator("#desk-dlg input[name=name]").fill("Feeds");
  await page.locator("#desk-dlg button.primary").click();
  await page.locator("#desk-dlg .comps-error", { hasText: "there is a library feeds already" }).waitFor();
  await page.locator("#desk-dlg .desk-dlg-close").click();

  // A folder through the folder browser: a relative path is refused.
  const cases = [
    { name: "relative", path: "relative/dir", error: "the whole path of the folder, please" },
    { name: "missing", path: path.join(tmp, "nothing"), error: path.join(tmp, "nothing") + " is not a folder on this computer" },
  ];
  for (const c of cases) {
    await page.locator(".comps-add-folder").click();
    const fb = page.locator("dialog.fb-dlg[open]");
    await fillFolderPath(fb, c.path);
    await fb.locator(".fb-confirm").click();
    await message(page).filter({ hasText: c.error }).waitFor();
  }
  await page.locator(".comps-add-folder").click();
  const fb = page.locator("dialog.fb-dlg[open]");
  await fillFolderPath(fb, mine);
  await fb.locator(".fb-confirm").click();
  await lib(page, "extra").waitFor();
  assert.equal(await lib(page, "extra").locator(".comps-lib-icon").textContent(), "📁");
  assert.match(await lib(page, "extra").locator(".comps-badges").textContent(), /Your folder/);
  assert.equal(await message(page).isHidden(), true);
  await shots(page, "components-libraries");

  // Forget asks first; an own library stays with its sentence.
  await lib(page, "feeds").locator(".comps-forget").click();
  await yes(page);
  await message(page).filter({ hasText: "a library in Tessary's own folder stays: delete its folder to remove it" }).waitFor();
  await lib(page, "extra").locator(".comps-forget").click();
  await page.locator("#ask-text", { hasText: "Its folder and its files stay where they are." }).waitFor();
  await yes(page);
  await lib(page, "extra").waitFor({ state: "detached" });
  assert.ok(fs.existsSync(path.join(mine, "tessary-library.json")), "the folder stays");

  await lib(page, "feeds").locator(".comps-show").click();
  const line = await until(() => fs.existsSync(opened) && fs.readFileSync(opened, "utf8").trim(), "xdg-open");
  assert.equal(line, path.dirname(libDir("feeds")));
  assert.deepEqual(errors, []);
  await page.close();
});

test("components: made, listed with their facts, tested, pinned, updated and unpinned", async () => {
  const { page, errors } = await deskPage("#components");
  await lib(page, "feeds").locator(".comps-new-comp").click();
  await page.locator("#desk-dlg input[name=name]").fill("Feed reader");
  await page.locator("#desk-dlg input[name=about]").fill("Reads RSS feeds");
  await page.locator("#desk-dlg button.primary").click();
  const row = comp(page, "feeds", "feed_reader");
  await row.waitFor();
  assert.equal(await row.locator(".comps-version").textContent(), "v0.1.0");
  assert.equal(await row.locator(".comps-about").textContent(), "Reads RSS feeds");
  assert.equal(await row.locator(".comps-offers li").textContent(), "hello(name: str) -> str");
  assert.equal(await row.locator(".comps-files").textContent(), "5 files");
  assert.equal(await row.locator(".comps-test").textContent(), "Not tested yet");
  assert.equal(await row.locator(".comps-pins.none").textContent(), "No app uses it yet.");

  await row.locator(".comps-test-button").click();
  await row.locator(".comps-test.passed").waitFor();
  assert.match(await row.locator(".comps-test").textContent(), /^✓ Ran 1 test in [0-9.]+s · OK$/);
  assert.match(await row.locator(".comps-output pre").textContent(), /OK/);

  const testFile = path.join(libDir("feeds"), "feed_reader", "tests", "test_basic.py");
  const good = fs.readFileSync(testFile, "utf8");
  fs.writeFileSync(testFile, good.replace("'hello, x'", "'bye, x'"));
  await row.locator(".comps-test-button").click();
  await row.locator(".comps-test.failed").waitFor();
  assert.match(await row.locator(".comps-test").textContent(), /^✗ Failed: Ran 1 test in [0-9.]+s · FAILED \(failures=1\)$/);
  assert.match(await row.locator(".comps-output pre").textContent(), /AssertionError/);
  fs.writeFileSync(testFile, good);

  // Only apps made on this computer are offered.
  await row.locator(".comps-use").click();
  const options = await page.locator("#desk-dlg select.comps-use-app option").evaluateAll((os) => os.map((o) => o.value));
  assert.deepEqual(options.sort(), ["arcade", "shop"]);
  await page.locator("#desk-dlg select.comps-use-app").selectOption("shop");
  await page.locator("#desk-dlg button.primary").click();
  await page.locator(".toast", { hasText: "shop now uses version 0.1.0." }).waitFor();
  await row.locator('.comps-pins li[data-app="shop"]', { hasText: "shop · v0.1.0" }).waitFor();
  assert.deepEqual(plugin("shop").uses, [{ lib: "feeds", component: "feed_reader", version: "0.1.0" }]);

  // A new version: the app is behind until Update pins it again.
  const metaFile = path.join(libDir("feeds"), "feed_reader", "component.json");
  const meta = JSON.parse(fs.readFileSync(metaFile, "utf8"));
  fs.writeFileSync(metaFile, JSON.stringify({ ...meta, version: "1.1.0" }));
  await page.reload();
  await row.locator(".comps-behind", { hasText: "1 behind" }).waitFor();
  await row.locator('.comps-pins li.behind[data-app="shop"]').waitFor();
  await shots(page, "components-behind");
  await row.locator(".comps-update").click();
  await row.locator(".comps-lines li", { hasText: "shop: 0.1.0 → 1.1.0" }).waitFor();
  assert.deepEqual(await row.locator(".comps-lines li").allTextContents(), ["Updated:", "shop: 0.1.0 → 1.1.0"]);
  assert.equal(plugin("shop").uses[0].version, "1.1.0");
  assert.equal(await row.locator(".comps-behind").count(), 0);

  // Failing tests change nothing.
  fs.writeFileSync(metaFile, JSON.stringify({ ...meta, version: "1.2.0" }));
  fs.writeFileSync(testFile, good.replace("'hello, x'", "'bye, x'"));
  await page.reload();
  await row.locator(".comps-update").click();
  await row.locator(".comps-lines li", { hasText: "The tests failed, so no app was changed: Ran 1 test" }).waitFor();
  assert.equal(plugin("shop").uses[0].version, "1.1.0");
  fs.writeFileSync(testFile, good);

  // On the component's page a pin is removed after a yes.
  await row.locator(".comps-name").click();
  await page.waitForURL(/#components\/feeds\/feed_reader$/);
  const pin = page.locator('.comps-pins-box li[data-app="shop"]');
  await pin.locator(".comps-unuse").click();
  await page.locator("#ask-text", { hasText: "Take Feed reader out of shop?" }).waitFor();
  await yes(page);
  await page.locator(".comps-pins-box .comps-pins.none").waitFor();
  assert.equal(plugin("shop").uses, undefined);
  assert.deepEqual(errors, []);
  await page.close();
});

// The agent's last logged event of a kind ("start": the last ask).
function lastEvent(kind) {
  const lines = fs.readFileSync(agentLog, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  return lines.filter((l) => l.event === kind).pop();
}
const lastStart = () => lastEvent("start");

test("the build panel: an ask streams, the page tests after an untested change, Undo, New chat, Stop, a reload, 409 and the phone", async () => {
  const asked = [];
  const { page, errors } = await deskPage("#components/feeds/feed_reader");
  const requests = apiLog(page);
  page.on("request", (r) => {
    if (r.url().endsWith("/api/apps/component_build")) asked.push(JSON.parse(r.postData() || "{}"));
  });
  const tests = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/apps/components") && JSON.parse(r.postData() || "{}").op === "test") tests.push(r);
  });
  const panel = page.locator(".comps-page .comp-panel");
  await panel.waitFor();
  assert.match(await panel.locator(".comp-panel-hint").textContent(), /Undo puts it back/);

  // A change with no run_tests after it: the page runs Test itself.
  scenario({ steps: [
    { tool: "write_file", input: { path: "core.py", content: "VALUE = 2\n" } },
    { text: "Added core.py." },
  ] });
  await panel.locator(".comp-prompt").fill("add a core module");
  await panel.locator(".comp-send").click();
  await panel.locator('.build-entry[data-role="note"]', { hasText: "Done." }).waitFor();
  await panel.locator('.build-entry[data-role="ai"]', { hasText: "Added core.py." }).waitFor();
  await page.locator(".comps-output").waitFor();
  assert.ok(tests.length >= 1, "the page ran the tests");
  assert.equal(asked[0].model, undefined, "no model unless picked");
  // The panel showed no earlier conversation: the agent starts a new one.
  assert.equal(asked[0].fresh, true);
  assert.equal(asked[0].lib, "feeds");
  assert.equal(asked[0].comp, "feed_reader");
  const core = path.join(libDir("feeds"), "feed_reader", "core.py");
  assert.ok(fs.existsSync(core));
  await shots(page, "components-build");

  // Undo puts the component back; with nothing kept it says so.
  await panel.locator(".comp-undo").click();
  await page.locator(".toast", { hasText: "The last AI change is undone." }).waitFor();
  assert.ok(!fs.existsSync(core), "the AI's file is gone");
  await panel.locator(".comp-undo").click();
  await page.locator(".toast", { hasText: "nothing to undo" }).waitFor();

  // A picked model and a new chat go with the next ask, with a file attached.
  const models = await panel.locator(".model-choice-select option").evaluateAll((os) => os.map((o) => o.value).filter(Boolean));
  if (models.length) await panel.locator(".model-choice-select").selectOption(models[0]);
  await panel.locator(".comp-new-chat").click();
  await panel.locator(".comp-attach input[type=file]").setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("feeds to read\n") });
  scenario({ steps: [{ tool: "view_attachment", input: { name: "notes.txt" } }, { text: "Read your notes." }] });
  await panel.locator(".comp-prompt").fill("read my notes");
  await panel.locator(".comp-send").click();
  await panel.locator('.build-entry[data-role="ai"]', { hasText: "Read your notes." }).waitFor();
  assert.equal(asked[1].fresh, true);
  if (models.length) assert.equal(asked[1].model, models[0]);
  assert.deepEqual(asked[1].attachments.map((a) => a.name), ["notes.txt"]);
  assert.match(lastStart().prompt, /notes\.txt/);
  assert.match(JSON.stringify(lastEvent("tool").result), /feeds to read/);

  // A refused file shows its sentence.
  await panel.locator(".comp-attach input[type=file]").setInputFiles({ name: "tool.zip", mimeType: "application/zip", buffer: Buffer.from("PK") });
  await panel.locator(".comp-prompt").fill("use this");
  await panel.locator(".comp-send").click();
  await panel.locator('.build-entry[data-role="bad"]', { hasText: "tool.zip: pictures (JPEG, PNG, WebP, GIF), text files, PDFs" }).waitFor();
  await panel.locator(".build-file button").click();

  // A held build: Undo is away, a second ask elsewhere gets 409, Stop ends it.
  const hold = path.join(tmp, "hold-1");
  scenario({ steps: [{ text: "Working…" }, { wait_file: hold, timeout: 60 }, { text: "never" }] });
  await panel.locator(".comp-prompt").fill("slow work");
  await panel.locator(".comp-send").click();
  await panel.locator(".comp-stop").waitFor();
  await panel.locator('.build-entry[data-role="ai"]', { hasText: "Working…" }).waitFor();
  assert.equal(await panel.locator(".comp-undo").isHidden(), true);
  const r = await page.evaluate(async () => {
    const a = await fetch("/api/apps/component_build", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ lib: "feeds", comp: "feed_reader", prompt: "again" }) });
    return { status: a.status, body: await a.json() };
  });
  assert.deepEqual(r, { status: 409, body: { ok: false, error: "another discussion or a space is being worked on: try again when it finishes" } });
  // The page is drawn again once the build has ended.
  const relist = await holdAnswer(page, "**/api/apps/components", (q) => JSON.parse(q.postData() || "{}").op === "list");
  await panel.locator(".comp-stop").click();
  await panel.locator('.build-entry[data-role="note"]', { hasText: "Stopped." }).waitFor();
  await panel.locator(".comp-undo").waitFor();

  // A page reloaded during a build finds it and shows its end.
  const hold2 = path.join(tmp, "hold-2");
  scenario({ steps: [{ wait_file: hold2, timeout: 60 }, { text: "Finished the long one." }] });
  await panel.locator(".comp-prompt").fill("long work");
  // Send is held down while the page is drawn again: the press still asks
  // (a click whose pressed button left the page is lost).
  await relist.kept;
  await page.evaluate(() => (document.querySelector(".comps-back").dataset.old = "1"));
  await pressWhile(page, panel.locator(".comp-send"), async () => {
    await relist.release();
    await page.locator(".comps-back:not([data-old])").waitFor();
  });
  // Once failed here on a very loaded machine with no word of why: the
  // panel's last lines, its prompt, the page's requests and the program's
  // last lines go with the failure.
  await panel.locator(".comp-stop").waitFor().catch(async (e) => {
    throw new Error(e.message + "\nthe panel's last lines: " + JSON.stringify((await panel.locator(".build-entry").allTextContents()).slice(-3)) +
      "\nits prompt: " + JSON.stringify(await panel.locator(".comp-prompt").inputValue()) +
      "\nthe page's requests:\n" + requests.told() + "\nthe program's last lines:\n" + program.output().split("\n").slice(-20).join("\n"));
  });
  await until(() => fs.existsSync(agentLog) && lastStart().prompt.includes("long work"), "the agent started");
  await page.reload();
  await page.locator('.comps-page .comp-panel[data-state="running"]').waitFor();
  await panel.locator('.build-entry[data-role="note"]', { hasText: "A build of this is running…" }).waitFor();
  fs.writeFileSync(hold2, "");
  await page.locator('.comps-page .comp-panel[data-state="idle"]').waitFor();
  await panel.locator('.build-entry[data-role="ai"]', { hasText: "Finished the long one." }).waitFor();

  // With a phone paired, its button sits beside Attach and names the box.
  const token = await hubToken(program);
  const phone = async (method, p, body) => {
    const res = await fetch("http://127.0.0.1:" + program.hubPort + p, {
      method,
      headers: { authorization: "Bearer " + token, "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return res.json();
  };
  await phone("GET", "/hub/outbox?wait=0&caps=" + encodeURIComponent("camera,input"));
  await page.reload();
  await panel.locator(".comp-phone").waitFor({ timeout: 30000 });
  assert.equal(await panel.locator(".comp-attach + .comp-phone").count(), 1);
  // A double click opens one chooser.
  const probes = countActs(page, "/api/apps/phone_input", (b) => b.op === "probe");
  await doubleClickActsOnce(page, panel.locator(".comp-phone"), probes, () => page.locator("dialog.phone-menu").waitFor());
  assert.equal(await page.locator("dialog.phone-menu").count(), 1);
  await page.locator("dialog.phone-menu button", { hasText: "🎤 Say it" }).click();
  let item = null;
  while (!item) {
    const got = await phone("GET", "/hub/outbox?wait=25&caps=" + encodeURIComponent("camera,input"));
    item = got.items.find((i) => i.kind === "input");
  }
  assert.equal(item.name, "Component · Feed reader");
  await phone("POST", "/hub/input", { id: item.id, items: [{ kind: "text", text: "parse atom too" }] });
  await page.waitForFunction(() => document.querySelector(".comps-page .comp-prompt").value === "parse atom too");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a library starts its repository, commits and pushes through the Git dialog, and a clone is listed", async () => {
  const bare = path.join(tmp, "feeds.git");
  execFileSync("git", ["init", "--bare", "-q", "-b", "main", bare]);
  const dir = libDir("feeds");
  assert.equal(fs.existsSync(path.join(dir, ".git")), false);
  const { page, errors } = await deskPage("#components");
  // Not a repository yet: its Git button leads to "Start a repository".
  assert.equal(await lib(page, "feeds").locator(".comps-badge.git").count(), 0);
  await lib(page, "feeds").locator(".comps-git").click();
  const dialog = page.locator("#space-git-dialog");
  await dialog.locator("#git-title", { hasText: "Git: Feeds" }).waitFor();
  await dialog.locator("#git-init:visible", { hasText: "Start a repository" }).click();
  await dialog.locator("#git-commit:visible").waitFor();
  assert.equal(git(dir, "rev-parse", "--is-inside-work-tree").trim(), "true");
  await dialog.locator('button[value="close"]').first().click();
  // The list is read again once the dialog closes.
  await lib(page, "feeds").locator(".comps-badge.git").waitFor();
  git(dir, "remote", "add", "origin", bare);
  await lib(page, "feeds").locator(".comps-git").click();
  await dialog.locator("#git-title", { hasText: "Git: Feeds" }).waitFor();
  await dialog.locator("#git-push:visible").waitFor();
  await dialog.locator("#git-message").fill("The feed reader");
  await dialog.locator("#git-push-too").check();
  await dialog.locator("#git-commit").click();
  await until(() => {
    try {
      return git(bare, "log", "--oneline", "main").includes("The feed reader");
    } catch {
      return false;
    }
  }, "the pushed commit");
  await keepScreenshot(page, "components-git");
  await dialog.locator('button[value="close"]').first().click();

  await page.locator(".comps-clone").click();
  const into = await page.locator("#desk-dlg input[name=dir]").inputValue();
  assert.equal(into, path.join(program.dir, "components") + "/");
  await page.locator("#desk-dlg input[name=url]").fill("file://" + bare);
  await page.locator("#desk-dlg input[name=dir]").fill(into + "feeds-copy");
  await page.locator("#desk-dlg button.primary").click();
  await page.locator("#desk-dlg:not([open]), #desk-dlg .comps-error:visible").first().waitFor({ state: "attached" });
  assert.equal(await page.locator("#desk-dlg .comps-error").isVisible() ? await page.locator("#desk-dlg .comps-error").textContent() : "", "");
  const copy = page.locator(".comps-lib", { has: page.locator(".comps-folder", { hasText: into + "feeds-copy" }) });
  await copy.waitFor();
  await copy.locator('.comps-comp[data-comp="feed_reader"]').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test("the retired workspaces: commands confirmed, modules run, built, undone and removed, and a move into a space", async () => {
  fs.writeFileSync(path.join(program.data, "cpp-workspaces.json"), JSON.stringify(WORKSPACES));
  const { page, errors } = await deskPage("#components");
  const ws = page.locator('.ws[data-ws="engine"]');
  await ws.waitFor();
  assert.match(await page.locator(".ws-intro").textContent(), /C\+\+ workspaces are retired/);
  assert.equal(await ws.locator(".comps-folder").textContent(), "Folder: " + wsRoot);
  await page.locator('.ws[data-ws="gone"] .ws-error', { hasText: "the folder is not there" }).waitFor();
  assert.match(await ws.locator(".ws-state").textContent(), /Not confirmed yet/);

  // The refused run reads the list again; Set, pressed while that reading
  // comes in, still sets what was typed.
  const mod = ws.locator('.ws-module[data-module="a-b"]');
  const refused = await holdAnswer(page, "**/api/apps/components", (r) => JSON.parse(r.postData() || "{}").op === "list");
  await mod.locator(".ws-run").click();
  await message(page).filter({ hasText: "the build command is not confirmed yet: the person confirms it on the Components page" }).waitFor();
  await refused.kept;
  await ws.locator("input[name=build]").fill("echo building {module}");
  await ws.locator("input[name=test]").fill("echo testing {module}");
  await pressAcrossRedraw(page, ws.locator(".ws-set"), () => refused.release(), () => ws.locator(".ws-state.confirmed").waitFor());
  assert.equal(await ws.locator("input[name=build]").inputValue(), "echo building {module}");

  // The reading that the refusal asks for is answered at once and held
  // until the run's own reading is drawn: coming back late, it must not
  // take the run's line away.
  const reading = await holdAnswer(page, "**/api/apps/components", (r) => JSON.parse(r.postData() || "{}").op === "list");
  await ws.locator(".ws-module-path").fill("a/b");
  await ws.locator(".ws-add-module").click();
  await message(page).filter({ hasText: "a/b would get the id a-b, which the module a-b has already: one module of an id" }).waitFor();
  await reading.kept;

  await mod.locator(".ws-run").click();
  const passed = mod.locator(".comps-test.passed", { hasText: "build and tests OK" });
  await passed.waitFor();
  await reading.release();
  assert.equal(await passed.count(), 1, "a late reading drew over the run's line");
  await shots(page, "components-workspaces");

  // A module build that changed a file and did not build: the page runs it.
  const runs = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/apps/components") && JSON.parse(r.postData() || "{}").op === "ws_run") runs.push(r);
  });
  scenario({ steps: [{ tool: "write_file", input: { path: "new.cpp", content: "int n() { return 2; }\n" } }, { text: "Added new.cpp." }] });
  await mod.locator(".ws-build").click();
  const dlg = page.locator(".comps-mod-dialog");
  await dlg.locator(".comp-prompt").fill("add a function");
  await dlg.locator(".comp-send").click();
  await dlg.locator('.build-entry[data-role="ai"]', { hasText: "Added new.cpp." }).waitFor();
  await until(() => runs.length > 0, "the page's own run");
  assert.ok(fs.existsSync(path.join(wsRoot, "a-b", "new.cpp")));
  await dlg.locator(".comp-undo").click();
  await page.locator(".toast", { hasText: "The last AI change is undone." }).waitFor();
  assert.ok(!fs.existsSync(path.join(wsRoot, "a-b", "new.cpp")));
  await dlg.locator(".comps-mod-close").click();

  await mod.locator(".ws-remove").click();
  await yes(page);
  await mod.waitFor({ state: "detached" });
  assert.ok(fs.existsSync(path.join(wsRoot, "a-b", "ab.cpp")), "the module's folder stays");

  // Into a space: the note shows and the space opens.
  await ws.locator("select.ws-space").selectOption("work");
  await ws.locator(".ws-move").click();
  await page.waitForURL(/#space\/work$/);
  await page.locator(".toast", { hasText: "Its test command named {module}; it was left out" }).waitFor();

  // A space that works on another folder refuses another workspace.
  await page.goto(program.deskURL + "#components");
  const other = page.locator('.ws[data-ws="gone"]');
  await other.locator("select.ws-space").selectOption("work");
  await other.locator(".ws-move").click();
  await message(page).filter({ hasText: "this space works on " + wsRoot + " already: pick another space, or a new one" }).waitFor();
  await other.locator(".ws-forget").click();
  await yes(page);
  await other.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await page.close();
});

test("a space's drawing shows the component its app pins, with its plug-ins and + Add", async () => {
  const board = path.join(libDir("games"), "board");
  fs.mkdirSync(path.join(board, "tests"), { recursive: true });
  fs.writeFileSync(path.join(libDir("games"), "tessary-library.json"), JSON.stringify({ name: "Games", icon: "🎮" }));
  fs.writeFileSync(path.join(board, "component.json"), JSON.stringify({
    name: "Board games", version: "1.0.0", part_word: "game",
    parts: [{ id: "chess", name: "Chess", icon: "♞", facts: ["3 bot levels", "clock"] }, { id: "go", name: "Go", icon: "⚫" }],
  }));
  fs.writeFileSync(path.join(board, "__init__.py"), "");
  const { page, errors } = await deskPage("#space/play");
  const card = page.locator('.space-comp[data-key="c:games/board"]');
  await card.waitFor();
  assert.equal(await card.locator(".space-comp-part").count(), 2);
  assert.equal(await card.locator(".space-comp-add text").textContent(), "+ Add");
  const frame = await boxOf(page.locator('.space-frame[data-gid="g1"] rect').first());
  let box = await boxOf(card.locator(".space-comp-box"));
  assert.ok(box.y > frame.y + frame.height, "under the frames");
  await shots(page, "components-drawing");

  // Moved into the frame, it keeps its place and no group takes it.
  await page.mouse.move(box.x + 20, box.y + 10);
  await page.mouse.down();
  await page.mouse.move(frame.x + 30, frame.y + 50, { steps: 5 });
  await page.mouse.up();
  const saved = await until(() => {
    const prefs = JSON.parse(fs.readFileSync(path.join(program.data, "desk_prefs.json"), "utf8"));
    const play = prefs["desk:spaces"].spaces.find((s) => s.id === "play");
    return play.canvas && play.canvas.pos && play.canvas.pos["c:games/board"] ? play : null;
  }, "the saved place");
  assert.deepEqual(saved.groups[0].ids, ["arcade"]);
  await page.reload();
  await card.locator(".space-comp-box").waitFor();
  box = await boxOf(card.locator(".space-comp-box"));
  assert.ok(box.y < frame.y + frame.height, "the place it was moved to");

  await card.locator(".space-comp-name").click();
  await page.waitForURL(/#components\/games\/board$/);
  await page.locator(".comps-comp-head h2", { hasText: "Board games" }).waitFor();

  // A plug-in card: the build panel's ask carries its part.
  await page.goto(program.deskURL + "#space/play");
  await card.locator('.space-comp-part[data-part="chess"] rect').click();
  await page.waitForURL(/#components\/games\/board$/);
  await page.locator(".comps-page .comp-part-chip", { hasText: "On the plug-in Chess" }).waitFor();
  const asked = page.waitForRequest((r) => r.url().endsWith("/api/apps/component_build"));
  scenario({ steps: [{ text: "Looked at chess." }] });
  await page.locator(".comps-page .comp-prompt").fill("a faster bot");
  await page.locator(".comps-page .comp-send").click();
  assert.equal(JSON.parse((await asked).postData()).part, "chess");
  await page.locator('.comps-page .comp-panel .build-entry[data-role="ai"]', { hasText: "Looked at chess." }).waitFor();
  assert.match(lastStart().prompt, /The person is on the page of the plug-in Chess \(chess\)/);
  // The turn has ended: its stream may close after its text shows, and the
  // ask takes no text while a turn runs.
  await page.locator(".comps-page .comp-send").waitFor();

  // "+ Add" fills the ask and sends nothing.
  let sent = 0;
  page.on("request", (r) => {
    if (r.url().endsWith("/api/apps/component_build")) sent++;
  });
  await page.goto(program.deskURL + "#space/play");
  await card.locator(".space-comp-add rect").click();
  await page.waitForURL(/#components\/games\/board$/);
  await page.waitForFunction(() => document.querySelector(".comps-page .comp-prompt").value === "Add one more game: ");
  assert.equal(sent, 0);
  await shots(page, "components-add-part");
  assert.deepEqual(errors, []);
  await page.close();
});

// A library of its own for the hurried presses: a component that the app
// shop pins one version behind.
async function pressLibrary(version) {
  if (!fs.existsSync(libDir("press"))) {
    assert.equal((await deskOp(program, "components", { op: "new_library", name: "Press" })).lib, "press");
    assert.equal((await deskOp(program, "components", { op: "new_component", lib: "press", name: "Counter", about: "counts" })).comp, "counter");
    assert.equal((await deskOp(program, "components", { op: "use", lib: "press", comp: "counter", app: "shop" })).ok, true);
  }
  const metaFile = path.join(libDir("press"), "counter", "component.json");
  fs.writeFileSync(metaFile, JSON.stringify({ ...JSON.parse(fs.readFileSync(metaFile, "utf8")), version }));
}

test("a double click on Test and on Update acts once, on the list and on the component's page", async () => {
  const cases = [
    { name: "the list", hash: "#components", scope: (page) => comp(page, "press", "counter"), from: "0.1.0", to: "0.2.0" },
    { name: "the component's page", hash: pageOf("press", "counter"), scope: (page) => page.locator(".comps-page"), from: "0.2.0", to: "0.3.0" },
  ];
  for (const c of cases) {
    await pressLibrary(c.to);
    const { page, errors } = await deskPage(c.hash);
    const at = c.scope(page);
    await at.locator(".comps-update").waitFor();
    const acts = (op) => countActs(page, "/api/apps/components", (b) => b.op === op && b.comp === "counter");
    await doubleClickActsOnce(page, at.locator(".comps-test-button"), acts("test"), () => at.locator(".comps-output").waitFor());
    const pinned = "shop: " + c.from + " → " + c.to;
    await doubleClickActsOnce(page, at.locator(".comps-update"), acts("update"), () => at.locator(".comps-lines li", { hasText: pinned }).waitFor());
    assert.deepEqual(await at.locator(".comps-lines li").allTextContents(), ["Updated:", pinned], c.name);
    assert.equal(plugin("shop").uses.find((u) => u.lib === "press").version, c.to, c.name);
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }
});

const undoBusy = "a component's Build is running: undo when it finishes";

// Tabs opened before a build of the component know of none: the one the
// person comes back to looks and follows the build, and so does one whose
// Undo is pressed, instead of offering Undo (which the program refuses
// mid-build). Once the build ends both show its answer and offer Undo.
test("a tab opened before a build of the same component follows it instead of offering Undo, and the build's change stays undoable", async () => {
  await pressLibrary("0.3.0");
  const core = path.join(libDir("press"), "counter", "core.py");
  const { page, errors } = await deskPage(pageOf("press", "counter"));
  const { page: second, errors: secondErrors } = await deskPage(pageOf("press", "counter"));
  const { page: third, errors: thirdErrors } = await deskPage(pageOf("press", "counter"));
  const panel = page.locator(".comps-page .comp-panel");
  const panelOf = (p) => p.locator(".comps-page .comp-panel");
  for (const p of [second, third]) await panelOf(p).locator(".comp-undo").waitFor();
  const undos = countActs(second, "/api/apps/components", (b) => b.op === "undo");
  const hold = path.join(tmp, "hold-undo");
  scenario({ steps: [
    { tool: "write_file", input: { path: "core.py", content: "VALUE = 2\n" } },
    { wait_file: hold, timeout: 60 },
    { tool: "write_file", input: { path: "core.py", content: "VALUE = 3\n" } },
    { text: "Changed core.py twice." },
  ] });
  await panel.locator(".comp-prompt").fill("count in core.py");
  await panel.locator(".comp-send").click();
  await until(() => fs.existsSync(core), "the build's first change");
  assert.equal(await panel.locator(".comp-undo").isHidden(), true);

  // The second tab's Undo finds the build: no undo is asked, nothing is
  // refused, and the tab shows the build with the first tab's ask.
  await panelOf(second).locator(".comp-undo").click();
  await second.locator('.comps-page .comp-panel[data-state="running"]').waitFor();
  await panelOf(second).locator(".comp-undo").waitFor({ state: "hidden" });
  await panelOf(second).locator(".comp-stop").waitFor();
  await panelOf(second).locator('.build-entry[data-role="note"]', { hasText: "A build of this is running…" }).waitFor();
  await panelOf(second).locator('.build-entry[data-role="user"]', { hasText: "count in core.py" }).waitFor();
  assert.equal(await second.locator(".toast", { hasText: undoBusy }).count(), 0);
  assert.equal(undos(), 0, "an undo was asked during the build");
  assert.equal(fs.readFileSync(core, "utf8"), "VALUE = 2\n");

  // The third tab, come back to, no longer offers Undo.
  await third.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await third.locator('.comps-page .comp-panel[data-state="running"]').waitFor();
  await panelOf(third).locator(".comp-undo").waitFor({ state: "hidden" });

  fs.writeFileSync(hold, "");
  await panel.locator('.build-entry[data-role="ai"]', { hasText: "Changed core.py twice." }).waitFor();
  await page.locator('.comps-page .comp-panel[data-state="idle"]').waitFor();
  assert.equal(fs.readFileSync(core, "utf8"), "VALUE = 3\n");
  for (const p of [second, third]) {
    await panelOf(p).locator('.build-entry[data-role="ai"]', { hasText: "Changed core.py twice." }).waitFor();
    await p.locator('.comps-page .comp-panel[data-state="idle"]').waitFor();
    await panelOf(p).locator(".comp-undo").waitFor();
    assert.equal(await panelOf(p).locator('.build-entry[data-role="note"]', { hasText: "A build of this is running…" }).count(), 0);
  }
  await panelOf(second).locator(".comp-undo").click();
  await second.locator(".toast", { hasText: "The last AI change is undone." }).waitFor();
  assert.ok(!fs.existsSync(core), "the component is as before the ask");
  assert.equal(undos(), 1);
  assert.deepEqual(errors, []);
  assert.deepEqual(secondErrors, []);
  assert.deepEqual(thirdErrors, []);
  for (const p of [page, second, third]) await p.close();
});

// A page reloaded while a build changes the component follows the build to
// its end and then tests what the agent changed after its last run of the
// tests, as the page that asked would have: untested code never shows as
// fine, whichever page saw the build end.
test("a page reloaded during a build tests the build's untested change once it ends", async () => {
  await pressLibrary("0.3.0");
  const core = path.join(libDir("press"), "counter", "core.py");
  const { page, errors } = await deskPage(pageOf("press", "counter"));
  const panel = page.locator(".comps-page .comp-panel");
  await panel.locator(".comp-undo").waitFor();
  const hold = path.join(tmp, "hold-reloaded-test");
  scenario({ steps: [
    { tool: "run_tests", input: {} },
    { tool: "write_file", input: { path: "core.py", content: "VALUE = 4\n" } },
    { wait_file: hold, timeout: 60 },
    { text: "Changed core.py." },
  ] });
  await panel.locator(".comp-prompt").fill("count to four");
  await panel.locator(".comp-send").click();
  await until(() => fs.existsSync(core) && fs.readFileSync(core, "utf8") === "VALUE = 4\n", "the build's change");
  await page.reload();
  await page.locator('.comps-page .comp-panel[data-state="running"]').waitFor();
  const tests = countActs(page, "/api/apps/components", (b) => b.op === "test" && b.comp === "counter");
  fs.writeFileSync(hold, "");
  await panel.locator('.build-entry[data-role="ai"]', { hasText: "Changed core.py." }).waitFor();
  await page.locator('.comps-page .comp-panel[data-state="idle"]').waitFor();
  await page.locator(".comps-page .comps-output").waitFor();
  assert.equal(tests(), 1);
  // The listing shows the run made after the change.
  const listed = (await deskOp(program, "components", { op: "list" })).libraries.find((l) => l.id === "press");
  const counter = listed.components.find((c) => c.id === "counter");
  assert.ok(counter.tests.at >= fs.statSync(core).mtimeMs - 1, "the tests ran before the change: " + JSON.stringify(counter.tests));
  // Undone here, for the tests that follow.
  await panel.locator(".comp-undo").click();
  await page.locator(".toast", { hasText: "The last AI change is undone." }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

// Undo names the version its page shows: an Undo whose answer was lost,
// pressed again, and one pressed in a tab that still shows the same list,
// put back one version between them, and say the rest was done already.
test("an Undo whose answer was lost, pressed again, or pressed in a second tab, puts back one version", async () => {
  await pressLibrary("0.3.0");
  assert.equal((await deskOp(program, "components", { op: "new_component", lib: "press", name: "Twice", about: "twice" })).comp, "twice");
  const core = path.join(libDir("press"), "twice", "core.py");
  const { page, errors } = await deskPage(pageOf("press", "twice"));
  const panelOf = (p) => p.locator(".comps-page .comp-panel");
  const panel = panelOf(page);
  for (const v of [1, 2]) {
    scenario({ steps: [
      { tool: "write_file", input: { path: "core.py", content: `VALUE = ${v}\n` } },
      { tool: "run_tests", input: {} },
      { text: `Set ${v}.` },
    ] });
    await panel.locator(".comp-prompt").fill(`set ${v}`);
    await panel.locator(".comp-send").click();
    await panel.locator('.build-entry[data-role="ai"]', { hasText: `Set ${v}.` }).waitFor();
    await page.locator('.comps-page .comp-panel[data-state="idle"]').waitFor();
  }
  const kept = async () => (await deskOp(program, "components", { op: "list" })).libraries
    .find((l) => l.id === "press").components.find((c) => c.id === "twice").undo;
  assert.equal(await kept(), 2);
  const { page: second, errors: secondErrors } = await deskPage(pageOf("press", "twice"));
  await panelOf(second).locator(".comp-undo").waitFor();
  const already = "that version was put back already, so nothing more was undone";

  const { lost } = await loseNextAnswer(page, "**/api/apps/components", (b) => b.op === "undo");
  await panel.locator(".comp-undo").click();
  await lost;
  await page.locator(".toast", { hasText: "No answer came from Tessary, so it may have been done." }).waitFor();
  assert.equal(fs.readFileSync(core, "utf8"), "VALUE = 1\n");
  await panel.locator(".comp-undo").click();
  await page.locator(".toast", { hasText: already }).waitFor();
  await panelOf(second).locator(".comp-undo").click();
  await second.locator(".toast", { hasText: already }).waitFor();
  assert.equal(fs.readFileSync(core, "utf8"), "VALUE = 1\n");
  assert.equal(await kept(), 1);

  // Read again, the page's next Undo puts back the version before.
  await panel.locator(".comp-undo").click();
  await page.locator(".toast", { hasText: "The last AI change is undone." }).waitFor();
  assert.ok(!fs.existsSync(core), "the component is as before the first ask");
  assert.deepEqual(errors, []);
  assert.deepEqual(secondErrors, []);
  for (const p of [page, second]) await p.close();
});

test("an Undo answered after the panel moved to another component is noted in its own component's chat", async () => {
  await pressLibrary("0.3.0");
  for (const [name, id] of [["Left", "left"], ["Went", "went"]]) {
    assert.equal((await deskOp(program, "components", { op: "new_component", lib: "press", name, about: name })).comp, id);
  }
  const { page, errors } = await deskPage(pageOf("press", "left"));
  const panel = page.locator(".comps-page .comp-panel");
  scenario({ steps: [
    { tool: "write_file", input: { path: "core.py", content: "VALUE = 1\n" } },
    { tool: "run_tests", input: {} },
    { text: "Set left." },
  ] });
  await panel.locator(".comp-prompt").fill("set left");
  await panel.locator(".comp-send").click();
  await panel.locator('.build-entry[data-role="ai"]', { hasText: "Set left." }).waitFor();
  await page.locator('.comps-page .comp-panel[data-state="idle"]').waitFor();
  await panel.locator(".comp-undo").waitFor();
  const undo = await holdAsk(page, "**/api/apps/components", (r) => JSON.parse(r.postData() || "{}").op === "undo");
  await panel.locator(".comp-undo").click();
  await undo.held;
  // Another component's page while the Undo waits: the panel shows its chat.
  const read = page.waitForResponse((r) => r.url().endsWith("/api/apps/chat") && JSON.parse(r.request().postData() || "{}").id === "comp:press/went");
  await page.evaluate((hash) => (location.hash = hash), pageOf("press", "went"));
  await read;
  await undo.release();
  const undone = "The last AI change is undone.";
  await page.locator(".toast", { hasText: undone }).waitFor();
  const notes = async (id) => ((await deskOp(program, "chat", { id })).log || []).filter((e) => e && e.role === "note").map((e) => e.text);
  for (const deadline = Date.now() + 30000; !(await notes("comp:press/left")).includes(undone) && Date.now() < deadline; ) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok((await notes("comp:press/left")).includes(undone), "the Undo's note is not in the chat of the component it undid");
  assert.equal((await notes("comp:press/went")).includes(undone), false, "the Undo's note went into the chat of the component shown since");
  assert.equal(await panel.locator('.build-entry[data-role="note"]', { hasText: undone }).count(), 0);
  assert.equal(fs.existsSync(path.join(libDir("press"), "left", "core.py")), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test("Undo on a module's row is away while its build runs, and refused from a second tab", async () => {
  const root = path.join(tmp, "motor");
  fs.mkdirSync(path.join(root, "gear"), { recursive: true });
  fs.writeFileSync(path.join(root, "gear", "gear.cpp"), "int gear() { return 1; }\n");
  fs.writeFileSync(path.join(program.data, "cpp-workspaces.json"), JSON.stringify({
    motor: {
      id: "motor", name: "Motor", source: "", root, build: "echo building", test: "echo testing", confirmed: true,
      modules: [{ id: "gear", path: "gear", name: "gear", files: 1, undo: 0 }],
    },
  }));
  const added = path.join(root, "gear", "added.cpp");
  const { page, errors } = await deskPage("#components");
  const { page: second, errors: secondErrors } = await deskPage("#components");
  const row = (p) => p.locator('.ws[data-ws="motor"] .ws-module[data-module="gear"]');
  await row(page).locator(".ws-undo").waitFor();
  await row(second).locator(".ws-undo").waitFor();

  const hold = path.join(tmp, "hold-module-undo");
  scenario({ steps: [
    { tool: "write_file", input: { path: "added.cpp", content: "int a() { return 2; }\n" } },
    { wait_file: hold, timeout: 60 },
    { tool: "write_file", input: { path: "added.cpp", content: "int a() { return 3; }\n" } },
    { text: "Added added.cpp." },
  ] });
  await row(page).locator(".ws-build").click();
  const dlg = page.locator(".comps-mod-dialog");
  await dlg.locator(".comp-prompt").fill("add a function");
  await dlg.locator(".comp-send").click();
  await until(() => fs.existsSync(added), "the build's first change");
  // The row is drawn again as the build starts: no Undo while it runs.
  await row(page).locator(".ws-undo").waitFor({ state: "hidden" });

  await row(second).locator(".ws-undo").click();
  await second.locator(".comps-message", { hasText: undoBusy }).waitFor();
  assert.equal(fs.readFileSync(added, "utf8"), "int a() { return 2; }\n");

  fs.writeFileSync(hold, "");
  await dlg.locator('.build-entry[data-role="ai"]', { hasText: "Added added.cpp." }).waitFor();
  await dlg.locator('.comp-panel[data-state="idle"]').waitFor();
  await dlg.locator(".comps-mod-close").click();
  await row(page).locator(".ws-undo").waitFor();
  await row(page).locator(".ws-undo").click();
  await page.locator(".toast", { hasText: "The last AI change is undone." }).waitFor();
  assert.ok(!fs.existsSync(added), "the module is as before the ask");
  assert.equal(fs.readFileSync(path.join(root, "gear", "gear.cpp"), "utf8"), "int gear() { return 1; }\n");
  assert.deepEqual(errors, []);
  assert.deepEqual(secondErrors, []);
  await page.close();
  await second.close();
});

// A module's Undo names the version its page shows, as a component's does:
// the build dialog's Undo whose answer was lost, pressed again, and the
// row's Undo in a second tab put back one version between them, and the
// rest is told it was done already.
test("a module's Undo whose answer was lost, pressed again, or pressed in a second tab, puts back one version", async () => {
  const root = path.join(tmp, "spool");
  fs.mkdirSync(path.join(root, "reel"), { recursive: true });
  fs.writeFileSync(path.join(program.data, "cpp-workspaces.json"), JSON.stringify({
    spool: {
      id: "spool", name: "Spool", source: "", root, build: "true", test: "", confirmed: true,
      modules: [{ id: "reel", path: "reel", name: "reel", files: 0, undo: 0 }],
    },
  }));
  const reel = path.join(root, "reel", "reel.cpp");
  const { page, errors } = await deskPage("#components");
  const row = (p) => p.locator('.ws[data-ws="spool"] .ws-module[data-module="reel"]');
  await row(page).locator(".ws-build").click();
  const dlg = page.locator(".comps-mod-dialog");
  for (const v of [1, 2]) {
    scenario({ steps: [
      { tool: "write_file", input: { path: "reel.cpp", content: `int reel() { return ${v}; }\n` } },
      { tool: "build", input: {} },
      { text: `Set ${v}.` },
    ] });
    await dlg.locator(".comp-prompt").fill(`set ${v}`);
    await dlg.locator(".comp-send").click();
    await dlg.locator('.build-entry[data-role="ai"]', { hasText: `Set ${v}.` }).waitFor();
    await dlg.locator('.comp-panel[data-state="idle"]').waitFor();
  }
  // The page has read the list the second build left.
  await row(page).locator(".comps-undo-count", { hasText: "2 AI changes can be undone" }).waitFor();
  const { page: second, errors: secondErrors } = await deskPage("#components");
  await row(second).locator(".comps-undo-count", { hasText: "2 AI changes can be undone" }).waitFor();
  const already = "that version was put back already, so nothing more was undone";

  const { lost } = await loseNextAnswer(page, "**/api/apps/components", (b) => b.op === "ws_undo");
  await dlg.locator(".comp-undo").click();
  await lost;
  await page.locator(".toast", { hasText: "No answer came from Tessary, so it may have been done." }).waitFor();
  assert.equal(fs.readFileSync(reel, "utf8"), "int reel() { return 1; }\n");
  await dlg.locator(".comp-undo").click();
  await page.locator(".toast", { hasText: already }).waitFor();
  await row(second).locator(".ws-undo").click();
  await message(second).filter({ hasText: already }).waitFor();
  assert.equal(fs.readFileSync(reel, "utf8"), "int reel() { return 1; }\n");

  // Read again, the row's Undo puts back the version before.
  await dlg.locator(".comps-mod-close").click();
  await row(page).locator(".comps-undo-count", { hasText: "1 AI changes can be undone" }).waitFor();
  await row(page).locator(".ws-undo").click();
  await page.locator(".toast", { hasText: "The last AI change is undone." }).waitFor();
  assert.ok(!fs.existsSync(reel), "the module is as before the first ask");
  assert.deepEqual(errors, []);
  assert.deepEqual(secondErrors, []);
  for (const p of [page, second]) await p.close();
});

// Pressed as the build ends, while the page's reading of the list is on its
// way, Undo waits for it and puts back the build's change (the list before
// it named the version before, which the program refuses), on a component's
// panel and on a module's row alike.
test("an Undo pressed as a build ends, before the list is read again, puts back that build's change", async () => {
  await pressLibrary("0.3.0");
  assert.equal((await deskOp(program, "components", { op: "new_component", lib: "press", name: "Quick", about: "quick" })).comp, "quick");
  const root = path.join(tmp, "lathe");
  fs.mkdirSync(path.join(root, "chuck"), { recursive: true });
  fs.writeFileSync(path.join(program.data, "cpp-workspaces.json"), JSON.stringify({
    lathe: {
      id: "lathe", name: "Lathe", source: "", root, build: "true", test: "", confirmed: true,
      modules: [{ id: "chuck", path: "chuck", name: "chuck", files: 0, undo: 0 }],
    },
  }));
  // The page's readings of the list wait while `gate` is set.
  async function gated(page) {
    const g = { wait: null, open: () => {} };
    await page.route("**/api/apps/components", async (route) => {
      if (g.wait && JSON.parse(route.request().postData() || "{}").op === "list") await g.wait;
      await route.continue();
    });
    g.close = () => { g.wait = new Promise((resolve) => (g.open = resolve)); };
    return g;
  }
  const set = (check, v) => scenario({ steps: [
    { tool: "write_file", input: { path: "core.py", content: `VALUE = ${v}\n` } },
    { tool: check, input: {} },
    { text: `Set ${v}.` },
  ] });
  const cases = [
    {
      name: "a component's panel", hash: pageOf("press", "quick"), file: path.join(libDir("press"), "quick", "core.py"),
      panel: (p) => p.locator(".comps-page .comp-panel"),
      idle: (p) => p.locator('.comps-page .comp-panel[data-state="idle"]'),
      check: "run_tests",
      open: async () => {},
      undo: (p) => p.locator(".comps-page .comp-panel .comp-undo"),
    },
    {
      name: "a module's row", hash: "#components", file: path.join(root, "chuck", "core.py"),
      panel: (p) => p.locator(".comps-mod-dialog"),
      idle: (p) => p.locator('.comps-mod-dialog .comp-panel[data-state="idle"]'),
      check: "build",
      open: (p) => p.locator('.ws[data-ws="lathe"] .ws-module[data-module="chuck"] .ws-build').click(),
      undo: (p) => p.locator('.ws[data-ws="lathe"] .ws-module[data-module="chuck"] .ws-undo'),
      close: (p) => p.locator(".comps-mod-dialog .comps-mod-close").click(),
    },
  ];
  for (const c of cases) {
    const { page, errors } = await deskPage(c.hash);
    const gate = await gated(page);
    await c.open(page);
    const panel = c.panel(page);
    for (const v of [1, 2]) {
      set(c.check, v);
      if (v === 2) gate.close();
      await panel.locator(".comp-prompt").fill(`set ${v}`);
      await panel.locator(".comp-send").click();
      await panel.locator('.build-entry[data-role="ai"]', { hasText: `Set ${v}.` }).waitFor();
      await c.idle(page).waitFor();
    }
    assert.equal(fs.readFileSync(c.file, "utf8"), "VALUE = 2\n", c.name);
    if (c.close) await c.close(page);
    await c.undo(page).click();
    gate.open();
    gate.wait = null;
    await page.locator(".toast", { hasText: "The last AI change is undone." }).waitFor();
    assert.equal(fs.readFileSync(c.file, "utf8"), "VALUE = 1\n", c.name);
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }
});

test("a page of a library that is not there says so in the desk's language", async () => {
  // The query's language is remembered: English comes last.
  const cases = [
    { lang: "es", text: "No hay ninguna biblioteca «nolib»." },
    { lang: "zh-hant", text: "沒有庫「nolib」。" },
    { lang: "en", text: "There is no library “nolib”." },
  ];
  for (const c of cases) {
    const { page, errors } = await deskPage("?lang=" + c.lang + "#components/nolib/board");
    await page.locator(".comps-error").waitFor();
    assert.equal(await page.locator(".comps-error").textContent(), c.text, c.lang);
    assert.deepEqual(errors, [], c.lang);
    await page.close();
  }
});
