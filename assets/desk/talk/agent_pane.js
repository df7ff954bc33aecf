// The Agent pane: a conversation with the person's own coding agent for the
// whole computer ("_all") or one space. The chat lives on the program
// (chat "agent:<key>"), which writes each turn into it; the pane only reads
// it. A send streams one turn as NDJSON; a turn that runs without this
// pane's stream (a reload's, another tab's) is followed until it ends;
// Stop asks the program to end the turn and then drops the stream; leaving
// only stops following, and the turn goes on in the program.

import { el } from "../lib/dom.js";
import { deskCall, postJSON } from "../lib/op.js";
import { addTurnNote, afterDrop, askedRun, chatLog, chatStore, followRun, runGoing, showRunning, stopRun, streamTurn } from "../lib/chat_log.js";
import { modelChoice } from "../lib/model_choice.js";
import { spaceName } from "./research_model.js";

// How often a pane that found its Agent still working asks again.
export const AGENT_POLL_MS = 2500;

// The body of one send.
export function agentAsk(key, prompt, chatEmpty, model) {
  const body = { space: key === "_all" ? "" : key, prompt, fresh: chatEmpty };
  if (model) body.model = model;
  return body;
}

// The name a space's Agent is headed with; the key itself when the space
// cannot be read.
async function nameOfSpace(t, key) {
  let space = null;
  try {
    const { answer } = await postJSON("/api/apps/prefs", {});
    const spaces = answer && answer.prefs && answer.prefs["desk:spaces"] && answer.prefs["desk:spaces"].spaces;
    if (Array.isArray(spaces)) space = spaces.find((x) => x && x.id === key) || null;
  } catch {
    // Headed with the key.
  }
  return spaceName(space, key === "mine" ? t("space_home") : key);
}

