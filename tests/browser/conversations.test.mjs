// The build panel's conversations against the real program with the
// stand-in agent: the chat kept by the program, a page reloaded during a
// build that finds and follows it, Stop, and New chat with its History.
// Screenshots are kept under build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { writeFile } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { notesPage, openNotesPanel, startNotes } from "./support/notes_chat.mjs";

let program;
let browser;
let dir;
let scenarioFile;

// The agent's next builds: it says something, then waits for `gate` before
// it writes the page and answers.
async function holdAt(gate, answer) {
  await writeFile(
    scenarioFile,
    JSON.stringify({
      steps: [
        { text: "Working on it." },
        { wait_file: gate, timeout: 60 },
        { tool: "write_file", input: { path: "index.html", content: notesPage.replace("Notes</h1>", answer + "</h1>") } },
        { text: answer },
      ],
    }),
  );
}

before(async () => {
  program = await startNotes({ steps: [{ text: "ok" }] });
  ({ dir, scenarioFile } = program);
  await holdAt(path.join(dir, "never"), "unused");
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const openPanel = (page) => openNotesPanel(program, page, "#appbar-build", "#build-panel");

function entry(page, role, text) {
  return page.locator(`.build-entry[data-role="${role}"]`, { hasText: text });
}

async function buildState(page) {
  return page.evaluate(async () => {
    const r = await fetch("/api/apps/build_state", { method: "POST", body: JSON.stringify({ id: "notes" }) });
    return r.json();
  });
}

test("a page reloaded during a build finds it, follows it and shows the chat afterwards", async () => {
  const gate = path.join(dir, "go-1");
  await holdAt(gate, "Tags are in.");
  const page = await browser.context.newPage();
  // The browser files run side by side: a busy machine needs more than 30 s.
  page.setDefaultTimeout(90000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await openPanel(page);
  await page.locator("#build-prompt").fill("add tags");
  await page.locator("#build-send").click();
  await entry(page, "ai", "Working on it.").waitFor();
  // The chat is written about 300 ms after each change.
  await page.waitForFunction(async () => {
    const r = await fetch("/api/apps/chat", { method: "POST", body: JSON.stringify({ id: "notes" }) });
    const a = await r.json();
    return a.log.some((e) => e.role === "ai" && e.text === "Working on it.");
  });

  await page.reload();
  await page.locator('iframe.app-frame[data-app="notes"]').waitFor();
  await page.locator("#appbar-build").click();
  // The chat as it was, and the build followed: Stop instead of Send.
  await entry(page, "user", "add tags").waitFor();
  await entry(page, "ai", "Working on it.").waitFor();
  await page.locator("#build-stop").waitFor();
  assert.equal(await page.locator("#build-send").isVisible(), false);
  await keepScreenshot(page, "conversations-following");

  await writeFile(gate, "");
  await entry(page, "ai", "Tags are in.").waitFor({ timeout: 30000 });
  await entry(page, "note", "Tessary went on with this while the page was closed.").waitFor();
  await page.locator("#build-send").waitFor();
  assert.deepEqual(await page.locator(".build-step").allTextContents(), ["write_file index.html"]);
  // A page followed it, so nobody was told.
  assert.deepEqual(await buildState(page), { ok: true, running: false });
  assert.equal(existsSync(path.join(dir, "notices")), false);
  await keepScreenshot(page, "conversations-followed");
  assert.deepEqual(errors, []);
  await page.close();
});

// The real stop ends the agent, so the build's stream may end before the
// stop's answer arrives: the note comes either way.
test("Stop shows a refused stop as the answer says it, and a real stop ends the build", async () => {
  await holdAt(path.join(dir, "never"), "unused");
  const page = await browser.context.newPage();
  // The browser files run side by side: a busy machine needs more than 30 s.
  page.setDefaultTimeout(90000);
  await openPanel(page);
  await entry(page, "ai", "Working on it.").waitFor();
  await page.locator("#build-prompt").fill("add dates");
  await page.locator("#build-send").click();
  // This build's own first answer, after the earlier build's one.
  await entry(page, "ai", "Working on it.").nth(1).waitFor();

  // A refused stop is shown as refused, and the build still runs.
  await page.evaluate(() => {
    const real = window.fetch;
    window.fetch = (url, opts) => {
      if (url === "/api/apps/build_stop" && !window.__stopOnce) {
        window.__stopOnce = true;
        return Promise.resolve(
          new Response(JSON.stringify({ ok: false, error: "the hub is not running" }), { status: 503 }),
        );
      }
      return real(url, opts);
    };
  });
  await page.locator("#build-stop").click();
  await entry(page, "bad", "the hub is not running").waitFor();
  assert.equal(await entry(page, "note", "You stopped the build.").count(), 0);
  assert.equal(await page.locator("#build-stop").isVisible(), true);
  assert.deepEqual(await buildState(page), { ok: true, running: true });

  await page.locator("#build-stop").click();
  await entry(page, "note", "You stopped the build.").waitFor();
  await page.locator("#build-send").waitFor();
  await page.waitForFunction(async () => {
    const r = await fetch("/api/apps/build_state", { method: "POST", body: JSON.stringify({ id: "notes" }) });
    return (await r.json()).running === false;
  });
  await keepScreenshot(page, "conversations-stopped");
  await page.close();
});

test("after New chat, the earlier chat is listed and opens", async () => {
  const page = await browser.context.newPage();
  // The browser files run side by side: a busy machine needs more than 30 s.
  page.setDefaultTimeout(90000);
  await openPanel(page);
  await entry(page, "user", "add tags").waitFor();
  await page.locator("#build-history-button").click();
  await page.locator("#build-chats .build-chats-none").waitFor();
  // The new chat's reading is held: the old chat is not shown meanwhile.
  await page.evaluate(() => {
    const real = window.fetch;
    let release;
    const held = new Promise((r) => (release = r));
    window.__releaseRead = () => {
      window.fetch = real;
      release();
    };
    window.fetch = async (url, opts) => {
      const r = await real(url, opts);
      const body = url === "/api/apps/chat" ? JSON.parse(opts.body) : null;
      if (body && body.op === undefined && body.log === undefined) await held;
      return r;
    };
  });
  await page.locator("#build-new-chat").click();
  await page.locator(".build-chat").first().waitFor();
  assert.equal(await page.locator(".build-entry").count(), 0);
  assert.equal(await page.locator(".build-chat-open").first().textContent(), "add tags");
  await page.evaluate(() => window.__releaseRead());

  // Searching finds it by its words.
  await page.locator("#build-search").fill("TAGS ARE");
  await page.locator(".build-chat-found", { hasText: "Tags are in." }).waitFor();
  await page.locator("#build-search").fill("");
  await page.locator(".build-chat-found").waitFor({ state: "detached" });

  await page.locator(".build-chat-open").first().click();
  await page.locator("#build-old").waitFor();
  await entry(page, "ai", "Tags are in.").waitFor();
  assert.match(await page.locator("#build-old-name").textContent(), /An earlier chat: add tags/);
  await keepScreenshot(page, "conversations-history");

  // Named, removed and brought back.
  await page.locator(".build-chat-rename").first().click();
  await page.locator(".build-chat-name").fill("Tags");
  await page.locator(".build-chat-name").press("Enter");
  await page.locator(".build-chat-open", { hasText: "Tags" }).waitFor();
  await page.locator(".build-chat-remove").first().click();
  await page.locator(".build-chat-undelete").click();
  await page.locator(".build-chat-open", { hasText: "Tags" }).waitFor();

  await page.locator("#build-old-back").click();
  await page.locator("#build-old").waitFor({ state: "hidden" });
  assert.equal(await page.locator(".build-entry").count(), 0);
  await page.close();
});
