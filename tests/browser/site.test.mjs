// The website server of a view-only site in Debian's chromium: the login
// page, a wrong and a right password, then the app's page with the bridge
// script answering from the site's data copy and keeping changes in the
// page. The server is assets/sites/site.py, run with python3 in a temporary
// folder laid out as hosting lays it. Screenshots under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { cp, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { freePort, repoRoot, request, startProgram } from "./support/program.mjs";

const SALT = "00112233445566778899aabbccddeeff";
const PASSWORD = "open sesame";

const PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Shop</title>
<style>body { font: 16px/1.5 system-ui, sans-serif; margin: 32px; }</style></head>
<body><h1>Shop</h1><p id="greeting"></p><p id="note"></p>
<script>
  document.getElementById("greeting").textContent = ostrel.kv.get("greeting");
</script></body></html>
`;

let dir;
let server;
let port;
let browser;

function scrypt(password, salt) {
  const run = spawnSync("/usr/bin/python3", [
    "-c",
    "import hashlib,sys;print(hashlib.scrypt(sys.argv[1].encode(),salt=bytes.fromhex(sys.argv[2]),n=32768,r=8,p=1,maxmem=67108864,dklen=32).hex())",
    password,
    salt,
  ]);
  return run.stdout.toString().trim();
}

async function listening(p) {
  for (let i = 0; i < 400; i++) {
    const up = await new Promise((resolve) => {
      const s = net.connect(p, "127.0.0.1", () => { s.destroy(); resolve(true); });
      s.on("error", () => resolve(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error("site.py did not come up");
}

describe("a view-only website with a password", () => {
  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), "tessary-site-"));
    await mkdir(path.join(dir, ".tessary", "view", "kit"), { recursive: true });
    await mkdir(path.join(dir, "data"), { recursive: true });
    await cp(path.join(repoRoot, "assets", "sites", "site.py"), path.join(dir, ".tessary", "site.py"));
    await cp(path.join(repoRoot, "build", "src", "tessary_assets_joined", "assets", "ostrel-shim.js"),
      path.join(dir, ".tessary", "view", "ostrel-shim.js"));
    await cp(path.join(repoRoot, "assets", "kit", "1"), path.join(dir, ".tessary", "view", "kit", "1"), { recursive: true });
    await writeFile(path.join(dir, ".tessary", "view.json"), JSON.stringify({
      calls: null, id: "shop", kit: true, name: "Shop", pw_hash: scrypt(PASSWORD, SALT), pw_salt: SALT,
      python: "", reads: null, secret: "a-secret-for-the-test",
    }));
    await writeFile(path.join(dir, "index.html"), PAGE);
    await writeFile(path.join(dir, "data", "kv.json"), JSON.stringify({ greeting: "hi from the copy" }));
    port = await freePort();
    server = spawn("/usr/bin/python3", [path.join(dir, ".tessary", "site.py"), String(port)], { stdio: "inherit" });
    await listening(port);
    browser = await launchBrowser();
    await browser.context.route("**/*", (route) => {
      const u = new URL(route.request().url());
      if (u.hostname === "127.0.0.1" && u.port === String(port)) return route.continue();
      return route.abort();
    });
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) server.kill("SIGKILL");
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  test("asks for the password, then shows the app with its data copy, saving nothing", async () => {
    const p = await browser.context.newPage();
    const first = await p.goto(`http://127.0.0.1:${port}/`);
    assert.equal(first.status(), 401);
    assert.equal(await p.title(), "This page has a password");
    assert.equal(await p.locator("h1").textContent(), "This page has a password");
    const field = p.locator("input[name=password]");
    assert.equal(await field.evaluate((e) => e === document.activeElement), true);
    assert.equal(await field.getAttribute("placeholder"), "Password");
    await keepScreenshot(p, "site-login");

    await field.fill("not it");
    await Promise.all([p.waitForLoadState("load"), p.locator("button").click()]);
    assert.equal(await p.locator(".note").textContent(), "That password is not right.");
    assert.equal(await p.locator(".note").evaluate((e) => getComputedStyle(e).color), "rgb(170, 51, 51)");

    await p.locator("input[name=password]").fill(PASSWORD);
    await Promise.all([p.waitForURL(`http://127.0.0.1:${port}/`), p.locator("button").click()]);
    await p.locator("#greeting").waitFor();
    assert.equal(await p.locator("#greeting").textContent(), "hi from the copy");
    const pill = p.locator("#ostrel-view-only");
    await pill.waitFor();
    assert.ok((await pill.textContent()).startsWith("View only: changes you make here are not saved."));
    await keepScreenshot(p, "site-view-only");

    const got = await p.evaluate(async () => {
      ostrel.kv.set("greeting", "changed here");
      const inPage = ostrel.kv.get("greeting");
      const onServer = await (await fetch("/bridge/shop/kvGet", { method: "POST", body: '{"key":"greeting"}' })).json();
      return { inPage, onServer };
    });
    assert.deepEqual(got, { inPage: "changed here", onServer: { ok: true, value: "hi from the copy" } });
    assert.equal(JSON.parse(await readFile(path.join(dir, "data", "kv.json"), "utf8")).greeting, "hi from the copy");
    await p.close();
  });
});

describe("the desk's site op in the real program", () => {
  let program;
  before(async () => {
    program = await startProgram({
      apps: {
        shop: {
          "plugin.json": JSON.stringify({ name: "Shop", viewer_calls: ["list"] }),
          "index.html": "<script>ostrel.kv.get('a'); kit.toast('b')</script>",
        },
      },
    });
  });
  after(async () => {
    if (program) await program.stop();
  });

  const site = async (body) => {
    const r = await request(program.deskPort, "/api/apps/site", {
      method: "POST",
      headers: { origin: "http://127.0.0.1:" + program.deskPort, "content-type": "application/json" },
      body: JSON.stringify(body),
      timeout: 30000,
    });
    assert.equal(r.status, 200, r.body);
    return JSON.parse(r.body);
  };

  test("checks an app and refuses this computer", async () => {
    assert.deepEqual(await site({ op: "check", id: "shop" }), {
      ok: true, machines: [], tessary_parts: ["kit.toast", "ostrel.kv"], viewer_calls: ["list"],
      python: false, sites: [], own: true, windows: true,
    });
    assert.deepEqual(await site({ OP: "host", id: "shop", machine: "this computer" }), {
      ok: false,
      error: "a website goes on one of your servers (Settings → Machines): this computer's Tessary cannot keep one running",
    });
    assert.deepEqual(await site({ op: "nope", id: "shop" }), { ok: false, error: "op is check or host" });
  });
});
