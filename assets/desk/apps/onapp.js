// What the agent shows on the running app: pins on its elements, "which
// one?" with outlined candidates, assumption cards, an editable storyboard,
// looks to try and use, and walkthrough strips. The page turns the show
// tools' calls into chat entries as a turn streams in, draws them on the app
// beside the chat through the app page's layer, and sends the person's
// reaction back as their next ask (or writes a chosen look or setting into
// the app). The rules are pure functions that node's test runner checks; the
// rest runs on the page's one thread.

import { postJSON as post } from "../lib/op.js";

export const SHOW_TOOLS = [
  "show_on_app", "ask_on_app", "note_assumptions", "storyboard", "options", "walkthrough",
  "show_on_space", "ask_on_space",
];
export const KINDS = ["heading", "text", "list", "field", "button", "picture", "number"];
export const ASKING = ["choose", "storyboard", "options", "schoose"];
export const MAX_SCREENS = 6;
export const MAX_ITEMS = 12;
// Pins of assumptions are numbered from here (101 is the first item).
export const GUESS_PIN = 101;

const SPACE_TOOLS = ["show_on_space", "ask_on_space"];

// ---------- pure rules ----------

export function takes(ev) {
  return Boolean(ev && ev.type === "tool_call" && SHOW_TOOLS.includes(ev.name));
}

const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (typeof v === "string" ? v : "");
const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// The entry of one show-tool call, cut to what the tools allow; null when
// it gives nothing to draw. `chat` marks a discussion's entries ("discuss");
// the space set's entries are always "space".
export function entryOf(ev, chat) {
  if (!takes(ev)) return null;
  const input = obj(ev.input);
  let e = null;
  switch (ev.name) {
    case "show_on_app": {
      const marks = list(input.marks).slice(0, 6);
      if (marks.length) e = { role: "marks", marks };
      break;
    }
    case "ask_on_app": {
      const choices = list(input.choices).slice(0, 4);
      if (choices.length >= 2) e = { role: "choose", question: text(input.question), choices };
      break;
    }
    case "note_assumptions": {
      const items = list(input.items).slice(0, 5);
      if (items.length) e = { role: "assumed", items };
      break;
    }
    case "storyboard": {
      const screens = list(input.screens).slice(0, MAX_SCREENS).map((s) => {
        const sc = obj(s);
        const items = list(sc.items).slice(0, MAX_ITEMS).map((it) => {
          const i = obj(it);
          const out = { ...i, kind: KINDS.includes(i.kind) ? i.kind : "text", label: text(i.label) };
          return out;
        });
        return { ...sc, name: text(sc.name), items };
      });
      if (screens.length) e = { role: "storyboard", title: text(input.title), screens };
      break;
    }
    case "options": {
      const options = list(input.options).slice(0, 3);
      if (options.length >= 2) e = { role: "options", question: text(input.question), options };
      break;
    }
    case "walkthrough": {
      const title = text(input.title).trim();
      if (title) e = { role: "walk", title };
      break;
    }
    case "show_on_space": {
      const marks = list(input.marks).slice(0, 6);
      if (marks.length) e = { role: "smarks", marks };
      break;
    }
    case "ask_on_space": {
      const choices = list(input.choices).slice(0, 4);
      if (choices.length >= 2) e = { role: "schoose", question: text(input.question), choices };
      break;
    }
  }
  if (!e) return null;
  if (SPACE_TOOLS.includes(ev.name)) e.chat = "space";
  else if (chat) e.chat = chat;
  return e;
}

export function asks(entry) {
  return Boolean(entry && ASKING.includes(entry.role));
}

// Of several walk entries with one title, only the last, where it stands.
export function dedupe(entries) {
  const last = new Map();
  list(entries).forEach((e, i) => {
    if (e && e.role === "walk") last.set(e.title, i);
  });
  return list(entries).filter((e, i) => !(e && e.role === "walk") || last.get(e.title) === i);
}

// Runs of white space made one space, at most n characters.
export function squeeze(s, n) {
  return String(s || "").replace(/\s+/g, " ").trim().slice(0, n);
}

// The ask of a picked candidate: "I mean: <label> [<where> "<words>"]",
// the empty parts left out. `el` is the clicked element as the app page
// describes it (tag, id, text); without it the choice's selector and text.
export function meanAsk(t, choice, el) {
  const c = obj(choice);
  let where;
  let words;
  if (el) {
    where = text(el.tag) + (el.id ? " #" + el.id : "");
    words = squeeze(el.text, 60);
  } else {
    where = text(c.selector).trim();
    words = squeeze(c.text, 60);
  }
  const parts = [];
  if (where) parts.push(where);
  if (words) parts.push('"' + words + '"');
  const head = t("onapp_mean", { label: squeeze(c.label, 200) });
  return parts.length ? head + " [" + parts.join(" ") + "]" : head;
}

// The ask of a built storyboard: one line a screen.
export function storyboardAsk(t, entry) {
  const screens = list(entry && entry.screens);
  const lines = [t("onapp_build_ask", { n: screens.length })];
  screens.forEach((s, i) => {
    const items = list(s.items).map((it) => {
      let w = t("onapp_kind_" + (KINDS.includes(it.kind) ? it.kind : "text")) + ' "' + text(it.label) + '"';
      if (text(it.to)) w += ' → "' + it.to + '"';
      return w;
    });
    lines.push(i + 1 + '. "' + text(s.name) + '": ' + items.join(" · "));
  });
  return lines.join("\n");
}

// Renames a screen, the links to it following.
export function renameScreen(entry, i, name) {
  const old = entry.screens[i].name;
  entry.screens[i].name = name;
  for (const s of entry.screens) for (const it of s.items) if (it.to === old) it.to = name;
}

// Removes a screen and the links to it.
export function removeScreen(entry, i) {
  const [gone] = entry.screens.splice(i, 1);
  for (const s of entry.screens) for (const it of s.items) if (it.to === gone.name) delete it.to;
}

// The next target of a button or list: the other screens in turn, then none.
export function nextTarget(entry, screen, current) {
  const others = entry.screens.filter((s, i) => i !== screen).map((s) => s.name);
  if (!others.length) return "";
  const at = others.indexOf(current);
  return at === others.length - 1 ? "" : others[at + 1];
}

