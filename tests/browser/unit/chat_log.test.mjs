// A conversation's store against a stand-in of the program's versioned log:
// a write made on an older version is refused with 409, as the program does.
import { test } from "node:test";
import assert from "node:assert/strict";

import { askReached, askUntil, askedRun, chatLog, chatStore, followRun, inTimeOrder, onceAnswered, readLeftLog, stopRun, streamTurn } from "../../../assets/desk/lib/chat_log.js";
import { t } from "../../../assets/desk/lib/i18n.js";

// The program's side: the log, its version (a counter here), and the
// writes it was asked for.
function program(log = []) {
  const p = { log, version: 1, writes: [] };
  p.call = async (more) => {
    if (!("log" in more)) return { status: 200, answer: { ok: true, log: structuredClone(p.log), version: String(p.version) } };
    p.writes.push(more);
    if (more.version && more.version !== String(p.version)) return { status: 409, answer: { ok: false, error: "changed", version: String(p.version) } };
    p.log = structuredClone(more.log);
    p.version++;
    return { status: 200, answer: { ok: true, version: String(p.version) } };
  };
  // Another page's or the program's own write.
  p.elsewhere = (entries) => {
    if (!entries.length) return;
    p.log = p.log.concat(entries);
    p.version++;
  };
  return p;
}

const ask = (text) => ({ role: "user", text });
const NDJSON = { "content-type": "application/x-ndjson; charset=utf-8" };
const answer = (text) => ({ role: "ai", text });

// The program refuses a version that is there but no text, so a page that
// has read nothing yet names none.
test("a save before any reading names no version", async () => {
  const p = program([ask("a")]);
  const store = chatStore(p.call);
  const saved = await store.save([ask("first")]);
  assert.equal(saved.ok, true);
  assert.equal(p.writes.length, 1);
  assert.equal("version" in p.writes[0], false);
});

test("a save names the version it was made on and keeps every turn of two pages", async () => {
  const cases = [
    {
      name: "nothing changed meanwhile",
      meanwhile: [],
      stored: [ask("a"), ask("mine"), answer("yes")],
      shown: null,
    },
    {
      name: "another tab asked meanwhile",
      meanwhile: [ask("other tab")],
      stored: [ask("a"), ask("other tab"), ask("mine"), answer("yes")],
      shown: [ask("a"), ask("other tab"), ask("mine"), answer("yes")],
    },
  ];
  for (const c of cases) {
    const p = program([ask("a")]);
    const store = chatStore(p.call);
    const chat = await store.load();
    p.elsewhere(c.meanwhile);
    chat.push(ask("mine"), answer("yes"));
    const saved = await store.save(chat);
    assert.equal(saved.ok, true, c.name);
    assert.deepEqual(p.log, c.stored, c.name);
    assert.deepEqual(saved.entries, c.shown, c.name);
    assert.ok(p.writes.every((w) => w.version), c.name + ": every write names a version");
  }
});

test("a note any tab may write of a turn is stored once, and another turn's or one without its mark is kept", async () => {
  const note = (text, once) => (once ? { role: "note", text, once } : { role: "note", text });
  const cases = [
    { name: "the other tab noted the turn first", meanwhile: [note("changed 1", "turn 1")], mine: note("changed 1", "turn 1"), stored: [ask("a"), note("changed 1", "turn 1")] },
    { name: "the other tab noted another turn", meanwhile: [note("changed 1", "turn 0")], mine: note("changed 1", "turn 1"), stored: [ask("a"), note("changed 1", "turn 0"), note("changed 1", "turn 1")] },
    { name: "a note without the mark", meanwhile: [note("changed 1")], mine: note("changed 1"), stored: [ask("a"), note("changed 1"), note("changed 1")] },
  ];
  for (const c of cases) {
    const p = program([ask("a")]);
    const store = chatStore(p.call);
    const chat = await store.load();
    p.elsewhere(c.meanwhile);
    chat.push(c.mine);
    const saved = await store.save(chat);
    assert.equal(saved.ok, true, c.name);
    assert.deepEqual(p.log, c.stored, c.name);
    assert.deepEqual(saved.entries, c.stored, c.name + ": the page shows the log as stored");
  }
});

