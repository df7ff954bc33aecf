// The rules of the research page and of the finding and track cards of a
// discussion answer, kept apart from the page so node's test runner checks
// them: which findings a topic shows, how a tracked number's output is
// read as Markdown, which fenced blocks of an answer become cards, and the
// bodies sent to the research route.

export const OUTCOMES = ["result", "cause", "winner", "loser", "decision", "gotcha", "inconclusive", "bug", "note"];
export const STATUSES = ["exploring", "concluded", "paused"];
// The choices of a tracked number's own refresh, in minutes.
export const REFRESH_MINUTES = [1, 5, 15];
// How often the page looks whether a number is due.
export const REFRESH_TICK_MS = 15000;
// A project just made may not be saved with the spaces yet.
export const GET_AGAIN_MS = 600;
export const MAIN_TOPIC = "t-main";
export const MAX_NEXT = 3;

const text = (v) => (typeof v === "string" ? v : "");
const list = (v) => (Array.isArray(v) ? v : []);

// ---------- spaces ----------

// A space's display name: its text, or the "en" entry of its names.
export function spaceName(space, fallback) {
  if (!space) return fallback;
  if (typeof space.name === "string" && space.name.trim()) return space.name;
  if (space.name && typeof space.name === "object" && typeof space.name.en === "string" && space.name.en) return space.name.en;
  return fallback;
}

// Only the boolean true makes a space a research project.
export function isResearch(space) {
  return Boolean(space && typeof space === "object" && space.research === true);
}

export function researchSpaces(spaces) {
  return list(spaces).filter((s) => isResearch(s) && typeof s.id === "string" && !s.archived);
}

// A new space's id from its name: lower case, each run of other characters
// one "-", none at either end, at most 40 characters, "space" when nothing
// is left, then "-2", "-3" … until it is free.
export function spaceIDFrom(name, taken) {
  let base = String(name || "").toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
  base = base.slice(0, 40).replace(/-+$/, "");
  if (!base) base = "space";
  const used = new Set(list(taken));
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) if (!used.has(base + "-" + n)) return base + "-" + n;
}

// ---------- topics and findings ----------

export const isCurrent = (f) => !text(f && f.superseded_by);

// The topic the page shows first: the one asked for when it is a lead,
// else the main topic, the first open lead, the first lead, or none.
export function chooseTopic(leads, wanted) {
  const all = list(leads);
  if (wanted && all.some((l) => l.id === wanted)) return wanted;
  const main = all.find((l) => l.id === MAIN_TOPIC);
  if (main) return main.id;
  const open = all.find((l) => l.status === "open");
  return open ? open.id : all.length ? all[0].id : "";
}

// Whether a finding belongs to the topic on screen; with no topic at all
// every finding does.
const ofTopic = (f, topic) => !topic || text(f.topic) === topic || (!f.topic && topic === MAIN_TOPIC);

// The current findings of a topic, decisions first, otherwise in the
// answer's order (newest first).
export function topicFindings(findings, topic) {
  const mine = list(findings).filter((f) => f && isCurrent(f) && ofTopic(f, topic));
  return [...mine.filter((f) => f.outcome === "decision"), ...mine.filter((f) => f.outcome !== "decision")];
}

// The replaced findings of a topic, folded away on the page.
export function replacedFindings(findings, topic) {
  return list(findings).filter((f) => f && !isCurrent(f) && ofTopic(f, topic));
}

// The count of current findings per lead id.
export function topicCounts(findings) {
  const n = {};
  for (const f of list(findings)) {
    if (!f || !isCurrent(f)) continue;
    const k = text(f.topic) || MAIN_TOPIC;
    n[k] = (n[k] || 0) + 1;
  }
  return n;
}

// The finding form's fields as the route takes a finding; evidence is one
// entry a line.
export function findingFromForm({ outcome, title, tldr, evidence }) {
  const f = { outcome: text(outcome), title: text(title).trim() };
  const said = text(tldr).trim();
  if (said) f.tldr = said;
  const ev = text(evidence).split("\n").map((x) => x.trim()).filter(Boolean);
  if (ev.length) f.evidence = ev;
  return f;
}

// What a piece of evidence opens: a web link, an instrument (an app at a
// page and "#" state), or nothing (shown as text).
export function evidenceTarget(entry) {
  const s = text(entry).trim();
  if (/^https?:\/\/[^\s]+$/i.test(s)) return { kind: "link", href: s };
  const m = /^app:([a-z0-9][a-z0-9-]*)(\/[^#\s]*)?(#.*)?$/.exec(s);
  if (m) {
    const page = (m[2] || "").replace(/^\/+/, "");
    // A page is a plain relative path inside the app.
    if (page && (!/^[A-Za-z0-9._/-]+$/.test(page) || page.split("/").includes(".."))) return { kind: "text" };
    return { kind: "app", app: m[1], page, hash: m[3] || "" };
  }
  return { kind: "text" };
}

// ---------- tracked numbers ----------

const TABLE_SEP = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;
const HEADING = /^\s{0,3}#{1,6}\s+\S/;
const BOLD_LINE = /^\s*\*\*[^*].*\*\*\s*$/;
const LIST_LINE = /^\s*([-*+]|\d+[.)])\s+\S/;

// Whether a number's output reads as Markdown: a table, a heading, a bold
// line or a list.
export function looksMarkdown(output) {
  const lines = text(output).split("\n");
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i];
    if (l.includes("|") && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1]) && lines[i + 1].includes("|")) return true;
    if (HEADING.test(l) || BOLD_LINE.test(l) || LIST_LINE.test(l)) return true;
  }
  return false;
}

