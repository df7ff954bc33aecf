// The drawing's layout: flow steps, new frames along the arrows and in
// rows, cards, growing frames, waiting notes, Tidy up and Build next.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  CARD_H, CARD_W, GAP, compSize, crosses, fillCanvas, flowSteps, frameSize, nextHolder, noteHeight, routeArrow, tidied,
} from "../../../assets/desk/spaces/space_layout.js";

const group = (id, ids = [], name = id.toUpperCase()) => ({ id, name, ids });
const link = (from, to) => ({ id: from + to, from, to, label: "" });

test("sizes of new frames, notes and component cards", () => {
  assert.deepEqual(frameSize(0), { w: 220, h: 170 });
  assert.deepEqual(frameSize(1), { w: 220, h: 170 });
  assert.deepEqual(frameSize(4), { w: 304, h: 290 });
  assert.deepEqual(frameSize(5), { w: 448, h: 290 });
  assert.deepEqual(frameSize(7), { w: 448, h: 410 });
  assert.equal(noteHeight("", 200), 41);
  // 24 characters a line at width 200: 25 take two lines.
  assert.equal(noteHeight("x".repeat(25), 200), 60);
  assert.equal(noteHeight("a\nb\nc", 800), 79);
  assert.deepEqual(compSize(0), { w: 180, h: 58 });
  assert.deepEqual(compSize(1), { w: 248, h: 120 });
  assert.deepEqual(compSize(3), { w: 368, h: 174 });
});

test("flow steps follow the longest chain and stop at a loop", () => {
  const abc = [group("a", ["x"]), group("b", ["y"]), group("c")];
  const cases = [
    { name: "a chain", links: [link("x", "y"), link("g:b", "g:c")], want: { a: 0, b: 1, c: 2 } },
    { name: "a chain given backwards", links: [link("g:b", "g:c"), link("x", "g:b")], want: { a: 0, b: 1, c: 2 } },
    { name: "both ways", links: [link("g:a", "g:b"), link("g:b", "g:a")], want: { a: 0, b: 1 }, groups: abc.slice(0, 2) },
    { name: "inside one group, or to nothing", links: [link("x", "g:a"), link("x", "zzz")], want: null },
    { name: "a holder's end", links: [link("h:p", "g:a")], want: { c: 0, a: 1 } },
  ];
  for (const c of cases) {
    const steps = flowSteps(c.groups || abc, [{ id: "p", gid: "c" }], c.links);
    assert.deepEqual(steps && Object.fromEntries(steps), c.want, c.name);
  }
});

test("three new groups along A→B→C go in three columns from y 0", () => {
  const groups = [group("a", ["a1", "a2", "a3", "a4", "a5"]), group("b", ["b1"]), group("c", ["c1", "c2"])];
  const apps = new Set(["a1", "a2", "a3", "a4", "a5", "b1", "c1", "c2"]);
  const d = fillCanvas(groups, apps, { links: [link("a1", "b1"), link("g:b", "c2")] });
  const at = d.frames.map((f) => [f.gid, f.x, f.y, f.w]);
  assert.deepEqual(at, [["a", 0, 0, 448], ["b", 538, 0, 220], ["c", 848, 0, 304]]);
  // Cards fill the columns of their frames.
  assert.deepEqual(d.pos.a4, { x: 20, y: 174 });
  assert.deepEqual(d.pos.c2, { x: 848 + 164, y: 54 });
  assert.deepEqual(d.view, { x: 40, y: 40, z: 1 });
});

test("groups off the flow go in rows under it; one new group makes no flow", () => {
  const groups = [group("a"), group("b"), group("c"), group("d")];
  const d = fillCanvas(groups, [], { links: [link("g:a", "g:b")] });
  const at = Object.fromEntries(d.frames.map((f) => [f.gid, [f.x, f.y]]));
  assert.deepEqual(at.a, [0, 0]);
  assert.deepEqual(at.b, [310, 0]);
  // Under the flow (170 + 60); the row is sqrt(1.8 × 2 × 280 × 230) ≈ 482
  // wide, so the second frame starts a row of its own.
  assert.deepEqual(at.c, [0, 230]);
  assert.deepEqual(at.d, [0, 460]);

  const one = fillCanvas([group("a", ["x"]), group("b", ["y"])],
    ["x", "y"], { frames: [{ gid: "a", x: 100, y: 50, w: 220, h: 170 }], links: [link("x", "y")] });
  assert.deepEqual(one.frames.map((f) => [f.gid, f.x, f.y]), [["a", 100, 50], ["b", 100, 280]]);
});