test("a turn written at its ask and at its end is stored once after another page's change", async () => {
  const p = program([]);
  const store = chatStore(p.call);
  let chat = await store.load();
  chat.push(ask("mine"));
  assert.equal((await store.save(chat)).ok, true);
  // The program adds what the other tab's run said.
  p.elsewhere([ask("theirs"), answer("their answer")]);
  chat.push(answer("my answer"));
  const saved = await store.save(chat);
  chat = saved.entries;
  assert.deepEqual(p.log, [ask("mine"), ask("theirs"), answer("their answer"), answer("my answer")]);
  assert.deepEqual(chat, p.log);
  // The next save is on the version it was given: no second merge.
  chat.push(ask("again"));
  const next = await store.save(chat);
  assert.equal(next.entries, null);
  assert.deepEqual(p.log.at(-1), ask("again"));
  assert.equal(p.log.filter((e) => e.text === "my answer").length, 1);
});

// A reading the page drops (a turn began while it was on its way) is not
// the page's: its next write is made on the list it shows, so what the
// program or another tab wrote meanwhile is merged in once, neither written
// over nor doubled.
test("a reading the page does not take leaves its next write merged with what came meanwhile", async () => {
  for (const meanwhile of [[], [answer("the program's words")]]) {
    const p = program([ask("a"), answer("b")]);
    const store = chatStore(p.call);
    const chat = await store.load();
    p.elsewhere(meanwhile);
    assert.equal(await store.load(() => false), null);
    p.elsewhere([ask("other tab")]);
    chat.push(ask("mine"));
    assert.equal((await store.save(chat)).ok, true);
    assert.deepEqual(p.log.map((e) => e.text), ["a", "b", ...meanwhile.map((e) => e.text), "other tab", "mine"], JSON.stringify(meanwhile));
  }
});

// The page saves its list again (a turn's end) while a write of it is
// refused and merged with another tab's turn; the page then shows the
// merged list. The queued save was made with the list from before: it must
// not write the other tab's turn away.
test("a save queued behind a merging write keeps what the merge brought in", async () => {
  const p = program([ask("a")]);
  const store = chatStore(p.call);
  const chat = await store.load();
  p.elsewhere([ask("other tab"), answer("their answer")]);
  chat.push(ask("mine"));
  const first = store.save(chat);
  chat.push(answer("my answer"));
  const second = store.save(chat);
  const merged = (await first).entries;
  assert.deepEqual(merged, [ask("a"), ask("other tab"), answer("their answer"), ask("mine"), answer("my answer")]);
  assert.equal((await second).ok, true);
  assert.deepEqual(p.log, merged);
  // The page goes on with the merged list.
  merged.push(ask("again"));
  assert.equal((await store.save(merged)).ok, true);
  assert.deepEqual(p.log.map((e) => e.text), ["a", "other tab", "their answer", "mine", "my answer", "again"]);
});

test("an entry put on the older list after its merge is written with the merged list", async () => {
  const p = program([ask("a")]);
  const store = chatStore(p.call);
  const chat = await store.load();
  p.elsewhere([ask("other tab")]);
  chat.push(ask("mine"));
  const merged = (await store.save(chat)).entries;
  // A stream still holding the page's first list draws into it.
  chat.push(answer("late answer"));
  assert.equal((await store.save(chat)).ok, true);
  assert.deepEqual(p.log.map((e) => e.text), ["a", "other tab", "mine", "late answer"]);
  assert.equal(merged.at(-1).text, "late answer");
});

