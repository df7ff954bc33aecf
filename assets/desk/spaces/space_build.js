// A space's Build: the person asks the space's own AI, and watches its turn
// stream in beside the drawing (the same stream rules as an app's build).
// The drawing is read-only while a turn runs and is drawn again as soon as
// the AI changed the space; what the AI shows with show_on_space and asks
// with ask_on_space becomes numbered pins or lettered choices on the
// drawing's cards and frames. The conversation is kept under "space:<id>".
import { addTurnNote, afterDrop, askedRun, chatLog, chatStore, followRun, runGoing, showRunning, stamped, stopRun, streamTurn } from "../lib/chat_log.js";
import { el, setOff } from "../lib/dom.js";
import { deskCall, postJSON } from "../lib/op.js";
import { addAttachments, chatToSave, registerAskBox, splitNext } from "../apps/build.js";
import { asks, dedupe, entryOf, squeeze, takes } from "../apps/onapp.js";
import { modelChoice } from "../lib/model_choice.js";
import { changeSpace } from "./space_menu.js";
import { editsOff } from "./space_menu_model.js";

// After a turn, the drawing is given this long to settle before the pins.
export const PIN_WAIT_MS = 600;
// Pins follow their cards while the drawing pans and zooms.
export const PIN_EVERY_MS = 300;
export const MAX_PINS = 6;
export const MAX_CHOICES = 4;
// Tool results after which the spaces are read again; the code map; the
// site of a Site space.
const RELOAD_AFTER = new Set(["set_space", "new_space", "plan_pages"]);
const CODE_MAP_AFTER = new Set(["set_code_map", "set_code_folder"]);
const SITE_AFTER = new Set(["plan_pages", "write_file", "edit_file", "delete_file", "site_tidy"]);

const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

// What a pin's key points at on the drawing: an app's card (its id), a
// planned app ("h:<holder>") or a frame ("g:<group>"); else a card or
// frame whose name is the key. `nodes`: [{kind: "card"|"frame", key, name}]
// with a card's key as the drawing writes it and a frame's key its group id.
export function pinTarget(key, nodes) {
  const k = text(key).trim();
  if (!k) return null;
  const all = list(nodes);
  if (k.startsWith("g:")) {
    const f = all.find((n) => n.kind === "frame" && n.key === k.slice(2));
    if (f) return f;
  }
  const exact = all.find((n) => n.kind === "card" && n.key === k);
  if (exact) return exact;
  return all.find((n) => n.kind === "card" && n.name === k) || all.find((n) => n.kind === "frame" && n.name === k) || null;
}

// What an ok tool result of the space's AI makes the panel read again: the
// spaces (the shown one's site comes with them), the code map (brought up
// after set_code_folder), or the site alone.
export function readAgainAfter(name) {
  const spaces = RELOAD_AFTER.has(name);
  return {
    spaces,
    codeMap: CODE_MAP_AFTER.has(name),
    showCodeMap: name === "set_code_folder",
    site: SITE_AFTER.has(name) && !spaces,
  };
}

// The pins of an smarks entry: [{n, key, note}], at most MAX_PINS.
export function pinsOf(entry) {
  return list(entry && entry.marks).slice(0, MAX_PINS).map((m, i) => ({
    n: Number.isInteger(m && m.n) ? m.n : i + 1,
    key: text(m && m.id),
    note: text(m && m.note),
  }));
}

// The ask a picked choice sends: "I mean: {label} [{id}]".
export function choiceAsk(t, choice) {
  const c = choice && typeof choice === "object" ? choice : {};
  return t("onapp_mean", { label: squeeze(c.label, 200) }) + " [" + text(c.id) + "]";
}

