// The build panel of a component (and of a retired workspace's module): the
// person asks an AI to build or change it, watches the ask stream in, stops
// it, starts a new chat, attaches files, and undoes the AI's last change
// while no build runs. One panel serves every component: the page moves it
// to the component shown and points it there. The chat is kept by the
// program under "comp:<lib>/<comp>" (or "mod:<ws>/<module>").

import { addAttachments, chatToSave, registerAskBox, stopOutcome } from "../apps/build.js";
import { addTurnNote, afterDrop, askedRun, chatStore, followRun, readLeftLog, runGoing, stamped, stopRun, streamAnswer, streamTurn, unsentMark } from "../lib/chat_log.js";
import { el } from "../lib/dom.js";
import { modelChoice } from "../lib/model_choice.js";
import { postJSON } from "../lib/op.js";

// Tools whose call changes the files, and the tool after which they are
// checked again, by kind of target.
const CHANGES = new Set(["write_file", "edit_file", "delete_file"]);
const CHECKS = { comp: "run_tests", mod: "build" };

// A tool's own name, without the prefix an agent puts before the tools of
// one server ("mcp__corvane__write_file").
export function toolName(name) {
  const s = String(name || "");
  const i = s.lastIndexOf("__");
  return i >= 0 ? s.slice(i + 2) : s;
}

// Whether the ask's tool calls left files changed after the last check
// (run_tests for a component, build for a module). `names`: the tools in
// the order they were called.
export function changedAfterCheck(names, kind) {
  const check = CHECKS[kind] || CHECKS.comp;
  let changed = false;
  for (const n of names) {
    const own = toolName(n);
    if (CHANGES.has(own)) changed = true;
    else if (own === check) changed = false;
  }
  return changed;
}

// The tools the last ask of a chat's entries called, in order, from its
// step lines ("<tool> <path>"), as the program and the page keep them.
export function toolsOfLastAsk(entries) {
  const list = Array.isArray(entries) ? entries : [];
  let from = 0;
  list.forEach((e, i) => {
    if (e && e.role === "user") from = i + 1;
  });
  const names = [];
  for (const e of list.slice(from)) {
    if (!e || e.role !== "steps" || !Array.isArray(e.steps)) continue;
    for (const line of e.steps) names.push(String(line).split(" ")[0]);
  }
  return names;
}

// The chat's key and the build's address and body for a target: {kind:
// "comp", lib, comp} or {kind: "mod", ws, module}.
export function askOf(target, prompt, extra) {
  if (target.kind === "mod") {
    return {
      chat: "mod:" + target.ws + "/" + target.module,
      url: "/api/apps/module_build",
      body: { ws: target.ws, module: target.module, prompt, ...extra },
    };
  }
  const body = { lib: target.lib, comp: target.comp, prompt, ...extra };
  return { chat: "comp:" + target.lib + "/" + target.comp, url: "/api/apps/component_build", body };
}

