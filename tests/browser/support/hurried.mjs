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

// ---------- conversations ----------
//
// A conversation, as these routines take it:
//   name         what the failures name
//   open(page)   opens it on `page` (also after a reload); gives its panel
//   box, send    selectors, inside the panel, of the prompt box and Send
//   entry        the selector of one entry of its log (it has data-role)
//   askURL       the address its asks are posted to
//   stored()     a promise of the log as the program keeps it
//   writesAsItGoes  true when the page writes the log as the turn goes
//                (not only as it is asked and ends)
//   stop         the selector, inside the panel, of its Stop
//   keptAtEnd    true when the program writes the log, the ask with its
//                answer, as the turn ends (the page writes none of it)
//   busy         the program's refusal of a second tab's ask while a turn
//                runs (secondTabMeanwhile)
// and `agent`, the stand-in agent's next run: hold(tag, answer) makes it say
// "Working on <tag>.", wait, then answer; it gives the release.

const WAIT_MS = 90000;

// Waits for `check` (a promise of a truth) on the test's side.
async function until(check, what) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error("not seen: " + what);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const textOf = (e) => (e && typeof e.text === "string" ? e.text : "");
// How many entries of the stored log hold `words`.
const countIn = (log, words) => log.filter((e) => textOf(e).includes(words)).length;

async function hurriedPage(browser) {
  const page = await browser.context.newPage();
  // Each turn starts the stand-in agent: seconds on a busy machine.
  page.setDefaultTimeout(WAIT_MS);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack || e)));
  return { page, errors };
}

function shown(panel, c, role, words) {
  return panel.locator(`${c.entry}[data-role="${role}"]`, { hasText: words });
}

async function ask(panel, c, words) {
  await panel.locator(c.box).fill(words);
  await panel.locator(c.send).click();
}

// Whether Send can be pressed (shown and on).
async function sendable(panel, c) {
  const send = panel.locator(c.send);
  return (await send.isVisible()) && (await send.isEnabled());
}

// A page that shows a turn it follows (a reload's, another tab's): Send off
// and Stop shown, from its first reading of the turn's state on; a send
// made meanwhile (the form submitted as Enter does) asks nothing. Gives the
// count of the asks sent from here, to be checked once the turn ended.
async function showsTheTurn(page, panel, c, what) {
  await until(async () => !(await sendable(panel, c)), c.name + ": Send off while " + what);
  await until(async () => panel.locator(c.stop).isVisible(), c.name + ": Stop shown while " + what);
  const asks = countActs(page, c.askURL);
  await panel.locator(c.box).evaluate((box) => {
    box.value = "a second ask";
    box.form.requestSubmit();
  });
  return asks;
}

// A page reloaded in the middle of a turn: the ask is in the log from the
// moment it was sent, and the log the run leaves holds the ask and each of
// the run's entries once, on the page that came back too.
export async function reloadMidTurn(browser, c, agent, tag) {
  const words = "a long one " + tag;
  const answer = "Answered " + tag + ".";
  const release = await agent.hold(tag, answer);
  const { page, errors } = await hurriedPage(browser);
  try {
    await reloading(page, c, agent, tag, words, answer, release, errors);
  } finally {
    // A failure leaves no run behind for the next conversation to meet.
    await release();
    await page.close();
  }
}

async function reloading(page, c, agent, tag, words, answer, release, errors) {
  let panel = await c.open(page);
  await ask(panel, c, words);
  await shown(panel, c, "ai", "Working on " + tag).waitFor();
  if (!c.keptAtEnd) await until(async () => countIn(await c.stored(), words) === 1, c.name + ": the ask in the log as it runs");
  if (c.writesAsItGoes) await until(async () => countIn(await c.stored(), "Working on " + tag) === 1, c.name + ": the run's words in the log");

  await page.reload();
  panel = await c.open(page);
  const asks = await showsTheTurn(page, panel, c, "the reloaded page follows the turn");
  await release();
  await until(async () => countIn(await c.stored(), answer) >= 1, c.name + ": the answer in the log");
  const log = await c.stored();
  for (const w of [words, "Working on " + tag, answer]) assert.equal(countIn(log, w), 1, c.name + ": " + w + " once in " + JSON.stringify(log));
  assert.ok(log.findIndex((e) => textOf(e).includes(words)) < log.findIndex((e) => textOf(e).includes(answer)), c.name + ": the ask before its answer");
  await shown(panel, c, "ai", answer).waitFor();
  await shown(panel, c, "user", words).waitFor();
  assert.equal(await shown(panel, c, "user", words).count(), 1, c.name + ": the ask shown once");
  assert.equal(await shown(panel, c, "ai", answer).count(), 1, c.name + ": the answer shown once");
  await until(async () => sendable(panel, c), c.name + ": Send back once the followed turn ended");
  assert.equal(asks(), 0, c.name + ": a send while the turn ran asked again");
  assert.deepEqual(errors, [], c.name);
}

