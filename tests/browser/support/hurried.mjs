// What a person in a hurry does to the desk page, as routines the browser
// tests share: each section drives one kind of haste and fails when the page
// lets it do more (or less) than one calm use would.
import assert from "node:assert/strict";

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
