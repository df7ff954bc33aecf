// The desk page's calls to the program's operations.

import { holdPress } from "./press.js";

// POSTs `body` as JSON to `url`: the status, and the answer (null when the
// reply holds no JSON). A press that asks it lasts until the answer is
// read, and what the press does with the answer is still its act.
export function postJSON(url, body) {
  return holdPress(post(url, body));
}

async function post(url, body) {
  const r = await fetch(url, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  let answer = null;
  try {
    answer = await r.json();
  } catch {
    // No JSON answer: the status says it.
  }
  return { status: r.status, answer };
}

// A desk operation's answer when it says "ok"; else an Error with its
// "error", or the status when it gave none.
export async function deskCall(op, body) {
  const { status, answer } = await postJSON("/api/apps/" + op, body);
  if (!answer || answer.ok !== true) throw new Error((answer && answer.error) || "HTTP " + status);
  return answer;
}

// The log lines after `seq`, through `ask(n)` (the program's LogsAfter):
// {seq, lines}. A program started again counts its lines from 0 anew, so an
// answer's number below the one asked from means a new run: its ring is
// asked for again from 0 and read whole.
export async function logsAfter(ask, seq) {
  let got = (await ask(seq)) || {};
  if (seq > 0 && typeof got.seq === "number" && got.seq < seq) got = (await ask(0)) || {};
  return { seq: typeof got.seq === "number" ? got.seq : seq, lines: Array.isArray(got.lines) ? got.lines : [] };
}
