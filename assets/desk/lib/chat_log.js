import { t } from "./i18n.js";
import { postJSON } from "./op.js";

// One step line as the chat keeps it: the tool's name, then the first
// non-empty of the call's "path", "function" or "page".
export function stepLine(name, input) {
  const inp = input && typeof input === "object" ? input : {};
  for (const key of ["path", "function", "page"]) {
    const v = inp[key];
    if (typeof v === "string" && v.trim() !== "") return name + " " + v;
  }
  return String(name || "");
}

// Splits a newline-delimited JSON stream as it arrives: push gives the
// complete values so far, end the last one without a line break. Lines that
// are not JSON are skipped.
export function ndjsonReader() {
  let pending = "";
  const parse = (lines) => {
    const out = [];
    for (const line of lines) {
      if (line.trim() === "") continue;
      try {
        out.push(JSON.parse(line));
      } catch {
        // Not an event.
      }
    }
    return out;
  };
  return {
    push(text) {
      pending += text;
      const lines = pending.split("\n");
      pending = lines.pop();
      return parse(lines);
    },
    end() {
      const last = pending;
      pending = "";
      return parse([last]);
    },
  };
}

// What an event does to the panel's log, in the chat's roles: {role: "ai",
// text} for an answer, {role: "step", line} for a tool call, {role: "bad",
// text} for an error, {role: "delta", text} for a piece of an answer being
// written, {role: "done"} at the end; null for the rest (start, ping,
// session, tool results).
export function eventEntry(e) {
  if (!e || typeof e !== "object") return null;
  switch (e.type) {
    case "assistant":
      return typeof e.text === "string" && e.text !== "" ? { role: "ai", text: e.text } : null;
    case "delta":
      return typeof e.text === "string" && e.text !== "" ? { role: "delta", text: e.text } : null;
    case "tool_call":
      return typeof e.name === "string" ? { role: "step", line: stepLine(e.name, e.input) } : null;
    // Stopped: the program marks what came after a stop (from any page).
    case "error":
      if (e.stopped === true) return { role: "done", stopped: true };
      return { role: "bad", text: typeof e.message === "string" && e.message ? e.message : null };
    case "done":
      return e.stopped === true ? { role: "done", stopped: true } : { role: "done" };
    default:
      return null;
  }
}

// The JSON of an answer that is no event stream, or null.
async function plainAnswer(r) {
  try {
    return await r.json();
  } catch {
    return null;
  }
}

const refusalWords = (answer, status) => (answer && answer.error) || "HTTP " + status;

// The message of an answer that is no event stream: its JSON "error", else
// the status.
export async function refusalMessage(r) {
  return refusalWords(await plainAnswer(r), r.status);
}

// Reads a streamed NDJSON answer to its end, handing `take` the events as
// they arrive.
export async function readEvents(r, take) {
  const reader = r.body.getReader();
  const decoder = new TextDecoder();
  const lines = ndjsonReader();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    take(lines.push(decoder.decode(value, { stream: true })));
  }
  take(lines.end());
}

// Marks when `e` came to be, on the page's clock, unless it already says:
// the tabs of one browser share that clock, so a log two of them wrote
// keeps its entries in the order they happened (chatStore). Gives `e`.
export function stamped(e) {
  if (e && typeof e === "object" && !Number.isFinite(e.at)) e.at = Date.now();
  return e;
}

// A note on the turn `list` ends with (that it was stopped, what it
// changed), which every page showing the turn adds: marked with the turn's
// ask, so a log several pages write keeps it once (a merge leaves out a
// `once` the log holds). Added through `addEntry` unless the list holds it.
export function addTurnNote(list, addEntry, text) {
  const ask = list.findLast((e) => e && e.role === "user");
  const once = ask && Number.isFinite(ask.at) ? "turn " + ask.at + ": " + text : undefined;
  if (once && list.some((e) => e && e.once === once)) return;
  addEntry(once ? { role: "note", text, once } : { role: "note", text });
}

