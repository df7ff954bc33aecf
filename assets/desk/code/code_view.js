// The code view: what one app (the Code tab of its panel) or one library
// component (a dialog over the Components view) is made of. Everything it
// shows comes from the "code" op; the only write is that op's "save". One
// target at a time; an answer that comes back after the person moved on is
// dropped.

import { el } from "../lib/dom.js";
import { newestReading, postJSON } from "../lib/op.js";
import {
  CODE_ROLES, applySettings, editorLanguage, extOf, highlightLanguage, isEditable, lineBreakOf, outlineOf,
  settingsOfText, sourceOf, syntaxProblem,
} from "./codekit.js";
import { store, stored } from "../lib/storage.js";

const HIGHLIGHT_MAX = 250000;
const OUTLINE_SHOWN = 16;
const HOSTS_SHOWN = 30;
const KEYS_SHOWN = 12;
const SETTINGS_FILES = 12;
const WRAP_KEY = "desk:code-wrap";

// ---------- the highlighter, loaded on first use ----------

let hljsLoad = null;
function loadHighlighter() {
  if (window.hljs) return Promise.resolve(window.hljs);
  if (!hljsLoad) {
    hljsLoad = new Promise((resolve, reject) => {
      const s = document.createElement("script");
      s.src = "viewer/highlight.min.js";
      s.onload = () => (window.hljs ? resolve(window.hljs) : reject(new Error("no highlighter")));
      s.onerror = () => reject(new Error("no highlighter"));
      document.head.append(s);
    });
    hljsLoad.catch(() => (hljsLoad = null));
  }
  return hljsLoad;
}

function highlighterLook(theme) {
  let link = document.getElementById("code-hljs-look");
  if (!link) {
    link = document.createElement("link");
    link.id = "code-hljs-look";
    link.rel = "stylesheet";
    document.head.append(link);
  }
  const href = theme === "dark" ? "viewer/hljs-dark.css" : "viewer/hljs-light.css";
  if (link.getAttribute("href") !== href) link.setAttribute("href", href);
}

// The highlighted HTML split into lines that each stand on their own: the
// spans open at a line's end are closed there and opened again on the next.
export function splitHighlighted(htmlText) {
  const lines = [];
  const open = [];
  let line = "";
  const re = /(<span[^>]*>)|(<\/span>)|([^<]+)|(<)/g;
  for (const m of htmlText.matchAll(re)) {
    if (m[1]) {
      open.push(m[1]);
      line += m[1];
    } else if (m[2]) {
      open.pop();
      line += m[2];
    } else {
      const parts = (m[3] || m[4]).split("\n");
      for (let i = 0; i < parts.length; i++) {
        if (i > 0) {
          lines.push(line + "</span>".repeat(open.length));
          line = open.join("");
        }
        line += parts[i];
      }
    }
  }
  lines.push(line + "</span>".repeat(open.length));
  return lines;
}

// ---------- the editor, loaded on first use ----------

let editorLoad = null;
export function loadEditor() {
  if (!editorLoad) {
    editorLoad = import("./codemirror.min.js");
    editorLoad.catch(() => (editorLoad = null));
  }
  return editorLoad;
}


const button = (text, onClick, cls = "code-button") => {
  const b = el("button", { type: "button", className: cls }, text);
  b.addEventListener("click", onClick);
  return b;
};

