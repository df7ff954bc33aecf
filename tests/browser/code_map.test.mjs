// A space's code map in Debian's chromium: the board (frames, cards,
// arrows, the CI chip, the "⋯" menu reshaping a folder) and the Doc view
// (counts, badges, folding, editing an intent, planning a part) against the
// real program's architecture op. The project op's map reads are answered
// by the test, since they would need a machine to read the code on.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { fillFolderPath, holdAll, keepScreenshot } from "./support/browser.mjs";
import { mapUnit, pressCodeMap, projectAnswers, startCodeMapDesk } from "./support/code_map.mjs";

let program;
let browser;

const unit = mapUnit;

const MAP = {
  build_file: "premake5.lua",
  modules: [
    { id: "apps/server", name: "server", kind: "program", count: 3, uses: ["libs/net"], children: [unit("apps/server/main")] },
    {
      id: "libs/net", name: "net", kind: "library", count: 4, changed: 1, uses: ["libs/io"], by: ["apps/server"],
      children: [
        { id: "libs/net/tcp", name: "tcp", kind: "folder", count: 2, children: [unit("libs/net/tcp/conn"), unit("libs/net/tcp/listen")] },
        unit("libs/net/net"),
      ],
    },
    { id: "libs/io", name: "io", kind: "library", count: 2, by: ["libs/net"], children: [unit("libs/io/file")] },
    { id: "tools", name: "Tools", kind: "tools", count: 2, children: [unit("tools/deploy", ".sh"), unit("tools/check", ".sh")] },
    {
      id: "kits/clock", name: "Clock", kind: "component", count: 2, note: "keeps time",
      comp: { version: "1.2.0", lib_name: "Kits", lib: "kits", cid: "clock", tests: { at: 1, passed: true, line: "ok" } },
    },
  ],
  later: [{ id: "docs", name: "Docs", kind: "later", count: 5, note: "Docs" }],
  files: 18,
  apps: [{ id: "notes", name: "Notes", icon: "📝", uses: ["libs/net/tcp"], comps: ["kits/clock"] }],
  ci: [{ repo: "", name: "proj", checks: "passing", url: "https://ci.example/run/1", at: 1 }],
};

// The project op's answers in the Doc view cases: the kept map, the fresh
// one, and the folder's record with its one command.
const PROJECT = projectAnswers(MAP, [{ name: "Build", run: "make" }]);
const answerOK = (route, more) =>
  route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, ...more }) });


let spaceDir;

// The space "mine" opened in the page, and its code view: the view's host.
async function openSpaceCode(page) {
  await pressCodeMap(page, program.deskURL);
  return page.locator("#space-code");
}

