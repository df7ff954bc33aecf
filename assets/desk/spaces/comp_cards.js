// The component cards of a space's drawing: each component that the space's
// apps pin ("c:<library>/<component>"), with a plug-in card per part and
// "+ Add". The card opens the component's page, a plug-in card its build
// panel on that part, "+ Add" the panel with an ask for one more part.
import { COMP_HEAD, PART_COLS, PART_GAP, PART_H, PART_W, compSize } from "./space_layout.js";
import { svg } from "../lib/dom.js";
import { postJSON } from "../lib/op.js";

const clip = (text, n) => {
  const chars = [...String(text || "")];
  return chars.length > n ? chars.slice(0, n - 1).join("") + "…" : chars.join("");
};

// The components pinned by any of `appIDs`, in library then component
// order: {key, parts (their number, for the layout), lib, comp, name,
// version, libName, list (the parts), word}.
export function spaceComponents(libraries, appIDs) {
  const ids = new Set((appIDs || []).map(String));
  const out = [];
  for (const lib of Array.isArray(libraries) ? libraries : []) {
    if (!lib || typeof lib.id !== "string") continue;
    for (const c of Array.isArray(lib.components) ? lib.components : []) {
      if (!c || typeof c.id !== "string") continue;
      const users = Array.isArray(c.used_by) ? c.used_by.map((u) => String(u).replace(/@[^@]*$/, "")) : [];
      if (!users.some((u) => ids.has(u))) continue;
      const list = Array.isArray(c.parts) ? c.parts.filter((p) => p && typeof p.id === "string" && p.id) : [];
      out.push({
        key: "c:" + lib.id + "/" + c.id,
        parts: list.length,
        lib: lib.id,
        comp: c.id,
        name: c.name || c.id,
        version: c.version || "",
        libName: lib.name || lib.id,
        list,
        word: c.part_word || "",
      });
    }
  }
  return out;
}

// Where the i-th small card sits inside a component card of n small cards.
export function partPlace(i, n) {
  const cols = Math.min(PART_COLS, n);
  return {
    x: PART_GAP + (i % cols) * (PART_W + PART_GAP),
    y: COMP_HEAD + PART_GAP + Math.floor(i / cols) * (PART_H + PART_GAP),
  };
}

// One component card at `p`, as a .space-card the view moves like others.
export function drawCompCard(c, p, t) {
  const size = compSize(c.parts);
  const g = svg("g", { class: "space-card space-comp", "data-key": c.key, transform: `translate(${p.x},${p.y})` });
  g.append(svg("rect", { width: size.w, height: size.h, rx: 10, class: "space-card-box space-comp-box" }));
  g.append(svg("text", { x: 12, y: 24, class: "space-comp-name" }, "📦 " + clip(c.name, 22)));
  g.append(svg("text", { x: 12, y: 44, class: "space-card-line space-comp-line" }, clip(["v" + c.version, c.libName].join(" · "), 30)));
  g.append(svg("title", {}, t("comps_card_title", { name: c.name })));
  if (!c.parts) return g;
  const n = c.parts + 1;
  c.list.forEach((part, i) => {
    const at = partPlace(i, n);
    const card = svg("g", { class: "space-comp-part", "data-part": part.id, transform: `translate(${at.x},${at.y})`, role: "button" },
      svg("rect", { width: PART_W, height: PART_H, rx: 6 }),
      svg("text", { x: 8, y: 19, class: "space-comp-part-name" }, clip((part.icon || "🧩") + " " + (part.name || part.id), 15)));
    const facts = Array.isArray(part.facts) ? part.facts.join(" · ") : "";
    if (facts) card.append(svg("text", { x: 8, y: 36, class: "space-comp-part-facts" }, clip(facts, 17)));
    card.append(svg("title", {}, [part.name || part.id, part.about].filter(Boolean).join(" · ")));
    g.append(card);
  });
  const at = partPlace(c.parts, n);
  const word = c.word || t("comps_part_word");
  g.append(svg("g", { class: "space-comp-add", transform: `translate(${at.x},${at.y})`, role: "button" },
    svg("rect", { width: PART_W, height: PART_H, rx: 6 }),
    svg("text", { x: PART_W / 2, y: 28, "text-anchor": "middle" }, t("comps_card_add")),
    svg("title", {}, t("comps_card_add_title", { word }))));
  return g;
}

// What the space view asks of the components: load() reads the libraries,
// of(appIDs) the cards of those apps, byKey() the last cards by key, and
// hit(key, target) opens what a click on the card's `target` names.
// open(lib, comp, {part, add}) opens the component's page.
export function spaceComponentSource({ open }) {
  let libraries = [];
  let last = new Map();
  return {
    async load() {
      try {
        const { answer } = await postJSON("/api/apps/components", { op: "list" });
        if (answer && answer.ok && Array.isArray(answer.libraries)) libraries = answer.libraries;
      } catch {
        // Without the list the drawing shows no component cards.
      }
    },
    of(appIDs) {
      const list = spaceComponents(libraries, appIDs);
      last = new Map(list.map((c) => [c.key, c]));
      return list;
    },
    byKey: () => last,
    hit(key, target) {
      const c = last.get(key);
      if (!c) return;
      const part = target && target.closest ? target.closest(".space-comp-part") : null;
      const add = target && target.closest ? target.closest(".space-comp-add") : null;
      open(c.lib, c.comp, { part: part ? part.dataset.part : "", add: Boolean(add) });
    },
  };
}
