// The build panel: the person says what an app should do (or how to change
// the open one), attaches files or a sketch, and watches the build stream in
// as steps and answers; when it is done the app opens in its frame. The
// stream rules are pure functions (node's test runner checks them); the
// panel itself runs on the page's one thread.

import { linkMoved } from "./app_link.js";
import { nameLink } from "./app_link_model.js";
import { installHistory } from "./build_history.js";
import { installVersions } from "./app_versions.js";
import { addTurnNote, afterDrop, askedRun, chatStore, followRun, runGoing, stamped, stopRun, streamAnswer, streamTurn, unsentMark } from "../lib/chat_log.js";
import { openInk } from "./ink.js";
import { deskCall, postJSON } from "../lib/op.js";
import { mountOnApp } from "./onapp.js";
import { addWords, attachPictures, register as registerPhoneBox } from "../lib/phoneinput.js";
import { notesPane } from "../lib/notes_pane.js";

export const MAX_FILES = 8;
export const MAX_FILE_BYTES = 4 * 1024 * 1024;
// The newest entries of an app's chat that the page keeps on the program.
export const CHAT_KEEP = 150;
// Quiet after a change before the chat is written.
export const SAVE_DELAY_MS = 300;
// A new app's link follows the AI's name once its build lets go of the app.
export const RELINK_TRIES = 5;
export const RELINK_EVERY_MS = 400;

// The ask's "Next:" line (the agent's suggested asks), taken off the text.
export function splitNext(text) {
  const lines = String(text).split("\n");
  for (let i = lines.length - 1; i >= 0; i--) {
    const m = /^\s*`?Next:\s*(.+?)`?\s*$/.exec(lines[i]);
    if (!m) continue;
    const asks = m[1].split("|").map((s) => s.trim()).filter(Boolean).slice(0, 3);
    lines.splice(i, 1);
    return { text: lines.join("\n").trim(), next: asks };
  }
  return { text: String(text), next: [] };
}

// The list the page writes: the newest CHAT_KEEP entries.
export function chatToSave(entries) {
  const list = Array.isArray(entries) ? entries : [];
  return list.length > CHAT_KEEP ? list.slice(list.length - CHAT_KEEP) : list.slice();
}

// What a stop answer means for the panel: "stopped" when the program
// stopped the build; "none" when it found none to stop; else the error to
// show. Only the answer's own word counts as a stop.
export function stopOutcome(answer, status) {
  if (answer && answer.ok === true && answer.stopped === true) return { kind: "stopped" };
  if (answer && answer.ok === true) return { kind: "none" };
  return { kind: "refused", error: (answer && answer.error) || "HTTP " + status };
}

export function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error || new Error("unreadable"));
    reader.readAsDataURL(file);
  });
}

// Reads picked files into `attached` within the Build's limits; the person
// is told of each one left out.
export async function addAttachments(desk, attached, list) {
  for (const file of list) {
    if (attached.length >= MAX_FILES) {
      desk.toast(desk.t("build_too_many", { n: MAX_FILES }));
      break;
    }
    if (file.size > MAX_FILE_BYTES) {
      desk.toast(desk.t("build_too_large", { name: file.name }));
      continue;
    }
    try {
      attached.push({ name: file.name, mime: file.type || "text/plain", data: await readAsBase64(file) });
    } catch {
      desk.toast(desk.t("build_unreadable", { name: file.name }));
    }
  }
}

// An ask box of a build joined to the paired phone: words go into `prompt`,
// pictures join the files `attached()` gives, within the Build's limits;
// `shown()` draws the files again.
export function registerAskBox(desk, { key, name, prompt, button, attached, shown }) {
  return registerPhoneBox({
    key,
    name,
    ask: prompt,
    button,
    addText: (text) => addWords(prompt, text),
    addPictures: (pictures) => {
      if (!attachPictures(attached(), pictures, MAX_FILES)) desk.toast(desk.t("build_too_many", { n: MAX_FILES }));
      shown();
    },
  });
}

