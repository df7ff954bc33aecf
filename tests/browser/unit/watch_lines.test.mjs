// The lines of long-job watches and the turn a finished one continues.
import { test } from "node:test";
import assert from "node:assert/strict";

import { t } from "../../../assets/desk/lib/i18n.js";
import {
  continueNote, continuePrompt, elsewhereNote, threadWatches, toClaim, toMention, watchLine, watchPollMs,
} from "../../../assets/desk/talk/watch_lines.js";

const running = { id: "w1", app: "shop", thread: "t1", note: "the backup", ok: false };
const passed = { id: "w2", app: "shop", thread: "t1", note: "the sync", done: 5, ok: true, out: "exit 0 in 1s\nok" };
const other = { id: "w3", app: "space:lab", thread: "t2", note: "pull", done: 6, ok: false };

test("the list is asked for often only while it holds a watch", () => {
  assert.equal(watchPollMs([]), 60000);
  assert.equal(watchPollMs(null), 60000);
  assert.equal(watchPollMs([running]), 5000);
});

test("a thread shows its own watches, waiting or finished", () => {
  const all = [running, passed, other];
  assert.deepEqual(threadWatches(all, "shop", "t1").map((w) => w.id), ["w1", "w2"]);
  assert.deepEqual(watchLine(running, t, "5 min ago"), {
    text: "Waiting for: the backup (since 5 min ago). Your AI continues when it ends.",
    stoppable: true,
  });
  assert.deepEqual(watchLine(passed, t, ""), { text: "Finished: the sync", stoppable: false });
});

test("a finished watch of the open thread is claimed only while no turn runs", () => {
  const all = [running, passed, other];
  assert.equal(toClaim(all, "shop", "t1", false).id, "w2");
  assert.equal(toClaim(all, "shop", "t1", true), null);
  assert.equal(toClaim([running], "shop", "t1", false), null);
  assert.equal(continueNote(passed, t), "⏱ “the sync” finished. Continuing.");
  assert.equal(continueNote(other, t), "⏱ “pull” did not finish in a day. Tessary stopped watching.");
  const p = continuePrompt(passed);
  assert.match(p, /comes from Tessary, not from the person/);
  assert.match(p, /Its check passed\./);
  assert.match(p, /exit 0 in 1s\nok/);
  assert.match(continuePrompt(other), /stopped watching after a day[\s\S]*\(nothing\)/);
});

test("a finished watch of a closed thread is mentioned once, the open thread's never", () => {
  const all = [running, passed, other];
  const done = all.filter((w) => w.done).map((w) => w.id);
  assert.deepEqual(toMention(all, null, []).map((w) => w.id), done);
  assert.deepEqual(toMention(all, { target: passed.app, thread: passed.thread }, []).map((w) => w.id),
    done.filter((id) => id !== passed.id));
  assert.deepEqual(toMention(all, null, done), []);
  assert.deepEqual(toMention(null, null, null), []);
  assert.equal(elsewhereNote(passed, t), "“the sync” finished. Open its discussion to continue.");
});
