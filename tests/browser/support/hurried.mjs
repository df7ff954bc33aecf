// What a person in a hurry does to the desk, as routines the browser tests
// share: each section is one kind of haste.
import assert from "node:assert/strict";

import { pressWhile } from "./browser.mjs";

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
