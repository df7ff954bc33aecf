// One Notes pane: the person's notes of one scope ("tessary", "space:<id>"
// or an app id) in a text area that saves 700 ms after the last key, when it
// loses focus, on Ctrl+S and before the page is left (what is typed then
// also waits in the browser and is saved when the scope is shown next), with
// Undo, the count of values the AI sees as hidden and the time of the last
// save. The Settings page, each space and each app's panel have one.
import { el, morphChildren } from "./dom.js";
import { actKey, outlivesPage, postJSON, unansweredMakes } from "./op.js";
import { oncePerPress } from "./press.js";
import { store, stored } from "./storage.js";

export const NOTES_SAVE_MS = 700;
// The program's answer to a save on notes that changed since this page
// read them (another tab, the AI's addition).
const CHANGED = 409;
// Text typed just before the page was left, kept in the browser by scope
// until a save of it has answered, with the time of the notes it was typed
// over and the key of the save that was on its way then.
const UNSAVED = "desk:notes-unsaved:";

// {text, updated, after} (updated absent when kept by an older page), or null.
function unsavedOf(scope) {
  try {
    const kept = JSON.parse(stored(UNSAVED + scope) || "null");
    if (!kept || typeof kept.text !== "string") return null;
    const left = { text: kept.text, after: typeof kept.after === "string" ? kept.after : "" };
    if (typeof kept.updated === "number") left.updated = kept.updated;
    return left;
  } catch {
    return null;
  }
}

