// A stand-in for the maker's shared-room service, on 127.0.0.1: rooms of
// {data, version} under /<app>/<room>, a key set with PUT /<app>/<room>/<key>
// (null deletes), several with POST /<app>/<room>, and GET ...?since=<v>
// held until the version differs from v (or the hold ends). Open to any
// origin, as the real service is to app pages.
import http from "node:http";

export async function startRooms({ holdMs = 20000 } = {}) {
  const rooms = new Map();
  const waiting = new Set();
  const requests = [];

  const roomOf = (key) => {
    if (!rooms.has(key)) rooms.set(key, { data: {}, version: 0 });
    return rooms.get(key);
  };

  const send = (res, status, body) => {
    res.writeHead(status, {
      "content-type": "application/json",
      "access-control-allow-origin": "*",
      "cache-control": "no-store",
    });
    res.end(JSON.stringify(body));
  };

  const wake = (key) => {
    for (const w of [...waiting]) {
      if (w.key !== key) continue;
      waiting.delete(w);
      clearTimeout(w.timer);
      const room = roomOf(key);
      send(w.res, 200, { data: room.data, version: room.version });
    }
  };

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "OPTIONS") {
      res.writeHead(204, {
        "access-control-allow-origin": "*",
        "access-control-allow-methods": "GET, PUT, POST",
        "access-control-allow-headers": "content-type",
        "access-control-max-age": "600",
      });
      res.end();
      return;
    }
    const parts = url.pathname.split("/").filter(Boolean).map(decodeURIComponent);
    if (parts[0] === "apps-api") parts.shift();
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      requests.push({ method: req.method, path: url.pathname, search: url.search, body });
      if (parts.length < 2 || parts.length > 3) return send(res, 404, { error: "no such room" });
      const key = parts[0] + "/" + parts[1];
      const room = roomOf(key);
      if (req.method === "GET" && parts.length === 2) {
        const since = url.searchParams.get("since");
        if (since !== null && Number(since) === room.version) {
          const w = { key, res };
          w.timer = setTimeout(() => {
            waiting.delete(w);
            send(res, 200, { data: room.data, version: room.version });
          }, holdMs);
          waiting.add(w);
          // A page that went away gives up its hold.
          res.on("close", () => {
            clearTimeout(w.timer);
            waiting.delete(w);
          });
          return;
        }
        return send(res, 200, { data: room.data, version: room.version });
      }
      let value;
      try {
        value = body === "" ? null : JSON.parse(body);
      } catch {
        return send(res, 400, { error: "not JSON" });
      }
      if (req.method === "PUT" && parts.length === 3) {
        if (value === null) delete room.data[parts[2]];
        else room.data[parts[2]] = value;
      } else if (req.method === "POST" && parts.length === 2 && value && typeof value === "object") {
        for (const [k, v] of Object.entries(value)) {
          if (v === null) delete room.data[k];
          else room.data[k] = v;
        }
      } else {
        return send(res, 405, { error: "not here" });
      }
      room.version++;
      send(res, 200, { version: room.version });
      wake(key);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    base: "http://127.0.0.1:" + port + "/apps-api",
    requests,
    room: (app, room) => rooms.get(app + "/" + room) || null,
    async stop() {
      for (const w of waiting) {
        clearTimeout(w.timer);
        w.res.destroy();
      }
      waiting.clear();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
