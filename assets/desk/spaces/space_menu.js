// Making and keeping spaces, beside the space picker: ＋ makes a new space
// (a name, an icon and a goal written into its notes) or opens a project
// folder as one; the space menu archives, brings back and deletes the shown
// space and puts an app into a folder space. The head also shows a space's
// picture, the folder a folder space is kept in, what a gone or conflicted
// folder needs and that the space cannot be changed until then (deleting it
// stays: that writes nothing in the folder). Every change is one save of the
// spaces on the revision just read; a save refused because they moved on is
// tried once more on the fresh ones.
import { el } from "../lib/dom.js";
import { t } from "../lib/i18n.js";
import { deskCall, postJSON, unansweredMakes } from "../lib/op.js";
import { openFolderBrowser } from "../lib/folder_browser.js";
import { editsOff, folderStateKey, goneIDs, iconImage, newSpaceID, sameJSON, spaceIDs, spaceRecords, withArchived, withNewSpace, withoutSpace } from "./space_menu_model.js";

const GONE = "desk:spaces:gone";
const SPACES = "desk:spaces";

async function readPrefs() {
  const { answer } = await postJSON("/api/apps/prefs", {});
  if (!answer || !answer.ok) throw new Error((answer && answer.error) || "prefs");
  return answer.prefs || {};
}

// One change of the spaces on the revision just read. change(prefs) gives
// the keys to set ({"desk:spaces": value, ...}), or null for nothing to do;
// a save refused because the spaces moved on meanwhile is tried once more.
export async function changeSpaces(change) {
  for (let tries = 0; tries < 2; tries++) {
    const prefs = await readPrefs();
    const set = change(prefs);
    if (!set) return false;
    const rev = Number(prefs["desk:spaces:rev"]) || 0;
    let answer;
    try {
      ({ answer } = await postJSON("/api/apps/prefs", { set, base: { [SPACES]: rev } }));
    } catch (e) {
      // No answer: the save is made when the spaces are as it left them,
      // on the next revision.
      if (e.lost && (await landed(set, rev))) return true;
      throw e;
    }
    if (answer && answer.ok) return true;
    if (!(answer && answer.conflict)) throw new Error((answer && answer.error) || "prefs");
  }
  throw new Error(t("space_changed"));
}

// Whether the save of `set` on revision `rev` whose answer was lost is
// stored: the revision after it holds every key as it was sent.
async function landed(set, rev) {
  let prefs;
  try {
    prefs = await readPrefs();
  } catch {
    return false;
  }
  return Number(prefs["desk:spaces:rev"]) === rev + 1 && Object.entries(set).every(([k, v]) => sameJSON(prefs[k], v));
}

// The space's record changed by `edit(record)` (a new record, or null to
// leave it); false when the space is not stored.
export function changeSpace(id, edit) {
  return changeSpaces((prefs) => {
    const value = prefs[SPACES] && typeof prefs[SPACES] === "object" ? prefs[SPACES] : { v: 1, current: "mine", spaces: [] };
    let spaces = Array.isArray(value.spaces) ? value.spaces : [];
    let rec = spaces.find((x) => x && x.id === id);
    if (!rec && id === "mine") {
      // The home space is made up until its first change stores it.
      const layout = prefs["desk:apps:layout"];
      rec = { id: "mine", kind: "own", name: "", icon: "🏠", groups: layout && Array.isArray(layout.groups) ? layout.groups : [] };
      spaces = [rec, ...spaces];
    }
    const next = rec && edit(rec);
    if (!next) return null;
    return { [SPACES]: { ...value, spaces: spaces.map((x) => (x === rec ? next : x)) } };
  });
}

