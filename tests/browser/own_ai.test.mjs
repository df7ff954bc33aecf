// The AI settings' own-key chooser in Debian's chromium against the real
// program: a key saved through the page shows only as its last four
// characters, and nothing the page is sent holds it. A screenshot is kept
// under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import { holdAnswer, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";
import { loseNextAnswer } from "./support/hurried.mjs";
import { MAY_BE_DONE } from "./support/lost.mjs";

const KEY = "sk-test-123456789";

let program;
let browser;

describe("the own-key chooser", { timeout: 120000 }, () => {
  before(async () => {
    program = await startProgram();
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) await program.stop();
  });

  test("saves a key and shows only its tail", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    // Every answer the page gets, to look for the key in.
    const bodies = [];
    page.on("response", async (r) => {
      try {
        bodies.push({ url: r.url(), text: await r.text() });
      } catch {
        // A body that is gone (a redirect) holds nothing.
      }
    });
    await page.goto(program.deskURL + "#ai");
    const service = page.locator("#own-service");
    await service.waitFor();
    assert.equal(await page.locator(".own-active").textContent(), "No own key in use: builds and prompts go to the agent.");
    // The services come in two groups, in table order.
    const groups = await service.evaluate((s) =>
      [...s.querySelectorAll("optgroup")].map((g) => [g.label, [...g.querySelectorAll("option")].map((o) => o.value)]),
    );
    assert.deepEqual(groups, [
      ["Services", ["google", "anthropic", "openai", "openrouter"]],
      ["More services", ["mistral", "zhipu", "qwen", "deepseek", "custom"]],
    ]);
    assert.equal(await page.locator("#own-model").evaluate((m) => m.tagName), "SELECT");
    assert.equal(await page.locator(".own-link a").getAttribute("href"), "https://aistudio.google.com/apikey");

    await service.selectOption("custom");
    await page.locator("#own-base").fill("http://127.0.0.1:9/v1/");
    await page.locator("#own-key").fill(KEY);
    // A refusal shows in the page and saves nothing.
    await page.locator("#own-save").click();
    await page.locator(".own-note[data-kind='error']").waitFor();
    assert.equal(await page.locator(".own-note").textContent(), "Enter the model's name");
    await page.locator("#own-model").fill("m1");
    await page.locator("#own-save").click();
    await page.locator(".own-active[data-active='yes']").waitFor();
    assert.equal(await page.locator(".own-active").textContent(), "In use: AI");

    const key = page.locator("#own-key");
    assert.equal(await key.inputValue(), "");
    assert.equal(await key.getAttribute("placeholder"), "Saved key ending in 6789");
    assert.equal(await page.locator("#own-base").inputValue(), "http://127.0.0.1:9/v1");
    assert.ok(await page.locator("#own-remove").isVisible());
    await keepScreenshot(page, "desk-own-ai");

    // Shown again from the program: still only the tail.
    await page.reload();
    await page.locator("#own-service").waitFor();
    assert.equal(await page.locator("#own-service").inputValue(), "custom");
    assert.equal(await page.locator("#own-key").getAttribute("placeholder"), "Saved key ending in 6789");
    const html = await page.content();
    assert.ok(!html.includes(KEY), "the page holds the key");
    assert.ok(bodies.length > 0);
    for (const b of bodies) assert.ok(!b.text.includes(KEY), "an answer holds the key: " + b.url);

    await page.locator("#own-remove").click();
    await page.locator(".own-active[data-active='no']").waitFor();
    assert.equal(await page.locator("#own-key").getAttribute("placeholder"), "Paste your key");
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The AI settings in a tab of their own, an own service typed in (not
  // saved), with the errors the page throws.
  async function typeOwnService(model, key) {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#ai");
    await page.locator("#own-service").waitFor();
    await page.locator("#own-service").selectOption("custom");
    await page.locator("#own-base").fill("http://127.0.0.1:9/v1");
    await page.locator("#own-model").fill(model);
    await page.locator("#own-key").fill(key);
    return { page, errors };
  }

  test("a reading that comes in while the person types leaves their words", async () => {
    const { page } = await typeOwnService("m2", "sk-typed");
    // The view shown again reads the settings again, as on coming back to it.
    const read = page.waitForResponse((r) => r.url().endsWith("/api/apps/own_ai"));
    await page.evaluate(() => { location.hash = "#apps"; });
    await page.evaluate(() => { location.hash = "#ai"; });
    await read;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const fields = {};
    for (const id of ["own-service", "own-base", "own-model", "own-key"]) fields[id] = await page.locator("#" + id).inputValue();
    assert.deepEqual(fields, { "own-service": "custom", "own-base": "http://127.0.0.1:9/v1", "own-model": "m2", "own-key": "sk-typed" });
    await page.close();
  });

  test("a reading begun before a save and answered after it is not drawn over the save", async () => {
    const { page, errors } = await typeOwnService("m4", "sk-late-reading-4321");
    // The view shown again reads the settings; that reading's answer comes
    // only after the save's.
    const reading = await holdAnswer(page, "**/api/apps/own_ai", (r) => JSON.stringify(r.postDataJSON() || {}) === "{}");
    await page.evaluate(() => { location.hash = "#apps"; });
    await page.evaluate(() => { location.hash = "#ai"; });
    await reading.kept;
    await page.locator("#own-save").click();
    await page.locator(".own-active[data-active='yes']").waitFor();
    await reading.release();
    assert.equal(await page.locator(".own-active").textContent(), "In use: AI");
    assert.equal(await page.locator("#own-key").getAttribute("placeholder"), "Saved key ending in 4321");
    assert.equal(await page.locator("#own-model").inputValue(), "m4");
    assert.ok(await page.locator("#own-remove").isVisible(), "the saved key can be removed");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("what is typed while a save is on its way stays, and the saved key leaves its field", async () => {
    const { page, errors } = await typeOwnService("m5", "sk-typed-during-5678");
    const saving = await holdAnswer(page, "**/api/apps/own_ai", (r) => (r.postDataJSON() || {}).set === true);
    await page.locator("#own-save").click();
    await saving.kept;
    await page.locator("#own-model").fill("m6");
    await saving.release();
    await page.locator("#own-key[placeholder='Saved key ending in 5678']").waitFor();
    assert.equal(await page.locator("#own-model").inputValue(), "m6");
    assert.equal(await page.locator("#own-key").inputValue(), "");
    assert.equal(await page.locator("#own-base").inputValue(), "http://127.0.0.1:9/v1");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a save whose answer was lost, pressed again, is saved once and not called another tab's", async () => {
    const { page, errors } = await typeOwnService("m1", KEY);
    await page.locator("#own-save").click();
    await page.locator(".own-active[data-active='yes']").waitFor();

    await page.locator("#own-model").fill("m3");
    const { lost } = await loseNextAnswer(page, "**/api/apps/own_ai", (b) => b.set === true);
    await page.locator("#own-save").click();
    await lost;
    await page.locator(".own-note[data-kind='error']", { hasText: MAY_BE_DONE }).waitFor();
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/apps/own_ai") && r.request().method() === "POST");
    await page.locator("#own-save").click();
    const again = await answered;
    assert.equal(again.status(), 200, await again.text());
    await page.locator("#own-save:not([disabled])").waitFor();
    assert.equal(await page.locator("#own-model").inputValue(), "m3");
    assert.notEqual(await page.locator(".own-note").getAttribute("data-kind"), "error", await page.locator(".own-note").textContent());
    assert.deepEqual(errors, []);
    await page.close();
  });
});

