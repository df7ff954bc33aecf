// The Doc view while the AI writes the first draft, in Debian's chromium
// against the real program's architecture op, with the stand-in agent
// writing it: a look at the draft that gets no answer (the connection cut
// as through a proxy) neither ends the following nor hides the document,
// and the draft that ended meanwhile shows once the connection is back.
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

describe("the Doc view while the first draft is written", { timeout: 240000 }, () => {
  test("a draft that ends while the connection is cut shows once it is back", async () => {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(60000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.route("**/api/apps/project", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (PROJECT[body.op]) return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, ...PROJECT[body.op]() }) });
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "not here" }) });
    });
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