test("a frame that grows pushes the frame under it down", () => {
  const groups = [group("a", ["x", "y"]), group("b", ["z"]), group("c", ["w"])];
  const stored = {
    hand: true,
    frames: [
      { gid: "a", x: 0, y: 0, w: 220, h: 170 },
      { gid: "b", x: 0, y: 200, w: 220, h: 170 },
      { gid: "c", x: 600, y: 200, w: 220, h: 170 },
    ],
    pos: { x: { x: 20, y: 54 }, z: { x: 20, y: 254 } },
    notes: [{ id: "n", x: 10, y: 400, text: "under" }, { id: "m", x: 900, y: 400, text: "beside" }],
  };
  const d = fillCanvas(groups, ["x", "y", "z", "w"], stored);
  assert.equal(d.frames[0].h, 290);
  assert.equal(d.frames[1].y, 320);
  assert.deepEqual(d.pos.y, { x: 20, y: 174 });
  assert.deepEqual(d.pos.z, { x: 20, y: 374 });
  // Not under it: stays.
  assert.equal(d.frames[2].y, 200);
  assert.deepEqual(d.notes.map((n) => n.y), [520, 400]);
  assert.equal(d.hand, true);
  // The stored drawing is left as it was.
  assert.equal(stored.frames[1].y, 200);
  assert.equal(stored.pos.y, undefined);
});

test("waiting notes go under their frame, or in a row under everything", () => {
  const groups = [group("a", ["x"])];
  const d = fillCanvas(groups, ["x"], {
    frames: [{ gid: "a", x: 10, y: 20, w: 300, h: 170 }],
    notes: [
      { id: "1", x: null, y: null, gid: "a", text: "first" },
      { id: "2", x: null, y: null, gid: "a", text: "second" },
      { id: "3", x: null, y: null, gid: "gone", text: "orphan" },
      { id: "4", x: null, y: null, gid: "gone", text: "wide", w: 400 },
    ],
  });
  const [n1, n2, n3, n4] = d.notes;
  assert.deepEqual([n1.x, n1.y, n1.w], [10, 206, 300]);
  assert.deepEqual([n2.x, n2.y], [10, 206 + 41 + 16]);
  const under = n2.y + 41 + 60;
  assert.deepEqual([n3.x, n3.y, n3.w], [10, under, 220]);
  assert.deepEqual([n4.x, n4.y, n4.w], [254, under, 400]);
});

test("holders keep their group, cards of unknown apps are left out, and unknown arrows go", () => {
  const groups = [group("a", ["x", "phone-only"]), group("b")];
  const d = fillCanvas(groups, new Map([["x", { id: "x", name: "X" }]]), {
    holders: [{ id: "h1", gid: "old", gname: "B", name: "Plan" }, { id: "h2", gid: "nope", name: "Other" }],
    links: [link("x", "h:h1"), link("x", "phone-only"), link("g:a", "g:a"), link("c:lib/k", "x")],
  }, [{ key: "c:lib/k", parts: 2 }]);
  assert.deepEqual(d.holders.map((h) => [h.id, h.gid, h.gname]), [["h1", "b", "B"], ["h2", "a", "A"]]);
  assert.equal(d.pos["phone-only"], undefined);
  assert.ok(d.pos["h:h2"]);
  assert.deepEqual(d.links.map((l) => l.id), ["xh:h1", "c:lib/kx"]);
  // The component card goes under everything.
  const lowest = Math.max(...d.frames.map((f) => f.y + f.h));
  assert.deepEqual(d.pos["c:lib/k"], { x: 0, y: lowest + 60 });
});

test("after Tidy up nothing keeps a place and the drawing is laid out afresh", () => {
  const stored = {
    hand: true,
    view: { x: 5, y: 6, z: 1.2 },
    frames: [{ gid: "a", x: 0, y: 0, w: 220, h: 170 }, { gid: "b", x: 500, y: 0, w: 220, h: 170 }],
    pos: { x: { x: 20, y: 54 }, y: { x: 520, y: 54 } },
    notes: [{ id: "n", x: 530, y: 300, text: "near b" }, { id: "w", x: null, y: null, gid: "a", text: "waits" }],
  };
  const t = tidied(stored);
  assert.deepEqual(t.frames, []);
  assert.deepEqual(t.pos, {});
  assert.equal("hand" in t, false);
  assert.deepEqual(t.notes.map((n) => [n.gid, n.x, n.y]), [["b", null, null], ["a", null, null]]);
  assert.deepEqual(t.view, stored.view);
  assert.equal(stored.hand, true);
  const d = fillCanvas([group("a", ["x"]), group("b", ["y"])], ["x", "y"], t);
  assert.deepEqual(d.frames.map((f) => [f.x, f.y]), [[0, 0], [280, 0]]);
  assert.equal(d.notes[0].x, 280);
});

