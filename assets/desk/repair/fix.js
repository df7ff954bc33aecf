// The Fix Tessary page: what the health check finds, the repair journal
// with Undo, Approve and Decline, and the conversation with Tessary's AI
// (one streamed ask at a time, NDJSON). ✦ on the desk's other pages opens
// it with that page named in the ask. Also the app trouble line above a
// shown app made on this computer, asked for every 20 s.
import { addTurnNote, afterDrop, askedRun, chatLog, chatStore, followRun, readLeftLog, runGoing, showRunning, stopRun, streamTurn } from "../lib/chat_log.js";
import { el } from "../lib/dom.js";
import { followAct, startAct } from "../lib/keyed_acts.js";
import { deskCall, postJSON } from "../lib/op.js";
import { MAX_FILES, MAX_FILE_BYTES, readAsBase64 } from "../apps/build.js";
import {
  FIX_CHAT, FIX_SAVE_MS, TROUBLE_EVERY_MS, changeState, changesJournal, changesShown, fixAsk, fixChatToSave,
  troubleAsk, troubleShown,
} from "./fix_model.js";
import { modelChoice } from "../lib/model_choice.js";
import { addWords, attachPictures, phoneButton, register as registerPhoneBox } from "../lib/phoneinput.js";

// The desk's views that have a ✦, and the page each names in the ask.
export const STAR_PAGES = {
  services: "services", documents: "docs", gallery: "gallery", components: "components", teams: "teams",
  computer: "settings", ai: "settings", log: "settings", phone: "phone",
};

