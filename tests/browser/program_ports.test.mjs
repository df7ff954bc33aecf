// The browser tests' program start when a port it picked was taken before
// the program bound it: another process on a busy machine answers on that
// port, and the program goes on without the desk (or library) there. The
// start must not hand such a program to a test, whose page would then talk
// to the other process; it starts again on new ports.
import { test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";

import { freePort, request, startProgram } from "./support/program.mjs";

// A process that answers every request on its port as a server would.
async function squatter() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ ok: true, corvane: true, plugins: [] }));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
}

const app = {
  mine: {
    "plugin.json": JSON.stringify({ name: "Mine", icon: "🧩", entry: "index.html", version: 1, permissions: [] }),
    "index.html": "<!doctype html><title>Mine</title>",
  },
};

// The n-th port picked (1: the hub's, 2: the desk's, 3: the library's) is one
// that another server holds, at the first start only.
for (const { which, n, library } of [
  { which: "hub", n: 1, library: false },
  { which: "desk", n: 2, library: false },
  { which: "library", n: 3, library: true },
]) {
  test(`a ${which} port taken before the program binds it: the program starts on new ports`, async () => {
    const held = await squatter();
    let picked = 0;
    const pickPort = async () => (++picked === n ? held.port : freePort());
    let program;
    try {
      program = await startProgram({ apps: app, library, pickPort });
      assert.ok(picked > n, "no port was picked again");
      for (const port of [program.hubPort, program.deskPort, program.libraryPort]) assert.notEqual(port, held.port);
      // The desk that answers is the program's own: it lists its app.
      const listed = JSON.parse((await request(program.deskPort, "/api/plugins")).body);
      assert.deepEqual(listed.plugins.map((p) => p.id), ["mine"]);
      if (library) assert.equal((await request(program.libraryPort, "/library/")).status, 200);
    } finally {
      if (program) await program.stop();
      await held.close();
    }
  });
}

test("a desk port the test set that another process holds: the start fails and says so", async () => {
  const held = await squatter();
  try {
    await assert.rejects(startProgram({ apps: app, config: { desk_port: held.port } }), new RegExp(`port ${held.port} is taken by another process:`));
  } finally {
    await held.close();
  }
});