// `stored` (the list as the program has it) with `mine` (this page's
// entries it lacks, in the page's order) put in by time: each of mine goes
// before the first stored entry that came later; a stored entry without a
// time stays after the ones before it. One of mine without a time follows
// the one before it, and at the end when none has one, as each did before
// entries had times.
export function inTimeOrder(stored, mine) {
  const out = [];
  let i = 0;
  let last = -Infinity;
  let timed = false;
  for (const m of mine) {
    if (m && typeof m === "object" && Number.isFinite(m.at)) {
      last = Math.max(last, m.at);
      timed = true;
    }
    const when = timed ? last : Infinity;
    while (i < stored.length && !(stored[i] && Number.isFinite(stored[i].at) && stored[i].at > when)) out.push(stored[i++]);
    out.push(m);
  }
  while (i < stored.length) out.push(stored[i++]);
  return out;
}

// The log of a chat panel: `state.chat` holds its entries and
// `state.writing` the answer still streaming in; `view(entry)` draws an
// entry as a list item of `list`, `shown(words)` what of a streaming answer
// shows. `addAnswer(words)` ends the streaming answer with its whole words,
// drawn as any entry, or adds it when none streamed. `addStep(line)` adds a
// tool call to the group of steps ({role: "steps", steps}) that the last
// entry began, or begins one. `changed()` hears of each entry added or
// grown (not of a render).
export function chatLog(list, state, drawn, shown = (words) => words, { changed = () => {} } = {}) {
  const view = (e) => unsentMark(drawn(e), e);
  // The group of steps still growing: {entry, item}.
  let steps = null;
  const scroll = () => {
    list.scrollTop = list.scrollHeight;
  };
  function render() {
    steps = null;
    list.replaceChildren(...state.chat.map(view));
    scroll();
  }
  function append(e) {
    state.chat.push(stamped(e));
    const item = view(e);
    list.append(item);
    scroll();
    return item;
  }
  function addEntry(e) {
    steps = null;
    const item = append(e);
    changed();
    return item;
  }
  function addDelta(piece) {
    streamAnswer(state, (e) => {
      steps = null;
      return append(e);
    }, piece, shown);
    scroll();
    changed();
  }
  function addAnswer(words) {
    if (!state.writing) return addEntry({ role: "ai", text: words });
    state.writing.entry.text = words;
    const item = view(state.writing.entry);
    state.writing.li.replaceWith(item);
    state.writing = null;
    changed();
    return item;
  }
  function addStep(line) {
    state.writing = null;
    if (!steps) {
      const entry = { role: "steps", steps: [line] };
      steps = { entry, item: append(entry) };
    } else {
      steps.entry.steps.push(line);
      const item = view(steps.entry);
      steps.item.replaceWith(item);
      steps.item = item;
      scroll();
    }
    changed();
  }
  return { render, addEntry, addDelta, addAnswer, addStep };
}

// A turn the page asks (what streamTurn takes as `run`), with `extra` on it:
// `answered` settles once the program answered the ask (took or refused it)
// or it failed, so that a stop asked before then stops the run the program
// registered for it.
export function askedRun(extra = {}) {
  let settle;
  const answered = new Promise((resolve) => (settle = resolve));
  return { controller: new AbortController(), answered, settle, ...extra };
}

