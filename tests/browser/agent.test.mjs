// The desk's Agent pane against the real program, with the stand-in agent
// as the person's coding agent: a turn streams into the pane, and Stop ends
// the next one. The screenshot is kept under build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";

import { holdAnswer, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { programFolder, startProgram } from "./support/program.mjs";

let program;
let browser;
const hold = programFolder();

before(async () => {
  // The first turn answers at once; the next waits for a file that never
  // comes, until Stop ends it.
  const scenario = {
    steps: [
      { shell: `test -f ${JSON.stringify(path.join(hold, "first-done"))} && sleep 60 || touch ${JSON.stringify(path.join(hold, "first-done"))}` },
      { text: "I looked at your downloads: 3 old installers, 1.2 GB. I moved them to the trash." },
    ],
  };
  program = await startProgram({ dir: hold, agent: { scenario } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

test("the Agent pane streams a turn, and Stop ends the next", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // The pane's first reading of the chat is answered (empty) and held until
  // the turn has begun: coming back late, it must not take the turn's line
  // away, as it did when a loaded machine answered it after the click.
  const reading = await holdAnswer(page, "**/api/apps/chat");
  await page.goto(program.deskURL + "#agent");
  const pane = page.locator("#view-agent");
  await pane.locator(".agent-prompt").waitFor();
  assert.equal(await pane.locator(".agent-send").textContent(), "Send");
  await reading.kept;

  await pane.locator(".agent-prompt").fill("clean up my downloads folder");
  await pane.locator(".agent-send").click();
  const mine = pane.locator('.build-entry[data-role="user"]');
  await mine.waitFor();
  await reading.release();
  assert.equal(await mine.count(), 1, "a late reading of the chat took the turn's line away");
  assert.equal(await mine.first().textContent(), "clean up my downloads folder");
  const answer = pane.locator('.build-entry[data-role="ai"]');
  await answer.waitFor();
  await page.waitForFunction(() => {
    const e = document.querySelector('#view-agent .build-entry[data-role="ai"]');
    return e && e.textContent.includes("moved them to the trash");
  });
  // The send is free again once the turn has ended.
  await page.waitForFunction(() => !document.querySelector("#view-agent .agent-send").disabled);
  await keepScreenshot(page, "agent-pane");

  // The kept chat comes back when the page opens again.
  const again = await browser.context.newPage();
  await again.goto(program.deskURL + "#agent");
  await again.locator('#view-agent .build-entry[data-role="ai"]').waitFor();
  assert.match(await again.locator('#view-agent .build-entry[data-role="ai"]').first().textContent(), /moved them to the trash/);
  await again.close();

  // The next turn waits; Stop ends it and the pane says so.
  await pane.locator(".agent-prompt").fill("and now the desktop");
  await pane.locator(".agent-send").click();
  await pane.locator(".agent-stop").waitFor({ state: "visible" });
  // A Stop sent before the program answered waits for that answer.
  await pane.locator(".agent-stop").click();
  await page.waitForFunction(() => [...document.querySelectorAll('#view-agent .build-entry[data-role="note"]')]
    .some((e) => e.textContent === "Stopped."));
  await page.waitForFunction(() => !document.querySelector("#view-agent .agent-send").disabled);
  assert.equal(await pane.locator(".agent-stop").isVisible(), false);
  assert.deepEqual(errors, []);
});
