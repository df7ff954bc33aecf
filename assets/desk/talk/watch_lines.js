// The lines the desk shows for long-job watches (the "watches" op): under
// an open discussion, its thread's watches with a Stop waiting button; a
// finished watch of the open thread is claimed and continues the thread
// with a turn of its own; any other finished watch is mentioned once. Pure
// rules, so node's test runner checks them; `t` is the desk's text lookup.

// How often the list is asked for: often while any watch is listed.
export const WATCH_POLL_BUSY_MS = 5000;
export const WATCH_POLL_IDLE_MS = 60000;

export function watchPollMs(watches) {
  return Array.isArray(watches) && watches.length > 0 ? WATCH_POLL_BUSY_MS : WATCH_POLL_IDLE_MS;
}

// The watches of one discussion thread, in the list's order.
export function threadWatches(watches, target, thread) {
  return (Array.isArray(watches) ? watches : []).filter((w) => w && w.app === target && w.thread === thread);
}

// The watches of a research project's space.
export function spaceWatches(watches, spaceID) {
  return (Array.isArray(watches) ? watches : []).filter((w) => w && w.app === "space:" + spaceID);
}

// One line under the discussion: {text, stoppable}. `since` is the start
// as the page words it ("5 min ago").
export function watchLine(w, t, since) {
  if (w.done) return { text: t("watch_finished", { note: w.note }), stoppable: false };
  return { text: t("watch_waiting", { note: w.note, when: since }), stoppable: true };
}

// The finished watch of the open thread to claim, when no turn runs.
export function toClaim(watches, target, thread, turnRunning) {
  if (turnRunning) return null;
  return threadWatches(watches, target, thread).find((w) => w.done) || null;
}

// The note shown as the claimed watch continues the thread.
export function continueNote(w, t) {
  return t(w.ok ? "watch_continue" : "watch_gave_up", { note: w.note });
}

// The prompt of the turn a claimed watch starts: from Tessary, not from
// the person.
export function continuePrompt(w) {
  const out = typeof w.out === "string" && w.out.trim() !== "" ? w.out : "(nothing)";
  const how = w.ok
    ? "Its check passed."
    : "Its check never passed, so Tessary stopped watching after a day.";
  return (
    "(This message comes from Tessary, not from the person.) The job you were watching, \u201c" + w.note +
    "\u201d, has ended. " + how + " The check's output:\n\n" + out +
    "\n\nCarry on with what you were going to do next, and tell the person the result."
  );
}

// The finished watches to mention now: not of the thread the discussion
// shows (`shown`: {target, thread} or null), not mentioned before (`told`:
// their ids).
export function toMention(watches, shown, told) {
  const seen = new Set(Array.isArray(told) ? told.map(String) : []);
  return (Array.isArray(watches) ? watches : []).filter((w) =>
    w && w.done && w.id && !seen.has(String(w.id)) && !(shown && shown.target === w.app && shown.thread === w.thread));
}

// The one mention of a finished watch of another thread.
export function elsewhereNote(w, t) {
  return t("watch_elsewhere", { note: w.note });
}