test("a page's entries go into the stored list in the order they happened", () => {
  const at = (text, when) => (when === undefined ? { text } : { text, at: when });
  const cases = [
    { name: "interleaved with another tab's",
      stored: [at("a", 1), at("refused", 5), at("refusal", 6)], mine: [at("step", 3), at("answer", 9)],
      want: ["a", "step", "refused", "refusal", "answer"] },
    { name: "a stored entry without a time stays after the ones before it",
      stored: [at("a", 1), at("note"), at("refused", 5)], mine: [at("step", 3)],
      want: ["a", "note", "step", "refused"] },
    { name: "none of mine has a time: at the end",
      stored: [at("a", 1), at("refused", 5)], mine: [at("step"), at("answer")],
      want: ["a", "refused", "step", "answer"] },
    { name: "one of mine without a time follows the one before it",
      stored: [at("a", 1), at("refused", 5)], mine: [at("step", 3), at("more")],
      want: ["a", "step", "more", "refused"] },
    { name: "the same time: the stored one first",
      stored: [at("refused", 3)], mine: [at("step", 3)],
      want: ["refused", "step"] },
    { name: "a clock gone back keeps the page's own order",
      stored: [at("refused", 3)], mine: [at("step", 5), at("answer", 2)],
      want: ["refused", "step", "answer"] },
    { name: "nothing stored", stored: [], mine: [at("step", 3)], want: ["step"] },
  ];
  for (const c of cases) assert.deepEqual(inTimeOrder(c.stored, c.mine).map((e) => e.text), c.want, c.name);
});

test("a turn saved after another tab's refused ask keeps its step before it, as it happened", async () => {
  const p = program([]);
  const store = chatStore(p.call);
  const chat = await store.load();
  chat.push({ ...ask("mine"), at: 1 });
  assert.equal((await store.save(chat)).ok, true);
  // The step comes; then the other tab's ask is refused and it saves that.
  chat.push({ ...answer("working"), at: 2 });
  p.elsewhere([{ ...ask("theirs"), at: 3 }, { role: "bad", text: "busy", at: 4 }]);
  chat.push({ ...answer("done"), at: 5 });
  const saved = await store.save(chat);
  assert.deepEqual(p.log.map((e) => e.text), ["mine", "working", "theirs", "busy", "done"]);
  assert.deepEqual(saved.entries, p.log);
});

test("a reading that a write overtook is dropped, and a refusal that is no conflict is said", async () => {
  const p = program([ask("old")]);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const slow = chatStore(async (more) => {
    if (!("log" in more)) await held;
    return p.call(more);
  });
  const reading = slow.load();
  assert.equal((await slow.save([ask("old"), ask("new")])).ok, true);
  release();
  assert.equal(await reading, null);

  const refusing = chatStore(async () => ({ status: 200, answer: { ok: false, error: "disk full" } }));
  assert.deepEqual(await refusing.save([ask("x")]), { ok: false, error: "disk full" });
});

test("a reading asked while the page's own write is on its way gives the log with that write", async () => {
  const p = program([ask("old")]);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const store = chatStore(async (more) => {
    if ("log" in more) await held;
    return p.call(more);
  });
  assert.deepEqual(await store.load(), [ask("old")]);
  const saving = store.save([ask("old"), ask("new")]);
  // The write is on its way, the program not yet at it, when the page reads.
  await new Promise((resolve) => setTimeout(resolve, 0));
  const reading = store.load();
  await new Promise((resolve) => setTimeout(resolve, 0));
  release();
  assert.equal((await saving).ok, true);
  assert.deepEqual(await reading, [ask("old"), ask("new")]);
  // The version read is the write's: the next write is taken.
  assert.equal((await store.save([ask("old"), ask("new"), ask("more")])).ok, true);
  assert.equal(p.writes.at(-1).version, "2");
});

test("after a new chat elsewhere, the page's first ask on its emptied list is kept", async () => {
  const p = program([ask("one"), answer("two"), ask("three")]);
  const store = chatStore(p.call);
  await store.load();
  // The program put the chat into its history; the page starts afresh.
  p.log = [];
  p.version++;
  const chat = [ask("fresh")];
  const saved = await store.save(chat);
  assert.equal(saved.ok, true);
  assert.deepEqual(p.log, [ask("fresh")]);
});

