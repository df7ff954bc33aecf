// The Components page: every component library with its components (their
// versions, offers, last tests, the apps that pin them and how many are
// behind), a page per component at "#components/<lib>/<comp>" with Test,
// Update, the pins, its plug-ins and its build panel, and the retired C++
// workspaces with their commands, modules and module builds. Every change is
// one "components" call; the page lists afresh after it.

import { installCompPanel } from "./comp_panel.js";
import { ce, closeDlg, dlgButton, dlgField, dlgRow, spaceDlg } from "../lib/desk_dialog.js";
import { el, morphChildren } from "../lib/dom.js";
import { openFolderBrowser } from "../lib/folder_browser.js";
import { actKey, postJSON, unansweredMakes } from "../lib/op.js";
import { oncePerPress } from "../lib/press.js";

// A "components" call: the answer, or {ok: false, error} when the call
// itself failed (`lost` when its answer never came).
async function comps(body) {
  try {
    const { status, answer } = await postJSON("/api/apps/components", body);
    return answer || { ok: false, error: "HTTP " + status };
  } catch (e) {
    return { ok: false, error: e.message, lost: Boolean(e.lost) };
  }
}

// A used-by text "<app>@<version>" as {app, version}.
export function pinOf(text) {
  const s = String(text || "");
  const at = s.lastIndexOf("@");
  return at < 0 ? { app: s, version: "" } : { app: s.slice(0, at), version: s.slice(at + 1) };
}

// The page's address of a component, and the reverse.
export function compHash(lib, comp) {
  return "#components/" + encodeURIComponent(lib) + "/" + encodeURIComponent(comp);
}

export function compOfPath(path) {
  const [lib, comp] = String(path || "").split("/");
  return lib && comp ? { lib, comp } : null;
}

// The lines of an Update answer for the person.
export function updateLines(answer, t) {
  if (!answer.passed) return [t("comps_update_tests_failed", { line: answer.line || "" })];
  const updated = Array.isArray(answer.updated) ? answer.updated : [];
  const failed = answer.failed && typeof answer.failed === "object" ? Object.entries(answer.failed) : [];
  const out = [];
  if (updated.length) out.push(t("comps_updated"), ...updated.map(String));
  for (const [app, error] of failed) out.push(t("comps_update_app_failed", { app, error }));
  if (!out.length) out.push(t("comps_update_none"));
  return out;
}

