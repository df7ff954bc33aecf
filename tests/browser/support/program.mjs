// Starts the real program for a browser test: its own home, data and apps
// folders in a temporary folder, free loopback ports, no relay, no TLS.
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { mkdir, rm, symlink, writeFile } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = fileURLToPath(new URL("../../../", import.meta.url));

export function programPath() {
  return process.env.TESSARY_BIN || path.join(repoRoot, "build", "vellumark-tessary");
}

// The program's test build beside it (build/_test/), which takes Google's
// addresses from the environment, so a test reaches its stand-in.
export function testBuildPath() {
  const bin = programPath();
  return path.join(path.dirname(bin), "_test", path.basename(bin));
}

export async function freePort() {
  // Below the range the system hands out for outgoing connections and
  // port-0 binds (as the C++ tests' ports are): none of those can take the
  // port between this pick and the program's bind.
  for (let i = 0; i < 500; i++) {
    const port = 10000 + Math.floor(Math.random() * 22001);
    if (await listensOn(port)) return port;
  }
  return listensOn(0);
}

// Binds `port` on 127.0.0.1 and lets it go again: the port bound, or 0.
async function listensOn(port) {
  const server = net.createServer();
  const bound = await new Promise((resolve) => {
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => resolve(true));
  });
  if (!bound) return 0;
  const got = server.address().port;
  await new Promise((resolve) => server.close(resolve));
  return got;
}

// One plain HTTP request to a loopback address (127.0.0.1 unless told) with
// the Host header given, so app origins can be asked without a resolver for
// *.localhost. headers: more request headers; body: a text to send.
export function request(port, urlPath, { host, address = "127.0.0.1", method = "GET", headers = {}, body, timeout = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: address, port, path: urlPath, method, headers: { host: host || "127.0.0.1:" + port, ...headers } },
      (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (body += chunk));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body }));
      },
    );
    req.on("error", reject);
    req.setTimeout(timeout, () => req.destroy(new Error("no answer from " + urlPath)));
    req.end(body);
  });
}