test("what the page adds while a refused write reads the log again is in the list it is given", async () => {
  const p = program([ask("one")]);
  const chat = [];
  let onRead = () => {};
  const store = chatStore(async (more) => {
    if (!("log" in more)) onRead();
    return p.call(more);
  });
  chat.push(...(await store.load()));
  p.elsewhere([answer("elsewhere")]);
  chat.push(ask("mine"));
  // A delta's entry arrives while the log is read again.
  onRead = () => {
    onRead = () => {};
    chat.push(answer("streaming"));
  };
  const saved = await store.save(chat);
  assert.deepEqual(saved.entries, [ask("one"), answer("elsewhere"), ask("mine"), answer("streaming")]);
});

test("a run met on opening is followed until the program says it ended, and only then", async () => {
  // answers: what each ask of the program's state gives; during(state, n):
  // what happens on the page after the n-th ask.
  const cases = [
    { name: "no run at opening", answers: [false], ended: false, asks: 1 },
    { name: "the state not known at opening", answers: [null], ended: false, asks: 1 },
    { name: "a state not known meanwhile is asked again", answers: [true, true, null, false], ended: true, asks: 4 },
    { name: "the page's own turn began meanwhile", answers: [true, true, true], during: (state, n) => n === 2 && (state.running = { controller: {} }), ended: false, asks: 2 },
    { name: "the page went away", answers: [true, true, true], gone: (n) => n >= 2, ended: false, asks: 2 },
    { name: "another conversation shown at opening", answers: [true], here: false, ended: false, asks: 1 },
  ];
  for (const c of cases) {
    await test(c.name, async () => {
      const state = { running: null };
      const shown = [];
      let asks = 0;
      const run = await followRun(state, {
        going: async () => {
          const got = c.answers[asks++];
          if (c.during) c.during(state, asks);
          return got;
        },
        setRunning: (r) => {
          shown.push(r);
          state.running = r;
        },
        here: () => c.here !== false,
        begin: () => shown.push("begun"),
        gone: () => Boolean(c.gone && c.gone(asks)),
        extra: { id: "a1" },
        every: 0,
      });
      assert.equal(asks, c.asks, "asks of the state");
      if (c.ended) {
        assert.deepEqual(run, { following: true, id: "a1" });
        assert.equal(state.running, run, "the caller ends the run");
        assert.deepEqual(shown, [run, "begun"]);
      } else {
        assert.equal(run, null);
        if (c.asks === 1) assert.deepEqual(shown, [], "nothing shown for a run not followed");
      }
    });
  }
});

test("a page's own run whose stream broke is followed from its first look on, and ends when the conversation is left", async () => {
  const cases = [
    { name: "the run ended while the page was cut off", answers: [false], ended: true, asks: 1 },
    { name: "not known at first, then running, then ended", answers: [null, true, false], ended: true, asks: 3 },
    { name: "another conversation shown meanwhile", answers: [true], here: false, ended: false, asks: 0 },
  ];
  for (const c of cases) {
    const from = { controller: {}, id: "a1" };
    const state = { running: from };
    const set = [];
    let asks = 0;
    const run = await followRun(state, {
      going: async () => c.answers[asks++],
      setRunning: (r) => {
        set.push(r);
        state.running = r;
      },
      here: () => c.here !== false,
      every: 0,
      from,
    });
    assert.equal(asks, c.asks, c.name + ": asks of the state");
    if (c.ended) {
      assert.equal(run, from, c.name + ": the page's own run, followed");
      assert.equal(run.following, true, c.name);
      assert.equal(state.running, from, c.name + ": the caller ends the run");
      assert.deepEqual(set, [], c.name + ": shown running all along");
    } else {
      assert.equal(run, null, c.name);
      assert.deepEqual(set, [null], c.name + ": Send back");
    }
  }
});