// The page layer's and the hub's check of agent-written CSS: CSS escapes
// undone, in any letter case. Empty when it may be shown.
export function cssProblem(css) {
  const s = String(css || "");
  if (s.trim() === "") return "empty";
  if (new TextEncoder().encode(s).length > 4000) return "longer than 4000 characters";
  const read = unescapeCSS(s).toLowerCase();
  const raw = s.toLowerCase();
  const has = (w) => raw.includes(w) || read.includes(w);
  if (has("</") || has("<!--") || has("<script")) return "it has markup in it";
  if (has("@import") || has("url(") || has("expression(") || has("javascript:")) return "no url(), @import or scripts";
  return "";
}

function unescapeCSS(s) {
  return s.replace(/\\(?:([0-9a-fA-F]{1,6})(?:\r\n|[ \t\n\r\f])?|([\s\S]))/g, (m, hex, ch) => {
    if (hex) {
      const cp = parseInt(hex, 16);
      return cp === 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ? "\ufffd" : String.fromCodePoint(cp);
    }
    return ch === "\n" || ch === "\r" || ch === "\f" ? "" : ch;
  });
}

// A look's label as the app's code and the chat name it: no "*/", single
// spaces.
export function lookLabel(label) {
  return squeeze(String(label || "").split("*/").join(""), 200);
}

// The comment that begins a used look.
export function lookComment(label) {
  return "/* Look: " + lookLabel(label) + " (chosen in Tessary) */";
}

// The app's files after a look is used: into its only stylesheet, else as a
// block before </head> of index.html (or its first page). `files` are the
// overview's paths; `read(path)` gives {text}. Gives {path, text} or an
// {error} key for the page's text.
export function lookPlace(paths) {
  const sheets = paths.filter((p) => /\.css$/i.test(p));
  if (sheets.length === 1) return { path: sheets[0], sheet: true };
  const pages = paths.filter((p) => /\.html?$/i.test(p));
  if (pages.includes("index.html")) return { path: "index.html", sheet: false };
  if (pages.length) return { path: pages[0], sheet: false };
  return null;
}

// The file with the look added last; as it was when that look is its last
// already (a Use sent again after its answer was lost, or from another
// tab), so a look is never written twice in a row.
export function withLook(fileText, sheet, label, css) {
  const body = lookComment(label) + "\n" + String(css).trim() + "\n";
  const old = String(fileText);
  if (sheet) {
    const kept = old.replace(/\s*$/, "");
    return kept.endsWith("\n\n" + body.trimEnd()) || kept === body.trimEnd() ? old : kept + "\n\n" + body;
  }
  const block = "<style data-look>\n" + body + "</style>\n";
  const at = old.search(/<\/head>/i);
  if (at < 0) return old.endsWith(block) ? old : old + (old.endsWith("\n") || old === "" ? "" : "\n") + block;
  return old.slice(0, at).endsWith(block) ? old : old.slice(0, at) + block + old.slice(at);
}

// The value of `key` in the app's settings object (a DEFAULTS or SETTINGS
// constant object) in `code`: {key, value, start, end} where start..end is
// the value's literal; null when none. The key is compared without case,
// then by its last dotted part.
export function findSetting(code, key) {
  const src = String(code || "");
  const head = /\b(?:const|let|var)\s+(?:DEFAULTS|SETTINGS)\s*=\s*\{/g;
  const m = head.exec(src);
  if (!m) return null;
  const open = m.index + m[0].length - 1;
  const close = matchingBrace(src, open);
  if (close < 0) return null;
  const body = src.slice(open, close + 1);
  const wanted = [String(key || "")];
  const last = wanted[0].split(".").pop();
  if (last !== wanted[0]) wanted.push(last);
  for (const w of wanted) {
    const leaf = w.split(".").pop();
    const esc = leaf.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    const re = new RegExp("(?:^|[{,\\s])[\"']?(" + esc + ")[\"']?\\s*:\\s*" +
      "(-?\\d+(?:\\.\\d+)?(?:e[+-]?\\d+)?|true|false|\"(?:[^\"\\\\\\n]|\\\\.)*\"|'(?:[^'\\\\\\n]|\\\\.)*')", "i");
    const hit = re.exec(body);
    if (!hit) continue;
    const literal = hit[2];
    const start = open + hit.index + hit[0].length - literal.length;
    return { key: hit[1], value: literalValue(literal), start, end: start + literal.length };
  }
  return null;
}

function matchingBrace(s, open) {
  let depth = 0;
  let quote = "";
  for (let i = open; i < s.length; i++) {
    const c = s[i];
    if (quote) {
      if (c === "\\") i++;
      else if (c === quote) quote = "";
      continue;
    }
    if (c === '"' || c === "'" || c === "`") quote = c;
    else if (c === "{") depth++;
    else if (c === "}" && --depth === 0) return i;
  }
  return -1;
}

function literalValue(lit) {
  if (lit === "true") return true;
  if (lit === "false") return false;
  if (lit[0] === '"') return JSON.parse(lit);
  if (lit[0] === "'") return JSON.parse('"' + lit.slice(1, -1).replace(/\\'/g, "'").replace(/"/g, '\\"') + '"');
  return Number(lit);
}

// The code with the setting's literal replaced by `typed`, read as the
// setting's own type; null when it does not read as one.
export function withSetting(code, found, typed) {
  let lit;
  if (typeof found.value === "number") {
    const n = Number(String(typed).trim());
    if (String(typed).trim() === "" || !Number.isFinite(n)) return null;
    lit = String(n);
  } else if (typeof found.value === "boolean") {
    const v = String(typed).trim().toLowerCase();
    if (v !== "true" && v !== "false") return null;
    lit = v;
  } else {
    lit = JSON.stringify(String(typed));
  }
  return code.slice(0, found.start) + lit + code.slice(found.end);
}

// The fix ask of a broken walkthrough.
export function fixAsk(t, b) {
  return t("onapp_fix_ask", { title: text(b.title), n: b.step, say: text(b.say), error: text(b.error) });
}

// What the person recorded, as replay steps with captions: only the steps
// with a selector, words or a key, at most 30.
export function recordedSteps(t, steps) {
  return list(steps)
    .filter((s) => s && (s.selector || s.text || (s.do === "key" && s.value)))
    .slice(0, 30)
    .map((s) => {
      const what = squeeze(s.label || s.text || s.value || s.selector, 60);
      const say = s.do === "type" ? t("onapp_rec_type", { what: squeeze(s.label || s.selector, 60), value: squeeze(s.value, 60) })
        : s.do === "select" ? t("onapp_rec_select", { what: squeeze(s.label || s.value, 60) })
          : s.do === "key" ? t("onapp_rec_key", { what: s.value })
            : t("onapp_rec_click", { what });
      return { ...s, say };
    });
}

// The ask box's text after "show the problem": the numbered steps, where it
// went wrong, the replay's first failure, the page errors, the steps as a
// walkthrough would take them, and what should happen.
export function problemAsk(t, { steps, frame, results, opening, errors, should }) {
  const lines = [t("onapp_problem_head")];
  list(steps).forEach((s, i) => lines.push(i + 1 + ". " + s.say));
  lines.push(frame > 0 ? t("onapp_problem_at", { n: frame, say: steps[frame - 1].say }) : t("onapp_problem_open"));
  const failed = list(results).findIndex((r) => r && r.ok === false);
  if (opening) lines.push(t("onapp_problem_opening", { error: opening }));
  else if (failed >= 0) lines.push(t("onapp_problem_failed", { n: failed + 1, error: text(results[failed].error) }));
  if (list(errors).length) lines.push(t("onapp_problem_errors", { errors: list(errors).join("; ") }));
  const plain = list(steps).map((s) => {
    const o = { do: s.do };
    for (const k of ["selector", "text", "value"]) if (s[k]) o[k] = s[k];
    return o;
  });
  lines.push(t("onapp_problem_steps") + " " + JSON.stringify(plain));
  if (String(should || "").trim()) lines.push(t("onapp_problem_should", { should: String(should).trim() }));
  return lines.join("\n");
}

// The line of an answer that pin n points at: when the answer is a numbered
// list ("1. …") of at least `count` lines, the index of the line numbered n
// among all lines; else -1.
export function answerLine(answer, n, count) {
  const lines = String(answer || "").split("\n");
  const numbered = [];
  lines.forEach((l, i) => {
    const m = /^\s*(\d+)[.)]\s/.exec(l);
    if (m) numbered.push({ n: Number(m[1]), i });
  });
  if (numbered.length < count) return -1;
  const hit = numbered.find((x) => x.n === n);
  return hit ? hit.i : -1;
}

