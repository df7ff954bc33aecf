// The desk page's calls to the program's operations.

import { t } from "./i18n.js";
import { holdPress } from "./press.js";
import { tabStore, tabStored } from "./storage.js";

// POSTs `body` as JSON to `url`: the status, and the answer (null when the
// reply holds no JSON). A press that asks it lasts until the answer is
// read, and what the press does with the answer is still its act.
// `keepalive`: the request outlives the page when its body fits what is
// left of the browser's 64 KiB for such requests (outlivesPage); else it
// goes as any other.
export function postJSON(url, body, { keepalive = false } = {}) {
  return holdPress(post(url, body, keepalive));
}

// The browser refuses a request that would outlive the page once the
// bodies of those still under way would pass 64 KiB together: every such
// request of the page goes through post(), which counts them here.
const KEEPALIVE_MAX = 65536;
let keptAlive = 0;

const bytesOf = (text) => new Blob([text]).size;

// Whether `body` (a JSON value) sent now would outlive the page.
export function outlivesPage(body) {
  return keptAlive + bytesOf(JSON.stringify(body)) <= KEEPALIVE_MAX;
}

// The error of a request whose answer never came: the program may have
// got it and acted (the connection dropped on the way back), so the words
// say it may have been done, never that it failed.
export function lostAnswer() {
  return Object.assign(new Error(t("answer_lost")), { lost: true });
}

// The JSON of a reply, or null when it holds none (the status says it). A
// JSON reply that breaks off was cut on its way back: lost, as one that
// never came.
export async function answerJSON(r) {
  try {
    return await r.json();
  } catch {
    if (/^application\/json\b/i.test(r.headers.get("content-type") || "")) throw lostAnswer();
    return null;
  }
}

// A key for one act, sent with it: the same act sent again after its answer
// was lost carries the same key, and the program that did it does not do it
// twice.
export const actKey = () => Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join("");

// The last make whose answer did not come, by the words it was asked with
// (any JSON): the same make asked again sends what that one sent (its key,
// or the id it chose), so it is made once.
//   key(words)      the key a make of `words` sends: the unanswered one's,
//                   or a new one, unanswered until answered(key)
//   lost(words, x)  a make of `words` that sent `x` got no answer
//   sent(words)     what the unanswered make of `words` sent, if any
//   answered(x)     the make that sent `x` got its answer
// With `tabKey`, the unanswered make is kept in the tab's storage under that
// key, so the page reloaded while one is on its way sends it again as such.
export function unansweredMakes(tabKey = "") {
  let last = null;
  if (tabKey) {
    try {
      const kept = JSON.parse(tabStored(tabKey) || "null");
      if (kept && typeof kept.words === "string" && typeof kept.sent === "string") last = kept;
    } catch {
      // Nothing usable kept.
    }
  }
  const keep = (v) => {
    last = v;
    if (tabKey) tabStore(tabKey, v ? JSON.stringify(v) : "");
  };
  const same = (words) => last !== null && last.words === JSON.stringify(words);
  return {
    key(words) {
      if (!same(words)) keep({ words: JSON.stringify(words), sent: actKey() });
      return last.sent;
    },
    lost(words, sent) {
      keep({ words: JSON.stringify(words), sent });
    },
    sent: (words) => (same(words) ? last.sent : undefined),
    answered(sent) {
      if (last && last.sent === sent) keep(null);
    },
  };
}

async function post(url, body, keepalive) {
  const text = JSON.stringify(body);
  const alive = keepalive ? bytesOf(text) : 0;
  const outlives = alive > 0 && keptAlive + alive <= KEEPALIVE_MAX;
  if (outlives) keptAlive += alive;
  try {
    let r;
    try {
      r = await fetch(url, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: text,
        keepalive: outlives,
      });
    } catch (e) {
      if (e && e.name === "AbortError") throw e;
      throw lostAnswer();
    }
    return { status: r.status, answer: await answerJSON(r) };
  } finally {
    if (outlives) keptAlive -= alive;
  }
}

// A desk operation's answer when it says "ok"; else an Error with its
// "error", or the status when it gave none.
export async function deskCall(op, body, options) {
  const { status, answer } = await postJSON("/api/apps/" + op, body, options);
  if (!answer || answer.ok !== true) throw new Error((answer && answer.error) || "HTTP " + status);
  return answer;
}

// The value of the program's shell operation `fn` (the window's operations
// over HTTP). A reply with no JSON (a proxy's error page in its place) is no
// answer of the program's, as a cut connection is not: both are lost, and a
// follow asks again.
export async function shellCall(fn, args = []) {
  const { answer } = await postJSON("/api/apps/shell", { fn, args });
  if (answer === null) throw lostAnswer();
  if (answer.ok !== true) throw new Error(answer.error || "failed");
  return answer.value;
}

// The log lines after `seq` of the ring `ring`, through `ask(n)` (the
// program's LogsAfter): {seq, ring, lines}. Each run of the program has a
// ring of its own and counts its lines from 0 anew, so an answer from
// another ring than the one the number came from means a new run: its ring
// is asked for again from 0 and read whole. (A program that names no ring
// is known to have started again when its number falls below the page's.)
export async function logsAfter(ask, seq, ring = "") {
  let got = (await ask(seq)) || {};
  const named = typeof got.ring === "string" && got.ring !== "";
  const anew = named ? got.ring !== ring : typeof got.seq === "number" && got.seq < seq;
  if (seq > 0 && anew) got = (await ask(0)) || {};
  return {
    seq: typeof got.seq === "number" ? got.seq : seq,
    ring: typeof got.ring === "string" ? got.ring : ring,
    lines: Array.isArray(got.lines) ? got.lines : [],
  };
}

// Readings of one view that overlap (a change's reading and the page shown
// again): each call begins one and gives whether it is still the newest
// begun. One that a later reading overtook is older than what that one
// drew, and is not drawn.
export function newestReading() {
  let begun = 0;
  return () => {
    const mine = ++begun;
    return () => mine === begun;
  };
}

// Calls whose answers each carry the whole state of one thing (a folder's
// git status, an app's replies), where an act's answer and a reading's may
// overlap and come back in either order: once the last of calls that
// overlapped on a thing has ended, `readAgain(thing)` reads it once more,
// so what is drawn last was read after all of them. `busy(thing)`: whether
// a call on it is under way.
export function readAfterOverlap(readAgain) {
  const going = new Map();
  return {
    busy: (thing) => going.has(thing),
    async run(thing, act) {
      const g = going.get(thing) || { calls: 0, overlapped: false };
      if (g.calls > 0) g.overlapped = true;
      g.calls += 1;
      going.set(thing, g);
      try {
        return await act();
      } finally {
        g.calls -= 1;
        if (g.calls === 0) {
          going.delete(thing);
          if (g.overlapped) readAgain(thing);
        }
      }
    },
  };
}
