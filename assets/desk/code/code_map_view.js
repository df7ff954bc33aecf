// A space's code map in the space view: the board or the Doc view (the
// choice kept per space in local storage), the map read through the
// project op and kept a minute per space, the map read before shown while a
// new read runs, and a part's own page. Opened from the space view's Views
// menu or its Code map button.
import { el } from "../lib/dom.js";
import { apartFromPress } from "../lib/press.js";
import { deskCall, postJSON } from "../lib/op.js";
import { renderCodeBoard } from "./code_board.js";
import { mountArchDoc } from "./arch_doc.js";
import { openFolderBrowser } from "../lib/folder_browser.js";
import { mountCodeChat } from "./code_chat.js";
import { openedText, PART_KEEP } from "./code_panel_model.js";
import { projectFromFound } from "./code_panel.js";

const KEEP_MS = 60000;
const TICK_MS = 1000;
const MODE_KEY = "desk:codemap:";

const MENU = [
  ["tools", "cm_as_tools", (p) => p.kind !== "tools"],
  ["libraries", "cm_as_pylib", (p) => p.kind !== "pylib"],
  ["lanes", "cm_as_lanes", (p) => p.kind !== "lane"],
  ["component", "cm_as_component", (p) => !p.comp],
  ["hide", "cm_as_hide", () => true],
  ["auto", "cm_as_auto", () => true],
];