// desk: {t, toast}. Gives {el, show(target), setPart(id), prefill(text),
// running(), settled() (once the list is read after the last build)}. A target: {kind, lib, comp | ws, module, name, parts,
// undo(): a promise of the answer, afterChange() (the page's own check),
// ended() (the page reads the component again), runs(running) (a build of
// it starts or ends: the page's own Undo for it comes and goes)}.
export function installCompPanel(desk) {
  const { t } = desk;
  const s = {
    target: null,
    chatID: "",
    chat: [],
    fresh: false,
    part: "",
    attached: [],
    running: null, // {controller} while streaming; {following} while polling
    writing: null,
    store: null, // the shown target's conversation
    // A build ended since the list the target was drawn from was read.
    unread: false,
    reading: null, // the reading asked after it, until it came
  };

  const head = el("h3", { className: "comp-panel-head" });
  const hint = el("p", { className: "note comp-panel-hint" });
  const log = el("ol", { className: "build-log comp-log", "aria-live": "polite" });
  const partChip = el("p", { className: "comp-part-chip", hidden: true });
  const prompt = el("textarea", { className: "comp-prompt", rows: 4 });
  const files = el("ul", { className: "build-files comp-files", hidden: true });
  const fileInput = el("input", { type: "file", multiple: true, hidden: true });
  const attachLabel = el("label", { className: "build-tool comp-attach" }, fileInput, el("span", {}, t("comps_attach")));
  const phone = el("button", { type: "button", className: "build-tool comp-phone", hidden: true, title: t("phone_menu"), "aria-label": t("phone_menu") }, "📱");
  const model = modelChoice({});
  const newChat = el("button", { type: "button", className: "build-tool comp-new-chat" }, t("comps_new_chat"));
  const undo = el("button", { type: "button", className: "comp-undo", title: t("comps_undo_title") }, "↶ " + t("comps_undo"));
  const stop = el("button", { type: "button", className: "build-stop comp-stop", hidden: true }, t("comps_stop"));
  const send = el("button", { type: "submit", className: "primary comp-send" }, t("comps_send"));
  const form = el("form", { className: "build-form comp-form" },
    prompt, files,
    el("div", { className: "build-actions comp-actions" }, attachLabel, phone, model.el, newChat, el("span", { className: "build-gap" }), undo, stop, send));
  const root = el("section", { className: "comp-panel" }, head, hint, log, partChip, form);

  // ---------- the chat ----------

  function li(role, text) {
    const item = el("li", { className: "build-entry" });
    item.dataset.role = role;
    if (text !== undefined) item.textContent = text;
    return item;
  }

  function render(e) {
    const role = e && typeof e.role === "string" ? e.role : "";
    if (role === "steps") {
      const item = li("steps");
      const ul = el("ul", {});
      for (const line of Array.isArray(e.steps) ? e.steps : []) ul.append(el("li", { className: "build-step" }, String(line)));
      item.append(ul);
      return item;
    }
    return unsentMark(li(role || "note", e && typeof e.text === "string" ? e.text : ""), e);
  }

  function renderAll() {
    s.writing = null;
    log.replaceChildren(...s.chat.map(render));
    log.hidden = s.chat.length === 0;
  }

  function addEntry(entry) {
    s.chat.push(stamped(entry));
    const item = render(entry);
    log.append(item);
    log.hidden = false;
    item.scrollIntoView({ block: "nearest" });
    return item;
  }

  const add = (role, text) => addEntry({ role, text });

  let steps = null;
  function addStep(line) {
    s.writing = null;
    if (!steps) {
      const entry = { role: "steps", steps: [] };
      steps = { entry, ul: addEntry(entry).querySelector("ul") };
    }
    steps.entry.steps.push(line);
    steps.ul.append(el("li", { className: "build-step" }, line));
  }

  function addDelta(text) {
    steps = null;
    streamAnswer(s, addEntry, text);
  }

  function addAnswer(text) {
    steps = null;
    if (s.writing) {
      s.writing.entry.text = text;
      s.writing.li.textContent = text;
      s.writing = null;
      return;
    }
    add("ai", text);
  }

  const storeOf = (chatID) => Object.assign(chatStore((more) => postJSON("/api/apps/chat", { id: chatID, ...more }), chatToSave), { chatID });

  // A log changed meanwhile comes back with this panel's entries added, and
  // is shown so while its target is.
  async function save(store = s.store, entries = s.chat) {
    if (!store) return;
    let saved;
    try {
      saved = await store.save(entries);
    } catch (err) {
      saved = { ok: false, error: String((err && err.message) || err) };
    }
    if (!saved.ok) return desk.toast(saved.error || t("build_chat_unsaved"));
    if (saved.entries && s.store === store) {
      s.chat = saved.entries;
      // A build's stream draws into the log it has: drawn again at its end.
      if (s.running) s.redraw = true;
      else renderAll();
    }
  }

  // The stored chat; null when it could not be read (the panel keeps what
  // it shows).
  async function readChat(store, take) {
    try {
      return await store.load(take);
    } catch {
      return null;
    }
  }

  // ---------- the panel ----------

  function setRunning(run) {
    if (!run && s.running) s.unread = true;
    s.running = run;
    send.hidden = Boolean(run);
    stop.hidden = !run;
    stop.disabled = false;
    // Undo while a build changes the same folder would mix the two.
    undo.hidden = Boolean(run);
    newChat.disabled = Boolean(run);
    prompt.disabled = Boolean(run);
    root.dataset.state = run ? "running" : "idle";
    if (s.target && s.target.runs) s.target.runs(Boolean(run));
    if (!run && s.redraw) {
      s.redraw = false;
      renderAll();
    }
  }

  function renderFiles() {
    files.replaceChildren(...s.attached.map((f, i) => {
      const x = el("button", { type: "button", "aria-label": t("comps_unattach", { name: f.name }) }, "×");
      x.addEventListener("click", () => {
        s.attached.splice(i, 1);
        renderFiles();
      });
      return el("li", { className: "build-file" }, "📎 " + f.name, x);
    }));
    files.hidden = s.attached.length === 0;
  }

  function renderPart() {
    const parts = (s.target && s.target.parts) || [];
    const p = parts.find((x) => x && x.id === s.part);
    partChip.hidden = !p;
    if (!p) return;
    const off = el("button", { type: "button", className: "comp-part-off", "aria-label": t("comps_part_off"), title: t("comps_part_off") }, "×");
    off.addEventListener("click", () => setPart(""));
    partChip.replaceChildren(el("span", {}, (p.icon ? p.icon + " " : "") + t("comps_part", { name: p.name || p.id })), off);
  }

  function setPart(id) {
    s.part = String(id || "");
    renderPart();
  }

  let shownSeq = 0;
  // Points the panel at a target; the same target keeps its chat and run.
  async function show(target) {
    const same = s.target && askOf(s.target, "").chat === askOf(target, "").chat;
    // A build runs for another target: the panel stays with it.
    if (s.running && !same) return;
    s.target = target;
    head.textContent = (target.kind === "mod" ? "⚙ " : "✦ ") + t("comps_panel_head") + " · " + (target.name || target.comp || target.module);
    hint.textContent = t(target.kind === "mod" ? "comps_mod_hint" : "comps_panel_hint");
    prompt.placeholder = t("comps_ph", { name: target.name || target.comp || target.module });
    renderPart();
    if (same) return;
    const mine = ++shownSeq;
    s.chatID = askOf(target, "").chat;
    s.store = storeOf(s.chatID);
    s.chat = [];
    s.fresh = false;
    s.part = "";
    s.attached = [];
    s.unread = false;
    renderFiles();
    renderPart();
    renderAll();
    const entries = await readChat(s.store, () => mine === shownSeq);
    if (mine !== shownSeq) return;
    if (entries) {
      s.chat = entries;
      renderAll();
    }
    follow(mine);
  }

  // A page opened while a build of this target runs follows it to its end;
  // so does the panel whose stream broke (`from`, its run).
  async function follow(mine, from = null) {
    const id = s.chatID;
    const here = () => mine === shownSeq;
    let waiting = null;
    const run = await followRun(s, {
      going: () => runGoing({ kind: "chat", id }),
      setRunning,
      here,
      begin: (run) => {
        addEntry((waiting = { role: "note", text: t("comps_following") }));
        // What the log holds now (the ask of another tab), shown while it runs.
        readChat(s.store, () => here() && s.running === run).then((entries) => {
          if (entries) {
            s.chat = entries.concat([waiting]);
            renderAll();
          }
        });
      },
      from,
    });
    if (!run) return;
    if (run.stopAsked) await run.stopAsked;
    setRunning(null);
    if (here()) {
      s.chat = s.chat.filter((e) => e !== waiting);
      if (run.stopped) {
        // Stopped from here: this page says so, as the asking page would.
        renderAll();
        addTurnNote(s.chat, addEntry, t("comps_stopped"));
        await save();
      } else {
        // The tab that asked writes the log as its stream ends, a moment
        // after the run: read until it came.
        await readLeftLog(s, async () => {
          const entries = await readChat(s.store, here);
          if (entries) s.chat = entries;
        }, { gone: () => !here() });
        if (here()) renderAll();
      }
    }
    // The page that asked may be gone: what the build changed after its
    // last check is checked here, from the steps the log keeps.
    const target = s.target;
    const unchecked = here() && target && changedAfterCheck(toolsOfLastAsk(s.chat), target.kind);
    readAgain();
    if (unchecked && target.afterChange) {
      desk.toast(t(target.kind === "mod" ? "comps_auto_run" : "comps_auto_test"));
      target.afterChange();
    }
  }

  async function start(e) {
    if (e) e.preventDefault();
    if (s.running || !s.target) return;
    const text = prompt.value.trim();
    if (!text) {
      desk.toast(t("comps_say"));
      prompt.focus();
      return;
    }
    const target = s.target;
    const store = s.store;
    const extra = { attachments: s.attached };
    // No earlier conversation on the panel: the agent starts a new one.
    if (s.fresh || !s.chat.some((e) => e && (e.role === "user" || e.role === "ai"))) extra.fresh = true;
    const picked = model.value();
    if (picked) extra.model = picked;
    if (target.kind === "comp" && s.part) extra.part = s.part;
    const ask = askOf(target, text, extra);
    const names = s.attached.map((f) => f.name);
    const asked = { role: "user", text: names.length ? text + "\n\n📎 " + names.join(", ") : text };
    addEntry(asked);
    steps = null;
    // A stop pressed before the program answered the ask waits for that
    // answer, so that it stops the build the program begins for it.
    const run = askedRun();
    setRunning(run);
    // The ask is kept before it is sent; a build that outlives the page is
    // added after it by the program.
    await save(store, s.chat);
    const tools = [];
    let ended = false;
    let failed = false;
    await streamTurn(ask.url, ask.body, run, s, { addEntry, addDelta, addAnswer, addStep }, {
      compacted: false,
      taken: () => {
        prompt.value = "";
        s.attached = [];
        s.fresh = false;
        renderFiles();
      },
      take: (ev) => {
        if (ev && ev.type === "tool_call" && typeof ev.name === "string") tools.push(ev.name);
        if (ev && ev.type === "done") ended = true;
        return false;
      },
      failed: () => {
        steps = null;
        failed = true;
      },
    });
    steps = null;
    // A broken stream (the connection lost): the program keeps the build's
    // words in the log; this panel follows the build and reads them there.
    if (run.broken) {
      const mine = shownSeq;
      const got = await afterDrop(run, s, {
        list: log, entryClass: "build-entry", going: () => runGoing({ kind: "chat", id: s.chatID }), store,
        ask: asked, words: text, box: prompt, render: renderAll, gone: () => mine !== shownSeq,
      });
      if (got === "sent") return follow(mine, run);
      setRunning(null);
      if (got === "unsent") save(store, s.chat);
      return;
    }
    if (run.stopAsked) await run.stopAsked;
    setRunning(null);
    if (run.refused) {
      save(store, s.chat);
      return;
    }
    if (run.stopped) addTurnNote(s.chat, addEntry, t("comps_stopped"));
    else if (ended && !failed) add("note", t("comps_done"));
    await save(store, s.chat);
    readAgain();
    // Files the AI changed after its last check are checked by the page.
    if (changedAfterCheck(tools, target.kind) && target.afterChange) {
      desk.toast(t(target.kind === "mod" ? "comps_auto_run" : "comps_auto_test"));
      target.afterChange();
    }
  }

  async function stopBuild() {
    const run = s.running;
    if (!run || run.stopAsked) return;
    stop.disabled = true;
    const said = await stopRun(run, { kind: "chat", id: s.chatID });
    // An asked build ends as its stream is dropped, a followed one at its
    // next look.
    if (s.running !== run || run.stopped) return;
    stop.disabled = false;
    run.stopAsked = null;
    const outcome = said ? stopOutcome(said.answer, said.status) : { kind: "none" };
    if (outcome.kind === "refused") return add("bad", outcome.error);
    desk.toast(t("comps_nothing_to_stop"));
  }

  // A build asked from another tab (or the space's drawing) since this
  // panel last looked: the panel follows it, and Undo waits for its end.
  async function buildElsewhere() {
    const mine = shownSeq;
    if ((await runGoing({ kind: "chat", id: s.chatID })) !== true || mine !== shownSeq) return false;
    follow(mine);
    return true;
  }

  // The page reads the list again after a build or an Undo; an Undo pressed
  // before it came would name the version before the build's, and be refused.
  function readAgain() {
    s.unread = false;
    const target = s.target;
    if (!target || !target.ended) return Promise.resolve();
    const p = Promise.resolve(target.ended()).catch(() => {});
    s.reading = p;
    p.finally(() => {
      if (s.reading === p) s.reading = null;
    });
    return p;
  }
  // Resolves once the list the page shows is as the last build left it.
  const settled = () => (s.unread ? readAgain() : s.reading || Promise.resolve());

  // A note kept with the chat of `store`: the one shown, or the chat of the
  // target the panel showed when the act began (it moved on meanwhile), as
  // stored.
  async function noteOn(store, words) {
    if (store === s.store) {
      add("note", words);
      return save();
    }
    const entries = await readChat(store);
    if (!entries) return desk.toast(t("build_chat_unsaved"));
    return save(store, [...entries, stamped({ role: "note", text: words })]);
  }

  async function undoLast() {
    if (s.running || !s.target || !s.target.undo) return;
    undo.disabled = true;
    try {
      if (await buildElsewhere()) return;
      await settled();
      if (s.running || !s.target || !s.target.undo) return;
      const target = s.target;
      const store = s.store;
      const answer = await target.undo();
      if (answer && answer.ok) {
        desk.toast(t("comps_undone"));
        await noteOn(store, t("comps_undone"));
      } else {
        desk.toast((answer && answer.error) || t("comps_failed_call"));
      }
      // The next Undo names the version shown once the list is read again
      // (also after a refusal: done already, or read from an older list).
      await readAgain();
    } finally {
      undo.disabled = false;
    }
  }

  // A tab the person comes back to looks again: a build may have begun
  // meanwhile.
  const lookAgain = () => {
    if (document.visibilityState === "visible" && root.isConnected && s.target && !s.running) follow(shownSeq);
  };
  document.addEventListener("visibilitychange", lookAgain);
  window.addEventListener("focus", lookAgain);

  form.addEventListener("submit", start);
  prompt.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) start(e);
  });
  stop.addEventListener("click", stopBuild);
  undo.addEventListener("click", undoLast);
  newChat.addEventListener("click", async () => {
    if (s.running) return;
    if (s.chat.length) await save();
    s.chat = [];
    s.fresh = true;
    renderAll();
    add("note", t("comps_fresh"));
  });
  fileInput.addEventListener("change", async () => {
    await addAttachments(desk, s.attached, [...fileInput.files]);
    fileInput.value = "";
    renderFiles();
  });

  registerAskBox(desk, {
    key: "comp",
    name: () => (s.target ? s.target.name || s.target.comp || s.target.module : ""),
    prompt,
    button: phone,
    attached: () => s.attached,
    shown: renderFiles,
  });

  setRunning(null);
  renderAll();

  return {
    el: root,
    show,
    setPart,
    // Text put in the ask, not sent: the person reads it and sends.
    prefill(text) {
      if (!s.running) prompt.value = text;
      prompt.focus();
      prompt.setSelectionRange(prompt.value.length, prompt.value.length);
    },
    running: () => Boolean(s.running),
    settled,
    runningFor: (target) => Boolean(s.running && s.target && askOf(s.target, "").chat === askOf(target, "").chat),
  };
}
