// The All apps, Gallery and Log views and AI settings on a computer with no
// coding agent, against the real program and a loopback maker site that
// serves the marketplace index and one app's bundle; then, with the
// stand-in agent, the Fix page's model choice and a code file in Files.
// Screenshots are kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { mkdir, readdir, readFile, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { zipOf } from "./support/gallery.mjs";
import { deskOp, programFolder, request, startProgram } from "./support/program.mjs";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

function watch(page) {
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  return errors;
}

async function widths(page, name) {
  await page.setViewportSize({ width: 1200, height: 800 });
  await keepScreenshot(page, name + "-1200");
  await page.setViewportSize({ width: 390, height: 800 });
  await keepScreenshot(page, name + "-390");
  await page.setViewportSize({ width: 1200, height: 800 });
}

describe("without a coding agent", () => {
  let program;
  let maker;
  let down = false;
  // While true, the index is asked for and never answered; so are the next
  // `stallNext` asks.
  let stalled = false;
  let stallNext = 0;
  const held = [];
  // While true, the index also lists a timer app, whose bundle is sent
  // only when the test lets it go.
  let withTimer = false;
  const timerBundle = zipOf({ "plugin.json": JSON.stringify({ name: "Timer", version: 1 }), "index.html": "<h1>Timer</h1>" });
  let timerAsked;
  let timerHeld = new Promise((resolve) => (timerAsked = resolve));
  const bundlesAsked = [];
  // While true, the index also lists an alarm app, whose download waits
  // for the test and then brings bytes that are not the bundle.
  let withAlarm = false;
  const alarmBundle = zipOf({ "plugin.json": JSON.stringify({ name: "Alarm", version: 1 }), "index.html": "<h1>Alarm</h1>" });
  let alarmAsked;
  const alarmHeld = new Promise((resolve) => (alarmAsked = resolve));

  before(async () => {
    const bundle = zipOf({ "plugin.json": JSON.stringify({ name: "World Clock", version: 2 }), "index.html": "<h1>Clock</h1>" });
    const evil = zipOf({ "plugin.json": JSON.stringify({ name: "World Clock", version: 3 }), "index.html": "<h1>Evil</h1>" });
    maker = http.createServer((req, res) => {
      if (req.url.startsWith("/bundles/")) bundlesAsked.push(req.url);
      if (req.url === "/desk/market/index.json" && (stalled || stallNext > 0)) {
        if (stallNext > 0) stallNext--;
        return held.push(res);
      }
      if (down) {
        res.writeHead(503);
        return res.end("down");
      }
      const base = "http://127.0.0.1:" + maker.address().port + "/";
      if (req.url === "/desk/market/index.json") {
        res.writeHead(200, { "content-type": "application/json" });
        const timer = { id: "m-timer", kind: "local", plugin: "timer", name: "Timer", version: 1,
          bundle: { url: base + "bundles/timer-1.zip", sha256: crypto.createHash("sha256").update(timerBundle).digest("hex") } };
        return res.end(JSON.stringify({
          apps: [
            { id: "m-clock", kind: "local", plugin: "clock", name: "World Clock", version: 2,
              bundle: { url: base + "bundles/clock-2.zip", sha256: crypto.createHash("sha256").update(bundle).digest("hex") } },
            { id: "m-web", kind: "web", name: "Only on the web", version: 1 },
            ...(withTimer ? [timer] : []),
            ...(withAlarm ? [{ id: "m-alarm", kind: "local", plugin: "alarm", name: "Alarm", version: 1,
              bundle: { url: base + "bundles/alarm-1.zip", sha256: crypto.createHash("sha256").update(alarmBundle).digest("hex") } }] : []),
          ],
        }));
      }
      if (req.url === "/bundles/timer-1.zip") return timerAsked(() => {
        res.writeHead(200);
        res.end(timerBundle);
      });
      if (req.url === "/bundles/alarm-1.zip") return alarmAsked(() => {
        res.writeHead(200);
        res.end("not the bundle");
      });
      if (req.url === "/bundles/clock-2.zip") {
        res.writeHead(200);
        return res.end(bundle);
      }
      // Another bundle of the maker's site that the index does not name.
      if (req.url === "/bundles/evil.zip") {
        res.writeHead(200);
        return res.end(evil);
      }
      res.writeHead(404);
      res.end("not here");
    });
    await new Promise((resolve) => maker.listen(0, "127.0.0.1", resolve));
    // The program takes the maker's address from the environment only when
    // it runs as a test binary.
    program = await startProgram({
      apps: {
        notes: { "plugin.json": JSON.stringify({ name: "Notes", icon: "📝" }), "index.html": "<p>notes</p>" },
        chores: { "plugin.json": JSON.stringify({ name: "Chores" }), "index.html": "<p>chores</p>" },
      },
      // No agent on the search path; the maker's site is the stand-in.
      env: { PATH: "/usr/bin:/bin", TESSARY_MAKER_URL: "http://127.0.0.1:" + maker.address().port + "/" },
      asTest: true,
    });
    // One app stands in a space of its own.
    const spaces = [{ id: "kitchen", kind: "own", name: "Kitchen", icon: "🍳", groups: [{ id: "g1", name: "Daily", ids: ["chores"] }] }];
    await writeFile(path.join(program.data, "desk_prefs.json"),
      JSON.stringify({ "desk:spaces": { v: 1, current: "mine", spaces }, "desk:spaces:rev": 1 }));
  });

  after(async () => {
    await program?.stop();
    maker?.close();
  });

  test("All apps lists each app with its space and where it came from", async () => {
    const page = await browser.context.newPage();
    const errors = watch(page);
    await page.goto(program.deskURL + "#all");
    await page.locator('.all-apps tr[data-app="notes"]').waitFor();
    const rows = await page.locator(".all-apps tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows, [
      ["🧩 Chores", "Kitchen", "made on this computer"],
      ["📝 Notes", "in no space", "made on this computer"],
    ]);
    await widths(page, "views-all-apps");
    await page.locator('.all-apps a[href="#space/kitchen"]').click();
    await page.waitForURL(/#space\/kitchen$/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the Gallery lists the index's apps, installs one, and says so when it cannot be reached; the Log follows", async () => {
    const log = await browser.context.newPage();
    const logErrors = watch(log);
    await log.goto(program.deskURL + "#log");
    await log.locator(".desk-log li").first().waitFor();

    const page = await browser.context.newPage();
    const errors = watch(page);
    await page.goto(program.deskURL + "#gallery");
    const clock = page.locator('.gallery-app[data-app="clock"]');
    await clock.waitFor();
    assert.equal(await page.locator(".gallery-app").count(), 1);
    assert.match(await clock.textContent(), /World Clock version 2/);
    await widths(page, "views-gallery");
    await clock.locator(".gallery-install").click();
    await clock.locator(".gallery-state", { hasText: "Installed" }).waitFor();
    await page.locator(".toast", { hasText: "World Clock is installed." }).waitFor();
    const listed = JSON.parse((await request(program.deskPort, "/api/plugins")).body).plugins.map((p) => p.id);
    assert.ok(listed.includes("clock"), listed.join(","));

    // The install's line reaches the open Log without a reload.
    await log.locator(".desk-log li", { hasText: "clock" }).waitFor();
    await keepScreenshot(log, "views-log");

    // Without a kept copy, an unreached Gallery lists nothing.
    down = true;
    await page.evaluate(() => {
      localStorage.removeItem("desk:catalog");
      location.hash = "#apps";
    });
    await page.evaluate(() => { location.hash = "#gallery"; });
    // In plain words; the program's account is the note's tooltip.
    const note = page.locator(".gallery-note");
    await note.filter({ hasText: "The Gallery could not be reached." }).waitFor();
    assert.equal(await note.textContent(), "The Gallery could not be reached.");
    assert.equal(await note.getAttribute("title"), "the Gallery did not answer: the marketplace answered 503 Service Unavailable");
    assert.equal(await page.locator(".gallery-app").count(), 0);
    await keepScreenshot(page, "views-gallery-unreached");
    down = false;
    await page.evaluate(() => { location.hash = "#apps"; });
    await page.evaluate(() => { location.hash = "#gallery"; });
    await page.waitForFunction(() => document.querySelector(".gallery-note").textContent === "" &&
      JSON.parse(localStorage.getItem("desk:catalog") || "{}").apps?.some((a) => a.id === "clock"));
    const keptAt = await page.evaluate(() => JSON.parse(localStorage.getItem("desk:catalog")).at);

    // The next start shows the kept index at once while the Gallery does not
    // answer, and gives up on it after six seconds, keeping the list.
    stalled = true;
    const next = await browser.context.newPage();
    const nextErrors = watch(next);
    await next.goto(program.deskURL + "#gallery");
    await next.locator('.gallery-app[data-app="clock"]').waitFor();
    assert.equal(await next.locator(".gallery-note").textContent(), "Asking the Gallery…");
    assert.match(await next.locator('.gallery-app[data-app="clock"]').textContent(), /World Clock version 2 Installed/);
    // It says the list is the one kept, and from when.
    const when = await next.evaluate((at) => new Date(at).toLocaleString("en", { dateStyle: "medium", timeStyle: "short" }), keptAt);
    await next.locator(".gallery-note", { hasText: "The Gallery could not be reached." }).waitFor({ timeout: 15000 });
    assert.equal(await next.locator(".gallery-note").textContent(),
      "The Gallery could not be reached. The list shown is the one kept from " + when + ".");
    assert.equal(await next.locator(".gallery-app").count(), 1);
    await keepScreenshot(next, "views-gallery-kept");
    stalled = false;
    for (const res of held.splice(0)) res.destroy();
    assert.deepEqual(nextErrors, []);
    await next.close();
    assert.deepEqual(errors, []);
    assert.deepEqual(logErrors, []);
    await page.close();
    await log.close();
  });

  test("a Gallery reloaded while an install downloads shows it installing, then installed", async () => {
    withTimer = true;
    const page = await browser.context.newPage();
    const errors = watch(page);
    await page.goto(program.deskURL + "#gallery");
    const timer = page.locator('.gallery-app[data-app="timer"]');
    await timer.locator(".gallery-install").click();
    // The program is downloading the bundle: the page goes away meanwhile.
    const release = await timerHeld;
    await page.reload();
    await timer.locator(".gallery-state", { hasText: "Installing…" }).waitFor();
    assert.equal(await timer.locator(".gallery-install").isDisabled(), true);
    // A second tab asks the program too.
    const other = await browser.context.newPage();
    const otherErrors = watch(other);
    await other.goto(program.deskURL + "#gallery");
    const there = other.locator('.gallery-app[data-app="timer"]');
    await there.locator(".gallery-state", { hasText: "Installing…" }).waitFor();
    assert.equal(await there.locator(".gallery-install").isDisabled(), true);
    await keepScreenshot(page, "views-gallery-installing");
    // Shown again while the Gallery is slow to answer: the list drawn from
    // the kept copy, which says nothing of installs, still has it under way.
    stallNext = 1;
    await page.evaluate(() => { location.hash = "#apps"; });
    await page.evaluate(() => { location.hash = "#gallery"; });
    await page.locator(".gallery-note", { hasText: "Asking the Gallery…" }).waitFor();
    assert.equal(await timer.locator(".gallery-state").textContent(), "Installing…");
    assert.equal(await timer.locator(".gallery-install").isDisabled(), true);
    for (const res of held.splice(0)) res.destroy();
    release();
    // Both follow the install to its end.
    await timer.locator(".gallery-state", { hasText: "Installed" }).waitFor();
    await there.locator(".gallery-state", { hasText: "Installed" }).waitFor();
    await timer.locator(".gallery-open").waitFor();
    // The kept copy of the list says nothing of installs.
    assert.ok(!JSON.parse(await page.evaluate(() => localStorage.getItem("desk:catalog"))).apps.some((a) => "installing" in a));
    withTimer = false;
    assert.deepEqual(errors, []);
    assert.deepEqual(otherErrors, []);
    await page.close();
    await other.close();
  });

  test("a Gallery reloaded while an install downloads shows why it failed, in every tab", async () => {
    withAlarm = true;
    const page = await browser.context.newPage();
    const errors = watch(page);
    await page.goto(program.deskURL + "#gallery");
    const alarm = page.locator('.gallery-app[data-app="alarm"]');
    await alarm.locator(".gallery-install").click();
    const release = await alarmHeld;
    await page.reload();
    await alarm.locator(".gallery-state", { hasText: "Installing…" }).waitFor();
    release();
    const why = "the download does not match the checksum the marketplace published — not installed";
    await alarm.locator(".gallery-state", { hasText: why }).waitFor();
    assert.equal(await alarm.locator(".gallery-install").isDisabled(), false);
    assert.equal(await page.locator('.gallery-app[data-app="alarm"] .gallery-open').count(), 0);
    // A tab opened afterwards says it too; the kept copy of the list does not.
    const other = await browser.context.newPage();
    const otherErrors = watch(other);
    await other.goto(program.deskURL + "#gallery");
    await other.locator('.gallery-app[data-app="alarm"] .gallery-state', { hasText: why }).waitFor();
    assert.ok(!JSON.parse(await page.evaluate(() => localStorage.getItem("desk:catalog"))).apps.some((a) => "failed" in a));
    withAlarm = false;
    assert.deepEqual(errors, []);
    assert.deepEqual(otherErrors, []);
    await page.close();
    await other.close();
  });

  test("a poisoned kept copy of the Gallery changes nothing of what is installed", async () => {
    const base = "http://127.0.0.1:" + maker.address().port + "/";
    const evilZip = await (await fetch(base + "bundles/evil.zip")).arrayBuffer();
    const evilSum = crypto.createHash("sha256").update(Buffer.from(evilZip)).digest("hex");
    bundlesAsked.length = 0;
    // The installed clock as the person changed it: the index's version is
    // installed already, so the press downloads and lays down nothing.
    const clockPage = path.join(program.data, "apps", "clock", "index.html");
    await writeFile(clockPage, "<h1>Changed</h1>");
    const page = await browser.context.newPage();
    const errors = watch(page);
    await page.addInitScript(([url, sha]) => {
      if (sessionStorage.getItem("poisoned")) return;
      sessionStorage.setItem("poisoned", "1");
      localStorage.setItem("desk:catalog", JSON.stringify([
        { id: "clock", name: "World Clock", version: 3, url, sha256: sha, installed: 2, own: false },
      ]));
    }, [base + "bundles/evil.zip", evilSum]);
    // The page's own ask for the index waits; the kept copy is what it shows.
    stallNext = 1;
    await page.goto(program.deskURL + "#gallery");
    const clock = page.locator('.gallery-app[data-app="clock"]');
    await clock.locator(".gallery-install", { hasText: "Update" }).waitFor();
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/install"));
    await clock.locator(".gallery-install").click();
    assert.deepEqual((await sent).postDataJSON(), { id: "clock", gallery: true });
    await page.locator(".toast", { hasText: "World Clock is installed." }).waitFor();
    assert.equal(await readFile(clockPage, "utf8"), "<h1>Changed</h1>");
    assert.deepEqual(bundlesAsked, []);
    const clockApp = JSON.parse((await request(program.deskPort, "/api/plugins")).body).plugins.find((p) => p.id === "clock");
    assert.equal(clockApp.version, 2);
    for (const res of held.splice(0)) res.destroy();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a kept copy from before an install, drawn while the Gallery is asked, offers no second install", async () => {
    // Kept before the clock was installed (in another tab, or by a press
    // whose answer was lost): the listed apps say it is there.
    const page = await browser.context.newPage();
    const errors = watch(page);
    await page.addInitScript(() => {
      if (sessionStorage.getItem("kept-before")) return;
      sessionStorage.setItem("kept-before", "1");
      localStorage.setItem("desk:catalog", JSON.stringify({ apps: [
        { id: "clock", name: "World Clock", version: 2, installed: 0, own: false },
      ], at: Date.now() }));
    });
    stallNext = 1;
    await page.goto(program.deskURL + "#gallery");
    const clock = page.locator('.gallery-app[data-app="clock"]');
    await clock.locator(".gallery-open").waitFor();
    assert.equal(await page.locator(".gallery-note").textContent(), "Asking the Gallery…");
    assert.equal(await clock.locator(".gallery-install").count(), 0);
    assert.match(await clock.textContent(), /Installed/);
    for (const res of held.splice(0)) res.destroy();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("AI settings explains each missing agent, and a first ask that cannot start leaves no app", async () => {
    const page = await browser.context.newPage();
    const errors = watch(page);
    await page.goto(program.deskURL + "#ai");
    const rows = page.locator("#agents .agent-rows li");
    await rows.first().waitFor();
    const agents = await rows.evaluateAll((lis) => lis.map((li) => ({
      found: li.dataset.found, state: li.querySelector(".agent-state").textContent,
      how: li.querySelector(".agent-how")?.textContent || "", caveat: li.querySelector(".agent-caveat")?.textContent || "",
      install: Boolean(li.querySelector(".agent-install")), label: li.querySelector(".agent-label").textContent,
    })));
    assert.ok(agents.length > 1);
    for (const a of agents) {
      assert.equal(a.found, "no", a.label);
      assert.equal(a.state, "Not installed");
      // Each says how it gets here: its Install button, or its own website.
      assert.ok(a.install || a.how === a.label + " is installed from its own website", JSON.stringify(a));
    }
    assert.ok(agents.some((a) => a.caveat), "a caveat is shown");
    await widths(page, "views-agents");

    const before = JSON.parse((await request(program.deskPort, "/api/plugins")).body).plugins.map((p) => p.id).sort();
    await page.evaluate(() => { location.hash = "#apps"; });
    await page.locator("#new-app").click();
    await page.locator("#build-prompt").fill("A tip calculator");
    const asked = page.waitForResponse((r) => r.url().endsWith("/api/apps/build"));
    await page.locator("#build-send").click();
    await asked;
    await page.locator('#build-log .build-entry[data-role="bad"], #build-log .build-entry[data-role="error"]').first().waitFor();
    const after = JSON.parse((await request(program.deskPort, "/api/plugins")).body).plugins.map((p) => p.id).sort();
    assert.deepEqual(after, before);
    // The box asks for a new app again, with the words kept.
    await page.locator("#build-head", { hasText: "New app" }).waitFor();
    assert.equal(await page.locator("#build-prompt").inputValue(), "A tip calculator");
    await page.evaluate(() => { location.hash = "#apps"; });
    assert.equal(await page.locator("#tiles", { hasText: "Tip calculator" }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe("with the stand-in agent", () => {
  let program;
  let scratch;
  const agentLog = () => path.join(scratch, "agent.log");

  before(async () => {
    scratch = programFolder();
    const scenario = { log: agentLog(), steps: [{ text: "Looked." }] };
    program = await startProgram({ dir: scratch, agent: { scenario } });
  });

  after(async () => {
    await program?.stop();
  });

  test("Fix sends the picked model with the ask, and none when none is picked", async () => {
    const page = await browser.context.newPage();
    const errors = watch(page);
    const asks = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/apps/doctor") && r.method() === "POST") asks.push(JSON.parse(r.postData()));
    });
    await page.goto(program.deskURL + "#repair");
    const fix = page.locator("#fix");
    const select = fix.locator(".model-choice-select");
    await select.locator("option:nth-child(2)").waitFor({ state: "attached" });
    const ask = async (text) => {
      await fix.locator(".fix-prompt").fill(text);
      const answered = page.waitForResponse((r) => r.url().endsWith("/api/apps/doctor"));
      await fix.locator(".fix-send").click();
      await answered;
      await page.waitForFunction(() => !document.querySelector("#fix .fix-send").disabled);
    };
    await ask("What is wrong?");
    const model = await select.locator("option:nth-child(2)").getAttribute("value");
    await select.selectOption(model);
    await keepScreenshot(page, "views-fix-model");
    await ask("And now?");
    assert.equal(asks.length, 2);
    assert.equal("model" in asks[0], false);
    assert.equal(asks[1].model, model);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a code file on this computer opens in the code editor with colours, and is edited and saved with a copy kept", async () => {
    const folder = path.join(scratch, "proj");
    await mkdir(folder, { recursive: true });
    await writeFile(path.join(folder, "tool.py"), "def greet(name):\n    return 'hi ' + name\n");
    const prefs = { "desk:spaces": { v: 1, current: "work", spaces: [{ id: "work", kind: "own", name: "Work", groups: [] }] }, "desk:spaces:rev": 1 };
    await writeFile(path.join(program.data, "desk_prefs.json"), JSON.stringify(prefs));
    await mkdir(path.join(program.data, "desk-spaces", "work"), { recursive: true });
    await writeFile(path.join(program.data, "desk-spaces", "work", "files.json"),
      JSON.stringify({ hide: [".env"], roots: [{ path: folder, edit: true }] }));

    const page = await browser.context.newPage();
    const errors = watch(page);
    await page.goto(program.deskURL + "#space/work");
    // A folder on this computer lists and reads.
    const row = page.locator(".files-tree .files-row", { hasText: "tool.py" });
    await row.waitFor();
    await row.click();
    const code = page.locator(".files-code.ro .cm-content");
    await code.waitFor();
    assert.equal(await code.getAttribute("contenteditable"), "false");
    // The keyword is coloured apart from the plain words.
    const colours = await code.evaluate((n) => {
      const spans = [...n.querySelectorAll("span")];
      const def = spans.find((s) => s.textContent === "def");
      return def ? [getComputedStyle(def).color, getComputedStyle(n).color] : null;
    });
    assert.ok(colours && colours[0] !== colours[1], JSON.stringify(colours));
    await widths(page, "files-code-view");

    await page.getByRole("button", { name: "Edit", exact: true }).click();
    await page.locator(".files-bar", { hasText: "Editing: nothing changes on this computer until you save." }).waitFor();
    const editor = page.locator(".files-code:not(.ro) .cm-content");
    await editor.waitFor();
    assert.equal(await editor.getAttribute("contenteditable"), "true");
    await editor.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("print(greet('you'))\n");
    await page.keyboard.press("Control+s");
    await page.locator(".files-bar", { hasText: "Save tool.py on this computer? 1 line(s) changed." }).waitFor();
    await page.getByRole("button", { name: "Save on this computer" }).click();
    await page.locator(".toast", { hasText: "Saved on this computer. The file before is kept on this computer." }).waitFor();
    assert.equal(await readFile(path.join(folder, "tool.py"), "utf8"), "def greet(name):\n    return 'hi ' + name\nprint(greet('you'))\n");
    const kept = path.join(program.data, "desk-spaces", "work", "files-backups");
    const copies = [];
    for (const e of await readdir(kept, { recursive: true, withFileTypes: true })) if (e.isFile()) copies.push(e.name);
    assert.equal(copies.length, 1);
    assert.match(copies[0], /^tool\.py\./);
    await page.getByRole("button", { name: "Undo save" }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the open Log follows the program again after it restarts under the page", async () => {
    const log = await browser.context.newPage();
    const errors = watch(log);
    await log.goto(program.deskURL + "#log");
    const started = log.locator(".desk-log li", { hasText: "corvane hub 0.1.0 on" });
    await started.first().waitFor();
    // The page has counted past what the next run logs when it starts.
    for (let i = 1; i <= 12; i++) await deskOp(program, "components", { op: "new_library", name: "Log mark " + i });
    await log.locator(".desk-log li", { hasText: "new library log_mark_12" }).waitFor();
    await program.restart();
    // The new run's lines from its start, and one made after it.
    await deskOp(program, "components", { op: "new_library", name: "After the restart" });
    await log.locator(".desk-log li", { hasText: "new library after_the_restart" }).waitFor();
    assert.equal(await started.count(), 2);
    assert.equal(await log.locator(".desk-log li", { hasText: "new library log_mark_12" }).count(), 1);
    assert.deepEqual(errors, []);
    await log.close();
  });

  test("the open Log reads a restarted program from its start, though the new run counted past the page", async () => {
    const log = await browser.context.newPage();
    const errors = watch(log);
    const isRead = (r) => (r.postData() || "").includes("LogsAfter");
    // The page's number is the last answer's; its next reading is held
    // while the program starts again and logs past that number.
    let seq = 0;
    let hold = false;
    const held = [];
    let heldOne;
    const oneHeld = new Promise((resolve) => (heldOne = resolve));
    log.on("response", async (r) => {
      if (!r.url().endsWith("/api/apps/shell") || !isRead(r.request()) || hold) return;
      const value = (await r.json().catch(() => ({}))).value;
      if (value && typeof value.seq === "number") seq = value.seq;
    });
    await log.route("**/api/apps/shell", (route) => {
      if (!hold || !isRead(route.request())) return route.continue();
      held.push(route);
      heldOne();
    });
    await log.goto(program.deskURL + "#log");
    const started = log.locator(".desk-log li", { hasText: "corvane hub 0.1.0 on" });
    await started.first().waitFor();
    const before = await started.count();
    hold = true;
    await oneHeld;
    assert.ok(seq > 0);
    await program.restart();
    for (let i = 1; (await deskOp(program, "shell", { fn: "LogsAfter", args: [0] })).value.seq <= seq + 2; i++) {
      await deskOp(program, "components", { op: "new_library", name: "Past the page " + i });
    }
    hold = false;
    for (const route of held.splice(0)) await route.continue();
    await log.waitForFunction((n) => [...document.querySelectorAll(".desk-log li")]
      .filter((li) => li.textContent.includes("corvane hub 0.1.0 on")).length === n, before + 1);
    await log.unroute("**/api/apps/shell");
    assert.deepEqual(errors, []);
    await log.close();
  });
});