test("after a drop the program is asked again at once, then after ever longer waits, up to a bound", async () => {
  const waits = [];
  let asks = 0;
  const got = await askUntil(async () => (++asks < 8 ? null : "back"), { pause: async (ms) => waits.push(ms) });
  assert.equal(got, "back");
  assert.deepEqual(waits, [1000, 2000, 4000, 8000, 15000, 15000, 15000]);
  // A failing ask counts as not known; a page gone meanwhile stops asking.
  let tries = 0;
  const gone = await askUntil(async () => {
    tries++;
    throw new Error("offline");
  }, { pause: async () => {}, gone: () => tries >= 3 });
  assert.equal(gone, null);
  assert.equal(tries, 3);
});

test("a look with no answer is asked again until the program answers; a refusal ends it", async () => {
  const waits = [];
  let asks = 0;
  const lost = () => Object.assign(new Error("No answer came"), { lost: true });
  const got = await onceAnswered(async () => {
    if (++asks < 7) throw lost();
    return { running: false };
  }, { pause: async (ms) => waits.push(ms) });
  assert.deepEqual(got, { running: false });
  assert.deepEqual(waits, [1000, 2000, 4000, 8000, 15000, 15000]);
  let refused = 0;
  await assert.rejects(onceAnswered(async () => {
    refused++;
    throw new Error("unknown function");
  }, { pause: async () => {} }), /unknown function/);
  assert.equal(refused, 1);
});

test("the stored log shows an ask taken when it is the last ask and something follows it", () => {
  const cases = [
    { name: "answered", log: [ask("hi"), answer("hello")], taken: true },
    { name: "the program's note of a run with its page away", log: [ask("hi"), { role: "note", text: "went on" }], taken: true },
    { name: "kept by the page, nothing after", log: [ask("hi")], taken: false },
    { name: "an earlier ask of the same words answered", log: [ask("hi"), answer("hello"), ask("other")], taken: false },
    { name: "an empty log", log: [], taken: false },
    { name: "no log", log: null, taken: false },
  ];
  for (const c of cases) assert.equal(askReached(c.log, "hi"), c.taken, c.name);
});

test("after a drop the page's entries are the program's: a write merged after its run leaves them out, and an ask it never took goes on", async () => {
  for (const took of [true, false]) {
    const p = program([]);
    const store = chatStore(p.call);
    const chat = await store.load();
    const mine = ask("cut");
    chat.push(mine, answer("Working on it."));
    store.adopt(chat);
    // The program wrote the run as it ended (or, for an ask it never took,
    // another tab wrote meanwhile).
    p.elsewhere(took ? [ask("cut"), answer("Working on it."), answer("Done.")] : [ask("other tab")]);
    if (!took) {
      store.disown(mine);
      chat.splice(1, 1);
      mine.unsent = true;
    }
    const saved = await store.save(chat);
    assert.equal(saved.ok, true);
    const want = took ? [ask("cut"), answer("Working on it."), answer("Done.")] : [ask("other tab"), { ...ask("cut"), unsent: true }];
    assert.deepEqual(p.log, want, took ? "the run once" : "the unsent ask kept after the other tab's");
  }
});

