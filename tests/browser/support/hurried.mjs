// What a person in a hurry does to the desk page, as routines the browser
// tests share: each section drives one kind of haste and fails when the page
// lets it do more (or less) than one calm use would.
import assert from "node:assert/strict";

import { pressWhile, settled } from "./browser.mjs";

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

// Counts the page's requests under way from now on; gives a function that
// waits until none is (those that `lasting(path, request)` accepts, which
// stay open by design, left out) and the page has drawn twice since with
// no request begun meanwhile: one that began and ended while the page drew
// (a list read again after a lost answer, on loopback) has an answer the
// page may not have drawn yet.
export function inFlight(page, lasting = () => false) {
  const open = new Set();
  let begun = 0;
  const counted = (r) => !lasting(new URL(r.url()).pathname, r);
  page.on("request", (r) => {
    if (!counted(r)) return;
    open.add(r);
    begun++;
  });
  for (const ev of ["requestfinished", "requestfailed"]) page.on(ev, (r) => open.delete(r));
  return async (limit = 30000) => {
    const end = Date.now() + limit;
    for (;;) {
      while (open.size) {
        if (Date.now() > end) throw new Error("requests still under way: " + [...open].map((r) => r.method() + " " + r.url()).join(", "));
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      const before = begun;
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      if (!open.size && begun === before) return;
      if (Date.now() > end) throw new Error("the page kept asking: no two frames without a request begun");
    }
  };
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
//   goneSeen()   how often the program has said a page's stream of a run
//                went away (cutMidTurn)
// and `agent`, the stand-in agent's next run: hold(tag, answer) makes it say
// "Working on <tag>.", wait, then answer; it gives the release.

const WAIT_MS = 90000;

// Whether `check` (a truth, or a promise of one) holds within `ms`, on the
// test's side.
async function within(check, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((resolve) => setTimeout(resolve, 100))) {
    if (await check()) return true;
  }
  return Boolean(await check());
}

// Waits for `check` as long as a busy machine may need.
async function until(check, what) {
  if (!(await within(check, WAIT_MS))) throw new Error("not seen: " + what);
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
  if (process.env.HURRIED_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
  if (process.env.HURRIED_DEBUG) page.on("pageerror", (e) => console.log("pageerror:", String(e.stack || e)));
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
  const release = await agent.hold(tag, answer, c.step ? [{ tool: c.step.tool, input: c.step.input }] : []);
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
  // How often the log held the ask as the program got it: a page that
  // follows the run from then on (this one reloaded, another tab) reads the
  // ask there, with the time the asking page marks its notes of the turn by.
  let loggedAsSent = null;
  const asSent = async (route) => {
    if (loggedAsSent === null) loggedAsSent = countIn(await c.stored(), words);
    return route.fallback();
  };
  if (!c.keptAtEnd) await page.route("**" + c.askURL, asSent);
  await ask(panel, c, words);
  await shown(panel, c, "ai", "Working on " + tag).waitFor();
  if (!c.keptAtEnd) {
    await page.unroute("**" + c.askURL, asSent);
    assert.equal(loggedAsSent, 1, c.name + ": the ask in the log as the program got it");
    await until(async () => countIn(await c.stored(), words) === 1, c.name + ": the ask in the log as it runs");
  }
  if (c.writesAsItGoes) await until(async () => countIn(await c.stored(), "Working on " + tag) === 1, c.name + ": the run's words in the log");

  await page.reload();
  panel = await c.open(page);
  const asks = await showsTheTurn(page, panel, c, "the reloaded page follows the turn");
  await release();
  await until(async () => countIn(await c.stored(), answer) >= 1, c.name + ": the answer in the log");
  const log = await c.stored();
  for (const w of [words, "Working on " + tag, answer]) assert.equal(countIn(log, w), 1, c.name + ": " + w + " once in " + JSON.stringify(log));
  assert.ok(log.findIndex((e) => textOf(e).includes(words)) < log.findIndex((e) => textOf(e).includes(answer)), c.name + ": the ask before its answer");
  if (c.step) keptStep(c, log, words);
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
  await until(async () => sendable(one, c), c.name + ": the first tab's Send back");

  // The log holds its entries in the order they happened: the first tab's
  // ask and what its run said before the second tab asked, the refused ask
  // and its refusal when they are kept, then the run's answer.
  await until(async () => countIn(await c.stored(), answer) === 1, c.name + ": the answer stored");
  const log = await c.stored();
  const at = (words, role) => log.findIndex((e) => textOf(e).includes(words) && (!role || e.role === role));
  const order = [at(words), at("Working on " + tag)];
  const refused = at(later);
  if (refused >= 0) {
    const refusalAt = log.findIndex((e, i) => i > refused && e.role === "bad" && textOf(e).includes(refusal));
    order.push(refused, refusalAt);
  }
  order.push(at(answer, "ai"));
  assert.ok(order.every((i, k) => i >= 0 && (k === 0 || i > order[k - 1])),
    c.name + ": the entries in the order they happened " + JSON.stringify(order) + " in " + JSON.stringify(log.slice(Math.max(0, at(words) - 1))));
  assert.deepEqual([...first.errors, ...second.errors, ...third.errors], [], c.name);
}

// ---------- a dropped connection ----------
//
// Beside the routines above, a conversation may have
//   step         {tool, input, line}: a tool call the agent makes in the
//                turn (after its first words) and the step line it shows;
//                its before-and-after entry is kept with it (`compared`
//                false: there is none, as for a new app)
//   noLogUnsent  true when an ask that never reached the program leaves no
//                log (a new app's)
// and the agent's hold(tag, answer, steps) puts `steps` after the first
// words.

// The words the page says while the connection is down, and on an ask that
// never reached the program.
export const DROPPED = "The connection to Tessary dropped. This page picks the conversation up again once it is back.";
export const NOT_SENT = "Not sent: the connection dropped before Tessary got it.";

// Chromium's offline mode fails new requests but lets a stream that is
// already open go on: the page's streams are cut here as a dropped
// connection cuts them, the page's read failing and its socket to the
// program closed. With `window.cutAnswer` set, the next stream is cut as
// its answer comes, before the page sees it: the program took the ask and
// the page never hears so (`window.answerCut` then holds, and the request
// fails once the network is gone).
function cuttableStreams() {
  const open = new Set();
  const real = window.fetch.bind(window);
  window.fetch = async (...args) => {
    const r = await real(...args);
    if (!r.body || !(r.headers.get("content-type") || "").includes("ndjson")) return r;
    if (window.cutAnswer) {
      window.cutAnswer = false;
      await r.body.cancel();
      window.answerCut = true;
      if (navigator.onLine) await new Promise((resolve) => window.addEventListener("offline", resolve, { once: true }));
      throw new TypeError("network error");
    }
    const reader = r.body.getReader();
    let flow;
    const cut = () => {
      open.delete(cut);
      try {
        flow.error(new TypeError("network error"));
      } catch {
        // Ended already.
      }
      reader.cancel().catch(() => {});
    };
    const body = new ReadableStream({
      start(c) {
        flow = c;
        open.add(cut);
      },
      async pull(c) {
        try {
          const { value, done } = await reader.read();
          if (done) {
            open.delete(cut);
            c.close();
          } else c.enqueue(value);
        } catch (e) {
          open.delete(cut);
          try {
            c.error(e);
          } catch {
            // Cut already.
          }
        }
      },
      cancel: (why) => {
        open.delete(cut);
        return reader.cancel(why);
      },
    });
    return new Response(body, { status: r.status, statusText: r.statusText, headers: r.headers });
  };
  window.cutStreams = () => {
    const n = open.size;
    for (const c of [...open]) c();
    return n;
  };
}

// The network goes (new requests fail, open streams break) and comes back.
async function cut(page) {
  await page.context().setOffline(true);
  assert.equal(await page.evaluate(() => window.cutStreams()), 1, "one stream open to cut");
}
const mend = (page) => page.context().setOffline(false);

// The step lines of the stored `log` that read `line`.
const stepsIn = (log, line) => log.flatMap((e) => (e && e.role === "steps" && Array.isArray(e.steps) ? e.steps : e && e.role === "step" ? [e.line] : [])).filter((l) => l === line).length;

// The network cut in the middle of a turn (`when` "mid-stream": after its
// first words, and its step) or as it is asked ("as sent": the program
// took the ask, its answer lost on the way), the run ending meanwhile, and
// the network back: the page kept what it showed all along, said the
// connection dropped, and shows the answer without a reload; the log holds
// the ask and each of the run's entries once, the step and its
// before-and-after entry too.
export async function cutMidTurn(browser, c, agent, tag, when = "mid-stream") {
  const words = "a cut one " + tag;
  const answer = "Answered " + tag + ".";
  const release = await agent.hold(tag, answer, c.step ? [{ tool: c.step.tool, input: c.step.input }] : []);
  const { page, errors } = await hurriedPage(browser);
  try {
    await page.addInitScript(cuttableStreams);
    await cutting(page, c, words, answer, tag, release, errors, when);
  } finally {
    await mend(page);
    await release();
    await page.close();
  }
}

async function cutting(page, c, words, answer, tag, release, errors, when) {
  const panel = await c.open(page);
  const goneBefore = c.goneSeen ? c.goneSeen() : 0;
  const steps = c.step ? await shown(panel, c, "steps", c.step.line).count() : 0;
  const drawn = panel.locator(`${c.entry}[data-role]:not(.chat-dropped)`);
  let before = 0;
  if (when === "as sent") {
    await page.evaluate(() => (window.cutAnswer = true));
    await ask(panel, c, words);
    await page.waitForFunction(() => window.answerCut === true);
    before = await drawn.count();
    await page.context().setOffline(true);
  } else {
    await ask(panel, c, words);
    await shown(panel, c, "ai", "Working on " + tag).waitFor();
    // Earlier turns made the same step.
    if (c.step) await oneMore(panel, c, "steps", c.step.line, steps);
    before = await drawn.count();
    await cut(page);
  }
  await panel.getByText(DROPPED, { exact: true }).waitFor();
  assert.ok((await drawn.count()) >= before, c.name + ": entries left the page as the connection dropped");
  await shown(panel, c, "user", words).waitFor();
  if (when !== "as sent") await shown(panel, c, "ai", "Working on " + tag).waitFor();
  assert.ok(!(await sendable(panel, c)), c.name + ": Send on while the turn may still run");
  // The program writes the end of the run into the log itself once it has
  // seen the page's connection close. The browser can keep that connection
  // open after the page dropped the stream (Chromium does now and then with
  // the network emulated offline): the program then goes on writing into
  // it, and the page writes the log when it follows the run again.
  const seen = !c.goneSeen || (await within(() => c.goneSeen() > goneBefore, 15000));
  // The run ends while the page cannot reach the program.
  await release();
  if (seen) await until(async () => countIn(await c.stored(), answer) >= 1, c.name + ": the answer in the log");

  await mend(page);
  await shown(panel, c, "ai", answer).waitFor();
  await until(async () => sendable(panel, c), c.name + ": Send back once the turn was followed to its end");
  assert.equal(await panel.getByText(DROPPED, { exact: true }).count(), 0, c.name + ": still says the connection dropped");
  assert.equal(await panel.locator(`${c.entry}[data-unsent]`).count(), 0, c.name + ": an ask the program took marked not sent");
  assert.equal(await shown(panel, c, "user", words).count(), 1, c.name + ": the ask shown once");
  assert.equal(await shown(panel, c, "ai", answer).count(), 1, c.name + ": the answer shown once");
  assert.ok((await drawn.count()) >= before, c.name + ": entries gone from the page");
  const log = await c.stored();
  for (const w of [words, "Working on " + tag, answer]) assert.equal(countIn(log, w), 1, c.name + ": " + w + " once in " + JSON.stringify(log));
  if (c.step) keptStep(c, log, words);
  assert.deepEqual(errors, [], c.name);
}

// The turn's step and its before-and-after entry (none for a new app),
// each once after its ask.
function keptStep(c, log, words) {
  const turn = log.slice(log.findLastIndex((e) => e && e.role === "user" && textOf(e) === words));
  assert.equal(stepsIn(turn, c.step.line), 1, c.name + ": the step " + c.step.line + " once in " + JSON.stringify(turn));
  assert.equal(turn.filter((e) => e && e.role === "compare").length, c.step.compared === false ? 0 : 1, c.name + ": the before-and-after entry once in " + JSON.stringify(turn));
}

// An ask whose request never reached the program, the network gone as Send
// is pressed or the request itself failing: once the program answers
// again, the ask is marked not sent in the log, its words are back in the
// box and Send is on; no run was asked.
export async function askNeverArrived(browser, c, tag) {
  for (const how of ["offline", "refused at the door"]) {
    const { page, errors } = await hurriedPage(browser);
    try {
      await unsent(page, c, tag + " " + how, how, errors);
    } finally {
      await mend(page);
      await page.close();
    }
  }
}

// What the panel showed when a wait ran out, for the failure's message.
export async function panelState(page, panel, c, extra = {}) {
  const seen = await panel.evaluate((el, sel) => {
    const send = el.querySelector(sel.send);
    const box = el.querySelector(sel.box);
    return {
      hash: location.hash,
      entries: [...el.querySelectorAll(sel.entry)].slice(-4).map((e) => ({ ...e.dataset, text: e.textContent.slice(0, 80) })),
      box: box ? box.value : null,
      send: send ? { hidden: send.hidden, disabled: send.disabled, busy: send.getAttribute("aria-busy") } : null,
    };
  }, { send: c.send, box: c.box, entry: c.entry }).catch((e) => ({ unreadable: String(e) }));
  return JSON.stringify({ ...seen, ...extra });
}

async function unsent(page, c, tag, how, errors) {
  const panel = await c.open(page);
  const words = "never sent " + tag;
  // Whether the press reached the page's request at all.
  let asks = 0;
  const counted = (r) => {
    if (r.url().endsWith(c.askURL)) asks += 1;
  };
  page.on("request", counted);
  if (how === "offline") await page.context().setOffline(true);
  else await page.route("**" + c.askURL, (route) => route.abort("connectionreset"));
  await ask(panel, c, words);
  if (how === "offline") {
    // Said for as long as the program cannot be asked.
    await panel.getByText(DROPPED, { exact: true }).waitFor();
    await mend(page);
  }
  const marked = panel.locator(`${c.entry}[data-role="user"][data-unsent="true"]`, { hasText: words });
  try {
    await marked.waitFor();
  } catch (e) {
    throw new Error(c.name + ": the ask never marked not sent: " + (await panelState(page, panel, c, { asks, errors })), { cause: e });
  } finally {
    page.off("request", counted);
  }
  assert.equal(await marked.locator(".chat-unsent").textContent(), NOT_SENT, c.name);
  await until(async () => sendable(panel, c), c.name + ": Send back after an ask that was not sent");
  assert.equal(await panel.locator(c.box).inputValue(), words, c.name + ": the words back in the box");
  assert.equal(await panel.getByText(DROPPED, { exact: true }).count(), 0, c.name + ": still says the connection dropped");
  // The log the page writes keeps the mark; the Agent's, which the program
  // writes, never had the ask, nor is there any for a new app never made.
  if (c.keptAtEnd || c.noLogUnsent) assert.equal(countIn(await c.stored(), words), 0, c.name);
  else {
    await until(async () => {
      const log = await c.stored();
      const last = log.at(-1);
      return Boolean(last && last.role === "user" && textOf(last) === words && last.unsent === true);
    }, c.name + ": the ask marked not sent, last in the log");
  }
  await page.unroute("**" + c.askURL);
  assert.deepEqual(errors, [], c.name);
}

// ---------- a stop ----------
//
// Beside the routines above, a conversation may have
//   stopped      the note its log shows for a turn the person stopped
//   which        the build_state body of its turn
// and `state(which)`, the program's build_state answer.

// Stop pressed (`presses` times, as a double click) while the ask is still
// on its way to the program (held before it gets there): the turn the
// program then begins is stopped once, the log says so once and holds no
// error, the agent never answers, and the next ask runs.
export async function stopBeforeTheAnswer(browser, c, agent, state, tag, presses = 1) {
  const { page, errors } = await hurriedPage(browser);
  const answer = "Answered despite the stop " + tag + ".";
  const release = await agent.hold(tag, answer);
  try {
    await stoppingEarly(page, c, agent, state, tag, answer, errors, presses);
  } finally {
    await release();
    await page.unroute("**" + c.askURL).catch(() => {});
    await page.close();
  }
}

async function stoppingEarly(page, c, agent, state, tag, answer, errors, presses) {
  const panel = await c.open(page);
  const notes = await shown(panel, c, "note", c.stopped).count();
  let letGo;
  const held = new Promise((resolve) => (letGo = resolve));
  let reached;
  const arrived = new Promise((resolve) => (reached = resolve));
  await page.route("**" + c.askURL, async (route) => {
    reached();
    await held;
    await route.continue().catch(() => {});
  });
  const stops = [];
  const onStop = (r) => {
    if (r.url().endsWith("/api/apps/build_stop")) stops.push(r.response());
  };
  page.on("request", onStop);
  const words = "stopped early " + tag;
  const bad = await panel.locator(`${c.entry}[data-role="bad"]`).count();
  await ask(panel, c, words);
  await arrived;
  if (presses === 2) await panel.locator(c.stop).dblclick();
  else await panel.locator(c.stop).click();
  // The press has had its turn: a stop it asked for at once is answered
  // before the ask goes on.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const early = stops.length;
  await Promise.all(stops);
  letGo();
  try {
    await oneMore(panel, c, "note", c.stopped, notes);
  } catch (e) {
    throw new Error(c.name + ": no stop said: " + (await panelState(page, panel, c, { errors })), { cause: e });
  }
  await until(async () => sendable(panel, c), c.name + ": Send back after the stop");
  page.off("request", onStop);
  assert.equal(early, 0, c.name + ": a stop asked before the program answered the ask");
  assert.equal(stops.length, 1, c.name + ": " + presses + " presses of Stop asked " + stops.length + " stops");
  await afterTheStop(page, panel, c, agent, state, tag, { words, answer, bad, notes, errors });
}

// A turn asked in one tab and stopped from a second tab that follows it:
// the program stops the turn; the asking tab shows no error for it (the
// agent's exit is the stop's, not a failure) and says the stop once, as the
// stopping tab does; both get Send back, and the next ask runs.
export async function stopInAnotherTab(browser, c, agent, state, tag) {
  const tabs = [await hurriedPage(browser), await hurriedPage(browser)];
  const answer = "Answered despite the stop " + tag + ".";
  const release = await agent.hold(tag, answer);
  try {
    const [asking, stopping] = tabs;
    const one = await c.open(asking.page);
    const words = "stopped from another tab " + tag;
    const bad = await one.locator(`${c.entry}[data-role="bad"]`).count();
    const notes = await shown(one, c, "note", c.stopped).count();
    await ask(one, c, words);
    await shown(one, c, "ai", "Working on " + tag).waitFor();
    const two = await c.open(stopping.page);
    await until(async () => two.locator(c.stop).isVisible(), c.name + ": Stop shown in the following tab");
    const twoBad = await two.locator(`${c.entry}[data-role="bad"]`).count();
    // Both tabs note the stop and write the log: the asking tab's write is
    // held until the stopping tab's has landed, so it meets that tab's note
    // (`followerWrites: false`: the following tab writes nothing; `keptAtEnd`:
    // the program writes the log).
    const notesTheStop = (r) => r.method() === "POST" && /"log"/.test(r.postData() || "") && (r.postData() || "").includes(c.stopped);
    let letAskingWrite;
    const askingMayWrite = new Promise((resolve) => (letAskingWrite = resolve));
    await asking.page.route("**/api/apps/{chat,project}", async (route) => {
      if (notesTheStop(route.request())) await askingMayWrite;
      return settled(route.fallback());
    });
    const stoppingWrote = c.followerWrites === false || c.keptAtEnd ? Promise.resolve() : stopping.page.waitForResponse((r) => notesTheStop(r.request()), { timeout: 60000 })
      .catch((e) => { throw new Error(c.name + ": the stopping tab never wrote its note of the stop", { cause: e }); });
    await two.locator(c.stop).click();
    try {
      await stoppingWrote;
    } finally {
      letAskingWrite();
    }
    try {
      await oneMore(one, c, "note", c.stopped, notes);
    } catch (e) {
      throw new Error(c.name + ": the asking tab never said the stop: " + (await panelState(asking.page, one, c, { errors: asking.errors })), { cause: e });
    }
    await until(async () => sendable(one, c), c.name + ": Send back in the asking tab");
    await until(async () => sendable(two, c), c.name + ": Send back in the stopping tab");
    assert.equal(await two.locator(`${c.entry}[data-role="bad"]`).count(), twoBad, c.name + ": an error shown for the stop in the stopping tab: " + (await panelState(stopping.page, two, c)));
    await release();
    assert.deepEqual(stopping.errors, [], c.name);
    await afterTheStop(asking.page, one, c, agent, state, tag, { words, answer, bad, notes, errors: asking.errors });
  } finally {
    await release();
    for (const tab of tabs) await tab.page.close();
  }
}

// What a stopped turn leaves, and the next ask: no error shown for the
// stop, the stop said once, no run left, and the next ask runs and is
// answered; the log holds the stopped ask once and never the answer the
// stopped run would have given.
async function afterTheStop(page, panel, c, agent, state, tag, { words, answer, bad, notes, errors }) {
  assert.equal(await panel.locator(`${c.entry}[data-role="bad"]`).count(), bad, c.name + ": an error shown for a stop: " + (await panelState(page, panel, c)));
  assert.equal(await shown(panel, c, "note", c.stopped).count(), notes + 1, c.name + ": the stop said once");
  // The page's turn ends with its stream; the program's run a moment later,
  // once what it did is noted (a next ask waits for that). One that goes on
  // would go on for good: its agent's answer is held.
  await until(async () => (await state(c.which)).running === false, c.name + ": the turn still runs after the stop");
  await page.unroute("**" + c.askURL);

  // The next ask runs: the stopped one holds nothing up.
  const next = "after the stop " + tag;
  const nextAnswer = "Answered after the stop " + tag + ".";
  const release = await agent.hold(tag + "/next", nextAnswer);
  await release();
  await ask(panel, c, next);
  await shown(panel, c, "ai", nextAnswer).waitFor();
  await until(async () => countIn(await c.stored(), nextAnswer) === 1, c.name + ": the next answer stored");
  const log = await c.stored();
  assert.equal(countIn(log, answer), 0, c.name + ": the stopped turn answered: " + JSON.stringify(log));
  assert.equal(countIn(log, words), 1, c.name + ": the stopped ask once in " + JSON.stringify(log));
  assert.deepEqual(errors, [], c.name);
}

// A page reloaded in the middle of a turn, then Stop pressed twice on the
// page that came back (which follows the turn): the program stops the
// turn, the page says so once and holds no error, Send comes back, and
// the next ask runs.
export async function stopAfterReload(browser, c, agent, state, tag) {
  const { page, errors } = await hurriedPage(browser);
  const answer = "Answered despite the stop " + tag + ".";
  const release = await agent.hold(tag, answer);
  try {
    let panel = await c.open(page);
    const words = "stopped after a reload " + tag;
    await ask(panel, c, words);
    await shown(panel, c, "ai", "Working on " + tag).waitFor();
    if (!c.keptAtEnd) await until(async () => countIn(await c.stored(), words) === 1, c.name + ": the ask in the log as it runs");
    await page.reload();
    panel = await c.open(page);
    await until(async () => panel.locator(c.stop).isVisible(), c.name + ": Stop shown on the reloaded page");
    await until(async () => !(await sendable(panel, c)), c.name + ": Send off on the reloaded page");
    const bad = await panel.locator(`${c.entry}[data-role="bad"]`).count();
    const notes = await shown(panel, c, "note", c.stopped).count();
    const stops = countActs(page, "/api/apps/build_stop");
    // The second press may land on what the first one drew under it.
    const asks = countActs(page, c.askURL);
    await panel.locator(c.stop).dblclick();
    try {
      await oneMore(panel, c, "note", c.stopped, notes);
    } catch (e) {
      throw new Error(c.name + ": no stop said after a reload: " + (await panelState(page, panel, c, { errors })), { cause: e });
    }
    await until(async () => sendable(panel, c), c.name + ": Send back after the stop");
    assert.equal(stops(), 1, c.name + ": two presses of Stop asked " + stops() + " stops");
    assert.equal(asks(), 0, c.name + ": a press of Stop asked");
    await release();
    await afterTheStop(page, panel, c, agent, state, tag, { words, answer, bad, notes, errors });
  } finally {
    await release();
    await page.close();
  }
}

// ---------- a lost answer ----------

// Takes the toasts shown off the page: a case that waits for its own toast
// is not answered by the same words the last case left showing.
export async function clearToasts(page) {
  await page.evaluate(() => document.querySelectorAll("#toasts .toast").forEach((n) => n.remove()));
}

// Lets the page's next POST to `pattern` whose JSON body `which(body)`
// accepts reach the program, and loses its answer on the way back: the
// program acted, the page sees its connection reset (a network cut, a
// laptop put to sleep). With `stillDown(body)`, the next request there that
// it accepts (a look the page takes after the lost answer) fails before it
// reaches the program, as while the network is still gone. `lost` settles
// once the answer was lost; other requests go on as usual.
export async function loseNextAnswer(page, pattern, which = () => true, stillDown = null) {
  let step = "lose";
  let settle;
  const lost = new Promise((resolve) => (settle = resolve));
  await page.route(pattern, async (route) => {
    const r = route.request();
    let body = {};
    try {
      body = JSON.parse(r.postData() || "{}") || {};
    } catch {
      // Not JSON: no body to match.
    }
    if (r.method() !== "POST") return route.fallback();
    if (step === "lose" && which(body)) {
      step = stillDown ? "down" : "done";
      await route.fetch();
      await route.abort("connectionreset");
      settle();
      return;
    }
    if (step === "down" && stillDown(body)) {
      step = "done";
      return route.abort("internetdisconnected");
    }
    return route.fallback();
  });
  return { lost };
}

// Looks at `pattern` cut on demand, as through a proxy that drops its
// connections. Gives cut(n), which cuts the next n looks and then lets
// them through again.
export async function cutLooks(page, pattern) {
  let down = false;
  let cut = 0;
  await page.route(pattern, (route) => {
    if (!down) return route.fallback();
    cut++;
    return route.abort("connectionreset");
  });
  return async (n) => {
    const until = cut + n;
    down = true;
    while (cut < until) await page.waitForRequest(pattern);
    down = false;
  };
}
