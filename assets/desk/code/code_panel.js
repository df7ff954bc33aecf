// A space's Code panel, opened by the Code button beside the space's Build:
// the code folder (chosen with the folder browser, after a look at what is
// there), its commands, CI and further repositories; the changed files with
// their diffs, Revert, Commit and Push; and the code chat with Claude Code
// in the folder. Everything goes through the desk's "project" operation.
import { el, morphChildren } from "../lib/dom.js";
import { ce, closeDlg, dlgButton, dlgField, spaceDlg } from "../lib/desk_dialog.js";
import { deskCall, newestReading, readAfterOverlap } from "../lib/op.js";
import { apartFromPress } from "../lib/press.js";
import { ciChip } from "./code_board.js";
import { loadEditor } from "./code_view.js";
import { editorLanguage } from "./codekit.js";
import { openFolderBrowser } from "../lib/folder_browser.js";
import { mountCodeChat } from "./code_chat.js";
import { followCommand, runCommand as runAt } from "./command_runs.js";
import { changeGroups, commandLabel, commitTicks, linkPieces, openedText, PANEL_KEEP } from "./code_panel_model.js";

const list = (v) => (Array.isArray(v) ? v : []);
// Looks for the marks of a turn's changes, and the pause between them.
const TURN_LOOKS = 4;
const TURN_LOOK_MS = 700;

// Text with its web links as links.
function linked(text) {
  const p = el("p", { className: "cp-said" });
  for (const piece of linkPieces(text)) {
    if (piece.href) p.append(el("a", { href: piece.href, target: "_blank", rel: "noopener" }, piece.text));
    else p.append(piece.text);
  }
  return p;
}

function diffView(text) {
  const pre = el("pre", { className: "cp-diff" });
  for (const line of String(text || "").split("\n")) {
    const cls = line.startsWith("+") && !line.startsWith("+++") ? "add" : line.startsWith("-") && !line.startsWith("---") ? "del" : line.startsWith("@@") ? "hunk" : "";
    pre.append(el("span", { className: cls }, line + "\n"));
  }
  return pre;
}

// The folder record to save from what the browser found there.
export function projectFromFound(chosen) {
  const f = (chosen && chosen.found) || {};
  const p = { machine: chosen.host, path: chosen.path, commands: list(f.commands) };
  if (list(f.kinds).length) p.kinds = f.kinds;
  if (typeof f.claude === "string" && f.claude !== "") p.claude = f.claude;
  return p;
}