// An app frame's size for pictures: at least 320 each way, or the fallback.
export function frameSize(frame, fallback) {
  const w = frame ? Math.round(frame.clientWidth) : 0;
  const h = frame ? Math.round(frame.clientHeight) : 0;
  if (!w || !h) return fallback;
  return { width: Math.max(320, w), height: Math.max(320, h) };
}

// ---------- the page ----------

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The program's answer, with "ok" false and an "error" for a status that is
// no success; a connection cut on the way throws lostAnswer's words.
async function postJSON(url, body) {
  const { status, answer: got } = await post(url, body);
  const fine = status >= 200 && status < 300;
  const answer = got && typeof got === "object" ? got : { ok: false, error: "HTTP " + status };
  if (!fine && !answer.error) answer.error = "HTTP " + status;
  if (!fine) answer.ok = false;
  return answer;
}

function el(tag, cls, words) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (words !== undefined) e.textContent = words;
  return e;
}

function button(words, onClick, cls = "onapp-button") {
  const b = el("button", cls, words);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}

// opts: {t, frames() (Map app id → {frame, app}), origin(id), buildApp(),
// attach(file), toast(text), theme(), note(text, {reload}), save(),
// addEntry(entry), ask: {box, form}, handlers (the desk's app message
// handlers), chats: {discuss?: {app(), ask: {box, form}, note, save}}}.
export function mountOnApp(opts) {
  const { t } = opts;
  let rid = 0;
  const s = {
    showing: null, // {app, marks: entry, assumed: entry, rid, view}
    question: null, // {app, entry, rid, view}
    trying: null, // {app, entry, i, frame}
    recording: null, // {app, rid}
  };

  const chatOf = (entry) => (entry && entry.chat && opts.chats && opts.chats[entry.chat]) || null;
  const askOf = (entry) => (chatOf(entry) || opts).ask;
  const appOf = (entry) => {
    const c = chatOf(entry);
    return c ? c.app() : opts.buildApp();
  };
  const saveOf = (entry) => (chatOf(entry) || opts).save();
  const noteOf = (entry, words, how) => (chatOf(entry) || opts).note(words, how || {});

  function frameOf(app) {
    const f = app && opts.frames().get(app);
    return f && f.frame && f.frame.contentWindow ? f.frame : null;
  }

  function post(app, msg) {
    const frame = frameOf(app);
    if (!frame) return false;
    frame.contentWindow.postMessage(msg, opts.origin(app));
    return true;
  }

  function needApp(app) {
    if (frameOf(app)) return true;
    opts.toast(t("onapp_open_first"));
    return false;
  }

  // Whether the entry's chat takes an ask now: one pressed while its turn
  // runs would be refused by the chat, so the entry stays unanswered.
  function canAsk(entry) {
    const a = askOf(entry);
    if (!a) return false;
    if (a.busy && a.busy()) {
      opts.toast(t("onapp_busy"));
      return false;
    }
    return true;
  }

  function submit(entry, words) {
    const a = askOf(entry);
    if (!a) return;
    a.box.value = words;
    a.form.requestSubmit();
  }

  function fill(entry, words) {
    const a = askOf(entry);
    if (!a) return;
    a.box.value = words;
    a.box.focus();
  }

  // ----- pins -----

  function guesses(assumed) {
    const out = [];
    list(assumed && assumed.items).forEach((it, i) => {
      if (it && !it.done && (text(it.selector).trim() || text(it.text).trim())) {
        out.push({ n: GUESS_PIN + i, kind: "assumed", selector: it.selector, text: it.text, note: it.note });
      }
    });
    return out;
  }

  function show(app, marks, assumed) {
    if (!needApp(app)) return;
    s.question = null;
    const id = ++rid;
    const sent = [...list(marks && marks.marks).slice(0, 6), ...guesses(assumed)];
    s.showing = { app, marks, assumed, rid: id };
    post(app, { desk: "show", rid: id, marks: sent });
  }

  function choose(app, entry) {
    if (!needApp(app)) return;
    s.showing = null;
    const id = ++rid;
    s.question = { app, entry, rid: id };
    post(app, { desk: "choose", rid: id, choices: list(entry.choices).slice(0, 4) });
    markQuestion(entry, true);
  }

  function markQuestion(entry, on) {
    for (const v of views.get(entry) || []) v.classList.toggle("onapp-asking", on);
  }

  function answered(entry, i, el2) {
    if (entry.answer !== undefined || !canAsk(entry)) return;
    entry.answer = i;
    const app = s.question && s.question.entry === entry ? s.question.app : appOf(entry);
    if (s.question && s.question.entry === entry) s.question = null;
    post(app, { desk: "unshow" });
    refresh(entry);
    saveOf(entry);
    submit(entry, meanAsk(t, entry.choices[i], el2));
  }

  // Where each entry is drawn, so a reply can reach its lines.
  const views = new WeakMap();
  function keep(entry, view) {
    if (!views.has(entry)) views.set(entry, new Set());
    views.get(entry).add(view);
    return view;
  }
  // Draws the entry again where it shows (a view is replaced once: the new
  // one is kept by render).
  function refresh(entry) {
    const set = views.get(entry);
    if (!set) return;
    for (const v of [...set]) {
      set.delete(v);
      if (v.isConnected) v.replaceWith(render(entry));
    }
  }

  function light(node) {
    if (!node) return;
    node.scrollIntoView({ block: "center" });
    node.classList.add("onapp-lit");
    setTimeout(() => node.classList.remove("onapp-lit"), 2500);
  }

  // The numbered line of the answer just above a marks entry, as an
  // element of its own (the answer's text is split into lines once).
  function answerLineOf(view, n, count) {
    let ai = view.previousElementSibling;
    while (ai && ai.dataset.role !== "ai" && ai.dataset.role !== "user") ai = ai.previousElementSibling;
    if (!ai || ai.dataset.role !== "ai") return null;
    const first = ai.firstChild;
    if (first && first.nodeType === 3) {
      const spans = first.nodeValue.split("\n").map((l, i, all) => el("span", "onapp-line", l + (i < all.length - 1 ? "\n" : "")));
      first.replaceWith(...spans);
    }
    const lines = [...ai.querySelectorAll(":scope > .onapp-line")];
    const at = answerLine(lines.map((l) => l.textContent.replace(/\n$/, "")).join("\n"), n, count);
    return at >= 0 ? lines[at] : null;
  }

  const handlers = {
    shown(app, data) {
      const sh = s.showing;
      if (!sh || sh.app !== app || !data || data.rid !== sh.rid) return;
      const missing = new Set(list(data.missing));
      for (const v of views.get(sh.marks) || []) {
        v.querySelectorAll("[data-n]").forEach((line) => {
          const gone = missing.has(Number(line.dataset.n));
          line.classList.toggle("onapp-missing", gone);
          const tag = line.querySelector(".onapp-gone");
          if (tag) tag.hidden = !gone;
        });
      }
    },
    pin(app, data) {
      const sh = s.showing;
      if (!sh || sh.app !== app || !data) return;
      const n = Number(data.n);
      if (n > 100 && sh.assumed) {
        for (const v of views.get(sh.assumed) || []) {
          const card = v.querySelector('[data-i="' + (n - GUESS_PIN) + '"]');
          if (!card) continue;
          card.scrollIntoView({ block: "center" });
          const input = card.querySelector("input");
          (input || card).focus();
          card.classList.add("onapp-lit");
          setTimeout(() => card.classList.remove("onapp-lit"), 2500);
        }
        return;
      }
      for (const v of views.get(sh.marks) || []) {
        const line = v.querySelector('[data-n="' + n + '"]');
        if (!line) continue;
        light(line);
        light(answerLineOf(v, n, list(sh.marks.marks).length));
      }
    },
    unshown(app, data) {
      if (s.showing && s.showing.app === app && data && data.rid === s.showing.rid) s.showing = null;
    },
    choosing(app, data) {
      const q = s.question;
      if (!q || q.app !== app || !data || data.rid !== q.rid) return;
      if (!list(data.found).length) opts.toast(t("onapp_none_found"));
    },
    chosen(app, data) {
      const q = s.question;
      if (!q || q.app !== app || !data || data.rid !== q.rid) return;
      s.question = null;
      markQuestion(q.entry, false);
      const i = Number(data.i);
      if (!(i >= 0 && i < list(q.entry.choices).length)) return;
      answered(q.entry, i, data.el || { tag: "", id: "", text: "" });
    },
    recorded(app, data) {
      const r = s.recording;
      if (!r || r.app !== app || !data || data.rid !== r.rid) return;
      s.recording = null;
      r.done(data);
    },
  };
  if (opts.handlers) {
    for (const [kind, fn] of Object.entries(handlers)) opts.handlers.set(kind, (id, data) => fn(id, data));
  }

  // ----- entries -----

  function li(role) {
    const item = el("li", "build-entry onapp-entry");
    item.dataset.role = role;
    return item;
  }

  function renderMarks(entry) {
    const item = li("marks");
    const ol = el("ol", "onapp-marks");
    list(entry.marks).slice(0, 6).forEach((m, i) => {
      const mk = obj(m);
      const n = Number.isInteger(mk.n) ? mk.n : i + 1;
      const line = el("li", "onapp-mark");
      line.dataset.n = String(n);
      line.append(el("span", "onapp-pin", String(n)), el("span", "", text(mk.note) || text(mk.text) || text(mk.selector)));
      const gone = el("span", "onapp-gone", t("onapp_not_shown"));
      gone.hidden = true;
      line.append(gone);
      line.addEventListener("click", () => post(appOf(entry), { desk: "flash", n }));
      ol.append(line);
    });
    item.append(ol, button(t("onapp_show"), () => show(appOf(entry), entry, null)));
    return item;
  }

  function renderChoose(entry, space) {
    const item = li(space ? "schoose" : "choose");
    item.append(el("p", "onapp-question", text(entry.question)));
    const row = el("div", "onapp-choices");
    list(entry.choices).slice(0, 4).forEach((c, i) => {
      const b = button("ABCD"[i] + " · " + text(obj(c).label), () => {
        if (entry.answer !== undefined) return;
        if (space) {
          if (!canAsk(entry)) return;
          entry.answer = i;
          refresh(entry);
          saveOf(entry);
          submit(entry, t("onapp_mean", { label: squeeze(c.label, 200) }) + " [" + text(c.id) + "]");
          return;
        }
        answered(entry, i, null);
      });
      b.dataset.i = String(i);
      if (entry.answer !== undefined) {
        b.disabled = true;
        if (entry.answer === i) b.classList.add("onapp-picked");
      }
      row.append(b);
    });
    item.append(row);
    if (!space && entry.answer === undefined) {
      item.append(button(t("onapp_ask_again"), () => choose(appOf(entry), entry)));
    }
    return item;
  }

  function renderSmarks(entry) {
    const item = li("smarks");
    const ol = el("ol", "onapp-marks");
    list(entry.marks).slice(0, 6).forEach((m, i) => {
      const mk = obj(m);
      const line = el("li", "onapp-mark");
      line.append(el("span", "onapp-pin", String(Number.isInteger(mk.n) ? mk.n : i + 1)), el("span", "", text(mk.note) || text(mk.id)));
      ol.append(line);
    });
    item.append(ol);
    return item;
  }

  function renderAssumed(entry) {
    const item = li("assumed");
    list(entry.items).slice(0, 5).forEach((raw, i) => {
      const it = obj(raw);
      const card = el("div", "onapp-card");
      card.dataset.i = String(i);
      card.tabIndex = -1;
      card.append(el("span", "onapp-pin onapp-guess", "?"), el("span", "onapp-note", text(it.note)));
      if (it.done === "ok") card.append(el("span", "onapp-done", "✓"));
      if (it.done === "changed") card.append(el("span", "onapp-done", "→ " + String(it.now)));
      if (!it.done) {
        card.append(
          button("✓", () => {
            it.done = "ok";
            refresh(entry);
            saveOf(entry);
          }),
          button(t("onapp_about"), () => fill(entry, t("onapp_about_ask", { note: text(it.note) }))),
        );
        if (text(it.setting)) settingInput(entry, it, card);
      }
      item.append(card);
    });
    return item;
  }

  // The setting's input, once the app's code shows its value.
  async function settingInput(entry, it, card) {
    const app = appOf(entry);
    const found = await readSetting(app, it.setting).catch(() => null);
    if (!found || !card.isConnected) return;
    const input = el("input", "onapp-setting");
    input.value = String(found.found.value);
    input.setAttribute("aria-label", text(it.note));
    const saveIt = button(t("onapp_set"), async () => {
      const again = await readSetting(app, it.setting).catch((e) => ({ error: e.message }));
      if (!again || again.error) return opts.toast((again && again.error) || t("onapp_setting_gone"));
      const code = withSetting(again.text, again.found, input.value);
      if (code === null) return opts.toast(t("onapp_setting_bad"));
      let a;
      try {
        a = await postJSON("/api/apps/code", { op: "save", id: app, path: again.path, text: code, hash: again.hash });
      } catch (e) {
        // No answer: it may be saved, and saving the same value again
        // changes nothing.
        return opts.toast(e.message);
      }
      if (!a.ok) return opts.toast(a.error || t("onapp_save_failed"));
      it.done = "changed";
      it.now = input.value;
      noteOf(entry, t("onapp_changed", { note: text(it.note), v: input.value }), { reload: app });
      refresh(entry);
      saveOf(entry);
    });
    card.append(input, saveIt);
  }

  async function readSetting(app, key) {
    const ov = await postJSON("/api/apps/code", { op: "overview", id: app });
    if (!ov.ok) throw new Error(ov.error);
    const paths = list(ov.files).map((f) => text(obj(f).path)).filter((p) => /\.(m?js|html?)$/i.test(p));
    for (const path of paths) {
      const f = await postJSON("/api/apps/code", { op: "file", id: app, path });
      if (!f.ok || f.cut) continue;
      const found = findSetting(f.text, key);
      if (found && ["number", "string", "boolean"].includes(typeof found.value)) return { path, text: f.text, hash: f.hash, found };
    }
    return null;
  }

  function renderStoryboard(entry) {
    // A stored entry may come from the hub as the agent gave it.
    entry.screens = list(entry.screens).map((sc) => ({ ...obj(sc), name: text(obj(sc).name), items: list(obj(sc).items).map(obj) }));
    const item = li("storyboard");
    const open = !entry.sent;
    item.append(el("p", "onapp-question", text(entry.title)));
    const board = el("div", "onapp-board");
    const changed = () => {
      entry.edited = true;
      refresh(entry);
      saveOf(entry);
    };
    entry.screens.forEach((sc, si) => {
      const card = el("div", "onapp-screen");
      const name = el("input", "onapp-screen-name");
      name.value = sc.name;
      name.disabled = !open;
      name.addEventListener("change", () => {
        renameScreen(entry, si, name.value);
        changed();
      });
      card.append(name);
      const items = el("ul", "onapp-items");
      sc.items.forEach((it, ii) => {
        const row = el("li", "onapp-item");
        row.dataset.kind = it.kind;
        row.append(el("span", "onapp-kind", t("onapp_kind_" + it.kind)));
        const label = el("input", "onapp-label");
        label.value = it.label;
        label.disabled = !open;
        label.addEventListener("change", () => {
          it.label = label.value;
          changed();
        });
        row.append(label);
        if (it.kind === "button" || it.kind === "list") {
          const to = button("→ " + (it.to || t("onapp_nowhere")), () => {
            const next = nextTarget(entry, si, it.to || "");
            if (next) it.to = next;
            else delete it.to;
            changed();
          }, "onapp-to");
          to.disabled = !open;
          row.append(to);
        }
        if (open) {
          row.append(
            button("↑", () => {
              if (ii === 0) return;
              sc.items.splice(ii - 1, 0, sc.items.splice(ii, 1)[0]);
              changed();
            }, "onapp-up"),
            button("×", () => {
              sc.items.splice(ii, 1);
              changed();
            }, "onapp-remove-item"),
          );
        }
        items.append(row);
      });
      card.append(items);
      if (open && sc.items.length < MAX_ITEMS) {
        // One button a kind.
        const adds = el("div", "onapp-adds");
        for (const kind of KINDS) {
          const b = button("+ " + t("onapp_kind_" + kind), () => {
            sc.items.push({ kind, label: t("onapp_kind_" + kind) });
            changed();
          }, "onapp-add-item");
          b.dataset.kind = kind;
          adds.append(b);
        }
        card.append(adds);
      }
      if (open && entry.screens.length > 1) {
        card.append(button(t("onapp_remove_screen"), () => {
          removeScreen(entry, si);
          changed();
        }, "onapp-remove-screen"));
      }
      board.append(card);
    });
    item.append(board);
    if (open) {
      const row = el("div", "onapp-row");
      if (entry.screens.length < MAX_SCREENS) {
        row.append(button(t("onapp_add_screen"), () => {
          const n = entry.screens.length + 1;
          entry.screens.push({ name: t("onapp_new_screen", { n }), items: [{ kind: "heading", label: t("onapp_new_screen", { n }) }] });
          changed();
        }, "onapp-add-screen"));
      }
      row.append(button(t("onapp_build_this"), () => {
        if (!canAsk(entry)) return;
        entry.sent = true;
        refresh(entry);
        saveOf(entry);
        submit(entry, storyboardAsk(t, entry));
      }, "primary onapp-build"));
      item.append(row);
    }
    return item;
  }

  function renderOptions(entry) {
    const item = li("options");
    if (!entry.key) entry.key = "look-" + Date.now().toString(36);
    item.append(el("p", "onapp-question", text(entry.question)));
    const tiles = el("div", "onapp-tiles");
    const app = appOf(entry);
    const f = frameOf(app);
    const size = frameSize(f, { width: 1280, height: 860 });
    list(entry.options).slice(0, 3).forEach((raw, i) => {
      const o = obj(raw);
      const tile = el("div", "onapp-tile");
      tile.dataset.i = String(i);
      if (entry.picked === i) tile.classList.add("onapp-picked");
      const problem = cssProblem(o.css);
      const pic = el("button", "onapp-look");
      pic.type = "button";
      const img = el("img");
      img.alt = text(o.label);
      if (!problem) pic.append(img);
      const label = el("span", "onapp-label", text(o.label));
      const status = el("span", "onapp-tile-note");
      if (problem) status.textContent = t("onapp_look_refused") + problem;
      else {
        postJSON("/api/apps/app_still", { id: app, width: size.width, height: size.height, dark: opts.theme() === "dark", css: o.css })
          .then((a) => {
            if (a.ok && a.image) img.src = a.image;
            else status.textContent = t("onapp_no_picture");
          })
          .catch(() => (status.textContent = t("onapp_no_picture")));
      }
      pic.addEventListener("click", () => tryLook(entry, i, tile));
      tile.append(pic, label, status);
      if (entry.picked === undefined) tile.append(button(t("onapp_use"), () => useLook(entry, i, status), "onapp-use"));
      tiles.append(tile);
    });
    item.append(tiles);
    return item;
  }

  function refused(css) {
    const problem = cssProblem(css);
    if (problem) opts.toast(t("onapp_look_refused") + problem);
    return Boolean(problem);
  }

  function tryLook(entry, i, tile) {
    const app = appOf(entry);
    const o = obj(entry.options[i]);
    if (refused(o.css)) return;
    if (!needApp(app)) return;
    const frame = frameOf(app);
    // A look tried on a frame made again since is not on the app.
    const same = s.trying && s.trying.entry === entry && s.trying.i === i && s.trying.frame === frame;
    untried(entry);
    if (same) {
      s.trying = null;
      post(app, { desk: "style", css: "" });
      return;
    }
    const trying = { app, entry, i, frame };
    s.trying = trying;
    tile.classList.add("onapp-trying");
    post(app, { desk: "style", css: o.css });
    // The app's next load ends the look (its page drops the CSS), so the
    // next tap tries it again instead of taking off what is not there.
    frame.addEventListener("load", () => {
      if (s.trying !== trying) return;
      s.trying = null;
      untried(entry);
    }, { once: true });
  }

  function untried(entry) {
    for (const v of views.get(entry) || []) v.querySelectorAll(".onapp-tile").forEach((x) => x.classList.remove("onapp-trying"));
  }

  async function useLook(entry, i, status) {
    const o = obj(entry.options[i]);
    if (refused(o.css)) return;
    const app = appOf(entry);
    const fail = (why) => {
      status.textContent = why;
      opts.toast(why);
    };
    try {
      const ov = await postJSON("/api/apps/code", { op: "overview", id: app });
      if (!ov.ok) return fail(ov.error);
      if (ov.own === false) return fail(t("onapp_not_own"));
      const place = lookPlace(list(ov.files).map((f) => text(obj(f).path)));
      if (!place) return fail(t("onapp_no_page"));
      const f = await postJSON("/api/apps/code", { op: "file", id: app, path: place.path });
      if (!f.ok) return fail(f.error);
      if (f.cut) return fail(t("onapp_too_big"));
      const written = withLook(f.text, place.sheet, o.label, o.css);
      // The look is the app's last already: nothing to write.
      if (written !== f.text) {
        const a = await postJSON("/api/apps/code", { op: "save", id: app, path: place.path, text: written, hash: f.hash });
        if (!a.ok) return fail(a.error || t("onapp_save_failed"));
      }
    } catch (e) {
      return fail(String((e && e.message) || e));
    }
    entry.picked = i;
    s.trying = null;
    noteOf(entry, t("onapp_look_used", { label: lookLabel(o.label) }), { reload: app });
    refresh(entry);
    saveOf(entry);
  }

  function renderWalk(entry) {
    const item = li("walk");
    item.append(el("p", "onapp-question", t("onapp_walk_head", { title: entry.title })));
    const body = el("div", "onapp-walk");
    item.append(body);
    const app = appOf(entry);
    postJSON("/api/apps/walk", { op: "get", id: app, title: entry.title })
      .then((a) => {
        if (!a.ok) {
          body.textContent = t("onapp_walk_gone");
          return;
        }
        const w = obj(a.walk);
        const results = list(w.results);
        const status = el("p", "onapp-walk-status");
        if (w.opening) status.textContent = "✗ " + t("onapp_walk_opening", { error: w.opening });
        else if (w.ok) status.textContent = "✓ " + t("onapp_walk_ok", { n: results.length });
        else status.textContent = "✗ " + t("onapp_walk_stopped", { n: results.length });
        body.append(status, strip(list(a.frames), list(w.steps), results));
        body.append(button(t("onapp_walk_drop"), async () => {
          if (await dropped(app, entry.title)) body.replaceChildren(el("p", "", t("onapp_walk_gone")));
        }));
      })
      .catch(() => (body.textContent = t("onapp_walk_gone")));
    return item;
  }

  // The frames with their captions; a click enlarges (or picks, with
  // onPick), arrows move.
  function strip(frames, steps, results, onPick) {
    const row = el("div", "onapp-strip");
    frames.forEach((src, k) => {
      const fig = el("figure", "onapp-frame");
      fig.tabIndex = 0;
      const img = el("img");
      img.src = src;
      img.alt = "";
      const say = k === 0 ? t("onapp_walk_opened") : k + ". " + text(obj(steps[k - 1]).say);
      const cap = el("figcaption", "", say);
      fig.append(img, cap);
      const r = results[k - 1];
      if (k > 0 && r && r.ok === false) {
        fig.classList.add("onapp-failed");
        fig.append(el("p", "onapp-error", text(r.error)));
      }
      fig.addEventListener("click", () => (onPick ? onPick(k, fig) : fig.classList.toggle("onapp-big")));
      fig.addEventListener("keydown", (e) => {
        const to = e.key === "ArrowRight" ? fig.nextElementSibling : e.key === "ArrowLeft" ? fig.previousElementSibling : null;
        if (!to) return;
        e.preventDefault();
        const big = fig.classList.contains("onapp-big");
        fig.classList.remove("onapp-big");
        if (big) to.classList.add("onapp-big");
        to.focus();
      });
      row.append(fig);
    });
    return row;
  }

  // Drops a kept walkthrough; a refusal or a lost answer is shown, and
  // the walkthrough counts as kept.
  async function dropped(app, title) {
    let a;
    try {
      a = await postJSON("/api/apps/walk", { op: "drop", id: app, title });
    } catch (e) {
      a = { ok: false, error: String((e && e.message) || e) };
    }
    if (!a.ok) opts.toast(a.error || t("answer_lost"));
    return Boolean(a.ok);
  }

  function renderBroke(entry) {
    const item = li("broke");
    item.append(el("p", "onapp-broke-text", entry.step > 0
      ? t("onapp_broke", { n: entry.step, say: text(entry.say), error: text(entry.error) })
      : text(entry.error)));
    if (entry.frame) {
      const img = el("img", "onapp-broke-frame");
      img.src = entry.frame;
      img.alt = "";
      item.append(img);
    }
    if (!entry.done) {
      item.append(
        button(t("onapp_fix"), () => {
          if (!canAsk(entry)) return;
          entry.done = true;
          refresh(entry);
          saveOf(entry);
          submit(entry, fixAsk(t, entry));
        }, "primary onapp-fix"),
        button(t("onapp_walk_drop"), async () => {
          // Done once the walkthrough is gone: one still kept is run again
          // at every check.
          if (!(await dropped(appOf(entry), entry.title))) return;
          entry.done = true;
          refresh(entry);
          saveOf(entry);
        }),
      );
    }
    return item;
  }

  // Pictures of a kept version and of the one after it, by app, version and
  // side. A kept version never changes: its picture is kept for the page's
  // life, also as the picture of that version's own Before, so a chat drawn
  // again asks the program for no new ones. The live app changes with the
  // next ask: its picture is asked again after one.
  const stills = new Map();
  const liveStills = new Set();
  const stillKey = (app, version, side) => JSON.stringify([app, version, side]);
  function stillOf(app, before, side, size) {
    const key = stillKey(app, before, side);
    if (!stills.has(key)) {
      const asked = postJSON("/api/apps/app_still", { id: app, width: size.width, height: size.height, dark: opts.theme() === "dark", before, side })
        .catch((e) => ({ ok: false, error: String((e && e.message) || e) }));
      stills.set(key, asked);
      asked.then((a) => {
        // A failure is asked again the next time the entry is drawn.
        if (!a.ok) stills.delete(key);
        else if (a.live) liveStills.add(key);
        else if (typeof a.version === "string" && a.version && !stills.has(stillKey(app, a.version, ""))) stills.set(stillKey(app, a.version, ""), asked);
      });
    }
    return stills.get(key);
  }

  // Runs `fn` once `node` comes into sight: a long chat asks for the
  // pictures of the entries the person scrolls to, not of all at once.
  function whenSeen(node, fn) {
    if (typeof IntersectionObserver !== "function") return fn();
    const seen = new IntersectionObserver((changes) => {
      if (!changes.some((c) => c.isIntersecting)) return;
      seen.disconnect();
      fn();
    });
    seen.observe(node);
  }

  // The version kept before a change beside the app as the change left it
  // (the oldest newer version, or the live app when none is newer).
  function renderCompare(entry) {
    const item = li("compare");
    const app = appOf(entry);
    const before = text(entry.before);
    const row = el("div", "onapp-compare");
    const asks = [];
    for (const side of ["", "after"]) {
      const fig = el("figure", "onapp-frame");
      fig.dataset.side = side || "before";
      const img = el("img");
      img.alt = "";
      const note = el("p", "onapp-tile-note");
      fig.append(img, el("figcaption", "", t(side ? "onapp_compare_after" : "onapp_compare_before")), note);
      fig.addEventListener("click", () => fig.classList.toggle("onapp-big"));
      row.append(fig);
      asks.push((size) => stillOf(app, before, side, size).then((a) => {
        if (a.ok && a.image) img.src = a.image;
        else note.textContent = t(a.gone ? "onapp_compare_gone" : "onapp_compare_none");
      }));
    }
    item.append(row);
    whenSeen(item, () => {
      const size = frameSize(frameOf(app), { width: 1280, height: 860 });
      for (const ask of asks) ask(size);
    });
    return item;
  }

  function render(entry) {
    const role = entry && entry.role;
    let view = null;
    switch (role) {
      case "marks": view = renderMarks(entry); break;
      case "choose": view = renderChoose(entry, false); break;
      case "schoose": view = renderChoose(entry, true); break;
      case "smarks": view = renderSmarks(entry); break;
      case "assumed": view = renderAssumed(entry); break;
      case "storyboard": view = renderStoryboard(entry); break;
      case "options": view = renderOptions(entry); break;
      case "walk": view = renderWalk(entry); break;
      case "broke": view = renderBroke(entry); break;
      case "compare": view = renderCompare(entry); break;
      default: return null;
    }
    return keep(entry, view);
  }

  // ----- after a turn -----

  async function waitFrame(app, reloaded) {
    let frame = null;
    for (let i = 0; i < 40 && !(frame = frameOf(app)); i++) await sleep(100);
    if (!frame) return false;
    // A frame loaded again (or still loading) is waited for, at most 5 s.
    const loaded = () => frameOf(app) === frame && (opts.frames().get(app) || {}).loaded !== false;
    if (reloaded || !loaded()) for (let i = 0; i < 50 && !loaded(); i++) await sleep(100);
    await sleep(500);
    return true;
  }

  async function after(app, entries, reloaded, chat) {
    const turn = list(entries);
    const chatApp = () => {
      const c = chat && opts.chats && opts.chats[chat];
      return c ? c.app() : opts.buildApp();
    };
    if (!app || chatApp() !== app) return;
    if (!(await waitFrame(app, reloaded)) || chatApp() !== app) return;
    const newest = (role, pick = () => true) => [...turn].reverse().find((e) => e && e.role === role && pick(e));
    const question = newest("choose", (e) => e.answer === undefined);
    if (question) choose(app, question);
    else {
      const marks = newest("marks");
      const assumed = newest("assumed");
      if (marks || assumed) show(app, marks || { marks: [] }, assumed);
    }
    if (reloaded && !turn.some(asks) && !chat) await check(app, turn);
  }

  async function check(app, turn) {
    const skip = turn.filter((e) => e && e.role === "walk").map((e) => e.title);
    let a;
    try {
      a = await postJSON("/api/apps/walk", { op: "check", id: app, skip });
    } catch {
      return;
    }
    if (!a.ok) return;
    for (const b of list(a.broke)) {
      const entry = { role: "broke", title: text(b.title), step: Number(b.step) || 0, say: text(b.say), error: text(b.error) };
      try {
        // "told": this page takes the report; one that no page took comes
        // again at the next check.
        const got = await postJSON("/api/apps/walk", { op: "get", id: app, title: entry.title, told: true });
        const frames = list(got.frames);
        if (frames.length) entry.frame = frames[Math.min(entry.step, frames.length - 1)];
      } catch {
        // The entry goes without its picture.
      }
      opts.addEntry(entry);
    }
  }

  // ----- show the problem -----

  function record(app) {
    if (!needApp(app)) return null;
    const id = ++rid;
    return new Promise((resolve) => {
      s.recording = { app, rid: id, done: resolve };
      post(app, { desk: "record", rid: id });
    });
  }

  function stopRecording() {
    const r = s.recording;
    if (r) post(r.app, { desk: "unrecord" });
  }

  async function problem(app) {
    const got = record(app);
    if (!got) return;
    const box = el("div", "onapp-recording");
    box.append(el("p", "", t("onapp_recording")), button(t("onapp_record_stop"), stopRecording, "primary onapp-record-stop"));
    document.body.append(box);
    const data = await got;
    box.remove();
    const steps = recordedSteps(t, data.steps);
    const size = frameSize(frameOf(app), { width: 1100, height: 760 });
    const replay = await postJSON("/api/apps/walk", {
      op: "replay", id: app, steps: steps.map(({ say, label, ...rest }) => rest),
      width: size.width, height: size.height, dark: opts.theme() === "dark",
    });
    if (!replay.ok) {
      opts.toast(replay.error || t("onapp_replay_failed"));
      return;
    }
    pickFrame(app, steps, replay, list(data.errors));
  }

  function pickFrame(app, steps, replay, errors) {
    const dialog = el("dialog", "onapp-problem");
    dialog.append(el("p", "", t("onapp_problem_pick")));
    let chosen = -1;
    const row = strip(list(replay.frames), steps, list(replay.results), (k, fig) => {
      chosen = k;
      row.querySelectorAll(".onapp-frame").forEach((x) => x.classList.toggle("onapp-chosen", x === fig));
    });
    const should = el("textarea", "onapp-should");
    should.placeholder = t("onapp_problem_should_ph");
    const use = button(t("onapp_problem_use"), () => {
      if (chosen < 0) return opts.toast(t("onapp_problem_pick"));
      const src = String(replay.frames[chosen]);
      opts.attach({ name: "problem.jpg", mime: "image/jpeg", data: src.slice(src.indexOf(",") + 1) });
      const a = opts.ask;
      a.box.value = problemAsk(t, { steps, frame: chosen, results: replay.results, opening: replay.opening, errors, should: should.value });
      a.box.focus();
      dialog.close();
      dialog.remove();
    }, "primary onapp-problem-use");
    dialog.append(row, should, use, button(t("onapp_cancel"), () => {
      dialog.close();
      dialog.remove();
    }));
    document.body.append(dialog);
    dialog.showModal();
  }

  // A new ask of any chat ends pins, outlines and a look being tried, and
  // the pictures of the live app it may change.
  function asked() {
    for (const key of liveStills) stills.delete(key);
    liveStills.clear();
    for (const st of [s.showing, s.question, s.trying]) if (st) post(st.app, { desk: "unshow" });
    if (s.trying) post(s.trying.app, { desk: "style", css: "" });
    s.showing = null;
    s.question = null;
    s.trying = null;
  }

  return { takes, entryOf, render, after, asks, dedupe, asked, problem, handlers };
}