test("a turn draws its stream, its refusal or its break, and tells the page which", async () => {
  const stream = (events, headers = {}) => async () =>
    new Response(events.map((e) => JSON.stringify(e) + "\n").join(""), { status: 200, headers: { "content-type": "application/x-ndjson", ...headers } });
  const aborted = () => Object.assign(new Error("aborted"), { name: "AbortError" });
  const cases = [
    {
      name: "an answer streamed in pieces, after a step",
      fetch: stream([{ type: "tool_call", name: "read", input: { path: "a.txt" } }, { type: "delta", text: "he" }, { type: "delta", text: "llo" }, { type: "assistant", text: "hello" }, { type: "done" }]),
      drawn: [["entry", { role: "step", line: "read a.txt" }], ["delta", "he"], ["delta", "llo"], ["answer", "hello"]],
      run: { taken: true },
      fails: 0,
    },
    {
      name: "a compacted conversation says so first",
      fetch: stream([{ type: "assistant", text: "ok" }], { "x-compacted": "1" }),
      drawn: [["entry", { role: "note", text: t("build_compacted") }], ["answer", "ok"]],
      run: { taken: true },
      fails: 0,
    },
    {
      name: "an error in the stream, with and without its words",
      fetch: stream([{ type: "error", message: "no room" }, { type: "error" }]),
      drawn: [["entry", { role: "bad", text: "no room" }], ["entry", { role: "bad", text: t("build_failed") }]],
      run: { taken: true },
      fails: 2,
    },
    {
      name: "an error after the page asked to stop is not shown",
      stopAsked: true,
      fetch: stream([{ type: "error", message: "stopped" }]),
      drawn: [],
      run: { taken: true },
      fails: 1,
    },
    {
      name: "a refused ask",
      fetch: async () => new Response(JSON.stringify({ ok: false, error: "busy" }), { status: 409 }),
      drawn: [["entry", { role: "bad", text: "busy" }]],
      run: { refused: true },
      fails: 1,
    },
    {
      name: "an answer that is no event stream is a refusal",
      fetch: async () => new Response(JSON.stringify({ ok: false, error: "no stream here" }), { status: 200, headers: { "content-type": "application/json" } }),
      drawn: [["entry", { role: "bad", text: "no stream here" }]],
      run: { refused: true },
      fails: 1,
    },
    {
      // Stopped from another tab or the phone while the program got it
      // ready: it says so instead of streaming, and nothing failed.
      name: "an ask stopped before its run began",
      fetch: async () => new Response(JSON.stringify({ ok: true, stopped: true }), { status: 200, headers: { "content-type": "application/json" } }),
      drawn: [],
      run: { stopped: true },
      fails: 0,
    },
    {
      name: "a refusal with no words gives its status",
      fetch: async () => new Response("", { status: 502 }),
      drawn: [["entry", { role: "bad", text: "HTTP 502" }]],
      run: { refused: true },
      fails: 1,
    },
    {
      name: "a broken connection",
      fetch: async () => {
        throw new TypeError("network down");
      },
      // The log stays as it was: afterDrop says what became of the ask.
      drawn: [],
      run: { broken: true },
      fails: 0,
    },
    {
      name: "the page's own stop",
      fetch: async () => {
        throw aborted();
      },
      drawn: [],
      run: {},
      fails: 0,
    },
  ];
  const realFetch = globalThis.fetch;
  try {
    for (const c of cases) {
      await test(c.name, async () => {
        globalThis.fetch = c.fetch;
        const state = { writing: { entry: {}, li: {} } };
        const drawn = [];
        let fails = 0;
        let takenCalls = 0;
        const run = { controller: new AbortController(), ...(c.stopAsked ? { stopAsked: Promise.resolve() } : {}) };
        await streamTurn("/api/apps/x", { prompt: "hi" }, run, state, {
          addEntry: (e) => drawn.push(["entry", e]),
          addDelta: (w) => drawn.push(["delta", w]),
          addAnswer: (w) => drawn.push(["answer", w]),
        }, { taken: () => takenCalls++, failed: () => fails++ });
        assert.deepEqual(drawn, c.drawn);
        const { controller: _, stopAsked: __, ...told } = run;
        assert.deepEqual(told, c.run);
        assert.equal(takenCalls, c.run.taken ? 1 : 0, "taken() once for a taken ask");
        assert.equal(fails, c.fails, "errors told");
        assert.equal(state.writing, null, "no answer left streaming");
      });
    }
  } finally {
    globalThis.fetch = realFetch;
  }
});

