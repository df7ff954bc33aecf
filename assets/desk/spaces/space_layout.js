// The drawing of a space, laid out: sizes of frames, cards and notes, the
// flow order of groups along the arrows, the completion of a stored drawing
// (every group a frame, every card a place, waiting notes under their
// frames), Tidy up, and the holder to build next. No DOM here, so the unit
// tests run it in Node.

export const CARD_W = 120;
export const CARD_H = 96;
export const GAP = 24;
export const PAD = 20;
export const HEAD = 34;
export const COLS = 3;
export const FRAME_GAP = 60;
export const MIN_FRAME_W = 220;
export const NOTE_GAP = 16;
export const COMP_W = 180;
export const COMP_HEAD = 58;
export const PART_W = 112;
export const PART_H = 46;
export const PART_GAP = 8;
export const PART_COLS = 3;
export const COLORS = ["#5b8def", "#2bb673", "#f2a33a", "#e5534b", "#9a6dd7", "#13a8a8", "#8a8f98"];
export const VIEW0 = { x: 40, y: 40, z: 1 };

// Columns between flow steps are a frame gap plus half of one.
const COLUMN_GAP = 90;
const NOTE_W = 200;
const LOOSE_NOTE_W = 220;
const COMP_GAP = 48;
const COMP_ROW_W = 900;

const isNum = (v) => typeof v === "number" && Number.isFinite(v);
const placed = (o) => !!o && isNum(o.x) && isNum(o.y);
const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

// Card columns of a new frame for n cards.
export function newCols(n) {
  return n <= 1 ? 1 : n <= 4 ? 2 : COLS;
}

// The size of a new frame for n cards.
export function frameSize(n) {
  const c = newCols(n);
  const r = Math.max(1, Math.ceil(n / c));
  return {
    w: Math.max(MIN_FRAME_W, 2 * PAD + c * CARD_W + (c - 1) * GAP),
    h: HEAD + 2 * PAD + r * CARD_H + (r - 1) * GAP,
  };
}

// Card columns of a frame that has a width.
export function frameCols(w) {
  return Math.max(1, Math.min(COLS, Math.floor((w - 2 * PAD + GAP) / (CARD_W + GAP))));
}

// A note's height at a width (its own `w`, else 200).
export function noteHeight(text, width) {
  const per = Math.max(8, Math.floor(Math.max(80, (width || NOTE_W) - 20) / 7.4));
  let lines = 0;
  for (const line of String(text || "").split("\n")) lines += Math.max(1, Math.ceil([...line].length / per));
  return 22 + 19 * lines;
}

// A component card with p plug-ins.
export function compSize(p) {
  if (!p) return { w: COMP_W, h: COMP_HEAD };
  const n = p + 1;
  const c = Math.min(PART_COLS, n);
  const r = Math.ceil(n / c);
  return {
    w: Math.max(COMP_W, 2 * PART_GAP + c * PART_W + (c - 1) * PART_GAP),
    h: COMP_HEAD + r * (PART_H + PART_GAP) + PART_GAP,
  };
}

// The group of each holder: by its gid, else by its gname, else the first.
function holderGroups(groups, holders) {
  return (holders || []).filter((h) => h && typeof h === "object").map((h) => {
    const g = groups.find((x) => x.id === h.gid) ||
      groups.find((x) => h.gname && x.name === h.gname) || groups[0];
    return g ? { ...h, gid: g.id, gname: g.name || "" } : { ...h };
  });
}

// The group an arrow end stands for, among `groups`.
function endGroup(end, groups, holders) {
  const s = String(end || "");
  if (s.startsWith("g:")) return groups.find((g) => g.id === s.slice(2))?.id;
  if (s.startsWith("h:")) {
    const h = holders.find((x) => x.id === s.slice(2));
    return h && groups.some((g) => g.id === h.gid) ? h.gid : undefined;
  }
  return groups.find((g) => (g.ids || []).map(String).includes(s))?.id;
}

// The flow step of each group (a Map from group id), or null when no
// arrow joins two of them.
export function flowSteps(groups, holders, links) {
  const edges = [];
  const seen = new Set();
  for (const l of links || []) {
    const a = endGroup(l?.from, groups, holders);
    const b = endGroup(l?.to, groups, holders);
    if (!a || !b || a === b || seen.has(a + "\n" + b)) continue;
    seen.add(a + "\n" + b);
    edges.push([a, b]);
  }
  if (!edges.length) return null;
  const steps = new Map();
  for (const [a, b] of edges) {
    steps.set(a, 0);
    steps.set(b, 0);
  }
  // A step never reaches the number of groups, so a loop stops growing.
  for (let pass = 0; pass < groups.length; pass++) {
    let changed = false;
    for (const [a, b] of edges) {
      const next = steps.get(a) + 1;
      if (next > steps.get(b) && next < groups.length) {
        steps.set(b, next);
        changed = true;
      }
    }
    if (!changed) break;
  }
  return steps;
}