// One turn of a conversation drawn by a chatLog: POSTs `body` to `url` and
// draws the answer's stream through `addEntry`, `addDelta`, `addAnswer` and
// `addStep` (a step entry of its own unless given).
// A refused ask, or an answer that is no event stream, ends with its
// refusal in the log (`run.refused`), unless the answer says the ask was
// stopped before its run began (`run.stopped`, nothing in the log); a stream broken otherwise than by the
// page's own stop (the connection dropped as it was asked or as it
// streamed) sets `run.broken` and leaves the log as it is, for afterDrop;
// an ask the program took sets `run.taken` and calls `taken(response)`;
// an error or end the program marks as after a stop (pressed here or in
// another tab) sets `run.stopped` and adds nothing. `take(ev)` sees each event
// first and keeps it from the log by giving true; `failed()` hears of each
// error the log shows, and `whileStopping(words)` of one that came while the
// page asked to stop (the log leaves it out); `compacted` whether a
// compacted conversation is noted, or the note's words; `failedWords` those
// of an error that has none; `quiet` leaves a refusal out of the log.
export async function streamTurn(url, body, run, state, log, { taken = () => {}, take = () => false, failed = () => {}, whileStopping = () => {}, compacted = true, failedWords = "", quiet = false } = {}) {
  const { addEntry, addDelta, addAnswer } = log;
  const addStep = log.addStep || ((line) => addEntry({ role: "step", line }));
  try {
    const r = await fetch(url, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
      signal: run.controller.signal,
    });
    if (!r.ok || !r.body || !(r.headers.get("content-type") || "").includes("ndjson")) {
      const answer = await plainAnswer(r);
      // Stopped (from another tab, the phone) while the program got the
      // ask ready: no run began, and nothing failed.
      if (r.ok && answer && answer.ok === true && answer.stopped === true) {
        run.stopped = true;
        return;
      }
      run.refused = true;
      if (run.settle) run.settle();
      if (quiet) return;
      addEntry({ role: "bad", text: refusalWords(answer, r.status) });
      failed();
      return;
    }
    if (run.settle) run.settle();
    run.taken = true;
    taken(r);
    if (compacted && r.headers.get("x-compacted") === "1") addEntry({ role: "note", text: typeof compacted === "string" ? compacted : t("build_compacted") });
    await readEvents(r, (events) => {
      for (const ev of events) {
        if (take(ev)) continue;
        const entry = eventEntry(ev);
        if (!entry) continue;
        if (entry.stopped) {
          // Stopped from this page or another: the turn's end says so.
          state.writing = null;
          run.stopped = true;
        } else if (entry.role === "step") addStep(entry.line);
        else if (entry.role === "delta") addDelta(entry.text);
        else if (entry.role === "ai") addAnswer(entry.text);
        else if (entry.role === "bad") {
          state.writing = null;
          const words = entry.text || failedWords || t("build_failed");
          if (!run.stopAsked) addEntry({ role: "bad", text: words });
          else whileStopping(words);
          failed();
        }
      }
    });
  } catch (err) {
    if (!(err && err.name === "AbortError")) run.broken = true;
  } finally {
    if (run.settle) run.settle();
    state.writing = null;
  }
}

// Stops the run a page shows: once its ask was answered, asks the program
// to stop it (`which`: the build_stop body, or a function that gives it
// then, null for nothing to stop: a new app's id comes with the answer),
// then, when it did, drops its stream (a run that was ending brings its
// last words); a followed run ends at its next look. `run.stopped` tells
// whether the program stopped it, and `run.stopAsked` is the asking, which
// the end of the turn awaits. Gives the program's answer to the stop
// ({status, answer} as postJSON gives it; one that never came as status 0
// with {ok: false, error}), null when there was nothing to ask. A second
// stop of the same run does nothing.
export async function stopRun(run, which) {
  if (!run || run.stopAsked) return undefined;
  run.stopAsked = (async () => {
    if (run.answered) await run.answered;
    // A refused ask has no run of its own to stop.
    if (run.refused) return null;
    const body = typeof which === "function" ? which() : which;
    if (!body) return null;
    let said;
    try {
      said = await postJSON("/api/apps/build_stop", body);
    } catch (err) {
      // The stream's end, or the next look, tells.
      said = { status: 0, answer: { ok: false, error: String((err && err.message) || err) } };
    }
    if (said.answer && said.answer.stopped === true) run.stopped = true;
    if (run.stopped && run.controller) run.controller.abort();
    return said;
  })();
  return run.stopAsked;
}

// Adds `piece` to the answer still streaming in (`state.writing`), begun
// with `addEntry(entry)`, which gives the entry's list item, when none is;
// `shown(words)` is what of it shows.
export function streamAnswer(state, addEntry, piece, shown = (words) => words) {
  if (!state.writing) {
    const entry = { role: "ai", text: "" };
    state.writing = { entry, li: addEntry(entry) };
  }
  state.writing.entry.text += piece;
  state.writing.li.textContent = shown(state.writing.entry.text);
}

