// The code chat of a space: the person asks Claude Code in the space's code
// folder and watches the answer stream in. The Code panel and the chat
// beside a code-map part both mount it; they share the space's one log.
// The stream rules are chat_log.js's; the run is stopped and followed with
// kind "code".
import { addTurnNote, afterDrop, askedRun, chatLog, chatStore, followRun, readLeftLog, runGoing, showRunning, stopRun, streamTurn } from "../lib/chat_log.js";
import { el } from "../lib/dom.js";
import { ce, closeDlg, dlgButton, spaceDlg } from "../lib/desk_dialog.js";
import { deskCall, postJSON } from "../lib/op.js";
import { modelChoice } from "../lib/model_choice.js";
import { answerPlaces, keepNewest } from "./code_panel_model.js";

const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

// An answer's text with the file:line places it names as buttons.
export function answerView(words, onPlace) {
  const s = text(words);
  const out = document.createDocumentFragment();
  let last = 0;
  for (const p of answerPlaces(s)) {
    if (p.at > last) out.append(s.slice(last, p.at));
    const b = el("button", { type: "button", className: "cc-place", dataset: { file: p.file, line: String(p.line) } }, s.slice(p.at, p.end));
    b.addEventListener("click", () => onPlace(p.file, p.line));
    out.append(b);
    last = p.end;
  }
  if (last < s.length) out.append(s.slice(last));
  return out;
}

// Whether Claude Code is missing on this computer, from the program's agent
// listing; false when the listing cannot be read (the ask then tells).
async function claudeMissing() {
  try {
    const agents = (await deskCall("shell", { fn: "Agents" })).value;
    const claude = list(agents).find((a) => a && a.id === "claude");
    return Boolean(claude) && claude.found === false;
  } catch {
    return false;
  }
}

