// A space's Files tab: the folders the space watches on the person's
// machines, a tree on the left and one file on the right, read from its
// end in pieces, followed while it grows, shown as a table when it is CSV,
// and in folders where the person allowed it edited and saved with a
// confirmation and an undo; terminals and tmux sessions open from here.
// Everything that comes from a machine (names, text, cells, errors) is put
// on the page as text, never as markup.
import { el, morphChildren } from "../lib/dom.js";
import { lang, t } from "../lib/i18n.js";
import { loadEditor } from "../code/code_view.js";
import { actKey } from "../lib/op.js";

const PIECE = 1 << 20;
const CSV_PIECE = 256 << 10;
const FOLLOW_KEEP = 4194304;
const TABLE_ROWS = 2000;
const RELIST_MS = 20000;
const FRESH_MS = 90000;
const MAX_OPEN = 40;
const STORE = "desk:files:";
// The program's refusal of a call made with the folders as they were before
// another window changed them.
const FOLDERS_CHANGED = "the folders of this space were changed in another window meanwhile: look at them again, then go on";

// The tab's texts live in files_texts.js under "files_" keys.
const tx = (key, vars = {}) => t("files_" + key, vars);

const CODE_EXT = new Set("json py js mjs ts html htm svg xml css md c cc cpp cxx h hh hpp hxx ipp inl".split(" "));
const GEAR_EXT = new Set("json yaml yml toml ini cfg conf".split(" "));
const RED = /\b(error|fatal|exception|reject|rejected|panic|traceback)\b/i;
const AMBER = /\b(warn|warning)\b/i;

// The code editor's language for a code file's extension.
const EDITOR_LANG = {
  json: "json", py: "python", js: "javascript", mjs: "javascript", ts: "javascript", html: "html", htm: "html",
  svg: "html", xml: "html", css: "css", md: "markdown",
};
for (const c of "c cc cpp cxx h hh hpp hxx ipp inl".split(" ")) EDITOR_LANG[c] = "cpp";

function darkLook() {
  const chosen = document.documentElement.getAttribute("data-theme");
  return chosen ? chosen === "dark" : Boolean(window.matchMedia && matchMedia("(prefers-color-scheme: dark)").matches);
}

const extOf = (name) => (name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "");
const isTable = (name) => ["csv", "tsv"].includes(extOf(name));
const utf8Len = (s) => new TextEncoder().encode(s).length;

// A piece read from inside a file loses its first, partial line; where the
// rest starts is counted back from the piece's end, since the head's
// replacement character stands for one to three bytes of a cut character.
// A rest that holds one itself is counted from the front.
function restStart(a, text, cut) {
  const rest = text.slice(cut);
  if (!rest.includes("\uFFFD")) return a.from + a.len - utf8Len(rest);
  return a.from + utf8Len(text.slice(0, cut));
}

export function sizeText(n) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return (i === 0 ? String(v) : v < 10 ? v.toFixed(1) : String(Math.round(v))) + " " + units[i];
}

export function agoText(sec, nowSec) {
  const d = Math.max(0, Math.round(nowSec - sec));
  if (d < 60) return d + "s";
  if (d < 3600) return Math.round(d / 60) + "m";
  if (d < 86400) return Math.round(d / 3600) + "h";
  if (d < 30 * 86400) return Math.round(d / 86400) + "d";
  return new Date(sec * 1000).toLocaleDateString(lang(), { month: "short", day: "numeric" });
}

// CSV (or TSV) text as rows of cells; double-quoted cells stay whole.
export function parseCSV(text, sep) {
  const rows = [];
  let row = [];
  let cell = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"' && cell === "") quoted = true;
    else if (c === sep) {
      row.push(cell);
      cell = "";
    } else if (c === "\n" || c === "\r") {
      if (c === "\r" && text[i + 1] === "\n") i++;
      row.push(cell);
      rows.push(row);
      row = [];
      cell = "";
    } else cell += c;
  }
  if (cell !== "" || row.length) {
    row.push(cell);
    rows.push(row);
  }
  return rows;
}

// The number of lines that differ once equal heads and tails are off.
export function changedLines(a, b) {
  const x = a.split("\n");
  const y = b.split("\n");
  let s = 0;
  while (s < x.length && s < y.length && x[s] === y[s]) s++;
  let e = 0;
  while (e < x.length - s && e < y.length - s && x[x.length - 1 - e] === y[y.length - 1 - e]) e++;
  return Math.max(1, Math.max(x.length, y.length) - s - e);
}

// The space's own tmux session name.
export function spaceSession(id) {
  const n = String(id).replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 40);
  return n || "tessary";
}

