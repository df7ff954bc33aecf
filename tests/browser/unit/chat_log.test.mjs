// A conversation's store against a stand-in of the program's versioned log:
// a write made on an older version is refused with 409, as the program does.
import { test } from "node:test";
import assert from "node:assert/strict";

import { askedRun, chatLog, chatStore, followRun, readLeftLog, stopRun, streamTurn } from "../../../assets/desk/lib/chat_log.js";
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
      drawn: [["entry", { role: "bad", text: "network down" }]],
      run: { broken: true },
      fails: 1,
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
  assert.deepEqual(state.chat, want);
  assert.deepEqual(list.items.map((i) => i.entry), want, "each entry drawn once, in its place");
  assert.deepEqual(JSON.parse(list.items[1].drawn), want[1], "a group drawn again with each step");
  assert.equal(list.items[2].textContent, "Done.", "the streamed answer shows its words");
  assert.equal(changes, 6);
  // A redraw starts a new group.
  log.render();
  log.addStep("look");
  assert.deepEqual(state.chat.slice(-1), [{ role: "steps", steps: ["look"] }]);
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
  ];
  try {
    for (const c of cases) {
      await test(c.name, async () => {
        const asked = [];
        globalThis.fetch = async (url, init) => {
          asked.push([url, JSON.parse(init.body)]);
          return new Response(JSON.stringify(c.answer), { status: 200 });
        };
        const run = askedRun({ key: "_all" });
        const stopping = stopRun(run, { kind: "agent", id: "_all" });
        // A second press while the first is asked does nothing more.
        await stopRun(run, { kind: "agent", id: "_all" });
        assert.deepEqual(asked, [], "asked before the program answered the ask");
        if (c.refused) run.refused = true;
        run.settle();
        await stopping;
        assert.deepEqual(asked, c.asked ? [["/api/apps/build_stop", { kind: "agent", id: "_all" }]] : []);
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
