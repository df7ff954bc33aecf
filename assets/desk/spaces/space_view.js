// A space's drawing in the desk: reads the spaces from the desk
// preferences, completes the drawing with the layout, lets the person move
// cards, frames and notes, pan and zoom, Tidy up, Undo and build the next
// planned app, and saves the whole drawing back on the revision it read (a
// conflict shows the spaces as they are now). One space at a time. A folder
// space read while its folder was gone or conflicted can be looked at, not
// changed: its edits would be lost, so none is made and nothing is saved.
import { askWords } from "../lib/desk_dialog.js";
import { el, morphChildren, setOff, svg } from "../lib/dom.js";
import { postJSON, unansweredMakes } from "../lib/op.js";
import { CARD_H, CARD_W, fillCanvas, nextHolder, tidied } from "./space_layout.js";
import { drawSpace } from "./space_draw.js";
import * as edit from "./space_edit.js";
import { editsOff, sameJSON } from "./space_menu_model.js";
import { plannedAsk, readSite, siteDrawing } from "../sites/site_draw.js";

const ZOOM_MIN = 0.2;
const ZOOM_MAX = 2.5;
const ZOOM_STEP = 1.2;
const FIT_MAX = 1.4;
const FIT_MARGIN = 60;
const VIEW_SAVE_MS = 400;
const DRAG_SLOP = 3;
// How often the cards' glances are asked for again while the drawing shows.
const GLANCE_EVERY_MS = 30000;
const MIN_FRAME_W = 120;
const MIN_FRAME_H = 80;
// The tools that change the shown space's record.
const EDIT_TOOLS = ["#space-add-note", "#space-add-frame", "#space-add-holder", "#space-tidy", "#space-undo", "#space-next"];

const clampZoom = (z) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));

