// What a person in a hurry does to the desk, as routines the browser tests
// share: each section is one kind of haste.
import assert from "node:assert/strict";

import { pressWhile } from "./browser.mjs";

// ---------- lists ----------

// Holds the mouse down on `button` (a locator of a button in a list's row)
// while `redraw()` makes the list draw itself again from a newer reading
// and waits until it has, then lets go. The button must still be the node
// that was pressed (Chrome drops a click whose pressed element left the
// page), and `tookEffect()` then waits for what the click does.
export async function pressAcrossRedraw(page, button, redraw, tookEffect) {
  await button.evaluate((n) => {
    n.pressedBeforeRedraw = true;
  });
  let same = false;
  await pressWhile(page, button, async () => {
    await redraw();
    same = await button.evaluate((n) => n.pressedBeforeRedraw === true);
  });
  assert.ok(same, "the pressed button was drawn anew by the redraw");
  await tookEffect();
}

// Waits until the page has had an answer to a request that `which(request)`
// accepts, made after `start()` (which makes the page ask), and has drawn
// twice since.
export async function answeredAndDrawn(page, which, start) {
  const answered = page.waitForResponse((r) => which(r.request()));
  await start();
  const r = await answered;
  await r.finished();
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

// The post body of a request as JSON, or null.
export function postedJSON(request) {
  try {
    return JSON.parse(request.postData() || "null");
  } catch {
    return null;
  }
}
