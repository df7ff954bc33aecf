// The code chat of a person whose chosen agent is Codex, with Claude Code
// installed too: the chat runs Claude Code, so its model choice lists
// Claude's models and the pick reaches Claude Code.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { deskOnly, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram, storeCodeSpace } from "./support/program.mjs";

let home;
let program;
let browser;
let agentLog;

before(async () => {
  home = await mkdtemp(path.join(os.tmpdir(), "tessary-code-models-"));
  const shop = path.join(home, "shop");
  await mkdir(shop, { recursive: true });
  await writeFile(path.join(shop, "a.txt"), "one\n");
  execFileSync("sh", ["-c", "git init -q -b main && git add -A && git -c user.name=t -c user.email=t@example.com commit -qm one"], { cwd: shop });
  agentLog = path.join(home, "agent.jsonl");
  await writeFile(path.join(home, "scenario.json"), JSON.stringify({ log: agentLog, steps: [{ text: "Read it." }] }));
  program = await startProgram({
    env: { HOME: home },
    agent: { kind: "codex", also: ["claude"], scenario: path.join(home, "scenario.json") },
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

test("the code chat offers Claude's models while Codex is the agent, and the pick reaches Claude Code", { timeout: 180000 }, async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  await page.goto(program.deskURL + "#space/demo");
  await page.waitForFunction(() => document.querySelector("#space-pick").value === "demo");
  await page.locator("#space-codepanel-button").click();
  const panel = page.locator("#space-codepanel");
  const select = panel.locator(".cc-form .model-choice-select");
  await select.locator("option:nth-child(2)").waitFor({ state: "attached" });
  const offered = await select.locator("option").evaluateAll((os) => os.map((o) => o.value).filter(Boolean));
  assert.ok(offered.length > 0);
  for (const id of offered) assert.match(id, /^claude/, offered.join(", "));
  assert.match(await select.locator("option").first().textContent(), /Claude/);
  await keepScreenshot(page, "code-chat-models");

  const picked = offered[offered.length - 1];
  await select.selectOption(picked);
  await panel.locator(".cc-prompt").fill("what is in a.txt?");
  await panel.locator(".cc-form button[type=submit]").click();
  await panel.locator(".cc-entry", { hasText: "Read it." }).waitFor();
  const starts = (await readFile(agentLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "start");
  assert.equal(starts.length, 1);
  const argv = starts[0].argv;
  assert.equal(argv[argv.indexOf("--model") + 1], picked, argv.join(" "));
  assert.deepEqual(errors, []);
  await page.close();
});