test("a turn's events the page takes stay out of the log", async () => {
  const realFetch = globalThis.fetch;
  globalThis.fetch = async () => new Response([{ type: "marks", n: 1 }, { type: "assistant", text: "done" }].map((e) => JSON.stringify(e) + "\n").join(""), { status: 200, headers: NDJSON });
  try {
    const drawn = [];
    const taken = [];
    await streamTurn("/api/apps/x", {}, { controller: new AbortController() }, { writing: null }, {
      addEntry: (e) => drawn.push(e),
      addDelta: () => {},
      addAnswer: (w) => drawn.push(w),
    }, { take: (ev) => ev.type === "marks" && taken.push(ev) > 0 });
    assert.deepEqual(taken, [{ type: "marks", n: 1 }]);
    assert.deepEqual(drawn, ["done"]);
  } finally {
    globalThis.fetch = realFetch;
  }
});

test("a turn's steps go to the page's own drawing of them, and a page may leave out the compacted note", async () => {
  const realFetch = globalThis.fetch;
  globalThis.fetch = async () =>
    new Response(JSON.stringify({ type: "tool_call", name: "edit", input: { path: "b.js" } }) + "\n", { status: 200, headers: { ...NDJSON, "x-compacted": "1" } });
  try {
    const drawn = [];
    await streamTurn("/api/apps/x", {}, { controller: new AbortController() }, { writing: null }, {
      addEntry: (e) => drawn.push(["entry", e]),
      addDelta: () => {},
      addAnswer: () => {},
      addStep: (line) => drawn.push(["step", line]),
    }, { compacted: false });
    assert.deepEqual(drawn, [["step", "edit b.js"]]);
  } finally {
    globalThis.fetch = realFetch;
  }
});

test("a turn hands the page the program's answer when taken, and the errors a stop left out", async () => {
  const realFetch = globalThis.fetch;
  globalThis.fetch = async () => new Response(JSON.stringify({ type: "error", message: "ended" }) + "\n", { status: 200, headers: { ...NDJSON, "x-app-id": "a7" } });
  try {
    const drawn = [];
    const held = [];
    let appID = "";
    await streamTurn("/api/apps/x", {}, { controller: new AbortController(), stopAsked: Promise.resolve() }, { writing: null }, {
      addEntry: (e) => drawn.push(e),
      addDelta: () => {},
      addAnswer: () => {},
    }, { taken: (r) => (appID = r.headers.get("x-app-id")), whileStopping: (words) => held.push(words) });
    assert.equal(appID, "a7");
    assert.deepEqual(drawn, []);
    assert.deepEqual(held, ["ended"]);
  } finally {
    globalThis.fetch = realFetch;
  }
});

// A list as chatLog draws into it: items are {entry} records, and an item
// drawn again takes its old one's place.
function fakeList() {
  const list = { items: [], scrollTop: 0, scrollHeight: 0 };
  const own = (item) => {
    item.replaceWith = (next) => {
      own(next);
      list.items[list.items.indexOf(item)] = next;
    };
    return item;
  };
  list.append = (item) => list.items.push(own(item));
  list.replaceChildren = (...items) => (list.items = items.map(own));
  return list;
}

test("a chat log groups a turn's steps until the next entry, and tells of each change", () => {
  const list = fakeList();
  const state = { chat: [ask("earlier")], writing: null };
  let changes = 0;
  const log = chatLog(list, state, (entry) => ({ entry, drawn: JSON.stringify(entry) }), undefined, { changed: () => changes++ });
  log.render();
  assert.equal(changes, 0, "a render is no change");
  log.addStep("read a.txt");
  log.addStep("edit a.txt");
  log.addDelta("Done");
  log.addDelta(".");
  log.addStep("test");
  log.addAnswer("All green.");
  const want = [ask("earlier"), { role: "steps", steps: ["read a.txt", "edit a.txt"] }, { role: "ai", text: "Done." }, { role: "steps", steps: ["test"] }, { role: "ai", text: "All green." }];
  // Each entry added says when it came; the earlier one is left as it was.
  const bare = (entries) => entries.map(({ at, ...e }) => e);
  assert.ok(state.chat.slice(1).every((e) => Number.isFinite(e.at)), "the added entries have their time");
  assert.equal("at" in state.chat[0], false);
  assert.deepEqual(bare(state.chat), want);
  assert.deepEqual(bare(list.items.map((i) => i.entry)), want, "each entry drawn once, in its place");
  assert.deepEqual(bare([JSON.parse(list.items[1].drawn)]), [want[1]], "a group drawn again with each step");
  assert.equal(list.items[2].textContent, "Done.", "the streamed answer shows its words");
  assert.equal(changes, 6);
  // A redraw starts a new group.
  log.render();
  log.addStep("look");
  assert.deepEqual(bare(state.chat.slice(-1)), [{ role: "steps", steps: ["look"] }]);
});