function nearestGid(frames, x, y) {
  let best = "";
  let dist = Infinity;
  for (const f of frames) {
    if (!placed(f)) continue;
    const w = isNum(f.w) ? f.w : 0;
    const h = isNum(f.h) ? f.h : 0;
    const px = Math.min(Math.max(x, f.x), f.x + w);
    const py = Math.min(Math.max(y, f.y), f.y + h);
    const d = Math.hypot(x - px, y - py);
    if (d < dist) {
      dist = d;
      best = String(f.gid ?? "");
    }
  }
  return best;
}

// The drawing completed: a frame for every group, a place for every card,
// the waiting notes under their frames, component cards under everything.
// `apps` is what is on this computer (a Set, a Map or an object by id, or a
// list of ids);
// `components` are {key, parts}. Nothing given is changed.
export function fillCanvas(groups, apps, stored, components = []) {
  groups = (groups || []).filter((g) => g && typeof g === "object").map((g) => ({ ...g, id: String(g.id ?? "") }));
  const here = apps instanceof Set ? apps
    : apps instanceof Map ? new Set(apps.keys())
      : new Set(Array.isArray(apps) ? apps : Object.keys(apps || {}));
  const src = stored && typeof stored === "object" ? stored : {};
  // 1.
  const out = {
    pos: copy(src.pos && typeof src.pos === "object" ? src.pos : {}),
    links: copy(Array.isArray(src.links) ? src.links : []),
    notes: copy(Array.isArray(src.notes) ? src.notes : []),
    view: copy(src.view && typeof src.view === "object" ? src.view : VIEW0),
  };
  if (src.hand === true) out.hand = true;
  // 2.
  out.holders = holderGroups(groups, copy(src.holders));
  // 3.
  const storedFrames = Array.isArray(src.frames) ? src.frames.filter((f) => f && typeof f === "object") : [];
  const matched = new Set();
  const match = groups.map((g, i) => {
    let k = storedFrames.findIndex((f, j) => !matched.has(j) && String(f.gid ?? "") === g.id);
    if (k < 0) k = storedFrames.findIndex((f, j) => !matched.has(j) && f.name && f.name === g.name);
    if (k < 0 && i < storedFrames.length && !matched.has(i)) k = i;
    if (k < 0) return null;
    matched.add(k);
    return storedFrames[k];
  });
  // 4., 5.
  const cardsOf = groups.map((g) => [
    ...(g.ids || []).map(String).filter((id) => here.has(id)),
    ...out.holders.filter((h) => h.gid === g.id).map((h) => "h:" + h.id),
  ]);
  const frames = groups.map((g, i) => {
    const m = match[i];
    if (m && isNum(m.x)) {
      const f = copy(m);
      f.gid = g.id;
      f.name = g.name || m.name || "";
      if (!isNum(f.y)) f.y = 0;
      const size = frameSize(cardsOf[i].length);
      if (!isNum(f.w)) f.w = size.w;
      if (!isNum(f.h)) f.h = size.h;
      return f;
    }
    return {
      gid: g.id, name: g.name || "", ...frameSize(cardsOf[i].length),
      color: (m && m.color) || COLORS[i % COLORS.length], fresh: true,
    };
  });
  // 6.
  const waiting = (f) => out.notes.filter((n) => n && !placed(n) && String(n.gid ?? "") === f.gid);
  const withNotes = (f) => f.h + waiting(f).reduce((s, n) => s + NOTE_GAP + noteHeight(n.text, f.w), 0);
  // 7.
  const fresh = frames.filter((f) => f.fresh);
  const fixed = frames.filter((f) => !f.fresh);
  let x0 = 0;
  let placedBottom = null;
  if (fixed.length) {
    x0 = Math.min(...fixed.map((f) => f.x));
    placedBottom = Math.max(...fixed.map((f) => f.y + f.h));
  }
  let flowBottom = null;
  if (fresh.length > 1) {
    const freshGroups = groups.filter((g, i) => frames[i].fresh);
    const steps = flowSteps(freshGroups, out.holders, out.links);
    if (steps) {
      const y0 = placedBottom === null ? 0 : placedBottom + FRAME_GAP;
      const columns = [...new Set(fresh.filter((f) => steps.has(f.gid)).map((f) => steps.get(f.gid)))].sort((a, b) => a - b);
      let x = x0;
      flowBottom = y0;
      for (const step of columns) {
        let y = y0;
        let widest = 0;
        for (const f of fresh) {
          if (steps.get(f.gid) !== step) continue;
          f.x = x;
          f.y = y;
          y += withNotes(f) + FRAME_GAP;
          widest = Math.max(widest, f.w);
        }
        flowBottom = Math.max(flowBottom, y);
        x += widest + COLUMN_GAP;
      }
    }
  }
  // 8.
  const rest = fresh.filter((f) => !isNum(f.x));
  if (rest.length) {
    const area = rest.reduce((s, f) => s + (f.w + FRAME_GAP) * (withNotes(f) + FRAME_GAP), 0);
    const rowW = Math.max(Math.max(...rest.map((f) => f.w)), Math.sqrt(1.8 * area));
    let y = flowBottom !== null ? flowBottom : placedBottom !== null ? placedBottom + FRAME_GAP : 0;
    let x = x0;
    let tallest = 0;
    let first = true;
    for (const f of rest) {
      if (!first && x + f.w > x0 + rowW) {
        y += tallest + FRAME_GAP;
        x = x0;
        tallest = 0;
      }
      f.x = x;
      f.y = y;
      x += f.w + FRAME_GAP;
      tallest = Math.max(tallest, withNotes(f));
      first = false;
    }
  }
  for (const f of frames) delete f.fresh;
  // 9.
  const grew = [];
  frames.forEach((f, i) => {
    const c = frameCols(f.w);
    let k = cardsOf[i].filter((key) => placed(out.pos[key])).length;
    const oldH = f.h;
    for (const key of cardsOf[i]) {
      if (placed(out.pos[key])) continue;
      const x = f.x + PAD + (k % c) * (CARD_W + GAP);
      const y = f.y + HEAD + PAD + Math.floor(k / c) * (CARD_H + GAP);
      out.pos[key] = { x, y };
      f.h = Math.max(f.h, y + CARD_H + PAD - f.y);
      k++;
    }
    if (f.h > oldH) grew.push({ i, oldH });
  });
  // 10.
  const overlaps = (ax, aw, bx, bw) => ax < bx + bw && bx < ax + aw;
  for (const { i, oldH } of grew) {
    const f = frames[i];
    const by = f.h - oldH;
    const line = f.y + oldH - 1;
    frames.forEach((o, j) => {
      if (j === i || o.y < line || !overlaps(f.x, f.w, o.x, o.w)) return;
      o.y += by;
      for (const key of cardsOf[j]) if (placed(out.pos[key])) out.pos[key].y += by;
    });
    for (const n of out.notes) {
      if (placed(n) && n.y >= line && overlaps(f.x, f.w, n.x, isNum(n.w) ? n.w : NOTE_W)) n.y += by;
    }
  }
  // 11.
  for (const f of frames) {
    let bottom = f.y + f.h;
    for (const n of waiting(f)) {
      n.w = Math.max(160, Math.min(800, f.w));
      n.x = f.x;
      n.y = bottom + NOTE_GAP;
      bottom = n.y + noteHeight(n.text, n.w);
    }
  }
  // 12.
  const loose = out.notes.filter((n) => n && !placed(n));
  if (loose.length) {
    const boxes = [...frames.map((f) => ({ x: f.x, b: f.y + f.h })),
      ...out.notes.filter(placed).map((n) => ({ x: n.x, b: n.y + noteHeight(n.text, n.w) }))];
    let x = boxes.length ? Math.min(...boxes.map((b) => b.x)) : 0;
    const y = boxes.length ? Math.max(...boxes.map((b) => b.b)) + FRAME_GAP : 0;
    for (const n of loose) {
      if (!isNum(n.w)) n.w = LOOSE_NOTE_W;
      n.x = x;
      n.y = y;
      x += n.w + GAP;
    }
  }
  // 13.
  const comps = (components || []).filter((c) => c && c.key);
  const compBox = (key) => compSize((comps.find((c) => c.key === key) || {}).parts || 0);
  const todo = comps.filter((c) => !placed(out.pos[c.key]));
  if (todo.length) {
    const boxes = [...frames.map((f) => ({ x: f.x, r: f.x + f.w, b: f.y + f.h })),
      ...out.notes.filter(placed).map((n) => ({ x: n.x, r: n.x + (n.w || NOTE_W), b: n.y + noteHeight(n.text, n.w) })),
      ...Object.entries(out.pos).filter(([, p]) => placed(p)).map(([key, p]) => {
        const s = key.startsWith("c:") ? compBox(key) : { w: CARD_W, h: CARD_H };
        return { x: p.x, r: p.x + s.w, b: p.y + s.h };
      })];
    const left = boxes.length ? Math.min(...boxes.map((b) => b.x)) : 0;
    const right = boxes.length ? Math.max(...boxes.map((b) => b.r)) : 0;
    let y = boxes.length ? Math.max(...boxes.map((b) => b.b)) + FRAME_GAP : 0;
    const rowW = Math.max(COMP_ROW_W, right - left);
    let x = left;
    let tallest = 0;
    for (const c of todo) {
      const s = compSize(c.parts || 0);
      if (x > left && x + s.w > left + rowW) {
        y += tallest + GAP;
        x = left;
        tallest = 0;
      }
      out.pos[c.key] = { x, y };
      x += s.w + COMP_GAP;
      tallest = Math.max(tallest, s.h);
    }
  }
  // 14.
  const known = (end) => {
    const s = String(end ?? "");
    if (s.startsWith("g:")) return groups.some((g) => g.id === s.slice(2));
    if (s.startsWith("h:")) return out.holders.some((h) => h.id === s.slice(2));
    if (s.startsWith("c:")) return comps.some((c) => c.key === s);
    return here.has(s);
  };
  out.links = out.links.filter((l) => l && known(l.from) && known(l.to) && String(l.from) !== String(l.to));
  out.frames = frames;
  return out;
}