// desk: {t, toast, ask(text) → Promise<boolean>, section (the space view),
// space() (the shown record), spaceName(id)}.
export function installCodePanel(desk) {
  const { t, section } = desk;
  const build = section.querySelector("#space-build-button");
  const toggle = el("button", { type: "button", id: "space-codepanel-button", "aria-pressed": "false" }, t("cp_button"));
  build.after(toggle);
  const panel = el("aside", { className: "space-build code-panel", id: "space-codepanel", hidden: true });
  section.append(panel);

  let s = null; // the shown space's state
  // Pressed while the page still reads which space it shows: opens when it knows.
  let pressedEarly = false;

  const spaceID = () => (desk.space() && desk.space().id) || "";

  function close() {
    if (s && s.chat) s.chat.destroy();
    if (s && s.file) s.file.editor?.destroy();
    s = null;
    panel.hidden = true;
    panel.replaceChildren();
    toggle.setAttribute("aria-pressed", "false");
  }

  function open(id) {
    close();
    if (!id) return;
    // The two panels take the same place: Build makes way.
    const buildPanel = section.querySelector("#space-build");
    if (buildPanel && !buildPanel.hidden) build.click();
    panel.hidden = false;
    toggle.setAttribute("aria-pressed", "true");
    // diffs: the shown diff of each file ({text} or {error}), kept over
    // redraws; diffing: the files whose diff is being read.
    s = { id, project: null, repos: [], status: null, ci: null, tab: "chat", chat: null, output: null, file: null, diffs: new Map(), diffing: new Set(), ciReading: newestReading() };
    // Its readings are not the press that opened it: the button pressed
    // again while they are under way (a slow machine) shuts the panel.
    s.loading = apartFromPress(() => load(s));
  }

  const mineNow = (v) => v === s;

  // Every call whose answer carries the space's status (a reading, Revert,
  // Commit, Push, a branch) goes through statusCall: a reading begun
  // before an act ended may answer after the act, so calls that overlapped
  // are followed by one more reading, and what is drawn last was read after
  // all of them.
  const statusCalls = readAfterOverlap((v) => {
    if (mineNow(v)) readStatus(v);
  });
  function statusCall(v, body) {
    return statusCalls.run(v, async () => {
      const got = await deskCall("project", { ...body, space: v.id });
      if (got.status && mineNow(v)) v.status = got.status;
      return got;
    });
  }

  async function load(v) {
    panel.replaceChildren(el("p", { className: "note" }, t("cp_loading")));
    let got;
    try {
      got = await deskCall("project", { op: "get", space: v.id });
    } catch (e) {
      if (!mineNow(v)) return;
      panel.replaceChildren(head(v), el("p", { className: "cp-error" }, e.message));
      return;
    }
    if (!mineNow(v)) return;
    v.project = got.project || null;
    v.repos = list(got.repos);
    if (!v.project) {
      noFolder(v);
      return;
    }
    followRun(v);
    draw(v);
    readStatus(v);
    readCI(v);
  }

  // ---------- without a folder ----------

  async function chooseFolder(v, current) {
    const chosen = await openFolderBrowser({
      title: t("cp_choose_title"),
      host: (current && current.machine) || "",
      path: (current && current.path) || "",
      detect: true,
      spaceName: desk.spaceName,
    });
    if (!chosen || !mineNow(v)) return false;
    try {
      await deskCall("project", { op: "set", space: v.id, project: projectFromFound(chosen) });
    } catch (e) {
      desk.toast(e.message);
      return false;
    }
    return true;
  }

  function noFolder(v) {
    const choose = el("button", { type: "button", className: "primary cp-choose" }, t("cm_choose"));
    choose.addEventListener("click", async () => {
      if (await chooseFolder(v, null)) v.loading = load(v);
    });
    panel.replaceChildren(head(v), el("div", { className: "cp-empty" }, el("p", {}, t("cp_no_folder")), choose));
  }

  // ---------- the panel ----------

  // Closes the panel, once what is typed into an open file may go.
  async function closeAsked() {
    if (s && !(await fileMayGo(s))) return;
    close();
  }

  // Handlers are properties of the elements (el()'s onclick): the panel is
  // drawn again in place after every reading, and a row kept by the redraw
  // takes the new row's handler, so a press held across a redraw is kept.
  function head(v) {
    const x = el("button", { type: "button", className: "cp-close", "aria-label": t("cp_close"), onclick: closeAsked }, "×");
    const where = el("div", { className: "cp-where" });
    if (v.project) {
      const machine = v.project.machine || t("fb_this_computer");
      where.append(el("span", { className: "cp-folder" }, "📁 " + t("cp_where", { path: v.project.path, machine })));
      const st = v.status;
      if (st) {
        where.append(el("span", { className: "cp-branch" }, st.git ? "⎇ " + t("cp_branch", { branch: st.branch || "?" }) : t("cp_not_git")));
        if (st.ahead > 0) where.append(el("span", { className: "cp-ahead" }, t("cp_ahead", { n: st.ahead })));
      }
    }
    return el("div", { className: "cp-head", dataset: { key: "head" } }, el("div", { className: "cp-title" }, el("strong", {}, t("cp_title")), x), where);
  }

  function draw(v) {
    const tabs = el("div", { className: "cp-tabs", role: "tablist", dataset: { key: "tabs" } });
    const count = v.status ? list(v.status.changes).length : 0;
    for (const [tab, label] of [["chat", t("cp_tab_chat")], ["changes", t("cp_tab_changes", { n: count })], ["folder", t("cp_tab_folder")]]) {
      // Another tab keeps an open file for the Changes tab's next look;
      // Changes chosen again over it goes back to the list.
      const onclick = async () => {
        if (tab === "changes" && v.tab === "changes" && v.file) {
          if (!(await fileMayGo(v)) || !mineNow(v)) return;
          dropFile(v);
        }
        v.tab = tab;
        draw(v);
        // The files may have changed outside since the last look.
        if (tab === "changes") readStatus(v);
      };
      tabs.append(el("button", { type: "button", role: "tab", className: "cp-tab", dataset: { tab, key: "tab:" + tab }, "aria-selected": String(v.tab === tab), onclick }, label));
    }
    if (!v.chat) {
      v.chat = mountCodeChat({
        t,
        toast: desk.toast,
        space: v.id,
        machine: (v.project && v.project.machine) || "",
        keep: PANEL_KEEP,
        onTurnEnd: () => turnEnded(v),
        onPlace: (file, line) => openInEditor(v, file, line),
      });
    }
    // The body and the chat in it stay in the page over redraws; the other
    // views are keyed, so one never morphs into another.
    const body = v.body || (v.body = el("div", { className: "cp-body", dataset: { key: "body" } }));
    const shown = v.tab === "chat" ? v.chat.el : v.tab === "changes" ? (v.file ? fileView(v) : changesView(v)) : folderView(v);
    morphChildren(body, [shown]);
    const parts = [head(v), commandsView(v), tabs];
    if (v.said) {
      const said = linked(v.said);
      said.dataset.key = "said";
      parts.push(said);
    }
    morphChildren(panel, [...parts, body]);
  }

  function redraw(v) {
    if (!mineNow(v)) return;
    // The chat keeps its own element; only the rest is drawn again.
    draw(v);
  }

  function say(v, words) {
    v.said = words;
    redraw(v);
  }

  async function readStatus(v) {
    try {
      const got = await statusCall(v, { op: "status" });
      if (!mineNow(v)) return;
      if (!got.status) v.status = null;
    } catch (e) {
      if (!mineNow(v)) return;
      v.status = { git: false, changes: [], error: e.message };
    }
    redraw(v);
    return v.status;
  }

  // After a turn: the changed files, and a note of those the turn made.
  // The program marks them a moment after the answer's stream has ended,
  // so a change without a mark yet is looked at again, a few times.
  async function turnEnded(v) {
    const before = v.status;
    const ours = new Set(list(before && before.mine));
    const marks = (st) => JSON.stringify(list(st && st.changes).map((c) => [c.file, c.state, c.add, c.del]));
    const markOf = (st) => new Map(list(st && st.changes).map((c) => [c.file, [c.state, c.add, c.del].join(" ")]));
    // The turn may have changed a file whose diff is shown: that diff goes.
    // One the person opened since the last look is kept.
    let seen = markOf(before);
    for (let look = 0; look < TURN_LOOKS; look++) {
      if (look > 0) await new Promise((resolve) => setTimeout(resolve, TURN_LOOK_MS));
      const st = await readStatus(v);
      if (!st || !mineNow(v)) return;
      const now = markOf(st);
      let stale = false;
      for (const file of [...v.diffs.keys()]) {
        if (now.get(file) === seen.get(file)) continue;
        v.diffs.delete(file);
        stale = true;
      }
      seen = now;
      if (stale) redraw(v);
      const made = list(st.mine).filter((f) => !ours.has(f));
      if (made.length) {
        v.chat.note(t("cp_turn_changed", { n: made.length }));
        return;
      }
      if (marks(st) === marks(before)) return;
    }
  }

  // A reading that a later one overtook (the panel's first, slow, and one
  // asked again or after a push) read the repositories before it: not drawn.
  async function readCI(v) {
    const newest = v.ciReading();
    v.ci = null;
    try {
      const got = await deskCall("project", { op: "ci", space: v.id });
      if (!mineNow(v) || !newest()) return;
      v.ci = list(got.ci);
    } catch (e) {
      if (!mineNow(v) || !newest()) return;
      v.ci = [{ name: "", error: e.message }];
    }
    if (v.tab === "folder") redraw(v);
  }

  async function openInEditor(v, file, line) {
    try {
      const got = await deskCall("project", { op: "open", space: v.id, file, line });
      say(v, openedText(t, got.with));
    } catch (e) {
      say(v, e.message);
    }
  }

  // ---------- commands ----------

  function commandsView(v) {
    const row = el("div", { className: "cp-commands", "aria-label": t("cp_commands"), title: t("cp_commands"), dataset: { key: "commands" } });
    const all = [{ repo: "", name: "", commands: list(v.project.commands) }, ...v.repos.map((r) => ({ repo: r.id, name: r.name || r.id, commands: list(r.commands) }))];
    for (const group of all) {
      for (const c of group.commands) {
        const label = group.repo ? t("cp_cmd_in", { label: commandLabel(t, c.name), repo: group.name }) : commandLabel(t, c.name);
        row.append(el("button", {
          type: "button",
          className: "cp-run",
          dataset: { name: c.name, repo: group.repo, key: "run:" + group.repo + "/" + c.name },
          disabled: Boolean(v.output && v.output.running),
          onclick: () => runCommand(v, c.name, group.repo, label),
        }, label));
      }
    }
    if (!row.childNodes.length) return el("div", { className: "cp-commands", dataset: { key: "commands" } }, el("span", { className: "note" }, t("cp_no_commands")));
    const out = v.output;
    if (out) {
      const line = out.running ? t("cp_cmd_running", { name: out.label }) : t(out.passed ? "cp_cmd_passed" : "cp_cmd_failed", { name: out.label, s: out.seconds });
      const box = el("details", { className: "cp-output " + (out.running ? "" : out.passed ? "pass" : "fail"), open: !out.running && !out.passed },
        el("summary", {}, line), el("pre", {}, out.text || ""));
      row.append(box);
    }
    return row;
  }

  // A run outlives the panel it was pressed in: the panel drawn anew for
  // the space (shut and opened, another space shown meanwhile) follows it.
  function runView(v) {
    return {
      busy: (label) => {
        v.output = { running: true, label };
        redraw(v);
      },
      done: (output) => {
        v.output = output;
        redraw(v);
      },
    };
  }

  function followRun(v) {
    const ended = followCommand("panel:" + v.id, runView(v));
    if (ended) v.output = ended;
  }

  function runCommand(v, name, repo, label) {
    if (v.output && v.output.running) return;
    runAt("panel:" + v.id, runView(v), label, () => deskCall("project", { op: "run", space: v.id, name, repo }));
  }

  // ---------- changes ----------

  function changesView(v) {
    const box = el("div", { className: "cp-changes", dataset: { key: "changes" } });
    box.append(el("p", { className: "note cp-hint" }, t("cp_changes_hint")));
    const st = v.status;
    if (!st) {
      box.append(el("p", { className: "note" }, t("cp_loading")));
      return box;
    }
    if (st.error) box.append(el("p", { className: "cp-error" }, st.error));
    const mine = new Set(list(st.mine));
    const groups = changeGroups(st);
    if (!groups.length) box.append(el("p", { className: "note cp-clean" }, t("cp_no_changes")));
    const several = list(st.repos).length > 0;
    for (const g of groups) {
      const ul = el("ul", { className: "cp-files", dataset: { key: "files:" + g.id } });
      for (const c of g.files) ul.append(fileRow(v, c, mine.has(c.file)));
      if (several) box.append(el("h4", { className: "cp-repo", dataset: { key: "repo:" + g.id } }, g.name));
      box.append(ul);
    }
    const commit = el("button", { type: "button", className: "primary cp-commit", disabled: !list(st.changes).length, onclick: () => commitDialog(v) }, t("cp_commit"));
    const push = el("button", { type: "button", className: "cp-push", disabled: Boolean(v.pushing), onclick: () => pushAll(v) }, t("cp_push"));
    const branch = el("button", { type: "button", className: "cp-branch-new", onclick: () => branchDialog(v) }, t("cp_branch_new"));
    box.append(el("div", { className: "cp-actions", dataset: { key: "actions" } }, commit, push, branch));
    return box;
  }

  async function showDiff(v, file) {
    if (v.diffs.has(file)) {
      v.diffs.delete(file);
      redraw(v);
      return;
    }
    if (v.diffing.has(file)) return;
    v.diffing.add(file);
    redraw(v);
    let shown;
    try {
      const got = await deskCall("project", { op: "diff", space: v.id, file });
      shown = { text: got.diff };
    } catch (e) {
      shown = { error: e.message };
    }
    v.diffing.delete(file);
    v.diffs.set(file, shown);
    redraw(v);
  }

  async function revertFile(v, file) {
    if (!(await desk.ask(t("cp_revert_ask", { file })))) return;
    try {
      await statusCall(v, { op: "revert", file });
      v.diffs.clear();
      say(v, "");
    } catch (e) {
      say(v, e.message);
    }
  }

  // One changed file's row, keyed by the file: kept in place by a redraw.
  function fileRow(v, c, ours) {
    const li = el("li", { className: "cp-file", dataset: { file: c.file, key: "file:" + c.file } });
    const name = el("span", { className: "cp-file-name" }, el("code", { className: "cp-state" }, (c.state || "").trim() || "·"), " " + c.path);
    if (c.add || c.del) name.append(el("span", { className: "cp-count" }, " +" + (c.add || 0) + " −" + (c.del || 0)));
    if (ours) name.append(el("span", { className: "cp-mine", title: t("cp_mine_title") }, t("cp_mine")));
    const shown = v.diffs.get(c.file);
    const diff = el("button", { type: "button", className: "cp-diff-btn", disabled: v.diffing.has(c.file), onclick: () => showDiff(v, c.file) }, t(shown ? "cp_hide_diff" : "cp_diff"));
    const holder = el("div", { className: "cp-diff-holder", hidden: !shown });
    if (shown) holder.append(shown.error !== undefined ? el("p", { className: "cp-error" }, shown.error) : diffView(shown.text));
    const openB = el("button", { type: "button", className: "cp-open", onclick: () => openInEditor(v, c.file, 0) }, t("cp_open"));
    const edit = el("button", {
      type: "button",
      className: "cp-edit",
      onclick: () => {
        v.file = { file: c.file };
        redraw(v);
      },
    }, t("cp_edit"));
    const revert = el("button", { type: "button", className: "cp-revert", onclick: () => revertFile(v, c.file) }, t("cp_revert"));
    li.append(name, el("span", { className: "cp-file-tools" }, diff, openB, edit, revert), holder);
    return li;
  }

  function commitDialog(v) {
    const body = spaceDlg(t("cp_commit_title"));
    const changes = list(v.status && v.status.changes);
    const mine = new Set(list(v.status && v.status.mine));
    const ticked = new Set(commitTicks(changes, v.status && v.status.mine));
    const boxes = [];
    const ul = ce("ul", "cp-ticks");
    for (const c of changes) {
      const box = el("input", { type: "checkbox", checked: ticked.has(c.file), value: c.file });
      boxes.push(box);
      const label = el("label", {}, box, " " + c.file);
      if (mine.has(c.file)) label.append(" ", el("span", { className: "cp-mine", title: t("cp_mine_title") }, t("cp_mine")));
      ul.append(el("li", {}, label));
    }
    const message = dlgField(t("cp_commit_msg"), "", 2000);
    message.input.classList.add("cp-message");
    const problem = ce("p", "cp-error");
    problem.hidden = true;
    // Nothing ticked commits nothing: Commit is off until a file is ticked.
    let sending = false;
    const ready = () => (go.disabled = sending || !boxes.some((b) => b.checked));
    const go = dlgButton(t("cp_commit_go"), async () => {
      sending = true;
      ready();
      const files = boxes.filter((b) => b.checked).map((b) => b.value);
      try {
        const got = await statusCall(v, { op: "commit", message: message.input.value, files });
        closeDlg(body);
        v.diffs.clear();
        say(v, got.text || "");
      } catch (e) {
        problem.textContent = e.message;
        problem.hidden = false;
        sending = false;
        ready();
      }
    }, true);
    go.classList.add("cp-commit-go");
    for (const b of boxes) b.addEventListener("change", ready);
    ready();
    body.append(ul, message.row, problem, el("menu", {}, dlgButton(t("cp_cancel"), () => closeDlg(body)), go));
    message.input.focus();
  }

  async function pushAll(v) {
    if (v.pushing) return;
    v.pushing = true;
    say(v, t("cp_working"));
    try {
      const got = await statusCall(v, { op: "push" });
      v.pushing = false;
      say(v, got.text || "");
      apartFromPress(() => readCI(v));
    } catch (e) {
      v.pushing = false;
      say(v, e.message);
    }
  }

  function branchDialog(v) {
    const body = spaceDlg(t("cp_branch_title"));
    const name = dlgField(t("cp_branch_name"), "", 81);
    name.input.classList.add("cp-branch-name");
    const problem = ce("p", "cp-error");
    problem.hidden = true;
    const go = dlgButton(t("cp_branch_go"), async () => {
      go.disabled = true;
      try {
        await statusCall(v, { op: "branch", name: name.input.value.trim() });
        closeDlg(body);
        say(v, "");
      } catch (e) {
        problem.textContent = e.message;
        problem.hidden = false;
        go.disabled = false;
      }
    }, true);
    go.classList.add("cp-branch-go");
    body.append(name.row, problem, el("menu", {}, dlgButton(t("cp_cancel"), () => closeDlg(body)), go));
    name.input.focus();
  }

  // ---------- one file in the code editor ----------

  // The machine a changed file's folder is on ("" for this computer): a
  // further repository's files are "@<id>/<path>".
  function machineOf(v, file) {
    const m = /^@([^/]+)\//.exec(file);
    const repo = m ? v.repos.find((r) => r.id === m[1]) : null;
    return String((repo ? repo.machine : v.project && v.project.machine) || "");
  }

  // Whether the open file may be put away: text typed and not saved goes
  // only once the person says so.
  async function fileMayGo(v) {
    const f = v && v.file;
    if (!f || !f.editor || f.readOnly || f.editor.getText() === f.saved) return true;
    return desk.ask(t("cp_drop_typed", { file: f.file }));
  }

  function dropFile(v) {
    v.file?.editor?.destroy();
    v.file = null;
  }

  function fileView(v) {
    const f = v.file;
    // Drawn once: a redraw of the panel keeps what is being edited.
    if (f.box) return f.box;
    const box = el("div", { className: "cp-file-view", dataset: { key: "file:" + f.file } });
    f.box = box;
    const problem = el("p", { className: "cp-error", hidden: true });
    const save = el("button", { type: "button", className: "primary cp-save", disabled: true }, t("cp_save"));
    const back = el("button", { type: "button", className: "cp-file-close" }, t("cp_close"));
    back.addEventListener("click", async () => {
      if (!(await fileMayGo(v)) || v.file !== f) return;
      dropFile(v);
      redraw(v);
    });
    const holder = el("div", { className: "cp-editor" });
    box.append(el("div", { className: "cp-file-head" }, el("b", {}, f.file), save, back), problem, holder);
    // A file of this computer's folder is never saved from here, and one
    // read cut would lose its end: both are shown to read, with Open.
    const readOnly = (why) => {
      const open = el("button", { type: "button", className: "cp-file-open" }, t("cp_open"));
      open.addEventListener("click", () => openInEditor(v, f.file, 0));
      box.insertBefore(el("div", { className: "cp-read-only" }, el("p", { className: "note " + why.cls }, t(why.text)), open), holder);
      save.hidden = true;
    };
    (async () => {
      let got;
      try {
        got = await deskCall("project", { op: "file", space: v.id, file: f.file });
      } catch (e) {
        problem.textContent = e.message;
        problem.hidden = false;
        return;
      }
      let mod;
      try {
        mod = await loadEditor();
      } catch (e) {
        problem.textContent = String((e && e.message) || e);
        problem.hidden = false;
        return;
      }
      if (v.file !== f) return;
      f.hash = got.hash;
      f.saved = got.text || "";
      const why = got.cut === true ? { cls: "cp-cut", text: "cp_cut" } : !machineOf(v, f.file) ? { cls: "cp-here", text: "cp_here_read_only" } : null;
      f.readOnly = Boolean(why);
      if (why) readOnly(why);
      f.editor = mod.makeEditor({ parent: holder, text: f.saved, lang: editorLanguage(f.file), readOnly: f.readOnly, onSave: () => saveFile() });
      save.disabled = f.readOnly;
    })();
    async function saveFile() {
      if (save.disabled || !f.editor || f.readOnly) return;
      save.disabled = true;
      const text = f.editor.getText();
      try {
        const got = await deskCall("project", { op: "save", space: v.id, file: f.file, text, hash: f.hash });
        // Unchanged with another text than the one opened: a save sent
        // again after its answer was lost, which the file holds already.
        const same = got.unchanged && text === f.saved;
        f.hash = got.hash;
        f.saved = text;
        problem.hidden = true;
        desk.toast(t(same ? "cp_unchanged" : "cp_saved"));
        readStatus(v);
      } catch (e) {
        problem.textContent = e.message;
        problem.hidden = false;
      }
      save.disabled = false;
    }
    save.addEventListener("click", saveFile);
    return box;
  }

  // ---------- the folder ----------

  function folderView(v) {
    const p = v.project;
    const box = el("div", { className: "cp-folder-view", dataset: { key: "folder" } });
    const facts = el("dl", { className: "cp-facts" });
    const fact = (k, val) => facts.append(el("dt", {}, t(k)), el("dd", {}, val));
    fact("fb_host", p.machine || t("fb_this_computer"));
    fact("cp_tab_folder", p.path);
    if (v.status) fact("fb_branch", v.status.git ? v.status.branch || "?" : t("cp_not_git"));
    if (list(p.kinds).length) fact("fb_kinds", p.kinds.join(", "));
    const change = el("button", {
      type: "button",
      className: "cp-change-folder",
      onclick: async () => {
        if (await chooseFolder(v, p)) {
          v.chat?.destroy();
          v.chat = null;
          v.loading = load(v);
        }
      },
    }, t("cp_change_folder"));
    const editor = el("button", { type: "button", className: "cp-open-folder", onclick: () => openInEditor(v, "", 0) }, t("cp_open_folder"));
    const forget = el("button", {
      type: "button",
      className: "cp-forget",
      onclick: async () => {
        if (!(await desk.ask(t("cp_forget_ask")))) return;
        try {
          await deskCall("project", { op: "remove", space: v.id });
        } catch (e) {
          say(v, e.message);
          return;
        }
        v.chat?.destroy();
        v.chat = null;
        v.status = null;
        v.loading = load(v);
      },
    }, t("cp_forget"));
    box.append(facts, el("div", { className: "cp-actions" }, change, editor, forget));

    box.append(el("h4", {}, t("cp_repos")));
    const repos = el("ul", { className: "cp-repos" });
    for (const r of v.repos) {
      const remove = el("button", {
        type: "button",
        className: "cp-remove-repo",
        onclick: async () => {
          if (!(await desk.ask(t("cp_remove_repo_ask", { name: r.name || r.id })))) return;
          try {
            const got = await deskCall("project", { op: "remove_repo", space: v.id, repo: r.id });
            v.repos = list(got.repos);
            readStatus(v);
          } catch (e) {
            say(v, e.message);
          }
        },
      }, t("cp_remove_repo"));
      repos.append(el("li", { className: "cp-repo-row", dataset: { id: r.id, key: "repo:" + r.id } }, el("b", {}, r.name || r.id), " " + t("cp_where", { path: r.path, machine: r.machine || t("fb_this_computer") }), " ", remove));
    }
    if (!v.repos.length) repos.append(el("li", { className: "note" }, t("cp_no_repos")));
    const addRepo = el("button", {
      type: "button",
      className: "cp-add-repo",
      onclick: async () => {
        const chosen = await openFolderBrowser({ title: t("cp_add_repo_title"), host: p.machine || "", detect: true, spaceName: desk.spaceName });
        if (!chosen || !mineNow(v)) return;
        try {
          const got = await deskCall("project", { op: "add_repo", space: v.id, project: projectFromFound(chosen) });
          v.repos = list(got.repos);
          readStatus(v);
          readCI(v);
        } catch (e) {
          say(v, e.message);
        }
      },
    }, t("cp_add_repo"));
    box.append(repos, addRepo);

    box.append(el("h4", {}, t("cp_ci")));
    const ci = el("ul", { className: "cp-ci" });
    if (!v.ci) ci.append(el("li", { className: "note" }, t("cp_ci_reading")));
    for (const c of v.ci || []) {
      const chip = ciChip(c, t);
      const li = el("li", { className: "cp-ci-row", dataset: { repo: c.repo || "" } }, el("b", {}, c.name || ""), " ");
      if (c.branch) li.append(t("cp_branch", { branch: c.branch }), " ");
      if (chip) li.append(chip);
      if (c.error) li.append(el("span", { className: "cp-error" }, c.error));
      if (!chip && !c.error) li.append(el("span", { className: "note" }, t("cp_ci_nothing")));
      ci.append(li);
    }
    const again = el("button", {
      type: "button",
      className: "cp-ci-again",
      onclick: () => {
        readCI(v);
        redraw(v);
      },
    }, t("cp_ci_read"));
    box.append(ci, again);
    return box;
  }

  // What is typed into an open file and not saved: the panel then stays
  // with the space, as it does while its chat runs.
  const typedInto = (v) => Boolean(v && v.file && v.file.editor && !v.file.readOnly && v.file.editor.getText() !== v.file.saved);

  build.addEventListener("click", () => {
    if (!panel.hidden && !(s && s.chat && s.chat.busy()) && !typedInto(s)) close();
  });
  toggle.addEventListener("click", () => {
    if (!panel.hidden) {
      if (s && s.chat && s.chat.busy()) return;
      closeAsked();
      return;
    }
    const id = spaceID();
    pressedEarly = !id;
    open(id);
  });

  return {
    // The shown space changed: the panel follows it unless its chat runs.
    shown(space) {
      const id = (space && space.id) || "";
      if (pressedEarly && id) {
        pressedEarly = false;
        open(id);
        return;
      }
      if (!s || s.id === id || (s.chat && s.chat.busy()) || typedInto(s)) return;
      if (!id) close();
      else open(id);
    },
    // An ask for the space's code chat from elsewhere on the desk.
    async ask(space, words) {
      if (!s || s.id !== space) open(space);
      const v = s;
      await v.loading;
      if (!mineNow(v) || !v.chat) return;
      v.tab = "chat";
      draw(v);
      v.chat.send(words);
    },
  };
}
