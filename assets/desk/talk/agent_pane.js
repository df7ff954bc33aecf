// The Agent pane: a conversation with the person's own coding agent for the
// whole computer ("_all") or one space. The chat lives on the program
// (chat "agent:<key>"); a send streams one turn as NDJSON; Stop asks the
// program to end the turn and then drops the stream; leaving only stops
// following, and the turn goes on in the program.

import { el } from "../lib/dom.js";
import { deskCall, postJSON } from "../lib/op.js";
import { eventEntry, readEvents, refusalMessage } from "../lib/chat_log.js";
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

  // reads: the number of the newest reading of the chat; a turn counts as
  // one, since what it draws is newer than any reading asked before it.
  const s = { key: "", name: "", entries: [], running: null, polling: 0, reads: 0 };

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

  function render() {
    log.replaceChildren(...s.entries.map(entryNode));
    log.scrollTop = log.scrollHeight;
  }

  function add(role, text) {
    s.entries.push({ role, text });
    render();
  }

  // A reading that comes back after a turn began, or after a newer reading,
  // is dropped: drawn, it would take the turn's lines away.
  async function loadChat() {
    const mine = ++s.reads;
    let entries = [];
    try {
      const a = await deskCall("chat", { id: "agent:" + s.key });
      if (Array.isArray(a.log)) entries = a.log;
    } catch {
      // No chat to show: the pane starts empty.
    }
    if (mine !== s.reads) return;
    s.entries = entries;
    render();
  }

  async function stillRunning() {
    const { answer } = await postJSON("/api/apps/build_state", { kind: "agent", id: s.key });
    return Boolean(answer && answer.running === true);
  }

  // While the Agent works on a turn that this pane did not start, the pane
  // shows a waiting mark and looks again, then shows the chat anew.
  async function follow() {
    const mine = ++s.polling;
    for (;;) {
      let running = false;
      try {
        running = await stillRunning();
      } catch {
        running = false;
      }
      if (mine !== s.polling || s.running) return;
      waiting.hidden = !running;
      if (!running) break;
      await new Promise((resolve) => setTimeout(resolve, AGENT_POLL_MS));
    }
    await loadChat();
  }

  // `known`: the space as the caller has it, so that the pane is headed
  // with its name at once, not with its id until the reading below.
  async function open(key, known = null) {
    if (s.key !== key) s.name = known ? spaceName(known, key === "mine" ? t("space_home") : "") : "";
    const wasRunning = s.key === key && s.running;
    s.key = key;
    texts();
    if (key !== "_all") {
      const name = await nameOfSpace(t, key);
      if (s.key !== key) return;
      s.name = name;
      texts();
    }
    if (wasRunning) return;
    await loadChat();
    follow();
  }

  async function turn(text) {
    const run = { key: s.key, controller: new AbortController(), stopped: false };
    // Settles once the program has answered (or refused): a Stop before
    // that waits for it, so the turn it stops is registered.
    let answered;
    run.answered = new Promise((resolve) => (answered = resolve));
    s.running = run;
    s.polling++;
    stop.hidden = false;
    send.disabled = true;
    const body = agentAsk(s.key, text, s.entries.length === 0, model.value());
    s.reads++;
    s.entries.push({ role: "user", text });
    render();
    let current = null;
    let steps = null;
    const answer = (textNow) => {
      steps = null;
      if (!current) {
        current = { role: "ai", text: "" };
        s.entries.push(current);
      }
      current.text = textNow;
      render();
    };
    try {
      const r = await fetch("/api/apps/agent", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(body),
        signal: run.controller.signal,
      });
      answered();
      const type = r.headers.get("content-type") || "";
      if (r.status !== 200 || !type.includes("ndjson") || !r.body) {
        add("bad", await refusalMessage(r));
        return;
      }
      if (r.headers.get("x-compacted") === "1") add("note", t("agent_compacted"));
      const take = (events) => {
        for (const ev of events) {
          const e = eventEntry(ev);
          if (!e) continue;
          if (e.role === "delta") answer((current ? current.text : "") + e.text);
          else if (e.role === "ai") {
            answer(e.text);
            current = null;
          } else if (e.role === "step") {
            current = null;
            if (!steps) {
              steps = { role: "steps", steps: [] };
              s.entries.push(steps);
            }
            steps.steps.push(e.line);
            render();
          } else if (e.role === "bad" && !run.stopped) {
            current = null;
            steps = null;
            add("bad", e.text || t("agent_failed"));
          }
        }
      };
      await readEvents(r, take);
    } catch (err) {
      if (!(err && err.name === "AbortError")) add("bad", String((err && err.message) || err));
    } finally {
      answered();
      if (run.stopped) add("note", t("agent_stopped"));
      if (s.running === run) s.running = null;
      stop.hidden = true;
      send.disabled = false;
    }
  }

  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const text = prompt.value.trim();
    if (!text || s.running) return;
    prompt.value = "";
    turn(text);
  });
  prompt.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && !ev.shiftKey) {
      ev.preventDefault();
      form.requestSubmit();
    }
  });
  stop.addEventListener("click", async () => {
    const run = s.running;
    if (!run) return;
    run.stopped = true;
    await run.answered;
    try {
      await postJSON("/api/apps/build_stop", { kind: "agent", id: run.key });
    } finally {
      run.controller.abort();
    }
  });
  fresh.addEventListener("click", async () => {
    if (s.running) return;
    try {
      await deskCall("chat", { id: "agent:" + s.key, op: "new" });
    } catch (err) {
      add("bad", String((err && err.message) || err));
      return;
    }
    s.reads++;
    s.entries = [];
    render();
  });

  return {
    open,
    // Leaving the pane stops following; a running turn goes on.
    hidden() {
      s.polling++;
    },
    texts,
  };
}