// Tidy up: every note waits under its nearest frame, nothing keeps a place,
// and the drawing is no longer arranged by hand.
export function tidied(canvas) {
  const c = copy(canvas && typeof canvas === "object" ? canvas : {});
  const frames = Array.isArray(c.frames) ? c.frames : [];
  c.notes = (Array.isArray(c.notes) ? c.notes : []).map((n) => {
    if (placed(n)) n.gid = nearestGid(frames, n.x, n.y);
    return { ...n, x: null, y: null };
  });
  c.frames = [];
  c.pos = {};
  delete c.hand;
  return c;
}

// The holder to build next: the first that no other holder leads to
// without being led back to; else the first.
export function nextHolder(groups, holders, links) {
  holders = (holders || []).filter((h) => h && typeof h === "object");
  if (!holders.length) return null;
  const things = (h) => {
    const g = (groups || []).find((x) => x && String(x.id) === String(h.gid));
    return new Set([
      "h:" + h.id, "g:" + h.gid,
      ...(g ? (g.ids || []).map(String) : []),
      ...holders.filter((o) => o.gid === h.gid).map((o) => "h:" + o.id),
    ]);
  };
  const leads = (a, b) => {
    if (a === b) return false;
    const same = a.gid === b.gid;
    const from = same ? new Set(["h:" + a.id]) : things(a);
    const to = same ? new Set(["h:" + b.id]) : things(b);
    return (links || []).some((l) => l && from.has(String(l.from)) && to.has(String(l.to)));
  };
  return holders.find((h) => !holders.some((o) => leads(o, h) && !leads(h, o))) || holders[0];
}

