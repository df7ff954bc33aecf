// Calls on one thing that overlapped are followed by one more reading.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readAfterOverlap } from "../../../assets/desk/lib/op.js";

// A call that ends when its `end()` is called.
function held() {
  let end;
  const done = new Promise((resolve) => (end = resolve));
  return { end, act: () => done };
}

test("calls on one thing that overlapped read it once more after the last, wherever they end", async () => {
  for (const order of [["a", "b"], ["b", "a"]]) {
    const read = [];
    const calls = readAfterOverlap((thing) => read.push(thing));
    const one = { a: held(), b: held() };
    const a = calls.run("x", one.a.act);
    const b = calls.run("x", one.b.act);
    assert.equal(calls.busy("x"), true);
    one[order[0]].end();
    await (order[0] === "a" ? a : b);
    assert.deepEqual(read, [], "nothing is read again while a call is under way");
    one[order[1]].end();
    await Promise.all([a, b]);
    assert.deepEqual(read, ["x"], order.join(" then "));
    assert.equal(calls.busy("x"), false);
  }
});

test("a lone call, calls one after another and calls on other things read nothing again", async () => {
  const read = [];
  const calls = readAfterOverlap((thing) => read.push(thing));
  assert.equal(await calls.run("x", async () => 1), 1);
  await calls.run("x", async () => 2);
  const x = held();
  const y = held();
  const both = [calls.run("x", x.act), calls.run("y", y.act)];
  x.end();
  y.end();
  await Promise.all(both);
  assert.deepEqual(read, []);
});

test("a failing call still counts, and its failure is the caller's", async () => {
  const read = [];
  const calls = readAfterOverlap((thing) => read.push(thing));
  const slow = held();
  const going = calls.run("x", slow.act);
  await assert.rejects(calls.run("x", async () => { throw new Error("cut"); }), /cut/);
  slow.end();
  await going;
  assert.deepEqual(read, ["x"]);
});

test("an act overlapping the reading again is followed by another", async () => {
  const read = [];
  const readings = [];
  const calls = readAfterOverlap((thing) => {
    read.push(thing);
    const r = held();
    readings.push(r);
    calls.run(thing, r.act);
  });
  const a = held();
  const b = held();
  const first = [calls.run("x", a.act), calls.run("x", b.act)];
  a.end();
  b.end();
  await Promise.all(first);
  assert.equal(read.length, 1);
  const act = held();
  const late = calls.run("x", act.act);
  readings[0].end();
  act.end();
  await late;
  assert.equal(read.length, 2);
  readings[1].end();
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(read.length, 2);
  assert.equal(calls.busy("x"), false);
});