test("Build next picks the holder nothing else leads to", () => {
  const groups = [group("a", ["x"]), group("b", ["y"]), group("c")];
  const holders = [
    { id: "h3", gid: "c", name: "Third" }, { id: "h2", gid: "b", name: "Second" }, { id: "h1", gid: "a", name: "First" },
  ];
  const cases = [
    { name: "a chain through the groups' cards", links: [link("x", "y"), link("g:b", "h:h3")], want: "h1" },
    { name: "no arrows: the first", links: [], want: "h3" },
    // h1 and h2 lead to each other, which does not hold h2 back; h3 is led to.
    { name: "a loop both ways holds neither back", links: [link("g:a", "g:b"), link("g:b", "g:a"), link("h:h2", "g:c")], want: "h2" },
  ];
  for (const c of cases) assert.equal(nextHolder(groups, holders, c.links).id, c.want, c.name);
  // In one group only card to card counts.
  const same = [{ id: "p", gid: "a" }, { id: "q", gid: "a" }];
  assert.equal(nextHolder(groups, same, [link("g:a", "h:p")]).id, "p");
  assert.equal(nextHolder(groups, same, [link("h:q", "h:p")]).id, "q");
  assert.equal(nextHolder(groups, [], []), null);
});

// A card of a frame's grid, at column c and row r.
const cell = (c, r) => ({ x: c * (CARD_W + GAP), y: r * (CARD_H + GAP), w: CARD_W, h: CARD_H });
const onEdge = (p, b) => (Math.abs(p.x - b.x) < 1e-6 || Math.abs(p.x - b.x - b.w) < 1e-6) && p.y >= b.y - 1e-6 && p.y <= b.y + b.h + 1e-6 ||
  (Math.abs(p.y - b.y) < 1e-6 || Math.abs(p.y - b.y - b.h) < 1e-6) && p.x >= b.x - 1e-6 && p.x <= b.x + b.w + 1e-6;

test("an arrow goes around the cards that are not its ends, from edge to edge", () => {
  const cases = [
    { name: "nothing between: straight", a: cell(0, 0), b: cell(1, 0), others: [cell(0, 1)], points: 2 },
    { name: "a card between in a row", a: cell(0, 0), b: cell(2, 0), others: [cell(1, 0)] },
    { name: "a card between in a column", a: cell(0, 0), b: cell(0, 2), others: [cell(0, 1)] },
    { name: "a full row between, through a gap of the grid", a: cell(1, 0), b: cell(1, 2), others: [cell(0, 1), cell(1, 1), cell(2, 1)] },
    { name: "a grid of five, corner to corner", a: cell(0, 0), b: cell(2, 2), others: [cell(1, 0), cell(2, 0), cell(0, 1), cell(1, 1), cell(2, 1), cell(0, 2), cell(1, 2)] },
    { name: "a card touching an end is left out", a: cell(0, 0), b: cell(2, 0), others: [{ x: 100, y: 10, w: 60, h: 40 }], points: 2 },
  ];
  for (const c of cases) {
    const points = routeArrow(c.a, c.b, c.others);
    if (c.points) assert.equal(points.length, c.points, c.name);
    assert.ok(onEdge(points[0], c.a), c.name + ": starts on the edge of its card " + JSON.stringify(points[0]));
    assert.ok(onEdge(points.at(-1), c.b), c.name + ": ends on the edge of its card " + JSON.stringify(points.at(-1)));
    const overlaps = (o, e) => o.x < e.x + e.w && e.x < o.x + o.w && o.y < e.y + e.h && e.y < o.y + o.h;
    const walls = c.others.filter((o) => !overlaps(o, c.a) && !overlaps(o, c.b));
    for (let i = 1; i < points.length; i++) {
      for (const w of walls) assert.ok(!crosses(points[i - 1], points[i], w), c.name + ": crosses " + JSON.stringify(w) + " " + JSON.stringify(points));
    }
  }
});

test("an arrow with no way around goes straight", () => {
  // The end card is walled in on every side.
  const b = cell(2, 2);
  const ring = [cell(1, 1), cell(2, 1), cell(3, 1), cell(1, 2), cell(3, 2), cell(1, 3), cell(2, 3), cell(3, 3)]
    .map((x) => ({ ...x, x: x.x - 12, y: x.y - 12, w: x.w + 24, h: x.h + 24 }));
  const points = routeArrow(cell(0, 0), b, ring);
  assert.equal(points.length, 2);
});
