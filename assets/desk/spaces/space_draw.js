// Draws a laid-out space as SVG: frames with their titles, app and holder
// cards with their glance lines, arrows with their labels and flow widths,
// and notes. Drawing only: the view (space_view.js) owns the state and the
// person's edits, and finds what was hit through the data-* attributes.
import { CARD_H, CARD_W, HEAD, compSize, noteHeight, routeArrow } from "./space_layout.js";
import { arrowLook, attentionReason, cardLine, flowOf } from "./space_glance.js";
import { drawCompCard } from "./comp_cards.js";
import { svg } from "../lib/dom.js";

const clip = (text, n) => {
  const chars = [...String(text || "")];
  return chars.length > n ? chars.slice(0, n - 1).join("") + "…" : chars.join("");
};

// The box of an arrow end in drawing units, or null.
export function endBox(drawing, end) {
  const s = String(end ?? "");
  if (s.startsWith("g:")) {
    const f = drawing.frames.find((x) => x.gid === s.slice(2));
    return f ? { x: f.x, y: f.y, w: f.w, h: f.h } : null;
  }
  const p = drawing.pos[s];
  if (!p) return null;
  const size = s.startsWith("c:") ? compSize(0) : { w: CARD_W, h: CARD_H };
  return { x: p.x, y: p.y, ...size };
}

// Where an arrow's label goes: on one of its stretches, the longest first,
// at the first place where the label covers no card; else the middle of
// the longest. The label's box is guessed from its length (11 px text).
function labelPlace(points, label, boxes) {
  const stretches = [];
  for (let i = 1; i < points.length; i++) {
    const p = points[i - 1];
    const q = points[i];
    stretches.push({ p, q, d: Math.hypot(q.x - p.x, q.y - p.y) });
  }
  stretches.sort((a, b) => b.d - a.d);
  const w = [...label].length * 6.5 + 8;
  const clear = (at) => boxes.every((b) => at.x + w / 2 <= b.x || b.x + b.w <= at.x - w / 2 || at.y - 4 <= b.y || b.y + b.h <= at.y - 19);
  for (const { p, q } of stretches) {
    for (const k of [0.5, 0.35, 0.65, 0.2, 0.8]) {
      const at = { x: p.x + (q.x - p.x) * k, y: p.y + (q.y - p.y) * k };
      if (clear(at)) return at;
    }
  }
  const { p, q } = stretches[0];
  return { x: (p.x + q.x) / 2, y: (p.y + q.y) / 2 };
}

function noteLines(text, width) {
  const per = Math.max(8, Math.floor(Math.max(80, width - 20) / 7.4));
  const out = [];
  for (const line of String(text || "").split("\n")) {
    const chars = [...line];
    if (!chars.length) out.push("");
    for (let i = 0; i < chars.length; i += per) out.push(chars.slice(i, i + per).join(""));
  }
  return out;
}

// What runs of an app (canvas_live.js): its state word in the card's corner,
// its detail as the tooltip, and its buttons on a strip under the card.
// The texts come from apps and machines: they go in as text nodes.
function drawLive(g, live) {
  g.classList.add("space-live", "live-" + live.state);
  g.dataset.live = live.state;
  g.dataset.liveText = live.text;
  g.append(svg("text", { x: 6, y: 13, class: "space-live-state" }, clip(live.text, 20), svg("title", {}, live.tip || live.text)));
  let x = 0;
  const strip = svg("g", { class: "space-live-strip", transform: `translate(0,${CARD_H + 3})` });
  for (const b of live.buttons || []) {
    const w = b.label.length > 2 ? 12 + 7 * [...b.label].length : 22;
    const cls = "space-live-btn" + (b.primary ? " primary" : "") + (b.busy ? " busy" : "");
    strip.append(svg("g", { class: cls, "data-act": b.act, transform: `translate(${x},0)`, role: "button" },
      svg("rect", { width: w, height: 17, rx: 4 }),
      svg("text", { x: w / 2, y: 12.5, "text-anchor": "middle" }, b.label),
      svg("title", {}, b.title || b.label)));
    x += w + 4;
  }
  g.append(strip);
}