// box: the element to fill. opts: {space, call(op, body) → answer, toast,
// ask(text) → Promise<bool>}. Returns {destroy}.
export function mountFiles(box, opts) {
  const { space } = opts;
  // A call by a root's index names the folder too: after another window
  // changed the folders, an index may mean another one, which then refuses.
  const call = async (op, body) => {
    const sent = { space, ...body };
    if (op === "files" && typeof body.root === "number" && !body.at) sent.at = rootAt(body.root);
    let a;
    try {
      a = await opts.call(op, sent);
    } catch (e) {
      // The desk's call keeps only a refusal's words.
      a = { ok: false, error: e.message, changed: e.message === FOLDERS_CHANGED, lost: !!e.lost };
    }
    if (a && a.changed) foldersChanged();
    return a;
  };
  const toast = opts.toast || (() => {});
  const ask = opts.ask || ((q) => Promise.resolve(window.confirm(q)));
  const key = STORE + space;
  const kept = (() => {
    try {
      return JSON.parse(localStorage.getItem(key) || "{}");
    } catch {
      return {};
    }
  })();
  const s = {
    conf: null,
    root: Number(kept.root) || 0,
    sort: kept.sort === "new" ? "new" : "name",
    open: new Map((Array.isArray(kept.open) ? kept.open : [""]).map((d) => [String(d), null])),
    file: null,
    follow: null,
    editing: null,
    lastSave: null,
    marks: typeof kept.marks === "string" ? kept.marks : "",
    wrap: !!kept.wrap,
    filter: "",
    destroyed: false,
  };
  if (!s.open.has("")) s.open.set("", null);
  const remember = () => {
    const f = s.file && { path: s.file.path };
    localStorage.setItem(key, JSON.stringify({ root: s.root, at: rootAt(s.root), sort: s.sort, open: [...s.open.keys()].slice(0, MAX_OPEN), file: f, marks: s.marks, wrap: s.wrap }));
  };
  // An edit with changes that goes without a question (the Files view or
  // the space left, the page reloaded or closed) is kept with the reading
  // it was made on, and taken up again when that file opens here next.
  const editKey = key + ":edit";
  function keepEdit() {
    if (!s.editing || !editor || !s.file) return;
    const text = editor.value();
    if (text === s.editing.text) return dropKeptEdit();
    try {
      localStorage.setItem(editKey, JSON.stringify({ at: s.editing.at, path: s.file.path, base: s.editing.text, hash: s.editing.hash, text }));
    } catch {
      // No room: the edit goes as it did before.
    }
  }
  const dropKeptEdit = () => localStorage.removeItem(editKey);
  function keptEditOf(path) {
    try {
      const k = JSON.parse(localStorage.getItem(editKey) || "null");
      return k && k.path === path && sameRoot(k.at, rootAt(s.root)) && typeof k.text === "string" ? k : null;
    } catch {
      return null;
    }
  }
  window.addEventListener("pagehide", keepEdit);

  const top = el("div", { className: "files-top" });
  const side = el("aside", { className: "files-side" });
  const divider = el("div", { className: "files-split", tabIndex: 0, role: "separator", title: tx("split") });
  const main = el("div", { className: "files-main" });
  const body = el("div", { className: "files-body" }, side, divider, main);
  const root = el("div", { className: "files" }, top, body);
  box.replaceChildren(root);
  const sideW = Number(localStorage.getItem(STORE + "sidew")) || 0;
  if (sideW) side.style.width = sideW + "px";

  const where = () => {
    const r = s.conf && s.conf.roots[s.root];
    return r && r.machine ? r.machine : tx("this_computer");
  };
  const currentRoot = () => (s.conf ? s.conf.roots[s.root] : null);
  function rootAt(i) {
    const r = s.conf && s.conf.roots[i];
    return r ? { machine: r.machine || "", path: r.path } : undefined;
  }
  const sameRoot = (a, b) => Boolean(a && b && a.machine === b.machine && a.path === b.path);

  // Another window changed the folders: read them again. An edit under way
  // keeps its text and its folder: when that folder is gone, its saves stay
  // refused, and letting the edit go reads the folders again.
  async function foldersChanged() {
    if (s.destroyed) return;
    if (!s.editing) return start();
    s.stale = true;
    const at = s.editing.at;
    const a = await call("files", { op: "get" });
    if (!a.ok || s.destroyed || !s.editing || s.editing.at !== at) return;
    const i = a.roots.findIndex((r) => sameRoot({ machine: r.machine || "", path: r.path }, at));
    if (i < 0) return;
    s.conf = a;
    s.root = i;
    s.stale = false;
    remember();
    renderTop();
  }

  // ---------- the top bar ----------

  function renderTop() {
    const roots = s.conf.roots;
    if (!roots.length) {
      top.replaceChildren();
      renderEmpty();
      return;
    }
    const buttons = roots.map((r, i) => el("button", { type: "button", className: "files-root" + (i === s.root ? " on" : ""), onclick: () => pickRoot(i) },
      r.name || (r.machine || tx("this_computer")) + ":" + r.path));
    const r = currentRoot();
    const badge = el("span", { className: "files-badge" + (r.edit ? " edit" : "") }, r.edit ? "✎ " + tx("can_edit") : tx("ro"));
    const mark = (s.conf.production || [])[s.root];
    const prod = mark ? el("span", { className: "files-badge prod" }, tx("prod", { mark })) : "";
    top.replaceChildren(...buttons, badge, prod,
      el("button", { type: "button", title: tx("term_t"), onclick: () => terminal("") }, "⌨ " + tx("term")),
      el("button", { type: "button", onclick: tmuxPanel }, "tmux"),
      el("button", { type: "button", className: "files-folders", onclick: foldersDialog }, tx("folders")));
  }

  function renderEmpty() {
    const version = s.conf.version;
    const hosts = s.conf.machines || [];
    const pick = el("select", { className: "files-machine" },
      el("option", { value: "" }, tx("this_computer")), ...hosts.map((h) => el("option", { value: h }, h)));
    pick.value = hosts.includes("prod") ? "prod" : hosts[0] || "";
    const path = el("input", { className: "files-path", placeholder: "/var/log/myapp" });
    const name = el("input", { className: "files-name", placeholder: tx("name") });
    const err = el("p", { className: "files-error", hidden: true });
    const go = el("button", { type: "button", className: "primary", onclick: async () => {
      const a = await call("files", { op: "set", version, conf: { roots: [{ machine: pick.value, path: path.value, name: name.value }], hide: s.conf.hide } });
      if (!a.ok) {
        if (a.changed) toast(a.error);
        err.textContent = a.error || "?";
        err.hidden = false;
        return;
      }
      await start();
    } }, tx("add"));
    side.replaceChildren();
    main.replaceChildren(el("div", { className: "files-empty" }, el("h2", {}, tx("empty_h")), el("p", {}, tx("empty_p")),
      el("label", {}, tx("machine"), " ", pick), el("label", {}, tx("path"), " ", path), el("label", {}, name), go, err));
  }

  async function pickRoot(i) {
    if (!(await leaveEdit())) return;
    stopFollow();
    s.root = i;
    s.open = new Map([["", null]]);
    s.file = null;
    remember();
    renderTop();
    // Drawn at once: the rows and the file of the folder left, pressed while
    // the new one is listed, would act on the new one.
    renderTree();
    renderFile();
    await listAll();
    renderFile();
  }

  // ---------- the tree ----------

  const filterBox = el("input", { type: "search", className: "files-filter", placeholder: tx("filter"), oninput: () => {
    s.filter = filterBox.value.toLowerCase();
    renderTree();
  } });
  const sortButton = el("button", { type: "button", onclick: () => {
    s.sort = s.sort === "name" ? "new" : "name";
    remember();
    renderTree();
  } });
  const treeBox = el("div", { className: "files-tree" });

  // A listing lands only in the tree it was asked for: not after another
  // folder was picked (s.open is then another one), nor into a folder
  // closed while it was on its way. Gives whether it listed, or null when
  // it did not land.
  async function list(dir) {
    const open = s.open;
    const a = await call("files", { op: "list", root: s.root, dir });
    if (s.open !== open || !open.has(dir)) return null;
    open.set(dir, a.ok ? { entries: a.entries, more: a.more } : { error: a.error || "?" });
    return a.ok;
  }

  async function listAll() {
    await Promise.all([...s.open.keys()].map(async (d) => {
      if ((await list(d)) === false && d !== "") s.open.delete(d);
    }));
    renderTree();
  }

  function sorted(entries) {
    const list = entries.filter((e) => e.type === "dir" || (e.type === "link" && e.to === "dir") || !s.filter || e.name.toLowerCase().includes(s.filter));
    if (s.sort === "new") {
      const dirFirst = (e) => e.type === "dir" || (e.type === "link" && e.to === "dir");
      return [...list].sort((a, b) => (dirFirst(b) - dirFirst(a)) || b.mtime - a.mtime);
    }
    return list;
  }

  function icon(e) {
    if (e.type === "dir" || (e.type === "link" && e.to === "dir")) return "📁";
    if (e.type === "link") return "🔗";
    const x = extOf(e.name);
    if (x === "log") return "📜";
    if (x === "csv" || x === "tsv") return "📊";
    if (GEAR_EXT.has(x)) return "⚙";
    return "📄";
  }

  function rows(dir, depth) {
    const got = s.open.get(dir);
    if (!got) return [];
    if (got.error) return [el("div", { className: "files-error", style: `padding-left:${depth * 14}px` }, got.error)];
    if (!got.entries.length) return [el("div", { className: "files-none", style: `padding-left:${depth * 14}px` }, tx("folder_empty"))];
    const now = Date.now() / 1000;
    const out = [];
    for (const e of sorted(got.entries)) {
      const path = dir ? dir + "/" + e.name : e.name;
      const isDir = e.type === "dir" || (e.type === "link" && e.to === "dir");
      const open = s.open.has(path);
      const row = el("div", { className: "files-row" + (s.file && s.file.path === path ? " on" : ""), style: `padding-left:${depth * 14}px`,
        dataset: { path, key: "file:" + path }, onclick: async () => {
          if (isDir) {
            // As the tree is now: a second press before the listing came
            // closes the folder again.
            if (s.open.has(path)) {
              for (const k of [...s.open.keys()]) if (k === path || k.startsWith(path + "/")) s.open.delete(k);
            } else {
              s.open.set(path, null);
              await list(path);
            }
            remember();
            renderTree();
          } else {
            openFile(path);
          }
        } },
        el("span", { className: "files-exp" }, isDir ? (open ? "▾" : "▸") : ""),
        el("span", { className: "files-icon" }, icon(e)),
        el("span", { className: "files-name" }, e.name),
        isDir ? "" : el("span", { className: "files-size" }, sizeText(e.size)),
        el("span", { className: "files-age" }, agoText(e.mtime, now)),
        !isDir && now - e.mtime < FRESH_MS / 1000 ? el("span", { className: "files-live", title: tx("live") }, "●") : "",
        isDir ? el("button", { type: "button", className: "files-term", title: tx("term_t"), onclick: (ev) => {
          ev.stopPropagation();
          terminal(path);
        } }, "⌨") : "");
      out.push(row);
      if (isDir && open) out.push(...rows(path, depth + 1));
    }
    if (got.more) out.push(el("div", { className: "files-none" }, tx("more")));
    return out;
  }

  function renderTree() {
    sortButton.textContent = s.sort === "name" ? tx("sort_name") : tx("sort_new");
    morphChildren(treeBox, rows("", 0));
    if (!side.contains(treeBox)) {
      side.replaceChildren(el("div", { className: "files-tools" }, filterBox, sortButton,
        el("button", { type: "button", title: tx("refresh"), onclick: async () => {
          await listAll();
          if (s.file && !s.follow) openFile(s.file.path, true);
        } }, tx("refresh"))), treeBox);
    }
  }

  // ---------- the file ----------

  const head = el("div", { className: "files-head" });
  const bar = el("div", { className: "files-bar", hidden: true });
  const shown = el("div", { className: "files-shown" });
  let editor = null;
  let viewer = null;
  let atBottom = true;

  // The desk's code editor over `text`, loaded on first use; a plain text
  // box stands in when it cannot load. `onSave` is Ctrl+S.
  function codeBox(text, path, readOnly, onSave) {
    const box = el("div", { className: "files-code" + (readOnly ? " ro" : "") });
    const ed = { box, cm: null, area: null, gone: false };
    ed.value = () => (ed.cm ? ed.cm.getText() : ed.area ? ed.area.value : text);
    ed.destroy = () => {
      ed.gone = true;
      if (ed.cm) ed.cm.destroy();
    };
    loadEditor().then((mod) => {
      if (ed.gone) return;
      ed.cm = mod.makeEditor({ parent: box, text, lang: EDITOR_LANG[extOf(path)] || "", readOnly, wrap: s.wrap, dark: darkLook(), onSave });
      if (!readOnly) ed.cm.focus();
    }, () => {
      if (ed.gone) return;
      ed.area = el("textarea", { className: "files-editor", spellcheck: false, value: text, readOnly });
      ed.area.addEventListener("keydown", (e) => {
        if ((e.ctrlKey || e.metaKey) && e.key === "s" && onSave) {
          e.preventDefault();
          onSave();
        }
      });
      box.replaceChildren(ed.area);
    });
    return ed;
  }
  shown.addEventListener("scroll", () => {
    atBottom = shown.scrollHeight - shown.scrollTop - shown.clientHeight < 40;
  });

  async function openFile(path, again) {
    if (!again && !(await leaveEdit())) return;
    stopFollow();
    const table = isTable(path);
    const f = { path, reading: true, table, asTable: table };
    s.file = f;
    remember();
    renderTree();
    renderFile();
    const a = await call("files", { op: "read", root: s.root, file: path, end: true, len: table ? CSV_PIECE : PIECE });
    // Another file, or this one on another folder or read again, opened
    // meanwhile: this reading is not what the view shows.
    if (s.file !== f) return;
    if (!a.ok) {
      s.file = { path, error: a.error || "?" };
      renderFile();
      return;
    }
    let text = a.text || "";
    let from = a.from;
    if (from > 0 && !a.binary) {
      const nl = text.indexOf("\n");
      const cut = nl < 0 ? text.length : nl + 1;
      from = restStart(a, text, cut);
      text = text.slice(cut);
    }
    Object.assign(s.file, { reading: false, size: a.size, mtime: a.mtime, from, to: a.from + a.len, text, binary: a.binary, hash: a.hash || "", editable: !!a.editable, writable: !!a.writable, whole: !!a.hash });
    if (table && from > 0) {
      const h = await call("files", { op: "read", root: s.root, file: path, from: 0, len: 8192 });
      if (s.file !== f) return;
      f.header = h.ok ? (h.text || "").split("\n")[0] : "";
    }
    if (s.lastSave && (s.lastSave.path !== path || !sameRoot(s.lastSave.at, rootAt(s.root)) || s.lastSave.hash !== s.file.hash)) {
      if (s.lastSave.path === path) s.lastSave = null;
    }
    const lost = !s.editing && !f.binary && keptEditOf(path);
    if (lost) {
      // Saved over the reading it was made on: a file changed since then
      // refuses the save, and the text stays to be copied.
      s.editing = { text: lost.base, hash: lost.hash, at: lost.at, typed: lost.text };
      f.asTable = false;
      editor = null;
    }
    renderFile();
  }

  function headButton(label, fn, title) {
    return el("button", { type: "button", title: title || "", onclick: fn }, label);
  }

  function renderFile() {
    if (editor && !s.editing) {
      editor.destroy();
      editor = null;
    }
    if (viewer) {
      viewer.destroy();
      viewer = null;
    }
    const f = s.file;
    if (!f) {
      head.replaceChildren();
      bar.hidden = true;
      shown.replaceChildren(el("p", { className: "note" }, tx("pick")));
      main.replaceChildren(head, bar, shown);
      return;
    }
    main.replaceChildren(head, bar, shown);
    if (f.reading) {
      head.replaceChildren(el("strong", {}, f.path));
      shown.replaceChildren(el("p", { className: "note" }, tx("reading")));
      return;
    }
    if (f.error) {
      head.replaceChildren(el("strong", {}, f.path));
      shown.replaceChildren(el("p", { className: "files-error" }, f.error));
      return;
    }
    const r = currentRoot();
    const part = f.from > 0 || f.to < f.size;
    const undoable = s.lastSave && sameRoot(s.lastSave.at, rootAt(s.root)) && s.lastSave.path === f.path && s.lastSave.hash === f.hash;
    const marks = el("input", { className: "files-marks", placeholder: tx("mark"), value: s.marks, onchange: () => {
      s.marks = marks.value;
      remember();
      renderFile();
    } });
    head.replaceChildren(
      el("strong", { className: "files-file" }, f.path),
      el("span", { className: "files-meta" }, part ? tx("shown", { shown: sizeText(f.to - f.from), size: sizeText(f.size) }) : sizeText(f.size)),
      el("span", { className: "files-meta" }, tx("changed", { ago: agoText(f.mtime, Date.now() / 1000) })),
      s.editing ? "" : headButton(s.follow ? tx("following") : tx("follow"), toggleFollow, tx("follow_title")),
      f.from > 0 && !s.editing ? headButton(tx("earlier"), earlier) : "",
      f.from > 0 && !s.editing ? headButton(tx("from_start"), fromStart) : "",
      f.to < f.size && !s.follow && !s.editing ? headButton(tx("to_end"), () => openFile(f.path, true)) : "",
      s.editing ? "" : headButton(tx("refresh"), () => openFile(f.path, true)),
      f.editable && !s.editing ? headButton(tx("edit"), startEdit) : "",
      r.edit && f.whole && !f.writable ? el("button", { type: "button", disabled: true, title: tx("not_writable", { where: where() }) }, tx("edit")) : "",
      undoable && !s.editing ? headButton(tx("undo"), undoSave) : "",
      f.table ? headButton(f.asTable ? tx("text") : tx("table"), () => {
        f.asTable = !f.asTable;
        renderFile();
      }) : headButton(tx("wrap"), () => {
        s.wrap = !s.wrap;
        remember();
        renderFile();
      }),
      marks,
      headButton("⌨", () => terminal(f.path.includes("/") ? f.path.slice(0, f.path.lastIndexOf("/")) : ""), tx("term_file_t")),
      headButton(tx("copy_path"), () => {
        const p = r.path.replace(/\/$/, "") + "/" + f.path;
        navigator.clipboard?.writeText(p).then(() => toast(tx("copied")), () => toast(p));
      }));
    if (s.editing) {
      renderEditBar();
      if (!editor) editor = codeBox(s.editing.typed ?? s.editing.text, f.path, false, askSave);
      shown.replaceChildren(editor.box);
      return;
    }
    if (f.binary) {
      shown.replaceChildren(el("p", { className: "note" }, tx("binary", { size: sizeText(f.size) })));
      return;
    }
    if (f.table && f.asTable) {
      shown.replaceChildren(tableOf(f));
      return;
    }
    if (CODE_EXT.has(extOf(f.path))) {
      // A code file reads in the editor, with its colours.
      viewer = codeBox(f.text, f.path, true, null);
      shown.replaceChildren(viewer.box);
      return;
    }
    shown.replaceChildren(linesOf(f.text));
    if (atBottom) shown.scrollTop = shown.scrollHeight;
  }

  function linesOf(text) {
    const words = s.marks.split(",").map((w) => w.trim()).filter(Boolean);
    const code = CODE_EXT.has(extOf(s.file.path));
    const pre = el("pre", { className: "files-text" + (s.wrap ? " wrap" : "") + (code ? " code" : "") });
    for (const line of text.split("\n")) {
      const row = el("div", { className: "files-line" + (!code && RED.test(line) ? " red" : !code && AMBER.test(line) ? " amber" : "") });
      if (words.length) {
        const lower = line.toLowerCase();
        let i = 0;
        while (i < line.length) {
          let next = -1;
          let len = 0;
          for (const w of words) {
            const at = lower.indexOf(w.toLowerCase(), i);
            if (at >= 0 && (next < 0 || at < next)) {
              next = at;
              len = w.length;
            }
          }
          if (next < 0) {
            row.append(line.slice(i));
            break;
          }
          row.append(line.slice(i, next), el("mark", {}, line.slice(next, next + len)));
          i = next + len;
        }
      } else {
        row.textContent = line;
      }
      pre.append(row);
    }
    return pre;
  }

  function tableOf(f) {
    const sep = extOf(f.path) === "tsv" ? "\t" : ",";
    const all = parseCSV(f.text, sep);
    let header = null;
    if (f.from > 0) header = f.header ? parseCSV(f.header, sep)[0] : null;
    else header = all.shift() || [];
    const data = all.slice(-TABLE_ROWS);
    if (f.sortCol !== undefined) {
      const c = f.sortCol;
      const num = (v) => v !== undefined && v.trim() !== "" && !isNaN(Number(v));
      data.sort((a, b) => {
        const x = a[c];
        const y = b[c];
        const d = num(x) && num(y) ? Number(x) - Number(y) : String(x ?? "").localeCompare(String(y ?? ""));
        return f.sortDown ? -d : d;
      });
    }
    const table = el("table", { className: "files-table" });
    if (header) {
      table.append(el("thead", {}, el("tr", {}, ...header.map((h, i) => el("th", { onclick: () => {
        f.sortDown = f.sortCol === i ? !f.sortDown : false;
        f.sortCol = i;
        renderFile();
      } }, h)))));
    }
    table.append(el("tbody", {}, ...data.map((r) => el("tr", {}, ...r.map((v) => el("td", {}, v))))));
    return table;
  }

  async function earlier() {
    const f = s.file;
    const upTo = f.from;
    const from = Math.max(0, upTo - PIECE);
    const a = await call("files", { op: "read", root: s.root, file: f.path, from, len: upTo - from });
    // The piece goes before the shown start it was asked for: once that
    // moved (an Earlier pressed again on the head drawn anew meanwhile, the
    // file begun again), it would show a piece twice or out of place.
    if (s.file !== f || f.from !== upTo) return;
    if (!a.ok) {
      toast(a.error || "?");
      return;
    }
    let text = a.text || "";
    let start = a.from;
    if (start > 0) {
      const nl = text.indexOf("\n");
      const cut = nl < 0 ? text.length : nl + 1;
      start = restStart(a, text, cut);
      text = text.slice(cut);
    }
    const before = shown.scrollHeight - shown.scrollTop;
    f.text = text + f.text;
    f.from = start;
    atBottom = false;
    renderFile();
    shown.scrollTop = shown.scrollHeight - before;
  }

  async function fromStart() {
    stopFollow();
    const f = s.file;
    const a = await call("files", { op: "read", root: s.root, file: f.path, from: 0, len: PIECE });
    if (s.file !== f) return;
    if (!a.ok) {
      toast(a.error || "?");
      return;
    }
    Object.assign(f, { text: a.text || "", from: 0, to: a.len, size: a.size, mtime: a.mtime });
    atBottom = false;
    renderFile();
    shown.scrollTop = 0;
  }

  // ---------- following ----------

  function stopFollow() {
    if (s.follow) {
      s.follow.abort();
      s.follow = null;
    }
  }

  function toggleFollow() {
    if (s.follow) {
      stopFollow();
      renderFile();
      return;
    }
    const f = s.file;
    const ctl = new AbortController();
    s.follow = ctl;
    renderFile();
    (async () => {
      let err = "";
      try {
        const r = await fetch("/api/apps/files_follow", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ space, root: s.root, at: rootAt(s.root), file: f.path, from: f.to }), signal: ctl.signal });
        const reader = r.body.getReader();
        const dec = new TextDecoder();
        let buf = "";
        while (true) {
          const { value, done } = await reader.read();
          if (done) break;
          buf += dec.decode(value, { stream: true });
          let nl;
          while ((nl = buf.indexOf("\n")) >= 0) {
            const msg = JSON.parse(buf.slice(0, nl));
            buf = buf.slice(nl + 1);
            if (msg.error) throw new Error(msg.error);
            if (typeof msg.text === "string" && s.file === f) {
              // The file began again (cut short, or made anew under its
              // name): the view shows the file as it is from there, so
              // that its range, Earlier and a follow started again all
              // count in that file.
              if (typeof msg.at === "number") {
                f.text = "";
                f.from = f.to = f.size = msg.at;
              }
              f.text += msg.text;
              f.to += msg.n;
              f.size = Math.max(f.size, f.to);
              if (f.text.length > FOLLOW_KEEP) {
                const cut = f.text.indexOf("\n", f.text.length - FOLLOW_KEEP);
                if (cut >= 0) {
                  f.from += utf8Len(f.text.slice(0, cut + 1));
                  f.text = f.text.slice(cut + 1);
                }
              }
              renderFile();
            }
          }
        }
      } catch (e) {
        if (ctl.signal.aborted) return;
        err = e.message;
      }
      if (s.follow === ctl) {
        s.follow = null;
        if (err) toast(tx("stopped", { err }));
        if (s.file === f) renderFile();
      }
    })();
  }

  // ---------- editing ----------

  function startEdit() {
    stopFollow();
    const f = s.file;
    s.editing = { text: f.text, hash: f.hash, at: rootAt(s.root) };
    f.asTable = false;
    editor = null;
    renderFile();
  }

  function renderEditBar() {
    bar.hidden = false;
    bar.replaceChildren(el("span", {}, tx("editing", { where: where() })),
      headButton(tx("save_dots"), askSave), headButton(tx("cancel"), async () => {
        if (await leaveEdit()) renderFile();
      }));
  }

  async function leaveEdit() {
    if (!s.editing) return true;
    const now = editor ? editor.value() : s.editing.text;
    if (now !== s.editing.text && !(await ask(tx("discard_q", { file: s.file.path })))) return false;
    s.editing = null;
    dropKeptEdit();
    if (editor) editor.destroy();
    editor = null;
    bar.hidden = true;
    if (s.stale) start();
    return true;
  }

  function askSave() {
    if (!editor) return;
    const text = editor.value();
    if (text === s.editing.text) {
      toast(tx("no_change"));
      return;
    }
    const f = s.file;
    const msg = el("span", { className: "files-error" });
    bar.hidden = false;
    bar.replaceChildren(el("span", {}, tx("save_q", { file: f.path, where: where(), n: changedLines(s.editing.text, text) })),
      el("button", { type: "button", className: "primary", onclick: async () => {
        // Typed on after the question: ask again about the text as it is,
        // rather than save the one asked about and close over the rest.
        if (!s.editing || !editor) return;
        if (editor.value() !== text) {
          askSave();
          return;
        }
        msg.textContent = tx("saving");
        // The edit this save is of: the person may let it go (Back,
        // Cancel) before the answer comes, and the save still landed.
        const editing = s.editing;
        const saidWhere = where();
        const a = await call("files", { op: "write", root: s.root, at: editing.at, file: f.path, text, hash: editing.hash });
        if (!a.ok) {
          msg.textContent = a.error || "not saved";
          return;
        }
        s.lastSave = { at: editing.at, path: f.path, before: editing.text, hash: a.hash };
        if (s.editing === editing) {
          s.editing = null;
          dropKeptEdit();
          editor.destroy();
          editor = null;
          bar.hidden = true;
        }
        toast(tx("saved", { where: saidWhere }));
        if (!s.editing && s.file === f) await openFile(f.path, true);
      } }, tx("save_on", { where: where() })),
      headButton(tx("back"), renderEditBar), msg);
  }

  async function undoSave() {
    const f = s.file;
    const last = s.lastSave;
    const msg = el("span", { className: "files-error" });
    bar.hidden = false;
    bar.replaceChildren(el("span", {}, tx("undo_q", { file: f.path, where: where() })),
      el("button", { type: "button", className: "primary", onclick: async () => {
        const a = await call("files", { op: "write", root: s.root, at: last.at, file: f.path, text: last.before, hash: f.hash });
        if (!a.ok) {
          msg.textContent = a.error || "not saved";
          return;
        }
        s.lastSave = null;
        bar.hidden = true;
        toast(tx("put_back_done", { file: f.path }));
        await openFile(f.path, true);
      } }, tx("put_back")),
      headButton(tx("back"), () => {
        bar.hidden = true;
      }), msg);
  }

  // ---------- terminals and tmux ----------

  // The terminal asked last whose answer was lost ({asked, key}): the same
  // press again carries its key, and the program opens it once.
  let lostTerm = null;
  // on: the folder to open it in, the one shown unless the press was on a
  // panel of another.
  async function terminal(dir, extra = {}, on = { root: s.root, at: rootAt(s.root) }) {
    const asked = JSON.stringify([on.root, on.at, dir, extra]);
    const key = lostTerm && lostTerm.asked === asked ? lostTerm.key : actKey();
    lostTerm = { asked, key };
    const a = await call("files", { op: "terminal", root: on.root, at: on.at, dir, ...extra, key });
    if (!a.lost && lostTerm && lostTerm.key === key) lostTerm = null;
    toast(a.ok ? tx("opened") : a.error || "?");
  }

  let popup = null;
  function closePopup() {
    if (popup) popup.remove();
    popup = null;
  }

  async function tmuxPanel() {
    closePopup();
    // The panel lists the sessions of the folder shown now, and its buttons
    // open them there though another folder is picked while it stands.
    const on = { root: s.root, at: rootAt(s.root) };
    const list = el("div", { className: "files-tmux-list" }, tx("reading"));
    const own = spaceSession(space);
    popup = el("div", { className: "files-pop files-tmux" },
      el("header", {}, el("strong", {}, tx("tmux_h", { where: where() })), headButton("✕", closePopup)), list,
      headButton(tx("tmux_space", { name: own }), () => terminal("", { tmux: own, create: true }, on), tx("tmux_space_t")));
    root.append(popup);
    const a = await call("files", { op: "tmux", ...on });
    if (!a.ok) {
      list.replaceChildren(el("p", { className: "files-error" }, a.error || "?"));
      return;
    }
    if (!a.tmux) {
      list.replaceChildren(el("p", {}, tx("tmux_missing", { where: where() })));
      return;
    }
    if (!a.sessions.length) {
      list.replaceChildren(el("p", {}, tx("tmux_none")));
      return;
    }
    const now = Date.now() / 1000;
    list.replaceChildren(...a.sessions.map((x) => el("div", { className: "files-tmux-row" },
      el("strong", {}, x.name), el("span", {}, tx("windows_n", { n: x.windows })),
      x.attached ? el("span", {}, tx("in_use")) : "", el("span", {}, agoText(x.activity, now)),
      headButton(tx("watch"), () => terminal("", { tmux: x.name, watch: true }, on), tx("watch_t")),
      headButton(tx("attach"), () => terminal("", { tmux: x.name }, on), tx("attach_t")))));
  }

  // ---------- the folders dialog ----------

  function foldersDialog() {
    closePopup();
    // Saved only over the folders it was drawn from.
    const version = s.conf.version;
    const hosts = s.conf.machines || [];
    const rowsBox = el("div", { className: "files-rows" });
    const addRow = (r) => {
      const choices = ["", ...hosts];
      if (r.machine && !choices.includes(r.machine)) choices.push(r.machine);
      const m = el("select", {}, ...choices.map((h) => el("option", { value: h }, h || tx("this_computer"))));
      m.value = r.machine || "";
      const p = el("input", { className: "files-path", value: r.path || "", placeholder: "/var/log/myapp" });
      const n = el("input", { className: "files-name", value: r.name || "", placeholder: tx("name") });
      const e = el("input", { type: "checkbox", checked: !!r.edit });
      const row = el("div", { className: "files-conf-row" }, m, p, n,
        el("label", { title: tx("allow_edit_t") }, e, " ", tx("allow_edit")),
        headButton(tx("remove"), () => row.remove()));
      row.value = () => ({ machine: m.value, path: p.value, name: n.value, edit: e.checked });
      rowsBox.append(row);
    };
    s.conf.roots.forEach(addRow);
    const hide = el("textarea", { className: "files-hide", rows: 3, value: s.conf.hide.join(", ") });
    const err = el("p", { className: "files-error", hidden: true });
    popup = el("div", { className: "files-pop files-dialog", role: "dialog" },
      el("h2", {}, tx("folders_h")), rowsBox,
      headButton(tx("add_row"), () => addRow({ machine: hosts.includes("prod") ? "prod" : "" })),
      el("label", {}, tx("hide"), hide), headButton(tx("hide_reset"), () => {
        hide.value = (s.conf.default_hide || []).join(", ");
      }), err,
      el("menu", {}, headButton(tx("cancel"), closePopup), el("button", { type: "button", className: "primary", onclick: async () => {
        const roots = [...rowsBox.children].map((r) => r.value()).filter((r) => r.path.trim());
        const patterns = hide.value.split(/[,\n]/).map((x) => x.trim()).filter(Boolean);
        const a = await call("files", { op: "set", version, conf: { roots, hide: patterns } });
        if (!a.ok) {
          err.textContent = a.error || "?";
          err.hidden = false;
          return;
        }
        closePopup();
        stopFollow();
        await start();
      } }, tx("save"))));
    root.append(popup);
  }

  // ---------- the divider ----------

  let drag = null;
  divider.addEventListener("pointerdown", (e) => {
    drag = { x: e.clientX, w: side.getBoundingClientRect().width };
    divider.setPointerCapture(e.pointerId);
  });
  const setWidth = (w) => {
    const max = root.getBoundingClientRect().width - 260;
    const v = Math.max(160, Math.min(max, w));
    side.style.width = v + "px";
    localStorage.setItem(STORE + "sidew", String(Math.round(v)));
  };
  divider.addEventListener("pointermove", (e) => {
    if (drag) setWidth(drag.w + e.clientX - drag.x);
  });
  divider.addEventListener("pointerup", () => {
    drag = null;
  });
  divider.addEventListener("keydown", (e) => {
    const w = side.getBoundingClientRect().width;
    if (e.key === "ArrowLeft") setWidth(w - 24);
    if (e.key === "ArrowRight") setWidth(w + 24);
  });
  divider.addEventListener("dblclick", () => {
    side.style.width = "";
    localStorage.removeItem(STORE + "sidew");
  });

  // ---------- start ----------

  // One reading at a time: the calls that find the folders changed ask for
  // it together.
  let starting = null;
  function start() {
    starting ||= readFolders().finally(() => {
      starting = null;
    });
    return starting;
  }

  async function readFolders() {
    const a = await call("files", { op: "get" });
    if (s.destroyed) return;
    if (!a.ok) {
      main.replaceChildren(el("p", { className: "files-error" }, a.error || "?"));
      return;
    }
    // The folder shown stays the one it was, wherever it is in the list now;
    // one that is gone takes its file and open folders with it.
    const was = s.conf ? rootAt(s.root) : kept.at;
    s.conf = a;
    s.stale = false;
    if (was) {
      const i = a.roots.findIndex((r) => sameRoot({ machine: r.machine || "", path: r.path }, was));
      if (i !== s.root) {
        if (i < 0) {
          stopFollow();
          s.file = null;
          s.lastSave = null;
          s.open = new Map([["", null]]);
          kept.file = null;
        }
        s.root = i < 0 ? 0 : i;
        remember();
        // As a folder picked: nothing of the one gone stays to be pressed.
        if (i < 0) {
          renderTree();
          renderFile();
        }
      }
    }
    if (s.root >= a.roots.length) s.root = 0;
    renderTop();
    if (!a.roots.length) return;
    await listAll();
    const keptHere = kept.at ? sameRoot(kept.at, rootAt(s.root)) : Number(kept.root) === s.root;
    if (kept.file && kept.file.path && !s.file && keptHere) openFile(kept.file.path, true);
    else renderFile();
  }

  const timer = setInterval(() => {
    if (document.visibilityState !== "visible" || !s.conf || !s.conf.roots.length || s.destroyed) return;
    listAll();
  }, RELIST_MS);

  start();
  return {
    destroy() {
      keepEdit();
      window.removeEventListener("pagehide", keepEdit);
      s.destroyed = true;
      clearInterval(timer);
      stopFollow();
      closePopup();
      if (editor) editor.destroy();
      if (viewer) viewer.destroy();
      box.replaceChildren();
    },
  };
}
