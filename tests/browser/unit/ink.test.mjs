// The sketch pad's rules: which strokes make one mark, where "[mark N]"
// goes in the text, and the size, name and trim of the picture it hands on.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  JOIN_MS,
  addStroke,
  inkBox,
  outputName,
  outputSize,
  placeMarks,
  shiftCarets,
} from "../../../assets/desk/apps/ink.js";

const LONGER = 1000; // 0.12 of it: 120 px
const stroke = (x, y, start, end = start + 200) => ({
  points: [{ x, y }, { x: x + 10, y: y + 10 }],
  color: "#e5484d",
  start,
  end,
});

test("a stroke joins the last mark only when it starts soon after and close to it", () => {
  const cases = [
    { name: "soon and close", second: stroke(100, 100, 1200 + JOIN_MS - 1), joins: true },
    { name: "at 1500 ms exactly", second: stroke(100, 100, 1200 + JOIN_MS), joins: false },
    { name: "soon but far", second: stroke(300, 300, 1300), joins: false },
    { name: "120 px from the box's edge", second: stroke(110 + 120, 110, 1300), joins: true },
    { name: "121 px from the box's edge", second: stroke(110 + 121, 110, 1300), joins: false },
  ];
  for (const c of cases) {
    const marks = [];
    assert.equal(addStroke(marks, stroke(100, 100, 1000, 1200), LONGER, 0), 1, c.name);
    const n = addStroke(marks, c.second, LONGER, 5);
    assert.equal(n, c.joins ? 1 : 2, c.name);
    assert.equal(marks.length, c.joins ? 1 : 2, c.name);
  }
});

test("a joined stroke widens its mark and moves its end, so a third stroke chains on", () => {
  const marks = [];
  addStroke(marks, stroke(0, 0, 0, 100), LONGER, 0);
  addStroke(marks, stroke(100, 0, 1000, 2000), LONGER, 3);
  // 2,400 ms after the first stroke but 400 ms after the second, near it.
  assert.equal(addStroke(marks, stroke(210, 0, 2400), LONGER, 4), 1);
  assert.deepEqual(marks[0].box, { x0: 0, y0: 0, x1: 220, y1: 10 });
  assert.equal(marks[0].caret, 0, "a mark keeps the place where it began");
});

test("[mark N] goes where the person was talking, at the end of a word it would split", () => {
  const cases = [
    { name: "between words", text: "make this bigger", marks: [{ n: 1, caret: 10 }], want: "make this [mark 1] bigger" },
    { name: "inside a word", text: "make this bigger", marks: [{ n: 1, caret: 7 }], want: "make this [mark 1] bigger" },
    { name: "at the end", text: "this one", marks: [{ n: 1, caret: 8 }], want: "this one [mark 1]" },
    { name: "before anything was said", text: "remove it", marks: [{ n: 1, caret: 0 }], want: "[mark 1] remove it" },
    {
      name: "two marks, given out of order",
      text: "this here and that",
      marks: [{ n: 2, caret: 18 }, { n: 1, caret: 4 }],
      want: "this [mark 1] here and that [mark 2]",
    },
    { name: "no text", text: "", marks: [{ n: 1, caret: 0 }, { n: 2, caret: 0 }], want: "[mark 1] [mark 2]" },
    { name: "a place past the text", text: "ok", marks: [{ n: 1, caret: 40 }], want: "ok [mark 1]" },
  ];
  for (const c of cases) assert.equal(placeMarks(c.text, c.marks), c.want, c.name);
});

test("a mark's place moves with edits of the text before it", () => {
  // Typed "big " in front: places after the edit move by 4.
  assert.deepEqual(shiftCarets([0, 5, 9], "make this", "big make this"), [0, 9, 13]);
  // Deleted "this " out of the middle: a place inside it goes to the cut.
  assert.deepEqual(shiftCarets([2, 7, 12], "make this red", "make red"), [2, 5, 7]);
  assert.deepEqual(shiftCarets([3], "abc", "abc"), [3], "no edit, no move");
});

test("the picture is at most 1600 px on its longer side and named for what it was drawn on", () => {
  assert.deepEqual(outputSize(3200, 1800), { width: 1600, height: 900 });
  assert.deepEqual(outputSize(900, 2400), { width: 600, height: 1600 });
  assert.deepEqual(outputSize(1200, 800), { width: 1200, height: 800 }, "never larger than drawn");
  assert.deepEqual(outputSize(1, 100000), { width: 1, height: 1600 }, "at least one pixel");
  assert.equal(outputName(null), "sketch.jpg");
  assert.equal(outputName("picture"), "sketch.jpg");
  assert.equal(outputName("still"), "markup.jpg");
});

test("a signature is trimmed to its ink with a little room, inside the picture", () => {
  const w = 40, h = 20;
  const data = new Uint8ClampedArray(w * h * 4);
  const ink = (x, y) => { data[(y * w + x) * 4 + 3] = 255; };
  assert.equal(inkBox(data, w, h, 2), null, "nothing drawn");
  ink(10, 5);
  ink(20, 8);
  assert.deepEqual(inkBox(data, w, h, 2), { x: 8, y: 3, width: 15, height: 8 });
  ink(0, 19);
  assert.deepEqual(inkBox(data, w, h, 2), { x: 0, y: 3, width: 23, height: 17 }, "the room stops at the edges");
});