// How the page shows a number's last run: Markdown when it ran well and
// reads so, else plain text; none before its first run.
export function numberShown(number) {
  const last = number && number.last;
  if (!last || typeof last !== "object") return { kind: "none", text: "" };
  const out = text(last.text);
  return { kind: last.ok === true && looksMarkdown(out) ? "md" : "text", text: out, ok: last.ok === true };
}

function cells(line) {
  let s = line.trim();
  if (s.startsWith("|")) s = s.slice(1);
  if (s.endsWith("|") && !s.endsWith("\\|")) s = s.slice(0, -1);
  const out = [];
  let cell = "";
  for (let i = 0; i < s.length; i++) {
    if (s[i] === "\\" && s[i + 1] === "|") {
      cell += "|";
      i++;
    } else if (s[i] === "|") {
      out.push(cell.trim());
      cell = "";
    } else {
      cell += s[i];
    }
  }
  out.push(cell.trim());
  return out;
}

// The Markdown of a number's output as blocks the page builds as elements
// (never as markup): {type: "h", level, text}, {type: "table", head, rows,
// align}, {type: "list", ordered, items}, {type: "code", text},
// {type: "p", text}. One pass over the lines, no nesting.
export function markdownBlocks(source) {
  const lines = text(source).replace(/\r\n?/g, "\n").split("\n");
  const blocks = [];
  let para = [];
  const flush = () => {
    if (para.length) blocks.push({ type: "p", text: para.join("\n") });
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i];
    const fence = /^\s*(`{3,}|~{3,})/.exec(l);
    if (fence) {
      flush();
      const body = [];
      let j = i + 1;
      while (j < lines.length && !lines[j].trim().startsWith(fence[1])) body.push(lines[j++]);
      blocks.push({ type: "code", text: body.join("\n") });
      i = j;
      continue;
    }
    if (!l.trim()) {
      flush();
      continue;
    }
    if (l.includes("|") && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1]) && lines[i + 1].includes("|")) {
      flush();
      const head = cells(l);
      const align = cells(lines[i + 1]).map((c) => (c.endsWith(":") ? (c.startsWith(":") ? "center" : "right") : ""));
      const rows = [];
      let j = i + 2;
      while (j < lines.length && lines[j].includes("|") && lines[j].trim()) rows.push(cells(lines[j++]));
      blocks.push({ type: "table", head, rows, align });
      i = j - 1;
      continue;
    }
    const h = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/.exec(l);
    if (h) {
      flush();
      blocks.push({ type: "h", level: h[1].length, text: h[2] });
      continue;
    }
    const item = /^\s*([-*+]|\d+[.)])\s+(.*)$/.exec(l);
    if (item) {
      flush();
      const ordered = /\d/.test(item[1]);
      const last = blocks[blocks.length - 1];
      if (last && last.type === "list" && last.ordered === ordered && lines[i - 1] && lines[i - 1].trim()) last.items.push(item[2]);
      else blocks.push({ type: "list", ordered, items: [item[2]] });
      continue;
    }
    para.push(l);
  }
  flush();
  return blocks;
}

// A line's inline marks as runs {text, bold, code}.
export function inlineRuns(line) {
  const s = text(line);
  const runs = [];
  const re = /(`+)([\s\S]*?)\1|\*\*([^*]+)\*\*|__([^_]+)__/g;
  let at = 0;
  for (let m; (m = re.exec(s)); ) {
    if (m.index > at) runs.push({ text: s.slice(at, m.index) });
    if (m[1]) runs.push({ text: m[2], code: true });
    else runs.push({ text: m[3] || m[4], bold: true });
    at = m.index + m[0].length;
  }
  if (at < s.length) runs.push({ text: s.slice(at) });
  return runs;
}

// The storage key of a number's own refresh, per space and number.
export const refreshKey = (space, number) => "desk:research:refresh:" + space + "/" + number;

export function refreshChoice(stored) {
  const n = Number(stored);
  return REFRESH_MINUTES.includes(n) ? n : 0;
}

// Whether a number with its own refresh is due: its last run (or the last
// start here) is at least that long ago.
export function refreshDue(number, minutes, now, startedHere = 0) {
  if (!minutes) return false;
  const lastAt = Math.max(Number(number && number.last && number.last.at) || 0, Number(startedHere) || 0);
  return now - lastAt >= minutes * 60000;
}

// The number a kept track card made: the one whose title matches
// regardless of case.
export function numberByTitle(project, title) {
  const want = text(title).trim().toLowerCase();
  return list(project && project.numbers).find((n) => text(n.title).trim().toLowerCase() === want) || null;
}

