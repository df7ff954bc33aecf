// The person's edits of a drawing: arrows, notes and frames, their texts
// cut to the program's limits, and a deleted frame that keeps its apps.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  addFrame, addHolder, addLink, addNote, renameHolder, nextColor, removeFrame, removeLink, renameGroup, setLabel, setNoteText,
} from "../../../assets/desk/spaces/space_edit.js";

function space() {
  return {
    groups: [{ id: "g1", name: "One", ids: ["a"] }, { id: "g2", name: "Two", ids: ["b", "c"] }],
    drawing: {
      frames: [{ gid: "g1", name: "One", x: 0, y: 0, w: 220, h: 170, color: "#5b8def" },
        { gid: "g2", name: "Two", x: 300, y: 0, w: 304, h: 170, color: "#8a8f98" }],
      pos: { a: { x: 20, y: 54 }, b: { x: 320, y: 54 }, c: { x: 464, y: 54 }, "h:h1": { x: 320, y: 174 } },
      links: [{ id: "l1", from: "a", to: "g:g2", label: "" }],
      notes: [],
      holders: [{ id: "h1", gid: "g2", gname: "Two", name: "Plan" }],
    },
  };
}

test("arrows join two different ends once, with labels of at most 80 characters", () => {
  const s = space();
  assert.equal(addLink(s, "a", "a"), false);
  assert.equal(addLink(s, "a", "g:g2"), false);
  assert.equal(addLink(s, "b", "h:h1"), true);
  const added = s.drawing.links[1];
  assert.match(added.id, /^[a-z0-9]{1,8}$/);
  setLabel(s, added.id, "  " + "x".repeat(90));
  assert.equal(added.label, "x".repeat(80));
  removeLink(s, "l1");
  assert.deepEqual(s.drawing.links.map((l) => l.from), ["b"]);
});

test("notes: added with a text of at most 1000 characters; an emptied note goes", () => {
  const s = space();
  assert.equal(addNote(s, 1, 2, "   "), null);
  const n = addNote(s, 10.4, 20.6, "é".repeat(1200));
  assert.deepEqual([n.x, n.y, [...n.text].length], [10, 21, 1000]);
  setNoteText(s, n.id, "short");
  assert.equal(s.drawing.notes[0].text, "short");
  setNoteText(s, n.id, "");
  assert.deepEqual(s.drawing.notes, []);
});

test("frames: added, renamed and coloured with their group", () => {
  const s = space();
  const gid = addFrame(s, 700, 0, "New ".repeat(20));
  assert.match(gid, /^g[a-z0-9]{1,8}$/);
  assert.equal(s.groups[2].name.length, 60);
  assert.deepEqual(s.groups[2].ids, []);
  assert.deepEqual(s.drawing.frames[2], { gid, name: s.groups[2].name, x: 700, y: 0, w: 220, h: 170, color: "#f2a33a" });
  renameGroup(s, "g2", "Kitchen");
  assert.equal(s.groups[1].name, "Kitchen");
  assert.equal(s.drawing.frames[1].name, "Kitchen");
  assert.equal(s.drawing.holders[0].gname, "Kitchen");
  nextColor(s, "g2");
  assert.equal(s.drawing.frames[1].color, "#5b8def");
});

test("a deleted frame hands its apps and holders on and drops its arrows; the last one stays", () => {
  const s = space();
  assert.equal(removeFrame(s, "g2"), true);
  assert.deepEqual(s.groups, [{ id: "g1", name: "One", ids: ["a", "b", "c"] }]);
  assert.deepEqual(s.drawing.holders[0], { id: "h1", gid: "g1", gname: "One", name: "Plan" });
  assert.deepEqual(Object.keys(s.drawing.pos), ["a"]);
  assert.deepEqual(s.drawing.links, []);
  assert.deepEqual(s.drawing.frames.map((f) => f.gid), ["g1"]);
  assert.equal(removeFrame(s, "g1"), false);
  assert.equal(s.groups.length, 1);
});

test("planned apps: added to the group picked, else the first, and renamed", () => {
  const s = space();
  assert.equal(addHolder(s, "  ", "g2"), null);
  const h = addHolder(s, "Meal timer", "g2");
  assert.deepEqual({ ...h, id: "" }, { id: "", gid: "g2", gname: "Two", name: "Meal timer", icon: "🧩", purpose: "", brief: "" });
  assert.equal(addHolder(s, "Pantry", "nope").gid, "g1");
  renameHolder(s, h.id, "x".repeat(70));
  assert.equal(s.drawing.holders[1].name, "x".repeat(60));
  renameHolder(s, h.id, "");
  assert.equal(s.drawing.holders[1].name, "x".repeat(60));
});
