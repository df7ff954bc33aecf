// The Gallery's space packs on the desk: the "space_packs" op's list offered
// as ready-made spaces, preset spaces kept in step with newer pack versions
// once per opening of the desk, a reset to the pack (with its undo) and
// "Make it my own". The spaces value is changed on the revision it was read
// at, so a change made elsewhere meanwhile is read again, not overwritten.
import { el } from "../lib/dom.js";
import { deskCall, postJSON } from "../lib/op.js";
import { installGalleryApp } from "../apps/app_asks.js";
import { changeSpaces as changeStored } from "./space_menu.js";
import { makeOwn, packSpaceID, resetToPack, stepAll, undoReset, usePack } from "./space_packs_model.js";

// desk: {t, lang(), toast, ask, apps() (the listed apps), reload() (reads
// the app list again), open(id) (draws a space), current() (the shown
// space or null)}.
export function installSpacePacks(desk) {
  const { t } = desk;
  const dialog = document.querySelector("#packs-dialog");
  const list = dialog.querySelector("#packs-list");
  const line = dialog.querySelector("#packs-state");
  const buttons = {
    reset: document.querySelector("#space-pack-reset"),
    undo: document.querySelector("#space-pack-undo"),
    own: document.querySelector("#space-pack-own"),
  };
  let packs = null;

  const named = (name, fallback) => {
    if (typeof name === "string" && name) return name;
    if (name && typeof name === "object") return name[desk.lang()] || name.en || fallback;
    return fallback;
  };

  async function fetchPacks() {
    let a;
    try {
      a = (await postJSON("/api/apps/space_packs", {})).answer;
    } catch {
      a = null;
    }
    if (!a || !a.ok || !Array.isArray(a.packs)) throw new Error((a && a.error) || t("packs_error"));
    packs = a.packs.filter((p) => p && typeof p === "object" && typeof p.id === "string" && p.id);
    return { packs, autoApps: a.auto_apps !== false };
  }

  // fn(value) changes the spaces value in place; false: nothing to save.
  // Saved as every change of the spaces is (the menu's changeSpaces): on
  // the revision read, tried again on fresh spaces when they moved on, and
  // taken as made when a save whose answer was lost is stored.
  async function changeSpaces(fn) {
    let value;
    await changeStored((prefs) => {
      const stored = prefs["desk:spaces"];
      value = stored && typeof stored === "object" ? stored : { v: 1, current: "mine", spaces: [] };
      const next = fn(value);
      if (next === false) return null;
      value = next || value;
      return { "desk:spaces": value };
    });
    return value;
  }

  // Installs the apps this computer can run and does not have, one by one:
  // how many failed.
  async function install(ids) {
    const have = new Set(desk.apps().map((a) => a.id));
    const want = [...new Set(ids)].filter((id) => !have.has(id));
    if (!want.length) return 0;
    // The program's own Gallery: the maker's index as the program reads it.
    let gallery;
    try {
      gallery = await deskCall("gallery", {});
    } catch {
      return want.length;
    }
    const apps = Array.isArray(gallery.apps) ? gallery.apps : [];
    const elsewhere = new Set(Array.isArray(gallery.elsewhere) ? gallery.elsewhere : []);
    let failed = 0;
    let any = false;
    for (const id of want) {
      // Apps that only run on a phone are not for this computer.
      if (elsewhere.has(id)) continue;
      const app = apps.find((a) => a && a.id === id);
      if (!app || !app.url) {
        failed++;
        continue;
      }
      const r = await installGalleryApp(app).catch(() => ({ ok: false }));
      if (r.ok) any = true;
      else failed++;
    }
    if (any) await desk.reload();
    return failed;
  }

  async function installing(ids) {
    const failed = await install(ids);
    if (failed) desk.toast(t("packs_failed", { n: failed }));
  }

  async function use(pack) {
    dialog.close();
    const installed = desk.apps().map((a) => a.id);
    await changeSpaces((value) => usePack(value, pack, installed));
    desk.go("#space/" + packSpaceID(pack));
    await desk.open(packSpaceID(pack));
    await installing(pack.apps || []);
  }

  function drawList(used) {
    if (!packs.length) {
      line.textContent = t("packs_none");
      line.hidden = false;
    }
    list.replaceChildren(...packs.map((p) => {
      const inUse = used.has(packSpaceID(p));
      const button = el("button", { type: "button", className: "primary", disabled: inUse, dataset: { pack: p.id } }, t(inUse ? "packs_in_use" : "packs_use"));
      button.addEventListener("click", () => use(p).catch((e) => desk.toast(e.message)));
      return el("li", { className: "pack" },
        el("span", { className: "pack-icon" }, typeof p.icon === "string" && p.icon ? p.icon : "✨"),
        el("span", { className: "pack-text" },
          el("strong", {}, named(p.name, p.id)),
          el("span", { className: "pack-about" }, named(p.about, "")),
          el("span", { className: "pack-count" }, t("packs_apps", { n: Array.isArray(p.apps) ? p.apps.length : 0 }))),
        button);
    }));
  }

  async function showPacks() {
    list.replaceChildren();
    line.textContent = t("packs_loading");
    line.hidden = false;
    dialog.showModal();
    try {
      await fetchPacks();
      const { answer } = await postJSON("/api/apps/prefs", {});
      const spaces = (answer && answer.prefs && answer.prefs["desk:spaces"] && answer.prefs["desk:spaces"].spaces) || [];
      line.hidden = true;
      drawList(new Set(spaces.filter((x) => x && x.id).map((x) => x.id)));
    } catch (e) {
      line.textContent = e.message;
      line.hidden = false;
    }
  }

  // Once per opening of the desk, when some space is made from a pack.
  async function keepInStep() {
    const { answer } = await postJSON("/api/apps/prefs", {});
    const spaces = answer && answer.ok && answer.prefs && answer.prefs["desk:spaces"] && answer.prefs["desk:spaces"].spaces;
    if (!Array.isArray(spaces) || !spaces.some((x) => x && x.pack)) return;
    const { autoApps } = await fetchPacks();
    let added = null;
    let stepped = [];
    await changeSpaces((value) => {
      const before = new Map((value.spaces || []).filter((x) => x && x.pack).map((x) => [x.id, x.packV]));
      added = stepAll(value, packs, Date.now());
      if (!added) return false;
      stepped = value.spaces.filter((x) => x && before.has(x.id) && before.get(x.id) !== x.packV);
      return value;
    });
    if (!added) return;
    for (const x of stepped) desk.toast(t("packs_stepped", { name: named(x.name, x.id) }));
    const shown = desk.current();
    if (shown) await desk.open(shown.id);
    if (autoApps && added.length) await installing(added);
  }

  async function onShown(fn) {
    const space = desk.current();
    if (!space) return;
    let pack = null;
    if (fn !== makeOwnOf && fn !== undoOf) {
      if (!packs) await fetchPacks();
      pack = packs.find((p) => p.id === space.pack);
      if (!pack) throw new Error(t("packs_error"));
    }
    let after = null;
    await changeSpaces((value) => {
      const mine = (value.spaces || []).find((x) => x && x.id === space.id);
      if (!mine) return false;
      after = fn(value, mine, pack);
      return value;
    });
    await desk.open(space.id);
    if (after) await installing(after);
  }

  const resetOf = (value, space, pack) => {
    resetToPack(value, space, pack);
    return pack.apps || [];
  };
  const undoOf = (value, space) => {
    undoReset(space);
    return null;
  };
  const makeOwnOf = (value, space) => {
    makeOwn(space, named(space.name, space.id));
    return null;
  };

  document.querySelector("#space-packs").addEventListener("click", () => showPacks());
  dialog.querySelector("#packs-close").addEventListener("click", () => dialog.close());
  buttons.reset.addEventListener("click", async () => {
    const space = desk.current();
    if (!space || !(await desk.ask(t("pack_reset_q", { name: named(space.name, space.id) })))) return;
    onShown(resetOf).catch((e) => desk.toast(e.message));
  });
  buttons.undo.addEventListener("click", () => onShown(undoOf).catch((e) => desk.toast(e.message)));
  buttons.own.addEventListener("click", () => onShown(makeOwnOf).catch((e) => desk.toast(e.message)));

  let stepping = null;
  return {
    // The space view drew `space`: the pack's buttons for a preset space.
    shown(space) {
      const preset = Boolean(space && space.kind === "preset" && space.pack);
      buttons.reset.hidden = !preset;
      buttons.own.hidden = !preset;
      buttons.undo.hidden = !(preset && space.undo);
    },
    // Asks for the packs once; a failure is asked again at the next opening.
    keepInStep() {
      if (!stepping) stepping = keepInStep().catch((e) => desk.toast(e.message));
      return stepping;
    },
  };
}