// ctx: {t, toast, label (the text area's name)}.
export function notesPane(ctx) {
  const { t } = ctx;
  // updated: the time of the notes this page last read or saved, named by
  // each save so that notes changed elsewhere are not written over unasked.
  // after: the key of this page's saves (or its Undo) whose answer did not
  // come, named by the next act: notes as they left them are this page's
  // own. sending: the key of the save on its way; saves: the chain
  // they go one at a time in, each naming the time the one before answered.
  const s = { scope: "", saved: "", updated: 0, timer: 0, reads: 0, after: "", sending: "", saves: Promise.resolve() };
  // Read-only until a scope's notes are in: what was typed before would be
  // replaced by them.
  const area = el("textarea", { class: "notes-text", placeholder: t("notes_ph"), "aria-label": ctx.label || t("space_tab_notes"), readOnly: true });
  const undo = el("button", { type: "button", class: "notes-undo", textContent: t("space_undo") });
  const status = el("p", { class: "note notes-status", role: "status" });
  const refusal = el("p", { class: "notes-refused", role: "alert", hidden: true });
  const root = el("div", { class: "notes" }, el("div", { class: "notes-top" }, undo, status), refusal, area);
  // The box takes no typing while notes that replace what is in it are on
  // their way (a scope's reading; an Undo or a Keep theirs, the scope it is
  // for): what was typed meanwhile would go under them unsaved.
  let reading = false;
  const replacing = [];
  const typable = () => (area.readOnly = !s.scope || reading || replacing.includes(s.scope));
  // Holds the box for `scope` until the release it gives is called.
  const replaces = (scope) => {
    replacing.push(scope);
    typable();
    return () => {
      replacing.splice(replacing.indexOf(scope), 1);
      typable();
    };
  };

  function take(a) {
    s.saved = a.text;
    s.updated = a.updated;
    area.value = a.text;
    undo.disabled = !a.can_undo;
    const bits = [];
    if (a.hidden > 0) bits.push(t("notes_hidden", { n: a.hidden }));
    if (a.updated > 0) bits.push(t("notes_saved_at", { when: new Date(a.updated).toLocaleTimeString() }));
    status.textContent = bits.join(" ");
  }

  // The answer when it says "ok"; else an Error with its "error", and with
  // `changed` (the notes' time now) when they changed since this page read them.
  async function call(body) {
    const { status, answer } = await postJSON("/api/apps/notes", { scope: s.scope, ...body });
    if (answer && answer.ok === true) return answer;
    const e = new Error((answer && answer.error) || "HTTP " + status);
    if (status === CHANGED && answer && typeof answer.updated === "number") e.changed = answer.updated;
    throw e;
  }

  // Says why nothing was saved; the typed text stays in the area.
  function refused(e, scope) {
    if (scope !== s.scope) return;
    if (e.changed === undefined) {
      // A refusal (a secret in a shared folder's notes, the size) stays in
      // view: the text is not saved until it changes.
      refusal.textContent = e.message;
    } else {
      const mine = el("button", { type: "button", class: "notes-save-mine", "data-key": "mine", textContent: t("notes_save_mine") });
      oncePerPress(mine, "notes-mine:" + scope, () => save(e.changed));
      // Or what was typed goes, and the notes show as they are now.
      const theirs = el("button", { type: "button", class: "notes-keep-theirs", "data-key": "theirs", textContent: t("notes_keep_theirs") });
      oncePerPress(theirs, "notes-theirs:" + scope, () => keepTheirs(scope));
      // Drawn again in place: a press on a button under way (the one that
      // left the box, whose save is refused again) stays on it.
      morphChildren(refusal, [el("span", { textContent: t("notes_changed") }), " ", mine, " ", theirs]);
    }
    refusal.hidden = false;
  }

  async function keepTheirs(scope) {
    const done = replaces(scope);
    try {
      const a = await call({});
      if (scope !== s.scope) return;
      store(UNSAVED + scope, "");
      refusal.hidden = true;
      take(a);
    } catch (e) {
      ctx.toast(e.message);
    } finally {
      done();
    }
  }

  // Saves the area's text over the notes of time `over` (by default the
  // ones this page read), after the saves already on their way.
  function save(over) {
    clearTimeout(s.timer);
    const saved = s.saves.then(() => saveNow(over));
    s.saves = saved.catch(() => {});
    return saved;
  }

  async function saveNow(over) {
    const replacing = typeof over === "number";
    if (!s.scope || (area.value === s.saved && !replacing)) return;
    const text = area.value;
    const scope = s.scope;
    // Saves that follow an unanswered one go under its key: the program
    // keeps what the newest of them that landed left, whichever did.
    const key = s.after || actKey();
    s.sending = key;
    try {
      const a = await call({ text, updated: replacing ? over : s.updated, key, after: s.after });
      if (unsavedOf(scope)?.text === text) store(UNSAVED + scope, "");
      if (scope !== s.scope) return;
      s.saved = text;
      s.updated = a.updated;
      s.after = "";
      refusal.hidden = true;
      undo.disabled = !a.can_undo;
      // The person typed on meanwhile: keep their text, take the rest.
      if (area.value === text) take(a);
    } catch (e) {
      if (e.lost && scope === s.scope) s.after = key;
      refused(e, scope);
    } finally {
      if (s.sending === key) s.sending = "";
    }
  }

  async function show(scope) {
    await save();
    // Text of this scope whose save was refused stays in the area with the
    // refusal (the page shows the scope again as the app list comes in):
    // reading the notes would put theirs in its place.
    if (scope === s.scope && area.value !== s.saved && !refusal.hidden) return;
    if (scope !== s.scope) s.after = "";
    s.scope = scope;
    // Only the newest reading is taken: one overtaken by another show would
    // put the notes over what that one brought back into the area.
    const mine = ++s.reads;
    const newest = () => scope === s.scope && mine === s.reads;
    refusal.hidden = true;
    reading = true;
    typable();
    try {
      const a = await call({});
      if (newest()) {
        take(a);
        // What was typed as the page was left comes back into the area and
        // is saved over the notes it was typed over: notes changed since
        // (another tab) refuse it, and it stays here to keep or leave. A
        // save that got through anyway leaves nothing to do.
        const left = unsavedOf(scope);
        if (left !== null) store(UNSAVED + scope, "");
        if (left !== null && left.text !== a.text) {
          area.value = left.text;
          if (left.updated !== undefined) s.updated = left.updated;
          s.after = left.after;
          await save();
        }
      }
    } catch (e) {
      ctx.toast(e.message);
    } finally {
      if (newest()) {
        reading = false;
        typable();
      }
    }
  }

  area.addEventListener("input", () => {
    clearTimeout(s.timer);
    s.timer = setTimeout(save, NOTES_SAVE_MS);
  });
  area.addEventListener("blur", () => save());
  area.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
      e.preventDefault();
      save();
    }
  });
  // An Undo refused as the notes changed elsewhere (another tab's Undo,
  // say) undid nothing. With nothing typed here that is unsaved, the notes
  // show as they are now; typed text stays with the choice to save it.
  async function undoneElsewhere(e, scope) {
    if (scope !== s.scope || area.value !== s.saved) return refused(e, scope);
    let a;
    try {
      a = await call({});
    } catch (again) {
      return ctx.toast(again.message);
    }
    if (scope !== s.scope) return;
    // Typed meanwhile: that text is not replaced.
    if (area.value !== s.saved) return refused(e, scope);
    take(a);
    refusal.textContent = t("notes_undone_elsewhere");
    refusal.hidden = false;
  }

  // One undo at a time: a second press would swap the versions back. An
  // Undo whose answer was lost, pressed again, sends its key with the same
  // reading: the program answers it as it did the first, which it may have
  // done, instead of refusing it as notes changed elsewhere.
  let undoing = false;
  const undos = unansweredMakes();
  undo.addEventListener("click", async () => {
    if (undoing) return;
    undoing = true;
    const done = replaces(s.scope);
    try {
      await save();
      const scope = s.scope;
      const updated = s.updated;
      const key = undos.key([scope, updated]);
      try {
        const a = await call({ undo: true, updated, key, after: s.after });
        undos.answered(key);
        if (scope !== s.scope) return;
        s.after = "";
        take(a);
        refusal.hidden = true;
      } catch (e) {
        if (!e.lost) undos.answered(key);
        else if (scope === s.scope) s.after = key;
        if (e.changed !== undefined) await undoneElsewhere(e, scope);
        else ctx.toast(e.message);
      }
    } finally {
      undoing = false;
      done();
    }
  });
  window.addEventListener("pagehide", () => {
    if (!s.scope || area.value === s.saved) return;
    // A request that outlives the page carries 64 KiB at most and tells
    // nobody whether it arrived: the text also waits in the browser.
    const after = s.sending || s.after;
    store(UNSAVED + s.scope, JSON.stringify({ text: area.value, updated: s.updated, after }));
    const body = { scope: s.scope, text: area.value, updated: s.updated, key: after || actKey(), after };
    if (outlivesPage(body)) postJSON("/api/apps/notes", body, { keepalive: true }).catch(() => {});
  });
  // Back from the browser's page cache, the text is in the area again.
  window.addEventListener("pageshow", (e) => {
    if (e.persisted && s.scope) store(UNSAVED + s.scope, "");
  });

  return { el: root, show, save, scope: () => s.scope };
}