// What a conversation's buttons show of `run` (null for none): while one
// runs, Send and those of `off` are off and Stop is shown, ready to press.
export function showRunning(run, { send, stop, off = [] }) {
  for (const b of [send, ...off]) b.disabled = Boolean(run);
  stop.hidden = !run;
  stop.disabled = false;
}

// How often a run the page follows is asked after.
export const FOLLOW_EVERY_MS = 1500;
// How many times the end of a followed run looks for the log it left.
const FOLLOW_LOOKS = 4;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Whether the program runs a turn of the conversation `which` names (the
// build_state body): true, false, or null when it could not be asked.
export async function runGoing(which) {
  try {
    const { answer } = await postJSON("/api/apps/build_state", which);
    return Boolean(answer && answer.running === true);
  } catch {
    return null;
  }
}

// Follows a run that outlived the page that asked it, met on opening the
// conversation, until the program says it ended. `state.running` is the
// page's run, shown through `setRunning(run)`; `here()` whether the page
// still shows that conversation, `begin(run)` what it shows meanwhile,
// `gone()` whether the page went away (the following stops quietly);
// `going()` asks whether the run still goes on (true, false, or null for not
// known: asked again, less often while it stays so); `extra` what the
// page's run holds besides. `from`: the page's own run, whose stream broke
// (afterDrop), followed from its first look on. Gives the run ({following:
// true}, with what a stop asked meanwhile left on it) once it ended, still
// `state.running` for the page to end; null when it was not followed to its
// end.
export async function followRun(state, { going, setRunning, here = () => true, begin = () => {}, gone = () => false, extra = {}, every = FOLLOW_EVERY_MS, from = null }) {
  let run = from;
  // The page's own run that is not followed after all ends here.
  const drop = () => {
    if (from && state.running === from) setRunning(null);
    return null;
  };
  if (run) {
    if (!here() || gone()) return drop();
    run.following = true;
    if (state.running !== run) setRunning(run);
  } else {
    if (state.running || (await going()) !== true || state.running || !here() || gone()) return null;
    run = { following: true, ...extra };
    setRunning(run);
  }
  begin(run);
  for (let wait = from ? 0 : every, lost = false; ; ) {
    if (wait) await (lost ? untilOnline(wait) : sleep(wait));
    if (state.running !== run || gone()) return drop();
    const answer = await going();
    if (answer === false) break;
    lost = answer === null;
    wait = lost ? Math.min(Math.max(2 * wait, DROP_FIRST_MS), DROP_MOST_MS) : every;
  }
  return run;
}

// After a dropped connection the program is asked again at once, then
// after 1 s, each wait twice the last, at most 15 s, and at once when the
// browser says it is online again.
export const DROP_FIRST_MS = 1000;
export const DROP_MOST_MS = 15000;

// Waits `ms`, or less when the browser's network comes back meanwhile.
export function untilOnline(ms) {
  if (typeof window === "undefined") return sleep(ms);
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      window.removeEventListener("online", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    window.addEventListener("online", done);
  });
}

// Asks `ask()` until it answers (anything but null), waiting between asks
// as DROP_FIRST_MS and DROP_MOST_MS say; null once `gone()`.
export async function askUntil(ask, { gone = () => false, first = DROP_FIRST_MS, most = DROP_MOST_MS, pause = untilOnline } = {}) {
  for (let wait = first; ; wait = Math.min(2 * wait, most)) {
    if (gone()) return null;
    let answer = null;
    try {
      answer = await ask();
    } catch {
      // Not known yet.
    }
    if (gone()) return null;
    if (answer !== null && answer !== undefined) return answer;
    await pause(wait);
  }
}

// What `ask()` gives once the program answers it: a call that got no
// answer (its error is `lost`: the connection dropped, the program
// restarting) is asked again, waiting as askUntil does; a refusal throws.
export async function onceAnswered(ask, { pause = untilOnline } = {}) {
  for (let wait = DROP_FIRST_MS; ; wait = Math.min(2 * wait, DROP_MOST_MS)) {
    try {
      return await ask();
    } catch (e) {
      if (!e || !e.lost) throw e;
    }
    await pause(wait);
  }
}

