// Answers to show entries pressed while the chat's next turn runs, against
// the real program with the stand-in agent as Claude Code: the chat takes
// no ask then, so the entry stays to be answered once the turn is over.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import path from "node:path";

import { launchBrowser } from "./support/browser.mjs";
import { programFolder, startProgram } from "./support/program.mjs";

const FILES = {
  "plugin.json": JSON.stringify({ name: "Shop", icon: "🛒", entry: "index.html", version: 2, permissions: [] }),
  "index.html": '<!doctype html><html><head><meta charset="utf-8"><title>Shop</title></head><body>' +
    '<h1>Shop</h1><button id="pay">Pay</button><button id="save">Save</button></body></html>\n',
};
const CHOICES = [{ label: "Pay", selector: "#pay" }, { label: "Save", selector: "#save" }];
const SCREENS = [
  { name: "List", items: [{ kind: "heading", label: "Orders" }, { kind: "button", label: "Open", to: "Order" }] },
  { name: "Order", items: [{ kind: "number", label: "Total" }] },
];

let program;
let browser;
let gate;

before(async () => {
  const dir = programFolder();
  gate = path.join(dir, "gate");
  const runs = [
    // 1: a storyboard and a question.
    { steps: [{ tool: "storyboard", input: { title: "Shop", screens: SCREENS } }, { tool: "ask_on_app", input: { question: "Which button?", choices: CHOICES } }, { text: "Here is the plan." }] },
    // 2: a turn held until the test lets it go.
    { steps: [{ wait_file: gate, timeout: 120 }, { text: "Held turn over." }] },
    // 3 and 4: the answers pressed after it.
    { steps: [{ text: "Building it." }] },
    { steps: [{ text: "Save it is." }] },
  ];
  program = await startProgram({ dir, apps: { shop: FILES }, agent: { scenario: { runs } } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const userAsks = (page) => page.locator('.build-entry[data-role="user"]').allTextContents();

async function send(page, words) {
  await page.locator("#build-prompt").fill(words);
  await page.locator("#build-send").click();
}

const turnEnds = (page, k) => page.locator(".build-entry", { hasText: "Done: the app is open." }).nth(k - 1).waitFor({ timeout: 60000 });

test("a storyboard or a choice pressed while the next turn runs stays to be answered, and is sent once it is over", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(program.deskURL + "#app/shop");
  const app = page.frameLocator('iframe.app-frame[data-app="shop"]');
  await app.locator("#pay").waitFor();
  await page.locator("#appbar-build").click();

  await send(page, "plan the shop");
  await turnEnds(page, 1);
  const board = page.locator('.build-entry[data-role="storyboard"]');
  const choice = page.locator('.build-entry[data-role="choose"] .onapp-choices button', { hasText: "B · Save" });
  await board.locator(".onapp-build").waitFor();

  await send(page, "and a receipt");
  await page.locator("#build-stop").waitFor();
  // Neither press is taken: the storyboard can still be built, the choice
  // made, and the page says why.
  await board.locator(".onapp-build").click();
  assert.equal(await board.locator(".onapp-build").count(), 1);
  await choice.click();
  assert.equal(await choice.isDisabled(), false);
  await page.locator(".toast", { hasText: "The AI is still answering: press this again once it has finished." }).first().waitFor();
  assert.deepEqual(await userAsks(page), ["plan the shop", "and a receipt"]);

  await writeFile(gate, "");
  await turnEnds(page, 2);
  await board.locator(".onapp-build").click();
  await turnEnds(page, 3);
  await choice.click();
  await turnEnds(page, 4);
  const asks = await userAsks(page);
  assert.equal(asks.length, 4);
  assert.match(asks[2], /^Build this, as drawn \(2 screens\):/);
  assert.equal(asks[3], "I mean: Save [#save]");
  assert.deepEqual(errors, []);
});