// heading: the element that names which Agent this is (one of its own is
// put above the pane when none is given).
export function installAgentPane({ t, root, heading }) {
  const log = el("ol", { className: "build-log agent-log", "aria-live": "polite" });
  const waiting = el("p", { className: "agent-waiting", hidden: true });
  const prompt = el("textarea", { className: "agent-prompt", rows: 3 });
  const send = el("button", { type: "submit", className: "agent-send" });
  const stop = el("button", { type: "button", className: "agent-stop", hidden: true });
  const fresh = el("button", { type: "button", className: "build-tool agent-new" });
  const intro = el("p", { className: "agent-intro" });
  const head = heading || el("h2", { className: "agent-head" });
  // The model goes with a send only once the person picks one.
  const model = modelChoice();
  const form = el("form", { className: "build-form agent-form" }, prompt, el("div", { className: "agent-buttons" }, model.el, send, stop));
  if (!heading) root.append(head);
  root.append(intro, el("div", { className: "agent-top" }, fresh), log, waiting, form);

  // running: the turn shown, {key, controller, ...} when this pane asked
  // it, {key, following} when it follows one; store: the shown Agent's
  // chat.
  const s = { key: "", name: "", chat: [], running: null, writing: null, store: null };
  const chat = chatLog(log, s, entryNode);
  const add = (role, text) => chat.addEntry({ role, text });
  const which = (key) => ({ kind: "agent", id: key });

  function texts() {
    const space = s.key && s.key !== "_all";
    head.textContent = space ? t("agent_space_h", { name: s.name || s.key }) : t("view_agent");
    intro.textContent = space ? t("agent_space_intro", { name: s.name || s.key }) : t("agent_intro");
    send.textContent = t("agent_send");
    stop.textContent = t("agent_stop");
    fresh.textContent = t("agent_new");
    prompt.placeholder = t("agent_placeholder");
    waiting.textContent = t("agent_working");
  }

  function entryNode(e) {
    const li = el("li", { className: "build-entry", dataset: { role: e.role } });
    if (e.role === "steps") li.append(el("ul", {}, ...(e.steps || []).map((line) => el("li", {}, line))));
    else li.textContent = e.text || "";
    return li;
  }

  function setRunning(run) {
    s.running = run;
    showRunning(run, { send, stop, off: [fresh] });
    waiting.hidden = !(run && run.following);
  }

  // A reading that a turn of this pane, or a newer reading, overtook is
  // dropped: drawn, it would take the turn's lines away.
  async function loadChat() {
    const store = s.store;
    let got = null;
    try {
      got = await store.load(() => s.store === store && !s.running);
    } catch {
      // The chat as it is shown.
    }
    if (!got) return;
    s.chat = got;
    chat.render();
  }

  // While the Agent works on a turn without this pane's stream (`from`: the
  // pane's own, whose stream broke), the pane shows a waiting mark, looks
  // again every AGENT_POLL_MS, then shows the chat anew: the program wrote
  // the turn into it before it ended.
  async function follow(key, from = null) {
    const run = await followRun(s, { going: () => runGoing(which(key)), setRunning, here: () => s.key === key, extra: { key }, every: AGENT_POLL_MS, from });
    if (!run) return;
    if (run.stopAsked) await run.stopAsked;
    setRunning(null);
    await loadChat();
    if (run.stopped) addTurnNote(s.chat, chat.addEntry, t("agent_stopped"));
  }

  // `known`: the space as the caller has it, so that the pane is headed
  // with its name at once, not with its id until the reading below.
  async function open(key, known = null) {
    const run = s.running;
    if (run && run.key !== key) {
      // Another Agent's turn: it goes on in the program, and this pane
      // shows the Agent asked for.
      setRunning(null);
      if (run.controller) run.controller.abort();
    }
    if (s.key !== key) {
      s.name = known ? spaceName(known, key === "mine" ? t("space_home") : "") : "";
      s.store = chatStore((more) => postJSON("/api/apps/chat", { id: "agent:" + key, ...more }));
      s.chat = [];
      chat.render();
    }
    s.key = key;
    texts();
    if (key !== "_all") {
      const name = await nameOfSpace(t, key);
      if (s.key !== key) return;
      s.name = name;
      texts();
    }
    // Its own turn still streams here.
    if (s.running) return;
    await loadChat();
    if (s.key === key) follow(key);
  }

  // `taken()` runs once the program took the ask.
  async function turn(text, taken) {
    if (s.running || !s.store) return;
    const key = s.key;
    const store = s.store;
    let empty = s.chat.length === 0;
    const chosen = model.value();
    store.outdate();
    const asked = { role: "user", text };
    chat.addEntry(asked);
    const run = askedRun({ key });
    setRunning(run);
    // A new conversation only when the Agent's chat holds nothing as kept:
    // another tab's turns since this pane read it are this conversation too.
    if (empty) {
      try {
        empty = (await store.peek()).length === 0;
      } catch {
        // As the pane shows it.
      }
    }
    const body = agentAsk(key, text, empty, chosen);
    await streamTurn("/api/apps/agent", body, run, s, chat, { taken, compacted: t("agent_compacted"), failedWords: t("agent_failed") });
    // A broken stream (the connection lost): the turn goes on in the
    // program, followed until it ends.
    if (run.broken) {
      const got = await afterDrop(run, s, {
        list: log, entryClass: "build-entry", going: () => runGoing(which(key)), store: s.store,
        ask: asked, words: text, box: prompt, render: chat.render, gone: () => s.key !== key || s.running !== run,
      });
      if (got === "sent") await follow(key, run);
      else if (s.running === run) setRunning(null);
      return;
    }
    if (run.stopAsked) await run.stopAsked;
    // The pane went on to another Agent meanwhile.
    if (s.running !== run) return;
    setRunning(null);
    if (run.refused) return;
    if (run.stopped) addTurnNote(s.chat, chat.addEntry, t("agent_stopped"));
    // The chat as the program wrote it, with any other tab's turns.
    else await loadChat();
  }

  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const text = prompt.value.trim();
    if (!text || s.running) return;
    // The words leave the box once the turn is taken; a refused send
    // keeps them there to send again.
    turn(text, () => {
      if (prompt.value.trim() === text) prompt.value = "";
    });
  });
  prompt.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && !ev.shiftKey) {
      ev.preventDefault();
      form.requestSubmit();
    }
  });
  stop.addEventListener("click", () => {
    const run = s.running;
    if (!run) return;
    stop.disabled = true;
    stopRun(run, which(run.key));
  });
  fresh.addEventListener("click", async () => {
    if (s.running) return;
    try {
      await deskCall("chat", { id: "agent:" + s.key, op: "new" });
    } catch (err) {
      add("bad", String((err && err.message) || err));
      return;
    }
    s.store.outdate();
    s.chat = [];
    chat.render();
  });

  return {
    open,
    // Leaving the pane stops following; a running turn goes on.
    hidden() {
      if (s.running && s.running.following) setRunning(null);
    },
    texts,
  };
}
