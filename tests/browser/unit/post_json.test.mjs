// What postJSON makes of the replies it may get: a JSON answer cut on its
// way back is lost, as one that never came; a reply that is no JSON at all
// gives its status.
import { test } from "node:test";
import assert from "node:assert/strict";
import { postJSON } from "../../../assets/desk/lib/op.js";

const JSON_TYPE = { "content-type": "application/json; charset=utf-8" };

// A body that sends `part` and then breaks off, as a connection cut midway.
function breaksOff(part) {
  return new ReadableStream({
    start(c) {
      c.enqueue(new TextEncoder().encode(part));
      c.error(new TypeError("network error"));
    },
  });
}

test("a JSON answer cut midway is lost; whole answers and other replies give their status", async (t) => {
  const cases = [
    { name: "whole JSON", reply: () => new Response('{"ok":true}', { headers: JSON_TYPE }), want: { status: 200, answer: { ok: true } } },
    { name: "JSON that breaks off", reply: () => new Response('{"ok":tr', { headers: JSON_TYPE }), lost: true },
    { name: "a body whose connection is cut", reply: () => new Response(breaksOff('{"ok":true,"text":"ab'), { headers: JSON_TYPE }), lost: true },
    { name: "a proxy's error page", reply: () => new Response("Bad Gateway", { status: 502, headers: { "content-type": "text/html" } }), want: { status: 502, answer: null } },
    { name: "no body", reply: () => new Response(null, { status: 204 }), want: { status: 204, answer: null } },
  ];
  const real = globalThis.fetch;
  t.after(() => {
    globalThis.fetch = real;
  });
  for (const c of cases) {
    globalThis.fetch = async () => c.reply();
    if (c.lost) {
      await assert.rejects(postJSON("/api/apps/x", {}), (e) => e.lost === true, c.name);
    } else {
      assert.deepEqual(await postJSON("/api/apps/x", {}), c.want, c.name);
    }
  }
});

// The Teams view's calls and the Gallery's install read their answers on
// their own: a cut answer is lost there too, so a reading goes on following
// and a press says it may have been done.
test("the Teams view's calls and the Gallery's install take a cut answer as lost", async (t) => {
  const { teamsCall } = await import("../../../assets/desk/teams/teams.js");
  const { installGalleryApp } = await import("../../../assets/desk/apps/app_asks.js");
  const words = (key, vars) => key + (vars ? " " + JSON.stringify(vars) : "");
  const callers = [
    { name: "a Teams reading", call: () => teamsCall("apps", undefined, words) },
    { name: "a Teams press", call: () => teamsCall("install", { id: "menu" }, words) },
    { name: "a Gallery install", call: () => installGalleryApp({ id: "menu" }) },
  ];
  const replies = [
    { name: "JSON that breaks off", reply: () => new Response('{"ok":true,"teams":[{"busi', { headers: JSON_TYPE }) },
    { name: "a body whose connection is cut", reply: () => new Response(breaksOff('{"ok":true,"te'), { headers: JSON_TYPE }) },
  ];
  const real = globalThis.fetch;
  t.after(() => {
    globalThis.fetch = real;
  });
  for (const c of callers) {
    for (const r of replies) {
      globalThis.fetch = async () => r.reply();
      const a = await c.call();
      assert.equal(a.ok, false, c.name + ", " + r.name);
      assert.equal(a.lost, true, c.name + ", " + r.name);
    }
    globalThis.fetch = async () => new Response("Bad Gateway", { status: 502, headers: { "content-type": "text/html" } });
    const refused = await c.call();
    assert.equal(refused.lost, undefined, c.name + ", a proxy's error page");
    assert.match(refused.error, /502/, c.name + ", a proxy's error page");
    globalThis.fetch = async () => new Response('{"ok":true}', { headers: JSON_TYPE });
    assert.equal((await c.call()).ok, true, c.name + ", whole JSON");
  }
});