// desk: {t, root, go(hash), reload() (apps and preferences), build(appID, prompt), appOwn(appID)}.
export function installFix(desk) {
  const { t, root } = desk;
  const about = el("p", { className: "fix-about" });
  const findingsH = el("h2", {});
  const findings = el("ul", { className: "fix-findings" });
  const changesH = el("h2", {});
  const changes = el("ul", { className: "fix-changes" });
  const side = el("div", { className: "fix-side" }, findingsH, findings, changesH, changes);
  const from = el("p", { className: "fix-from", hidden: true });
  const log = el("ol", { className: "build-log fix-log", "aria-live": "polite" });
  const prompt = el("textarea", { className: "fix-prompt", rows: 3 });
  const send = el("button", { type: "submit", className: "fix-send primary" });
  const stop = el("button", { type: "button", className: "fix-stop", hidden: true });
  const fresh = el("button", { type: "button", className: "build-tool fix-new" });
  const attachBtn = el("button", { type: "button", className: "build-tool fix-attach" }, "📎");
  const fileInput = el("input", { type: "file", multiple: true, hidden: true, className: "fix-files-input" });
  const files = el("ul", { className: "fix-files", hidden: true });
  const phone = phoneButton("fix-phone");
  const model = modelChoice();
  const form = el("form", { className: "build-form fix-form" }, prompt, files,
    el("div", { className: "fix-buttons" }, model.el, attachBtn, phone, fileInput, send, stop));
  const chat = el("div", { className: "fix-chat" }, el("div", { className: "fix-top" }, from, fresh), log, form);
  const heading = el("h2", { className: "fix-h" });
  const block = el("div", { className: "fix", id: "fix" }, heading, about, el("div", { className: "fix-grid" }, chat, side));
  const title = root.querySelector("h1");
  if (title) title.after(block);
  else root.prepend(block);

  const s = { page: "fix", chat: [], running: null, writing: null, saveTimer: 0, attached: [] };

  function renderFiles() {
    files.replaceChildren(...s.attached.map((f, i) => {
      const x = el("button", { type: "button", className: "fix-unattach" }, "×");
      x.addEventListener("click", () => {
        s.attached.splice(i, 1);
        renderFiles();
      });
      return el("li", { className: "fix-file" }, f.name, x);
    }));
    files.hidden = s.attached.length === 0;
  }
  async function attach(list) {
    for (const file of list) {
      if (s.attached.length >= MAX_FILES) {
        add("bad", t("build_too_many", { n: MAX_FILES }));
        break;
      }
      if (file.size > MAX_FILE_BYTES) {
        add("bad", t("build_too_large", { name: file.name }));
        continue;
      }
      try {
        s.attached.push({ name: file.name, mime: file.type || "text/plain", data: await readAsBase64(file) });
      } catch {
        add("bad", t("build_unreadable", { name: file.name }));
      }
    }
    renderFiles();
  }
  registerPhoneBox({
    key: "fix",
    ask: prompt,
    button: phone,
    addText: (words) => addWords(prompt, words),
    addPictures: (pictures) => {
      if (!attachPictures(s.attached, pictures, MAX_FILES)) add("bad", t("build_too_many", { n: MAX_FILES }));
      renderFiles();
    },
  });
  attachBtn.addEventListener("click", () => fileInput.click());
  fileInput.addEventListener("change", () => {
    attach([...fileInput.files]).finally(() => (fileInput.value = ""));
  });

  function texts() {
    heading.textContent = t("fix_h");
    about.textContent = t("fix_about");
    findingsH.textContent = t("fix_findings_h");
    changesH.textContent = t("fix_changes_h");
    send.textContent = t("fix_send");
    stop.textContent = t("fix_stop");
    fresh.textContent = t("fix_new");
    prompt.placeholder = t("fix_placeholder");
    attachBtn.title = t("fix_attach");
    attachBtn.setAttribute("aria-label", t("fix_attach"));
    from.textContent = t("fix_from_page", { page: s.page });
    from.hidden = s.page === "fix";
  }

  // ---- the chat ----

  function entryNode(e) {
    const li = el("li", { className: "build-entry", dataset: { role: e.role } });
    if (e.role === "steps") li.append(el("ul", {}, ...(e.steps || []).map((line) => el("li", {}, line))));
    else li.textContent = e.text || "";
    return li;
  }
  // Each change of the chat is saved a moment later.
  function saveSoon() {
    clearTimeout(s.saveTimer);
    s.saveTimer = setTimeout(save, FIX_SAVE_MS);
  }
  const chatView = chatLog(log, s, entryNode, undefined, { changed: saveSoon });
  const store = chatStore((more) => postJSON("/api/apps/chat", { id: FIX_CHAT, ...more }), fixChatToSave);
  async function save() {
    clearTimeout(s.saveTimer);
    s.saveTimer = 0;
    try {
      const saved = await store.save(s.chat);
      // Another page's words came in meanwhile: shown with these (a turn's
      // stream draws into the log it has, so at its end).
      if (saved.entries) {
        s.chat = saved.entries;
        if (s.running) s.redraw = true;
        else chatView.render();
      }
    } catch {
      // The next change saves again.
    }
  }
  const add = (role, text) => chatView.addEntry({ role, text });
  async function loadChat() {
    let got = null;
    try {
      got = await store.load(() => !s.running);
    } catch {
      // The chat as it is shown.
    }
    // A reading that a turn or a newer reading overtook is dropped.
    if (!got) return;
    s.chat = got;
    chatView.render();
  }

  // ---- findings and changes ----

  function findingNode(f) {
    const li = el("li", { className: "fix-finding", dataset: { kind: f.kind || "" } },
      el("div", { className: "fix-finding-title" }, f.title || ""));
    if (f.detail) li.append(el("div", { className: "fix-finding-detail" }, f.detail));
    const buttons = el("div", { className: "fix-finding-buttons" });
    const askBtn = el("button", { type: "button", className: "build-tool fix-ask-about" }, t("fix_ask_about"));
    askBtn.addEventListener("click", () => {
      if (s.running) return;
      turn(f.title + (f.detail ? ": " + f.detail : ""));
    });
    buttons.append(askBtn);
    if (f.kind === "app_errors" && f.target && desk.appOwn(f.target)) {
      const build = el("button", { type: "button", className: "build-tool fix-in-build" }, t("fix_in_build"));
      build.addEventListener("click", async () => {
        try {
          const trouble = await deskCall("app_trouble", { id: f.target });
          desk.build(f.target, troubleAsk(t, trouble));
        } catch (err) {
          add("bad", String((err && err.message) || err));
        }
      });
      buttons.append(build);
    }
    li.append(buttons);
    return li;
  }
  async function loadFindings() {
    try {
      const a = await deskCall("doctor_health", {});
      const list = Array.isArray(a.findings) ? a.findings : [];
      findings.replaceChildren(...(list.length ? list.map(findingNode) : [el("li", { className: "fix-none" }, t("fix_none"))]));
    } catch (err) {
      findings.replaceChildren(el("li", { className: "fix-none" }, String((err && err.message) || err)));
    }
  }

  // An Approve, Decline or Undo of a change is kept by the change and the
  // state it was pressed in: a row drawn again while it runs (the changes
  // read anew) follows it instead of offering it again. A failed one may be
  // pressed again; one that ended shows in the changes read after it.
  const changeKey = (c, state) => "fix-change:" + c.id + "/" + state;
  const changeView = (buttons) => {
    const off = (on) => buttons.forEach((b) => (b.disabled = on));
    return { busy: () => off(true), done() {}, failed: () => off(false) };
  };
  function act(key, view, op, body) {
    return startAct(key, view, async () => {
      try {
        await deskCall(op, body);
      } catch (err) {
        add("bad", String((err && err.message) || err));
        throw err;
      } finally {
        desk.reload();
        await Promise.all([loadChanges(), loadFindings()]);
      }
    });
  }
  function changeNode(c) {
    const state = changeState(c);
    const when = new Date(c.at || 0).toLocaleString();
    const li = el("li", { className: "fix-change", dataset: { state, id: c.id } },
      el("span", { className: "fix-change-id" }, c.id),
      el("span", { className: "fix-change-when" }, when),
      el("span", { className: "fix-change-title" }, c.title || ""));
    if (state !== "done") li.append(el("span", { className: "fix-change-state" }, t("fix_state_" + state)));
    const buttons = [];
    const key = changeKey(c, state);
    const view = changeView(buttons);
    if (state === "waiting") {
      const yes = el("button", { type: "button", className: "build-tool fix-approve" }, t("fix_approve"));
      const no = el("button", { type: "button", className: "build-tool fix-decline" }, t("fix_decline"));
      yes.addEventListener("click", () => act(key, view, "doctor_approve", { id: c.id, yes: true }));
      no.addEventListener("click", () => act(key, view, "doctor_approve", { id: c.id, yes: false }));
      buttons.push(yes, no);
    } else if (state === "done") {
      const undo = el("button", { type: "button", className: "build-tool fix-undo" }, t("fix_undo"));
      undo.addEventListener("click", () => act(key, view, "doctor_undo", { id: c.id }));
      buttons.push(undo);
    }
    li.append(...buttons);
    // Ended already, drawn from a reading older than its end: left off
    // until the changes read after it are drawn.
    const followed = buttons.length ? followAct(key, view) : null;
    if (followed && followed !== "going") view.busy();
    return li;
  }

  async function loadChanges() {
    try {
      const a = await deskCall("doctor_changes", {});
      const list = changesShown(a.changes);
      changes.replaceChildren(...(list.length ? list.map(changeNode) : [el("li", { className: "fix-none" }, t("fix_no_changes"))]));
    } catch (err) {
      changes.replaceChildren(el("li", { className: "fix-none" }, String((err && err.message) || err)));
    }
  }

  // ---- one ask ----

  function setRunning(run) {
    s.running = run;
    showRunning(run, { send, stop, off: [fresh] });
    if (!run && s.redraw) {
      s.redraw = false;
      chatView.render();
    }
  }

  const going = () => runGoing({ kind: "chat", id: FIX_CHAT });

  // An ask that still runs (the page was reloaded, or another tab asked, or
  // this page's stream broke: `from`): shown running until the program says
  // it ended, then the chat it left.
  async function follow(from = null) {
    const waiting = el("li", { className: "build-entry fix-following", dataset: { role: "note" } }, t("cp_still_running"));
    const run = await followRun(s, {
      going,
      setRunning,
      begin: () => log.append(waiting),
      from,
    });
    if (!run) return;
    if (run.stopAsked) await run.stopAsked;
    waiting.remove();
    setRunning(null);
    if (run.stopped) {
      addTurnNote(s.chat, chatView.addEntry, t("fix_stopped"));
      await save();
    } else await readLeftLog(s, loadChat);
    loadChanges();
    loadFindings();
  }

  // `taken()` runs once the program took the ask.
  async function turn(text, taken = () => {}) {
    if (s.running) return;
    const attached = s.attached;
    const body = fixAsk(text, s.page, s.chat.length === 0, model.value(), attached);
    const names = attached.map((f) => f.name);
    const asked = { role: "user", text: names.length ? text + "\n\n📎 " + names.join(", ") : text };
    chatView.addEntry(asked);
    const run = askedRun();
    setRunning(run);
    // The ask is kept before it is sent; what the program goes on with
    // after the page went away it adds after it.
    await save();
    await streamTurn("/api/apps/doctor", body, run, s, chatView, {
      taken: () => {
        taken();
        if (s.attached === attached) {
          s.attached = [];
          renderFiles();
        }
      },
      take: (ev) => {
        if (changesJournal(ev)) loadChanges();
        return false;
      },
      compacted: t("fix_compacted"),
      failedWords: t("fix_failed"),
    });
    if (run.broken) {
      // The connection lost: the program keeps the ask's words in the chat;
      // this page follows the ask and reads them there.
      const got = await afterDrop(run, s, { list: log, entryClass: "build-entry", going, store, ask: asked, words: text, box: prompt, render: chatView.render });
      if (got === "sent") return follow(run);
      setRunning(null);
      await save();
    } else {
      if (run.stopAsked) await run.stopAsked;
      setRunning(null);
      if (run.stopped) addTurnNote(s.chat, chatView.addEntry, t("fix_stopped"));
      await save();
    }
    loadChanges();
    loadFindings();
  }

  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    const text = prompt.value.trim();
    if (!text || s.running) return;
    // The words leave the box once the ask is taken; a refused ask keeps
    // them there to send again.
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
    stop.disabled = true;
    stopRun(s.running, { kind: "chat", id: FIX_CHAT });
  });
  fresh.addEventListener("click", async () => {
    if (s.running) return;
    await save();
    try {
      await deskCall("chat", { id: FIX_CHAT, op: "new" });
    } catch (err) {
      add("bad", String((err && err.message) || err));
      return;
    }
    s.chat = [];
    chatView.render();
  });

  // ✦ on the other views.
  for (const [view, page] of Object.entries(STAR_PAGES)) {
    const h = document.querySelector(`main > .view[data-view="${view}"] h1`);
    if (!h) continue;
    const star = el("button", { type: "button", className: "fix-star", dataset: { page } }, "✦");
    star.addEventListener("click", () => desk.go("#repair/" + page));
    // Beside the heading, not in it: the language switch rewrites its text.
    if (h.parentElement.classList.contains("view-head")) h.parentElement.append(star);
    else {
      const head = el("div", { className: "view-head" });
      h.replaceWith(head);
      head.append(h, star);
    }
  }

  return {
    async open(page) {
      s.page = page || "fix";
      texts();
      for (const star of document.querySelectorAll(".fix-star")) star.title = t("fix_star");
      if (!s.running) {
        // A change not saved yet goes first, or the read would drop it.
        if (s.saveTimer) await save();
        await loadChat();
        follow();
      }
      await Promise.all([loadFindings(), loadChanges()]);
    },
    texts,
  };
}