// One desk operation of the running program (POST /api/apps/<op>): its answer.
export async function deskOp(program, op, body) {
  const r = await fetch(program.deskURL.replace(/\/desk\/?$/, "") + "/api/apps/" + op, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  return r.json();
}

// The desk's spaces laid into the preferences it keeps, as a desk that
// saved them once leaves them, with `current` the one open.
export function storeSpaces(program, current, spaces) {
  return writeFile(path.join(program.data, "desk_prefs.json"),
    JSON.stringify({ "desk:spaces": { v: 1, current, spaces }, "desk:spaces:rev": 1 }));
}

// A folder for a program started later on it (startProgram's `dir`), for a
// test that puts files of its own there first (a scenario, gates, a log):
// it goes with the program's stop.
// A space "demo" whose code folder is `folder` on this computer.
export async function storeCodeSpace(program, folder) {
  await storeSpaces(program, "demo", [{ id: "demo", kind: "own", name: "Demo", groups: [{ id: "g0", ids: [] }] }]);
  await mkdir(path.join(program.data, "desk-spaces", "demo"), { recursive: true });
  await writeFile(path.join(program.data, "desk-spaces", "demo", "code.json"), JSON.stringify({ machine: "", path: folder, commands: [] }));
}

export function programFolder() {
  return mkdtempSync(path.join(os.tmpdir(), "tessary-browser-"));
}

export const fakeAgent = path.join(repoRoot, "tests", "fakes", "fake_agent.py");
const scenarioPath = (dir) => path.join(dir, "scenario.json");

// The environment that makes the stand-in agent the person's coding agent.
// A scenario with runs and no counter counts them in a file of `dir`, as
// each run would otherwise be the first.
async function agentEnv(dir, { scenario, file = false, kind = "claude", also = [], command = fakeAgent, log }) {
  const env = { CORVANE_AGENT: kind };
  for (const k of [kind, ...also]) env["CORVANE_" + k.toUpperCase()] = command;
  if (typeof scenario === "string") env.FAKE_AGENT_SCENARIO = scenario;
  else if (scenario) {
    const counted = scenario.runs && !scenario.counter ? { counter: path.join(dir, "agent-runs") } : {};
    const text = JSON.stringify({ ...counted, ...scenario });
    if (file) await writeFile(scenarioPath(dir), text);
    env.FAKE_AGENT_SCENARIO = file ? scenarioPath(dir) : text;
  }
  if (log) env.FAKE_AGENT_LOG = log;
  return env;
}

// apps: {id: {file name: text}}, laid into the apps folder; env: more
// environment variables for the program; agent: the stand-in agent as the
// person's coding agent, {scenario (the scenario, or the path of a file
// that holds it), file (true: the scenario written to a file, the
// program's scenarioFile, that a test rewrites between turns), kind
// ("claude"), also (more agents it answers as), command (its command
// file), log (its event log, over the scenario's)};
// library: serve the library site on a free port of its own; config: more
// settings (a desk_port of 0 keeps the desk off); dir: a programFolder()
// to start in; asTest: run it from a "_test" folder, as a test binary,
// which takes the maker's address (TESSARY_MAKER_URL) from `env`;
// testBuild: run the program's test build (testBuildPath), a test binary
// too, which also takes Google's addresses from `env`;
// pickPort: gives the free ports tried (freePort).
export async function startProgram({ apps = {}, env = {}, agent, library = false, config: settings = {}, dir = programFolder(), asTest = false, testBuild = false, pickPort = freePort } = {}) {
  let binary = testBuild ? testBuildPath() : programPath();
  if (asTest) {
    await mkdir(path.join(dir, "_test"), { recursive: true });
    binary = path.join(dir, "_test", path.basename(programPath()));
    await symlink(programPath(), binary);
  }
  const home = path.join(dir, "home");
  const data = path.join(dir, "data");
  const appsDir = path.join(dir, "apps");
  for (const d of [home, data, appsDir]) await mkdir(d, { recursive: true });
  for (const [id, files] of Object.entries(apps)) {
    await mkdir(path.join(appsDir, id), { recursive: true });
    for (const [name, text] of Object.entries(files)) await writeFile(path.join(appsDir, id, name), text);
  }
  let hubPort = 0;
  let deskPort = 0;
  let libraryPort = 0;
  // Picks the ports and writes the configuration that names them.
  // A port the caller set is kept.
  const given = (key) => (Number.isInteger(settings[key]) && settings[key] > 0 ? settings[key] : 0);
  async function takePorts() {
    hubPort = given("port") || (await pickPort());
    deskPort = settings.desk_port === 0 ? 0 : given("desk_port") || (await pickPort());
    libraryPort = library ? given("library_port") || (await pickPort()) : 0;
    const config = {
      desk_port: deskPort,
      port: hubPort,
      bind: "127.0.0.1",
      library_port: libraryPort,
      relay: "",
      tls: false,
      apps_dir: appsDir,
      // The marketplace and the update feed are the maker's: never asked.
      auto_apps: false,
      check_updates: false,
      ...settings,
    };
    await writeFile(path.join(home, "config.json"), JSON.stringify(config));
  }

  // The model list's address makes no request: no test reaches the maker.
  const programEnv = {
    PATH: process.env.PATH,
    HOME: dir,
    CORVANE_HOME: home,
    CORVANE_DATA: data,
    VELLUMARK_AGENT_FEED: "none:",
    ...(agent ? await agentEnv(dir, agent) : {}),
    ...env,
  };
  let child = null;
  let output = "";
  let running = false;
  let exited = null;
  // Starts the program on the folders and ports above, and waits until it
  // answers; gives the port that another process held, if one did.
  async function launch() {
    child = spawn(binary, ["--headless"], {
      env: programEnv,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const from = output.length;
    child.stdout.on("data", (b) => (output += b));
    child.stderr.on("data", (b) => (output += b));
    running = true;
    const mine = child;
    exited = new Promise((resolve) => {
      mine.once("exit", (code, signal) => resolve({ code, signal }));
      // A program that could not be started at all ends here, with no exit.
      mine.once("error", (e) => resolve({ error: String(e) }));
    }).then((how) => {
      running = false;
      return how;
    });
    return ready(() => output.slice(from));
  }
  async function end() {
    if (running) {
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
    }
  }
  // A child of the program may still be letting go of its files.
  const removeDir = () => rm(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });

  // Up when the program has said it listens on each of its ports and each
  // answers. A port is free only until the program binds it: a process that
  // takes it in between would answer the checks in its place (the program
  // goes on without its desk or library then), so the program's own line
  // is waited for, and its line that the port is in use ends the wait. The
  // program loads some two hundred libraries first: a busy machine can take
  // more than 20 s for that alone.
  async function ready(said) {
    const deadline = Date.now() + 60000;
    let gone = null;
    exited.then((e) => (gone = e));
    const own = [
      { port: hubPort, listens: new RegExp(`corvane hub \\S+ on \\S+:${hubPort}\\s`), taken: `port ${hubPort} is already in use` },
    ];
    if (deskPort > 0) {
      own.push({ port: deskPort, listens: `apps: http://127.0.0.1:${deskPort}/desk/`, taken: `port ${deskPort} for Tessary's apps is in use` });
    }
    if (library) {
      own.push({ port: libraryPort, listens: `Library: http://127.0.0.1:${libraryPort}/library/`, taken: `Library port ${libraryPort} is in use` });
    }
    const checks = [
      async () => (await request(hubPort, "/health")).status === 200,
    ];
    if (deskPort > 0) checks.push(async () => (await request(deskPort, "/desk/")).status > 0);
    if (library) checks.push(async () => (await request(libraryPort, "/library/")).status > 0);
    const heard = (p, text) => (typeof p === "string" ? text.includes(p) : p.test(text));
    const stillComing = async () => {
      let why = "";
      if (gone) why = binary + " ended (" + JSON.stringify(gone) + ")";
      else if (Date.now() > deadline) why = "the program did not come up in 60 s";
      if (!why) return;
      await end();
      await removeDir();
      throw new Error(why + ":\n" + output);
    };
    for (const o of own) {
      for (;;) {
        if (gone) {
          // Its last lines may still be on their way.
          await Promise.race([new Promise((resolve) => child.once("close", resolve)), new Promise((resolve) => setTimeout(resolve, 1000))]);
        }
        const text = said();
        if (text.includes(o.taken)) return o.port;
        if (heard(o.listens, text)) break;
        await stillComing();
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    }
    for (const up of checks) {
      for (;;) {
        await stillComing();
        if (await up().catch(() => false)) break;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    }
    return 0;
  }

  // A port taken in between: the program starts again on new ones.
  for (let attempt = 1; ; attempt++) {
    await takePorts();
    const taken = await launch();
    if (!taken) break;
    await end();
    const set = [given("port"), given("desk_port"), given("library_port")].includes(taken);
    if (set || attempt === 5) {
      await removeDir();
      throw new Error("port " + taken + " is taken by another process" + (set ? "" : " at each of five starts") + ":\n" + output);
    }
  }

  const program = {
    dir,
    home,
    data,
    // The environment the program runs with, for copies of it that a test
    // starts (the library's MCP server, its command line).
    env: programEnv,
    // The file the stand-in agent reads its scenario from, with agent.file.
    scenarioFile: agent?.file ? scenarioPath(dir) : undefined,
    hubPort,
    deskPort,
    libraryPort,
    libraryURL: "http://127.0.0.1:" + libraryPort + "/library/",
    appsDir,
    deskURL: "http://127.0.0.1:" + deskPort + "/desk/",
    output: () => output,
    async stop() {
      await end();
      await removeDir();
    },
    // The program ended and started again on the same folders and ports,
    // as a person's restart does under an open page.
    async restart() {
      await end();
      const taken = await launch();
      if (taken) {
        await end();
        throw new Error("port " + taken + " was taken by another process while the program was down:\n" + output);
      }
    },
  };
  return program;
}
