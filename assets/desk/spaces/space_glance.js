// What a space's drawing shows of the apps' glances and of the flows between
// them: a card's line and due words, whether it needs the person, and an
// arrow's label, width and look. Pure: `t` gives the desk's words, `now` is
// the page clock in milliseconds.

// The due words: how many of the glance's times have come.
export function dueWords(glance, now, t) {
  const due = Array.isArray(glance?.due) ? glance.due.filter((d) => typeof d === "number" && d <= now).length : 0;
  if (!due) return "";
  const text = typeof glance.dueText === "string" ? glance.dueText : "";
  return text.includes("{n}") ? text.split("{n}").join(String(due)) : t("space_due", { n: due });
}

// A card's line: its text and due words, and both for hovering.
export function cardLine(glance, now, t) {
  const text = typeof glance?.text === "string" ? glance.text : "";
  const due = glance ? dueWords(glance, now, t) : "";
  return { text, due, title: [text, due].filter(Boolean).join(" · ") };
}

// Why a card needs the person, or "" when it does not. `live`: what its
// deployments show (canvas_live.js), whose bad or warning state counts.
export function attentionReason(glance, unread, now, t, live) {
  const due = glance ? dueWords(glance, now, t) : "";
  if (due) return due;
  if (glance?.attention && glance.text) return glance.text;
  if (unread > 0) return t("space_new", { n: unread });
  if (live && (live.state === "bad" || live.state === "warn") && live.text) return live.text;
  return "";
}

// Days from local noon of the day `last` (YYYY-MM-DD) to local noon today.
export function daysSince(last, now) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(last || ""));
  if (!m) return null;
  const then = new Date(+m[1], +m[2] - 1, +m[3], 12);
  const today = new Date(now);
  today.setHours(12, 0, 0, 0);
  return Math.round((today - then) / 86400000);
}

// The flow between two apps, in either order.
export function flowOf(flows, x, y) {
  return (flows || []).find((f) => f && ((f.a === x && f.b === y) || (f.a === y && f.b === x))) || null;
}

// How an arrow between two app cards looks: the words after its label,
// its width (null: the plain width), busy or quiet, and the hover lines.
export function arrowLook(flow, now, t) {
  const plain = { extra: "", width: null, busy: false, quiet: false, hover: [] };
  if (!flow || !flow.last) return plain;
  const days = daysSince(flow.last, now);
  if (days === null) return plain;
  const items = flow.items > 0 ? flow.items : 0;
  const reads = flow.reads > 0 ? flow.reads : 0;
  // Five reads count as one thing moved.
  const activity = items || Math.ceil(reads / 5);
  const what = flow.what || t("space_items");
  const quiet = days >= 14;
  let extra = "";
  if (items) extra = t("space_week", { n: items, what });
  else if (quiet) extra = t("space_quiet", { n: days });
  const hover = [];
  if (items) hover.push(t("space_week", { n: items, what }));
  if (reads) hover.push(t("space_reads", { n: reads }));
  hover.push(days <= 0 ? t("space_last_today") : t("space_last", { n: days }));
  return {
    extra,
    width: activity > 0 ? Math.round((2 + Math.min(4, Math.log2(1 + activity))) * 10) / 10 : null,
    busy: activity >= 7,
    quiet,
    hover,
  };
}
