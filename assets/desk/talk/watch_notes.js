// Long-job watches that finished while their discussion was closed: the
// desk mentions each one once, wherever the person is, with a button that
// opens its thread, where the discussion claims the watch and continues.
// The open thread's own watches are the discussion panel's.
import { el } from "../lib/dom.js";
import { deskCall } from "../lib/op.js";
import { elsewhereNote, toMention, watchPollMs } from "./watch_lines.js";

const TOLD_KEY = "desk:watches:told";
const SEEN_EVENT = "desk-watches";

// Every look at the watch list that another part of the page makes is
// passed on here: a watch that a discussion's turn just set is then
// followed at the busy pace at once, not after the idle minute.
export function watchesSeen(list) {
  window.dispatchEvent(new CustomEvent(SEEN_EVENT, { detail: Array.isArray(list) ? list : [] }));
}
const TOLD_KEPT = 200;

function toldIDs() {
  try {
    const v = JSON.parse(localStorage.getItem(TOLD_KEY) || "[]");
    return Array.isArray(v) ? v.map(String) : [];
  } catch {
    return [];
  }
}

function keepTold(ids) {
  try {
    localStorage.setItem(TOLD_KEY, JSON.stringify(ids.slice(-TOLD_KEPT)));
  } catch {
    // Without storage a note may come again after a reload.
  }
}

// desk: {t, shownThread() → {target, thread} | null, openThread(key, thread)}.
export function installWatchNotes(desk) {
  const { t } = desk;
  const box = el("div", { className: "watch-notes", role: "status", "aria-live": "polite" });
  document.body.append(box);
  let timer = 0;
  // The list of the last look that got an answer: a look that gets none
  // keeps its pace, so a running watch is not then looked at idly.
  let last = [];

  function mention(w) {
    const note = el("div", { className: "watch-note", dataset: { id: String(w.id) } });
    const open = el("button", { type: "button", className: "primary watch-open", onclick: () => {
      note.remove();
      desk.openThread(w.app, w.thread);
    } }, t("watch_open"));
    const close = el("button", { type: "button", className: "watch-close", "aria-label": t("watch_close"), onclick: () => note.remove() }, "×");
    note.append(el("p", {}, elsewhereNote(w, t)), el("div", { className: "watch-note-row" }, open, close));
    box.append(note);
  }

  // A list as one look found it: its finished watches mentioned, the next
  // look at its pace.
  function take(all) {
    clearTimeout(timer);
    last = all;
    const told = toldIDs();
    const fresh = toMention(all, desk.shownThread(), told);
    for (const w of fresh) mention(w);
    if (fresh.length) keepTold([...told, ...fresh.map((w) => String(w.id))]);
    timer = setTimeout(poll, watchPollMs(all));
  }

  async function poll() {
    clearTimeout(timer);
    let all;
    try {
      all = (await deskCall("watches", {})).watches;
    } catch {
      timer = setTimeout(poll, watchPollMs(last));
      return;
    }
    take(Array.isArray(all) ? all : []);
  }

  window.addEventListener(SEEN_EVENT, (e) => take(e.detail));
  poll();
  return { poll };
}
