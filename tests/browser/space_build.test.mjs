// A space's Build in Debian's chromium against the real program, with the
// stand-in agent as the space's AI: its turn streams into the panel, the
// drawing is drawn again after set_space, and show_on_space puts numbered
// pins on the cards and frames it names. Screenshots are kept under
// build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { boxOf, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { pressAcrossRedraw } from "./support/hurried.mjs";
import { PIN_EVERY_MS } from "../../assets/desk/spaces/space_build.js";
import { startProgram, storeSpaces } from "./support/program.mjs";

let program;
let browser;
// Set when the test has run to its end: else the program's log is printed.
let finished = false;

const SPACE = { id: "work", kind: "own", name: "Work", icon: "🛠", groups: [{ id: "g1", name: "Tools", ids: ["notes", "todo"] }] };

before(async () => {
  const first = {
    steps: [
      { tool: "set_space", input: { groups: [{ id: "g1", name: "Daily", ids: ["notes"] }, { name: "Lists", ids: ["todo"] }] } },
      { tool: "show_on_space", input: { marks: [{ n: 1, id: "notes", note: "what you write each day" }, { n: 2, id: "Lists", note: "the lists" }] } },
      { text: "1. Notes stays in Daily.\n2. Your lists have a group of their own." },
    ],
  };
  const asking = {
    steps: [
      { tool: "ask_on_space", input: { question: "Which app do you mean?", choices: [{ label: "Notes", id: "notes" }, { label: "Todo", id: "todo" }] } },
      { text: "Which one?" },
    ],
  };
  const scenario = { runs: [first, asking, { steps: [{ text: "Todo it is." }] }] };
  program = await startProgram({
    apps: {
      notes: { "plugin.json": JSON.stringify({ name: "Notes", icon: "🗒" }), "index.html": "<h1>Notes</h1>" },
      todo: { "plugin.json": JSON.stringify({ name: "Todo", icon: "✅" }), "index.html": "<h1>Todo</h1>" },
    },
    agent: { scenario },
  });
  await storeSpaces(program, "work", [SPACE]);
  browser = await launchBrowser();
});

after(async () => {
  if (!finished && program) console.log("the program's log:\n" + program.output().slice(-8000));
  await browser?.close();
  await program?.stop();
});

test("the space's Build streams a turn, redraws the drawing and pins what it shows", async () => {
  const page = await browser.context.newPage();
  // Each turn starts the stand-in agent and its tools: seconds on a busy machine.
  page.setDefaultTimeout(90000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  const asked = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/apps/space_build")) asked.push(JSON.parse(r.postData() || "{}"));
  });
  await page.goto(program.deskURL + "#space/work");
  await page.locator('#space-pick option[value="work"]').waitFor({ state: "attached" });
  await page.locator(".space-frame-name", { hasText: "Tools" }).waitFor();

  await page.locator("#space-build-button").click();
  const panel = page.locator("#space-build");
  await panel.locator("textarea").fill("split my apps by what I do");
  await panel.locator(".sbuild-send").click();

  await page.waitForFunction(() => {
    const e = document.querySelector('#space-build .sbuild-entry[data-role="ai"]');
    return e && e.textContent.includes("a group of their own");
  });
  assert.deepEqual(asked, [{ space: "work", prompt: "split my apps by what I do", fresh: true }]);
  assert.equal(await panel.locator('.sbuild-entry[data-role="user"]').first().textContent(), "split my apps by what I do");
  const steps = await panel.locator('.sbuild-entry[data-role="step"]').allTextContents();
  assert.ok(steps.includes("· set_space"), steps.join("|"));

  // The drawing shows the new arrangement.
  await page.locator(".space-frame-name", { hasText: "Lists" }).waitFor();
  assert.deepEqual((await page.locator(".space-frame-name").allTextContents()).sort(), ["Daily", "Lists"]);

  // The pins sit on the card and the frame they name.
  const pins = page.locator(".sbuild-pins .sbuild-on");
  await page.waitForFunction(() => document.querySelectorAll(".sbuild-pins .sbuild-on").length === 2);
  assert.deepEqual(await pins.allTextContents(), ["1", "2"]);
  const near = async (pin, target) => {
    const p = await boxOf(pin);
    const b = await boxOf(target);
    const cx = p.x + p.width / 2;
    const cy = p.y + p.height / 2;
    return cx >= b.x - 2 && cx <= b.x + b.width + 2 && cy >= b.y - 14 && cy <= b.y + 14;
  };
  assert.ok(await near(pins.nth(0), page.locator('.space-card[data-key="notes"]')), "pin 1 is not on the Notes card");
  const lists = page.locator(".space-frame", { has: page.locator(".space-frame-name", { hasText: "Lists" }) });
  assert.ok(await near(pins.nth(1), lists), "pin 2 is not on the Lists frame");
  const marks = await panel.locator(".sbuild-marks li").allTextContents();
  assert.deepEqual(marks, ["1 what you write each day", "2 the lists"]);
  await page.waitForFunction(() => !document.querySelector("#space-build .sbuild-send").disabled);
  await keepScreenshot(page, "space-build");

  // The conversation was kept for the space.
  const again = await browser.context.newPage();
  await again.goto(program.deskURL + "#space/work");
  await again.locator('#space-pick option[value="work"]').waitFor({ state: "attached" });
  await again.locator("#space-build-button").click();
  await again.locator('#space-build .sbuild-entry[data-role="ai"]').waitFor();
  assert.match(await again.locator('#space-build .sbuild-entry[data-role="ai"]').textContent(), /group of their own/);
  await again.close();
  assert.deepEqual(errors, []);

  // A question on the drawing: lettered choices on the cards; a tap answers.
  await panel.locator("textarea").fill("move the app I use most");
  await panel.locator(".sbuild-send").click();
  await page.waitForFunction(() => document.querySelectorAll(".sbuild-pins .sbuild-choice").length === 2 ||
    document.querySelector('#space-build .sbuild-entry[data-role="bad"]'));
  assert.deepEqual(await panel.locator('.sbuild-entry[data-role="bad"]').allTextContents(), []);
  const choices = page.locator(".sbuild-pins .sbuild-choice");
  assert.deepEqual(await choices.allTextContents(), ["A", "B"]);
  assert.ok(await near(choices.nth(1), page.locator('.space-card[data-key="todo"]')), "B is not on the Todo card");
  await keepScreenshot(page, "space-build-ask");
  // The pins follow their cards every PIN_EVERY_MS: a tap held across two
  // of the page's turns of placing them still answers.
  const followed = () => page.evaluate((ms) => new Promise((resolve) => {
    const end = performance.now() + 2 * ms + 50;
    const look = () => (performance.now() > end ? resolve() : requestAnimationFrame(look));
    look();
  }), PIN_EVERY_MS);
  await pressAcrossRedraw(page, choices.nth(1), followed, () => page.waitForFunction(() => {
    const e = [...document.querySelectorAll('#space-build .sbuild-entry[data-role="ai"]')].pop();
    return e && e.textContent.includes("Todo it is.");
  }));
  assert.equal(asked.length, 3);
  assert.deepEqual(asked[2], { space: "work", prompt: "I mean: Todo [todo]", fresh: false });
  assert.equal(await page.locator(".sbuild-pins .sbuild-on").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
  finished = true;
});
