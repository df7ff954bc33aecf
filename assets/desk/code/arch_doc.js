// The Doc view of a space's code map: the architecture document, one
// section per part nested like the map, with the findings of the checks,
// the intent and its editor, the facts, commands, planned parts and the
// parts that are gone. Reads and writes through the desk's "arch" op; while
// the AI writes the first draft it asks again every 4 seconds. Drawn again
// in place from each reading (handlers as properties, the state of a form or
// a suggestion kept here), so a press or the words typed stay.
import { el, morphChildren } from "../lib/dom.js";
import { newestReading } from "../lib/op.js";
import { codeIcon } from "./code_board.js";
import { commandLabel } from "./code_panel_model.js";
import { followCommand, runCommand } from "./command_runs.js";

const POLL_MS = 4000;
const FOLDED_MAX = 160;
const FOLDED_CUT = 157;
const NAME_MAX = 80;
const UNITS_MAX = 40;
const FACTS_MAX = 8;
const COMMANDS_MAX = 3;

// The first non-empty line, cut for a folded section.
export function foldedLine(text) {
  const line = String(text || "").split("\n").map((l) => l.trim()).find(Boolean) || "";
  return line.length > FOLDED_MAX ? line.slice(0, FOLDED_CUT) + "…" : line;
}

// opts: {t, space, map, mapped (the map was read, not an old one shown),
// call(op, body), toast, ask(text) → Promise<boolean>, commands, onShow(id),
// onArrow(from, to), onOpenPart(id), build(text, part id: the part whose chat
// takes the ask, empty for none), only (one part's id)}.
export function mountArchDoc(host, opts) {
  const { t } = opts;
  const root = el("div", { className: "ad" });
  host.replaceChildren(root);
  // The map as drawn, indexed again by a newer reading (show()).
  const node = new Map();
  const parent = new Map();
  const order = [];
  let mapped = opts.mapped;
  let commands = opts.commands;
  function indexMap(map) {
    node.clear();
    parent.clear();
    order.length = 0;
    (function index(list, up) {
      for (const n of list) {
        if (!n.id || node.has(n.id)) continue;
        node.set(n.id, n);
        parent.set(n.id, up);
        order.push(n.id);
        index(n.children || [], n.id);
      }
    })(Array.isArray(map?.modules) ? map.modules : [], "");
  }
  indexMap(opts.map);
  const depth = (id) => {
    let d = 0;
    for (let p = parent.get(id); p; p = parent.get(p)) d++;
    return d;
  };
  const nameOf = (id) => (node.get(id) && node.get(id).name) || id;

  let doc = null;
  let timer = 0;
  let gone = false;
  let askedDraft = false;
  const unfolded = new Set();
  const editing = new Set();
  // The open editors' texts by part id, {text, was: the text the edit
  // started from, kept: the text kept now when a save found it changed
  // meanwhile}: a drawing again, a failed save or a refusal keeps them.
  const drafts = new Map();
  // The run outputs by part id; the parts whose runs this view follows.
  const outputs = new Map();
  const following = new Set();
  let drawing = false;
  // The add-a-part forms by parent id, {open, name, text}, and the
  // suggestions shown by part id.
  const plans = new Map();
  const suggested = new Map();

  // Looks that overlap (a save's, a new map's, the draft's poll) may come
  // back in any order: only the one begun last is drawn.
  const reading = newestReading();
  async function load() {
    const newest = reading();
    let got;
    try {
      got = await opts.call("arch", { op: "get", space: opts.space });
    } catch (e) {
      if (gone || !newest()) return;
      // A look at a draft under way that got no answer (the connection
      // dropped) ends nothing: the document stays as shown, and the next
      // look shows the draft as it is by then.
      if (e.lost && doc && doc.drafting) {
        clearTimeout(timer);
        timer = setTimeout(load, POLL_MS);
        return;
      }
      root.replaceChildren(el("p", { className: "ad-error" }, e.message));
      return;
    }
    if (gone || !newest()) return;
    doc = got;
    const intents = Object.keys(doc.nodes || {}).length;
    if (!opts.only && mapped && doc.mapped && !doc.drafted && !doc.drafting && !intents && !askedDraft) {
      askedDraft = true;
      await draft(true);
      return;
    }
    render();
    clearTimeout(timer);
    if (doc.drafting) timer = setTimeout(load, POLL_MS);
  }

  // `first`: the view's own ask, which the program drops when the document
  // is no longer as this reading showed it (another tab's draft ended).
  async function draft(first = false) {
    try {
      await opts.call("arch", { op: "draft", space: opts.space, ...(first ? { first: true } : {}) });
    } catch (e) {
      opts.toast(e.message);
    }
    await load();
  }

  // `was`: the text the change started from, so that a change another
  // page made meanwhile is not written over unseen.
  async function set(id, text, was) {
    try {
      const got = await opts.call("arch", { op: "set", space: opts.space, node: id, text, ...(typeof was === "string" ? { was } : {}) });
      doc.checks = got.checks || {};
    } catch (e) {
      opts.toast(e.message);
      if (typeof e.kept === "string") {
        // What is kept now is the next save's start: saving again is the
        // person's choice, made knowing.
        const d = drafts.get(id);
        if (d) {
          d.was = e.kept;
          d.kept = e.kept;
        }
        await load();
      }
      return false;
    }
    await load();
    return true;
  }

  function mains() {
    return order.filter((id) => depth(id) <= 1 && !["unit", "later"].includes(node.get(id).kind));
  }

  function topBar() {
    const bar = el("div", { className: "ad-bar" });
    const list = mains();
    const written = list.filter((id) => doc.nodes && doc.nodes[id]).length;
    let boundary = 0;
    let stale = 0;
    for (const f of Object.values(doc.checks || {}).flat()) {
      if (f.kind === "boundary") boundary++;
      if (f.kind === "stale") stale++;
    }
    if (doc.drafting) bar.append(el("span", { className: "ad-drafting" }, t("ad_drafting")));
    else bar.append(el("span", { className: "ad-counts" }, t("ad_counts", { n: written, of: list.length, b: boundary, s: stale })));
    if (doc.draft_error) bar.append(el("span", { className: "ad-error" }, t("ad_draft_failed", { err: doc.draft_error })));
    if (!doc.drafting && written < list.length) {
      const b = el("button", { type: "button", className: "ad-draft" }, written ? t("ad_draft_rest") : t("ad_draft"));
      b.onclick = () => draft();
      bar.append(b);
    }
    const fold = el("button", { type: "button", className: "ad-fold-all" }, t("ad_fold_all"));
    fold.onclick = () => {
      unfolded.clear();
      unfolded.add("-");
      render();
    };
    const copy = el("button", { type: "button", className: "ad-copy" }, t("ad_copy"));
    copy.onclick = async () => {
      try {
        const got = await opts.call("arch", { op: "export", space: opts.space });
        await navigator.clipboard.writeText(got.text).catch(() => {});
        opts.toast(t("ad_copied"));
      } catch (e) {
        opts.toast(e.message);
      }
    };
    const save = el("button", { type: "button", className: "ad-save-repo" }, t("ad_save_repo"));
    save.onclick = async () => {
      if (!(await opts.ask(t("ad_save_repo_ask")))) return;
      try {
        const got = await opts.call("arch", { op: "export", space: opts.space, to_repo: true });
        opts.toast(t("ad_saved_as", { file: got.file }));
      } catch (e) {
        opts.toast(e.message);
      }
    };
    bar.append(fold, copy, save);
    return bar;
  }

  function isOpen(id) {
    if (opts.only) return true;
    if (unfolded.has(id)) return true;
    return !unfolded.has("-") && depth(id) === 0 && !unfolded.has("!" + id);
  }

  function toggle(id) {
    if (isOpen(id)) {
      unfolded.delete(id);
      if (depth(id) === 0) unfolded.add("!" + id);
    } else {
      unfolded.add(id);
      unfolded.delete("!" + id);
    }
    render();
  }

  // Unfolds the way down to a part and brings it into view.
  function reveal(id) {
    for (let p = id; p; p = parent.get(p)) {
      unfolded.add(p);
      unfolded.delete("!" + p);
    }
    render();
    root.querySelector(`.ad-section[data-id="${CSS.escape(id)}"]`)?.scrollIntoView({ block: "center" });
  }

  function refButton(id) {
    const b = el("button", { type: "button", className: "ad-ref" }, nameOf(id));
    b.onclick = () => reveal(id);
    return b;
  }

  function refs(ids) {
    const span = el("span", { className: "ad-refs" });
    (ids || []).slice(0, FACTS_MAX).forEach((id, i) => {
      if (i) span.append(", ");
      span.append(node.has(id) ? refButton(id) : id);
    });
    if ((ids || []).length > FACTS_MAX) span.append(" +" + (ids.length - FACTS_MAX));
    return span;
  }

  function editor(id, current, onSave, withBuild) {
    if (!drafts.has(id)) drafts.set(id, { text: current, was: current, kept: null });
    const draft = drafts.get(id);
    const area = el("textarea", { className: "ad-edit", rows: 6, placeholder: t("ad_edit_ph"), dataset: { id } });
    area.value = draft.text;
    area.oninput = (e) => (draft.text = e.currentTarget.value);
    const done = () => {
      editing.delete(id);
      drafts.delete(id);
    };
    const save = el("button", { type: "button", className: "ad-save" }, t("ad_save"));
    save.onclick = async () => {
      if (await onSave(draft.text, draft.was)) done();
      render();
    };
    const cancel = el("button", { type: "button", className: "ad-cancel" }, t("ad_cancel"));
    cancel.onclick = () => {
      done();
      render();
    };
    const row = el("div", { className: "ad-edit-row" }, save);
    if (withBuild) {
      const both = el("button", { type: "button", className: "ad-save-build" }, t("ad_save_build"));
      both.onclick = async () => {
        const before = current;
        const after = draft.text;
        if (!(await onSave(after, draft.was))) {
          render();
          return;
        }
        done();
        opts.build(t("ad_build_change", { name: nameOf(id), id, before: before || t("ad_nothing_yet"), after }), id);
        render();
      };
      row.append(both);
    }
    row.append(cancel);
    const box = el("div", { className: "ad-editor" }, area);
    if (draft.kept !== null) {
      box.append(el("p", { className: "ad-changed", role: "status" }, t("ad_changed_meanwhile"), " ",
        el("span", { className: "ad-changed-text" }, draft.kept || t("ad_nothing_kept")), " ", t("ad_save_again")));
    }
    box.append(row);
    return box;
  }

  function findings(id) {
    const box = el("div", { className: "ad-findings" });
    for (const f of (doc.checks || {})[id] || []) {
      const line = el("div", { className: "ad-finding ad-" + f.kind }, f.what);
      if (f.kind === "boundary" && opts.onArrow) {
        const b = el("button", { type: "button" }, t("ad_show_arrow"));
        b.onclick = () => opts.onArrow(id, f.target);
        line.append(" ", b);
      }
      if (f.kind === "stale") {
        const b = el("button", { type: "button", className: "ad-review" }, t("ad_review"));
        b.onclick = async () => {
          try {
            const got = await opts.call("arch", { op: "suggest", space: opts.space, node: id });
            suggested.set(id, { text: got.text, asked: ((doc.nodes || {})[id] || {}).text || "" });
          } catch (e) {
            opts.toast(e.message);
          }
          render();
        };
        line.append(" ", b);
        const s = suggested.get(id);
        if (s) {
          const use = el("button", { type: "button", className: "ad-use" }, t("ad_use"));
          const keep = el("button", { type: "button" }, t("ad_keep"));
          const taken = (text) => async () => {
            if (await set(id, text, s.asked)) suggested.delete(id);
            render();
          };
          use.onclick = taken(s.text);
          keep.onclick = taken(s.asked);
          line.append(el("div", { className: "ad-suggestion" }, el("pre", {}, s.text), use, keep));
        }
      }
      box.append(line);
    }
    return box;
  }

  function commandsRow(id) {
    const cmds = (commands || []).slice(0, COMMANDS_MAX);
    if (!cmds.length) return null;
    const row = el("div", { className: "ad-commands" });
    // A run pressed in a Doc view since made anew (the Map chosen
    // meanwhile, the part's own page) is followed here.
    const place = "part:" + opts.space + "/" + id;
    const runView = {
      busy: (label) => shown(id, { running: true, label }),
      done: (output) => shown(id, output),
    };
    if (!following.has(id)) {
      following.add(id);
      const ended = followCommand(place, runView);
      if (ended && !outputs.has(id)) outputs.set(id, ended);
    }
    const out = outputs.get(id);
    for (const c of cmds) {
      // Told by the button's own words, as the Code panel tells it.
      const label = commandLabel(t, c.name);
      const b = el("button", { type: "button", disabled: Boolean(out && out.running) }, label);
      b.onclick = () => {
        if (outputs.get(id)?.running) return;
        runCommand(place, runView, label, () => opts.call("project", { op: "run", space: opts.space, name: c.name, repo: node.get(id)?.repo || "" }));
      };
      row.append(b);
    }
    if (out && out.running) row.append(el("div", { className: "ad-output" }, t("cp_cmd_running", { name: out.label })));
    else if (out) {
      row.append(el("div", { className: "ad-output " + (out.passed ? "ad-pass" : "ad-fail") },
        t(out.passed ? "cp_cmd_passed" : "cp_cmd_failed", { name: out.label, s: out.seconds }), el("pre", {}, out.text)));
    }
    return row;
  }

  // A part's run output; drawn at once unless the view is being drawn (a
  // run followed as its row is drawn shows in that drawing).
  function shown(id, output) {
    outputs.set(id, output);
    if (!drawing && !gone) render();
  }

  function planForm(id) {
    if (!plans.has(id)) plans.set(id, { open: false, name: "", text: "" });
    const form = plans.get(id);
    const name = el("input", { className: "ad-plan-name", maxLength: NAME_MAX, placeholder: t("ad_plan_name"), value: form.name });
    name.oninput = (e) => (form.name = e.currentTarget.value);
    const text = el("textarea", { className: "ad-plan-text", rows: 2, placeholder: t("ad_plan_text"), value: form.text });
    text.oninput = (e) => (form.text = e.currentTarget.value);
    const add = el("button", { type: "button", className: "ad-plan-add" }, t("ad_plan_add"));
    add.onclick = async () => {
      try {
        await opts.call("arch", { op: "plan", space: opts.space, parent: id, name: form.name, text: form.text });
      } catch (e) {
        // A plan whose answer was lost may be made: the document read
        // again shows it, and the form keeps its words.
        opts.toast(e.message);
        await load();
        return;
      }
      plans.delete(id);
      await load();
    };
    const box = el("details", { className: "ad-plan", open: form.open }, el("summary", {}, t("ad_plan")), name, text, add);
    box.ontoggle = (e) => (form.open = e.currentTarget.open);
    return box;
  }

  function plannedSection(p) {
    const s = el("div", { className: "ad-section ad-planned", dataset: { id: p.id, key: "planned:" + p.id } });
    s.append(el("div", { className: "ad-head" }, el("span", { className: "ad-name" }, p.name),
      el("span", { className: "ad-tag" }, t("ad_planned_tag"))));
    if (editing.has(p.id)) {
      s.append(editor(p.id, p.text, (v, was) => set(p.id, v, was), false));
    } else {
      const text = el("div", { className: "ad-intent" }, p.text || t("ad_no_text"));
      text.ondblclick = () => {
        editing.add(p.id);
        render();
      };
      s.append(text);
    }
    const edit = el("button", { type: "button" }, t("ad_edit"));
    edit.onclick = () => {
      editing.add(p.id);
      render();
    };
    const build = el("button", { type: "button", className: "ad-build" }, t("ad_build"));
    build.onclick = () =>
      opts.build(t("ad_build_planned", { name: p.name, parent: p.parent ? nameOf(p.parent) : "", text: p.text || "" }), p.parent || "");
    const unplan = el("button", { type: "button", className: "ad-unplan" }, t("ad_unplan"));
    unplan.onclick = async () => {
      try {
        await opts.call("arch", { op: "unplan", space: opts.space, node: p.id });
      } catch (e) {
        opts.toast(e.message);
      }
      await load();
    };
    s.append(el("div", { className: "ad-actions" }, edit, build, unplan));
    return s;
  }

  function section(id) {
    const n = node.get(id);
    const d = depth(id);
    const intent = (doc.nodes || {})[id];
    const checks = (doc.checks || {})[id] || [];
    const open = isOpen(id);
    const s = el("div", { className: "ad-section" + (open ? " ad-open" : ""), dataset: { id, key: "part:" + id, depth: String(d) } });
    const head = el("div", { className: "ad-head" });
    const fold = el("button", { type: "button", className: "ad-toggle", "aria-expanded": String(open) }, open ? "▾" : "▸");
    fold.onclick = () => toggle(id);
    head.append(fold, el("span", { className: "ad-icon" }, codeIcon(n)), el("span", { className: "ad-name" }, n.name || id),
      el("span", { className: "ad-kind" }, n.kind));
    if (checks.some((c) => c.kind === "boundary")) head.append(el("span", { className: "ad-badge ad-badge-boundary" }, t("ad_badge_boundary")));
    else if (checks.some((c) => c.kind === "stale")) head.append(el("span", { className: "ad-badge ad-badge-stale" }, t("ad_badge_stale")));
    if (!intent && d <= 1) head.append(el("span", { className: "ad-badge ad-undescribed" }, t("ad_not_described")));
    if (intent && intent.by === "ai") head.append(el("span", { className: "ad-badge ad-ai" }, t("ad_ai_draft")));
    if (opts.onShow) {
      const show = el("button", { type: "button", className: "ad-show", title: t("ad_show") }, "🗺");
      show.onclick = () => opts.onShow(id);
      head.append(show);
    }
    if (opts.onOpenPart && !opts.only) {
      const page = el("button", { type: "button", className: "ad-page", title: t("ad_page") }, "↗");
      page.onclick = () => opts.onOpenPart(id);
      head.append(page);
    }
    s.append(head);
    if (!open) {
      if (intent) s.append(el("div", { className: "ad-folded" }, foldedLine(intent.text)));
      return s;
    }
    s.append(findings(id));
    if (editing.has(id)) {
      s.append(editor(id, intent ? intent.text : "", (v, was) => set(id, v, was), true));
    } else {
      s.append(el("div", { className: "ad-intent" + (intent ? "" : " ad-empty") }, intent ? intent.text : t("ad_no_intent")));
      const edit = el("button", { type: "button", className: "ad-edit-button" }, t("ad_edit"));
      edit.onclick = () => {
        editing.add(id);
        render();
      };
      s.append(el("div", { className: "ad-actions" }, edit));
    }
    const facts = el("div", { className: "ad-facts" }, el("code", {}, id), " · " + t("cb_files", { n: n.count || 0 }));
    if (n.changed) facts.append(" · " + t("cb_changed", { n: n.changed }));
    if ((n.uses || []).length) facts.append(" · " + t("ad_uses") + " ", refs(n.uses));
    if ((n.by || []).length) facts.append(" · " + t("ad_used_by") + " ", refs(n.by));
    if ((n.tests || []).length) facts.append(" · " + t("ad_tests", { n: n.tests.length }));
    if (n.live) facts.append(" · ⚠ " + t("cb_live_flag"));
    s.append(facts);
    const build = el("button", { type: "button", className: "ad-build" }, t("ad_build"));
    build.onclick = () => opts.build(t("ad_build_part", { name: n.name || id, id }), id);
    s.append(el("div", { className: "ad-actions" }, build));
    const cmds = commandsRow(id);
    if (cmds) s.append(cmds);
    s.append(planForm(id));
    const kids = n.children || [];
    const units = kids.filter((k) => k.kind === "unit");
    if (units.length) {
      const row = el("div", { className: "ad-units" });
      for (const u of units.slice(0, UNITS_MAX)) {
        const b = el("button", { type: "button", className: "ad-unit" }, u.name);
        b.onclick = () => opts.onOpenPart && opts.onOpenPart(u.id);
        row.append(b);
      }
      if (units.length > UNITS_MAX) row.append(el("span", {}, t("cb_more", { n: units.length - UNITS_MAX })));
      s.append(row);
    }
    if (!opts.only) for (const k of kids) if (k.kind !== "unit" && node.get(k.id) === k) s.append(section(k.id));
    for (const p of doc.planned || []) if (p.parent === id) s.append(plannedSection(p));
    return s;
  }

  function render() {
    if (!doc) return;
    drawing = true;
    try {
      draw();
    } finally {
      drawing = false;
    }
  }

  function draw() {
    const body = [];
    if (!opts.only) body.push(topBar());
    if (opts.only) {
      if (node.has(opts.only)) body.push(section(opts.only));
    } else {
      for (const id of order) if (!parent.get(id) && node.get(id).kind !== "later") body.push(section(id));
      for (const p of doc.planned || []) if (!p.parent) body.push(plannedSection(p));
      const goneIDs = Object.keys(doc.nodes || {}).filter((id) => ((doc.checks || {})[id] || []).some((c) => c.kind === "gone"));
      if (goneIDs.length) {
        const g = el("div", { className: "ad-gone" }, el("h3", {}, t("ad_gone")));
        for (const id of goneIDs) {
          const forget = el("button", { type: "button", className: "ad-forget" }, t("ad_forget"));
          forget.onclick = () => set(id, "", doc.nodes[id].text);
          g.append(el("div", { className: "ad-gone-item", dataset: { id } }, el("code", {}, id), " ", foldedLine(doc.nodes[id].text), " ", forget));
        }
        body.push(g);
      }
    }
    // An editor drawn again keeps the caret where the person types.
    const active = document.activeElement;
    const typing = active && active.classList && active.classList.contains("ad-edit") && root.contains(active)
      ? { id: active.dataset.id, from: active.selectionStart, to: active.selectionEnd } : null;
    morphChildren(root, body);
    if (typing) {
      const area = [...root.querySelectorAll("textarea.ad-edit")].find((a) => a.dataset.id === typing.id);
      if (area) {
        area.focus();
        area.setSelectionRange(typing.from, typing.to);
      }
    }
  }

  load();
  return {
    host,
    // A newer reading of the map ({map, mapped, commands}): drawn in place,
    // so an edit, a form or a press under way stays.
    show(next) {
      indexMap(next.map);
      mapped = next.mapped;
      commands = next.commands;
      return load();
    },
    destroy() {
      gone = true;
      clearTimeout(timer);
      host.replaceChildren();
    },
    reveal,
    reload: load,
  };
}