before(async () => {
  ({ program, browser, spaceDir } = await startCodeMapDesk({
    commands: [{ name: "Build", run: "make" }],
    map: MAP,
    mapAt: Date.now() - 3600000,
    nodes: {
      "libs/net": { text: "Talks to the network.\nBoundary: never uses `io`.", at: 1, by: "ai" },
      "gone/part": { text: "An old part.", at: 1, by: "person" },
    },
  }));
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

describe("a space's code map", { timeout: 180000 }, () => {
  test("the board, its menu, and the Doc view", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const asks = [];
    let release;
    const mapRead = new Promise((resolve) => (release = resolve));
    await page.route("**/api/apps/project", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      asks.push(body);
      const answer = (more) => route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, ...more }) });
      if (body.op === "map_last") return answer({ map: MAP, machine: "box", path: "~/proj", at: Date.now() - 3600000, cached: true });
      if (body.op === "map") {
        await mapRead;
        return answer({ map: MAP, machine: "box", path: "~/proj" });
      }
      if (body.op === "map_as") return answer({ map: { ...MAP, modules: MAP.modules.filter((m) => m.id !== body.folder) }, machine: "box", path: "~/proj" });
      if (body.op === "get") return answer({ project: { machine: "box", path: "~/proj", commands: [{ name: "Build", run: "make" }] }, repos: [] });
      if (body.op === "chat") return answer(body.log ? {} : { log: [] });
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "not here" }) });
    });

    const host = await openSpaceCode(page);
    // The map read before, while the new read runs: no menu yet.
    await host.locator(".cm-note", { hasText: "; reading it again…" }).waitFor();
    assert.ok((await host.locator(".cm-note").textContent()).startsWith("As read "));
    await host.locator(".cb-card").first().waitFor();
    assert.equal(await host.locator(".cb-menu").count(), 0);
    release();
    await host.locator(".cb-menu").first().waitFor();
    assert.equal(await host.locator(".cm-note").isHidden(), true);

    const titles = await host.locator(".cb-title").allTextContents();
    assert.deepEqual(titles, ["Apps of this space, and the code they work on", "Programs", "Components", "Libraries",
      "Scripts and tools", "The rest of the code"]);
    const app = host.locator('.cb-app[data-app="notes"]');
    assert.equal(await app.locator(".cb-facts").textContent(), "works on 2 parts of the code");
    const clock = host.locator('.cb-card[data-id="kits/clock"]');
    assert.equal(await clock.locator(".cb-facts").textContent(), "v1.2.0 · ✓ · 2 files");
    assert.equal(await clock.locator(".cb-where").textContent(), "In the library Kits");
    assert.equal(await clock.locator(".cb-icon").textContent(), "📦");
    const net = host.locator('.cb-card[data-id="libs/net"]');
    assert.equal(await net.locator(".cb-flags").textContent(), "● 1 changed");
    assert.deepEqual(await net.locator(".cb-chip").allTextContents(), ["tcp"]);
    assert.deepEqual(await host.locator('.cb-card[data-id="tools"] .cb-chip').allTextContents(), ["deploy", "check"]);
    assert.equal(await host.locator(".cb-rest .cb-card .cb-facts").textContent(), "Docs · 5 files");
    assert.equal(await host.locator(".cb-ci .cb-checks").textContent(), "CI ✓");
    assert.equal(await host.locator(".cb-ci .cb-checks").getAttribute("href"), "https://ci.example/run/1");
    // server → net, net → io, the app → net (its tcp folder) and → the component.
    await page.waitForFunction(() => document.querySelectorAll("#space-code .cb-arrow").length === 4);
    const froms = await host.locator(".cb-arrow").evaluateAll((ps) => ps.map((p) => p.dataset.from + ">" + p.dataset.to).sort());
    assert.deepEqual(froms, ["app:notes>kits/clock", "app:notes>libs/net", "apps/server>libs/net", "libs/net>libs/io"]);
    await net.hover();
    assert.equal(await host.locator(".cb-arrow-lit").count(), 3);
    await host.locator(".cm-body").evaluate((e) => (e.scrollTop = 0));
    await keepScreenshot(page, "code-board");

    // The "⋯" menu of the scripts folder reshapes the map.
    await host.locator('.cb-card[data-id="tools"] .cb-menu').click();
    const items = page.locator(".cm-menu-pop button");
    assert.deepEqual(await items.allTextContents(), ["A Python library", "Research lanes (one per folder)", "A component",
      "Leave it off the map", "As Tessary finds it"]);
    await page.locator('.cm-menu-pop button[data-as="hide"]').click();
    await host.locator('.cb-card[data-id="tools"]').waitFor({ state: "detached" });
    const asked = asks.find((a) => a.op === "map_as");
    assert.deepEqual(asked, { op: "map_as", space: "mine", folder: "tools", as: "hide" });

    // The Doc view (the scripts folder is off the map now).
    await host.locator('.cm-mode[data-mode="doc"]').click();
    const doc = host.locator(".ad");
    await doc.locator(".ad-counts").waitFor();
    assert.equal(await doc.locator(".ad-counts").textContent(),
      "1 of 5 main parts described · 1 broken boundaries · 0 changed under their intent");
    assert.equal(await doc.locator(".ad-draft").textContent(), "Draft the rest with AI");
    const netSection = doc.locator('.ad-section[data-id="libs/net"]');
    assert.ok(await netSection.locator(":scope > .ad-head .ad-badge-boundary").isVisible());
    assert.ok(await netSection.locator(":scope > .ad-head .ad-ai").isVisible());
    assert.equal(await netSection.locator(":scope > .ad-findings .ad-finding").first().textContent(),
      "It uses io, which its intent says it never uses. Show the arrow");
    // Deeper parts start folded.
    const tcp = doc.locator('.ad-section[data-id="libs/net/tcp"]');
    assert.equal(await tcp.locator(".ad-toggle").textContent(), "▸");
    assert.ok(await tcp.locator(".ad-undescribed").isVisible());
    await tcp.locator(".ad-toggle").click();
    await doc.locator('.ad-section[data-id="libs/net/tcp"].ad-open').waitFor();
    // Folded, a section shows its intent's first line.
    await netSection.locator(":scope > .ad-head .ad-toggle").click();
    assert.equal(await doc.locator('.ad-section[data-id="libs/net"] > .ad-folded').textContent(), "Talks to the network.");

    // Edit and save an intent.
    const io = doc.locator('.ad-section[data-id="libs/io"]');
    await io.locator(":scope > .ad-actions .ad-edit-button").click();
    assert.ok((await io.locator(".ad-edit").getAttribute("placeholder")).includes("Boundary: never uses <part>\nProduction: yes"));
    await io.locator(".ad-edit").fill("Reads and writes files.");
    await io.locator(".ad-save").click();
    await doc.locator('.ad-section[data-id="libs/io"] > .ad-intent', { hasText: "Reads and writes files." }).waitFor();
    let stored = JSON.parse(await readFile(path.join(spaceDir, "arch.json"), "utf8"));
    assert.equal(stored.nodes["libs/io"].text, "Reads and writes files.");
    assert.equal(stored.nodes["libs/io"].by, "person");
    await doc.locator(".ad-counts", { hasText: "2 of 5 main parts described" }).waitFor();

    // Plan a part under io.
    const ioAgain = doc.locator('.ad-section[data-id="libs/io"]');
    await ioAgain.locator(":scope > .ad-plan summary").click();
    await ioAgain.locator(":scope > .ad-plan .ad-plan-name").fill("Cache layer");
    await ioAgain.locator(":scope > .ad-plan .ad-plan-text").fill("Keeps what was read.");
    await ioAgain.locator(":scope > .ad-plan .ad-plan-add").click();
    const planned = doc.locator('.ad-planned[data-id="libs/io/Cache_layer"]');
    await planned.waitFor();
    assert.equal(await planned.locator(".ad-tag").textContent(), "planned");
    stored = JSON.parse(await readFile(path.join(spaceDir, "arch.json"), "utf8"));
    assert.deepEqual(stored.planned.map((p) => [p.id, p.parent, p.name, p.text]),
      [["libs/io/Cache_layer", "libs/io", "Cache layer", "Keeps what was read."]]);
    assert.equal(await doc.locator('.ad-gone-item[data-id="gone/part"] code').textContent(), "gone/part");
    // The compile command reads ▶ Compile: no command button reads "Build".
    const commands = await doc.locator(".ad-commands button").allTextContents();
    assert.ok(commands.length > 0);
    for (const c of commands) assert.equal(c, "▶ Compile");
    await keepScreenshot(page, "code-doc");

    // The Doc view's Build asks open the part's page and go to the chat
    // beside it, saying which part the person is on.
    const sent = [];
    await page.route("**/api/apps/project_ask", async (route) => {
      sent.push(JSON.parse(route.request().postData() || "{}"));
      const events = [{ type: "assistant", text: "On it (" + sent.length + ")." }, { type: "done" }];
      await route.fulfill({ contentType: "application/x-ndjson", body: events.map((e) => JSON.stringify(e)).join("\n") + "\n" });
    });
    const partChat = host.locator(".cm-part-chat");
    const answered = async (n, what) => {
      await partChat.locator('.cc-entry[data-role="ai"]', { hasText: "On it (" + n + ")." }).waitFor();
      assert.equal(sent.length, n, what);
      assert.equal(sent[n - 1].focus, "libs/io", what);
      assert.equal(sent[n - 1].focus_name, "io", what);
      assert.equal(sent[n - 1].space, "mine", what);
      await host.locator(".cm-back").click();
      await host.locator(".ad-counts").waitFor();
    };
    await doc.locator('.ad-section[data-id="libs/io"] > .ad-actions .ad-build').click();
    await answered(1, "a part's Build");
    assert.ok(sent[0].prompt.includes("libs/io"), sent[0].prompt);
    await doc.locator('.ad-planned[data-id="libs/io/Cache_layer"] .ad-build').click();
    await answered(2, "a planned part's Build goes to its parent");
    assert.ok(sent[1].prompt.includes("Cache layer"), sent[1].prompt);
    const io2 = doc.locator('.ad-section[data-id="libs/io"]');
    await io2.locator(":scope > .ad-actions .ad-edit-button").click();
    await io2.locator(".ad-edit").fill("Reads, writes and caches files.");
    await io2.locator(".ad-save-build").click();
    await answered(3, "save and build");
    assert.ok(sent[2].prompt.includes("Reads, writes and caches files."), sent[2].prompt);
    assert.equal(sent[0].fresh, true);
    assert.equal(sent[0].model, undefined);

    // The Doc view is remembered for the space. The map pressed while the
    // page still reads its spaces opens once it has them.
    const releasePrefs = await holdAll(page, "**/api/apps/prefs");
    await page.reload({ waitUntil: "domcontentloaded" });
    await page.locator("#space-code-button").click();
    releasePrefs();
    await host.locator('.cm-mode[data-mode="doc"][aria-selected="true"]').waitFor();
    await host.locator(".ad-counts").waitFor();
    assert.deepEqual(errors, []);
  });

  test("a folder left off the map while the map is read again stays off when that reading comes in", async () => {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(60000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    // Tells when the page has taken in the reading marked `older`: its
    // handling runs in the same task as the answer's reading.
    await page.addInitScript(() => {
      const json = Response.prototype.json;
      Response.prototype.json = function () {
        const got = json.call(this);
        got.then((v) => v && v.older && (window.olderTaken = true), () => {});
        return got;
      };
    });
    let reads = 0;
    let letOlder;
    const older = new Promise((resolve) => (letOlder = resolve));
    await page.route("**/api/apps/project", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op === "map" && ++reads === 2) {
        // Read again, started before the folder was left off: it still has it.
        await older;
        return answerOK(route, { map: MAP, machine: "box", path: "~/proj", older: true });
      }
      if (body.op === "map") return answerOK(route, { map: MAP, machine: "box", path: "~/proj" });
      if (body.op === "map_as") return answerOK(route, { map: { ...MAP, modules: MAP.modules.filter((m) => m.id !== body.folder) }, machine: "box", path: "~/proj" });
      if (PROJECT[body.op]) return answerOK(route, PROJECT[body.op]());
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "not here" }) });
    });
    const host = await openSpaceCode(page);
    const board = host.locator('.cm-mode[data-mode="board"]');
    await board.waitFor();
    if ((await board.getAttribute("aria-selected")) !== "true") await board.click();
    await host.locator('.cb-card[data-id="tools"] .cb-menu').waitFor();
    await host.locator(".cm-again").click();
    while (reads < 2) await page.waitForRequest((r) => r.url().endsWith("/api/apps/project"));
    await host.locator('.cb-card[data-id="tools"] .cb-menu').click();
    await page.locator('.cm-menu-pop button[data-as="hide"]').click();
    await host.locator('.cb-card[data-id="tools"]').waitFor({ state: "detached" });
    letOlder();
    await page.waitForFunction(() => window.olderTaken === true);
    assert.equal(await host.locator('.cb-card[data-id="tools"]').count(), 0);
    assert.equal(await host.locator('.cb-card[data-id="libs/io"]').count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the Doc view tells a ▶ Compile run by its label, and Back leaves a part whose chat runs", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    let runs = 0;
    let releaseAsk;
    const askHeld = new Promise((resolve) => (releaseAsk = resolve));
    await page.route("**/api/apps/project", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      const answer = (more) => answerOK(route, more);
      if (PROJECT[body.op]) return answer(PROJECT[body.op]());
      if (body.op === "chat") return answer(body.log ? {} : { log: [] });
      if (body.op === "run") {
        runs++;
        return answer(runs === 1 ? { passed: true, seconds: 2, text: "built" } : { passed: false, seconds: 3, text: "make: *** [all] Error 1" });
      }
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "not here" }) });
    });
    await page.route("**/api/apps/project_ask", async (route) => {
      await askHeld;
      const events = [{ type: "assistant", text: "Done with io." }, { type: "done" }];
      await route.fulfill({ contentType: "application/x-ndjson", body: events.map((e) => JSON.stringify(e)).join("\n") + "\n" });
    });
    const host = await openSpaceCode(page);
    await host.locator('.cm-mode[data-mode="doc"]').click();
    const io = host.locator('.ad-section[data-id="libs/io"]');
    await io.waitFor();

    const cases = [
      { name: "a run that passes", want: "▶ Compile passed in 2 s", kind: "ad-pass" },
      { name: "a run that fails", want: "▶ Compile failed after 3 s", kind: "ad-fail" },
    ];
    for (const c of cases) {
      await io.locator(":scope > .ad-commands button").first().click();
      const out = host.locator('.ad-section[data-id="libs/io"] > .ad-commands .ad-output.' + c.kind);
      await out.waitFor();
      assert.equal(await out.evaluate((o) => o.firstChild.textContent), c.want, c.name);
    }

    // Back while the part's chat still runs goes back, and says the AI goes on.
    await io.locator(":scope > .ad-actions .ad-build").click();
    const partChat = host.locator(".cm-part-chat");
    await partChat.locator('.cc-entry[data-role="user"]').waitFor();
    await host.locator(".cm-back").click();
    await host.locator(".ad-counts").waitFor();
    await page.locator(".toast", { hasText: "The AI goes on with io; its answer will be in the code chat." }).waitFor();
    assert.equal(await host.locator(".cm-part-chat").count(), 0);
    releaseAsk();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a run pressed in the Doc view is followed by the Doc view drawn anew, and not offered a second time", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    let runs = 0;
    let seen;
    const runSeen = new Promise((resolve) => (seen = resolve));
    let letRun;
    const runHeld = new Promise((resolve) => (letRun = resolve));
    await page.route("**/api/apps/project", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (PROJECT[body.op]) return answerOK(route, PROJECT[body.op]());
      if (body.op === "chat") return answerOK(route, body.log ? {} : { log: [] });
      if (body.op === "run") {
        runs++;
        seen();
        await runHeld;
        return answerOK(route, { passed: true, seconds: 4, text: "built late" });
      }
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "not here" }) });
    });
    const host = await openSpaceCode(page);
    await host.locator('.cm-mode[data-mode="doc"]').click();
    const row = host.locator('.ad-section[data-id="libs/io"] > .ad-commands');
    await row.locator("button").first().click();
    await runSeen;
    // The Map chosen and then the Doc again: the Doc view is made anew.
    await host.locator('.cm-mode[data-mode="board"]').click();
    await host.locator(".cm-doc").waitFor({ state: "detached" });
    await host.locator('.cm-mode[data-mode="doc"]').click();
    await row.locator("button").first().waitFor();
    assert.equal(await row.locator("button[disabled]").count(), 1, "the Doc view drawn anew offered the run while it was on its way");
    await row.locator(".ad-output", { hasText: "▶ Compile is running…" }).waitFor();
    letRun();
    const out = row.locator(".ad-output.ad-pass");
    await out.waitFor();
    assert.equal(await out.evaluate((o) => o.firstChild.textContent), "▶ Compile passed in 4 s");
    assert.equal(runs, 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the Doc view drawn again while the folder's commands are read shows them", async () => {
    // The earlier case left the Doc view chosen. The kept map is drawn, the
    // fresh one comes while the commands are still read and is drawn again,
    // and only then do the commands come.
    const page = await browser.context.newPage();
    let getAsked;
    const getSeen = new Promise((resolve) => (getAsked = resolve));
    await page.route("**/api/apps/project", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op === "map") await getSeen;
      if (body.op === "get") {
        getAsked();
        // The fresh map is drawn once its note line is cleared.
        await page.waitForFunction(() => document.querySelector("#space-code .cm-note")?.textContent === "");
      }
      if (PROJECT[body.op]) return answerOK(route, PROJECT[body.op]());
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "not here" }) });
    });
    const host = await openSpaceCode(page);
    await host.locator('.ad-section[data-id="libs/io"] > .ad-commands button').first().waitFor();
    assert.equal(await host.locator(".cm-doc").count(), 1);
    await page.close();
  });

  test("a space without code chooses its folder, which gets its map here", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#space/demo");
    await page.waitForFunction(() => document.querySelector("#space-pick").value === "demo");
    await page.locator("#space-views").selectOption("code");
    const host = page.locator("#space-code");
    await host.locator(".cm-error", { hasText: "This space has no code base yet." }).waitFor();
    await host.locator(".cm-choose").click();
    const folder = path.join(program.dir, "demo-code");
    await mkdir(path.join(folder, "lib"), { recursive: true });
    for (const f of ["a.py", "b.py"]) await writeFile(path.join(folder, "lib", f), "x = 1\n");
    // The folder browser: what is there shows before the folder is saved.
    const dlg = page.locator(".fb-dlg");
    await fillFolderPath(dlg, folder);
    await dlg.locator(".fb-path").press("Enter");
    await dlg.locator(".fb-where").getByText(folder, { exact: true }).waitFor();
    await dlg.locator(".fb-confirm").click();
    await dlg.locator(".fb-facts").waitFor();
    assert.equal(existsSync(path.join(program.data, "desk-spaces", "demo", "code.json")), false);
    await dlg.locator(".fb-yes").click();
    // A folder on this computer gets its map, as one over ssh does.
    await host.locator(".cm-board").waitFor();
    assert.equal(await host.locator(".cm-error").count(), 0);
    const record = JSON.parse(await readFile(path.join(program.data, "desk-spaces", "demo", "code.json"), "utf8"));
    assert.equal(record.path, folder);
    assert.ok(await page.locator("#space-canvas").isHidden());
    await page.locator("#space-code-button").click();
    assert.ok(await page.locator("#space-canvas").isVisible());
    assert.ok(await host.isHidden());
    assert.deepEqual(errors, []);
  });
  test("a press held on the map while its note goes lands on what it was aimed at", async () => {
    // The kept map is shown under its note while the fresh one is read; the
    // press on a folder's chip begins then and ends after the note went.
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    let release;
    const mapRead = new Promise((resolve) => (release = resolve));
    await page.route("**/api/apps/project", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op === "map_last") return answerOK(route, { map: MAP, machine: "box", path: "~/proj", at: Date.now() - 3600000, cached: true });
      if (body.op === "map") {
        await mapRead;
        return answerOK(route, { map: MAP, machine: "box", path: "~/proj" });
      }
      if (PROJECT[body.op]) return answerOK(route, PROJECT[body.op]());
      if (body.op === "chat") return answerOK(route, body.log ? {} : { log: [] });
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "not here" }) });
    });
    const host = await openSpaceCode(page);
    await host.locator('.cm-mode[data-mode="board"]').click();
    await host.locator(".cm-note", { hasText: "; reading it again…" }).waitFor();
    const chip = host.locator('.cb-chip[data-id="libs/net/tcp"]');
    await chip.scrollIntoViewIfNeeded();
    const aimed = await chip.boundingBox();
    await page.mouse.move(aimed.x + aimed.width / 2, aimed.y + aimed.height / 2);
    await page.mouse.down();
    release();
    await host.locator(".cb-menu").first().waitFor();
    assert.equal(await host.locator(".cm-note").isHidden(), true);
    assert.deepEqual(await chip.boundingBox(), aimed);
    await page.mouse.up();
    await host.locator(".cm-part-chat textarea").waitFor();
    assert.equal(await host.locator(".cm-part-chat textarea").getAttribute("placeholder"), "Ask the AI about tcp…");
    assert.deepEqual(errors, []);
    await page.close();
  });
});