// desk: {t, toast, apps() (the listed apps), build(holderAsk), components
// (the component cards' source, comp_cards.js)}.
export function installSpaceView(desk) {
  const { t } = desk;
  const section = document.querySelector("#view-space");
  const picker = section.querySelector("#space-pick");
  const host = section.querySelector("#space-canvas");
  const note = section.querySelector("#space-note");
  const s = {
    id: "",
    value: null, // "desk:spaces"
    rev: 0,
    space: null,
    // The space the page shows: an open reads the next one and its glances
    // before it draws it, and the head's buttons act on what is drawn.
    shown: null,
    drawing: null,
    glances: {},
    unread: {},
    flows: [],
    tasks: { id: "", open: {} }, // the open tasks per app, of space `id`
    saving: null,
    again: false,
    saves: 0, // the saves asked for, so that a read knows whether one came meanwhile
    unsure: null, // {rev, value} of a save whose answer was lost and not yet known stored
    viewTimer: 0,
    selected: null, // {kind: "note" | "link" | "frame", id}
  };

  const svgRoot = svg("svg", { class: "space-svg", role: "img" },
    svg("defs", {}, svg("marker", { id: "space-arrow", viewBox: "0 0 10 10", refX: 9, refY: 5, markerWidth: 7, markerHeight: 7, orient: "auto-start-reverse" },
      svg("path", { d: "M0 0L10 5L0 10z", class: "space-arrow-head" }))));
  const stage = svg("g", { class: "space-stage" });
  svgRoot.append(stage);
  host.append(svgRoot);

  const locked = () => editsOff(s.space);

  function showLocked() {
    const off = locked();
    section.classList.toggle("space-edits-off", off);
    for (const sel of EDIT_TOOLS) setOff(section.querySelector(sel), off, t("sfolder_edits_off"));
  }

  function appsByID() {
    return new Map(desk.apps().map((a) => [a.id, a]));
  }

  function spaceList() {
    return Array.isArray(s.value?.spaces) ? s.value.spaces.filter((x) => x && typeof x === "object") : [];
  }

  // The home space, as readers see it before it is stored.
  const homeSpace = () => ({ id: "mine", kind: "own", name: "", icon: "🏠", groups: [] });

  function nameOf(space) {
    if (typeof space.name === "string" && space.name) return space.name;
    if (space.name && typeof space.name === "object" && space.name.en) return space.name.en;
    return t("space_home");
  }

  function take(prefs) {
    const value = prefs && prefs["desk:spaces"];
    s.value = value && typeof value === "object" ? value : { v: 1, current: "mine", spaces: [] };
    s.rev = Number(prefs && prefs["desk:spaces:rev"]) || 0;
  }

  async function load() {
    const { answer } = await postJSON("/api/apps/prefs", {});
    if (!answer || !answer.ok) throw new Error((answer && answer.error) || "prefs");
    take(answer.prefs);
  }

  function spaceAppIDs() {
    return (s.space.groups || []).flatMap((g) => (Array.isArray(g?.ids) ? g.ids.map(String) : []));
  }

  // `still()`: whether the answer is still for what is shown when it comes.
  async function loadGlances(ids, still = () => true) {
    try {
      const { answer } = await postJSON("/api/apps/glances", { IDs: ids });
      if (!still()) return;
      if (answer && answer.ok) {
        s.glances = answer.glances || {};
        s.unread = answer.unread || {};
        s.flows = answer.flows || [];
        return;
      }
    } catch {
      // Without glances the cards show no lines.
      if (!still()) return;
    }
    s.glances = {};
    s.unread = {};
    s.flows = [];
  }

  function layout() {
    const groups = Array.isArray(s.space.groups) ? s.space.groups : [];
    // A site space draws its website: pages, links, look and data.
    s.siteDrawn = s.site && s.site.id === s.space.id ? siteDrawing(s.site.map, t) : null;
    const site = s.siteDrawn;
    const comps = !site && desk.components ? desk.components.of(spaceAppIDs()) : [];
    s.drawing = fillCanvas(site ? site.groups : groups, site ? site.keys : appsByID(), s.space.canvas, comps);
    if (site) site.dress(s.drawing);
  }

  // Archived spaces wait in a group of their own at the end.
  function renderPicker() {
    const option = (x) => el("option", { value: x.id, selected: x.id === s.id, dataset: { key: "space:" + x.id } }, (x.icon || "📁") + " " + nameOf(x) + (x.folder_state ? " ⚠" : ""));
    const stored = spaceList();
    const list = stored.some((x) => x.id === "mine") ? stored : [homeSpace(), ...stored];
    const archived = list.filter((x) => x.archived);
    morphChildren(picker, [...list.filter((x) => !x.archived).map(option),
      ...(archived.length ? [el("optgroup", { label: t("space_archived"), dataset: { key: "archived" } }, ...archived.map(option))] : [])]);
  }

  function render() {
    s.shown = s.space;
    renderPicker();
    showLocked();
    if (!s.space) {
      // No space, no drawing: nothing left to move, zoom or save.
      s.drawing = null;
      s.selected = null;
      stage.replaceChildren();
      note.textContent = t("space_none");
      note.hidden = false;
      return;
    }
    const apps = s.siteDrawn ? new Map([...appsByID(), ...s.siteDrawn.cards]) : appsByID();
    const glances = s.siteDrawn ? { ...s.glances, ...s.siteDrawn.glances } : s.glances;
    const empty = !s.drawing.frames.length;
    note.textContent = empty ? t("space_empty") : "";
    note.hidden = !empty;
    const live = desk.live ? desk.live() : null;
    stage.replaceChildren(drawSpace(s.drawing, {
      apps, glances, unread: s.unread, flows: s.flows, tasks: s.tasks.id === s.id ? s.tasks.open : {}, now: Date.now(), t,
      comps: desk.components ? desk.components.byKey() : null,
      live: live ? (id, app) => live.live(id, app) : null,
    }));
    const sel = s.selected;
    const attr = sel && { note: "data-note", link: "data-link", frame: "data-gid" }[sel.kind];
    if (attr) for (const node of stage.querySelectorAll(`[${attr}="${CSS.escape(sel.id)}"]`)) node.classList.add("space-selected");
    applyView();
  }

  function applyView() {
    const v = s.drawing.view;
    stage.setAttribute("transform", `translate(${v.x},${v.y}) scale(${v.z})`);
  }

  // Only the newest open draws: the app list may come in while one loads.
  let opening = 0;
  async function open(id) {
    const mine = ++opening;
    // The shown space's edits on their way go into it first, and the read
    // comes after them: it is never older than the page's own save. An edit
    // made while it was read sends it again.
    let saves;
    do {
      await settled();
      if (mine !== opening) return;
      saves = s.saves;
      await load();
      if (mine !== opening) return;
    } while (saves !== s.saves);
    const list = spaceList();
    const was = s.id;
    s.id = id || s.value.current || (list[0] && list[0].id) || "mine";
    // What was picked belongs to the space it was picked in.
    if (s.id !== was) s.selected = null;
    s.space = list.find((x) => x.id === s.id) || (s.id === "mine" ? homeSpace() : null);
    s.site = null;
    if (s.space && s.space.site) {
      try {
        s.site = await readSite(s.space);
      } catch (e) {
        desk.toast(e.message);
      }
      if (mine !== opening) return;
    }
    if (s.space) {
      layout();
      await Promise.all([loadGlances(spaceAppIDs()), desk.components && desk.components.load()]);
      if (mine !== opening) return;
      // Edits of the drawing made meanwhile stay in it.
      if (saves !== s.saves) s.space.canvas = s.drawing;
      layout();
    }
    render();
    if (desk.shown) desk.shown(s.space);
  }

  // ---------- saving ----------

  // The space as the page saves it; a preset becomes the person's own.
  function record() {
    if (s.space.kind === "preset") s.space.kind = "own";
    return { ...s.space, groups: s.space.groups || [], canvas: s.siteDrawn ? s.siteDrawn.undress(s.drawing) : s.drawing };
  }

  // Whether `prefs` are the spaces as the page's save `sent` ({rev, value})
  // left them: the revision after it, holding what it sent.
  const landed = (prefs, sent) =>
    Boolean(prefs && sent) && Number(prefs["desk:spaces:rev"]) === sent.rev + 1 && sameJSON(prefs["desk:spaces"], sent.value);

  async function saveNow() {
    if (locked()) return;
    const rec = record();
    const spaces = spaceList().some((x) => x.id === rec.id)
      ? s.value.spaces.map((x) => (x && x.id === rec.id ? rec : x))
      : [...(s.value.spaces || []), rec];
    const value = { ...s.value, spaces };
    const rev = s.rev;
    // What is sent, as it was sent: the page's drawing goes on changing.
    const sent = { rev, value: JSON.parse(JSON.stringify(value)) };
    let answer;
    try {
      ({ answer } = await postJSON("/api/apps/prefs", { set: { "desk:spaces": sent.value }, base: { "desk:spaces": rev } }));
    } catch (e) {
      // No answer: the save stands when the next revision holds what it
      // sent, and the next save goes on that revision. When that cannot be
      // read now, the next save's refusal tells.
      const now = e.lost ? await postJSON("/api/apps/prefs", {}).then((r) => r.answer, () => null) : null;
      if (!landed(now && now.ok ? now.prefs : null, sent)) {
        if (e.lost) s.unsure = sent;
        throw e;
      }
      take(now.prefs);
      return;
    }
    const unsure = s.unsure;
    s.unsure = null;
    if (answer && answer.ok) {
      // The page's own copy stays the one it edits: a change made while
      // this save was on its way goes with the next one.
      take(answer.prefs);
      return;
    }
    if (answer && answer.conflict && landed(answer.prefs, unsure)) {
      // The spaces moved on by the page's own save whose answer was lost:
      // this one goes again on the revision that save made.
      take(answer.prefs);
      return saveNow();
    }
    if (answer && answer.conflict) {
      // The spaces moved on elsewhere: show them as they are now. Changes
      // waiting to be saved were made on the refused copy and go with it.
      s.again = false;
      clearTimeout(s.viewTimer);
      s.viewTimer = 0;
      take(answer.prefs);
      s.space = spaceList().find((x) => x.id === s.id) || null;
      if (s.space) layout();
      render();
      desk.toast(t("space_changed"));
      return;
    }
    desk.toast(t("space_not_saved", { error: (answer && answer.error) || "?" }));
  }

  // One save at a time; a change made meanwhile is saved after it.
  function save() {
    if (locked() || !s.space) return Promise.resolve();
    s.saves++;
    if (s.saving) {
      s.again = true;
      return s.saving;
    }
    s.saving = saveNow()
      .catch((e) => desk.toast(t("space_not_saved", { error: e.message })))
      .finally(() => {
        s.saving = null;
        if (s.again) {
          s.again = false;
          save();
        }
      });
    return s.saving;
  }

  // Until no save of the page is on its way or waiting, a pan or zoom not
  // yet saved included.
  async function settled() {
    if (s.viewTimer) {
      clearTimeout(s.viewTimer);
      s.viewTimer = 0;
      save();
    }
    while (s.saving) await s.saving;
  }

  // ---------- the person's edits ----------

  // An edit of the groups or the drawing, drawn and saved.
  function changed() {
    render();
    save();
  }

  // Asks for words in the desk's dialog; null when cancelled, or when the
  // space was left or locked while the dialog was open.
  async function askHere(question, value) {
    const id = s.id;
    const words = await askWords(question, value);
    return words === null || s.id !== id || !s.space || locked() ? null : words;
  }

  function edits() {
    if (!Array.isArray(s.space.groups)) s.space.groups = [];
    return { groups: s.space.groups, drawing: s.drawing };
  }

  // The middle of what the window shows, in drawing units.
  function middle() {
    const box = svgRoot.getBoundingClientRect();
    const v = s.drawing.view;
    return { x: (box.width / 2 - v.x) / v.z, y: (box.height / 2 - v.y) / v.z };
  }

  function toDrawing(e) {
    const box = svgRoot.getBoundingClientRect();
    const v = s.drawing.view;
    return { x: (e.clientX - box.left - v.x) / v.z, y: (e.clientY - box.top - v.y) / v.z };
  }

  // The last drawn frame that holds the point.
  function frameAt(x, y) {
    let hit = null;
    for (const f of s.drawing.frames) if (x >= f.x && x <= f.x + f.w && y >= f.y && y <= f.y + f.h) hit = f;
    return hit;
  }

  function cardsOfFrame(gid) {
    const g = (s.space.groups || []).find((x) => x && x.id === gid);
    return [
      ...(g && Array.isArray(g.ids) ? g.ids.map(String) : []),
      ...s.drawing.holders.filter((h) => h.gid === gid).map((h) => "h:" + h.id),
    ].filter((k) => s.drawing.pos[k]);
  }

  // A card dropped with its centre in a frame joins that frame's group.
  function regroup(key) {
    // A component card never changes group.
    if (key.startsWith("c:")) return;
    const p = s.drawing.pos[key];
    const f = frameAt(p.x + CARD_W / 2, p.y + CARD_H / 2);
    if (!f) return;
    if (key.startsWith("h:")) {
      const h = s.drawing.holders.find((x) => "h:" + x.id === key);
      if (h && h.gid !== f.gid) Object.assign(h, { gid: f.gid, gname: f.name || "" });
      return;
    }
    const groups = s.space.groups || [];
    const from = groups.find((g) => Array.isArray(g?.ids) && g.ids.map(String).includes(key));
    const to = groups.find((g) => g && g.id === f.gid);
    if (!to || from === to) return;
    if (from) from.ids = from.ids.filter((x) => String(x) !== key);
    to.ids = [...(to.ids || []), key];
  }

  let drag = null;

  // What a card, frame, grip or note drag moves, found by its id in the
  // drawing as it is now: the space may be read again under the drag (a
  // pack's next version, its Build done, another writer's change), and the
  // move goes on in that drawing; a card gone from it is moved no more.
  function dragged(d) {
    if (d.kind === "note") return s.drawing.notes.find((x) => (x.id || "") === d.id) || null;
    if (d.kind === "frame" || d.kind === "size") return s.drawing.frames.find((x) => x.gid === d.gid) || null;
    if (d.kind === "card") return stage.querySelector(`.space-card[data-key="${CSS.escape(d.key)}"]`);
    return null;
  }

  svgRoot.addEventListener("pointerdown", (e) => {
    if (!s.drawing || e.button !== 0) return;
    // A live card's button acts; it starts no drag.
    const liveBtn = e.target.closest(".space-live-btn");
    if (liveBtn) {
      const live = desk.live ? desk.live() : null;
      const card = liveBtn.closest(".space-card");
      if (live && card) live.act(card.dataset.key, liveBtn.dataset.act, liveBtn);
      e.stopPropagation();
      return;
    }
    const at = toDrawing(e);
    const card = e.target.closest(".space-card");
    const head = e.target.closest(".space-frame-head, .space-frame-name");
    const noteHit = e.target.closest(".space-note");
    const grip = e.target.closest(".space-frame-grip");
    const swatch = e.target.closest(".space-frame-swatch");
    const linkHit = e.target.closest("[data-link]");
    const frameHit = e.target.closest(".space-frame");
    s.selected = noteHit ? { kind: "note", id: noteHit.dataset.note }
      : linkHit ? { kind: "link", id: linkHit.dataset.link }
        : frameHit && !card ? { kind: "frame", id: frameHit.dataset.gid } : null;
    if (locked()) {
      // Only looking: a card still opens on a click, the drawing still pans.
      drag = card ? { kind: "card", key: card.dataset.key, start: at, from: { ...s.drawing.pos[card.dataset.key] }, moved: false, target: e.target, still: true }
        : { kind: "pan", start: { x: e.clientX, y: e.clientY }, from: { ...s.drawing.view }, moved: false };
      svgRoot.setPointerCapture(e.pointerId);
      return;
    }
    if (swatch) {
      edit.nextColor(edits(), frameHit.dataset.gid);
      changed();
      return;
    }
    if (card && e.shiftKey) {
      drag = { kind: "connect", key: card.dataset.key, moved: true };
    } else if (grip) {
      const f = s.drawing.frames.find((x) => x.gid === frameHit.dataset.gid);
      if (f) drag = { kind: "size", gid: f.gid, start: at, from: { w: f.w, h: f.h }, moved: false };
    } else if (card) {
      const key = card.dataset.key;
      drag = { kind: "card", key, start: at, from: { ...s.drawing.pos[key] }, moved: false, target: e.target };
    } else if (noteHit) {
      const n = s.drawing.notes.find((x) => (x.id || "") === noteHit.dataset.note);
      if (n) drag = { kind: "note", id: n.id || "", start: at, from: { x: n.x, y: n.y }, moved: false };
    } else if (head) {
      const f = s.drawing.frames.find((x) => x.gid === head.parentNode.dataset.gid);
      if (f) {
        const cards = cardsOfFrame(f.gid).map((k) => [k, { ...s.drawing.pos[k] }]);
        drag = { kind: "frame", gid: f.gid, cards, start: at, from: { x: f.x, y: f.y }, moved: false };
      }
    } else {
      drag = { kind: "pan", start: { x: e.clientX, y: e.clientY }, from: { ...s.drawing.view }, moved: false };
    }
    if (drag) svgRoot.setPointerCapture(e.pointerId);
  });

  svgRoot.addEventListener("pointermove", (e) => {
    if (!drag || drag.kind === "connect" || !s.drawing) return;
    if (drag.kind === "pan") {
      const dx = e.clientX - drag.start.x;
      const dy = e.clientY - drag.start.y;
      if (Math.abs(dx) + Math.abs(dy) > DRAG_SLOP) drag.moved = true;
      s.drawing.view.x = drag.from.x + dx;
      s.drawing.view.y = drag.from.y + dy;
      applyView();
      return;
    }
    const at = toDrawing(e);
    const dx = Math.round(at.x - drag.start.x);
    const dy = Math.round(at.y - drag.start.y);
    if (drag.still) return;
    if (Math.abs(dx) + Math.abs(dy) > DRAG_SLOP) drag.moved = true;
    if (!drag.moved) return;
    const moving = dragged(drag);
    if (drag.kind === "card" && moving) s.drawing.pos[drag.key] = { x: drag.from.x + dx, y: drag.from.y + dy };
    if (drag.kind === "size" && moving) {
      Object.assign(moving, { w: Math.max(MIN_FRAME_W, drag.from.w + dx), h: Math.max(MIN_FRAME_H, drag.from.h + dy) });
    }
    if (drag.kind === "note" && moving) Object.assign(moving, { x: drag.from.x + dx, y: drag.from.y + dy });
    if (drag.kind === "frame" && moving) {
      Object.assign(moving, { x: drag.from.x + dx, y: drag.from.y + dy });
      for (const [k, p] of drag.cards) s.drawing.pos[k] = { x: p.x + dx, y: p.y + dy };
    }
    render();
  });

  const endDrag = (e) => {
    const d = drag;
    drag = null;
    // The space went under the drag (deleted elsewhere): nothing to drop into.
    if (!s.drawing) return;
    if (d && d.kind === "connect") {
      // An arrow to the card or frame under the pointer.
      const hit = document.elementFromPoint(e.clientX, e.clientY);
      const to = hit && hit.closest(".space-card");
      const frame = hit && hit.closest(".space-frame");
      const end = to ? to.dataset.key : frame ? "g:" + frame.dataset.gid : "";
      if (end && edit.addLink(edits(), d.key, end)) changed();
      return;
    }
    if (d && !d.moved && d.kind === "card" && d.key.startsWith("c:") && desk.components) {
      desk.components.hit(d.key, d.target);
      return;
    }
    if (!d || !d.moved) {
      // A site's planned page opens the site's Build to have it written.
      const h = d && d.kind === "card" && s.siteDrawn && s.drawing.holders.find((x) => "h:" + x.id === d.key);
      if (h && String(h.file || "").trim() && desk.buildPage) {
        const ask = plannedAsk(h, t);
        desk.buildPage(s.site.site, ask.prompt, ask.line);
      }
      render();
      return;
    }
    if (d.kind === "pan") {
      viewChanged();
      return;
    }
    if (d.kind === "card" && !dragged(d)) return;
    if (d.kind === "card") regroup(d.key);
    s.drawing.hand = true;
    render();
    save();
  };
  svgRoot.addEventListener("pointerup", endDrag);
  svgRoot.addEventListener("pointercancel", endDrag);

  function viewChanged() {
    clearTimeout(s.viewTimer);
    s.viewTimer = setTimeout(() => {
      s.viewTimer = 0;
      save();
    }, VIEW_SAVE_MS);
  }

  svgRoot.addEventListener("wheel", (e) => {
    if (!s.drawing) return;
    e.preventDefault();
    const v = s.drawing.view;
    const z = clampZoom(e.deltaY < 0 ? v.z * ZOOM_STEP : v.z / ZOOM_STEP);
    const box = svgRoot.getBoundingClientRect();
    const px = e.clientX - box.left;
    const py = e.clientY - box.top;
    // The point under the pointer stays where it is.
    v.x = px - ((px - v.x) * z) / v.z;
    v.y = py - ((py - v.y) * z) / v.z;
    v.z = z;
    applyView();
    viewChanged();
  }, { passive: false });

  function fit() {
    const d = s.drawing;
    if (!d || !d.frames.length) return;
    const boxes = [...d.frames.map((f) => [f.x, f.y, f.x + f.w, f.y + f.h]),
      ...d.notes.filter((n) => typeof n.x === "number").map((n) => [n.x, n.y, n.x + (n.w || 200), n.y + 60])];
    const x0 = Math.min(...boxes.map((b) => b[0]));
    const y0 = Math.min(...boxes.map((b) => b[1]));
    const x1 = Math.max(...boxes.map((b) => b[2]));
    const y1 = Math.max(...boxes.map((b) => b[3]));
    const box = svgRoot.getBoundingClientRect();
    const z = clampZoom(Math.min(FIT_MAX, (box.width - FIT_MARGIN) / (x1 - x0), (box.height - FIT_MARGIN) / (y1 - y0)));
    d.view = { x: FIT_MARGIN / 2 - x0 * z, y: FIT_MARGIN / 2 - y0 * z, z };
    applyView();
    viewChanged();
  }

  section.querySelector("#space-tidy").addEventListener("click", () => {
    if (!s.space || locked()) return;
    s.space.canvas = tidied(s.drawing);
    layout();
    render();
    save();
  });

  section.querySelector("#space-next").addEventListener("click", () => {
    if (!s.space || locked()) return;
    const h = nextHolder(s.space.groups || [], s.drawing.holders, s.drawing.links);
    if (!h) {
      desk.toast(t("space_no_holder"));
      return;
    }
    desk.build({
      holder: s.id + "/" + h.id,
      name: h.name,
      prompt: [h.name, h.purpose, h.brief].filter(Boolean).join("\n\n"),
      line: t("space_build_line", { name: h.name }),
    });
  });

  // An Undo whose answer was lost, pressed again, sends its key: the
  // program goes back that one version, not a second.
  const undos = unansweredMakes();
  section.querySelector("#space-undo").addEventListener("click", async () => {
    if (!s.space || locked()) return;
    const id = s.id;
    const key = undos.key(["undo", id]);
    let answer;
    try {
      ({ answer } = await postJSON("/api/apps/space_undo", { space: id, key }));
    } catch (e) {
      desk.toast(e.message);
      return;
    }
    undos.answered(key);
    if (!answer || !answer.ok) {
      desk.toast((answer && answer.error) || "?");
      return;
    }
    desk.toast(t("space_undone"));
    await open(s.id);
  });

  section.querySelector("#space-add-note").addEventListener("click", async () => {
    if (!s.space || locked()) return;
    const text = await askHere(t("space_note_ask"), "");
    const at = middle();
    if (text && edit.addNote(edits(), at.x, at.y, text)) changed();
  });

  section.querySelector("#space-add-frame").addEventListener("click", async () => {
    if (!s.space || locked()) return;
    const name = await askHere(t("space_name_ask"), "");
    if (name === null) return;
    const at = middle();
    edit.addFrame(edits(), at.x, at.y, name);
    changed();
  });

  section.querySelector("#space-add-holder").addEventListener("click", async () => {
    if (!s.space || locked()) return;
    const name = await askHere(t("space_holder_ask"), "");
    const gid = s.selected && s.selected.kind === "frame" ? s.selected.id : "";
    if (!name || !edit.addHolder(edits(), name, gid)) return;
    // Its card takes a place in its frame.
    s.space.canvas = s.drawing;
    layout();
    changed();
  });

  svgRoot.addEventListener("dblclick", async (e) => {
    if (!s.space || locked()) return;
    const holderHit = e.target.closest(".space-holder");
    if (holderHit) {
      const h = s.drawing.holders.find((x) => "h:" + x.id === holderHit.dataset.key);
      const name = h && (await askHere(t("space_holder_ask"), h.name));
      if (!name) return;
      edit.renameHolder(edits(), h.id, name);
      changed();
      return;
    }
    const noteHit = e.target.closest(".space-note");
    const linkHit = e.target.closest("[data-link]");
    const frameHit = e.target.closest(".space-frame");
    if (noteHit) {
      const n = s.drawing.notes.find((x) => x.id === noteHit.dataset.note);
      const text = n && (await askHere(t("space_note_ask"), n.text));
      if (text === null || text === undefined) return;
      edit.setNoteText(edits(), n.id, text);
    } else if (linkHit) {
      const l = s.drawing.links.find((x) => x.id === linkHit.dataset.link);
      const label = l && (await askHere(t("space_label_ask"), l.label || ""));
      if (label === null || label === undefined) return;
      edit.setLabel(edits(), l.id, label);
    } else if (frameHit && !e.target.closest(".space-card")) {
      const g = (s.space.groups || []).find((x) => x.id === frameHit.dataset.gid);
      const name = await askHere(t("space_name_ask"), (g && g.name) || "");
      if (name === null) return;
      edit.renameGroup(edits(), frameHit.dataset.gid, name);
    } else {
      return;
    }
    changed();
  });

  // Delete takes out what was picked in the drawing only while the drawing
  // is what the person sees: not under the Code map or Files shown in its
  // place, nor under a dialog.
  document.addEventListener("keydown", (e) => {
    if (section.hidden || host.hidden || document.querySelector("dialog[open]") || !s.selected || !s.space || locked()) return;
    if (e.key !== "Delete" && e.key !== "Backspace") return;
    if (e.target.closest && e.target.closest("input, textarea, select, [contenteditable]")) return;
    const { kind, id } = s.selected;
    s.selected = null;
    if (kind === "note") edit.removeNote(edits(), id);
    if (kind === "link") edit.removeLink(edits(), id);
    if (kind === "frame" && !edit.removeFrame(edits(), id)) {
      desk.toast(t("space_keep_one"));
      return;
    }
    e.preventDefault();
    // Cards of a deleted frame take places in the frame they joined.
    if (kind === "frame") {
      s.space.canvas = s.drawing;
      layout();
    }
    changed();
  });

  // Fresh glances now and then; the drawing is drawn again only when they
  // changed, and never under a drag.
  setInterval(async () => {
    if (section.hidden || !s.space || drag || document.visibilityState !== "visible") return;
    const before = JSON.stringify([s.glances, s.unread, s.flows]);
    // A space opened (or read again) meanwhile has its own glances read.
    const at = opening;
    await loadGlances(spaceAppIDs(), () => at === opening);
    if (!drag && JSON.stringify([s.glances, s.unread, s.flows]) !== before) render();
  }, GLANCE_EVERY_MS);

  // A folder put back or a conflict resolved shows when the person comes
  // back to the desk, with the edits on again.
  const lookAgain = () => {
    if (!section.hidden && locked() && document.visibilityState === "visible") open(s.id).catch(() => {});
  };
  window.addEventListener("focus", lookAgain);
  document.addEventListener("visibilitychange", lookAgain);

  section.querySelector("#space-fit").addEventListener("click", fit);
  section.querySelector("#space-attention").addEventListener("click", (e) => {
    const on = svgRoot.classList.toggle("space-lens");
    e.currentTarget.setAttribute("aria-pressed", String(on));
  });
  picker.addEventListener("change", () => desk.go("#space/" + picker.value));

  return {
    open: (id) => open(id).catch((e) => desk.toast(e.message)),
    // The shown space's record, or null.
    current: () => s.shown,
    // The open tasks per app of a space, as its Tasks tab last listed them.
    showTasks: (id, open) => {
      const before = JSON.stringify(s.tasks);
      s.tasks = { id, open: open || {} };
      if (s.space && s.drawing && id === s.id && JSON.stringify(s.tasks) !== before) render();
    },
    // The system model of the live cards (canvas_live.js): its glances,
    // unread replies, flows and open tasks; true when the drawing changes.
    model: (answer) => {
      if (!answer || !answer.system || !answer.system.space || answer.system.space.id !== s.id) return false;
      const before = JSON.stringify([s.glances, s.unread, s.flows, s.tasks]);
      s.glances = answer.glances || {};
      s.unread = answer.unread || {};
      s.flows = answer.flows || [];
      const open = {};
      for (const x of answer.system.tasks || []) {
        if (!x || String(x.id || "").startsWith("h:") || !x.part || (x.state !== "open" && x.state !== "doing")) continue;
        const app = String(x.part).split("/")[0];
        open[app] = (open[app] || 0) + 1;
      }
      s.tasks = { id: s.id, open };
      return JSON.stringify([s.glances, s.unread, s.flows, s.tasks]) !== before;
    },
    // The glances and cards again when the app list changed.
    refresh: () => {
      if (s.space && s.drawing) render();
    },
    // A space's name as the person gave it, without the picker's icon; ""
    // for a space the page has not read.
    nameOf: (id) => {
      const space = spaceList().find((x) => x.id === id);
      if (space) return nameOf(space);
      return id === "mine" ? t("space_home") : "";
    },
  };
}