// desk: {t, toast, ask, go, apps() (the listed apps), code (the code view,
// read only for components), section, folderGit ({open(lib)}), spaces() (a
// promise of [{id, name}]), openSpaceCode(space id)}.
export function installComponents(desk) {
  const { t, section } = desk;
  const s = {
    answer: null, // the last "list" answer
    path: "", // "" for the list, else "<lib>/<comp>"
    out: new Map(), // "<lib>/<comp>" or "ws:<ws>/<module>" → {kind, lines | output}
    pending: null, // {lib, comp, part, add}: what the drawing asked for
    wsPick: new Map(), // workspace id → the space picked for its move
    wsDraft: new Map(), // workspace id → {build, test} typed and not yet set
    wsAdd: new Map(), // workspace id → a module's path typed and not yet added
    wsSpaces: null, // the spaces a workspace can move into, as last listed
    undos: unansweredMakes(), // a component's or module's Undo whose answer was lost: the version it named
  };
  const body = el("div", { className: "comps" });
  const message = el("p", { className: "comps-message", role: "alert", hidden: true });
  section.append(message, body);
  const panel = installCompPanel(desk);
  const modPanel = installCompPanel(desk);
  const modDialog = el("dialog", { className: "ask comps-mod-dialog" });
  const modTitle = el("h2", {});
  const modClose = el("button", { type: "button", className: "comps-mod-close" }, t("ws_close"));
  modClose.addEventListener("click", () => modDialog.close());
  modDialog.append(el("div", { className: "comps-mod-head" }, modTitle, modClose), modPanel.el);
  const codeDialog = el("dialog", { className: "ask code-dialog", id: "code-dialog" });
  const codeTitle = el("h2", {});
  const codeHost = el("div", { className: "code-host code-in-dialog" });
  const codeClose = el("button", { type: "button", className: "code-button code-close" }, t("code_close"));
  codeClose.addEventListener("click", () => codeDialog.close());
  codeDialog.append(el("div", { className: "code-dialog-head" }, codeTitle, codeClose), codeHost);
  codeDialog.addEventListener("close", () => desk.code && desk.code.clear());
  document.body.append(modDialog, codeDialog);

  function say(text) {
    message.textContent = text || "";
    message.hidden = !text;
  }

  // The answer of a call; its refusal shows on the page.
  async function call(bodyIn) {
    const a = await comps(bodyIn);
    if (!a.ok) say(a.error || t("comps_failed_call"));
    else say("");
    return a;
  }

  // Readings can come back out of order: one asked before a change must
  // not draw over one asked after it.
  let listAsked = 0, listShown = 0;
  async function list() {
    const mine = ++listAsked;
    const a = await comps({ op: "list" });
    if (mine < listShown) return a.ok;
    listShown = mine;
    if (a.ok) s.answer = a;
    else say(a.error || t("comps_failed_call"));
    return a.ok;
  }

  const libs = () => (s.answer && Array.isArray(s.answer.libraries) ? s.answer.libraries : []);
  const compsOf = (lib) => (Array.isArray(lib.components) ? lib.components : []);
  const ownApps = () => desk.apps().filter((a) => a && a.own);

  function find(libID, compID) {
    const lib = libs().find((l) => l.id === libID) || null;
    const comp = lib ? compsOf(lib).find((c) => c.id === compID) || null : null;
    return { lib, comp };
  }

  // A module as last listed, or null.
  function findModule(wsID, moduleID) {
    const all = s.answer && Array.isArray(s.answer.workspaces) ? s.answer.workspaces : [];
    const w = all.find((x) => x.id === wsID);
    return (w && Array.isArray(w.modules) ? w.modules : []).find((m) => m.id === moduleID) || null;
  }

  // An Undo names the version it puts back, the one shown (or, pressed
  // again after its answer was lost, the one that Undo named): in two tabs,
  // or twice, it is done once. `words` name what it undoes; `send` is the
  // call that makes it.
  async function undoNamed(words, shown, bodyIn, send = comps) {
    const at = s.undos.sent(words) ?? (shown || "");
    const a = await send({ ...bodyIn, at });
    if (a.lost) s.undos.lost(words, at);
    else s.undos.answered(at);
    return a;
  }
  const undoModule = (wsID, moduleID, send) => {
    const m = findModule(wsID, moduleID);
    return undoNamed(["ws", wsID, moduleID], m && m.undo_at, { op: "ws_undo", ws: wsID, module: moduleID }, send);
  };

  // ---------- small pieces ----------

  // With a `key`, the act is one per press across the page's redraws (the
  // key names what it changes). The act is on the button in the page, not
  // the one drawn: a redraw may keep the old.
  const btn = (text, onClick, cls = "", key = "") => {
    const b = el("button", { type: "button", className: cls }, text);
    if (key) return oncePerPress(b, key, (e) => onClick(e.currentTarget));
    b.onclick = async (e) => {
      const pressed = e.currentTarget;
      pressed.disabled = true;
      try {
        await onClick(pressed);
      } finally {
        pressed.disabled = false;
      }
    };
    return b;
  };

  function testLine(tests) {
    if (!tests || typeof tests !== "object") return el("span", { className: "comps-test none" }, t("comps_not_tested"));
    return el("span", { className: "comps-test " + (tests.passed ? "passed" : "failed") },
      t(tests.passed ? "comps_passed" : "comps_failed", { line: tests.line || "" }));
  }

  function outBox(key) {
    const o = s.out.get(key);
    if (!o) return null;
    if (o.kind === "output") {
      return el("details", { className: "comps-output", open: true },
        el("summary", {}, t("comps_output")), el("pre", {}, o.output || ""));
    }
    return el("ul", { className: "comps-lines" }, ...o.lines.map((l) => el("li", {}, l)));
  }

  function usedBy(lib, c, removable) {
    const pins = Array.isArray(c.used_by) ? c.used_by : [];
    if (!pins.length) return el("p", { className: "note comps-pins none" }, t("comps_used_by_none"));
    const ul = el("ul", { className: "comps-pins" });
    for (const text of pins) {
      const p = pinOf(text);
      const behind = p.version !== (c.version || "");
      const li = el("li", { className: behind ? "behind" : "" }, t("comps_pin", { app: p.app, version: p.version }));
      li.dataset.app = p.app;
      if (behind) li.append(" ", el("span", { className: "comps-behind-mark" }, t("comps_behind_mark")));
      if (removable) li.append(" ", btn(t("comps_unuse"), () => unuse(lib, c, p.app), "comps-unuse", "unuse:" + lib.id + "/" + c.id + "/" + p.app));
      ul.append(li);
    }
    return el("div", {}, el("span", { className: "comps-label" }, t("comps_used_by") + ": "), ul);
  }

  function facts(lib, c) {
    const out = [];
    const line = el("p", { className: "comps-meta" },
      el("span", { className: "comps-version" }, t("comps_version", { version: c.version || "?" })), " · ",
      el("span", { className: "comps-files" }, t("comps_files", { n: c.files || 0 })), " · ", testLine(c.tests));
    if (c.behind) line.append(" · ", el("span", { className: "comps-behind" }, t("comps_behind", { n: c.behind })));
    if (c.undo) line.append(" · ", el("span", { className: "comps-undo-count" }, t("comps_undo_count", { n: c.undo })));
    out.push(line);
    if (c.about) out.push(el("p", { className: "comps-about" }, c.about));
    if (Array.isArray(c.offers) && c.offers.length) {
      out.push(el("div", { className: "comps-offers" }, el("span", { className: "comps-label" }, t("comps_offers") + ": "),
        el("ul", {}, ...c.offers.map((o) => el("li", {}, el("code", {}, String(o)))))));
    }
    if (Array.isArray(c.depends) && c.depends.length) {
      out.push(el("p", { className: "comps-depends" }, t("comps_depends") + ": " + c.depends.join(", ")));
    }
    if (c.error) out.push(el("p", { className: "comps-error" }, c.error));
    return out;
  }

  // ---------- the calls ----------

  async function test(lib, c) {
    const key = lib.id + "/" + c.id;
    s.out.set(key, { kind: "lines", lines: [t("comps_testing")] });
    draw();
    const a = await call({ op: "test", lib: lib.id, comp: c.id });
    if (a.ok) s.out.set(key, { kind: "output", output: a.output });
    else s.out.delete(key);
    // The listing carries the result the run kept.
    await refresh();
  }

  async function update(lib, c) {
    const key = lib.id + "/" + c.id;
    s.out.set(key, { kind: "lines", lines: [t("comps_updating")] });
    draw();
    const a = await call({ op: "update", lib: lib.id, comp: c.id });
    if (a.ok) s.out.set(key, { kind: "lines", lines: updateLines(a, t) });
    else s.out.delete(key);
    await refresh();
  }

  async function unuse(lib, c, app) {
    if (!(await desk.ask(t("comps_unuse_ask", { comp: c.name || c.id, app })))) return;
    const a = await call({ op: "unuse", lib: lib.id, comp: c.id, app });
    if (a.ok) desk.toast(t("comps_unused", { app, comp: c.name || c.id }));
    await refresh();
  }

  function use(lib, c) {
    const box = spaceDlg(t("comps_use") + " · " + (c.name || c.id));
    const apps = ownApps();
    if (!apps.length) {
      box.append(ce("p", "note", t("comps_use_none")));
      return;
    }
    const select = el("select", { className: "comps-use-app" },
      ...apps.map((a) => el("option", { value: a.id }, (a.icon ? a.icon + " " : "") + (a.name || a.id))));
    // Use pressed again in the same dialog, its answer lost, carries the
    // same key: the program gives the pin it made, keeping no second version.
    const key = actKey();
    const { go, error } = dialogAction(t("comps_use_go"), () => comps({ op: "use", lib: lib.id, comp: c.id, app: select.value, key }), async (a) => {
      desk.toast(t("comps_pinned", { app: select.value, version: a.version }));
      await refresh();
    });
    box.append(el("label", { className: "dlg-field" }, ce("span", "dlg-label", t("comps_use_pick")), select), error, dlgRow(go));
  }

  // A dialog's main button: `run` gives the answer; a refusal shows in the
  // dialog, which stays open, else the dialog closes and `done` runs.
  function dialogAction(label, run, done) {
    const error = ce("p", "comps-error");
    error.hidden = true;
    const go = dlgButton(label, async () => {
      go.disabled = true;
      const a = await run();
      go.disabled = false;
      if (!a || !a.ok) {
        error.textContent = (a && a.error) || t("comps_failed_call");
        error.hidden = false;
        return;
      }
      closeDlg(go);
      await done(a);
    }, true);
    return { go, error };
  }

  // A one-form dialog: fields [{key, label}], the call made of their values;
  // its refusal shows in the dialog, which stays open.
  function formDialog(title, fields, makeBody, done) {
    const box = spaceDlg(title);
    const inputs = {};
    for (const f of fields) {
      const { row, input } = dlgField(f.label, f.value || "");
      input.name = f.key;
      inputs[f.key] = input;
      box.append(row);
    }
    const values = () => Object.fromEntries(Object.entries(inputs).map(([k, i]) => [k, i.value]));
    const { go, error } = dialogAction(t("comps_make"), () => comps(makeBody(values())), done);
    box.append(error, dlgRow(go));
    box.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && e.target.matches("input")) {
        e.preventDefault();
        go.click();
      }
    });
    const first = Object.values(inputs)[0];
    if (first) first.focus();
  }

  function newLibrary() {
    // Make pressed again in the same dialog, its answer lost, carries the
    // same key: the program gives the library it made.
    const key = actKey();
    formDialog(t("comps_new_library"), [{ key: "name", label: t("comps_library_name") }], (v) => ({ op: "new_library", name: v.name, key }),
      async (a) => {
        desk.toast(t("comps_made_library", { id: a.lib }));
        await refresh();
      });
  }

  async function addFolder() {
    const got = await openFolderBrowser({ title: t("comps_add_folder_title"), hosts: false, confirmLabel: t("comps_add_pick") });
    if (!got) return;
    const a = await call({ op: "add_folder", folder: got.path });
    if (!a.ok) return;
    desk.toast(t("comps_added", { id: a.lib }));
    await refresh();
  }

  function cloneLibrary() {
    const dir = (s.answer && s.answer.clone_dir) || "";
    const box = spaceDlg(t("comps_clone"));
    const url = dlgField(t("comps_clone_url"), "", 2000);
    const into = dlgField(t("comps_clone_dir"), dir, 2000);
    url.input.name = "url";
    into.input.name = "dir";
    // Clone pressed again in the same dialog, its answer lost, carries the
    // same key: the program gives the library it cloned.
    const key = actKey();
    const clone = () => postJSON("/api/apps/folder_git", { op: "clone_lib", url: url.input.value, dir: into.input.value, key })
      .then(({ answer }) => answer)
      .catch((e) => ({ ok: false, error: e.message }));
    const { go, error } = dialogAction(t("comps_clone"), clone, async (a) => {
      desk.toast(t("comps_cloned", { id: a.lib }));
      await refresh();
    });
    box.append(url.row, into.row, error, dlgRow(go));
    url.input.focus();
  }

  function newComponent(lib) {
    // Make pressed again in the same dialog, its answer lost, carries the
    // same key: the program gives the component it made.
    const key = actKey();
    formDialog(t("comps_new_component") + " · " + (lib.name || lib.id),
      [{ key: "name", label: t("comps_comp_name") }, { key: "about", label: t("comps_comp_about") }],
      (v) => ({ op: "new_component", lib: lib.id, name: v.name, about: v.about, key }),
      async (a) => {
        desk.toast(t("comps_made_component", { id: a.comp }));
        await refresh();
      });
  }

  async function forget(lib) {
    if (!(await desk.ask(t("comps_forget_ask", { name: lib.name || lib.id })))) return;
    const a = await call({ op: "forget", lib: lib.id });
    if (a.ok) desk.toast(t("comps_forgot", { name: lib.name || lib.id }));
    await refresh();
  }

  function openCode(lib, c) {
    if (!desk.code) return;
    codeTitle.textContent = (c.name || c.id) + " · " + (lib.name || lib.id);
    codeDialog.showModal();
    desk.code.show(codeHost, { lib: lib.id, comp: c.id, name: c.name || c.id });
  }

  // ---------- the list ----------

  function compRow(lib, c) {
    const key = lib.id + "/" + c.id;
    const name = el("a", { href: compHash(lib.id, c.id), className: "comps-name" }, "📦 " + (c.name || c.id));
    const actions = el("div", { className: "comps-actions" },
      btn(t("comps_open"), () => desk.go(compHash(lib.id, c.id)), "comps-open"),
      btn(t("comps_test"), () => test(lib, c), "comps-test-button", "test:" + key),
      btn("✦ " + t("comps_build"), () => desk.go(compHash(lib.id, c.id)), "comps-build"),
      btn(t("comps_update"), () => update(lib, c), "comps-update", "update:" + key),
      btn(t("comps_use"), () => use(lib, c), "comps-use"),
      btn(t("comps_code"), () => openCode(lib, c), "comps-code code-component-open"));
    actions.querySelector(".comps-update").title = t("comps_update_title");
    actions.querySelector(".code-component-open").dataset.comp = c.id;
    const row = el("article", { className: "comps-comp" }, el("h4", {}, name, el("span", { className: "comps-id" }, " " + c.id)),
      ...facts(lib, c), usedBy(lib, c, false), actions);
    row.dataset.comp = c.id;
    row.dataset.key = "comp:" + key;
    const out = outBox(key);
    if (out) row.append(out);
    return row;
  }

  function libSection(lib) {
    const badges = el("span", { className: "comps-badges" },
      el("span", { className: "comps-badge" }, lib.chosen ? t("comps_chosen") : t("comps_own")));
    if (lib.git) badges.append(el("span", { className: "comps-badge git" }, "⎇ git"));
    const actions = el("div", { className: "comps-actions" },
      btn("+ " + t("comps_new_component"), () => newComponent(lib), "comps-new-comp"));
    // A folder that is no repository yet gets the button too: the dialog
    // starts one, and the list is read again when it closes.
    if (desk.folderGit) actions.append(btn(t("comps_git"), () => desk.folderGit.open({ lib: { id: lib.id, name: lib.name || lib.id }, closed: refresh }), "comps-git"));
    actions.append(
      btn(t("comps_show"), () => call({ op: "show", lib: lib.id }), "comps-show"),
      btn(t("comps_forget"), () => forget(lib), "comps-forget"));
    const head = el("header", { className: "comps-lib-head" },
      el("h3", {}, el("span", { className: "comps-lib-icon" }, lib.icon || "📚"), " ", lib.name || lib.id,
        el("span", { className: "comps-word" }, " · " + t("comps_library_word"))),
      badges, el("p", { className: "comps-folder" }, lib.folder || ""), actions);
    const sec = el("section", { className: "comps-lib" }, head);
    sec.dataset.lib = lib.id;
    sec.dataset.key = "lib:" + lib.id;
    if (lib.error) sec.append(el("p", { className: "comps-error" }, lib.error));
    const cs = compsOf(lib);
    if (!cs.length) sec.append(el("p", { className: "note" }, t("comps_no_components")));
    for (const c of cs) sec.append(compRow(lib, c));
    return sec;
  }

  function drawList() {
    const all = libs();
    const tools = el("div", { className: "comps-tools" },
      btn("🧩 " + t("comps_new_library"), newLibrary, "comps-new-library"),
      btn("📁 " + t("comps_add_folder"), addFolder, "comps-add-folder"),
      btn("⎇ " + t("comps_clone"), cloneLibrary, "comps-clone"));
    const parts = [el("p", { className: all.length ? "note comps-intro" : "comps-intro comps-empty-intro" }, t("comps_intro"))];
    if (!all.length) parts.push(el("p", { className: "comps-empty" }, t("comps_empty")));
    parts.push(tools, ...all.map(libSection));
    parts.push(workspaces());
    morphChildren(body, parts);
  }

  // ---------- a component's page ----------

  function partsList(lib, c) {
    const parts = Array.isArray(c.parts) ? c.parts : [];
    if (!parts.length) return null;
    const ul = el("ul", { className: "comps-parts" });
    for (const p of parts) {
      const b = el("button", { type: "button", className: "comps-part" }, (p.icon || "🧩") + " " + (p.name || p.id));
      b.dataset.part = p.id;
      if (p.about) b.title = p.about;
      b.addEventListener("click", () => {
        panel.setPart(p.id);
        panel.el.scrollIntoView({ block: "nearest" });
      });
      const facts = Array.isArray(p.facts) && p.facts.length ? el("span", { className: "note" }, " " + p.facts.join(" · ")) : "";
      ul.append(el("li", {}, b, facts));
    }
    return el("section", { className: "comps-parts-box" }, el("h3", {}, t("comps_parts")), ul);
  }

  let readme = { key: "", text: "" };
  async function drawComp(libID, compID) {
    const { lib, comp: c } = find(libID, compID);
    const back = el("a", { href: "#components", className: "comps-back" }, t("comps_back"));
    if (!lib || !c) {
      body.replaceChildren(back, el("p", { className: "comps-error" }, t(lib ? "comps_not_found" : "comps_no_library", { id: lib ? compID : libID })));
      return;
    }
    const key = lib.id + "/" + c.id;
    const actions = el("div", { className: "comps-actions" },
      btn(t("comps_test"), () => test(lib, c), "comps-test-button", "test:" + key),
      btn(t("comps_update"), () => update(lib, c), "comps-update", "update:" + key),
      btn(t("comps_code"), () => openCode(lib, c), "comps-code"),
      btn(t("comps_show"), () => call({ op: "show", lib: lib.id, comp: c.id }), "comps-show"));
    actions.querySelector(".comps-update").title = t("comps_update_title");
    const pins = el("section", { className: "comps-pins-box" }, el("h3", {}, t("comps_pins_head")), usedBy(lib, c, true),
      btn(t("comps_use"), () => use(lib, c), "comps-use"));
    const head = el("header", { className: "comps-comp-head" },
      el("h2", {}, "📦 " + (c.name || c.id)),
      el("p", { className: "comps-of" }, t("comps_component_word") + " · " + (lib.icon || "📚") + " " + (lib.name || lib.id)));
    const out = outBox(key);
    const parts = partsList(lib, c);
    const readmeBox = el("details", { className: "comps-readme" }, el("summary", {}, t("comps_readme")), el("pre", {}, readme.key === key ? readme.text : ""));
    // A page drawn again keeps its element and the panel in it.
    const old = body.firstElementChild;
    const page = old && old.classList.contains("comps-page") && panel.el.parentNode === old ? old : el("div", { className: "comps-page" });
    morphChildren(page, [back, head, ...facts(lib, c), actions, out, pins, parts, panel.el, readmeBox].filter(Boolean), { renew: true });
    if (page !== old || body.childNodes.length !== 1) morphChildren(body, [page], { renew: true });
    panel.show({
      kind: "comp",
      lib: lib.id,
      comp: c.id,
      name: c.name || c.id,
      parts: Array.isArray(c.parts) ? c.parts : [],
      undo: () => undoNamed([lib.id, c.id], c.undo_at, { op: "undo", lib: lib.id, comp: c.id }),
      afterChange: () => {
        const now = find(lib.id, c.id);
        if (now.lib && now.comp) test(now.lib, now.comp);
      },
      ended: () => refresh(),
    });
    const p = s.pending;
    if (p && p.lib === lib.id && p.comp === c.id) {
      s.pending = null;
      if (p.part) panel.setPart(p.part);
      if (p.add) panel.prefill(t("comps_add_part", { word: c.part_word || t("comps_part_word") }));
      if (p.part || p.add) panel.el.scrollIntoView({ block: "nearest" });
    }
    if (readme.key !== key) {
      const a = await comps({ op: "read", lib: lib.id, comp: c.id });
      readme = { key, text: a.ok ? a.readme || "" : "" };
      readmeBox.querySelector("pre").textContent = readme.text;
    }
  }

  // ---------- the retired workspaces ----------

  function wsCall(bodyIn) {
    return call(bodyIn).then(async (a) => {
      await refresh();
      return a;
    });
  }

  function runLine(run) {
    if (!run || typeof run !== "object") return null;
    return el("span", { className: "comps-test " + (run.passed ? "passed" : "failed") },
      (run.passed ? "✓ " : "✗ ") + t("ws_last_run", { line: run.line || "" }));
  }

  async function wsRun(w, m) {
    const key = "ws:" + w.id + "/" + (m ? m.id : "");
    s.out.set(key, { kind: "lines", lines: [t("ws_running")] });
    draw();
    const a = await call({ op: "ws_run", ws: w.id, module: m ? m.id : "" });
    if (a.ok) s.out.set(key, { kind: "output", output: [(a.passed ? "✓ " : "✗ ") + (a.line || ""), a.output || ""].join("\n\n") });
    else s.out.delete(key);
    await refresh();
  }

  function openModule(w, m) {
    modTitle.textContent = t("ws_module_head", { name: m.name || m.id, ws: w.name || w.id });
    if (!modDialog.open) modDialog.showModal();
    modPanel.show({
      kind: "mod",
      ws: w.id,
      module: m.id,
      name: m.name || m.id,
      parts: [],
      // The module as listed when pressed: the dialog stays open across
      // builds and readings.
      undo: () => undoModule(w.id, m.id),
      afterChange: () => wsRun(w, m),
      ended: () => refresh(),
      runs: () => draw(),
    });
  }

  // The section's own field, select or note, read from the page where a
  // press is: the drawn one may not be the one the redraw kept.
  const inWs = (node, sel) => node.closest(".ws").querySelector(sel);

  function moduleRow(w, m) {
    const row = el("li", { className: "ws-module", dataset: { module: m.id, key: "mod:" + m.id } },
      el("b", {}, m.name || m.id), " ",
      el("span", { className: "note" }, t("ws_files", { path: m.path, n: m.files || 0 })));
    const line = runLine(m.run);
    if (line) row.append(el("span", { dataset: { key: "run" } }, " · ", line));
    if (m.undo) row.append(el("span", { dataset: { key: "undo" } }, " · ", el("span", { className: "comps-undo-count" }, t("comps_undo_count", { n: m.undo }))));
    const undo = btn("↶ " + t("comps_undo"), async () => {
      // Right after a build, the version it kept is named once the list is read.
      await modPanel.settled();
      const a = await undoModule(w.id, m.id, call);
      if (a.ok) desk.toast(t("comps_undone"));
      await refresh();
    }, "ws-undo", "ws_undo:" + w.id + "/" + m.id);
    undo.title = t("comps_undo_title");
    undo.hidden = modPanel.runningFor({ kind: "mod", ws: w.id, module: m.id });
    row.append(el("div", { className: "comps-actions", dataset: { key: "actions" } },
      btn(t("ws_run"), () => wsRun(w, m), "ws-run", "ws_run:" + w.id + "/" + m.id),
      btn("✦ " + t("ws_build"), () => openModule(w, m), "ws-build"),
      undo,
      btn(t("ws_module_remove"), async () => {
        if (await desk.ask(t("ws_remove_ask", { name: m.name || m.id }))) await wsCall({ op: "ws_module_remove", ws: w.id, module: m.id });
      }, "ws-remove")));
    const out = outBox("ws:" + w.id + "/" + m.id);
    if (out) row.append(keyed(out, "out"));
    return row;
  }

  const keyed = (node, key) => {
    node.dataset.key = key;
    return node;
  };

  // Drawn in place on every reading, as the libraries are: a press on Set or
  // Move while a reading comes in stays on its button. What is typed and
  // picked is kept beside the page until it is set.
  function wsSection(w) {
    const sec = el("section", { className: "ws", dataset: { ws: w.id, key: "ws:" + w.id } });
    sec.append(el("h4", {}, "⚙ " + (w.name || w.id), w.git ? el("span", { className: "comps-badge git" }, " ⎇ git") : ""),
      el("p", { className: "comps-folder" }, t("ws_root", { root: w.root || "" })));
    if (w.error) sec.append(el("p", { className: "comps-error ws-error", dataset: { key: "error" } }, w.error));
    const draft = s.wsDraft.get(w.id);
    const build = dlgField(t("ws_build_cmd"), draft ? draft.build : w.build || "", 2000);
    const testCmd = dlgField(t("ws_test_cmd"), draft ? draft.test : w.test || "", 2000);
    build.input.name = "build";
    testCmd.input.name = "test";
    const typed = (node) => ({ build: inWs(node, "input[name=build]").value, test: inWs(node, "input[name=test]").value });
    build.input.oninput = testCmd.input.oninput = (e) => s.wsDraft.set(w.id, typed(e.currentTarget));
    const state = el("p", { className: w.confirmed ? "note ws-state confirmed" : "ws-state unconfirmed" },
      w.confirmed ? t("ws_confirmed") : t("ws_unconfirmed"));
    const set = btn(t("ws_set"), async (pressed) => {
      const sent = typed(pressed);
      const a = await wsCall({ op: "ws_set", ws: w.id, ...sent });
      if (a.ok) {
        const now = s.wsDraft.get(w.id);
        if (now && now.build === sent.build && now.test === sent.test) s.wsDraft.delete(w.id);
        desk.toast(t("ws_saved"));
      }
    }, "ws-set", "ws_set:" + w.id);
    sec.append(el("div", { className: "ws-commands", dataset: { key: "commands" } }, build.row, testCmd.row, state, el("div", { className: "comps-actions" }, set,
      btn(t("ws_run_all"), () => wsRun(w, null), "ws-run-all", "ws_run:" + w.id + "/"))));
    const outAll = outBox("ws:" + w.id + "/");
    if (outAll) sec.append(keyed(outAll, "out"));
    const modules = Array.isArray(w.modules) ? w.modules : [];
    sec.append(el("h5", {}, t("ws_modules")));
    sec.append(modules.length ? el("ul", { className: "ws-modules", dataset: { key: "modules" } }, ...modules.map((m) => moduleRow(w, m)))
      : el("p", { className: "note", dataset: { key: "no-modules" } }, t("ws_no_modules")));
    const path = el("input", { className: "ws-module-path", placeholder: t("ws_module_ph"), spellcheck: false, autocomplete: "off", value: s.wsAdd.get(w.id) || "" });
    path.oninput = (e) => s.wsAdd.set(w.id, e.currentTarget.value);
    const add = btn("+ " + t("ws_add_module"), async (pressed) => {
      const sent = inWs(pressed, ".ws-module-path").value;
      const a = await wsCall({ op: "ws_module", ws: w.id, path: sent });
      if (a.ok) {
        if (s.wsAdd.get(w.id) === sent) s.wsAdd.delete(w.id);
        desk.toast(t("ws_module_added", { id: a.module }));
        draw();
      }
    }, "ws-add-module", "ws_module:" + w.id);
    sec.append(el("div", { className: "ws-add", dataset: { key: "add" } }, path, add));
    // The spaces as last listed; a listing that differs draws the page again.
    const spaces = s.wsSpaces || [];
    const pick = s.wsPick.get(w.id);
    const space = el("select", { className: "ws-space" },
      ...spaces.map((x) => el("option", { value: x.id, selected: x.id === pick }, (x.icon ? x.icon + " " : "") + x.name)));
    if (s.wsSpaces && !spaces.length) space.append(el("option", { value: "" }, t("ws_no_spaces")));
    space.onchange = (e) => s.wsPick.set(w.id, e.currentTarget.value);
    const move = btn(t("ws_move"), (pressed) => moveWorkspace(w, inWs(pressed, "select.ws-space").value), "ws-move", "ws_move:" + w.id);
    if (!spaces.length) move.disabled = true; // until the spaces are listed
    sec.append(el("div", { className: "comps-actions ws-foot", dataset: { key: "foot" } },
      el("label", { className: "ws-move-row" }, el("span", {}, t("ws_move_pick") + " "), space), move,
      btn(t("comps_show"), () => call({ op: "ws_show", ws: w.id }), "ws-show"),
      btn(t("comps_forget"), async () => {
        if (await desk.ask(t("ws_forget_ask", { name: w.name || w.id }))) await wsCall({ op: "ws_forget", ws: w.id });
      }, "ws-forget")));
    return sec;
  }

  async function moveWorkspace(w, spaceID) {
    if (!spaceID) return;
    const a = await call({ op: "ws_move", ws: w.id, space: spaceID });
    if (!a.ok) return;
    const spaces = await desk.spaces();
    const target = spaces.find((x) => x.id === (a.space || spaceID));
    desk.toast(a.note || t("ws_moved", { name: target ? target.name : spaceID }));
    if (a.note) say(a.note);
    desk.openSpaceCode(a.space || spaceID);
  }

  function listSpaces() {
    desk.spaces().then((list) => {
      if (JSON.stringify(list) === JSON.stringify(s.wsSpaces)) return;
      s.wsSpaces = list;
      if (!compOfPath(s.path)) drawList();
    });
  }

  function workspaces() {
    const list = s.answer && Array.isArray(s.answer.workspaces) ? s.answer.workspaces : [];
    if (!list.length) return "";
    listSpaces();
    return el("section", { className: "comps-workspaces", dataset: { key: "workspaces" } },
      el("h3", {}, t("ws_head")), el("p", { className: "note ws-intro" }, t("ws_intro")), ...list.map(wsSection));
  }

  // ---------- drawing ----------

  function draw() {
    const c = compOfPath(s.path);
    if (c) drawComp(c.lib, c.comp);
    else drawList();
  }

  async function refresh() {
    await list();
    draw();
  }

  return {
    // Shows the list, or the page of "<lib>/<comp>".
    async shown(path = "") {
      if (s.path !== path) say("");
      s.path = path;
      if (!s.answer) body.replaceChildren(el("p", { className: "note" }, "…"));
      await refresh();
    },
    // Opens a component's page; `part` points its build panel at a plug-in,
    // `add` fills its ask for one more part.
    open(lib, comp, { part = "", add = false } = {}) {
      s.pending = { lib, comp, part, add };
      desk.go(compHash(lib, comp));
    },
  };
}
