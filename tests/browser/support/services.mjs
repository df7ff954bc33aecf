// The app "prices" with its service "web" deployed over a real sshd on
// 127.0.0.1, for the tests of an app's services and their controls.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { deskAndApps, launchBrowser } from "./browser.mjs";
import { startSshd, stopSshd } from "./plans.mjs";
import { request, startProgram } from "./program.mjs";

// `page` is the app's index.html and `service` its web.py (run as
// "python3 web.py"), deployed into ~/<dir> on the sshd's machine; the home
// folder is made from `home`. Gives {sshd, facts, sshHome, program,
// browser, id, folder, servers(body), stop()}; a set-up that fails part way
// is taken down before its error is thrown.
export async function deployedPrices({ page, service, dir, home }) {
  const s = {
    async servers(body) {
      const r = await request(s.program.deskPort, "/api/apps/servers", { method: "POST", body: JSON.stringify(body), timeout: 120000 });
      return JSON.parse(r.body);
    },
    async stop() {
      if (s.browser) await s.browser.close();
      if (s.program && s.id) await s.servers({ op: "remove", id: s.id }).catch(() => {});
      if (s.program) await s.program.stop();
      await stopSshd(s.sshd);
      if (s.folder && existsSync(s.folder)) await rm(s.folder, { recursive: true, force: true });
      if (s.sshHome) await rm(s.sshHome, { recursive: true, force: true });
    },
  };
  try {
    s.sshHome = await mkdtemp(path.join(os.tmpdir(), home));
    ({ child: s.sshd, facts: s.facts } = await startSshd(s.sshHome));
    s.program = await startProgram({
      apps: {
        prices: {
          "plugin.json": JSON.stringify({ name: "Prices", icon: "📈", entry: "index.html", version: 1, permissions: [] }),
          "index.html": page,
          "web.py": service,
        },
      },
      env: { HOME: s.sshHome, PATH: s.facts.path },
    });
    s.folder = path.join(s.facts.remoteHome, dir);
    const registered = await s.servers({
      op: "register",
      record: { app: "prices", machine: s.facts.alias, dir: "~/" + dir, services: [{ name: "web", run: "python3 web.py" }] },
    });
    assert.equal(registered.ok, true, JSON.stringify(registered));
    s.id = registered.deployment.id;
    const deployed = await s.servers({ op: "deploy", id: s.id });
    assert.equal(deployed.ok, true, JSON.stringify(deployed));
    s.browser = await launchBrowser();
    await deskAndApps(s.browser.context, s.program.deskPort);
  } catch (e) {
    await s.stop().catch(() => {});
    throw e;
  }
  return s;
}
