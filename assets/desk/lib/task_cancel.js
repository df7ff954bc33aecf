// The Cancel of a coding agent's sign-in or install, for every view that
// shows one (the AI settings, This computer). Runs on the page's one thread.

import { el } from "./dom.js";

// A Cancel button of the sign-in or install numbered `number` (the two
// share one count), with `props` (its text, class or id); `cancel(number)`
// is its act. Keyed by the number: a redraw that shows the next one (begun
// in another tab) in its place draws a new button, so a press under way on
// this one is not let go on the next one's, and a page that still shows
// one that ended stops no other.
export function taskCancel(number, props, cancel) {
  return el("button", { type: "button", ...props, dataset: { key: "cancel:" + number }, onclick: () => cancel(number) });
}