// desk: {t, lang, toast, appByID(id), appIDs() (those listed), reload() (a
// promise), open(id), reopen(id) (reloads a shown frame), current() (the app
// on screen or null),
// frames() (app id → {frame, app, loaded}), origin(id), theme(), handlers
// (the app messages' handlers)}.
export function installBuildPanel(desk) {
  const $ = (sel) => document.querySelector(sel);
  const panel = $("#build-panel");
  const head = $("#build-head");
  const note = $("#build-note");
  const log = $("#build-log");
  const oldBar = $("#build-old");
  const form = $("#build-form");
  const prompt = $("#build-prompt");
  const buttonSwitch = $("#build-button-switch");
  const files = $("#build-files");
  const fileInput = $("#build-file");
  const send = $("#build-send");
  const stop = $("#build-stop");
  const modes = $("#build-modes");
  const codeHost = $("#build-code");
  // The app's Notes tab: its own notes, for every AI that works on it.
  const notesHost = $("#build-notes");
  const { t } = desk;
  // Made the first time the tab is chosen.
  let appNotes = null;
  // The app's Undo and Versions, made once the panel's parts are.
  let versions = null;

  const s = {
    id: "", // the app being changed; "" for a new one
    extra: null, // what a new app's ask carries besides the prompt
    chatID: "", // whose chat.json the log is; "" until a new app has an id
    chat: [], // the chat's entries, as chat.json keeps them
    loaded: null, // a promise: the chat of chatID read
    saveTimer: null,
    viewingOld: false, // an earlier chat is shown instead
    attached: [], // {name, mime, data}
    running: null, // {controller, id} while streaming; {following, id} while polling
    asking: false, // an ask taken, waiting for the chat to be read before it is sent
    writing: null, // {entry, li}: the answer being written by deltas
    steps: null, // {entry, ul}: the current group of steps
  };

  // ---------- the chat on the program ----------

  // One app's conversation; a store made before a reading writes as a page
  // that read nothing, unversioned.
  let store = null;
  const storeFor = (id) => {
    if (!store || store.chatID !== id) {
      store = Object.assign(chatStore((more) => postJSON("/api/apps/chat", { id, ...more }), chatToSave), { chatID: id });
    }
    return store;
  };

  async function save() {
    clearTimeout(s.saveTimer);
    s.saveTimer = null;
    if (!s.chatID || s.viewingOld) return;
    const id = s.chatID;
    let saved;
    try {
      saved = await storeFor(id).save(s.chat);
    } catch {
      saved = { ok: false };
    }
    if (!saved.ok) return desk.toast(saved.error || t("build_chat_unsaved"));
    // Another page's turn came in meanwhile: shown with this one's.
    if (saved.entries && s.chatID === id && !s.viewingOld) {
      s.chat = saved.entries;
      // A turn's stream draws into the log it has: drawn again at its end.
      if (s.running) s.redraw = true;
      else renderAll();
    }
  }

  function scheduleSave() {
    if (!s.chatID || s.viewingOld) return;
    clearTimeout(s.saveTimer);
    s.saveTimer = setTimeout(save, SAVE_DELAY_MS);
  }

  // Writes now what is waiting to be written.
  function flush() {
    return s.saveTimer ? save() : Promise.resolve();
  }


  // Shows the chat of `id` as the program keeps it; the chat shown stays
  // until then when it is the same one.
  function loadChat(id) {
    if ((id || "") !== s.chatID) s.chat = [];
    s.chatID = id || "";
    s.viewingOld = false;
    oldBar.hidden = true;
    renderAll();
    if (!s.chatID) return (s.loaded = Promise.resolve());
    const want = s.chatID;
    s.loaded = storeFor(want).load(() => s.chatID === want && !s.viewingOld).catch(() => null).then((entries) => {
      if (!entries) return;
      s.chat = entries;
      renderAll();
    });
    return s.loaded;
  }

  // ---------- the log ----------

  function li(role, text) {
    const item = document.createElement("li");
    item.className = "build-entry";
    item.dataset.role = role;
    if (text !== undefined) item.textContent = text;
    return item;
  }

  function answerInto(item, text) {
    const { text: said, next } = splitNext(text);
    item.textContent = said;
    if (!next.length) return;
    const row = document.createElement("div");
    row.className = "build-next";
    for (const n of next) {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = n;
      b.addEventListener("click", () => {
        prompt.value = n;
        prompt.focus();
      });
      row.append(b);
    }
    item.append(row);
  }

  function stepItem(line) {
    const step = document.createElement("li");
    step.className = "build-step";
    step.textContent = line;
    return step;
  }

  // One entry of chat.json as the log shows it.
  function render(e) {
    const role = e && typeof e.role === "string" ? e.role : "";
    const text = e && typeof e.text === "string" ? e.text : "";
    switch (role) {
      case "ai": {
        const item = li("ai");
        answerInto(item, text);
        return item;
      }
      case "steps": {
        const item = li("steps");
        const ul = document.createElement("ul");
        for (const line of Array.isArray(e.steps) ? e.steps : []) ul.append(stepItem(String(line)));
        item.append(ul);
        return item;
      }
      case "user":
      case "bad":
      case "note":
        return unsentMark(li(role, text), e);
      default: {
        const shown = onapp.render(e);
        if (shown) return shown;
        // What the agent showed (marks, choices, a walkthrough): its words.
        const words = [e && e.title, e && e.question].filter((w) => typeof w === "string" && w).join(" · ");
        return li(role || "other", words);
      }
    }
  }

  function renderAll() {
    s.writing = null;
    s.steps = null;
    log.replaceChildren(...s.chat.map(render));
    const last = log.lastElementChild;
    if (last) last.scrollIntoView({ block: "nearest" });
  }

  function addEntry(entry) {
    s.chat.push(stamped(entry));
    const item = render(entry);
    log.append(item);
    item.scrollIntoView({ block: "nearest" });
    scheduleSave();
    return item;
  }

  function add(role, text) {
    return addEntry({ role, text });
  }

  function closeSteps() {
    s.steps = null;
  }

  function addStep(line) {
    s.writing = null;
    if (!s.steps) {
      const entry = { role: "steps", steps: [] };
      s.steps = { entry, ul: addEntry(entry).querySelector("ul") };
    }
    s.steps.entry.steps.push(line);
    const step = stepItem(line);
    s.steps.ul.append(step);
    step.scrollIntoView({ block: "nearest" });
    scheduleSave();
  }

  function addDelta(text) {
    closeSteps();
    streamAnswer(s, addEntry, text);
  }

  function addAnswer(text) {
    closeSteps();
    if (s.writing) {
      s.writing.entry.text = text;
      answerInto(s.writing.li, text);
      s.writing = null;
      scheduleSave();
      return;
    }
    addEntry({ role: "ai", text });
  }

  function showOld(entries, label) {
    s.viewingOld = true;
    log.replaceChildren(...entries.map(render));
    oldBar.hidden = false;
    $("#build-old-name").textContent = t("history_viewing", { name: label });
  }

  // ---------- the panel ----------

  function setTarget(id) {
    s.id = id || "";
    const app = s.id ? desk.appByID(s.id) : null;
    head.textContent = s.id ? t("build_change", { name: (app && app.name) || s.id }) : t("build_new");
    prompt.placeholder = s.id ? t("build_ph_change") : t("build_ph_new");
    // The build button: kept by the program for an own app, sent with the
    // ask for a new one.
    const own = !s.id || (app && app.own);
    buttonSwitch.parentElement.hidden = !own;
    buttonSwitch.checked = Boolean(s.id && app && app.build_button);
    modes.hidden = !s.id;
    modes.querySelector('[data-mode="code"]').hidden = !desk.code;
    setMode(s.id ? panel.dataset.mode : "build");
    if (versions) versions.draw();
  }

  // The panel's two modes for an app: its Build chat and its Code view.
  function setMode(mode) {
    mode = mode === "code" && s.id && desk.code ? "code" : mode === "notes" && s.id ? "notes" : "build";
    panel.dataset.mode = mode;
    for (const b of modes.querySelectorAll("[data-mode]")) b.setAttribute("aria-selected", String(b.dataset.mode === mode));
    codeHost.hidden = mode !== "code";
    notesHost.hidden = mode !== "notes";
    if (mode === "notes" && !appNotes) {
      appNotes = notesPane({ t, toast: desk.toast, label: t("space_tab_notes") });
      notesHost.append(appNotes.el);
    }
    if (mode === "notes") appNotes.show(s.id);
    else if (appNotes) appNotes.save();
    if (mode === "code") {
      const app = desk.appByID(s.id);
      desk.code.show(codeHost, { id: s.id, name: (app && app.name) || s.id });
    }
  }

  function renderFiles() {
    files.replaceChildren(
      ...s.attached.map((f, i) => {
        const item = document.createElement("li");
        item.className = "build-file";
        item.textContent = "📎 " + f.name;
        const x = document.createElement("button");
        x.type = "button";
        x.textContent = "×";
        x.setAttribute("aria-label", t("build_unattach", { name: f.name }));
        x.addEventListener("click", () => {
          s.attached.splice(i, 1);
          renderFiles();
        });
        item.append(x);
        return item;
      }),
    );
    files.hidden = s.attached.length === 0;
  }

  async function attach(list) {
    await addAttachments(desk, s.attached, list);
    renderFiles();
  }

  function setRunning(run) {
    s.running = run;
    send.hidden = Boolean(run);
    stop.hidden = !run;
    stop.disabled = false;
    prompt.disabled = Boolean(run);
    panel.dataset.state = run ? "running" : "idle";
    if (!run && s.redraw) {
      s.redraw = false;
      renderAll();
    }
    // A build keeps a version before it changes the app: listed at its end.
    if (versions) {
      if (run) versions.draw();
      else versions.refresh();
    }
  }

  // A new app's link was made from a name drawn from the ask; once the AI
  // has named the app, the link moves to the name's form. The build may
  // hold the app a moment after its end, so a refusal is tried again. The
  // chat is saved first, to move with the app's history. Gives the link the
  // app has now.
  async function relink(id) {
    await desk.reload();
    const app = desk.appByID(id);
    const to = app ? nameLink(app.name, id) : null;
    if (!to) return id;
    await save();
    const moved = () => {
      if (s.chatID === id) s.chatID = to;
      if (!s.running && s.id === id) setTarget(to);
      return to;
    };
    // A try whose answer was lost may have moved the app: asked again, the
    // program would refuse, the old link being gone.
    let lost = false;
    for (let i = 0; i < RELINK_TRIES; i++) {
      if (i) await new Promise((resolve) => setTimeout(resolve, RELINK_EVERY_MS));
      if (lost && (await linkMoved(id, to))) return moved();
      let status = 0;
      let answer = null;
      try {
        ({ status, answer } = await postJSON("/api/apps/rename", { id, newId: to, check: false }));
      } catch {
        lost = true;
        continue;
      }
      if (answer && answer.ok) return moved();
      // A bad request never becomes allowed.
      if (status === 400) break;
    }
    return lost && (await linkMoved(id, to)) ? moved() : id;
  }

  // The app as the build left it: listed afresh, its frame reloaded, shown.
  async function showBuilt(id) {
    await desk.reload();
    if (!s.running && s.id === id) setTarget(id);
    desk.reopen(id);
    desk.open(id);
  }

  // A build running, an ask on its way or a version being put back.
  const refusesAsk = () => Boolean(s.running || s.asking || (versions && versions.changing()));

  async function start(e) {
    if (e) e.preventDefault();
    if (refusesAsk()) return;
    const text = prompt.value.trim();
    if (!text) {
      desk.toast(t("build_say"));
      prompt.focus();
      return;
    }
    if (s.viewingOld) loadChat(s.chatID);
    // A second Send or Ctrl+Enter while the chat is still being read is
    // this ask's, not another build.
    s.asking = true;
    try {
      await s.loaded;
    } finally {
      s.asking = false;
    }
    onapp.asked();
    const body = { prompt: text, attachments: s.attached };
    if (s.id) body.id = s.id;
    else if (buttonSwitch.checked) body.build_button = true;
    // A planned app's card: the new app takes it.
    else if (s.extra) Object.assign(body, s.extra);
    s.extra = null;
    const names = s.attached.map((f) => f.name);
    const asked = { role: "user", text: names.length ? text + "\n\n📎 " + names.join(", ") : text };
    // The apps listed before a new app's ask: one made by it is not.
    const had = new Set(body.id ? [] : desk.appIDs());
    addEntry(asked);
    s.writing = null;
    closeSteps();
    // A stop pressed before the program answered the ask waits for that
    // answer, so that it stops the build the program begins for it; a new
    // app's id comes with that answer.
    const run = askedRun({ id: s.id, stopped: false });
    setRunning(run);
    // The ask is kept before it is sent, with its time: a page that follows
    // the run (another tab, after a reload) reads it from the log and marks
    // its note of the turn as this page does. A new app's chat has no id
    // yet: the program writes the ask into it.
    await save();
    let ended = false;
    let failed = false;
    let id = s.id;
    let before = "";
    // What the agent showed this turn, drawn under the answer at the end.
    let shows = [];
    const heldBad = [];
    await streamTurn("/api/apps/build", body, run, s, { addEntry, addDelta, addAnswer, addStep }, {
      taken: (r) => {
        id = r.headers.get("x-app-id") || id;
        before = r.headers.get("x-before") || "";
        run.id = id;
        prompt.value = "";
        s.attached = [];
        renderFiles();
        if (!s.id && id) {
          // A new app exists from now on: list it, follow it, keep its chat.
          setTarget(id);
          s.chatID = id;
          scheduleSave();
          history.reset();
          versions.reset();
          desk.reload();
        }
      },
      take: (ev) => {
        if (!onapp.takes(ev)) {
          if (ev && ev.type === "done") ended = true;
          return false;
        }
        const shown = onapp.entryOf(ev);
        if (shown) shows.push(shown);
        return true;
      },
      failed: () => {
        closeSteps();
        failed = true;
      },
      // While a stop is asked for, an error is likely the stop's own doing
      // (the agent was ended): shown only if it was no stop.
      whileStopping: (words) => heldBad.push(words),
    });
    closeSteps();
    if (run.broken) return mended(run, asked, text, id, !body.id && !String(body.name || "").trim(), had);
    await stopSettled(run);
    setRunning(null);
    if (run.refused) return;
    if (run.stopped) {
      ended = false;
      addTurnNote(s.chat, addEntry, t("build_stopped"));
    } else {
      for (const text of heldBad) add("bad", text);
    }
    shows = onapp.dedupe(shows);
    for (const e of shows) addEntry(e);
    if (ended && !failed && before && !shows.some(onapp.asks)) addEntry({ role: "compare", before });
    if (ended && !failed) add("note", t("build_done"));
    // A new app whose agent never started is not kept: the box asks for a
    // new app again, with the words as they were.
    if (failed && !body.id && id) {
      await desk.reload();
      if (!desk.appByID(id)) {
        setTarget("");
        if (!prompt.value.trim()) prompt.value = text;
        return;
      }
    }
    if (ended && id) {
      const drafted = !body.id && !String(body.name || "").trim();
      if (drafted && !failed) id = await relink(id);
      await showBuilt(id);
      onapp.after(id, shows, Boolean(body.id), null);
    }
  }

  // A build whose stream broke (the connection lost) on the ask `asked`
  // of `words` for the app `id` ("" for a new app the program never named):
  // followed once the program answers, as a build met on opening the app;
  // an ask it never took is marked so, its words back in the box. `drafted`:
  // a new app whose link follows the name the AI gives it; `had`: the apps
  // listed before a new app's ask.
  async function mended(run, asked, words, id, drafted, had) {
    // A new app's ask may have reached the program with its answer lost:
    // the app it made is looked for once the program answers.
    let found = id;
    const going = async () => {
      if (!found) {
        const made = await madeBy(asked.text, had);
        if (made === null) return null;
        if (!made) return false;
        found = made;
        run.id = found;
        setTarget(found);
        s.chatID = found;
        // The program writes the ask into the new app's chat with its run.
        storeFor(found).adopt(s.chat);
        history.reset();
        versions.reset();
      }
      return runGoing({ id: found });
    };
    const got = await afterDrop(run, s, {
      list: log,
      entryClass: "build-entry",
      going,
      // A new app the program never made has no chat.
      store: {
        peek: async () => (found ? storeFor(found).peek() : []),
        adopt: (entries) => found && storeFor(found).adopt(entries),
        disown: (entry) => found && storeFor(found).disown(entry),
      },
      ask: asked,
      words,
      box: prompt,
      render: renderAll,
      gone: () => s.chatID !== found,
    });
    if (got !== "sent") {
      setRunning(null);
      if (got === "unsent") scheduleSave();
      return;
    }
    await followIfRunning(found, run);
    if (drafted && !s.running && s.chatID === found) {
      const to = await relink(found);
      if (to !== found) await showBuilt(to);
    }
  }

  // The new app that the ask of `words` made, not among `had` (the apps
  // listed before it): one whose chat's last ask reads so, or whose build
  // runs with no ask in its chat yet. "" for none; null when the program
  // could not be asked.
  async function madeBy(words, had) {
    if ((await runGoing({ id: "" })) === null) return null;
    await desk.reload();
    let running = "";
    for (const made of desk.appIDs()) {
      if (had.has(made)) continue;
      let chat;
      try {
        chat = await chatStore((more) => postJSON("/api/apps/chat", { id: made, ...more })).peek();
      } catch {
        return null;
      }
      const asks = chat.filter((e) => e && e.role === "user");
      if (asks.length && asks.at(-1).text === words) return made;
      if (!asks.length && !running && (await runGoing({ id: made })) === true) running = made;
    }
    return running;
  }

  // A page that opens while a build of its app runs follows it until it
  // ends, then reads the chat the build left; so does the page whose stream
  // of it broke (`from`, its run).
  async function followIfRunning(id, from = null) {
    if (!id) return;
    const run = await followRun(s, { going: () => runGoing({ id }), setRunning, here: () => s.chatID === id, extra: { id, stopped: false }, from });
    if (!run) return;
    await stopSettled(run);
    setRunning(null);
    if (s.chatID !== id) return;
    await loadChat(id);
    if (run.stopped) addTurnNote(s.chat, addEntry, t("build_stopped"));
    await showBuilt(id);
    // What the agent showed in that turn, on the app as after any turn.
    const lastAsk = s.chat.map((e) => e && e.role).lastIndexOf("user");
    onapp.after(id, s.chat.slice(lastAsk + 1), true, null);
  }

  // A stopped build is told by two messages that come in either order: the
  // stop's answer and the end of its stream (or of its state's polls). The
  // run's end waits here for a stop asked for, so that the answer says
  // whether the person stopped it; the run's end alone writes the note.
  async function stopSettled(run) {
    if (run.stopAsked) await run.stopAsked;
  }

  // A stop names the run's app: the program takes a stop without one for
  // the build started last, which may be another app's. A new app's ask
  // that ended without an id has nothing to stop.
  async function stopBuild() {
    const run = s.running;
    if (!run || run.stopAsked) return;
    stop.disabled = true;
    // A followed build's chat is read again when it has ended; a streamed
    // one ends as its stream is dropped.
    const said = await stopRun(run, () => (run.id ? { id: run.id } : null));
    // Ended meanwhile: its end has read this answer.
    if (s.running !== run || run.stopped) return;
    stop.disabled = false;
    run.stopAsked = null;
    const outcome = said ? stopOutcome(said.answer, said.status) : { kind: "none" };
    if (outcome.kind === "refused") add("bad", outcome.error);
    else desk.toast(t("build_nothing_to_stop"));
  }

  async function sketch() {
    const got = await openInk({ lang: desk.lang(), text: prompt.value });
    if (!got) return;
    if (got.text) prompt.value = got.text;
    if (got.picture) {
      if (s.attached.length >= MAX_FILES) desk.toast(t("build_too_many", { n: MAX_FILES }));
      else s.attached.push(got.picture);
      renderFiles();
    }
  }

  // The other chats whose entries draw on the app (the Discuss panel's).
  const onAppChats = {};
  const onapp = mountOnApp({
    t,
    frames: desk.frames,
    origin: desk.origin,
    buildApp: () => (panel.hidden ? "" : s.id),
    attach: (file) => {
      if (s.attached.length >= MAX_FILES) desk.toast(t("build_too_many", { n: MAX_FILES }));
      else s.attached.push(file);
      renderFiles();
    },
    toast: desk.toast,
    theme: desk.theme,
    note: (words, how) => {
      add("note", words);
      if (how && how.reload) {
        desk.reopen(how.reload);
        desk.open(how.reload);
      }
    },
    save: scheduleSave,
    addEntry,
    ask: { box: prompt, form, busy: refusesAsk },
    handlers: desk.handlers,
    chats: onAppChats,
  });

  const history = installHistory({
    t,
    lang: desk.lang,
    toast: desk.toast,
    chatID: () => s.chatID,
    busy: () => Boolean(s.running),
    flush,
    // The new chat starts empty: the old one is not shown while it is read.
    started: () => {
      s.chat = [];
      return loadChat(s.chatID);
    },
    showOld,
  });

  // Undo and the kept versions of the app, for an app of the person's own.
  versions = installVersions({
    t,
    lang: desk.lang,
    toast: desk.toast,
    appID: () => {
      const app = s.id ? desk.appByID(s.id) : null;
      return app && app.own ? s.id : "";
    },
    building: () => Boolean(s.running),
    follow: (id) => followIfRunning(id),
    changed: (id) => showBuilt(id),
  });

  // The panel on the app `id` ("" for a new one), unless a build runs in it.
  function retarget(id) {
    if (!s.running && (id || "") !== s.id) {
      flush();
      setTarget(id);
      const loaded = loadChat(s.id);
      history.reset();
      versions.reset();
      loaded.then(() => followIfRunning(s.id));
    } else if (!s.running) {
      setTarget(id);
      versions.refresh();
    }
  }

  // `extra` goes with the ask of a new app: {holder, name} of a planned app.
  function open(id, text = "", line = "", extra = null, mode = "build") {
    s.extra = !id && extra ? extra : null;
    retarget(id);
    note.textContent = line;
    note.hidden = !line;
    if (text) prompt.value = text;
    panel.hidden = false;
    setMode(mode);
    if (mode === "build") prompt.focus();
  }

  registerAskBox(desk, { key: "build", prompt, button: $("#build-phone"), attached: () => s.attached, shown: renderFiles });

  buttonSwitch.addEventListener("change", async () => {
    if (!s.id) return;
    const id = s.id;
    try {
      await deskCall("settings", { id, set: { build_button: buttonSwitch.checked } });
      const app = desk.appByID(id);
      if (app) app.build_button = buttonSwitch.checked;
    } catch (e) {
      buttonSwitch.checked = !buttonSwitch.checked;
      desk.toast(e.message);
    }
  });
  form.addEventListener("submit", start);
  prompt.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) start(e);
  });
  stop.addEventListener("click", stopBuild);
  for (const b of modes.querySelectorAll("[data-mode]")) b.addEventListener("click", () => setMode(b.dataset.mode));
  $("#build-close").addEventListener("click", () => {
    panel.hidden = true;
  });
  $("#build-old-back").addEventListener("click", () => loadChat(s.chatID));
  $("#build-sketch").addEventListener("click", () => sketch().catch((e) => desk.toast(e.message)));
  $("#build-problem").addEventListener("click", () => {
    if (!s.id) return desk.toast(t("onapp_open_first"));
    onapp.problem(s.id).catch((e) => desk.toast(e.message));
  });
  fileInput.addEventListener("change", () => {
    attach([...fileInput.files]).finally(() => (fileInput.value = ""));
  });
  window.addEventListener("pagehide", () => flush());
  setRunning(null);
  renderFiles();
  setTarget("");
  history.reset();
  versions.reset();

  // The app the desk shows. An open panel that is idle follows it, so the
  // next ask goes to the app in sight, not to one shown before (a new app
  // whose build was stopped, say). A new app's panel that has no chat yet
  // stays: the person may look at other apps while saying what to make.
  let shownApp = "";
  function shown(id) {
    id = id || "";
    if (id === shownApp) return;
    shownApp = id;
    if (!id || panel.hidden || s.running || versions.changing() || id === s.id) return;
    if (!s.id && !s.chatID) return;
    s.extra = null;
    retarget(id);
    note.textContent = "";
    note.hidden = true;
  }

  return {
    // A new app (no id) or a change of the app `id`; `text` prefills the ask.
    open,
    shown,
    close: () => (panel.hidden = true),
    running: () => Boolean(s.running),
    // What the agent shows on the app, shared with the Discuss panel, which
    // adds itself to `chats`.
    onApp: onapp,
    onAppChats,
    // Whether a build started here is changing the app `id`.
    runningFor: (id) => Boolean(s.running && s.running.id === id),
    // Text put at the top of the app's Build box, the panel switched to it.
    toBox(id, text, atTop = true) {
      open(id);
      const now = prompt.value.trim();
      prompt.value = !now ? text : atTop ? text + "\n" + prompt.value : prompt.value.replace(/\s*$/, "\n") + text;
      setMode("build");
      prompt.focus();
    },
  };
}