// ---------- the cards of a discussion answer ----------

function fenceOf(line) {
  const m = /^\s{0,3}(`{3,}|~{3,})\s*(.*)$/.exec(line);
  if (!m || (m[1][0] === "`" && m[2].includes("`"))) return null;
  return { fence: m[1], info: m[2].trim() };
}

function fencedBlocks(source) {
  const lines = text(source).split("\n");
  const found = [];
  for (let i = 0; i < lines.length; i++) {
    const open = fenceOf(lines[i]);
    if (!open) continue;
    let j = i + 1;
    for (; j < lines.length; j++) {
      const close = /^\s{0,3}(`{3,}|~{3,})\s*$/.exec(lines[j]);
      if (close && close[1][0] === open.fence[0] && close[1].length >= open.fence.length) break;
    }
    if (j >= lines.length) break;
    found.push({ from: i, to: j, info: open.info, body: lines.slice(i + 1, j).join("\n") });
    i = j;
  }
  return { lines, found };
}

const words = (info) => info.toLowerCase().split(/[^a-z0-9_-]+/).filter(Boolean);

function stringList(v) {
  if (typeof v === "string") return v.trim() ? [v.trim()] : [];
  return list(v).filter((x) => typeof x === "string" && x.trim()).map((x) => x.trim());
}

// A fenced block's JSON object, or null when it is not one.
function blockObject(body) {
  try {
    const v = JSON.parse(body);
    return v && typeof v === "object" && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

// A `finding` block's card, or null when it stays text: its JSON reads,
// its project is a research space, its outcome is one of the nine and its
// title is not blank.
export function findingCard(body, projects) {
  const v = blockObject(body);
  if (!v) return null;
  const project = text(v.project).trim();
  const outcome = text(v.outcome).trim().toLowerCase();
  const title = text(v.title).trim();
  if (!projects.has(project) || !OUTCOMES.includes(outcome) || !title) return null;
  return {
    kind: "finding",
    project,
    finding: {
      outcome,
      title,
      tldr: text(v.tldr).trim(),
      evidence: stringList(v.evidence),
      supersedes: text(v.supersedes).trim(),
      lead: text(v.lead).trim(),
    },
    next: stringList(v.next).slice(0, MAX_NEXT),
  };
}

// A `track` block's card, or null: a research project, a title and a
// command.
export function trackCard(body, projects) {
  const v = blockObject(body);
  if (!v) return null;
  const project = text(v.project).trim();
  const title = text(v.title).trim();
  const command = text(v.command).trim();
  if (!projects.has(project) || !title || !command) return null;
  return { kind: "track", project, number: { title, on: text(v.on).trim(), command } };
}

// An answer's text without its card blocks, and the cards in order. Any
// other block, and a card block that does not qualify, stays in the text.
// projects: the ids of the research spaces (a Set).
export function answerCards(source, projects) {
  const { lines, found } = fencedBlocks(source);
  const cards = [];
  const drop = new Set();
  for (const b of found) {
    const w = words(b.info);
    const card = w.includes("finding") ? findingCard(b.body, projects) : w.includes("track") ? trackCard(b.body, projects) : null;
    if (!card) continue;
    cards.push(card);
    for (let i = b.from; i <= b.to; i++) drop.add(i);
  }
  if (!cards.length) return { text: text(source), cards };
  const kept = lines.filter((_, i) => !drop.has(i)).join("\n").replace(/\n{3,}/g, "\n\n").trim();
  return { text: kept, cards };
}

// The key a keep sends with "add", so that a keep pressed again after its
// answer was lost keeps nothing more: a new one for each form or proposal.
export function newKeepKey() {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return "k" + [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// A card's key: the same for the card of one answer on every page and
// after a reload (the thread, the card's place, the answer's text).
export function cardKey(thread, index, answer) {
  let h = 0xcbf29ce484222325n;
  for (const b of new TextEncoder().encode(text(thread) + "\n" + index + "\n" + text(answer))) {
    h = BigInt.asUintN(64, (h ^ BigInt(b)) * 0x100000001b3n);
  }
  return "c" + h.toString(16).padStart(16, "0");
}

// The route's body that keeps a finding card: suggested, the answer's text
// without its blocks as its detail, at most three follow-up questions, the
// discussion thread and the card's key.
export function keepFindingBody(card, detail, thread, key = "") {
  const f = { ...card.finding, by: "suggested" };
  for (const k of ["tldr", "supersedes", "lead"]) if (!f[k]) delete f[k];
  if (!f.evidence || !f.evidence.length) delete f.evidence;
  if (text(detail).trim()) f.detail = text(detail).trim();
  const body = { op: "add", space: card.project, finding: f, thread: text(thread) };
  const next = list(card.next).slice(0, MAX_NEXT);
  if (next.length) body.next = next;
  if (key) body.key = key;
  return body;
}

export function keepTrackBody(card, thread) {
  const number = { title: card.number.title, command: card.number.command };
  if (card.number.on) number.on = card.number.on;
  return { op: "number_add", space: card.project, number, thread: text(thread) };
}
