// The build panel's Undo and Versions for the open app: Undo puts the newest
// kept version back (the program's "revert"), Versions lists the kept ones,
// newest first, each with its time and a Restore. Runs on the page's one
// thread. Every change goes through `change`: one at a time, none while a
// build changes the app (a version put back under a running build would
// fight it), and every button is drawn from that state, so one drawn again
// meanwhile is off as well. Every change names the newest version the page
// knew of, and the program acts only while that is still the newest: a
// change from a page whose list is old is refused with the list as it is;
// one sent again after its answer was lost never acts twice (an Undo is
// refused as done already, a Restore answered as done).

import { runGoing } from "../lib/chat_log.js";
import { el, morphChildren, setOff } from "../lib/dom.js";
import { whenText } from "../lib/i18n.js";
import { deskCall, postJSON } from "../lib/op.js";

// The kept versions of an answer ({versions: [{at, when}]}), as listed.
export function versionsOf(answer) {
  const list = answer && Array.isArray(answer.versions) ? answer.versions : [];
  return list
    .filter((v) => v && typeof v.at === "string" && v.at)
    .map((v) => ({ at: v.at, when: Number.isFinite(v.when) ? v.when : 0 }));
}

// The list after an Undo answered {restored, snapshots}: the one shown
// without the version put back, or null when that does not leave as many as
// the answer counts (the versions changed elsewhere meanwhile): read again.
export function afterUndo(shown, answer) {
  if (!Array.isArray(shown) || !answer) return null;
  const left = shown.filter((v) => v.at !== answer.restored);
  return left.length === shown.length - 1 && left.length === answer.snapshots ? left : null;
}

// ui: {t, lang, toast, appID() (the open app when it is the person's own,
// else ""), building() (a build of it runs in the panel), follow(id) (the
// panel follows a build of `id` started elsewhere), changed(id) (its files
// went back: shown afresh)}.
export function installVersions(ui) {
  const { t } = ui;
  const $ = (sel) => document.querySelector(sel);
  const tools = $("#build-app-tools");
  const undo = $("#build-undo");
  const toggle = $("#build-versions-button");
  const box = $("#build-versions");
  const why = $("#build-versions-why");
  const list = $("#build-version-list");

  const v = {
    id: "", // whose versions `list` holds
    list: null, // [{at, when}] as last read or answered; null before a reading
    changing: false, // an Undo or a Restore is asked and not answered
    seq: 0, // counts readings and answers: an overtaken reading is old
    lost: null, // {id, at}: an Undo whose answer was lost, sent again as it was
  };

  const when = (ver) => (ver.when > 0 ? whenText(ver.when, ui.lang()) : ver.at);

  function offWhy() {
    return ui.building() ? t("versions_building") : v.changing ? t("versions_changing") : "";
  }

  function row(ver, off) {
    const restore = el("button", {
      type: "button",
      className: "build-version-restore",
      onclick: () => change((id) => restoreOne(id, ver)),
    }, t("versions_restore"));
    setOff(restore, Boolean(off), off);
    const time = el("time", { className: "build-version-when" }, when(ver));
    if (ver.when > 0) time.dateTime = new Date(ver.when).toISOString();
    return el("li", { className: "build-version", dataset: { key: "v:" + ver.at, at: ver.at } }, time, restore);
  }

  function draw() {
    const id = ui.appID();
    tools.hidden = !id;
    if (!id) box.hidden = true;
    const off = offWhy();
    setOff(undo, Boolean(off), off);
    why.textContent = ui.building() ? t("versions_building") : "";
    why.hidden = !ui.building();
    if (v.list === null || v.id !== id) return morphChildren(list, []);
    morphChildren(list, v.list.length
      ? v.list.map((ver) => row(ver, off))
      : [el("li", { className: "build-versions-none", dataset: { key: "none" } }, t("versions_none"))]);
  }

  function take(id, versions) {
    v.seq++;
    v.id = id;
    v.list = versions;
  }

  // The list as read now; shown unless a later reading overtook this one.
  async function read(id) {
    const mine = ++v.seq;
    const list = versionsOf(await deskCall("versions", { id }));
    if (mine === v.seq && ui.appID() === id) take(id, list);
    return list;
  }

  // Reads the list again when it is shown.
  async function refresh() {
    const id = ui.appID();
    if (!id || box.hidden) return draw();
    try {
      await read(id);
    } catch (e) {
      ui.toast(e.message);
    }
    draw();
  }

  // Runs `act(id)` for the open app unless a change or a build is under way;
  // a build that another page started refuses it too, and is followed.
  async function change(act) {
    const id = ui.appID();
    if (!id || v.changing || ui.building()) return;
    v.changing = true;
    draw();
    let done = false;
    try {
      if ((await runGoing({ id })) === true) {
        ui.toast(t("versions_building"));
        ui.follow(id);
      } else {
        await act(id);
        done = true;
      }
    } catch (e) {
      // The program's own words: "there is no earlier version to go back to".
      ui.toast(e.message);
      // Refused for an old list: the files may have changed as well.
      if (e.stale) done = true;
    } finally {
      v.changing = false;
    }
    draw();
    if (done) ui.changed(id);
  }

  // The program's answer to a change of `id`'s versions when it says "ok".
  // Else an Error: `stale` when refused for an old list (the answer's list
  // is taken), `lost` when no answer came (the change may have been made).
  async function ask(id, op, body) {
    let answer = null;
    try {
      ({ answer } = await postJSON("/api/apps/" + op, body));
    } catch {
      // The connection dropped.
    }
    if (!answer) throw Object.assign(new Error(t("versions_lost")), { lost: true });
    if (answer.ok === true) return answer;
    const e = new Error(answer.error || "failed");
    if (Array.isArray(answer.versions)) {
      take(id, versionsOf(answer));
      e.stale = true;
    }
    throw e;
  }

  // The newest version the person knows of: the list shown, else read now
  // (what this reading gave, also when the list opened meanwhile read it
  // again: an Undo that named none would go back past it when sent again).
  async function newest(id) {
    const list = box.hidden || v.id !== id || v.list === null ? await read(id) : v.list;
    return list.length ? list[0].at : "";
  }

  async function undoOne(id) {
    const at = v.lost && v.lost.id === id ? v.lost.at : await newest(id);
    let answer;
    try {
      answer = await ask(id, "revert", at ? { id, at } : { id });
      v.lost = null;
    } catch (e) {
      v.lost = e.lost ? { id, at } : null;
      throw e;
    }
    ui.toast(t("build_undone"));
    const left = v.id === id ? afterUndo(v.list, answer) : null;
    if (left) take(id, left);
    else if (!box.hidden) await read(id).catch((e) => ui.toast(e.message));
    else v.list = null;
  }

  async function restoreOne(id, ver) {
    const at = v.id === id && v.list && v.list.length ? v.list[0].at : "";
    const answer = await ask(id, "restore", { id, at: ver.at, newest: at });
    take(id, versionsOf(answer));
    ui.toast(t("versions_restored", { when: when(ver) }));
  }

  function setOpen(open) {
    box.hidden = !open;
    toggle.setAttribute("aria-expanded", String(open));
    if (open) refresh();
  }

  undo.addEventListener("click", () => change(undoOne));
  toggle.addEventListener("click", () => setOpen(box.hidden));

  return {
    // The panel shows another app (or a new one): the list is closed and
    // read afresh when opened.
    reset() {
      v.seq++;
      v.list = null;
      v.id = "";
      setOpen(false);
      draw();
    },
    // The panel's app or its build changed: the buttons follow.
    draw,
    refresh,
    changing: () => v.changing,
  };
}
