// The Doc view while the AI writes the first draft, in Debian's chromium
// against the real program's architecture op, with the stand-in agent
// writing it: a look at the draft that gets no answer (the connection cut
// as through a proxy) neither ends the following nor hides the document,
// and the draft that ended meanwhile shows once the connection is back;
// the looks drawn while the person works keep the press under the pointer
// and what they typed.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { openDocView, projectAnswers, startCodeMapDesk, TWO_PARTS } from "./support/code_map.mjs";
import { programFolder } from "./support/program.mjs";

let program;
let browser;
let go;

const MAP = TWO_PARTS;
const PROJECT = projectAnswers(MAP);
const DRAFT = { "apps/server": "Serves the requests.", "libs/io": "Reads and writes the files." };

before(async () => {
  // The draft's answer comes once the test makes `go`.
  go = path.join(programFolder(), "..", "draft-go-" + process.pid + "-" + Date.now());
  const scenario = { steps: [{ wait_file: go, timeout: 120 }, { text: JSON.stringify(DRAFT) }] };
  ({ program, browser } = await startCodeMapDesk({ map: MAP, nodes: {}, agent: { scenario } }));
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// Routes the project op to `PROJECT`'s answers.
async function routeProject(page) {
  await page.route("**/api/apps/project", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (PROJECT[body.op]) return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, ...PROJECT[body.op]() }) });
    return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "not here" }) });
  });
}

describe("the Doc view while the first draft is written", { timeout: 240000 }, () => {
  test("a look drawn during a press or while a new part is typed keeps both", async () => {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(60000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await routeProject(page);
    // Each look at the draft under way is told apart by the words it shows
    // in the top bar, so the test waits on one being drawn.
    let looks = 0;
    await page.route("**/api/apps/arch", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op !== "get") return route.fallback();
      const r = await route.fetch();
      const answer = await r.json();
      if (answer.drafting) answer.draft_error = "look " + ++looks;
      return route.fulfill({ response: r, json: answer });
    });
    const host = await openDocView(page, program);
    const bar = host.locator(".ad-bar .ad-error");
    const nextLook = async () => {
      const seen = Number((await bar.textContent()).match(/look (\d+)/)[1]);
      await host.locator(".ad-bar .ad-error", { hasText: new RegExp(`look ${seen + 1}\\b`) }).waitFor();
    };
    await bar.waitFor();

    // The fold of a section, pressed as a look is drawn, released after.
    const io = host.locator('.ad-section[data-id="libs/io"]');
    const fold = io.locator("> .ad-head > .ad-toggle");
    assert.equal(await fold.getAttribute("aria-expanded"), "true");
    const box = await fold.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await nextLook();
    await page.mouse.up();
    await io.locator("> .ad-head > .ad-toggle[aria-expanded=\"false\"]").waitFor();

    // A new part typed across a look: the form stays open with its words.
    const server = host.locator('.ad-section[data-id="apps/server"]');
    await server.locator("> details.ad-plan > summary").click();
    await server.locator("> details.ad-plan .ad-plan-name").fill("cache");
    await server.locator("> details.ad-plan .ad-plan-text").fill("Keeps the answers.");
    await nextLook();
    assert.equal(await server.locator("> details.ad-plan").evaluate((d) => d.open), true);
    assert.equal(await server.locator("> details.ad-plan .ad-plan-name").inputValue(), "cache");
    assert.equal(await server.locator("> details.ad-plan .ad-plan-text").inputValue(), "Keeps the answers.");
    await server.locator("> details.ad-plan .ad-plan-add").click();
    await host.locator('.ad-planned[data-id="apps/server/cache"]', { hasText: "Keeps the answers." }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a draft that ends while the connection is cut shows once it is back", async () => {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(60000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await routeProject(page);
    // While `down`, the looks at the document get no answer.
    let down = false;
    let cutOne;
    const cut = new Promise((resolve) => (cutOne = resolve));
    const drafting = [];
    await page.route("**/api/apps/arch", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (down && body.op === "get") {
        cutOne();
        return route.abort("connectionreset");
      }
      if (body.op !== "get") return route.fallback();
      const r = await route.fetch();
      const answer = await r.json();
      drafting.push(answer.drafting === true);
      return route.fulfill({ response: r, json: answer });
    });
    const host = await openDocView(page, program);
    // The page asked for the draft and follows it.
    while (!drafting.includes(true)) await page.waitForResponse((r) => r.url().endsWith("/api/apps/arch"));
    await host.locator('.ad-section[data-id="libs/io"]').waitFor();
    down = true;
    await cut;
    // The draft ends meanwhile.
    await writeFile(go, "");
    const arch = path.join(program.data, "desk-spaces", "mine", "arch.json");
    for (;;) {
      const text = await readFile(arch, "utf8").catch(() => "{}");
      if (JSON.parse(text).nodes?.["libs/io"]) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    down = false;
    await host.locator('.ad-section[data-id="libs/io"] > .ad-intent', { hasText: DRAFT["libs/io"] }).waitFor();
    await host.locator('.ad-section[data-id="apps/server"] > .ad-intent', { hasText: DRAFT["apps/server"] }).waitFor();
    assert.equal(await host.locator(".ad-error").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
