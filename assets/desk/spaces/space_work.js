// A space's Documents, Tasks, Notes and Agent tabs beside its drawing. Documents
// edit with a live preview in the sandboxed viewer (raw HTML shown as text:
// an AI may have written it) and save with the sum they read; Tasks list
// every 15 s while shown, add, tick, reorder by dragging, filter to one part
// and undo, and tell the drawing's cards their open tasks; Notes
// save 700 ms after the last key and undo. One space at a time: the one the
// space view shows.
import { askWords } from "../lib/desk_dialog.js";
import { el, morphChildren } from "../lib/dom.js";
import { actKey, deskCall, outlivesPage, readAfterOverlap, unansweredMakes } from "../lib/op.js";
import { goneAlready, viewerSandbox } from "../docs/documents_model.js";
import { notesPane } from "../lib/notes_pane.js";
import { oncePerPress } from "../lib/press.js";

const LIST_EVERY_MS = 15000;
const PREVIEW_MS = 250;
const MAX_PROBLEMS = 5;
// The documents a space keeps as its own: Markdown, text and CSV.
const SPACE_KINDS = /\.(md|markdown|txt|csv)$/i;

function kindOf(path) {
  const ext = (/\.[^./]*$/.exec(path) || [""])[0].toLowerCase();
  if (ext === ".csv") return "csv";
  if (ext === ".txt") return "text";
  return "md";
}