// The app trouble line: shown above an app made on this computer while it
// logged errors lately, until the person dismisses that last error.
// desk: {t, line (the element), build(appID, prompt)}.
export function installAppTrouble(desk) {
  const { t, line } = desk;
  const words = el("span", { className: "trouble-words" });
  const fix = el("button", { type: "button", className: "build-tool trouble-fix" });
  const dismiss = el("button", { type: "button", className: "build-tool trouble-dismiss" });
  line.replaceChildren(el("span", { className: "trouble-mark" }, "⚠"), words, fix, dismiss);
  const s = { id: "", timer: 0, trouble: null };
  const key = (id) => "tessary:trouble:" + id;

  async function look() {
    const id = s.id;
    if (!id) return;
    let trouble = null;
    try {
      ({ answer: trouble } = await postJSON("/api/apps/app_trouble", { id }));
    } catch {
      trouble = null;
    }
    if (id !== s.id) return;
    s.trouble = trouble;
    const shown = troubleShown(trouble, localStorage.getItem(key(id)));
    line.hidden = !shown;
    if (shown) {
      words.textContent = trouble.count === 1 ? t("fix_trouble_one") : t("fix_trouble", { n: trouble.count });
      fix.textContent = t("fix_trouble_fix");
      dismiss.textContent = t("fix_trouble_dismiss");
    }
  }
  fix.addEventListener("click", () => {
    if (s.trouble) desk.build(s.id, troubleAsk(t, s.trouble));
  });
  dismiss.addEventListener("click", () => {
    if (s.trouble) localStorage.setItem(key(s.id), s.trouble.last);
    line.hidden = true;
  });

  return {
    // The app now shown (null for none); only an app made here is watched.
    shown(app) {
      const id = app && app.source === "desk" ? app.id : "";
      if (id === s.id) return;
      clearInterval(s.timer);
      s.id = id;
      s.trouble = null;
      line.hidden = true;
      if (!id) return;
      look();
      s.timer = setInterval(look, TROUBLE_EVERY_MS);
    },
  };
}
