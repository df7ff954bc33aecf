// The Repair view's backups: "Back up" asks the program for the one-file
// backup and saves it as the program wrote it; "Restore…" reads a chosen
// file, asks before restoring and, when some of its apps are here already,
// whether to replace them or keep them, then reads the app list and the
// desk preferences again (a restore may add spaces). A restore goes on in
// the program when its page goes: a page reloaded meanwhile, or another
// tab, shows it running until it ends, and the tab that asked for it then
// shows what its answer would have said, or, when the ask never reached
// the program, that nothing was restored (the program then never begins
// it, should it still arrive).
import { actKey, lostAnswer, postJSON } from "../lib/op.js";
import { tabStore, tabStored } from "../lib/storage.js";
import { backupFileName, clashes, madeText, readBackup } from "./backup_model.js";

// This tab's restore whose answer has not come: {key, run}, run being the
// program's run it was sent to.
const ASKED = "desk:restore-asked";
const LOOK_EVERY_MS = 1000;

// desk: {t, ask(text) → Promise<bool>, locale(), installedIDs(), restored()}.
export function installBackup(desk) {
  const { t } = desk;
  const $ = (sel) => document.querySelector(sel);
  const make = $("#backup-make");
  const restore = $("#backup-restore");
  const picker = $("#backup-file");
  const line = $("#backup-state");
  const choice = $("#restore-dialog");

  function show(text, kind) {
    line.textContent = text;
    line.dataset.kind = kind;
    line.hidden = !text;
  }

  function busy(on) {
    make.disabled = on;
    restore.disabled = on;
  }

  function save(text, name) {
    const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  }

  async function backUp() {
    busy(true);
    show(t("backup_making"), "busy");
    try {
      const r = await fetch("/api/apps/backup", { method: "POST", headers: { "content-type": "application/json" }, body: "{}" });
      const text = await r.text();
      let answer = null;
      try {
        answer = JSON.parse(text);
      } catch {
        // No JSON: the status says it.
      }
      if (!answer || answer.corvane_backup === undefined) {
        throw new Error((answer && answer.error) || "HTTP " + r.status);
      }
      const name = backupFileName(new Date());
      save(text, name);
      const n = Array.isArray(answer.apps) ? answer.apps.length : 0;
      show(t(n === 1 ? "backup_saved_one" : "backup_saved", { file: name, n }), "ok");
    } catch (e) {
      show(t("backup_failed", { error: e.message }), "error");
    } finally {
      busy(false);
    }
  }

  // "replace", "skip" or "" (cancelled).
  function replaceOrKeep(n) {
    $("#restore-text").textContent = t(n === 1 ? "backup_clash_one" : "backup_clash", { n });
    return new Promise((resolve) => {
      choice.addEventListener("close", () => resolve(choice.returnValue === "cancel" ? "" : choice.returnValue), { once: true });
      choice.returnValue = "";
      choice.showModal();
    });
  }

  async function restoreFile(file) {
    const backup = readBackup(await file.text());
    if (!backup) {
      show(t("backup_not_backup"), "error");
      return;
    }
    const n = backup.apps.length;
    const made = madeText(backup.made, desk.locale());
    if (!(await desk.ask(t(n === 1 ? "backup_ask_one" : "backup_ask", { n, made })))) return;
    let mode = "skip";
    const here = clashes(backup, desk.installedIDs());
    if (here.length) {
      mode = await replaceOrKeep(here.length);
      if (!mode) return;
    }
    const key = actKey();
    busy(true);
    show(t("backup_restoring"), "busy");
    // Which run of the program gets it: one begun again since cannot say
    // how it went.
    const now = await look("");
    tabStore(ASKED, JSON.stringify({ key, run: (now && now.run) || "" }));
    let answer;
    try {
      const r = await postJSON("/api/apps/restore_backup", { backup, mode, key });
      answer = r.answer || { ok: false, error: "HTTP " + r.status };
    } catch (e) {
      if (!e.lost) throw e;
      // The program may have it and go on with it: followed as after a reload.
      await follow(asked());
      return;
    } finally {
      busy(false);
    }
    await ended(answer);
  }

  // What a restore answered (or would have), on the line.
  async function ended(answer) {
    tabStore(ASKED, "");
    if (answer.ok !== true) {
      show(t("backup_restore_failed", { error: answer.error || "" }), "error");
      return;
    }
    show(t("backup_restored", { added: answer.added, replaced: answer.replaced, skipped: answer.skipped }), "ok");
    // Spaces may have been added.
    await postJSON("/api/apps/prefs", {}).catch(() => null);
    desk.restored();
  }

  // {running, ended} of the restores, for this tab's key; null when the
  // program gave no answer.
  async function look(key) {
    try {
      const { answer } = await postJSON("/api/apps/restore_backup_state", { key });
      return answer && answer.ok === true ? answer : null;
    } catch {
      return null;
    }
  }

  function asked() {
    try {
      const a = JSON.parse(tabStored(ASKED) || "null");
      return a && typeof a.key === "string" && a.key ? a : null;
    } catch {
      return null;
    }
  }

  // A restore that runs (this tab's, its answer lost or the page reloaded;
  // or another tab's) is shown running until it ends. A look that gets no
  // answer is taken again: the restore goes on meanwhile. This tab's is
  // known to the program by its key until it ends, and a key it does not
  // know it keeps as never begun: followed until the program says which.
  async function follow(mine = asked()) {
    const key = mine ? mine.key : "";
    const settled = (st) => (key ? st.run !== mine.run || st.ended : !st.running);
    let st = await look(key);
    if (!key && !(st && st.running)) return;
    busy(true);
    show(t("backup_restoring"), "busy");
    while (!st || !settled(st)) {
      await new Promise((resolve) => setTimeout(resolve, LOOK_EVERY_MS));
      st = await look(key);
    }
    busy(false);
    if (!key) {
      // Another tab's: that tab tells how it went; the apps are read again.
      show("", "");
      desk.restored();
      return;
    }
    tabStore(ASKED, "");
    // The program began again since: what that run did is not known.
    if (st.run !== mine.run) return show(lostAnswer().message, "error");
    if (st.ended.began === false) return show(t("backup_never_began"), "error");
    return ended(st.ended);
  }

  follow().catch((e) => show(t("backup_restore_failed", { error: e.message }), "error"));
  make.addEventListener("click", backUp);
  restore.addEventListener("click", () => picker.click());
  picker.addEventListener("change", () => {
    const file = picker.files && picker.files[0];
    picker.value = "";
    if (file) restoreFile(file).catch((e) => show(t("backup_restore_failed", { error: e.message }), "error"));
  });
}