// Whether the stored `log` shows that the program took the ask whose entry
// reads `words`: its last ask is that one, and something came after it (the
// run's words, or the note of a run that ended with its page away).
export function askReached(log, words) {
  const list = Array.isArray(log) ? log : [];
  for (let i = list.length - 1; i >= 0; i--) {
    const e = list[i];
    if (!e || e.role !== "user") continue;
    return e.text === words && i < list.length - 1;
  }
  return false;
}

// An entry's list item, marked when its ask never reached the program.
export function unsentMark(item, e) {
  if (!item || !e || e.unsent !== true) return item;
  item.dataset.unsent = "true";
  const mark = document.createElement("span");
  mark.className = "chat-unsent";
  mark.textContent = t("chat_not_sent");
  item.append(document.createElement("br"), mark);
  return item;
}

// What a turn whose stream broke (`run.broken`) does first: the log keeps
// what it shows, and an item of `entryClass` at the end of `list` says the
// connection dropped, until the program answers `going()` again (asked as
// askUntil does). What the page shows of the turn is the program's from
// here on (`store`, the conversation's chatStore, adopts it): the program
// keeps the run, and a write of the page's merged after the program's
// leaves it out. An ask the program never took (no answer to it, no run
// going, and the stored log shows nothing after it) is marked not sent:
// `ask`, its entry in `state.chat` (null for none), gets `unsent`, the log
// is drawn again (`render()`), and `words` go back in `box` unless it holds
// others. Gives "sent" (the page then follows `run` and reads what it
// left), "unsent", or null when `gone()` meanwhile.
export async function afterDrop(run, state, { list, entryClass, going, store, ask, words, box = null, render, gone = () => false }) {
  store.adopt(state.chat);
  const notice = document.createElement("li");
  notice.className = entryClass + " chat-dropped";
  notice.dataset.role = "note";
  notice.textContent = t("chat_dropped");
  list.append(notice);
  notice.scrollIntoView({ block: "nearest" });
  try {
    const now = await askUntil(going, { gone });
    if (now === null) return null;
    // A turn the page asked with no words of the person's own is read again.
    if (run.taken || now === true || !ask) return "sent";
    const log = await askUntil(store.peek, { gone });
    if (log === null) return null;
    if (askReached(log, ask.text)) return "sent";
    // An ask the stored log lacks is the page's to write.
    const last = log.findLast((e) => e && e.role === "user");
    if (!last || last.text !== ask.text) store.disown(ask);
  } finally {
    notice.remove();
  }
  ask.unsent = true;
  if (!state.chat.includes(ask)) state.chat.push(ask);
  render();
  if (box && !box.value.trim()) box.value = words;
  return "unsent";
}

// Reads the log a followed run left, through `load()` (which shows it in
// `state.chat`), until it differs from the one shown, at most a few times:
// the page that asked writes it as its stream ends, a moment after the run;
// a run whose page went away had the program write it before it ended.
// `gone()`: the page went away meanwhile; `every`: the time between looks.
export async function readLeftLog(state, load, { gone = () => false, every = FOLLOW_EVERY_MS } = {}) {
  const seen = JSON.stringify(state.chat);
  for (let i = 0; i < FOLLOW_LOOKS; i++) {
    await load();
    if (gone() || JSON.stringify(state.chat) !== seen) return;
    if (i + 1 < FOLLOW_LOOKS) await sleep(every);
  }
}

// A conversation the program keeps, read and written whole through `call`
// (body keys added to the conversation's own: {} reads, {log, version}
// writes; it gives {status, answer} as postJSON does). `keep(entries)`: what
// of the list is stored. Each reading gives the log's version and each write
// names it; a write refused because the log changed since (another tab, or
// the program writing a run whose page had gone) reads the log again and adds
// to it this page's entries that neither a reading nor a write held, in the
// order the entries happened (inTimeOrder), so no turn is written over.
// An entry with `once` (a text) is one that any page showing the turn may
// write (a note of what the turn did): a merge leaves it out when the log
// holds one with the same `once` already.
export const CHAT_CHANGED = 409;
const SAVE_TRIES = 3;

