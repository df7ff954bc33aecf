// One Notes pane: the person's notes of one scope ("tessary", "space:<id>"
// or an app id) in a text area that saves 700 ms after the last key, when it
// loses focus, on Ctrl+S and before the page is left (what is typed then
// also waits in the browser and is saved when the scope is shown next), with
// Undo, the count of values the AI sees as hidden and the time of the last
// save. The Settings page, each space and each app's panel have one.
import { el } from "./dom.js";
import { deskCall } from "./op.js";
import { store, stored } from "./storage.js";

export const NOTES_SAVE_MS = 700;
// The most a request that outlives the page may carry.
const KEEPALIVE_MAX = 65536;
// Text typed just before the page was left, kept in the browser by scope
// until a save of it has answered.
const UNSAVED = "desk:notes-unsaved:";

function unsavedOf(scope) {
  try {
    const kept = JSON.parse(stored(UNSAVED + scope) || "null");
    return kept && typeof kept.text === "string" ? kept.text : null;
  } catch {
    return null;
  }
}

// ctx: {t, toast, label (the text area's name)}.
export function notesPane(ctx) {
  const { t } = ctx;
  const s = { scope: "", saved: "", timer: 0 };
  // Read-only until a scope's notes are in: what was typed before would be
  // replaced by them.
  const area = el("textarea", { class: "notes-text", placeholder: t("notes_ph"), "aria-label": ctx.label || t("space_tab_notes"), readOnly: true });
  const undo = el("button", { type: "button", class: "notes-undo", textContent: t("space_undo") });
  const status = el("p", { class: "note notes-status", role: "status" });
  const refusal = el("p", { class: "notes-refused", role: "alert", hidden: true });
  const root = el("div", { class: "notes" }, el("div", { class: "notes-top" }, undo, status), refusal, area);

  function take(a) {
    s.saved = a.text;
    area.value = a.text;
    undo.disabled = !a.can_undo;
    const bits = [];
    if (a.hidden > 0) bits.push(t("notes_hidden", { n: a.hidden }));
    if (a.updated > 0) bits.push(t("notes_saved_at", { when: new Date(a.updated).toLocaleTimeString() }));
    status.textContent = bits.join(" ");
  }

  const call = (body) => deskCall("notes", { scope: s.scope, ...body });

  async function save() {
    clearTimeout(s.timer);
    if (!s.scope || area.value === s.saved) return;
    const text = area.value;
    const scope = s.scope;
    try {
      const a = await call({ text });
      if (unsavedOf(scope) === text) store(UNSAVED + scope, "");
      if (scope !== s.scope) return;
      s.saved = text;
      refusal.hidden = true;
      undo.disabled = !a.can_undo;
      // The person typed on meanwhile: keep their text, take the rest.
      if (area.value === text) take(a);
    } catch (e) {
      // A refusal (a secret in a shared folder's notes, the size) stays in
      // view: the text is not saved until it changes.
      if (scope !== s.scope) return;
      refusal.textContent = e.message;
      refusal.hidden = false;
    }
  }

  async function show(scope) {
    await save();
    s.scope = scope;
    refusal.hidden = true;
    area.readOnly = true;
    try {
      const a = await call({});
      if (scope === s.scope) {
        take(a);
        // What was typed as the page was left comes back into the area and
        // is saved; a save that got through anyway leaves nothing to do.
        const left = unsavedOf(scope);
        if (left !== null) store(UNSAVED + scope, "");
        if (left !== null && left !== a.text) {
          area.value = left;
          await save();
        }
      }
    } catch (e) {
      ctx.toast(e.message);
    } finally {
      if (scope === s.scope) area.readOnly = false;
    }
  }

  area.addEventListener("input", () => {
    clearTimeout(s.timer);
    s.timer = setTimeout(save, NOTES_SAVE_MS);
  });
  area.addEventListener("blur", save);
  area.addEventListener("keydown", (e) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
      e.preventDefault();
      save();
    }
  });
  undo.addEventListener("click", async () => {
    await save();
    try {
      take(await call({ undo: true }));
      refusal.hidden = true;
    } catch (e) {
      ctx.toast(e.message);
    }
  });
  window.addEventListener("pagehide", () => {
    if (!s.scope || area.value === s.saved) return;
    // A request that outlives the page carries 64 KiB at most and tells
    // nobody whether it arrived: the text also waits in the browser.
    store(UNSAVED + s.scope, JSON.stringify({ text: area.value }));
    const body = JSON.stringify({ scope: s.scope, text: area.value });
    if (new Blob([body]).size > KEEPALIVE_MAX) return;
    fetch("/api/apps/notes", {
      method: "POST",
      keepalive: true,
      headers: { "content-type": "application/json" },
      body,
    }).catch(() => {});
  });
  // Back from the browser's page cache, the text is in the area again.
  window.addEventListener("pageshow", (e) => {
    if (e.persisted && s.scope) store(UNSAVED + s.scope, "");
  });

  return { el: root, show, save, scope: () => s.scope };
}
