// The build chat's before-and-after view, against the real program with the
// stand-in agent as Claude Code: each change's entry pictures the version
// kept before it beside the app as that change left it, also when the chat
// is drawn again after a later change. Pictures are the program's own
// stills, in real chromium.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { compares, near } from "./support/compare.mjs";
import { startProgram } from "./support/program.mjs";

// A page that is one colour, so a picture tells which version it shows.
const page = (colour) => `<!doctype html>
<html><head><meta charset="utf-8"><title>Paint</title>
<style>html, body { margin: 0; height: 100%; background: ${colour}; }</style>
</head><body><h1>Paint</h1></body></html>
`;
const FILES = {
  "plugin.json": JSON.stringify({ name: "Paint", icon: "🎨", entry: "index.html", version: 1, permissions: [] }),
  "index.html": page("rgb(200, 0, 0)"),
};
const RED = [200, 0, 0];
const BLUE = [0, 0, 200];
const GREEN = [0, 160, 0];

let program;
let browser;

before(async () => {
  const runs = [
    { steps: [{ tool: "write_file", input: { path: "index.html", content: page("rgb(0, 0, 200)") } }, { text: "Blue now." }] },
    { steps: [{ tool: "write_file", input: { path: "index.html", content: page("rgb(0, 160, 0)") } }, { text: "Green now." }] },
  ];
  program = await startProgram({
    apps: { paint: FILES },
    agent: { scenario: { runs } },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function send(p, words, k) {
  await p.locator("#build-prompt").fill(words);
  await p.locator("#build-send").click();
  await p.locator(".build-entry", { hasText: "Done: the app is open." }).nth(k - 1).waitFor({ timeout: 60000 });
}

test("a change's entry shows the version kept before it beside the one after it", async () => {
  const p = await browser.context.newPage();
  const errors = [];
  p.on("pageerror", (e) => errors.push(String(e)));
  await p.goto(program.deskURL + "#app/paint");
  await p.frameLocator('iframe.app-frame[data-app="paint"]').locator("h1").waitFor();
  await p.locator("#appbar-build").click();

  const cases = [
    { name: "after the first change", turn: "make it blue", want: [[RED, BLUE]] },
    // The first entry's after side is the version kept before the second
    // change, not the app as it is now.
    { name: "after a second change", turn: "make it green", want: [[RED, BLUE], [BLUE, GREEN]] },
    { name: "drawn again from the saved chat", reload: true, want: [[RED, BLUE], [BLUE, GREEN]] },
  ];
  for (const [k, c] of cases.entries()) {
    if (c.reload) {
      await p.reload();
      await p.frameLocator('iframe.app-frame[data-app="paint"]').locator("h1").waitFor();
      if (!(await p.locator("#build-prompt").isVisible())) await p.locator("#appbar-build").click();
    } else await send(p, c.turn, k + 1);
    await t(c, async () => {
      const got = await compares(p, c.want.length);
      assert.deepEqual(got.map((e) => e.map((f) => f.caption)), c.want.map(() => ["Before", "After"]));
      got.forEach((e, i) => e.forEach((f, j) =>
        assert.ok(near(f.colour, c.want[i][j]), `entry ${i + 1}, ${f.caption}: ${f.colour} is not ${c.want[i][j]}`)));
    });
    await keepScreenshot(p, "compare-" + k);
  }
  assert.deepEqual(errors, []);
});

async function t(c, fn) {
  try {
    await fn();
  } catch (e) {
    e.message = c.name + ": " + e.message;
    throw e;
  }
}
