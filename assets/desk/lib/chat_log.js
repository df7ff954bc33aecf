import { postJSON } from "./op.js";

// The log of a chat panel: `state.chat` holds its entries and
// `state.writing` the answer still streaming in; `view(entry)` draws an
// entry as a list item of `list`, `shown(words)` what of a streaming answer
// shows. `addAnswer(words)` ends the streaming answer with its whole words,
// drawn as any entry, or adds it when none streamed.
export function chatLog(list, state, view, shown = (words) => words) {
  const scroll = () => {
    list.scrollTop = list.scrollHeight;
  };
  function render() {
    list.replaceChildren(...state.chat.map(view));
    scroll();
  }
  function addEntry(e) {
    state.chat.push(e);
    const item = view(e);
    list.append(item);
    scroll();
    return item;
  }
  function addDelta(piece) {
    if (!state.writing) {
      state.writing = { entry: { role: "ai", text: "" } };
      state.chat.push(state.writing.entry);
      state.writing.li = view(state.writing.entry);
      list.append(state.writing.li);
    }
    state.writing.entry.text += piece;
    state.writing.li.textContent = shown(state.writing.entry.text);
    scroll();
  }
  function addAnswer(words) {
    if (!state.writing) return addEntry({ role: "ai", text: words });
    state.writing.entry.text = words;
    const item = view(state.writing.entry);
    state.writing.li.replaceWith(item);
    state.writing = null;
    return item;
  }
  return { render, addEntry, addDelta, addAnswer };
}

// Adds `piece` to the answer still streaming in (`state.writing`), begun
// with `addEntry(entry)`, which gives the entry's list item, when none is.
export function streamAnswer(state, addEntry, piece) {
  if (!state.writing) {
    const entry = { role: "ai", text: "" };
    state.writing = { entry, li: addEntry(entry) };
  }
  state.writing.entry.text += piece;
  state.writing.li.textContent = state.writing.entry.text;
}

// How often a run the page follows is asked after.
export const FOLLOW_EVERY_MS = 1500;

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
// known: asked again); `extra` what the page's run holds besides. Gives the run ({following: true}, with what a stop
// asked meanwhile left on it) once it ended, still `state.running` for the
// page to end; null when it was not followed to its end.
export async function followRun(state, { going, setRunning, here = () => true, begin = () => {}, gone = () => false, extra = {}, every = FOLLOW_EVERY_MS }) {
  if (state.running || (await going()) !== true || state.running || !here() || gone()) return null;
  const run = { following: true, ...extra };
  setRunning(run);
  begin(run);
  for (;;) {
    await sleep(every);
    if (state.running !== run || gone()) return null;
    if ((await going()) === false) break;
  }
  return run;
}

// A conversation the program keeps, read and written whole through `call`
// (body keys added to the conversation's own: {} reads, {log, version}
// writes; it gives {status, answer} as postJSON does). `keep(entries)`: what
// of the list is stored. Each reading gives the log's version and each write
// names it; a write refused because the log changed since (another tab, or
// the program writing a run whose page had gone) reads the log again and adds
// to it this page's entries that neither a reading nor a write held, so no
// turn is written over.
export const CHAT_CHANGED = 409;
const SAVE_TRIES = 3;

export function chatStore(call, keep = (entries) => entries.slice()) {
  let version = "";
  // The entries (the very objects) a reading gave or a write stored.
  let known = new WeakSet();
  // Counts readings and writes: a reading that another one overtook is old.
  let seq = 0;
  let queue = Promise.resolve();

  const objects = (list) => list.filter((e) => e && typeof e === "object");

  async function read() {
    const { answer } = await call({});
    if (!answer || answer.ok !== true) throw new Error((answer && answer.error) || "no answer");
    return { log: keep(Array.isArray(answer.log) ? answer.log : []), version: typeof answer.version === "string" ? answer.version : "" };
  }

  // The stored list, or null when a later reading or write overtook it. A
  // failed reading throws.
  async function load() {
    const mine = ++seq;
    const got = await read();
    if (mine !== seq) return null;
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
    ++seq;
    // What the page had of the program's before this write; after a
    // refusal, the log as the program has it now.
    const before = known;
    let base = null;
    const list = () => (base ? base.concat(entries.filter((e) => !(e && typeof e === "object" && before.has(e)))) : entries);
    for (let i = 0; i < SAVE_TRIES; i++) {
      const sent = list();
      const { status, answer } = await call({ log: keep(sent), version });
      if (answer && answer.ok === true) {
        version = typeof answer.version === "string" ? answer.version : "";
        known = new WeakSet(objects(sent));
        return { ok: true, entries: base ? list() : null };
      }
      if (status !== CHAT_CHANGED) return { ok: false, error: (answer && answer.error) || "HTTP " + status };
      const now = await read();
      base = now.log;
      version = now.version;
    }
    return { ok: false, error: "the conversation keeps changing" };
  }

  return { load, save };
}