// Two tabs of one conversation, each asking once the other's turn ended:
// the second, still showing the log from before the first's turn, keeps it.
export async function twoTabsAskInTurn(browser, c, agent, tag) {
  const first = await hurriedPage(browser);
  const second = await hurriedPage(browser);
  try {
    await inTurn(c, agent, tag, first, second);
  } finally {
    await first.page.close();
    await second.page.close();
  }
}

async function inTurn(c, agent, tag, first, second) {
  const one = await c.open(first.page);
  const two = await c.open(second.page);
  const turns = [
    { panel: one, words: "from the first tab " + tag, answer: "First tab answered " + tag + "." },
    { panel: two, words: "from the second tab " + tag, answer: "Second tab answered " + tag + "." },
  ];
  for (const [i, turn] of turns.entries()) {
    const release = await agent.hold(tag + "/" + i, turn.answer);
    await release();
    await ask(turn.panel, c, turn.words);
    await shown(turn.panel, c, "ai", turn.answer).waitFor();
    await until(async () => countIn(await c.stored(), turn.answer) === 1, c.name + ": " + turn.answer + " stored");
    await turn.panel.locator(c.send).waitFor({ state: "visible" });
    await until(async () => turn.panel.locator(c.send).isEnabled(), c.name + ": Send back");
  }
  const log = await c.stored();
  const at = [];
  for (const turn of turns) {
    for (const w of [turn.words, turn.answer]) {
      assert.equal(countIn(log, w), 1, c.name + ": " + w + " once in " + JSON.stringify(log));
      at.push(log.findIndex((e) => textOf(e).includes(w)));
    }
  }
  assert.deepEqual([...at].sort((a, b) => a - b), at, c.name + ": the turns in the order they were asked");
  // The second tab shows the first tab's turn too.
  await shown(two, c, "user", turns[0].words).waitFor();
  assert.deepEqual([...first.errors, ...second.errors], [], c.name);
}

// An ask the program refuses stays in the box, to be sent again.
export async function refusedAskStays(browser, c, tag, refusal) {
  const { page, errors } = await hurriedPage(browser);
  try {
    await refusing(page, c, tag, refusal, errors);
  } finally {
    await page.close();
  }
}

async function refusing(page, c, tag, refusal, errors) {
  const panel = await c.open(page);
  await page.route("**" + c.askURL, (route) =>
    route.fulfill({ status: refusal.status, contentType: "application/json", body: JSON.stringify({ ok: false, error: refusal.error }) }));
  const words = "refused " + tag;
  const before = await shown(panel, c, "bad", refusal.error).count();
  await ask(panel, c, words);
  await oneMore(panel, c, "bad", refusal.error, before);
  await until(async () => panel.locator(c.send).isEnabled(), c.name + ": Send back");
  assert.equal(await panel.locator(c.box).inputValue(), words, c.name + ": the words stay in the box");
  await page.unroute("**" + c.askURL);
  assert.deepEqual(errors, [], c.name);
}

// A second tab of the conversation, opened before the first tab's turn
// began, sends while that turn runs: the program refuses it with
// `refusal`, the refusal shows, and the words stay in its box. A third tab
// opened during the turn follows it with Send off, and shows the answer
// once it is in.
export async function secondTabMeanwhile(browser, c, agent, tag, refusal) {
  const tabs = [await hurriedPage(browser), await hurriedPage(browser), await hurriedPage(browser)];
  const answer = "Answered the first tab " + tag + ".";
  const release = await agent.hold(tag, answer);
  try {
    await meanwhile(c, tag, refusal, tabs, answer, release);
  } finally {
    await release();
    for (const tab of tabs) await tab.page.close();
  }
}

// Waits until the log on the page shows one entry more of `role` holding
// `words` than `before` (the log may hold earlier ones).
async function oneMore(panel, c, role, words, before) {
  await until(async () => (await shown(panel, c, role, words).count()) === before + 1, c.name + ": " + words + " shown");
}

async function meanwhile(c, tag, refusal, [first, second, third], answer, release) {
  const words = "the first tab's " + tag;
  const one = await c.open(first.page);
  const two = await c.open(second.page);
  await ask(one, c, words);
  await shown(one, c, "ai", "Working on " + tag).waitFor();

  const later = "the second tab's " + tag;
  const refusals = await shown(two, c, "bad", refusal).count();
  await ask(two, c, later);
  await oneMore(two, c, "bad", refusal, refusals);
  await until(async () => sendable(two, c), c.name + ": the refused tab's Send back");
  assert.equal(await two.locator(c.box).inputValue(), later, c.name + ": the refused words stay in the box");

  const three = await c.open(third.page);
  const asks = await showsTheTurn(third.page, three, c, "another tab's turn runs");
  await release();
  await shown(one, c, "ai", answer).waitFor();
  await shown(three, c, "ai", answer).waitFor();
  await until(async () => sendable(three, c), c.name + ": the following tab's Send back");
  assert.equal(asks(), 0, c.name + ": a send while another tab's turn ran asked");
  assert.deepEqual([...first.errors, ...second.errors, ...third.errors], [], c.name);
}
