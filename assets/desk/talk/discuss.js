// The Discuss panel of an app or a space: its threads (new, rename,
// delete), the conversation of the open thread streamed as the AI looks,
// the thread's documents (shown in the sandboxed viewer with raw HTML as
// text) and the lines of its long-job watches. A question carries its
// attached files and what the app's page shows; the pins an answer shows
// are drawn on the app by the Build panel's drawing. A turn that outlives
// the page is kept by the program in the thread's chat; a thread opened
// while its turn still runs is followed until it ends.
import { addTurnNote, afterDrop, askedRun, chatLog, chatStore, followRun, runGoing, showRunning, stamped, stopRun, streamTurn } from "../lib/chat_log.js";
import { el, morphChildren } from "../lib/dom.js";
import { followActAt, startActAt } from "../lib/keyed_acts.js";
import { deskCall, newestReading, postJSON, readAfterOverlap, unansweredMakes } from "../lib/op.js";
import { MAX_FILES, addAttachments, chatToSave, splitNext } from "../apps/build.js";
import { agoText, viewerSandbox } from "../docs/documents_model.js";
import { continueNote, continuePrompt, threadWatches, toClaim, watchLine, watchPollMs } from "./watch_lines.js";
import { watchesSeen } from "./watch_notes.js";
import { answerView } from "./research_cards.js";
import { addWords, attachPictures, phoneButton, register as registerPhoneBox } from "../lib/phoneinput.js";

const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

// How a thread's document is shown: Markdown for .md and .markdown, plain
// text otherwise; raw HTML always as text.
export function docView(path, content, theme) {
  const md = /\.(md|markdown)$/i.test(text(path));
  return { kind: md ? "md" : "text", text: text(content), path: text(path), theme, escapeHTML: true };
}

// A thread's name in the list.
export function threadName(thread, t) {
  return text(thread && thread.title).trim() || t("discuss_untitled");
}

// What the app's page shows is asked of its frame for this long at most.
export const SCREEN_WAIT_MS = 1500;

// The files the panel attaches, as the Build's.
const ACCEPT =
  "image/jpeg,image/png,image/webp,image/gif,text/plain,text/csv,text/markdown,text/tab-separated-values,application/json,application/pdf,.xlsx,.docx,.pptx";

