// What the drawing shows of glances and flows: due words, the reasons a
// card needs the person, and the arrows' labels, widths and looks.
import { test } from "node:test";
import assert from "node:assert/strict";

import { arrowLook, attentionReason, cardLine, daysSince, dueWords, flowOf } from "../../../assets/desk/spaces/space_glance.js";
import { t } from "../../../assets/desk/lib/i18n.js";

const now = new Date(2026, 11, 16, 9, 30).getTime();
const minute = 60000;

test("due words count the times that have come", () => {
  const cases = [
    [{ due: [now - minute], dueText: "{n} to water" }, "1 to water"],
    [{ due: [now - minute, now, now + minute] }, "2 due"],
    [{ due: [now + minute], dueText: "{n} soon" }, ""],
    [{ due: [now - 1], dueText: "bins out" }, "1 due"],
    [{ due: [now - 1, now - 2], dueText: "{n} of {n}" }, "2 of 2"],
    [{ text: "3 orders" }, ""],
  ];
  for (const [glance, want] of cases) assert.equal(dueWords(glance, now, t), want, JSON.stringify(glance));
  assert.deepEqual(cardLine({ text: "3 orders", due: [now - minute] }, now, t), { text: "3 orders", due: "1 due", title: "3 orders · 1 due" });
  assert.deepEqual(cardLine(undefined, now, t), { text: "", due: "", title: "" });
});

test("a card needs the person for due times, its own reason or new replies", () => {
  const cases = [
    [{ due: [now - minute], dueText: "{n} overdue" }, 0, "1 overdue"],
    [{ attention: true, text: "Stock low" }, 0, "Stock low"],
    [{ attention: true }, 0, ""],
    [undefined, 3, "3 new"],
    [{ text: "fine" }, 0, ""],
  ];
  for (const [glance, unread, want] of cases) assert.equal(attentionReason(glance, unread, now, t), want);
});

test("a card whose deployment fails or warns needs the person, with the live text as the reason", () => {
  const cases = [
    [{ state: "bad", text: "Deploy failed" }, "Deploy failed"],
    [{ state: "warn", text: "Update waiting" }, "Update waiting"],
    [{ state: "ok", text: "Running" }, ""],
    [{ state: "off", text: "Stopped" }, ""],
    [{ state: "bad", text: "" }, ""],
    [null, ""],
  ];
  for (const [live, want] of cases) assert.equal(attentionReason(undefined, 0, now, t, live), want, JSON.stringify(live));
  // The card's own reasons come first.
  assert.equal(attentionReason({ attention: true, text: "Stock low" }, 0, now, t, { state: "bad", text: "Deploy failed" }), "Stock low");
});

test("arrows show the week's flow, or how long it has been quiet", () => {
  const day = (n) => {
    const d = new Date(now - n * 86400000);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  };
  assert.equal(daysSince(day(0), now), 0);
  assert.equal(daysSince(day(20), now), 20);
  const cases = [
    { name: "none", flow: null, want: { extra: "", width: null, busy: false, quiet: false, hover: [] } },
    { name: "items", flow: { a: "x", b: "y", items: 7, what: "orders", reads: 0, last: day(0) },
      want: { extra: "7 orders this week", width: 5, busy: true, quiet: false, hover: ["7 orders this week", "last today"] } },
    { name: "reads only", flow: { a: "x", b: "y", items: 0, reads: 6, last: day(2) },
      want: { extra: "", width: 3.6, busy: false, quiet: false, hover: ["read 6 times this week", "last 2 days ago"] } },
    { name: "quiet", flow: { a: "x", b: "y", items: 0, reads: 0, last: day(20) },
      want: { extra: "nothing for 20 days", width: null, busy: false, quiet: true, hover: ["last 20 days ago"] } },
    { name: "a lot", flow: { a: "x", b: "y", items: 1000, last: day(1) },
      want: { extra: "1000 items this week", width: 6, busy: true, quiet: false, hover: ["1000 items this week", "last 1 day ago"] } },
  ];
  for (const c of cases) assert.deepEqual(arrowLook(c.flow, now, t), c.want, c.name);
  const flows = [{ a: "p", b: "q", last: day(0) }];
  assert.equal(flowOf(flows, "q", "p"), flows[0]);
  assert.equal(flowOf(flows, "p", "r"), null);
});
