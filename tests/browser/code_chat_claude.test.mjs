// The code chat of a person with Codex and no Claude Code: the chat runs
// Claude Code, so before any ask it says that Claude Code is missing, with
// Send off and the way to AI settings; once Claude Code is there, the chat
// asks it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, rm, symlink, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { deskOnly, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { fakeAgent, startProgram, storeCodeSpace } from "./support/program.mjs";

let home;
let program;
let browser;

const missing = "The code chat runs Claude Code, which is not installed on this computer. Install it in AI settings, then ask here.";

before(async () => {
  home = await mkdtemp(path.join(os.tmpdir(), "tessary-code-claude-"));
  const shop = path.join(home, "shop");
  await mkdir(shop, { recursive: true });
  await writeFile(path.join(shop, "a.txt"), "one\n");
  execFileSync("sh", ["-c", "git init -q -b main && git add -A && git -c user.name=t -c user.email=t@example.com commit -qm one"], { cwd: shop });
  program = await startProgram({
    env: { HOME: home },
    agent: { kind: "codex", scenario: { steps: [{ text: "Read it." }] } },
  });
  await storeCodeSpace(program, shop);
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

test("with only Codex the code chat says before any ask that it needs Claude Code, Send off, and asks Claude Code once it is installed", { timeout: 180000 }, async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  const asks = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/apps/project_ask")) asks.push(r.postData());
  });
  await page.goto(program.deskURL + "#space/demo");
  await page.waitForFunction(() => document.querySelector("#space-pick").value === "demo");
  await page.locator("#space-codepanel-button").click();
  const panel = page.locator("#space-codepanel");
  const notice = panel.locator(".cc-no-claude");
  await notice.locator("p", { hasText: missing }).waitFor();
  const send = panel.locator(".cc-form button[type=submit]");
  assert.equal(await send.isDisabled(), true);
  await keepScreenshot(page, "code-chat-no-claude");

  // Neither the key nor the button sends; the words stay in the box.
  const prompt = panel.locator(".cc-prompt");
  await prompt.fill("what is in a.txt?");
  await prompt.press("Control+Enter");
  await send.click({ force: true });
  assert.equal(await prompt.inputValue(), "what is in a.txt?");
  assert.equal(await panel.locator('.cc-entry[data-role="user"]').count(), 0);
  assert.deepEqual(asks, []);

  // The next step: AI settings, where Claude Code is offered to install.
  await notice.locator(".cc-no-claude-go").click();
  await page.locator('#agents li[data-agent="claude"][data-found="no"] .agent-install').waitFor();

  // Installed where its installer puts it; back at the space the chat asks it.
  await mkdir(path.join(home, ".local", "bin"), { recursive: true });
  await symlink(fakeAgent, path.join(home, ".local", "bin", "claude"));
  await page.goBack();
  await page.waitForFunction(() => !document.querySelector('.view[data-view="space"]').hidden);
  // The same chat, with the words still in its box, looks again.
  await panel.waitFor();
  await notice.waitFor({ state: "hidden" });
  await page.waitForFunction(() => !document.querySelector("#space-codepanel .cc-form button[type=submit]").disabled);
  assert.equal(await prompt.inputValue(), "what is in a.txt?");
  await send.click();
  await panel.locator('.cc-entry[data-role="ai"]', { hasText: "Read it." }).waitFor();
  assert.equal(asks.length, 1);
  assert.deepEqual(errors, []);
  await page.close();
});
