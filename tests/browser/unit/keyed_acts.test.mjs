// Acts kept by their item's key: every drawing of the item follows one act.
import { test } from "node:test";
import assert from "node:assert/strict";
import { followAct, repeatKeys, startAct } from "../../../assets/desk/lib/keyed_acts.js";

function drawing() {
  const heard = [];
  return { heard, busy: (w) => heard.push("busy:" + w), done: (o, latest) => heard.push("done:" + o + (latest ? ":latest" : "")), failed: (m) => heard.push("failed:" + m) };
}

test("a drawing made while an act runs follows it; the act is not begun twice", async () => {
  let finish;
  const first = drawing();
  const running = startAct("k1", first, (progress) => new Promise((resolve) => {
    progress("running");
    finish = resolve;
  }));
  const second = drawing();
  assert.equal(followAct("k1", second), "going");
  assert.equal(await startAct("k1", drawing(), async () => "again"), false);
  finish("kept");
  assert.equal(await running, true);
  assert.deepEqual(first.heard, ["busy:", "busy:running", "done:kept"]);
  assert.deepEqual(second.heard, ["busy:running", "done:kept:latest"]);
  // Drawn after it ended: shown as it ended, and not offered again.
  assert.deepEqual(followAct("k1", drawing()), { outcome: "kept" });
  assert.equal(await startAct("k1", drawing(), async () => "again"), false);
});

test("an act that failed can be begun again, and its drawings hear why", async () => {
  const one = drawing();
  await startAct("k2", one, async () => {
    throw new Error("No answer came");
  });
  assert.deepEqual(one.heard, ["busy:", "failed:No answer came"]);
  assert.equal(followAct("k2", drawing()), null);
  const two = drawing();
  assert.equal(await startAct("k2", two, async () => "kept"), true);
  assert.deepEqual(two.heard, ["busy:", "done:kept:latest"]);
});

test("an act that may be begun again: drawings follow the one under way, and after it ended offer the next", async () => {
  const keys = repeatKeys("check");
  let finish;
  const first = drawing();
  const running = startAct(keys.of("a"), first, () => new Promise((resolve) => (finish = resolve)));
  assert.equal(followAct(keys.of("a"), drawing()), "going");
  // Another item's act is its own.
  assert.equal(followAct(keys.of("b"), drawing()), null);
  finish("looked");
  assert.equal(await running, true);
  keys.ended("a");
  assert.equal(followAct(keys.of("a"), drawing()), null);
  const again = drawing();
  assert.equal(await startAct(keys.of("a"), again, async () => "looked again"), true);
  assert.deepEqual(again.heard, ["busy:", "done:looked again:latest"]);
});