// opts: {t, toast, space, keep, machine? (the code folder's; asked when not
// given), focus?, focusName?, placeholder, onTurnEnd?(), onPlace?(file, line)}. Gives {el, send(words), refresh(), note(words),
// destroy()}.
export function mountCodeChat(opts) {
  const { t } = opts;
  // The store drops a reading that one of the page's own writes overtook.
  const s = { chat: [], running: null, writing: null, gone: false, loaded: false, noClaude: false };
  const store = chatStore((more) => postJSON("/api/apps/project", { op: "chat", space: opts.space, ...more }), (entries) => keepNewest(entries, opts.keep));
  const log = el("ol", { className: "cc-log", "aria-live": "polite" });
  const { render, addEntry, addDelta, addAnswer } = chatLog(log, s, entryView);
  const prompt = el("textarea", { className: "cc-prompt", rows: 3, placeholder: opts.placeholder || t("cp_chat_ph") });
  const send = el("button", { type: "submit", className: "primary cc-send" }, t("build_send"));
  const stop = el("button", { type: "button", className: "cc-stop", hidden: true }, t("sbuild_stop"));
  const fresh = el("button", { type: "button", className: "cc-new" }, t("sbuild_new"));
  const earlier = el("button", { type: "button", className: "cc-earlier" }, t("cp_earlier"));
  const model = modelChoice({ code: true });
  const form = el("form", { className: "cc-form" }, prompt, el("div", { className: "cc-row" }, model.el, el("span", { className: "cc-gap" }), stop, send));
  const goAI = el("button", { type: "button", className: "cc-no-claude-go" }, t("cp_no_claude_go"));
  const noClaude = el("div", { className: "cc-no-claude", role: "status", hidden: true }, el("p", {}, t("cp_no_claude")), goAI);
  const root = el("div", { className: "cc" }, el("div", { className: "cc-head" }, fresh, earlier), log, noClaude, form);

  // ---------- the log ----------

  function entryView(e) {
    const item = el("li", { className: "cc-entry", dataset: { role: text(e.role) } });
    if (e.role === "ai") item.append(answerView(e.text, (file, line) => opts.onPlace && opts.onPlace(file, line)));
    else if (e.role === "step") item.textContent = "· " + text(e.line);
    else if (e.role === "steps") item.textContent = list(e.steps).map((x) => "· " + text(x)).join("\n");
    else item.textContent = text(e.text);
    return item;
  }

  const add = (role, words) => addEntry({ role, text: words });

  // A log changed meanwhile comes back with this page's entries added: the
  // page then shows it.
  async function save() {
    let saved;
    try {
      saved = await store.save(s.chat);
    } catch {
      saved = { ok: false };
    }
    if (!saved.ok) return opts.toast(t("build_chat_unsaved"));
    if (saved.entries && !s.gone) {
      s.chat = saved.entries;
      if (!s.running) render();
    }
  }

  async function load() {
    try {
      const got = await store.load(() => !s.gone && !s.running);
      if (!got) return;
      s.chat = got;
    } catch {
      // An empty conversation.
    }
    s.loaded = true;
    render();
  }

  const going = () => runGoing({ kind: "code", id: opts.space });

  // A run of this space still goes on (the page opened meanwhile, or this
  // page's stream broke: `from`): show it, and the answer it left once it
  // is done.
  async function follow(from = null) {
    const waiting = el("li", { className: "cc-entry cc-following", dataset: { role: "note" } }, t("cp_still_running"));
    const run = await followRun(s, {
      going,
      setRunning,
      begin: () => log.append(waiting),
      gone: () => s.gone,
      from,
    });
    if (!run) return;
    setRunning(null);
    waiting.remove();
    // A look may find the run ended before the stop's answer is in.
    if (run.stopAsked) await run.stopAsked;
    if (run.stopped) {
      addTurnNote(s.chat, addEntry, t("cp_stopped"));
      await save();
    } else await readLeftLog(s, load, { gone: () => s.gone });
    if (opts.onTurnEnd) opts.onTurnEnd();
  }

  // ---------- a turn ----------

  function setRunning(run) {
    s.running = run;
    showRunning(run, { send, stop, off: [fresh, earlier] });
    if (s.noClaude) send.disabled = true;
  }

  // ---------- without Claude Code ----------

  // The chat runs Claude Code whichever agent the person chose: on a folder
  // of this computer without it, the chat says so before any ask, with Send
  // off and where to install it. (Another machine's is looked for there.)
  async function machine() {
    if (typeof opts.machine === "string") return opts.machine;
    try {
      const got = await deskCall("project", { op: "get", space: opts.space });
      return got.project ? text(got.project.machine) : null;
    } catch {
      return null;
    }
  }

  let place = null;
  let looking = null;
  const lookForClaude = () => (looking = lookHere());
  async function lookHere() {
    if (place === null) place = await machine();
    const missing = place === "" && (await claudeMissing());
    if (s.gone) return;
    s.noClaude = missing;
    noClaude.hidden = !missing;
    if (!s.running) send.disabled = missing;
  }

  goAI.addEventListener("click", () => {
    location.hash = "ai";
  });
  // Back from installing it: look again.
  const lookAgain = () => {
    if (s.noClaude && !s.gone && root.isConnected) lookForClaude();
  };
  window.addEventListener("hashchange", lookAgain);
  window.addEventListener("focus", lookAgain);

  // Whether the ask was taken; a refused one is in the log with its refusal.
  async function ask(words, taken = () => {}) {
    if (s.running || !words || s.noClaude) return false;
    // An ask pressed before the look ended waits for it.
    await looking;
    if (!s.loaded) await load();
    if (s.running || s.noClaude) return false;
    const body = { space: opts.space, prompt: words, fresh: s.chat.length === 0 };
    if (model.value() !== "") body.model = model.value();
    if (opts.focus) {
      body.focus = opts.focus;
      body.focus_name = opts.focusName || "";
    }
    const asked = { role: "user", text: words };
    addEntry(asked);
    // A stop pressed before the program answered the ask waits for that
    // answer, so that it stops the run the program begins for it.
    const run = askedRun();
    setRunning(run);
    // The ask is kept before it is sent: a page that goes away mid-turn
    // leaves it in the log, and the program adds the run after it.
    await save();
    // A new conversation only for a log that holds nothing before this ask,
    // as kept: the save brings in what another tab's turn added since this
    // page read it, which the agent's conversation carries.
    if (body.fresh) body.fresh = s.chat.every((e) => e === asked);
    await streamTurn("/api/apps/project_ask", body, run, s, { addEntry, addDelta, addAnswer }, { taken });
    // A broken stream (the connection lost): the program keeps the run's
    // words in the log; this page follows the run and reads them there.
    if (run.broken) {
      const got = await afterDrop(run, s, { list: log, entryClass: "cc-entry", going, store, ask: asked, words, box: prompt, render, gone: () => s.gone });
      if (got === "sent") {
        await follow(run);
        return true;
      }
      setRunning(null);
      if (got === "unsent") await save();
      return false;
    }
    if (run.stopAsked) await run.stopAsked;
    setRunning(null);
    if (run.refused) {
      await save();
      return false;
    }
    if (run.stopped) addTurnNote(s.chat, addEntry, t("cp_stopped"));
    render();
    await save();
    if (opts.onTurnEnd) opts.onTurnEnd();
    return Boolean(run.taken);
  }

  function stopTurn() {
    const run = s.running;
    if (!run || run.stopAsked) return;
    stop.disabled = true;
    // A followed run ends at the next look; an asked one as its stream is
    // dropped or ends.
    stopRun(run, { kind: "code", id: opts.space });
  }

  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const words = prompt.value.trim();
    if (!words) {
      prompt.focus();
      return;
    }
    // The words leave the box once the ask is taken; a refused ask keeps
    // them there to send again.
    ask(words, () => {
      if (prompt.value.trim() === words) prompt.value = "";
    });
  });
  prompt.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) form.requestSubmit();
  });
  stop.addEventListener("click", stopTurn);
  // A new chat starts with an empty log; the next ask then starts a new
  // conversation of the agent.
  fresh.addEventListener("click", async () => {
    if (s.running) return;
    s.chat = [];
    render();
    await save();
  });
  earlier.addEventListener("click", () => conversations());

  async function conversations() {
    const body = spaceDlg(t("cp_earlier_title"));
    body.append(ce("p", "note", t("cp_loading")));
    let got;
    try {
      got = await deskCall("project", { op: "sessions", space: opts.space });
    } catch (e) {
      body.replaceChildren(ce("p", "cc-error", e.message));
      return;
    }
    const rows = list(got.sessions);
    body.replaceChildren();
    if (!rows.length) body.append(ce("p", "note", t("cp_earlier_none")));
    const ul = ce("ul", "cc-sessions");
    // One conversation is continued at a time, so the log shown is that of
    // the one the program goes on with.
    const goes = [];
    const offAll = (off) => {
      for (const b of goes) b.disabled = off;
    };
    for (const c of rows) {
      const li = ce("li", "cc-session");
      const tags = [new Date((c.at || 0) * 1000).toLocaleString()];
      if (c.current) tags.push(t("cp_current"));
      if (c.tessary) tags.push(t("cp_from_tessary"));
      li.append(ce("p", "cc-first", c.first || "…"), ce("p", "note", tags.join(" · ")));
      const go = dlgButton(t("cp_continue"), async () => {
        if (go.disabled) return;
        offAll(true);
        try {
          const a = await deskCall("project", { op: "resume", space: opts.space, session: c.id });
          // The program wrote this log: a reading still on its way is
          // older, and the write after the next ask, refused as made on the
          // log from before, adds only what the page added since.
          store.outdate();
          s.chat = list(a.log);
          store.adopt(s.chat);
          render();
          closeDlg(body);
        } catch (e) {
          li.append(ce("p", "cc-error", e.message));
          offAll(false);
        }
      });
      goes.push(go);
      go.classList.add("cc-continue");
      li.append(go);
      ul.append(li);
    }
    body.append(ul);
  }

  load().then(follow);
  lookForClaude();

  return {
    el: root,
    send: (words) => ask(String(words || "").trim()),
    refresh: () => (s.running ? null : load()),
    // A note of the panel's on the last turn (what it changed) kept in the
    // log; once, also when other tabs showing the turn note it too.
    async note(words) {
      addTurnNote(s.chat, addEntry, words);
      await save();
    },
    busy: () => Boolean(s.running),
    destroy() {
      s.gone = true;
      window.removeEventListener("hashchange", lookAgain);
      window.removeEventListener("focus", lookAgain);
    },
  };
}
