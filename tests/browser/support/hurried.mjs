// What a person in a hurry does to the desk page, as routines the browser
// tests share: each section drives one kind of haste and fails when the page
// lets it do more (or less) than one calm use would.
import assert from "node:assert/strict";

import { pressWhile } from "./browser.mjs";

// ---------- presses ----------

// Counts, from now on, the page's requests to a path ending in `path`
// whose JSON body `which(body)` accepts: the acts that a press sent.
export function countActs(page, path, which = () => true) {
  let n = 0;
  page.on("request", (r) => {
    if (!new URL(r.url()).pathname.endsWith(path)) return;
    let body = {};
    try {
      body = JSON.parse(r.postData() || "{}");
    } catch {
      // Not JSON: still one request.
    }
    if (which(body)) n += 1;
  });
  return () => n;
}

// Double-clicks `button` (a locator: it finds the button drawn again
// between the two clicks), waits for `settled()` (the first act's answer
// shown on the page) and fails unless `acts()` counted exactly one act
// more. A second act starts at the second click, long before the first
// one's answer is shown.
export async function doubleClickActsOnce(page, button, acts, settled) {
  const before = acts();
  await button.dblclick();
  await settled();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(acts() - before, 1, "a double click acted " + (acts() - before) + " times");
}

// ---------- lists ----------

// Holds the mouse down on `button` (a locator of a button in a list's row)
// while `redraw()` makes the list draw itself again from a newer reading
// and waits until it has, then lets go. The button must still be the node
// that was pressed (Chrome drops a click whose pressed element left the
// page, even for a moment), and `tookEffect()` then waits for what the
// click does. A move counts as leaving: Chrome drops the press then too.
export async function pressAcrossRedraw(page, button, redraw, tookEffect) {
  await button.evaluate((n) => {
    n.pressedBeforeRedraw = true;
    n.leftThePage = false;
    new MutationObserver((records) => {
      for (const r of records) for (const x of r.removedNodes) if (x === n || x.contains(n)) n.leftThePage = true;
    }).observe(document, { childList: true, subtree: true });
  });
  let seen = null;
  await pressWhile(page, button, async () => {
    await redraw();
    seen = await button.evaluate((n) => ({ same: n.pressedBeforeRedraw === true, left: n.leftThePage === true }));
  });
  assert.ok(seen.same, "the pressed button was drawn anew by the redraw");
  assert.ok(!seen.left, "the pressed button left the page during the redraw");
  await tookEffect();
}
