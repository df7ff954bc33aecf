// The run the lost-answer tables share: a desk act whose answer is lost on
// the way back, what the page says then, and the same press again.
import assert from "node:assert/strict";

import { inFlight, loseNextAnswer } from "./hurried.mjs";

// In the page, before its own scripts: every word the page says where it
// says words (toasts, alerts, notes, a row's state, and `more` selectors),
// once each as it shows, in window.__said.
function watchWords(more) {
  const SAID = ".toast, [role=\"alert\"], [data-kind=\"error\"], .devices-note, .gallery-state, .snew-error, .fix-note, .own-note, .machines-note, #plan .error" +
    (more ? ", " + more : "");
  window.__said = [];
  const last = new WeakMap();
  const look = () => {
    for (const n of document.querySelectorAll(SAID)) {
      const text = (n.textContent || "").trim();
      if (!text || n.closest("[hidden]") || last.get(n) === text) continue;
      last.set(n, text);
      window.__said.push(text);
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ["hidden"] });
}

// Requests that stay open by design.
const LASTING = new Set(["/api/apps/build", "/api/apps/doctor", "/api/apps/files_follow", "/api/logs"]);

async function tab(browser, program, url, said) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(30000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack || e)));
  await page.addInitScript(watchWords, said || "");
  const quiet = inFlight(page, (p, r) => LASTING.has(p) || /"op":"(wait|arrivals)"/.test(r.postData() || ""));
  await page.goto(program.deskURL + (typeof url === "function" ? await url() : url));
  return { page, errors, quiet };
}

async function wordsFrom(page) {
  const from = await page.evaluate(() => window.__said.length);
  return () => page.evaluate((n) => window.__said.slice(n), from);
}

// An `again` for a dialog's act: its OK pressed again while the dialog is
// still open.
export async function againInTheDialog(p) {
  const go = p.locator("#desk-dlg[open] button.primary");
  if (!(await go.count())) return false;
  await go.click();
  return true;
}

// The words that say an act may have been done when no answer came.
export const MAY_BE_DONE = /may have been done/;

const failuresIn = (words, fine) => words.filter((w) => !MAY_BE_DONE.test(w) && !fine.some((re) => re.test(w)));

// One act `c` of a table, in a new tab of `browser` on `program`'s desk:
//   name         what the failures name
//   url          the desk's address after /desk/, or a function that gives it
//   said         (optional) more selectors of places the page says words
//   ready(p)     waits until the view is drawn
//   lose         [path pattern, which(body)]: the request whose answer is lost
//   stillDown    (optional) which(body) of the next request there, which
//                fails as the network is still gone
//   press(p)     the press (with what it asks: a name, a yes)
//   again(p, quiet)  (optional) the same press again, when the page still
//                offers it (true when pressed); quiet() waits for its answer
//   once(s)      whether the stored state `s` holds the act exactly once
//   stored()     the state as the program keeps it
//   fine         the words that are no failure (a success's note)
export async function lostThenAgain(browser, program, c) {
  const { page, errors, quiet } = await tab(browser, program, c.url, c.said);
  try {
    await c.ready(page);
    await quiet();
    const [pattern, which] = c.lose;
    const { lost } = await loseNextAnswer(page, pattern, which, c.stillDown);
    const said = await wordsFrom(page);
    await c.press(page);
    await lost;
    await quiet();
    assert.deepEqual(failuresIn(await said(), c.fine), [], c.name + ": the act landed and the page said");
    const pressed = c.again ? await c.again(page, quiet) : false;
    if (pressed) await quiet();
    const s = await c.stored();
    assert.ok(c.once(s), c.name + (pressed ? ": pressed again, " : ": ") + "not done exactly once: " + JSON.stringify(s));
    if (pressed) {
      // A refusal of the second press would have to say how things are.
      assert.deepEqual(failuresIn(await said(), c.fine), [], c.name + ": pressed again, the page said");
    }
    assert.deepEqual(errors, [], c.name + ": the page failed");
  } finally {
    await page.close();
  }
}