export function chatStore(call, keep = (entries) => entries.slice()) {
  let version = "";
  // The entries (the very objects) a reading gave or a write stored.
  let known = new WeakSet();
  // Counts readings and writes: a reading that another one overtook is old.
  let seq = 0;
  let queue = Promise.resolve();
  // A page's list → {list, length}: the merged list a write gave back for
  // it, which the page shows from then on, and the older list's length then.
  // A write queued with the older list writes the merged one, never the list
  // without what the merge brought in.
  const mergedInto = new WeakMap();

  const objects = (list) => list.filter((e) => e && typeof e === "object");

  async function read() {
    const { answer } = await call({});
    if (!answer || answer.ok !== true) throw new Error((answer && answer.error) || "no answer");
    return { log: keep(Array.isArray(answer.log) ? answer.log : []), version: typeof answer.version === "string" ? answer.version : "" };
  }

  // Readings asked before now come back as null: what the page draws from
  // here on (a turn of its own) is newer than they are.
  function outdate() {
    ++seq;
  }

  // The stored list, or null when a later reading or write overtook it, or
  // when `take()`, asked as it comes, says the page will not show it (a turn
  // began meanwhile, another conversation was opened): only a list the page
  // shows is its own, so a reading it drops leaves its writes made on what it
  // shows, and merged if the log changed. A failed reading throws. It waits
  // for the page's writes on their way: the program could answer it before
  // taking them, with the log before them.
  async function load(take = () => true) {
    const mine = ++seq;
    await queue;
    const got = await read();
    if (mine !== seq || !take()) return null;
    version = got.version;
    known = new WeakSet(objects(got.log));
    return got.log;
  }

  // Writes `entries` (the page's whole list). Gives {ok, entries}: `entries`
  // is the list as stored when a change meanwhile made it another one, which
  // the page then shows; {ok: false, error} when it could not be stored.
  function save(entries) {
    const run = queue.then(() => write(entries));
    queue = run.catch(() => {});
    return run;
  }

  // `entries` is the page's own list, read again as it grows meanwhile: what
  // it shows after a merge holds what came in during the write too.
  async function write(entries) {
    while (mergedInto.has(entries)) {
      // What the page added to its older list after the merge goes on too.
      const { list: next, length } = mergedInto.get(entries);
      const held = new Set(next);
      for (const e of entries.slice(length)) if (!held.has(e)) next.push(e);
      mergedInto.set(entries, { list: next, length: entries.length });
      entries = next;
    }
    ++seq;
    // What the page had of the program's before this write; after a
    // refusal, the log as the program has it now.
    const before = known;
    let base = null;
    const list = () => {
      if (!base) return entries;
      const held = new Set(objects(base).map((e) => e.once).filter((k) => typeof k === "string"));
      return inTimeOrder(base, entries.filter((e) => !(e && typeof e === "object" && (before.has(e) || held.has(e.once)))));
    };
    for (let i = 0; i < SAVE_TRIES; i++) {
      const sent = list();
      // No version before a reading gave one: the program then takes the
      // write as it is (a version that is no text it refuses).
      const { status, answer } = await call(version ? { log: keep(sent), version } : { log: keep(sent) });
      if (answer && answer.ok === true) {
        version = typeof answer.version === "string" ? answer.version : "";
        known = new WeakSet(objects(sent));
        if (!base) return { ok: true, entries: null };
        const merged = list();
        mergedInto.set(entries, { list: merged, length: entries.length });
        return { ok: true, entries: merged };
      }
      if (status !== CHAT_CHANGED) return { ok: false, error: (answer && answer.error) || "HTTP " + status };
      const now = await read();
      base = now.log;
      version = now.version;
    }
    return { ok: false, error: "the conversation keeps changing" };
  }

  // The stored list as it is now, taking neither its version nor its
  // entries as the page's: a page that merely looks writes as before.
  async function peek() {
    return (await read()).log;
  }

  // Takes `entries` (the page's own objects) as held by the program, or no
  // longer (`disown`): a write merged after a change leaves out those it
  // holds.
  function adopt(entries) {
    for (const e of objects(entries)) known.add(e);
  }
  function disown(entry) {
    if (entry && typeof entry === "object") known.delete(entry);
  }

  return { load, save, outdate, peek, adopt, disown };
}