// ctx: {t, toast, ask(text) → Promise<bool>, askAI(text) (puts an ask in
// the space's Build, unsent), space() → record or null,
// buildHolder(spaceID, holderID, name, about), ago(ms), apps() (the listed
// apps), taskCounts(spaceID, {app id → open tasks}), agent (the space's
// Agent pane, talk/agent_pane.js)}.
export function installSpaceWork(ctx) {
  const { t } = ctx;
  const section = document.querySelector("#view-space");
  const tabs = section.querySelector("#space-tabs");
  const canvas = section.querySelector("#space-canvas");
  const tools = section.querySelector(".space-tools");
  const panes = {
    docs: section.querySelector("#space-docs"),
    tasks: section.querySelector("#space-tasks"),
    notes: section.querySelector("#space-notes"),
    agent: section.querySelector("#space-agent"),
  };
  let tab = "canvas";
  let shownFor = "";

  const spaceID = () => (ctx.space() && ctx.space().id) || "";
  const visible = () => !section.hidden && document.visibilityState === "visible";

  function choose(name) {
    tab = name;
    for (const b of tabs.querySelectorAll("button")) b.setAttribute("aria-selected", String(b.dataset.pane === name));
    canvas.hidden = name !== "canvas";
    tools.hidden = name !== "canvas";
    for (const [k, p] of Object.entries(panes)) p.hidden = k !== name;
    if (name !== "agent") ctx.agent.hidden();
    refresh(true);
  }

  function refresh(force) {
    const id = spaceID();
    if (!id) return;
    if (!force && id === shownFor) return;
    shownFor = id;
    if (tab === "docs") docs.show(id);
    if (tab === "notes") notes.show(id);
    if (tab === "agent") ctx.agent.open(id, ctx.space());
    // The drawing's cards show the open tasks, so the drawing lists them too.
    if (tab === "tasks" || tab === "canvas") tasks.show(id);
  }

  // ---------- Documents ----------
  const docs = (() => {
    // open.thread: a document of one of the space's discussions, shown as
    // it is until it is kept in the space. news: the same New again after
    // its answer was lost carries its key, and the program makes it once;
    // undos: the same for an Undo of the same version, done once; moves:
    // for a rename or a keep, whose repeat would find the document moved.
    // sending: the text of the save on its way, sendingKey its key,
    // sendingAlive whether it outlives the page.
    const s = { id: "", list: [], threads: [], open: null, editing: false, frame: null, text: "", saved: "", sum: "", timer: 0, area: null, saving: null, again: false, sending: null, sendingKey: "", sendingAlive: false, news: unansweredMakes(), undos: unansweredMakes(), moves: unansweredMakes() };
    const pane = panes.docs;

    async function call(body) {
      return deskCall("space_docs", { space: s.id, ...body });
    }

    async function show(id) {
      if (s.id !== id) {
        // Into the space it was typed in, before another is shown.
        await keepEdits();
        clearTimeout(s.timer);
        s.open = null;
        s.editing = false;
      }
      s.id = id;
      await list();
    }

    // Lists asked one after another can be answered in either order: the
    // list is read once more after the last of them, and one of a space
    // left meanwhile is not drawn.
    const listings = readAfterOverlap((id) => {
      if (id === s.id) list();
    });

    async function list() {
      const id = s.id;
      try {
        const docs = (await listings.run(id, () => call({ op: "list" }))).docs;
        if (id !== s.id) return;
        s.list = docs;
      } catch (e) {
        ctx.toast(e.message);
        return;
      }
      try {
        const docs = (await deskCall("discuss_docs", { id: "space:" + id })).docs;
        if (id === s.id) s.threads = Array.isArray(docs) ? docs : [];
      } catch {
        s.threads = [];
      }
      render();
    }

    async function openThreadDoc(d) {
      try {
        const r = await deskCall("discuss_docs", { id: "space:" + s.id, thread: d.thread, path: d.path });
        s.open = { path: d.path, thread: d.thread, prev: false };
        s.text = r.text;
        s.saved = r.text;
        s.sum = "";
        s.editing = false;
      } catch (e) {
        ctx.toast(e.message);
        return;
      }
      render();
    }

    // Out of the discussion into the space's own documents; the kept copy opens.
    async function keep() {
      const { path, thread } = s.open;
      const key = s.moves.key(["keep", s.id, thread, path]);
      await act({ op: "keep", path, thread, key }, async (r) => {
        s.moves.answered(key);
        ctx.toast(t("sdocs_kept", { name: r.path }));
        await list();
        await openDoc(r.path);
      });
    }

    // The document's text alone on paper.
    function print() {
      const sheet = el("div", { class: "sdocs-print" }, el("h1", { textContent: s.open.path }), el("pre", { textContent: s.text }));
      document.body.append(sheet);
      document.body.classList.add("sdocs-printing");
      const done = () => {
        document.body.classList.remove("sdocs-printing");
        sheet.remove();
        window.removeEventListener("afterprint", done);
      };
      window.addEventListener("afterprint", done);
      window.print();
      // Browsers that print without the event still get the page back.
      setTimeout(done, 0);
    }

    function previewDoc() {
      return { kind: kindOf(s.open.path), text: s.text, path: s.open.path, theme: ctx.theme(), escapeHTML: true };
    }

    function post(msg) {
      if (s.frame && s.frame.contentWindow) s.frame.contentWindow.postMessage(msg, "*");
    }

    function preview() {
      s.frame = el("iframe", {
        class: "sdocs-preview",
        sandbox: viewerSandbox(kindOf(s.open.path)),
        src: "viewer/index.html",
        title: s.open.path,
      });
      return s.frame;
    }

    window.addEventListener("message", (e) => {
      if (!s.frame || e.source !== s.frame.contentWindow || !s.open) return;
      if (e.data && e.data.type === "ready") post({ type: "show", doc: previewDoc() });
    });

    async function openDoc(path, edit = false) {
      try {
        const r = await call({ op: "read", path });
        s.open = { path: r.path, prev: r.prev };
        s.text = r.text;
        s.saved = r.text;
        s.sum = r.sum;
        s.editing = edit;
      } catch (e) {
        ctx.toast(e.message);
        return;
      }
      render();
    }

    // A write of `text` over the version of `sum`, or over what the write
    // of key `after` (one on its way) made of it.
    function writeBody(path, text, sum, key, after = "") {
      return { space: s.id, op: "write", path, text, sum, key, after };
    }

    // Sent to outlive the page when it can: a save on its way when the tab
    // goes still lands (or is refused over a version written meanwhile).
    function write(body) {
      return deskCall("space_docs", body, { keepalive: true });
    }

    async function saveOnce(force) {
      const open = s.open;
      const text = s.text;
      // After a save whose answer did not come (open.unanswered), the next
      // goes under its key and after it: what it wrote is this page's own
      // text, no version made elsewhere.
      const key = open.unanswered || actKey();
      const body = writeBody(open.path, text, force ? "" : s.sum, key, open.unanswered || "");
      s.sending = text;
      s.sendingKey = key;
      s.sendingAlive = outlivesPage(body);
      try {
        const r = await write(body).finally(() => {
          s.sending = null;
          s.sendingKey = "";
        });
        if (s.open === open) {
          s.sum = r.sum;
          s.saved = text;
        }
        open.unanswered = "";
        open.prev = true;
        ctx.toast(t("sdocs_saved"));
      } catch (e) {
        if (e.message === "the document changed since it was opened" && !force) {
          if (await ctx.ask(t("sdocs_changed"))) await saveOnce(true);
          return;
        }
        if (e.lost) open.unanswered = key;
        ctx.toast(e.message);
        return;
      }
      await list();
    }

    // One save at a time: a Ctrl+S pressed while one is on its way saves
    // after it, on the sum that one gave (its own text is no change made
    // elsewhere).
    function save() {
      if (s.saving) {
        s.again = true;
        return s.saving;
      }
      s.saving = saveOnce(false).finally(() => {
        s.saving = null;
        if (s.again) {
          s.again = false;
          if (s.open && s.editing) save();
        }
      });
      return s.saving;
    }

    // What was typed is saved before the editor goes (Done, another
    // document, a rename): true when nothing typed is left unsaved. A save
    // refused, or over another version the person would not write over,
    // keeps the editor.
    async function keepEdits() {
      while (s.saving) await s.saving;
      if (!typedUnsaved()) return true;
      await save();
      return s.text === s.saved;
    }

    function typedUnsaved() {
      return s.editing && s.open && !s.open.thread && s.text !== s.saved;
    }

    // The tab hidden, closed or reloaded with typing not saved: it is saved
    // as Done would save it, with the sum it was read with, so a version
    // written meanwhile is not written over. A save of the same text on its
    // way already outlives the page; beside one of older text the newer
    // text goes after it: on the sum that one was sent with, or on what
    // that one wrote, whichever the program meets first.
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "hidden" && typedUnsaved()) save();
    });
    const afterSending = () => writeBody(s.open.path, s.text, s.sum, actKey(), s.sendingKey);
    window.addEventListener("pagehide", () => {
      if (!typedUnsaved() || s.sending === s.text) return;
      if (!s.saving) save();
      else write(afterSending()).catch(() => {});
    });
    // What the browser cannot send as the page goes (more than its 64 KiB
    // for such requests): the person is asked to stay while it is saved.
    window.addEventListener("beforeunload", (e) => {
      if (!typedUnsaved()) return;
      const sent = s.sending === s.text;
      if (sent && s.sendingAlive) return;
      if (!sent) {
        if (outlivesPage(s.saving ? afterSending() : writeBody(s.open.path, s.text, s.sum, actKey()))) return;
        save();
      }
      // Sent as any other request, the save goes with the page unless the
      // person stays.
      e.preventDefault();
      e.returnValue = "";
    });

    // `settled(e)`: a refusal that means the act is done already.
    async function act(body, after, settled = () => false) {
      let r;
      try {
        r = await call(body);
      } catch (e) {
        if (!settled(e)) {
          ctx.toast(e.message);
          return;
        }
      }
      try {
        await after(r);
      } catch (e) {
        ctx.toast(e.message);
      }
    }

    function render() {
      // Taken first: the kept text area leaves the page as it is drawn anew.
      const area = s.area && s.area.node;
      const typing = area && document.activeElement === area ? { start: area.selectionStart, end: area.selectionEnd, dir: area.selectionDirection } : null;
      const rows = s.list.map((d) =>
        el("li", { "data-key": "doc:" + d.path },
          el("button", {
            type: "button",
            class: "sdocs-item",
            "aria-current": String(!!s.open && s.open.path === d.path),
            onclick: async () => {
              if (await keepEdits()) await openDoc(d.path);
            },
          }, el("span", { class: "sdocs-name", textContent: d.path }), d.title ? el("span", { class: "sdocs-title", textContent: d.title }) : "")));
      const side = el("aside", { class: "sdocs-side" },
        el("button", {
          type: "button",
          class: "sdocs-new",
          textContent: t("sdocs_new"),
          onclick: async () => {
            const name = await askWords(t("sdocs_new_ask"), "");
            if (!name || !(await keepEdits())) return;
            const key = s.news.key([s.id, name]);
            await act({ op: "new", path: name, key }, async (r) => {
              s.news.answered(key);
              await list();
              await openDoc(r.path, true);
            });
          },
        }),
        rows.length ? el("ul", { class: "sdocs-list", "data-key": "docs" }, ...rows) : el("p", { class: "note", textContent: t("sdocs_none") }));
      if (s.threads.length) {
        side.append(el("h3", { class: "sdocs-from", textContent: t("sdocs_from_threads") }), el("ul", { class: "sdocs-list sdocs-threads", "data-key": "threads" },
          ...s.threads.map((d) => el("li", { "data-key": "thread:" + d.thread + "/" + d.path }, el("button", {
            type: "button",
            class: "sdocs-item",
            "aria-current": String(!!s.open && s.open.thread === d.thread && s.open.path === d.path),
            onclick: async () => {
              if (await keepEdits()) await openThreadDoc(d);
            },
          }, el("span", { class: "sdocs-name", textContent: d.path }))))));
      }
      const main = el("div", { class: "sdocs-main" });
      s.frame = null;
      if (!s.open) {
        main.append(el("p", { class: "note", textContent: t("sdocs_pick") }));
      } else {
        const head = el("header", { class: "sdocs-head" }, el("h2", { textContent: s.open.path }));
        const ask = el("button", { type: "button", class: "sdocs-ask", textContent: t("sdocs_ask"), onclick: () => ctx.askAI(t("sdocs_ask_text", { name: s.open.path })) });
        const paper = el("button", { type: "button", class: "sdocs-print-btn", textContent: t("sdocs_print"), onclick: print });
        if (s.open.thread) {
          head.append(el("span", { class: "note sdocs-thread", textContent: t("sdocs_in_thread") }));
          if (SPACE_KINDS.test(s.open.path)) {
            const keepB = el("button", { type: "button", class: "primary sdocs-keep", textContent: t("sdocs_keep") });
            head.append(oncePerPress(keepB, "sdocs_keep:" + s.id + "/" + s.open.thread + "/" + s.open.path, keep));
          }
          head.append(ask, paper);
          main.append(head, preview());
          lay(side, main);
          return;
        }
        if (s.editing) {
          head.append(
            el("button", { type: "button", class: "primary sdocs-save", textContent: t("sdocs_save"), onclick: () => save() }),
            el("button", { type: "button", textContent: t("sdocs_close"), onclick: async () => {
              if (await keepEdits()) await openDoc(s.open.path);
            } }));
        } else {
          head.append(el("button", { type: "button", class: "sdocs-edit", textContent: t("sdocs_edit"), onclick: () => openDoc(s.open.path, true) }));
        }
        if (s.open.prev) {
          head.append(el("button", {
            type: "button",
            class: "sdocs-undo",
            textContent: t("sdocs_undo"),
            // What was typed is saved first, as the newest change: this
            // Undo takes it back and a second brings it again.
            onclick: async () => {
              if (!(await keepEdits()) || !s.open) return;
              const key = s.undos.key([s.id, s.open.path, s.sum]);
              return act({ op: "undo", path: s.open.path, key }, async () => {
                s.undos.answered(key);
                await list();
                await openDoc(s.open.path, s.editing);
              });
            },
          }));
        }
        head.append(
          el("button", {
            type: "button",
            textContent: t("sdocs_rename"),
            onclick: async () => {
              const from = s.open.path;
              const to = await askWords(t("sdocs_rename_ask"), from);
              if (!to || !s.open || s.open.path !== from || !(await keepEdits())) return;
              const key = s.moves.key(["rename", s.id, from, to]);
              await act({ op: "rename", path: from, to, key }, async (r) => {
                s.moves.answered(key);
                await list();
                await openDoc(r.path);
              });
            },
          }),
          el("button", {
            type: "button",
            textContent: t("sdocs_delete"),
            onclick: async () => {
              if (!(await ctx.ask(t("sdocs_delete_ask", { name: s.open.path })))) return;
              await act({ op: "delete", path: s.open.path }, async () => {
                s.open = null;
                await list();
              }, goneAlready);
            },
          }),
          ask,
          paper);
        main.append(head);
        if (s.editing) {
          main.append(el("div", { class: "sdocs-edit-row" }, editor(), preview()));
        } else {
          main.append(preview());
        }
      }
      lay(side, main);
      // The list drawn again after a save: typing goes on where it was.
      if (typing && area.isConnected) {
        area.focus();
        area.setSelectionRange(typing.start, typing.end, typing.dir);
      }
    }

    // The list drawn again in place, so a row under the pointer stays the
    // node pressed; the document's side is drawn anew.
    function lay(side, main) {
      let box = pane.firstElementChild;
      if (!box || !box.classList.contains("sdocs")) {
        box = el("div", { class: "sdocs" }, el("aside", { class: "sdocs-side" }), el("div"));
        pane.replaceChildren(box);
      }
      morphChildren(box.firstElementChild, [...side.childNodes]);
      box.replaceChild(main, box.lastElementChild);
    }

    // The open document's text area, kept while it is the one edited, so
    // that a redraw keeps what is typed into it, its caret and its undo.
    function editor() {
      if (s.area && s.area.open === s.open) return s.area.node;
      const area = el("textarea", { class: "sdocs-text", spellcheck: false, value: s.text });
      area.addEventListener("input", () => {
        s.text = area.value;
        clearTimeout(s.timer);
        // The document may be closed by then (another space picked).
        s.timer = setTimeout(() => s.open && post({ type: "show", doc: previewDoc() }), PREVIEW_MS);
      });
      area.addEventListener("keydown", (e) => {
        if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
          e.preventDefault();
          save();
        }
      });
      s.area = { open: s.open, node: area };
      return area;
    }

    return { show, list };
  })();

  // ---------- Tasks ----------
  const tasks = (() => {
    // part: the part the list is filtered to, "" for all; sent: the title
    // of an add on its way.
    // adds: the same add again after its answer was lost carries its key,
    // and the program does not add it twice.
    const s = { id: "", view: null, part: "", sent: null, adds: unansweredMakes() };
    const pane = panes.tasks;

    // A row being dragged: the list is drawn again once it is dropped (the
    // order it is dropped in is sent, and its answer draws it), so a reading
    // that comes in meanwhile does not put the rows back under the drag.
    let dragged = false;
    let owed = false;

    // A reading and a change can overlap and be answered in either order:
    // the list is read once more after the last of them, so what stays
    // drawn (and counted on the cards) was read after all of them.
    const calls = readAfterOverlap((id) => {
      if (id === s.id) call({});
    });

    async function call(body) {
      const id = s.id;
      if (!id) return;
      try {
        const v = await calls.run(id, () => deskCall("tasks", { space: id, ...body }));
        if (body.key) s.adds.answered(body.key);
        if (id !== s.id) return;
        s.view = v;
        ctx.taskCounts(id, openPerApp(v.tasks));
      } catch (e) {
        ctx.toast(e.message);
        // A refused change (the list moved on elsewhere: an undo, a task
        // deleted in another tab): show it as it is now.
        if (body.op && id === s.id) return call({});
      }
      render();
    }

    const show = (id) => {
      if (id !== s.id) s.part = "";
      s.id = id;
      return call({});
    };

    // A part holds the tasks of the part itself and of those under it.
    const under = (part, top) => part === top || String(part || "").startsWith(top + "/");

    // Open tasks by the app their part lies in; planned rows are not tasks.
    function openPerApp(list) {
      const n = {};
      for (const x of list || []) {
        if (x.id.startsWith("h:") || !x.part || (x.state !== "open" && x.state !== "doing")) continue;
        const app = x.part.split("/")[0];
        n[app] = (n[app] || 0) + 1;
      }
      return n;
    }

    function partName(part) {
      const names = (s.view && s.view.names) || {};
      if (names[part]) return names[part];
      const app = ctx.apps().find((a) => a.id === part);
      return (app && app.name) || part;
    }

    // The space's apps, the system's parts and the parts tasks name.
    function partChoices() {
      const space = ctx.space();
      const ids = new Set([
        ...((space && space.groups) || []).flatMap((g) => (Array.isArray(g?.ids) ? g.ids.map(String) : [])),
        ...Object.keys(s.view.names || {}),
        ...s.view.tasks.filter((x) => x.part && !x.id.startsWith("h:")).map((x) => x.part),
      ]);
      if (s.part) ids.add(s.part);
      return [...ids].sort((a, b) => partName(a).localeCompare(partName(b)) || a.localeCompare(b));
    }

    function editing() {
      return pane.contains(document.activeElement) && document.activeElement.tagName === "INPUT" && document.activeElement.value !== "";
    }

    function row(task) {
      const planned = task.id.startsWith("h:");
      const li = el("li", { class: "task", dataset: { key: "task:" + task.id, id: task.id, state: task.state } });
      if (planned) {
        li.append(
          el("span", { class: "task-title", textContent: task.title }),
          el("button", {
            type: "button",
            textContent: t("tasks_build"),
            onclick: () => ctx.buildHolder(s.id, task.id.slice(2), task.title.replace(/^Build /, ""), task.note || ""),
          }));
        return li;
      }
      const open = task.state === "open" || task.state === "doing";
      li.draggable = open;
      li.append(
        el("input", {
          type: "checkbox",
          checked: task.state === "done",
          "aria-label": task.title,
          onchange: (e) => call({ op: "state", id: task.id, state: e.target.checked ? "done" : "open" }),
        }),
        el("span", { class: "task-title", textContent: task.title }));
      if (task.part) li.append(el("span", { class: "task-part", textContent: partName(task.part) }));
      if (open) {
        li.append(el("button", {
          type: "button",
          class: "task-doing",
          "aria-pressed": String(task.state === "doing"),
          textContent: t("tasks_doing"),
          onclick: () => call({ op: "state", id: task.id, state: task.state === "doing" ? "open" : "doing" }),
        }));
      }
      li.append(
        el("button", {
          type: "button",
          textContent: t("tasks_edit"),
          onclick: async () => {
            const title = await askWords(t("tasks_edit_ask"), task.title);
            if (title) call({ op: "edit", id: task.id, title });
          },
        }),
        open
          ? el("button", { type: "button", textContent: t("tasks_drop"), onclick: () => call({ op: "state", id: task.id, state: "dropped" }) })
          : el("button", { type: "button", textContent: t("tasks_reopen"), onclick: () => call({ op: "state", id: task.id, state: "open" }) }),
        el("button", { type: "button", textContent: t("tasks_delete"), onclick: () => call({ op: "delete", id: task.id }) }));
      return li;
    }

    function dragging(list) {
      let moving = null;
      list.addEventListener("dragstart", (e) => {
        moving = e.target.closest("li.task");
        dragged = Boolean(moving);
        if (moving) e.dataTransfer.effectAllowed = "move";
      });
      list.addEventListener("dragover", (e) => {
        const over = e.target.closest("li.task");
        if (!moving || !over || over === moving || !over.draggable) return;
        e.preventDefault();
        const r = over.getBoundingClientRect();
        over.parentNode.insertBefore(moving, e.clientY < r.top + r.height / 2 ? over : over.nextSibling);
      });
      list.addEventListener("drop", (e) => e.preventDefault());
      list.addEventListener("dragend", () => {
        dragged = false;
        if (!moving) {
          if (owed) render();
          return;
        }
        moving = null;
        const ids = [...list.querySelectorAll("li.task")].map((li) => li.dataset.id).filter((id) => !id.startsWith("h:"));
        call({ op: "order", ids });
      });
    }

    function render() {
      const v = s.view;
      if (!v) return;
      if (dragged) {
        owed = true;
        return;
      }
      owed = false;
      // A title being typed survives a redraw (the list's answer, the
      // drawing's counts); one just sent does not.
      const was = pane.querySelector(".tasks-add input");
      const typed = was && was.value !== s.sent ? was.value : "";
      const focused = !!was && document.activeElement === was;
      // The field stays in the page through the redraw: a title just sent goes.
      if (was && was.value === s.sent) was.value = "";
      s.sent = null;
      const input = el("input", { type: "text", maxLength: 200, placeholder: t("tasks_add_ph"), "aria-label": t("tasks_add_ph") });
      input.value = typed;
      const form = el("form", { class: "tasks-add" }, input, el("button", { type: "submit", class: "primary", textContent: t("tasks_add") }));
      form.addEventListener("submit", (e) => {
        e.preventDefault();
        if (!input.value.trim()) return;
        s.sent = input.value;
        const key = s.adds.key([s.id, input.value, s.part]);
        call({ op: "add", title: input.value, ...(s.part ? { part: s.part } : {}), key });
      });
      const filter = el("select", { class: "tasks-part", "aria-label": t("tasks_part") },
        el("option", { value: "", textContent: t("tasks_part_all") }),
        ...partChoices().map((p) => el("option", { value: p, selected: p === s.part, textContent: partName(p) })));
      filter.addEventListener("change", () => {
        s.part = filter.value;
        render();
      });
      const shown = s.part ? v.tasks.filter((x) => under(x.part, s.part)) : v.tasks;
      const open = [...shown.filter((x) => x.state === "doing"), ...shown.filter((x) => x.state === "open")];
      const closed = shown.filter((x) => x.state === "done" || x.state === "dropped").sort((a, b) => (b.done || 0) - (a.done || 0));
      const list = el("ol", { class: "tasks-open", dataset: { key: "open" } }, ...open.map(row));
      dragging(list);
      const top = el("div", { class: "tasks-top", dataset: { key: "top" } }, form, filter,
        el("button", { type: "button", class: "tasks-undo", disabled: !v.can_undo, textContent: t("space_undo"), onclick: () => call({ op: "undo", list: v.list }) }));
      // Each part keyed: one that comes or goes leaves those after it in place.
      const parts = [top, open.length ? list : el("p", { class: "note", dataset: { key: "none" }, textContent: t("tasks_none") })];
      const problems = (v.problems || []).filter((p) => !s.part || under(p.part, s.part)).slice(0, MAX_PROBLEMS);
      if (problems.length) {
        // Keyed by part (one problem each): a row whose problem went, or
        // that another moved down, never takes that other's handler under
        // a press.
        parts.push(el("h3", { dataset: { key: "problems-head" }, textContent: t("tasks_problems") }),
          el("ul", { class: "tasks-problems", dataset: { key: "problems" } }, ...problems.map((p) =>
            el("li", { dataset: { key: "problem:" + p.part } }, el("span", { textContent: p.what }), el("button", {
              type: "button",
              textContent: t("tasks_problem_add"),
              onclick: () => call({ op: "add", title: p.what, part: p.part, kind: "problem" }),
            })))));
      }
      if (v.done_week > 0) parts.push(el("p", { class: "note", dataset: { key: "done-week" }, textContent: t("tasks_done_week", { n: v.done_week }) }));
      if (closed.length) {
        const wasOpen = !!pane.querySelector(".tasks-closed")?.open;
        parts.push(el("details", { class: "tasks-closed", dataset: { key: "closed" }, open: wasOpen }, el("summary", { textContent: t("tasks_closed", { n: closed.length }) }),
          el("ol", {}, ...closed.map(row))));
      }
      // Drawn in place: the rows that stand keep a press under way.
      morphChildren(pane, [el("div", { class: "tasks" }, ...parts)]);
      if (focused) pane.querySelector(".tasks-add input").focus();
    }

    setInterval(() => {
      if (tab !== "tasks" || !visible() || editing() || dragged || !s.id) return;
      call({});
    }, LIST_EVERY_MS);

    return { show };
  })();

  // ---------- Notes ----------
  const notes = (() => {
    const pane = notesPane({ t, toast: ctx.toast, label: t("space_tab_notes") });
    panes.notes.append(pane.el);
    return { show: (id) => pane.show("space:" + id) };
  })();

  for (const b of tabs.querySelectorAll("button")) b.addEventListener("click", () => choose(b.dataset.pane));
  // The space view fills the picker anew for each space it opens.

  // The desk calls `shown` whenever the space view shows a space.
  return { choose, shown: () => refresh(false) };
}