// desk: {t, toast, ask(question) → Promise<bool>, prompt(question, value) →
// Promise<string|null>, theme(), locale(), frameOf(app id) → the app's frame on
// screen or null, origin(app id), handlers (the app message handlers),
// onApp (the Build panel's drawing on the app), onAppChats (its chats),
// research (the research view: projects() → Promise<Set of space ids>,
// nameOf(id), kept(id), open(id)) for the finding and track cards}.
export function installDiscuss(desk) {
  const { t } = desk;
  const panel = el("aside", { id: "discuss", className: "discuss", hidden: true });
  const title = el("h2", { className: "discuss-title" });
  const close = el("button", { type: "button", className: "discuss-close", title: t("discuss_close") }, "×");
  const threads = el("ul", { className: "discuss-threads" });
  const add = el("button", { type: "button", className: "discuss-new", title: t("discuss_new_hint") }, t("discuss_new"));
  const rename = el("button", { type: "button", className: "discuss-rename" }, t("discuss_rename"));
  const remove = el("button", { type: "button", className: "discuss-delete" }, t("discuss_delete"));
  const docsButton = el("button", { type: "button", className: "discuss-docs-button", hidden: true });
  const docs = el("ul", { className: "discuss-docs", hidden: true });
  const viewer = el("div", { className: "discuss-viewer", hidden: true });
  const log = el("ul", { className: "discuss-log" });
  const watches = el("ul", { className: "discuss-watches" });
  const prompt = el("textarea", { rows: 3, placeholder: t("discuss_ask") });
  const send = el("button", { type: "submit", className: "discuss-send" }, t("discuss_send"));
  const fileInput = el("input", { type: "file", multiple: true, hidden: true, accept: ACCEPT, className: "discuss-file" });
  const attachButton = el("label", { className: "discuss-attach", title: t("build_attach") }, fileInput, el("span", {}, "📎"));
  const files = el("ul", { className: "build-files discuss-files", hidden: true });
  const stop = el("button", { type: "button", className: "discuss-stop", hidden: true }, t("discuss_stop"));
  const phone = phoneButton("discuss-phone");
  const form = el("form", { className: "discuss-form" }, files, prompt, attachButton, phone, send, stop);
  panel.append(
    el("header", {}, title, close),
    el("div", { className: "discuss-bar" }, threads, add, rename, remove, docsButton),
    docs,
    viewer,
    log,
    watches,
    form,
  );
  document.body.append(panel);

  const s = { target: "", name: "", thread: "", threads: [], chat: [], docs: [], running: null, writing: null, shown: null, watchTimer: 0, watchesShown: { key: "", list: [] }, attached: [], projects: new Set(), store: null };
  // One thread's conversation as the program keeps it.
  const storeOf = (target, thread) => {
    const store = chatStore((more) => postJSON("/api/apps/chat", { id: target, kind: "discuss", thread, ...more }), chatToSave);
    return Object.assign(store, { target, thread });
  };
  const storeFor = (target, thread) => {
    if (!s.store || s.store.target !== target || s.store.thread !== thread) s.store = storeOf(target, thread);
    return s.store;
  };
  // Counts the person's picks of a thread (or of a new one): an opening
  // still reading the list leaves a pick made meanwhile as it is.
  let picks = 0;
  // A turn this page asked streams into the log shown and is written into
  // its thread as it ends: while it does, the panel stays on that thread,
  // which is not deleted. (A turn only followed ends at its next look.)
  const streaming = () => Boolean(s.running && !s.running.following);
  // Another thread shown: a turn only followed is no longer this panel's,
  // so its Stop and the Send it holds off go with it. Opened again, the
  // thread is followed anew.
  const leaveFollowed = () => {
    if (s.running && s.running.following) setRunning(null);
  };

  // ---------- attachments and the app's page ----------

  function renderFiles() {
    files.replaceChildren(
      ...s.attached.map((f, i) => {
        const x = el("button", { type: "button", onclick: () => {
          s.attached.splice(i, 1);
          renderFiles();
        } }, "×");
        x.setAttribute("aria-label", t("build_unattach", { name: f.name }));
        return el("li", { className: "build-file" }, "📎 " + f.name, x);
      }),
    );
    files.hidden = s.attached.length === 0;
  }

  async function attach(picked) {
    await addAttachments(desk, s.attached, picked);
    renderFiles();
  }

  fileInput.addEventListener("change", () => {
    attach([...fileInput.files]).finally(() => (fileInput.value = ""));
  });
  registerPhoneBox({
    key: "discuss",
    ask: prompt,
    name: () => s.name,
    button: phone,
    addText: (words) => addWords(prompt, words),
    addPictures: (pictures) => {
      if (!attachPictures(s.attached, pictures, MAX_FILES)) desk.toast(t("build_too_many", { n: MAX_FILES }));
      renderFiles();
    },
  });

  // What the app's page shows now, asked of its frame when the app is on
  // screen; null for a space, a closed app or a page that does not answer.
  let lookRid = 0;
  const looks = new Map();
  if (desk.handlers) {
    desk.handlers.set("look", (id, data) => {
      const wait = data && looks.get(data.rid);
      if (wait && wait.app === id) wait.done(data);
    });
  }

  function takeScreen(target) {
    const frame = !target.startsWith("space:") && desk.frameOf ? desk.frameOf(target) : null;
    if (!frame || !frame.contentWindow) return Promise.resolve(null);
    const rid = "discuss-" + ++lookRid;
    return new Promise((resolve) => {
      const done = (data) => {
        clearTimeout(timer);
        looks.delete(rid);
        if (!data) return resolve(null);
        const { rid: _, ...screen } = data;
        resolve(screen);
      };
      const timer = setTimeout(() => done(null), SCREEN_WAIT_MS);
      looks.set(rid, { app: target, done });
      frame.contentWindow.postMessage({ desk: "look", rid }, desk.origin(target));
    });
  }

  // ---------- threads ----------

  // Every reading of the list (a look, or the answer of a rename or a
  // delete) begins one: an answer that a later reading overtook is older
  // than what that one drew, or of another target, and is not drawn. Of
  // readings that overlapped the program may have answered the last begun
  // first, so the list is read once more after them.
  const threadsReading = newestReading();
  const threadCalls = readAfterOverlap((target) => {
    if (s.target === target) loadThreads();
  });
  const threadsCall = (target, more = {}) => threadCalls.run(target, () => deskCall("threads", { id: target, ...more }));

  // `more`: a rename or a delete, whose answer is the list. A refusal is
  // thrown.
  async function readThreads(target, more = {}) {
    const newest = threadsReading();
    const got = list((await threadsCall(target, more)).threads);
    if (newest() && s.target === target) s.threads = got;
  }

  async function loadThreads() {
    const target = s.target;
    const newest = threadsReading();
    let got = [];
    try {
      got = list((await threadsCall(target)).threads);
    } catch (e) {
      if (newest()) desk.toast(e.message);
    }
    if (!newest() || s.target !== target) return;
    s.threads = got;
    renderThreads();
  }

  function renderThreads() {
    morphChildren(threads,
      s.threads.map((th) => {
        const picked = () => {
          picks++;
          openThread(th.id);
        };
        const b = el("button", { type: "button", dataset: { thread: th.id }, disabled: streaming() && th.id !== s.thread, onclick: picked }, threadName(th, t));
        if (th.id === s.thread) b.setAttribute("aria-current", "true");
        return el("li", { dataset: { key: "thread:" + th.id } }, b);
      }),
    );
    rename.disabled = !s.thread;
    remove.disabled = !s.thread || streaming();
  }

  async function openThread(id) {
    if (streaming()) return;
    leaveFollowed();
    s.thread = id;
    s.chat = [];
    renderThreads();
    render();
    closeViewer();
    if (id) {
      const store = storeFor(s.target, id);
      try {
        const got = await store.load(() => s.thread === id && s.store === store);
        if (got) s.chat = got;
      } catch {
        // An empty conversation.
      }
    }
    render();
    await loadDocs();
    pollWatches();
    followIfRunning(s.target, id);
  }

  // A thread opened while its turn still runs (the page was reloaded or
  // left meanwhile), or whose turn's stream broke here (`from`, its run), is
  // followed until the turn ends; then its chat, which the program
  // completed, is read again.
  async function followIfRunning(target, thread, from = null) {
    const here = () => s.target === target && s.thread === thread;
    if (!thread) return;
    const run = await followRun(s, {
      going: () => runGoing({ kind: "discuss", id: target, thread }),
      setRunning,
      here,
      begin: () => addEntry({ role: "note", text: t("discuss_following") }),
      extra: { target, thread },
      from,
    });
    if (!run) return;
    setRunning(null);
    if (!here()) return;
    try {
      const got = await storeFor(target, thread).load(here);
      if (got) s.chat = got;
    } catch {
      // The chat as it was.
    }
    if (run.stopAsked) await run.stopAsked;
    if (run.stopped) addTurnNote(s.chat, (e) => s.chat.push(stamped(e)), t("build_stopped"));
    render();
    const lastAsk = s.chat.map((e) => e && e.role).lastIndexOf("user");
    drawOnApp(target, s.chat.slice(lastAsk + 1));
    await loadThreads();
    await loadDocs();
  }

  // The thread's conversation read again, and its turn followed while it
  // runs: one that another tab began.
  async function catchUp(target, thread) {
    const here = () => s.target === target && s.thread === thread && !s.running;
    try {
      const got = await storeFor(target, thread).load(here);
      if (got && here()) {
        s.chat = got;
        render();
      }
    } catch {
      // The chat as it was.
    }
    if (here()) await followIfRunning(target, thread);
  }

  // A thread made for an ask whose answer did not come: the ask sent again
  // carries its key, and the program makes the thread once.
  const newThreads = unansweredMakes();

  async function newThread(titleText = "") {
    const target = s.target;
    const key = newThreads.key([target, titleText]);
    const made = await deskCall("threads", { id: target, new: true, title: titleText, key });
    newThreads.answered(key);
    if (s.target === target) {
      s.thread = made.thread.id;
      await loadThreads();
    }
    return made.thread.id;
  }

  add.onclick = async () => {
    if (streaming()) return;
    leaveFollowed();
    picks++;
    s.thread = "";
    s.chat = [];
    renderThreads();
    render();
    await loadDocs();
    prompt.focus();
  };

  // A rename or a delete of the shown thread; its answer is the list. A
  // refusal or a lost answer reads the list again: the act may have landed,
  // or another tab deleted the thread. A thread no longer listed is not
  // left shown, so nothing of it is there to press again.
  // `target` and `thread`: the thread pressed on, which a dialog asked
  // about; the panel may have moved on meanwhile (an opening read its list).
  async function threadAct(target, thread, more) {
    try {
      await readThreads(target, { thread, ...more });
    } catch (e) {
      desk.toast(e.message);
      try {
        await readThreads(target);
      } catch {
        // Not known: the list stays as it was.
      }
    }
    if (s.target !== target) return;
    if (s.thread === thread && thread && !s.threads.some((x) => x.id === thread)) {
      await openThread(s.threads.length ? s.threads[0].id : "");
    } else renderThreads();
  }

  rename.onclick = async () => {
    const { target, thread } = s;
    if (!thread) return;
    const now = s.threads.find((x) => x.id === thread);
    const name = await desk.prompt(t("discuss_rename_ask"), text(now && now.title));
    if (name === null || name === undefined) return;
    await threadAct(target, thread, { title: name });
  };

  remove.onclick = async () => {
    const { target, thread } = s;
    if (!thread || streaming() || !(await desk.ask(t("discuss_delete_ask"))) || streaming()) return;
    await threadAct(target, thread, { delete: true });
  };

  // ---------- documents ----------

  // Of readings of the documents that overlap, only the one begun last is
  // drawn, and the list is read once more after them, as the threads are.
  const docsReading = newestReading();
  const docCalls = readAfterOverlap((target) => {
    if (s.target === target) loadDocs();
  });

  // Whether this reading was read and drawn.
  async function loadDocs() {
    const target = s.target;
    const newest = docsReading();
    let all = null;
    try {
      all = list((await docCalls.run(target, () => deskCall("discuss_docs", { id: target }))).docs);
    } catch {
      // Not read: none shown.
    }
    if (!newest() || s.target !== target) return false;
    s.docs = all ? all.filter((d) => d.thread === s.thread) : [];
    docsButton.hidden = s.docs.length === 0;
    docsButton.textContent = t("discuss_docs", { n: s.docs.length });
    // Drawn again in place, as the threads are: a press under way stays.
    morphChildren(docs,
      s.docs.map((d) =>
        el("li", { dataset: { key: "doc:" + d.path } }, el("button", { type: "button", dataset: { path: d.path }, onclick: () => showDoc(d.path) }, d.path)),
      ),
    );
    return all !== null;
  }

  docsButton.onclick = () => {
    docs.hidden = !docs.hidden;
  };

  function closeViewer() {
    s.shown = null;
    viewer.hidden = true;
    viewer.replaceChildren();
  }

  // A document act refused or unanswered: the list is read again (the
  // document may be gone: deleted by that act, another tab or the AI), and
  // the viewer of one no longer listed is shut.
  async function docsAgain(path) {
    const read = await loadDocs();
    if (read && s.shown && s.shown.doc.path === path && !s.docs.some((d) => d.path === path)) closeViewer();
  }

  async function showDoc(path) {
    let content;
    try {
      content = (await deskCall("discuss_docs", { id: s.target, thread: s.thread, path })).text;
    } catch (e) {
      desk.toast(e.message);
      await docsAgain(path);
      return;
    }
    const doc = docView(path, content, desk.theme());
    const frame = el("iframe", { className: "discuss-frame", sandbox: viewerSandbox(doc.kind), src: "viewer/index.html", title: path });
    const save = el("button", { type: "button", onclick: () => saveDoc(path, content) }, t("discuss_save"));
    const del = el("button", { type: "button", onclick: () => deleteDoc(path, deleting) }, t("discuss_delete"));
    // A viewer drawn anew while the document's delete is on its way follows it.
    const deleting = { busy: () => (del.disabled = true), done: () => {}, failed: () => (del.disabled = false) };
    followActAt(docPlace(s.target, s.thread, path), deleting);
    const shut = el("button", { type: "button", onclick: closeViewer }, t("discuss_close"));
    s.shown = { frame, doc };
    viewer.replaceChildren(el("div", { className: "discuss-viewer-bar" }, el("span", {}, path), save, del, shut), frame);
    viewer.hidden = false;
  }

  window.addEventListener("message", (e) => {
    const shown = s.shown;
    if (!shown || e.source !== shown.frame.contentWindow) return;
    if (e.data && e.data.type === "ready") shown.frame.contentWindow.postMessage({ type: "show", doc: shown.doc }, "*");
  });

  function saveDoc(path, content) {
    const a = el("a", { href: URL.createObjectURL(new Blob([content], { type: "text/plain" })), download: path.split("/").pop() });
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }

  const docPlace = (target, thread, path) => "discuss-doc:" + target + "\n" + thread + "\n" + path;

  function deleteDoc(path, view) {
    const target = s.target;
    const thread = s.thread;
    startActAt(docPlace(target, thread, path), view, async () => {
      if (!(await desk.ask(t("discuss_doc_delete_ask", { name: path })))) throw new Error("not asked");
      try {
        await deskCall("discuss_docs", { id: target, thread, path, delete: true });
      } catch (e) {
        desk.toast(e.message);
        if (s.target === target && s.thread === thread) await docsAgain(path);
        throw e;
      }
      // Only this document's viewer: another may have been opened meanwhile.
      if (s.target !== target || s.thread !== thread) return;
      if (s.shown && s.shown.doc.path === path) closeViewer();
      await loadDocs();
    });
  }

  // ---------- watches ----------

  async function pollWatches() {
    clearTimeout(s.watchTimer);
    if (panel.hidden || !s.target) return;
    const key = s.target + "\n" + s.thread;
    let all;
    try {
      all = list((await deskCall("watches", {})).watches);
    } catch {
      // Not known (the connection dropped): the thread's lines stay as the
      // last look left them, and the next look comes at that look's pace.
      if (s.watchesShown.key !== key) {
        morphChildren(watches, []);
        s.watchesShown = { key, list: [] };
      }
      s.watchTimer = setTimeout(pollWatches, watchPollMs(s.watchesShown.list));
      return;
    }
    watchesSeen(all);
    const mine = threadWatches(all, s.target, s.thread);
    // A watch of this thread gone from the list since the last look was
    // continued (or stopped) elsewhere, by another tab: the thread is read
    // again and its turn followed, as the line said the AI would go on.
    const left = s.watchesShown.key === key && s.watchesShown.list.some((w) => !mine.some((x) => x.id === w.id));
    s.watchesShown = { key, list: mine };
    // Drawn again in place, a line kept by its watch: a Stop waiting held
    // down as a look comes back stays the pressed button.
    morphChildren(watches,
      mine.map((w) => {
        const since = Number(w.started) > 0 ? agoText(Number(w.started), Date.now(), desk.locale ? desk.locale() : undefined) : "";
        const line = watchLine(w, t, since);
        const li = el("li", { dataset: { key: "w:" + text(w.id) } }, line.text);
        if (line.stoppable) {
          li.append(el("button", { type: "button", onclick: async () => {
            await deskCall("watches", { op: "cancel", id: w.id }).catch(() => {});
            pollWatches();
          } }, t("discuss_stop_waiting")));
        }
        return li;
      }),
    );
    // The turn claims the watch as it starts: refused (another discussion
    // runs, or another page continued it), the watch waits for the next look.
    const claim = toClaim(all, s.target, s.thread, Boolean(s.running));
    if (claim) turn(continuePrompt(claim), false, () => {}, claim);
    else if (left && !s.running) catchUp(s.target, s.thread);
    s.watchTimer = setTimeout(pollWatches, watchPollMs(mine));
  }

  // ---------- the conversation ----------

  const onapp = desk.onApp || null;
  const onAppTarget = () => (panel.hidden || s.target.startsWith("space:") ? "" : s.target);
  if (onapp && desk.onAppChats) {
    desk.onAppChats.discuss = {
      app: onAppTarget,
      ask: { box: prompt, form, busy: () => Boolean(s.running) },
      note: (words) => addEntry({ role: "note", text: words }),
      save: () => {
        if (s.target && s.thread && !s.running) saveChat(s.target, s.thread, s.chat);
      },
    };
  }

  // Pins and questions of the turn's show tools, drawn on the app once the
  // answer is in.
  function drawOnApp(target, entries) {
    if (!onapp || target.startsWith("space:")) return;
    onapp.after(target, entries, false, "discuss").catch(() => {});
  }

  // An answer's finding and track cards, kept onto their research project.
  function cardContext() {
    const target = s.target;
    const thread = s.thread;
    const r = desk.research;
    return {
      t,
      projects: s.projects,
      thread,
      nameOf: (id) => r.nameOf(id),
      saved: () => {
        if (s.target === target && s.thread === thread && !s.running) saveChat(target, thread, s.chat);
      },
      kept: (id) => r.kept(id),
      open: (id) => r.open(id),
    };
  }

  function entryView(e) {
    const drawn = onapp && e && e.chat === "discuss" ? onapp.render(e) : null;
    if (drawn) return drawn;
    const item = el("li", { className: "discuss-entry", dataset: { role: text(e.role) } });
    if (e.role === "ai" && desk.research && s.projects.size) {
      const shown = answerView(e, cardContext());
      item.textContent = splitNext(shown.text).text;
      if (shown.cards.length) item.append(el("div", { className: "rs-cards" }, ...shown.cards));
    } else if (e.role === "ai") item.textContent = splitNext(e.text).text;
    else if (e.role === "step") item.textContent = "· " + text(e.line);
    else if (e.role === "steps") item.textContent = list(e.steps).map((x) => "· " + text(x)).join("\n");
    else item.textContent = text(e.text);
    return item;
  }

  const { render, addEntry, addDelta, addAnswer } = chatLog(log, s, entryView, (words) => splitNext(words).text);

  // A thread changed meanwhile comes back with this page's entries added,
  // and is shown so while it is open.
  async function saveChat(target, thread, chat) {
    let saved;
    try {
      saved = await storeFor(target, thread).save(chat);
    } catch {
      saved = { ok: false };
    }
    if (!saved.ok) return desk.toast(t("build_chat_unsaved"));
    if (saved.entries && s.target === target && s.thread === thread) {
      s.chat = saved.entries;
      // A turn's stream draws into the log it has: drawn again at its end.
      if (s.running) s.redraw = true;
      else render();
    }
  }

  function setRunning(run) {
    s.running = run;
    showRunning(run, { send, stop });
    renderThreads();
    if (!run && s.redraw) {
      s.redraw = false;
      render();
    }
  }

  // `taken()` runs once the program took the ask.
  // `watch`: the finished watch this turn continues.
  async function turn(words, shown = true, taken = () => {}, watch = null) {
    if (s.running || !s.target) return;
    if (!s.thread) {
      const asking = s.target;
      let made;
      try {
        made = await newThread("");
      } catch (e) {
        desk.toast(e.message);
        return;
      }
      // The panel went to another app or space: the words stay in the box.
      if (s.target !== asking) return;
      // Asked in a new discussion: it goes on in the thread made for it,
      // though another thread was pressed meanwhile, and carries nothing
      // of that one's conversation.
      if (s.thread !== made || s.chat.length) {
        s.thread = made;
        s.chat = [];
        renderThreads();
        render();
      }
    }
    const target = s.target;
    const thread = s.thread;
    const body = { id: target, thread, prompt: words, fresh: s.chat.length === 0 };
    if (watch) body.watch = watch.id;
    const attached = shown ? s.attached : [];
    if (attached.length) body.attachments = attached;
    const names = attached.map((f) => f.name);
    const asked = shown ? { role: "user", text: names.length ? words + "\n\n📎 " + names.join(", ") : words } : null;
    if (asked) addEntry(asked);
    const run = askedRun();
    setRunning(run);
    // The ask is kept before it is sent; a turn that outlives the page is
    // added after it by the program.
    if (shown) await saveChat(target, thread, s.chat);
    // A new conversation only for a thread that holds nothing before this
    // ask, as kept: the save brings in what another page's turn added since
    // this one read it, which the AI's session carries.
    if (body.fresh && s.target === target && s.thread === thread) body.fresh = s.chat.length === (asked ? 1 : 0);
    if (onapp) onapp.asked();
    let shows = [];
    const screen = await takeScreen(target);
    if (screen) body.screen = screen;
    await streamTurn("/api/apps/discuss", body, run, s, { addEntry, addDelta, addAnswer }, {
      quiet: Boolean(watch),
      taken: () => {
        if (watch) addEntry({ role: "note", text: continueNote(watch, t) });
        taken();
        // Taken by the turn: the next question starts without them.
        if (attached.length && s.attached === attached) {
          s.attached = [];
          renderFiles();
        }
      },
      take: (ev) => {
        if (!onapp || !onapp.takes(ev)) return false;
        const drawn = onapp.entryOf(ev, "discuss");
        if (drawn) shows.push(drawn);
        return true;
      },
    });
    // A broken stream (the connection lost): the program keeps the turn's
    // words in the thread; this page follows the turn and reads them there.
    if (run.broken) {
      const here = () => s.target === target && s.thread === thread;
      const got = await afterDrop(run, s, {
        list: log, entryClass: "discuss-entry", going: () => runGoing({ kind: "discuss", id: target, thread }),
        store: storeFor(target, thread), ask: asked, words, box: prompt, render, gone: () => !here(),
      });
      if (got === "sent") return followIfRunning(target, thread, run);
      setRunning(null);
      if (got === "unsent") saveChat(target, thread, s.chat);
      return;
    }
    setRunning(null);
    if (run.refused) {
      if (!watch && s.target === target && s.thread === thread) saveChat(target, thread, s.chat);
      return;
    }
    // Stopped only when the program said it stopped the turn: a stop that
    // never reached it, or came as the turn ended, leaves the answer as it
    // ran.
    if (run.stopAsked) await run.stopAsked;
    if (run.stopped) addTurnNote(s.chat, addEntry, t("build_stopped"));
    const here = s.target === target && s.thread === thread;
    if (onapp && here) {
      shows = onapp.dedupe(shows);
      for (const e of shows) addEntry(e);
    }
    if (here) await saveChat(target, thread, s.chat);
    if (here) drawOnApp(target, shows);
    await loadThreads();
    await loadDocs();
    // A watch the turn set shows at once.
    if (here) pollWatches();
  }

  form.onsubmit = (e) => {
    e.preventDefault();
    const words = prompt.value.trim();
    if (!words) {
      prompt.focus();
      return;
    }
    // The words leave the box once the ask is taken; a refused ask keeps
    // them there to send again.
    turn(words, true, () => {
      if (prompt.value.trim() === words) prompt.value = "";
    });
  };

  stop.onclick = () => {
    const run = s.running;
    if (!run) return;
    stopRun(run, { kind: "discuss", id: s.target, thread: s.thread });
  };

  close.onclick = () => {
    panel.hidden = true;
    clearTimeout(s.watchTimer);
    closeViewer();
  };
  // Escape shuts an open document first, then the panel; only from inside
  // the panel or with nothing else focused, so others' Escape stays theirs.
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || e.defaultPrevented || panel.hidden) return;
    const mine = panel.contains(e.target) || e.target === document.body || e.target === document.documentElement;
    if (!mine || document.querySelector("dialog[open]")) return;
    e.preventDefault();
    if (!viewer.hidden) closeViewer();
    else close.onclick();
  });

  // Opens the panel on `target` (an app id or "space:<id>"), on `thread`
  // (else the newest), with `words` put in the box.
  async function open(target, name, thread = "", words = "") {
    // Only a turn this page streams holds the panel on its app or space.
    if (streaming() && target !== s.target) return;
    if (target !== s.target) leaveFollowed();
    s.target = target;
    s.name = name || target;
    title.textContent = t("discuss_title", { name: s.name });
    panel.hidden = false;
    const before = picks;
    if (desk.research) s.projects = await desk.research.projects().catch(() => new Set());
    await loadThreads();
    // Another opening came meanwhile: the panel is that one's.
    if (s.target !== target) return;
    const pick = thread && s.threads.some((x) => x.id === thread) ? thread : s.threads.length ? s.threads[0].id : "";
    if (picks === before) await openThread(pick);
    else renderThreads();
    if (words) prompt.value = words;
    prompt.focus();
  }

  return {
    open,
    panel,
    // The thread the panel shows, or null while it is closed.
    shownThread: () => (panel.hidden || !s.target ? null : { target: s.target, thread: s.thread }),
    // Closed when the person goes to a view it does not belong to.
    close: () => {
      if (!panel.hidden) close.onclick();
    },
    // The page now shows `target`: an open panel on another space moves to
    // it, or closes while a turn of the old one streams here (the turn goes
    // on).
    follow: (target, name) => {
      if (panel.hidden || !s.target.startsWith("space:") || s.target === target) return;
      if (streaming()) close.onclick();
      else open(target, name);
    },
  };
}
