// The desk's Agent pane in two tabs against the real program, with the
// stand-in agent as the person's coding agent: a tab opened before the
// other's turn goes on with that conversation.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";

import { launchBrowser } from "./support/browser.mjs";
import { programFolder, startProgram } from "./support/program.mjs";

let program;
let browser;
const hold = programFolder();
const agentLog = path.join(hold, "agent.jsonl");

before(async () => {
  program = await startProgram({ dir: hold, agent: { scenario: { log: agentLog, steps: [{ text: "Done." }] } } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test("a tab opened before another tab's turn asks on in that conversation", async () => {
  const open = async () => {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(90000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(program.deskURL + "#agent");
    await page.locator("#view-agent .agent-prompt").waitFor();
    return { page, errors };
  };
  const ask = async (page, words, answers) => {
    const pane = page.locator("#view-agent");
    await pane.locator(".agent-prompt").fill(words);
    await pane.locator(".agent-send").click();
    await pane.locator('.build-entry[data-role="ai"]').nth(answers - 1).waitFor();
    await page.waitForFunction(() => !document.querySelector("#view-agent .agent-send").disabled);
  };
  // B shows the Agent's chat while it is still empty; A then talks to it.
  const b = await open();
  const a = await open();
  await ask(a.page, "how full is the disk?", 1);
  await ask(b.page, "and the home folder?", 2);
  const starts = (await readFile(agentLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "start");
  assert.deepEqual(starts.map((e) => e.argv.includes("--resume")), [false, true]);
  assert.deepEqual([...a.errors, ...b.errors], []);
  await a.page.close();
  await b.page.close();
});