// `desk` gives: t, toast, ask, theme(), onTheme(fn), handlers (the app
// message handlers), frameOf(id) (the app's frame on screen, or null),
// origin(id), reloadApp(id), building(id), toBuild(id, text), madeHere(id),
// and optionally toDiscuss(id, text).
export function installCodeView(desk) {
  const { t } = desk;
  const s = {
    target: null, // {id} or {lib, comp}, with name and own
    host: null,
    overview: null,
    view: "overview",
    file: null, // {path, at, lines, text, hash, cut, line, places}
    serial: 0, // grows whenever the target or the view changes
    rid: 0,
    picking: null, // {rid, id}
    editor: null,
    editTimer: null,
  };
  const wrapOn = () => stored(WRAP_KEY) === "1";
  const diffReading = newestReading();

  const isApp = () => Boolean(s.target && s.target.id);
  const keys = () => (isApp() ? { id: s.target.id } : { lib: s.target.lib, comp: s.target.comp });

  // One call of the op; null (after a notice) when it failed or the person
  // has moved on meanwhile.
  async function code(op, extra = {}, quiet = false) {
    const serial = s.serial;
    let answer = null;
    try {
      ({ answer } = await postJSON("/api/apps/code", { ...keys(), op, ...extra }));
    } catch (e) {
      answer = { ok: false, error: String((e && e.message) || e) };
    }
    if (serial !== s.serial) return null;
    if (!answer || answer.ok !== true) {
      if (!quiet) desk.toast((answer && answer.error) || t("code_not_saved"));
      return quiet ? answer || { ok: false } : null;
    }
    return answer;
  }

  function moved() {
    s.serial++;
    stopEditTimer();
  }

  // ---------- the frame ----------

  function head() {
    const tabs = el("div", { className: "code-tabs", role: "tablist" });
    const tab = (view, label) => {
      const b = button(label, () => {
        if (view === "overview") showOverview();
        else showChanges();
      }, "code-tab");
      b.setAttribute("role", "tab");
      b.dataset.view = view;
      b.setAttribute("aria-selected", String(s.view === view || (view === "overview" && (s.view === "file" || s.view === "edit"))));
      return b;
    };
    tabs.append(tab("overview", t("code_tab_parts")));
    if (isApp()) tabs.append(tab("changes", t("code_tab_changes")));
    const wrap = el("label", { className: "code-wrap" }, el("input", { type: "checkbox", checked: wrapOn() }), " ", t("code_wrap"));
    wrap.querySelector("input").addEventListener("change", (e) => {
      store(WRAP_KEY, e.target.checked ? "1" : "0");
      s.host.classList.toggle("code-wrapped", e.target.checked);
      if (s.editor) s.editor.setWrap(e.target.checked);
    });
    tabs.append(el("span", { className: "code-gap" }));
    if (isApp() && desk.frameOf(s.target.id)) tabs.append(button(t("code_pick"), startPick, "code-button code-pick"));
    tabs.append(wrap);
    return tabs;
  }

  function draw(...children) {
    s.host.classList.toggle("code-wrapped", wrapOn());
    s.host.replaceChildren(head(), ...children);
  }

  // ---------- the overview ----------

  async function showOverview() {
    moved();
    s.view = "overview";
    s.file = null;
    const serial = s.serial;
    if (!s.overview) draw(el("p", { className: "note" }, t("code_loading")));
    const ov = await code("overview");
    if (!ov || serial !== s.serial) return;
    s.overview = ov;
    s.target.own = ov.own !== false;
    drawOverview();
  }

  function drawOverview() {
    const ov = s.overview;
    const parts = [];
    if (ov.own === false) parts.push(el("p", { className: "note code-readonly" }, t("code_read_only")));
    parts.push(reachCard(ov.reach || {}));
    if (Array.isArray(ov.runs) && ov.runs.length) parts.push(runsCard(ov.runs));
    if (ov.component) parts.push(componentCard(ov.component));
    if (isApp() && ov.own !== false) {
      const open = button(t("code_open_editor"), async () => {
        const a = await code("open");
        if (a) desk.toast(a.with === "vscode" ? t("code_opened_editor") : t("code_opened_folder"));
      });
      const settingsHost = el("div", { className: "code-settings-host" });
      parts.push(el("div", { className: "code-row" }, open), settingsHost);
      settingsCard(settingsHost);
    }
    const headLine = el("div", { className: "code-parts-head" }, el("h3", {}, t("code_parts")));
    if (ov.missing_summaries > 0) {
      const sum = button(t("code_summarize", { n: ov.missing_summaries }), async () => {
        sum.disabled = true;
        sum.textContent = t("code_summarizing");
        const a = await code("summarize", {}, true);
        if (!a) return;
        if (a.ok !== true) {
          desk.toast(a.error || t("code_not_saved"));
          sum.disabled = false;
          sum.textContent = t("code_summarize", { n: ov.missing_summaries });
          return;
        }
        showOverview();
      });
      sum.classList.add("code-summarize");
      headLine.append(sum);
    }
    parts.push(headLine);
    const list = el("ul", { className: "code-files" });
    let role = "";
    for (const f of Array.isArray(ov.files) ? ov.files : []) {
      if (f.role !== role) {
        role = f.role;
        list.append(el("li", { className: "code-role" }, t("code_role_" + role)));
      }
      const item = el("li", { className: "code-file", tabIndex: 0, dataset: { path: f.path } },
        el("span", { className: "code-file-path" }, f.path),
        el("span", { className: "code-file-lines" }, t("code_lines", { n: f.lines })),
        el("span", { className: f.summary ? "code-file-summary" : "code-file-summary code-none" }, f.summary || t("code_no_summary")));
      const go = () => openFile(f.path);
      item.addEventListener("click", go);
      item.addEventListener("keydown", (e) => {
        if (e.key === "Enter") go();
      });
      list.append(item);
    }
    if (!list.children.length) list.append(el("li", { className: "note" }, t("code_no_files")));
    parts.push(list);
    draw(...parts);
  }

  function reachCard(r) {
    const card = el("section", { className: "code-card code-reach" }, el("h3", {}, t("code_reach")));
    const line = (...c) => card.append(el("p", {}, ...c));
    const perms = Array.isArray(r.permissions) ? r.permissions : [];
    line(perms.length ? t("code_permissions", { list: perms.join(", ") }) : t("code_no_permissions"));
    line(r.calls ? t("code_calls") : t("code_no_calls"));
    const hosts = Array.isArray(r.hosts) ? r.hosts : [];
    if (hosts.length) {
      const ul = el("ul", { className: "code-hosts" });
      for (const h of hosts.slice(0, HOSTS_SHOWN)) {
        const a = el("a", { href: "#", className: "code-host-link" }, h.host);
        a.title = h.path + ":" + h.line;
        a.addEventListener("click", (e) => {
          e.preventDefault();
          openFile(h.path, "", h.line);
        });
        ul.append(el("li", {}, a, el("span", { className: "code-where" }, " " + h.path + ":" + h.line)));
      }
      card.append(el("p", {}, t("code_hosts")), ul);
    }
    if (Array.isArray(r.reads) && r.reads.length) line(t("code_reads", { list: r.reads.join(", ") }));
    if (Array.isArray(r.env) && r.env.length) line(t("code_env", { list: r.env.join(", ") }));
    if (r.shares) line(t("code_shares"));
    if (r.replies) line(t("code_replies"));
    if (r.python) line(t("code_python"));
    const dk = Array.isArray(r.data_keys) ? r.data_keys : [];
    if (dk.length) {
      let text = t("code_data_keys", { list: dk.slice(0, KEYS_SHOWN).join(", ") + (dk.length > KEYS_SHOWN ? " …" : "") });
      if (r.data_files > 1) text += " " + t("code_data_files", { n: r.data_files });
      line(text);
    } else if (r.data_files > 0) {
      line(t("code_data_files_only", { n: r.data_files }));
    } else {
      line(t("code_no_data"));
    }
    for (const d of Array.isArray(r.deployments) ? r.deployments : []) line(t("code_deployed", { where: (d.Machine || t("code_this_computer")) + ":" + d.Dir }));
    return card;
  }

  function runsCard(runs) {
    const card = el("section", { className: "code-card code-runs" }, el("h3", {}, t("code_runs")));
    for (const run of runs) {
      const box = el("div", { className: "code-run" }, el("p", { className: "code-run-where" }, run.where));
      if (run.checked > 0) box.append(el("p", { className: "note" }, t("code_checked", { when: new Date(run.checked).toLocaleString() })));
      for (const svc of Array.isArray(run.services) ? run.services : []) {
        const health = (run.health || {})[svc.name] || "";
        const chip = el("span", { className: "code-chip " + (health === "ok" ? "good" : "bad") }, health || "?");
        const logBox = el("pre", { className: "code-log", hidden: true });
        const log = button(t("code_log"), async () => {
          if (!logBox.hidden) {
            logBox.hidden = true;
            return;
          }
          const serial = s.serial;
          const { answer } = await postJSON("/api/apps/servers", { op: "log", id: run.id, service: svc.name, lines: 80 }).catch((e) => ({ answer: { ok: false, error: e.message } }));
          if (serial !== s.serial) return;
          if (!answer || answer.ok !== true) return desk.toast((answer && answer.error) || t("code_not_saved"));
          logBox.textContent = Array.isArray(answer.lines) ? answer.lines.join("\n") : String(answer.text || answer.log || "");
          logBox.hidden = false;
        });
        box.append(el("div", { className: "code-service" }, el("b", {}, svc.name), el("code", {}, svc.run), chip, log), logBox);
      }
      card.append(box);
    }
    return card;
  }

  function componentCard(c) {
    const card = el("section", { className: "code-card code-component" }, el("h3", {}, c.name || c.id));
    const offers = Array.isArray(c.offers) ? c.offers : [];
    card.append(el("p", {}, offers.length ? t("code_offers", { list: offers.join(", ") }) : t("code_offers_nothing")));
    card.append(el("p", {}, c.tests ? t(c.tests.passed ? "code_tests_passed" : "code_tests_failed", { line: c.tests.line || "" }) : t("code_no_tests")));
    const users = Array.isArray(c.used_by) ? c.used_by : [];
    card.append(el("p", {}, users.length ? t("code_used_by", { list: users.join(", ") }) : t("code_used_by_none")));
    return card;
  }

  // ---------- the settings card and form ----------

  async function settingsCard(hostEl) {
    const serial = s.serial;
    const files = (s.overview.files || []).filter((f) => /\.(html?|m?js)$/i.test(f.path) && !f.path.startsWith("data/")).slice(0, SETTINGS_FILES);
    for (const f of files) {
      const a = await code("file", { path: f.path }, true);
      if (!a || serial !== s.serial) return;
      if (a.ok !== true || a.cut) continue;
      const found = settingsOfText(a.text);
      if (!found) continue;
      const open = button(t("code_settings_open"), () => settingsForm(f.path, a, found));
      hostEl.replaceChildren(el("section", { className: "code-card code-settings" },
        el("h3", {}, t("code_settings")),
        el("p", {}, t("code_settings_line", { name: found.name, file: f.path, n: found.values.length })), open));
      return;
    }
  }

  const words = (key) => key.split(".").map((k) => k.replace(/_/g, " ").replace(/([a-z0-9])([A-Z])/g, "$1 $2").toLowerCase()).join(" · ");

  // `looked`: the look errors of the save the form is drawn again after.
  function settingsForm(path, fileAnswer, found, looked = null) {
    moved();
    s.view = "overview";
    const form = el("form", { className: "code-settings-form" });
    const problem = el("p", { className: "code-problem", role: "alert", hidden: true });
    const inputs = [];
    for (const v of found.values) {
      let input;
      if (v.kind === "bool") input = el("input", { type: "checkbox", checked: v.value });
      else if (v.kind === "number") input = el("input", { type: "number", step: "any", value: String(v.value) });
      else if (v.kind === "list") input = el("textarea", { rows: Math.min(6, v.value.length + 1), value: v.value.join("\n") });
      else input = el("input", { type: "text", value: v.value });
      inputs.push({ v, input });
      const row = el("label", { className: "code-setting" }, el("span", {}, words(v.key)), input);
      if (v.hint) row.append(el("small", {}, v.hint));
      form.append(row);
    }
    const save = el("button", { type: "submit", className: "code-button primary" }, t("code_save"));
    form.append(problem, el("div", { className: "code-row" }, save, button(t("code_cancel"), () => showOverview())));
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const changes = [];
      for (const { v, input } of inputs) {
        let value;
        if (v.kind === "bool") value = input.checked;
        else if (v.kind === "number") {
          value = Number(input.value);
          if (input.value.trim() === "" || !Number.isFinite(value)) return desk.toast(t("code_bad_number", { key: words(v.key) }));
        } else if (v.kind === "list") {
          value = input.value.split("\n").map((x) => x.trim()).filter((x) => x !== "");
          if (v.numbers) {
            value = value.map(Number);
            if (!value.every(Number.isFinite)) return desk.toast(t("code_bad_numbers", { key: words(v.key) }));
          }
        } else value = input.value;
        if (JSON.stringify(value) === JSON.stringify(v.value)) continue;
        changes.push({ start: v.start, end: v.end, text: sourceOf(v, value) });
      }
      if (!changes.length) return desk.toast(t("code_unchanged"));
      const text = applySettings(fileAnswer.text, changes);
      const why = syntaxProblem(path, text);
      if (why) return showProblem(problem, t("code_syntax", { why }), path, why);
      save.disabled = true;
      const a = await code("save", { path, text, hash: fileAnswer.hash }, true);
      save.disabled = false;
      if (!a) return;
      if (a.ok !== true) return showProblem(problem, a.error || t("code_not_saved"), path, a.error);
      desk.reloadApp(s.target.id);
      const errors = (a.look && Array.isArray(a.look.errors)) ? a.look.errors : [];
      // The form stays to be changed again: from the text just saved, its
      // hash and its spans, so the next save is not refused as another's.
      const saved = errors.length && settingsOfText(text);
      if (saved) return settingsForm(path, { ...fileAnswer, text, hash: a.hash }, saved, { errors, version: a.version });
      if (errors.length) return showLookErrors(problem, errors, path, a.version);
      desk.toast(t("code_settings_saved", { n: changes.length }));
      showOverview();
    });
    draw(el("h3", {}, t("code_settings_of", { name: found.name, file: path })), form);
    if (looked) showLookErrors(problem, looked.errors, path, looked.version);
  }

  // ---------- a file ----------

  async function openFile(path, at = "", line = 0, places = null) {
    moved();
    s.view = "file";
    const serial = s.serial;
    const a = await code("file", { path, at });
    if (!a || serial !== s.serial) return;
    s.file = { path, at, text: a.text, hash: a.hash, cut: a.cut, line, places, lines: a.text.split("\n") };
    drawFile();
  }

  async function drawFile() {
    const f = s.file;
    const serial = s.serial;
    const body = el("div", { className: "code-lines", tabIndex: 0 });
    const rows = f.lines.map((text, i) => {
      const row = el("div", { className: "code-line", dataset: { n: i + 1 } }, el("span", { className: "code-n" }, String(i + 1)), el("span", { className: "code-t" }, text));
      return row;
    });
    body.append(...rows);
    const tools = el("div", { className: "code-file-tools" });
    const title = el("div", { className: "code-file-head" }, button("←", () => showOverview(), "code-button code-back"), el("b", {}, f.path));
    if (f.at) title.append(el("span", { className: "note" }, " " + t("code_version_of", { at: f.at })));
    const editable = isApp() && s.target.own && !f.at && !f.path.startsWith("data/") && isEditable(f.path) && !f.cut;
    if (editable) title.append(button(t("code_edit"), () => editFile(), "code-button code-edit"));
    // The outline.
    const outline = outlineOf(f.lines);
    if (outline.length) {
      const ol = el("div", { className: "code-outline" });
      const entry = (o) => button(o.name, () => goToLine(body, o.line), "code-outline-entry");
      outline.slice(0, OUTLINE_SHOWN).forEach((o) => ol.append(entry(o)));
      if (outline.length > OUTLINE_SHOWN) {
        const more = button(t("code_outline_more", { n: outline.length - OUTLINE_SHOWN }), () => {
          more.remove();
          outline.slice(OUTLINE_SHOWN).forEach((o) => ol.append(entry(o)));
        }, "code-outline-entry code-more");
        ol.append(more);
      }
      tools.append(ol);
    }
    // The find box.
    const find = el("input", { type: "search", className: "code-find", placeholder: t("code_find") });
    let marked = [];
    let at = -1;
    find.addEventListener("input", () => {
      const words = find.value.toLowerCase();
      marked = [];
      at = -1;
      rows.forEach((row, i) => {
        const hit = words !== "" && f.lines[i].toLowerCase().includes(words);
        row.classList.toggle("code-found", hit);
        if (hit) marked.push(i + 1);
      });
    });
    find.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" || !marked.length) return;
      e.preventDefault();
      at = (at + 1) % marked.length;
      goToLine(body, marked[at]);
    });
    tools.append(find);
    const parts = [title, tools];
    if (Array.isArray(f.places) && f.places.length > 1) {
      const others = el("div", { className: "code-places" }, el("span", {}, t("code_other_places")));
      for (const p of f.places.slice(1)) others.append(button(p.path + ":" + p.line, () => openFile(p.path, "", p.line, f.places), "code-button code-place"));
      parts.push(others);
    }
    if (f.cut) parts.push(el("p", { className: "note code-cut" }, t("code_cut")));
    const selection = el("div", { className: "code-selection", hidden: true });
    parts.push(selection, body);
    draw(...parts);
    watchSelection(body, selection);
    if (f.line) goToLine(body, f.line);
    // Highlighting, when the text is not too long.
    const language = highlightLanguage(f.path);
    if (f.text.length < HIGHLIGHT_MAX && language) {
      try {
        const hljs = await loadHighlighter();
        if (serial !== s.serial) return;
        highlighterLook(desk.theme());
        const lines = splitHighlighted(hljs.highlight(f.text, { language, ignoreIllegals: true }).value);
        rows.forEach((row, i) => {
          row.lastChild.innerHTML = lines[i] ?? "";
        });
        body.classList.add("hljs", "code-highlighted");
      } catch {
        // Shown plain.
      }
    }
  }

  function goToLine(body, n) {
    const row = body.querySelector(`.code-line[data-n="${n}"]`);
    if (!row) return;
    for (const r of body.querySelectorAll(".code-at")) r.classList.remove("code-at");
    row.classList.add("code-at");
    row.scrollIntoView({ block: "center" });
  }

  function lineOf(node) {
    const row = node && (node.nodeType === 1 ? node : node.parentElement);
    const line = row && row.closest(".code-line");
    return line ? Number(line.dataset.n) : 0;
  }

  function watchSelection(body, box) {
    if (!isApp()) return;
    const update = () => {
      const sel = window.getSelection();
      if (!sel || sel.isCollapsed || !body.contains(sel.anchorNode)) {
        box.hidden = true;
        return;
      }
      let a = lineOf(sel.anchorNode), b = lineOf(sel.focusNode);
      if (!a || !b) return;
      if (a > b) [a, b] = [b, a];
      const f = s.file;
      const quote = "`" + f.path + "` " + t("code_lines_ref", { a, b }) + ":\n```\n" + f.lines.slice(a - 1, b).join("\n") + "\n```\n";
      box.replaceChildren(el("span", {}, t("code_selected", { a, b })));
      if (desk.toDiscuss) box.append(button(t("code_to_discuss"), () => desk.toDiscuss(s.target.id, quote)));
      if (s.target.own && !f.at) box.append(button(t("code_to_build"), () => desk.toBuild(s.target.id, quote, true)));
      box.hidden = false;
    };
    body.addEventListener("mouseup", update);
    body.addEventListener("keyup", update);
  }

  // ---------- a hand edit ----------

  function stopEditTimer() {
    clearInterval(s.editTimer);
    s.editTimer = null;
    if (s.editor) {
      s.editor.destroy();
      s.editor = null;
    }
  }

  async function editFile() {
    const f = s.file;
    moved();
    s.view = "edit";
    const serial = s.serial;
    const box = el("div", { className: "code-editor" });
    const problem = el("div", { className: "code-problem", role: "alert", hidden: true });
    const busy = el("p", { className: "note code-busy", hidden: true }, t("code_build_running"));
    const save = button(t("code_save"), () => saveEdit(), "code-button primary code-save");
    // The text as the file writes it: with the file's own line breaks.
    const br = lineBreakOf(f.text);
    const edited = () => (br === "\n" ? s.editor.getText() : s.editor.getText().replace(/\n/g, br));
    const cancel = button(t("code_cancel"), async () => {
      const changed = s.editor && edited() !== f.text;
      if (changed && !(await desk.ask(t("code_drop_changes")))) return;
      const line = s.editor ? s.editor.line() : 0;
      openFile(f.path, "", line);
    });
    draw(el("div", { className: "code-file-head" }, el("b", {}, f.path), save, cancel), busy, problem, box);
    let mod;
    try {
      mod = await loadEditor();
    } catch (e) {
      desk.toast(String((e && e.message) || e));
      return;
    }
    if (serial !== s.serial) return;
    s.editor = mod.makeEditor({
      parent: box,
      text: f.text,
      lang: editorLanguage(f.path),
      wrap: wrapOn(),
      dark: desk.theme() === "dark",
      onSave: () => saveEdit(),
    });
    if (f.line) s.editor.scrollToLine(f.line);
    s.editor.focus();
    let wasBusy = null;
    const look = () => {
      const now = Boolean(desk.building(s.target.id));
      if (now === wasBusy) return;
      wasBusy = now;
      busy.hidden = !now;
      save.disabled = now;
      if (s.editor) s.editor.setReadOnly(now);
    };
    look();
    s.editTimer = setInterval(look, 1000);

    async function saveEdit() {
      if (save.disabled || !s.editor) return;
      const text = edited();
      const why = syntaxProblem(f.path, text);
      if (why) return showProblem(problem, t("code_syntax", { why }), f.path, why);
      save.disabled = true;
      const a = await code("save", { path: f.path, text, hash: f.hash }, true);
      save.disabled = Boolean(desk.building(s.target.id));
      if (!a) return;
      if (a.ok !== true) return showProblem(problem, a.error || t("code_not_saved"), f.path, a.error);
      problem.hidden = true;
      // Unchanged with another text than the one opened: a save sent again
      // after its answer was lost, which the file holds already. The hash is
      // the file's as it is now, for the next save.
      const again = a.unchanged && text !== f.text;
      f.hash = a.hash;
      f.text = text;
      f.lines = text.split("\n");
      if (again) {
        desk.reloadApp(s.target.id);
        return desk.toast(t("code_saved"));
      }
      if (a.unchanged) return desk.toast(t("code_unchanged"));
      desk.reloadApp(s.target.id);
      const errors = (a.look && Array.isArray(a.look.errors)) ? a.look.errors : [];
      if (errors.length) return showLookErrors(problem, errors, f.path, a.version);
      desk.toast(a.look && a.look.done ? t("code_saved_looked") : t("code_saved"));
    }
  }

  // A failure beside the editor or the form, with the repair ask for an app
  // made in the desk.
  function showProblem(box, text, path, why) {
    box.replaceChildren(el("p", {}, text));
    if (isApp() && desk.madeHere(s.target.id)) {
      box.append(button(t("code_ask_repair"), () => desk.toBuild(s.target.id, t("code_repair_ask", { path, why: why || text }), false)));
    }
    box.hidden = false;
  }

  // version: the one the save kept. Undo names it, so the program goes back
  // to it only while it is still the newest: pressed again after a lost
  // answer, it would go back one change further.
  function showLookErrors(box, errors, path, version) {
    const list = el("ul", {}, ...errors.slice(0, 6).map((e) => el("li", {}, e)));
    box.replaceChildren(el("p", {}, t("code_look_errors")), list);
    const id = s.target.id;
    box.append(button(t("code_undo_save"), async () => {
      const failed = (e) => ({ answer: { ok: false, error: e.message } });
      const { answer } = await postJSON("/api/apps/revert", version ? { id, at: version } : { id }).catch(failed);
      if (answer && answer.ok !== true && Array.isArray(answer.versions)) {
        // Refused for the kept versions as they are now: that save's
        // version is used up (undone already), or newer ones came.
        const gone = !answer.versions.some((v) => v && v.at === version);
        desk.toast(gone ? t("code_undone_already") : answer.error);
        desk.reloadApp(id);
        return openFile(path);
      }
      if (!answer || answer.ok !== true) return desk.toast((answer && answer.error) || t("code_not_saved"));
      desk.reloadApp(id);
      openFile(path);
    }));
    if (desk.madeHere(id)) {
      box.append(button(t("code_ask_repair"), () => desk.toBuild(id, t("code_repair_ask", { path, why: errors.slice(0, 6).join("\n") }), false)));
    }
    box.hidden = false;
  }

  // ---------- changes ----------

  async function showChanges() {
    moved();
    s.view = "changes";
    if (!s.overview) {
      const ov = await code("overview");
      if (!ov) return;
      s.overview = ov;
    }
    const versions = Array.isArray(s.overview.versions) ? s.overview.versions : [];
    const shown = el("div", { className: "code-diff" });
    const list = el("ul", { className: "code-versions" });
    for (const v of versions) {
      const when = v.when ? new Date(v.when).toLocaleString() : v.at;
      const b = button(when, () => showDiff(v.at, shown, list, b), "code-version");
      b.dataset.at = v.at;
      list.append(el("li", {}, b));
    }
    draw(versions.length ? list : el("p", { className: "note" }, t("code_no_versions")), shown);
  }

  async function showDiff(at, shown, list, chosen) {
    for (const b of list.querySelectorAll(".code-version")) b.setAttribute("aria-pressed", String(b === chosen));
    // A version chosen while another's diff is on its way: only the diff of
    // the one chosen last is drawn.
    const newest = diffReading();
    const a = await code("diff", { at });
    if (!a || !newest()) return;
    const parts = [];
    const added = a.reach_added || {};
    if (Object.keys(added).length) {
      const card = el("section", { className: "code-card code-reach-added" }, el("h3", {}, t("code_reach_added")));
      for (const key of ["permissions", "hosts", "reads", "env"]) if (added[key]) card.append(el("p", {}, t("code_added_" + key, { list: added[key].join(", ") })));
      for (const key of ["calls", "shares", "replies", "python"]) if (added[key]) card.append(el("p", {}, t("code_added_" + key)));
      parts.push(card);
    }
    const files = Array.isArray(a.files) ? a.files : [];
    if (!files.length) parts.push(el("p", { className: "note" }, t("code_no_changes")));
    for (const f of files) {
      const headLine = el("div", { className: "code-diff-file" }, el("b", {}, f.path), el("span", { className: "code-status" }, t("code_status_" + f.status)));
      if (f.binary) headLine.append(el("span", { className: "note" }, t("code_not_text")));
      else headLine.append(el("span", { className: "code-plus" }, "+" + f.added), el("span", { className: "code-minus" }, "−" + f.removed));
      const box = el("div", { className: "code-diff-box" }, headLine);
      for (const h of Array.isArray(f.hunks) ? f.hunks : []) {
        const pre = el("div", { className: "code-hunk" }, el("div", { className: "code-hunk-head" }, t("code_hunk_at", { b: h.b })));
        for (const line of h.lines) {
          const kind = line[0] === "+" ? "add" : line[0] === "-" ? "del" : "ctx";
          pre.append(el("div", { className: "code-d code-d-" + kind }, line));
        }
        box.append(pre);
      }
      parts.push(box);
    }
    shown.replaceChildren(...parts);
  }

  // ---------- picking in the running app ----------

  function endPick() {
    if (!s.picking) return;
    const frame = desk.frameOf(s.picking.id);
    if (frame && frame.contentWindow) frame.contentWindow.postMessage({ desk: "unpick" }, desk.origin(s.picking.id));
    s.picking = null;
    document.body.classList.remove("code-picking");
    hint(false);
  }

  function hint(on) {
    let box = document.getElementById("code-pick-hint");
    if (!on) {
      if (box) box.remove();
      return;
    }
    if (!box) {
      box = el("div", { id: "code-pick-hint", className: "code-pick-hint", role: "status" });
      document.body.append(box);
    }
    box.textContent = t("code_pick_hint");
  }

  function startPick() {
    if (!isApp()) return;
    const id = s.target.id;
    const frame = desk.frameOf(id);
    if (!frame || !frame.contentWindow) return desk.toast(t("code_pick_no_frame"));
    endPick();
    s.rid++;
    s.picking = { rid: s.rid, id };
    const rid = s.rid;
    const post = () => {
      if (s.picking && s.picking.rid === rid && frame.contentWindow) {
        frame.contentWindow.postMessage({ desk: "pick", rid }, desk.origin(id));
      }
    };
    // A frame still loading (just reloaded after a save) gets it once loaded.
    if (frame.dataset.loaded === "1") post();
    else frame.addEventListener("load", post, { once: true });
    document.body.classList.add("code-picking");
    hint(true);
  }

  async function picked(id, data) {
    const p = s.picking;
    if (!p || p.id !== id || !data || data.rid !== p.rid) return;
    s.picking = null;
    document.body.classList.remove("code-picking");
    hint(false);
    if (!data.el) return;
    if (!s.target || s.target.id !== id) return;
    const a = await code("find", { el: data.el });
    if (!a) return;
    const found = Array.isArray(a.found) ? a.found : [];
    if (!found.length) return desk.toast(t("code_pick_none"));
    openFile(found[0].path, "", found[0].line, found);
  }

  if (desk.handlers) desk.handlers.set("picked", (id, data) => picked(id, data));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && s.picking) endPick();
  });
  if (desk.onTheme) {
    desk.onTheme((theme) => {
      highlighterLook(theme);
      if (s.editor) s.editor.setDark(theme === "dark");
    });
  }

  return {
    // Shows the target ({id} or {lib, comp}, with name) in `host`; the same
    // target in the same place keeps what is drawn.
    show(host, target) {
      const same = s.target && s.host === host &&
        (target.id ? s.target.id === target.id : s.target.lib === target.lib && s.target.comp === target.comp);
      if (same && host.childElementCount) return;
      endPick();
      moved();
      s.target = { ...target, own: true };
      s.host = host;
      s.overview = null;
      s.file = null;
      showOverview();
    },
    clear() {
      endPick();
      moved();
      s.target = null;
      s.overview = null;
      s.file = null;
      if (s.host) s.host.replaceChildren();
    },
    // For tests and the page: what is on screen.
    state: () => ({ view: s.view, target: s.target, file: s.file && { path: s.file.path, line: s.file.line } }),
    pick: startPick,
    roles: CODE_ROLES,
    ext: extOf,
  };
}