// desk: {t, toast, ask(text) → Promise<bool>, go(hash), space() (the shown
// record), open(id) (reads the spaces again and shows one), apps()}.
export function installSpaceMenu(desk) {
  const section = document.querySelector("#view-space");
  const picker = section.querySelector("#space-pick");

  const face = el("img", { class: "space-face", alt: "", hidden: true });
  const plus = el("button", { type: "button", id: "space-new", class: "space-head-btn", title: t("smenu_new"), "aria-label": t("smenu_new"), "aria-haspopup": "menu" }, "+");
  const more = el("button", { type: "button", id: "space-menu", class: "space-head-btn", title: t("smenu_menu"), "aria-label": t("smenu_menu"), "aria-haspopup": "menu" }, "⋯");
  picker.before(face);
  picker.after(plus, more);
  // On a narrow window the toolbar shows Build and Discuss; the rest opens
  // under "More" (the style sheet decides what is narrow).
  const tools = section.querySelector(".space-tools");
  const moreTools = el("button", { type: "button", id: "space-tools-more", title: t("smenu_tools_title"), "aria-expanded": "false" }, t("smenu_tools_more"));
  moreTools.addEventListener("click", () => {
    const open = tools.classList.toggle("space-tools-open");
    moreTools.setAttribute("aria-expanded", String(open));
    moreTools.textContent = t(open ? "smenu_tools_less" : "smenu_tools_more");
  });
  tools.append(moreTools);
  const where = el("p", { class: "space-where", id: "space-where", hidden: true });
  const state = el("div", { class: "space-folder-state", id: "space-folder-state", role: "alert", hidden: true });
  section.querySelector(".view-head").after(where, state);

  // ---------- the spaces value ----------

  const nameOf = (space) => {
    if (typeof space.name === "string" && space.name) return space.name;
    if (space.name && typeof space.name === "object" && space.name.en) return space.name.en;
    return t("space_home");
  };

  // ---------- menus ----------

  // A small menu under its button; each item is [text, action].
  function menu(button, items) {
    const box = el("div", { class: "space-menu-pop", role: "menu" });
    const close = () => {
      box.remove();
      document.removeEventListener("pointerdown", outside, true);
      document.removeEventListener("keydown", escape, true);
      button.setAttribute("aria-expanded", "false");
    };
    const outside = (e) => {
      if (!box.contains(e.target) && e.target !== button) close();
    };
    const escape = (e) => {
      if (e.key === "Escape") {
        close();
        button.focus();
      }
    };
    for (const [text, action, cls, off] of items) {
      box.append(el("button", { type: "button", role: "menuitem", class: cls || "", disabled: Boolean(off), title: off || "", onclick: () => {
        close();
        action();
      } }, text));
    }
    const r = button.getBoundingClientRect();
    box.style.top = r.bottom + window.scrollY + 4 + "px";
    box.style.left = Math.max(8, Math.min(r.left + window.scrollX, window.innerWidth - 260)) + "px";
    document.body.append(box);
    button.setAttribute("aria-expanded", "true");
    document.addEventListener("pointerdown", outside, true);
    document.addEventListener("keydown", escape, true);
    box.querySelector("button")?.focus();
  }

  plus.addEventListener("click", () => menu(plus, [
    [t("smenu_new_space"), newSpace, "smenu-new-space"],
    [t("smenu_open_folder"), openFolder, "smenu-open-folder"],
  ]));

  more.addEventListener("click", () => {
    const space = desk.space();
    if (!space) return;
    const items = [];
    const off = editsOff(space) ? t("sfolder_edits_off") : "";
    if (space.folder) items.push([t("smenu_to_folder"), () => toFolder(space), "smenu-to-folder", off]);
    if (space.id !== "mine") {
      items.push(space.archived
        ? [t("smenu_unarchive"), () => archive(space, false), "smenu-unarchive", off]
        : [t("smenu_archive"), () => archive(space, true), "smenu-archive", off]);
      items.push([t("smenu_delete"), () => remove(space), "smenu-delete danger"]);
    }
    if (!items.length) items.push([t("smenu_home_stays"), () => {}, "smenu-none"]);
    menu(more, items);
  });

  // ---------- a new space ----------

  function dialog(title, body, actions) {
    const dlg = el("dialog", { class: "ask space-dlg" });
    const form = el("form", { method: "dialog" }, el("h2", {}, title), ...body, el("menu", {}, ...actions));
    dlg.append(form);
    document.body.append(dlg);
    dlg.addEventListener("close", () => dlg.remove());
    dlg.showModal();
    return { dlg, form };
  }

  function newSpace() {
    const name = el("input", { class: "snew-name", maxLength: 40, autocomplete: "off" });
    const icon = el("input", { class: "snew-icon", value: "📁", maxLength: 8, autocomplete: "off" });
    const goal = el("textarea", { class: "snew-goal", rows: 3, placeholder: t("snew_goal_ph") });
    const error = el("p", { class: "snew-error", role: "alert", hidden: true });
    const make = el("button", { type: "submit", class: "primary snew-make" }, t("snew_make"));
    const cancel = el("button", { type: "button", class: "snew-cancel" }, t("snew_cancel"));
    const { dlg, form } = dialog(t("snew_title"), [
      el("label", { class: "snew-row" }, el("span", {}, t("snew_name")), name),
      el("label", { class: "snew-row" }, el("span", {}, t("snew_icon")), icon),
      el("label", { class: "snew-row" }, el("span", {}, t("snew_goal")), goal),
      error,
    ], [cancel, make]);
    cancel.addEventListener("click", () => dlg.close());
    name.focus();
    // The space a make sent when its answer was lost: a make pressed again
    // takes it when it is there, so the space is made once.
    const unanswered = unansweredMakes();
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const words = name.value.trim();
      if (!words) {
        error.textContent = t("snew_name_needed");
        error.hidden = false;
        name.focus();
        return;
      }
      make.disabled = true;
      let id = "";
      try {
        // A deleted space keeps its folder (documents, tasks, chat): its id
        // is never given again, listed in "gone" or not.
        const folders = (await deskCall("folders", { op: "space_ids" })).ids;
        await changeSpaces((prefs) => {
          const value = prefs[SPACES];
          // The make whose answer was lost is there: it is this one.
          const was = unanswered.sent(words);
          const made = was && spaceRecords(value).find((x) => x.id === was && x.name === words);
          if (made) {
            id = made.id;
            return null;
          }
          id = newSpaceID(words, [...spaceIDs(value), ...goneIDs(prefs[GONE]), ...(Array.isArray(folders) ? folders : [])]);
          return { [SPACES]: withNewSpace(value, { id, name: words, icon: icon.value.trim() }, prefs["desk:apps:layout"]) };
        });
        const aim = goal.value.trim();
        if (aim) await deskCall("notes", { scope: "space:" + id, text: "## " + t("snew_goal_heading") + "\n\n" + aim + "\n" });
      } catch (err) {
        if (err.lost && id) unanswered.lost(words, id);
        make.disabled = false;
        error.textContent = err.message;
        error.hidden = false;
        return;
      }
      dlg.close();
      desk.go("#space/" + id);
    });
  }

  // ---------- a project folder ----------

  async function checkFolder(host, path) {
    const a = (await postJSON("/api/apps/folders", { op: "check", dir: path })).answer || {};
    if (!a.ok) return { ok: false, text: a.error || "?" };
    if (a.space) return { ok: true, text: t("sfolder_space", { name: a.space.name || a.dir, n: a.apps || 0 }) };
    if (!a.exists) return { ok: true, text: t("sfolder_new") };
    return { ok: true, text: t("sfolder_plain", { n: a.apps || 0 }) };
  }

  async function openFolder() {
    const chosen = await openFolderBrowser({ title: t("sfolder_title"), hosts: false, check: checkFolder, confirmLabel: t("sfolder_open") });
    if (!chosen) return;
    let a;
    try {
      a = await deskCall("folders", { op: "open", dir: chosen.path });
    } catch (e) {
      desk.toast(e.message);
      return;
    }
    desk.go("#space/" + a.space);
    if (Array.isArray(a.clashes) && a.clashes.length) {
      dialog(t("sfolder_clash_h"), [
        el("p", {}, t("sfolder_clashes")),
        el("ul", { class: "sfolder-clashes" }, ...a.clashes.map((c) => el("li", {}, String(c)))),
      ], [el("button", { type: "submit", class: "primary" }, t("sfolder_ok"))]);
    }
  }

  // ---------- archive and delete ----------

  async function archive(space, on) {
    try {
      await changeSpaces((prefs) => (prefs[SPACES] ? { [SPACES]: withArchived(prefs[SPACES], space.id, on) } : null));
    } catch (e) {
      desk.toast(e.message);
      return;
    }
    desk.toast(t(on ? "sarch_done" : "sarch_back"));
    await desk.open(space.id);
  }

  async function remove(space) {
    const name = nameOf(space);
    const asked = space.folder ? t("sdel_ask_folder", { name, folder: space.folder }) : t("sdel_ask", { name });
    if (!(await desk.ask(asked))) return;
    try {
      await changeSpaces((prefs) => {
        const value = prefs[SPACES];
        if (!value || !spaceIDs(value).includes(space.id)) return null;
        const out = withoutSpace(value, prefs[GONE], space.id);
        return { [SPACES]: out.value, [GONE]: out.gone };
      });
    } catch (e) {
      desk.toast(e.message);
      return;
    }
    desk.toast(t("sdel_done", { name }));
    desk.go("#space/mine");
  }

  // ---------- an app into a folder space ----------

  function toFolder(space) {
    const apps = desk.apps().filter((a) => a && a.id && a.folder !== space.id).sort((a, b) => String(a.name || a.id).localeCompare(String(b.name || b.id)));
    if (!apps.length) {
      desk.toast(t("sto_none"));
      return;
    }
    const pick = el("select", { class: "sto-app" }, ...apps.map((a) => el("option", { value: a.id }, (a.icon || "") + " " + (a.name || a.id))));
    const said = el("p", { class: "sto-said", role: "alert", hidden: true });
    const move = el("button", { type: "button", class: "primary sto-move" }, t("sto_move"));
    const copy = el("button", { type: "button", class: "sto-copy" }, t("sto_copy"));
    const cancel = el("button", { type: "button", class: "sto-cancel" }, t("snew_cancel"));
    const { dlg } = dialog(t("sto_title", { name: nameOf(space) }), [
      el("label", { class: "snew-row" }, el("span", {}, t("sto_app")), pick),
      el("p", { class: "note" }, t("sto_about")),
      said,
    ], [cancel, copy, move]);
    cancel.addEventListener("click", () => dlg.close());
    // A copy or move whose answer did not come, asked again for the same
    // app, carries its key: the program gives the app it put there.
    const puts = unansweredMakes();
    const put = async (moving) => {
      move.disabled = copy.disabled = true;
      const from = apps.find((a) => a.id === pick.value);
      try {
        const key = puts.key([pick.value, space.id, moving]);
        const a = await deskCall("to_folder", { id: pick.value, space: space.id, move: moving, key });
        puts.answered(key);
        const id = String((a.app && a.app.id) || pick.value);
        await changeSpace(space.id, (rec) => {
          const groups = Array.isArray(rec.groups) && rec.groups.length ? rec.groups : [{ id: "g0", ids: [] }];
          if (groups.some((g) => Array.isArray(g?.ids) && g.ids.map(String).includes(id))) return null;
          const first = { ...groups[0], ids: [...(groups[0].ids || []), id] };
          return { ...rec, groups: [first, ...groups.slice(1)] };
        });
        dlg.close();
        desk.toast(moving ? t("sto_done_move", { name: from.name || from.id }) : t("sto_done_copy", { name: from.name || from.id, id }));
        await desk.reloadApps();
        await desk.open(space.id);
      } catch (e) {
        said.textContent = e.message;
        said.hidden = false;
        move.disabled = copy.disabled = false;
      }
    };
    move.addEventListener("click", () => put(true));
    copy.addEventListener("click", () => put(false));
  }

  // ---------- the head ----------

  function shown(space) {
    const src = iconImage(space);
    face.hidden = !src;
    if (src) face.src = src;
    else face.removeAttribute("src");
    where.hidden = !(space && space.folder);
    where.textContent = space && space.folder ? t("sfolder_where", { folder: space.folder }) : "";
    const key = folderStateKey(space);
    state.hidden = !key;
    state.replaceChildren();
    if (key) {
      state.dataset.state = space.folder_state;
      state.append(el("p", {}, t(key, { folder: space.folder || "" }) + " " + t("sfolder_edits_off")));
      if (space.folder_state === "conflict") {
        state.append(el("button", { type: "button", class: "sfolder-git", onclick: () => section.querySelector("#space-git")?.click() }, t("sfolder_git")));
      }
    }
  }

  return { shown };
}