// The drawing's layers for `drawing` (as fillCanvas gives it). `info`:
// apps (id → app), glances, unread, flows, tasks (app id → open tasks), now, t.
export function drawSpace(drawing, info) {
  const { t, now } = info;
  const root = svg("g", { class: "space-layer" });
  const framesLayer = svg("g", { class: "space-frames" });
  const linksLayer = svg("g", { class: "space-links" });
  const cardsLayer = svg("g", { class: "space-cards" });
  const notesLayer = svg("g", { class: "space-notes" });
  // Arrows go around the cards that are not their ends, under the cards;
  // their labels sit above, beside the arrow's longest stretch.
  const labelsLayer = svg("g", { class: "space-labels" });
  root.append(framesLayer, linksLayer, cardsLayer, labelsLayer, notesLayer);
  // The boxes of the drawn cards and notes, as the arrows go around them.
  const boxes = new Map();

  for (const f of drawing.frames) {
    const color = f.color || "#8a8f98";
    framesLayer.append(svg("g", { class: "space-frame", "data-gid": f.gid },
      svg("rect", { x: f.x, y: f.y, width: f.w, height: f.h, rx: 10, fill: color, "fill-opacity": 0.08, stroke: color }),
      svg("rect", { class: "space-frame-head", x: f.x, y: f.y, width: f.w, height: HEAD, rx: 10, fill: color, "fill-opacity": 0.18 }),
      svg("text", { x: f.x + 12, y: f.y + 22, class: "space-frame-name" }, clip(f.name, 40)),
      svg("circle", { class: "space-frame-swatch", cx: f.x + f.w - 16, cy: f.y + 17, r: 7, fill: color }),
      svg("rect", { class: "space-frame-grip", x: f.x + f.w - 14, y: f.y + f.h - 14, width: 14, height: 14 })));
  }

  const holders = new Map(drawing.holders.map((h) => [h.id, h]));
  for (const [key, p] of Object.entries(drawing.pos)) {
    if (key.startsWith("c:")) {
      const c = info.comps && info.comps.get(key);
      if (c) {
        cardsLayer.append(drawCompCard(c, p, t));
        boxes.set(key, { x: p.x, y: p.y, ...compSize(c.parts) });
      }
      continue;
    }
    const holder = key.startsWith("h:") ? holders.get(key.slice(2)) : null;
    const app = holder ? null : info.apps.get(key);
    if (!holder && !app) continue;
    const g = svg("g", { class: holder ? "space-card space-holder" : "space-card", "data-key": key, transform: `translate(${p.x},${p.y})` });
    g.append(svg("rect", { width: CARD_W, height: CARD_H, rx: 8, class: "space-card-box" }));
    g.append(svg("text", { x: CARD_W / 2, y: 34, "text-anchor": "middle", class: "space-card-icon" }, (holder ? holder.icon : app.icon) || "🧩"));
    g.append(svg("text", { x: CARD_W / 2, y: 58, "text-anchor": "middle", class: "space-card-name" }, clip(holder ? holder.name : app.name || key, 16)));
    if (holder) {
      g.append(svg("text", { x: CARD_W / 2, y: 78, "text-anchor": "middle", class: "space-card-line" }, t("space_planned")));
      g.append(svg("title", {}, [holder.name, holder.purpose].filter(Boolean).join(" · ")));
    } else {
      const line = cardLine(info.glances[key], now, t);
      if (line.text) g.append(svg("text", { x: CARD_W / 2, y: 76, "text-anchor": "middle", class: "space-card-line" }, clip(line.text, 18)));
      if (line.due) g.append(svg("text", { x: CARD_W / 2, y: 90, "text-anchor": "middle", class: "space-card-due" }, clip(line.due, 18)));
      if (line.title) g.append(svg("title", {}, line.title));
      const open = (info.tasks && info.tasks[key]) || 0;
      if (open > 0) {
        g.append(svg("text", { x: CARD_W - 8, y: 16, "text-anchor": "end", class: "space-card-tasks" }, "☐ " + open,
          svg("title", {}, t("space_card_tasks", { n: open }))));
      }
      const running = info.live ? info.live(key, app) : null;
      if (running) drawLive(g, running);
      // The strip of buttons under a running card is part of it.
      if (running) boxes.set(key, { x: p.x, y: p.y, w: CARD_W, h: CARD_H + 20 });
      const reason = attentionReason(info.glances[key], info.unread[key] || 0, now, t, running);
      if (reason) {
        g.classList.add("space-attention");
        g.dataset.reason = reason;
      }
    }
    if (!boxes.has(key)) boxes.set(key, { x: p.x, y: p.y, w: CARD_W, h: CARD_H });
    cardsLayer.append(g);
  }
  const notes = drawing.notes.filter((n) => typeof n.x === "number" && typeof n.y === "number");
  for (const n of notes) boxes.set("n:" + (n.id || ""), { x: n.x, y: n.y, w: n.w || 200, h: noteHeight(n.text, n.w || 200) });

  for (const l of drawing.links) {
    const a = boxes.get(String(l.from)) || endBox(drawing, l.from);
    const b = boxes.get(String(l.to)) || endBox(drawing, l.to);
    if (!a || !b) continue;
    const others = [...boxes].filter(([k]) => k !== String(l.from) && k !== String(l.to)).map(([, box]) => box);
    const points = routeArrow(a, b, others);
    const apps = info.apps.has(String(l.from)) && info.apps.has(String(l.to));
    const look = apps ? arrowLook(flowOf(info.flows, String(l.from), String(l.to)), now, t) : arrowLook(null, now, t);
    const label = [l.label, look.extra].filter(Boolean).join(" · ");
    const cls = ["space-link", look.busy ? "busy" : "", look.quiet ? "quiet" : ""].filter(Boolean).join(" ");
    const g = svg("g", { class: cls, "data-link": l.id || "" },
      svg("polyline", { points: points.map((q) => q.x + "," + q.y).join(" "), "marker-end": "url(#space-arrow)", "stroke-width": look.width || 2 }));
    const hover = look.hover.length ? svg("title", {}, look.hover.slice(0, 3).join("\n")) : null;
    if (hover) g.append(hover);
    linksLayer.append(g);
    if (label) {
      const at = labelPlace(points, clip(label, 60), others);
      labelsLayer.append(svg("text", { x: at.x, y: at.y - 6, "text-anchor": "middle", class: cls.replace("space-link", "space-link-label"), "data-link": l.id || "" },
        clip(label, 60), ...(hover ? [hover.cloneNode(true)] : [])));
    }
  }

  for (const n of notes) {
    const w = n.w || 200;
    const text = svg("text", { class: "space-note-text", x: n.x + 10, y: n.y + 22 });
    noteLines(n.text, w).forEach((line, i) => text.append(svg("tspan", { x: n.x + 10, dy: i ? 19 : 0 }, line)));
    notesLayer.append(svg("g", { class: "space-note", "data-note": n.id || "" },
      svg("rect", { x: n.x, y: n.y, width: w, height: noteHeight(n.text, w), rx: 4 }), text));
  }
  return root;
}