// desk: {t, toast, ask, go, section (the space view), space() (its record),
// closeOthers(), codeAsk?(space, text) (the space's code chat)}.
export function installCodeMapSwitch(desk) {
  const { t, section } = desk;
  const canvas = section.querySelector("#space-canvas");
  const host = section.querySelector("#space-code");
  const button = section.querySelector("#space-code-button");
  const kept = new Map(); // space id → {at, answer}
  let view = null; // the shown space's state
  let serial = 0;
  let pressedEarly = false; // pressed while the desk still read its spaces

  const modeOf = (id) => {
    try {
      return localStorage.getItem(MODE_KEY + id) === "doc" ? "doc" : "board";
    } catch {
      return "board";
    }
  };
  const keepMode = (id, mode) => {
    try {
      localStorage.setItem(MODE_KEY + id, mode);
    } catch {
      // Without storage the choice lasts while the page does.
    }
  };

  function close() {
    serial++;
    if (view) {
      clearInterval(view.ticker);
      view.board?.destroy();
      view.doc?.destroy();
      view.chat?.destroy();
    }
    view = null;
    host.hidden = true;
    host.replaceChildren();
    const files = section.querySelector("#space-files");
    if (!files || files.hidden) canvas.hidden = false;
    if (button) button.setAttribute("aria-pressed", "false");
  }

  function open(id) {
    if (desk.closeOthers) desk.closeOthers();
    close();
    const mine = ++serial;
    host.hidden = false;
    canvas.hidden = true;
    if (button) button.setAttribute("aria-pressed", "true");
    const bar = el("div", { className: "cm-bar" });
    const note = el("p", { className: "cm-note" });
    const body = el("div", { className: "cm-body" });
    host.replaceChildren(bar, note, body);
    view = { id, mine, mode: modeOf(id), answer: null, fresh: false, reading: false, bar, note, body, board: null, doc: null, ticker: 0, started: 0, reads: 0, drawnRead: 0, lastLoad: 0 };
    renderBar();
    load();
  }

  function renderBar() {
    const v = view;
    const tabs = ["board", "doc"].map((m) => {
      const b = el("button", { type: "button", className: "cm-mode", role: "tab", dataset: { mode: m }, "aria-selected": String(v.mode === m) },
        t(m === "board" ? "cm_board" : "cm_doc"));
      b.addEventListener("click", () => {
        if (v.mode === m) return;
        v.mode = m;
        keepMode(v.id, m);
        renderBar();
        show();
      });
      return b;
    });
    const again = el("button", { type: "button", className: "cm-again" }, t("cm_read_again"));
    again.addEventListener("click", () => {
      kept.delete(v.id);
      load();
    });
    v.bar.replaceChildren(el("div", { className: "cm-tabs", role: "tablist" }, ...tabs), again);
  }

  function setNote(text) {
    // The map may have been closed while it was read.
    if (!view) return;
    // Its line stays when it is empty (see code_map.css).
    view.note.textContent = text || "";
    view.note.title = text || "";
  }

  // A reading (or its failure) drawn where the person is: a part's page
  // stays, its section drawn again in place.
  function redraw() {
    const v = view;
    if (v && v.chatPart && v.doc) return v.doc.show(docOptions({ only: v.chatPart }));
    return show();
  }

  // Each reading of the map (a read, a reshape's read) takes a number as it
  // starts. One that started before the reading drawn last (a reshape made
  // while it ran) is older than what is shown and is not drawn.
  function newest(v, read) {
    if (read < v.drawnRead) return false;
    v.drawnRead = read;
    return true;
  }

  async function load() {
    const v = view;
    const stillMine = () => view === v && v.mine === serial;
    const cached = kept.get(v.id);
    if (cached && Date.now() - cached.at < KEEP_MS) {
      v.answer = cached.answer;
      v.fresh = true;
      setNote("");
      redraw();
      return;
    }
    if (!v.answer) {
      try {
        const last = await deskCall("project", { op: "map_last", space: v.id });
        if (!stillMine()) return;
        v.answer = last;
        v.fresh = false;
      } catch {
        // Nothing kept: the reading line shows alone.
      }
    }
    v.reading = true;
    v.started = Date.now();
    const tick = () => {
      const s = Math.round((Date.now() - v.started) / 1000);
      const reading = t("cm_reading", { s });
      if (v.answer && !v.fresh) setNote(t("cm_as_read", { when: new Date(v.answer.at || Date.now()).toLocaleString() }));
      else if (v.answer) setNote("");
      else setNote(reading);
      const line = v.body.querySelector(".cm-reading");
      if (line) line.textContent = reading;
    };
    clearInterval(v.ticker);
    v.ticker = setInterval(tick, TICK_MS);
    tick();
    redraw();
    const read = ++v.reads;
    v.lastLoad = read;
    try {
      const got = await deskCall("project", { op: "map", space: v.id });
      if (!stillMine()) return;
      if (!newest(v, read)) return endReading(v, read);
      kept.set(v.id, { at: Date.now(), answer: got });
      v.answer = got;
      v.fresh = true;
      v.reading = false;
      clearInterval(v.ticker);
      setNote("");
      redraw();
    } catch (e) {
      if (!stillMine()) return;
      if (read < v.drawnRead) return endReading(v, read);
      v.reading = false;
      clearInterval(v.ticker);
      if (v.answer) {
        setNote(t("cm_read_failed", { err: e.message }));
        redraw();
      } else {
        failed(e.message);
      }
    }
  }

  // An older reading ended: unless the map is read again since, the reading
  // is over.
  function endReading(v, read) {
    if (read !== v.lastLoad) return;
    v.reading = false;
    clearInterval(v.ticker);
    setNote("");
    redraw();
  }

  function failed(message) {
    const v = view;
    setNote("");
    v.board?.destroy();
    v.doc?.destroy();
    v.board = null;
    v.doc = null;
    const none = /no code base/i.test(message) || !message;
    const choose = el("button", { type: "button", className: "cm-choose" }, t("cm_choose"));
    // The folder is saved only after the person saw what is there.
    choose.addEventListener("click", async () => {
      const chosen = await openFolderBrowser({ title: t("cp_choose_title"), detect: true });
      if (!chosen || view !== v) return;
      try {
        await deskCall("project", { op: "set", space: v.id, project: projectFromFound(chosen) });
      } catch (e) {
        desk.toast(e.message);
        return;
      }
      if (view !== v) return;
      kept.delete(v.id);
      v.commands = null;
      v.commandsRead = null;
      load();
    });
    v.body.replaceChildren(el("div", { className: "cm-empty" }, el("p", { className: "cm-error" }, none ? t("cm_no_code") : message), choose));
  }

  function menu(part, anchor) {
    document.querySelector(".cm-menu-pop")?.remove();
    const pop = el("div", { className: "cm-menu-pop", role: "menu" });
    for (const [as, key, fits] of MENU) {
      if (!fits(part)) continue;
      const item = el("button", { type: "button", role: "menuitem", dataset: { as } }, t(key));
      item.addEventListener("click", async () => {
        pop.remove();
        const v = view;
        const read = ++v.reads;
        try {
          const got = await deskCall("project", { op: "map_as", space: v.id, folder: part.id, as });
          if (view !== v || !newest(v, read)) return;
          kept.set(v.id, { at: Date.now(), answer: got });
          v.answer = got;
          v.fresh = true;
          setNote("");
          show();
        } catch (e) {
          desk.toast(e.message);
        }
      });
      pop.append(item);
    }
    const r = anchor.getBoundingClientRect();
    pop.style.left = Math.round(r.left + window.scrollX) + "px";
    pop.style.top = Math.round(r.bottom + window.scrollY + 4) + "px";
    document.body.append(pop);
    setTimeout(() => document.addEventListener("click", () => pop.remove(), { once: true }), 0);
  }

  // A part's own page: its section of the Doc view, and beside it the code
  // chat, whose asks say which part the person is on.
  function partPage(id) {
    const v = view;
    v.board?.destroy();
    v.doc?.destroy();
    v.board = null;
    const back = el("button", { type: "button", className: "cm-back" }, t("cm_back"));
    back.addEventListener("click", () => {
      // The run goes on in the program, and this page still writes its
      // answer into the code chat when it ends.
      if (v.chat && v.chat.busy()) desk.toast(t("cm_back_running", { name: partName(v, id) }));
      closeChat(v);
      show();
    });
    const holder = el("div", { className: "cm-part" });
    const name = partName(v, id);
    closeChat(v);
    v.chat = mountCodeChat({
      t,
      toast: desk.toast,
      space: v.id,
      keep: PART_KEEP,
      focus: id,
      focusName: name,
      placeholder: t("cp_part_ph", { name }),
      onPlace: async (file, line) => {
        try {
          const got = await deskCall("project", { op: "open", space: v.id, file, line });
          desk.toast(openedText(t, got.with));
        } catch (e) {
          desk.toast(e.message);
        }
      },
    });
    v.chatPart = id;
    v.body.replaceChildren(back, el("div", { className: "cm-part-page" }, holder, el("div", { className: "cm-part-chat" }, v.chat.el)));
    v.doc = mountArchDoc(holder, docOptions({ only: id }));
  }

  function closeChat(v) {
    v.chat?.destroy();
    v.chat = null;
    v.chatPart = "";
  }

  function partName(v, id) {
    const walk = (parts) => {
      for (const p of Array.isArray(parts) ? parts : []) {
        if (p && p.id === id) return p.name || id;
        const inner = p && walk(p.children);
        if (inner) return inner;
      }
      return "";
    };
    const map = (v.answer && v.answer.map) || {};
    return walk(map.modules) || walk(map.later) || id;
  }

  // A Build ask of the Doc view goes to the chat beside its part, on the
  // part's page; one without a part to the space's Code panel.
  function partAsk(id, words) {
    const v = view;
    if (!id) {
      askForCode(v.id, words);
      return;
    }
    if (v.chat && v.chat.busy()) {
      desk.toast(t("cp_still_running"));
      return;
    }
    if (v.chatPart !== id) partPage(id);
    v.chat.send(words);
  }

  // A desk call whose refusal tells, for an edit of the Doc view, that its
  // start was changed meanwhile, and the text kept now.
  async function docCall(op, body) {
    const { status, answer } = await postJSON("/api/apps/" + op, body);
    if (!answer || answer.ok !== true) {
      const e = new Error((answer && answer.error) || "HTTP " + status);
      if (answer && answer.changed === true) e.kept = typeof answer.text === "string" ? answer.text : "";
      throw e;
    }
    return answer;
  }

  function docOptions(more) {
    const v = view;
    return {
      t,
      space: v.id,
      map: v.answer.map,
      mapped: v.fresh,
      call: docCall,
      toast: desk.toast,
      ask: desk.ask,
      commands: v.commands || [],
      onShow: (id) => showOnBoard(id),
      onArrow: (from) => showOnBoard(from),
      onOpenPart: (id) => partPage(id),
      build: (text, id) => partAsk(id, text),
      ...more,
    };
  }

  function askForCode(space, text) {
    if (desk.codeAsk) desk.codeAsk(space, text);
  }

  function showOnBoard(id) {
    const v = view;
    v.mode = "board";
    keepMode(v.id, "board");
    renderBar();
    show();
    requestAnimationFrame(() => v.board && v.board.light(id));
  }

  // One reading for every drawing that waits on it: a second drawing while
  // the first waits must not go ahead without the commands.
  function loadCommands(v) {
    if (v.commands) return Promise.resolve();
    if (!v.commandsRead) {
      const read = (async () => {
        let got = [];
        try {
          const answer = await deskCall("project", { op: "get", space: v.id });
          got = (answer.project && answer.project.commands) || [];
        } catch {
          // Without the folder's record the Doc view shows no commands.
        }
        // Not when another folder was chosen meanwhile.
        if (v.commandsRead !== read) return;
        v.commands = got;
        v.commandsRead = null;
      })();
      v.commandsRead = read;
    }
    return v.commandsRead;
  }

  async function show() {
    const v = view;
    if (!v) return;
    closeChat(v);
    // A board shown is drawn again in place: a press held on a card as a
    // newer reading comes stays a click on it.
    const board = v.mode === "board" && v.answer && v.board && v.board.element.parentNode === v.body ? v.board : null;
    // So is a Doc view shown: an edit or a press under way stays.
    const doc = v.mode === "doc" && v.answer && v.doc && v.doc.host.parentNode === v.body ? v.doc : null;
    if (board) board.stop();
    else v.board?.destroy();
    if (!doc) v.doc?.destroy();
    v.board = null;
    if (!doc) v.doc = null;
    if (doc) {
      await loadCommands(v);
      if (view === v && v.doc === doc && v.mode === "doc") doc.show(docOptions({}));
      return;
    }
    if (!v.answer) {
      v.body.replaceChildren(el("p", { className: "cm-reading" }, t("cm_reading", { s: 0 })));
      return;
    }
    const holder = board ? board.element : el("div", { className: v.mode === "board" ? "cm-board" : "cm-doc" });
    if (!board) v.body.replaceChildren(holder);
    if (v.mode === "board") {
      v.board = renderCodeBoard(holder, v.answer.map || {}, {
        t,
        onOpen: (id) => partPage(id),
        onOpenApp: (id) => desk.go("#app/" + id),
        onOpenComp: (lib, comp) => desk.go(lib && comp ? "#components/" + encodeURIComponent(lib) + "/" + encodeURIComponent(comp) : "#components"),
        onMenu: v.reading && !v.fresh ? undefined : menu,
        allApps: false,
      });
    } else {
      await loadCommands(v);
      // A later drawing took the view's place meanwhile.
      if (view !== v || v.mode !== "doc" || !holder.isConnected) return;
      v.doc = mountArchDoc(holder, docOptions({}));
    }
  }

  if (button) {
    button.addEventListener("click", () => {
      const space = desk.space();
      pressedEarly = !space;
      if (!space) return;
      if (view && view.id === space.id) close();
      // Its readings are not the press: pressed again meanwhile, it shuts.
      else apartFromPress(() => open(space.id));
    });
  }

  return {
    pick() {
      const space = desk.space();
      if (space) open(space.id);
    },
    // The space view now shows this space (or none).
    shown(space) {
      if (pressedEarly && space) {
        pressedEarly = false;
        open(space.id);
        return;
      }
      if (!space || (view && view.id !== space.id)) close();
    },
    hidden() {
      pressedEarly = false;
      close();
    },
    // The space's AI changed its code map or folder: read it afresh, shown
    // when it was, or brought up when `show`.
    reload(id, show) {
      kept.delete(id);
      if (show || (view && view.id === id)) open(id);
    },
  };
}
