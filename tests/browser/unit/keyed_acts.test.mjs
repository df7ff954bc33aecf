// Acts kept by their item's key: every drawing of the item follows one act.
import { test } from "node:test";
import assert from "node:assert/strict";
import { followAct, followActAt, forgetActAt, startAct, startActAt } from "../../../assets/desk/lib/keyed_acts.js";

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

test("acts at one place: each may be begun again once the last ended, and a new drawing follows the last", async () => {
  assert.equal(followActAt("p1", drawing()), null);
  let finish;
  const first = drawing();
  const running = startActAt("p1", first, () => new Promise((resolve) => (finish = resolve)));
  const second = drawing();
  assert.equal(followActAt("p1", second), "going");
  // Not begun twice at one place; another place's act is its own.
  assert.equal(await startActAt("p1", drawing(), async () => "twice"), false);
  assert.equal(followActAt("p2", drawing()), null);
  finish("ran");
  await running;
  assert.deepEqual(second.heard, ["busy:", "done:ran:latest"]);
  assert.deepEqual(followActAt("p1", drawing()), { outcome: "ran" });
  // Done again at the same place: a new act, which the next drawing follows.
  const again = drawing();
  assert.equal(await startActAt("p1", again, async () => "ran again"), true);
  assert.deepEqual(again.heard, ["busy:", "done:ran again:latest"]);
  assert.deepEqual(followActAt("p1", drawing()), { outcome: "ran again" });
  // Undone (a removed chat brought back): a drawing follows nothing there.
  forgetActAt("p1");
  assert.equal(followActAt("p1", drawing()), null);
});