// ---------- arrows ----------

// How far an arrow keeps from a card it passes: under half the gap between
// two cards of a frame, so that it can run between them.
export const ROUTE_MARGIN = 10;
// Cards farther than this from both ends are not gone around; a drawing
// with more cards near an arrow than the most keeps that arrow straight.
const ROUTE_REACH = 400;
const ROUTE_MOST = 40;

// Where the line from the box's centre towards (tx, ty) leaves the box.
export function edgePoint(b, tx, ty) {
  const cx = b.x + b.w / 2;
  const cy = b.y + b.h / 2;
  const dx = tx - cx;
  const dy = ty - cy;
  if (!dx && !dy) return { x: cx, y: cy };
  const k = Math.min(dx ? b.w / 2 / Math.abs(dx) : Infinity, dy ? b.h / 2 / Math.abs(dy) : Infinity);
  return { x: cx + dx * k, y: cy + dy * k };
}

const grown = (b, m) => ({ x: b.x - m, y: b.y - m, w: b.w + 2 * m, h: b.h + 2 * m });
const touches = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
const inside = (p, b) => p.x > b.x && p.x < b.x + b.w && p.y > b.y && p.y < b.y + b.h;

// Whether the segment p–q passes through the inside of box b (its edges
// and corners do not count).
export function crosses(p, q, b) {
  let t0 = 0;
  let t1 = 1;
  const dx = q.x - p.x;
  const dy = q.y - p.y;
  for (const [num, den] of [[p.x - b.x, -dx], [b.x + b.w - p.x, dx], [p.y - b.y, -dy], [b.y + b.h - p.y, dy]]) {
    if (den === 0) {
      if (num <= 0) return false;
      continue;
    }
    const r = num / den;
    if (den < 0) t0 = Math.max(t0, r);
    else t1 = Math.min(t1, r);
    if (t0 >= t1) return false;
  }
  return t1 - t0 > 1e-9;
}

