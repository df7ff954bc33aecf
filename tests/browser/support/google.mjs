// The Google stand-in (tests/fakes/google.py) for browser tests: its
// address, the environment that points a test binary at it, and its
// control routes.
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";

import { repoRoot } from "./program.mjs";

export async function startGoogle() {
  const child = spawn("/usr/bin/python3", [path.join(repoRoot, "tests/fakes/google.py")], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", () => reject(new Error("the Google stand-in ended")));
  });
  const url = "http://127.0.0.1:" + port.trim();
  const post = async (route, body) => (await fetch(url + "/_ctl/" + route, { method: "POST", body: JSON.stringify(body) })).json();
  return {
    url,
    env: {
      TESSARY_GOOGLE_CLIENT_ID: "test-client.apps",
      TESSARY_GOOGLE_CLIENT_SECRET: "test-secret",
      TESSARY_GOOGLE_AUTH: url + "/o/oauth2/v2/auth",
      TESSARY_GOOGLE_TOKEN: url + "/token",
      TESSARY_GOOGLE_REVOKE: url + "/revoke",
      TESSARY_GOOGLE_DRIVE: url,
    },
    set: (switches) => post("set", switches),
    // A file as another computer leaves it.
    put: (name, content, appProperties) => post("put", { name, content, appProperties }),
    // Whether a download of `name` now waits for "hold_get" to change (the
    // stand-in waits up to 20 s for one).
    held: async (name) => (await (await fetch(url + "/_ctl/held?name=" + encodeURIComponent(name))).json()).held === true,
    stop: () => child.kill(),
  };
}