// desk: {t, toast, space() (the shown record), spaceName() (its name),
// reload(id) (a promise),
// codeMap(id, show) (reads the space's code map again, brought up when
// `show`), site() (reads the shown Site space's site again), section
// (#view-space)}.
export function installSpaceBuild(desk) {
  const { t, section } = desk;
  const toggle = section.querySelector("#space-build-button");
  const panel = section.querySelector("#space-build");
  const log = panel.querySelector(".sbuild-log");
  const form = panel.querySelector("form");
  const prompt = panel.querySelector("textarea");
  const send = panel.querySelector(".sbuild-send");
  const stop = panel.querySelector(".sbuild-stop");
  const fresh = panel.querySelector(".sbuild-new");
  const canvas = section.querySelector("#space-canvas");
  const layer = el("div", { className: "sbuild-pins" });
  canvas.append(layer);

  // What goes with the ask besides its words: files, a phone's pictures,
  // the model the person picked; and the switch that gives the space's AI
  // its apps to build.
  const fileInput = el("input", { type: "file", multiple: true, hidden: true, className: "sbuild-file" });
  const attach = el("label", { className: "sbuild-tool sbuild-attach" }, fileInput, el("span", {}, t("build_attach")));
  const phone = el("button", { type: "button", className: "sbuild-tool sbuild-phone", hidden: true, title: t("phone_menu"), "aria-label": t("phone_menu") }, "📱");
  const files = el("ul", { className: "build-files sbuild-files", hidden: true });
  const model = modelChoice({ label: t("sbuild_model") });
  const builds = el("input", { type: "checkbox", className: "sbuild-builds" });
  const buildsRow = el("label", { className: "sbuild-switch" }, builds, el("span", {}, t("sbuild_builds_apps")));
  prompt.after(files);
  send.before(attach, phone, model.el);
  form.before(buildsRow);
  // The panel also opens from the space's other tabs, where the toolbar's
  // Build is not shown: it closes from its own head too.
  const close = el("button", { type: "button", className: "sbuild-close", title: t("watch_close"), "aria-label": t("watch_close") }, "×");
  panel.querySelector(".sbuild-head").append(close);
  close.addEventListener("click", () => {
    panel.hidden = true;
    toggle.setAttribute("aria-pressed", "false");
  });

  const s = { id: "", chat: [], running: null, writing: null, pins: null, timer: 0, attached: [], store: null };
  const { render, addEntry, addDelta, addAnswer } = chatLog(log, s, entryView, (words) => splitNext(words).text);

  const spaceID = () => (desk.space() && desk.space().id) || "";

  // ---------- the chat ----------

  const storeOf = (id) => chatStore((more) => postJSON("/api/apps/chat", { id: "space:" + id, ...more }), chatToSave);

  async function save() {
    if (!s.id || !s.store) return;
    const id = s.id;
    let saved;
    try {
      saved = await s.store.save(s.chat);
    } catch {
      saved = { ok: false };
    }
    if (!saved.ok) return desk.toast(t("build_chat_unsaved"));
    if (saved.entries && s.id === id) {
      s.chat = saved.entries;
      if (!s.running) render();
    }
  }

  // Another space's conversation starts empty until it is read; the shown
  // one read again stays as it is shown when it cannot be read.
  async function load(id, follows = true) {
    if (id !== s.id || !s.store) {
      s.id = id;
      s.chat = [];
      s.store = id ? storeOf(id) : null;
      render();
    }
    if (!id) return;
    const store = s.store;
    try {
      const got = await store.load(() => s.id === id && s.store === store);
      if (got) s.chat = got;
    } catch {
      // An empty conversation.
    }
    render();
    if (follows) follow(id);
  }

  // A turn of this space still runs (the page opened meanwhile, or this
  // page's stream broke: `from`): wait for it, then show the conversation
  // it left and the space it changed.
  async function follow(id, from = null) {
    const run = await followRun(s, { going: () => runGoing({ kind: "space", id }), setRunning, here: () => s.id === id, extra: { id }, from });
    if (!run) return;
    setRunning(null);
    if (run.stopped) {
      // Only this page's own run is still followed once stopped.
      addTurnNote(s.chat, addEntry, t("build_stopped"));
      await save();
      return;
    }
    if (s.id === id) await load(id, false);
    desk.reload(id);
  }

  function renderFiles() {
    files.replaceChildren(...s.attached.map((f, i) => el("li", { className: "build-file" }, "📎 " + f.name,
      el("button", { type: "button", "aria-label": t("build_unattach", { name: f.name }), onclick: () => {
        s.attached.splice(i, 1);
        renderFiles();
      } }, "×"))));
    files.hidden = s.attached.length === 0;
  }

  fileInput.addEventListener("change", async () => {
    await addAttachments(desk, s.attached, [...fileInput.files]);
    fileInput.value = "";
    renderFiles();
  });

  registerAskBox(desk, { key: "space", name: () => (desk.spaceName ? desk.spaceName() : ""), prompt, button: phone, attached: () => s.attached, shown: renderFiles });

  builds.addEventListener("change", async () => {
    const id = spaceID();
    const on = builds.checked;
    if (!id) return;
    try {
      const stored = await changeSpace(id, (rec) => {
        const next = { ...rec };
        if (on) next.buildsApps = true;
        else delete next.buildsApps;
        return next;
      });
      if (!stored) throw new Error(t("sbuild_not_stored"));
    } catch (err) {
      builds.checked = !on;
      desk.toast(err.message);
      return;
    }
    desk.reload(id);
  });

  // What a tool's ok result changed is read again.
  function afterTool(name, id) {
    const again = readAgainAfter(name);
    if (again.spaces) desk.reload(id);
    if (again.codeMap && desk.codeMap) desk.codeMap(id, again.showCodeMap);
    if (again.site && desk.site) desk.site();
  }

  // ---------- the log ----------

  function entryView(e) {
    const item = el("li", { className: "sbuild-entry", dataset: { role: text(e.role) } });
    if (e.role === "ai") item.textContent = splitNext(e.text).text;
    else if (e.role === "step") item.textContent = "· " + text(e.line);
    else if (e.role === "steps") item.textContent = list(e.steps).map((x) => "· " + text(x)).join("\n");
    else if (e.role === "smarks") {
      const ol = el("ol", { className: "sbuild-marks" });
      for (const p of pinsOf(e)) ol.append(el("li", {}, el("span", { className: "sbuild-pin" }, String(p.n)), " " + (p.note || p.key)));
      item.append(ol, el("button", { type: "button", className: "sbuild-show", onclick: () => showPins(e) }, t("onapp_show")));
    } else if (e.role === "schoose") {
      item.append(el("p", {}, text(e.question)));
      const row = el("div", { className: "sbuild-choices" });
      list(e.choices).slice(0, MAX_CHOICES).forEach((c, i) => {
        const b = el("button", { type: "button", dataset: { i: String(i) }, onclick: () => pick(e, i) }, "ABCD"[i] + " · " + text(c && c.label));
        if (e.answer !== undefined) {
          b.disabled = true;
          if (e.answer === i) b.classList.add("sbuild-picked");
        }
        row.append(b);
      });
      item.append(row);
    } else item.textContent = text(e.text);
    return item;
  }

  const add = (role, words) => addEntry({ role, text: words });

  // ---------- pins on the drawing ----------

  function drawingNodes() {
    const nodes = [];
    for (const g of canvas.querySelectorAll(".space-card[data-key]")) {
      nodes.push({ kind: "card", key: g.dataset.key, name: text(g.querySelector(".space-card-name")?.textContent), node: g });
    }
    for (const g of canvas.querySelectorAll(".space-frame[data-gid]")) {
      nodes.push({ kind: "frame", key: g.dataset.gid, name: text(g.querySelector(".space-frame-name")?.textContent), node: g });
    }
    return nodes;
  }

  function place() {
    const shown = s.pins;
    if (!shown) return;
    const box = canvas.getBoundingClientRect();
    const nodes = drawingNodes();
    // Each pin is moved to where its card is now, not drawn anew: a tap
    // held on a choice across a turn of this still answers.
    const placed = new Set();
    for (const p of shown.items) {
      const hit = pinTarget(p.key, nodes);
      if (!hit) continue;
      let pin = shown.nodes.get(p);
      if (!pin) {
        pin = el("button", { type: "button", className: "sbuild-pin sbuild-on" + (shown.choose ? " sbuild-choice" : ""), dataset: { key: p.key, n: String(p.n) }, title: p.note }, p.label);
        if (shown.choose) pin.addEventListener("click", () => pick(shown.entry, p.i));
        shown.nodes.set(p, pin);
      }
      const r = hit.node.getBoundingClientRect();
      pin.style.left = r.left - box.left + r.width - 12 + "px";
      pin.style.top = r.top - box.top - 10 + "px";
      if (pin.parentNode !== layer) layer.append(pin);
      placed.add(pin);
    }
    for (const pin of [...layer.children]) if (!placed.has(pin)) pin.remove();
  }

  function clearPins() {
    s.pins = null;
    clearInterval(s.timer);
    s.timer = 0;
    layer.replaceChildren();
  }

  function showing(items, entry, choose) {
    clearPins();
    s.pins = { items, entry, choose, nodes: new Map() };
    place();
    s.timer = setInterval(place, PIN_EVERY_MS);
  }

  function showPins(entry) {
    showing(pinsOf(entry).map((p) => ({ ...p, label: String(p.n) })), entry, false);
  }

  function askOnDrawing(entry) {
    const items = list(entry.choices).slice(0, MAX_CHOICES).map((c, i) => ({ key: text(c && c.id), n: i + 1, i, label: "ABCD"[i], note: text(c && c.label) }));
    showing(items, entry, true);
  }

  function pick(entry, i) {
    if (entry.answer !== undefined || s.running) return;
    entry.answer = i;
    clearPins();
    render();
    save();
    prompt.value = choiceAsk(t, list(entry.choices)[i]);
    form.requestSubmit();
  }

  async function after(shows) {
    await new Promise((resolve) => setTimeout(resolve, PIN_WAIT_MS));
    const newest = (role, ok = () => true) => [...shows].reverse().find((e) => e.role === role && ok(e));
    const question = newest("schoose", (e) => e.answer === undefined);
    if (question) askOnDrawing(question);
    else {
      const marks = newest("smarks");
      if (marks) showPins(marks);
    }
  }

  // ---------- a turn ----------

  function setRunning(run) {
    s.running = run;
    showRunning(run, { send, stop });
    section.classList.toggle("space-busy", Boolean(run));
  }

  async function start(e) {
    if (e) e.preventDefault();
    const id = spaceID();
    const words = prompt.value.trim();
    if (s.running || !id) return;
    if (!words) {
      prompt.focus();
      return;
    }
    if (id !== s.id) await load(id);
    clearPins();
    // The drawing is where the turn's changes show.
    section.querySelector('#space-tabs [data-pane="canvas"]')?.click();
    const body = { space: id, prompt: words, fresh: s.chat.length === 0 };
    if (s.attached.length) body.attachments = s.attached;
    if (model.value()) body.model = model.value();
    const names = s.attached.map((f) => f.name);
    const attached = s.attached;
    const asked = { role: "user", text: names.length ? words + "\n" + names.map((n) => "📎 " + n).join("\n") : words };
    addEntry(asked);
    // A stop pressed before the program answered the ask waits for that
    // answer, so that it stops the turn the program begins for it.
    const run = askedRun({ id });
    setRunning(run);
    // The ask is kept before it is sent (the program adds a run that
    // outlives the page after it); the box keeps it until it is taken.
    await save();
    const shows = [];
    let failed = false;
    await streamTurn("/api/apps/space_build", body, run, s, { addEntry, addDelta, addAnswer }, {
      taken: () => {
        if (prompt.value.trim() === words) prompt.value = "";
        if (s.attached === attached) {
          s.attached = [];
          renderFiles();
        }
      },
      take: (ev) => {
        if (takes(ev)) {
          const shown = entryOf(ev);
          if (shown) shows.push(stamped(shown));
          return true;
        }
        if (ev && ev.type === "tool_result" && ev.ok) afterTool(ev.name, id);
        return false;
      },
      failed: () => (failed = true),
    });
    // A broken stream (the connection lost): the program keeps the turn's
    // words in the log; this page follows the turn and reads them there.
    if (run.broken) {
      const store = s.store;
      const got = await afterDrop(run, s, {
        list: log, entryClass: "sbuild-entry", going: () => runGoing({ kind: "space", id }), store,
        ask: asked, words, box: prompt, render, gone: () => s.id !== id,
      });
      if (got === "sent") return follow(id, run);
      setRunning(null);
      if (got === "unsent") save();
      return;
    }
    if (run.stopAsked) await run.stopAsked;
    setRunning(null);
    if (run.refused) {
      save();
      return;
    }
    if (run.stopped) addTurnNote(s.chat, addEntry, t("build_stopped"));
    const kept = dedupe(shows);
    for (const entry of kept) s.chat.push(entry);
    render();
    await save();
    if (!failed && !run.stopped && kept.length) after(kept.filter((x) => x.role === "smarks" || asks(x)));
  }

  async function stopTurn() {
    const run = s.running;
    if (!run || run.stopAsked) return;
    // A followed turn ends at its next look; an asked one as its stream is
    // dropped.
    await stopRun(run, { kind: "space", id: run.id });
    // Nothing of it was stopped (it was ending): Stop may be pressed again.
    if (s.running === run && !run.stopped) run.stopAsked = null;
  }

  form.addEventListener("submit", start);
  prompt.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) start(e);
  });
  stop.addEventListener("click", stopTurn);
  // "New chat": the conversation goes into the space's chat history and the
  // next ask starts a new AI session.
  fresh.addEventListener("click", async () => {
    if (s.running || !s.id) return;
    try {
      await deskCall("chat", { id: "space:" + s.id, op: "new" });
    } catch (e) {
      desk.toast(e.message);
      return;
    }
    clearPins();
    s.chat = [];
    render();
  });
  toggle.addEventListener("click", () => {
    panel.hidden = !panel.hidden;
    toggle.setAttribute("aria-pressed", String(!panel.hidden));
    if (!panel.hidden && spaceID() !== s.id) load(spaceID());
    if (!panel.hidden) prompt.focus();
  });

  return {
    // Opens the panel with an ask for the person to finish and send.
    ask(words) {
      if (panel.hidden) toggle.click();
      prompt.value = words;
      prompt.focus();
      prompt.setSelectionRange(words.length, words.length);
    },
    // The shown space changed: its own conversation, and no pins of another.
    shown(space) {
      // The AI would change a space whose folder cannot take the change.
      const off = editsOff(space);
      setOff(toggle, off, t("sfolder_edits_off"));
      builds.disabled = off;
      if (off && !panel.hidden) close.click();
      builds.checked = Boolean(space && space.buildsApps === true);
      // A Site space's AI builds its site, never the switch's apps.
      buildsRow.hidden = !space || Boolean(space.site);
      const id = (space && space.id) || "";
      if (id !== s.id && !s.running) {
        clearPins();
        if (!panel.hidden) load(id);
        else s.id = "";
      }
    },
  };
}