test("a reading asked before the page's own turn began comes back as nothing", async () => {
  const p = program([ask("before")]);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const store = chatStore(async (more) => {
    await held;
    return p.call(more);
  });
  const reading = store.load();
  store.outdate();
  release();
  assert.equal(await reading, null);
  assert.deepEqual(await store.load(), [ask("before")]);
});

test("a stop waits for the ask's answer, asks the program, then drops the stream of a run it stopped", async () => {
  const realFetch = globalThis.fetch;
  const cases = [
    { name: "the program stopped it", answer: { ok: true, stopped: true }, stopped: true, asked: 1 },
    { name: "it had ended", answer: { ok: true, stopped: false }, stopped: false, asked: 1 },
    { name: "the ask was refused", refused: true, stopped: false, asked: 0 },
    // A new app's id comes with the answer to its ask.
    { name: "the body named once the ask was answered", answer: { ok: true, stopped: true }, stopped: true, asked: 1, named: true },
    { name: "nothing named by the answer", stopped: false, asked: 0, named: false },
  ];
  try {
    for (const c of cases) {
      await test(c.name, async () => {
        const asked = [];
        globalThis.fetch = async (url, init) => {
          asked.push([url, JSON.parse(init.body)]);
          return new Response(JSON.stringify(c.answer), { status: 200 });
        };
        const run = askedRun({ key: "" });
        const which = "named" in c ? () => (run.key ? { kind: "agent", id: run.key } : null) : { kind: "agent", id: "_all" };
        const stopping = stopRun(run, which);
        // A second press while the first is asked does nothing more.
        await stopRun(run, which);
        assert.deepEqual(asked, [], "asked before the program answered the ask");
        if (c.refused) run.refused = true;
        if (c.named) run.key = "_all";
        run.settle();
        const said = await stopping;
        assert.deepEqual(asked, c.asked ? [["/api/apps/build_stop", { kind: "agent", id: "_all" }]] : []);
        assert.deepEqual(said, c.asked ? { status: 200, answer: c.answer } : null, "the stop's answer given");
        assert.equal(Boolean(run.stopped), c.stopped);
        assert.equal(run.controller.signal.aborted, c.stopped, "the stream dropped only when the program stopped the run");
      });
    }
  } finally {
    globalThis.fetch = realFetch;
  }
});

test("the log a followed run left is read until it changed, a few times at most", async () => {
  const cases = [
    { name: "the program wrote it before the run ended", changesAt: 1, reads: 1 },
    { name: "the asking page writes it a moment later", changesAt: 3, reads: 3 },
    { name: "it never changes", changesAt: 0, reads: 4 },
    { name: "the page went away", changesAt: 0, gone: true, reads: 1 },
  ];
  for (const c of cases) {
    await test(c.name, async () => {
      const state = { chat: [ask("a")] };
      let reads = 0;
      await readLeftLog(state, async () => {
        reads++;
        state.chat = reads === c.changesAt ? [ask("a"), { role: "ai", text: "b" }] : [ask("a")];
      }, { gone: () => Boolean(c.gone), every: 0 });
      assert.equal(reads, c.reads);
    });
  }
});