// The points of an arrow from box a to box b (each {x, y, w, h}) that goes
// around the other boxes in `others`: the shortest way through the corners
// of those boxes grown by ROUTE_MARGIN, from the edge of a to the edge of b.
// Boxes that overlap an end are left out (the arrow leaves or enters there);
// when no way is found, the arrow goes straight.
export function routeArrow(a, b, others) {
  const start = { x: a.x + a.w / 2, y: a.y + a.h / 2 };
  const end = { x: b.x + b.w / 2, y: b.y + b.h / 2 };
  const straight = () => [edgePoint(a, end.x, end.y), edgePoint(b, start.x, start.y)];
  const reach = {
    x: Math.min(a.x, b.x) - ROUTE_REACH, y: Math.min(a.y, b.y) - ROUTE_REACH,
    w: Math.max(a.x + a.w, b.x + b.w) - Math.min(a.x, b.x) + 2 * ROUTE_REACH,
    h: Math.max(a.y + a.h, b.y + b.h) - Math.min(a.y, b.y) + 2 * ROUTE_REACH,
  };
  const walls = (others || [])
    .filter((o) => o && !touches(o, a) && !touches(o, b) && touches(o, reach))
    .map((o) => grown(o, ROUTE_MARGIN - 1));
  const open = (p, q) => !walls.some((w) => crosses(p, q, w));
  if (open(start, end)) return straight();
  if (walls.length > ROUTE_MOST) return straight();
  // A drag draws the drawing again at every move: a way already found for
  // the same boxes is taken as it was.
  const key = [a, b, ...walls].map((o) => o.x + "," + o.y + "," + o.w + "," + o.h).join(";");
  const known = ways.get(key);
  if (known) return known;
  const way = shortestWay(a, b, start, end, walls, open) || straight();
  if (ways.size >= WAYS_KEPT) ways.clear();
  ways.set(key, way);
  return way;
}

const WAYS_KEPT = 500;
const ways = new Map();

// The shortest way from the centre of a to the centre of b through the
// corners of the walls that see each other (Dijkstra), cut at the edges of
// a and b; null when there is none.
function shortestWay(a, b, start, end, walls, open) {
  const nodes = [start, end];
  for (const o of walls) {
    const g = grown(o, 1);
    for (const c of [{ x: g.x, y: g.y }, { x: g.x + g.w, y: g.y }, { x: g.x, y: g.y + g.h }, { x: g.x + g.w, y: g.y + g.h }]) {
      if (!inside(c, a) && !inside(c, b) && !walls.some((w) => inside(c, w))) nodes.push(c);
    }
  }
  const dist = nodes.map(() => Infinity);
  const prev = nodes.map(() => -1);
  const done = nodes.map(() => false);
  dist[0] = 0;
  for (;;) {
    let i = -1;
    for (let k = 0; k < nodes.length; k++) if (!done[k] && dist[k] < Infinity && (i < 0 || dist[k] < dist[i])) i = k;
    if (i < 0) return null;
    if (i === 1) break;
    done[i] = true;
    for (let k = 0; k < nodes.length; k++) {
      if (done[k] || k === i) continue;
      const d = dist[i] + Math.hypot(nodes[k].x - nodes[i].x, nodes[k].y - nodes[i].y);
      if (d < dist[k] && open(nodes[i], nodes[k])) {
        dist[k] = d;
        prev[k] = i;
      }
    }
  }
  const way = [];
  for (let i = 1; i >= 0; i = prev[i]) way.unshift(nodes[i]);
  const first = way[1];
  const last = way[way.length - 2];
  return [edgePoint(a, first.x, first.y), ...way.slice(1, -1), edgePoint(b, last.x, last.y)];
}
