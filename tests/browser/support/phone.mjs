// The paired phone as a test plays it on the hub port: `call` sends one of
// the phone's requests, `nextItem` looks at the outbox until an item of a
// kind waits there.
export function pairedPhone(program, token) {
  async function call(method, path, body) {
    const r = await fetch("http://127.0.0.1:" + program.hubPort + path, {
      method,
      headers: { authorization: "Bearer " + token, "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, body: await r.json() };
  }
  async function nextItem(kind, caps = "") {
    for (;;) {
      const { body } = await call("GET", "/hub/outbox?wait=25" + (caps ? "&caps=" + encodeURIComponent(caps) : ""));
      const item = body.items.find((i) => i.kind === kind);
      if (item) return item;
    }
  }
  return { call, nextItem };
}
