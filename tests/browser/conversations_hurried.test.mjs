// Every conversation of the desk, hurried, against the real program with the
// stand-in agent: a reload in the middle of a turn, two tabs asking in turn,
// an ask the program refuses, a second tab's ask while the first tab's turn
// runs, the connection cut in the middle of a turn, and an ask whose request
// never reached the program (the routines of support/hurried.mjs). The
// conversations: the code chat, a component's build panel, the space's AI,
// a Discuss thread, an app's build chat, Fix Tessary and the computer's
// Agent.
import { after, before, test } from "node:test";
import { execFileSync } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { launchBrowser } from "./support/browser.mjs";
import { askNeverArrived, cutMidTurn, refusedAskStays, reloadMidTurn, secondTabMeanwhile, stopAfterReload, stopBeforeTheAnswer, stopInAnotherTab, twoTabsAskInTurn } from "./support/hurried.mjs";
import { startNotes } from "./support/notes_chat.mjs";
import { deskOp, storeSpaces } from "./support/program.mjs";

const BUSY = "another discussion or a space is being worked on: try again when it finishes";
const CODE_BUSY = "a discussion or another chat is running on this computer: try again when it finishes";
// A discussion's own words for the busy side slot.
const DISCUSS_BUSY = "another discussion is running on this computer: try again when it finishes";
const AGENT_BUSY = "this Agent is still working on the last ask: stop it, or wait until it finishes";

let program;
let browser;
let dir;
let scenarioFile;
let gates = 0;
let thread = "";
let comp = "";

// The agent's next run says "Working on <tag>.", takes `steps`, waits for
// its gate, then answers; the gate is opened by the release.
const agent = {
  async hold(tag, answer, steps = []) {
    const gate = path.join(dir, "gate-" + ++gates);
    await writeFile(scenarioFile, JSON.stringify({
      steps: [{ text: "Working on " + tag + "." }, ...steps, { wait_file: gate, timeout: 120 }, { text: answer }],
    }));
    return () => writeFile(gate, "");
  },
};

before(async () => {
  program = await startNotes({ steps: [{ text: "ok" }] });
  ({ dir, scenarioFile } = program);
  const code = path.join(dir, "code");
  await mkdir(code, { recursive: true });
  await writeFile(path.join(code, "a.txt"), "one\n");
  execFileSync("sh", ["-c", "git init -q -b main && git add -A && git -c user.name=t -c user.email=t@example.com commit -qm one"], { cwd: code });
  const space = { id: "work", kind: "own", name: "Work", icon: "🛠", groups: [{ id: "g1", name: "Tools", ids: ["notes"] }] };
  await storeSpaces(program, "work", [space]);
  await mkdir(path.join(program.data, "desk-spaces", "work"), { recursive: true });
  await writeFile(path.join(program.data, "desk-spaces", "work", "code.json"), JSON.stringify({ machine: "", path: code, commands: [] }));
  const lib = await deskOp(program, "components", { op: "new_library", name: "Feeds" });
  const made = await deskOp(program, "components", { op: "new_component", lib: lib.lib, name: "Feed reader", about: "Reads feeds" });
  comp = lib.lib + "/" + made.comp;
  // Both tabs of a discussion open this thread.
  thread = (await deskOp(program, "threads", { id: "notes", new: true, title: "Plans" })).thread.id;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

const postBody = (req) => {
  try {
    return JSON.parse(req.postData() || "{}");
  } catch {
    return {};
  }
};
// Goes to `hash`, opens the panel with `button` unless it came back open,
// and waits for its reading of the log (a request to `op` that writes none).
async function openAt(page, hash, button, panel, op, which = () => true) {
  let read = false;
  const seen = (r) => {
    const body = postBody(r.request());
    if (r.url().endsWith("/api/apps/" + op) && which(body) && !("log" in body)) read = true;
  };
  page.on("response", seen);
  try {
    if (page.url().endsWith(hash)) await page.reload();
    else await page.goto(program.deskURL + hash);
    if (button) {
      // The panels start closed on a load, and none is opened again by the
      // page itself: waiting to see whether one comes back cost 3 s a time.
      try {
        await page.locator(button).waitFor();
      } catch (e) {
        const seen = await page.evaluate(() => ({
          hash: location.hash,
          bar: document.querySelector("#appbar") ? document.querySelector("#appbar").hidden : null,
          tiles: document.querySelectorAll("#tiles .tile").length,
          note: document.querySelector("#apps-note") ? document.querySelector("#apps-note").textContent : null,
          views: [...document.querySelectorAll("[id^=view-]")].filter((v) => !v.hidden).map((v) => v.id),
        })).catch((x) => ({ unreadable: String(x) }));
        throw new Error(button + " never shown: " + JSON.stringify(seen), { cause: e });
      }
      if (!read && !(await page.locator(panel).isVisible())) await page.locator(button).click();
      await page.locator(panel).waitFor({ state: "visible" });
    }
    for (const end = Date.now() + 90000; !read; await page.waitForTimeout(100)) {
      if (Date.now() > end) throw new Error("the panel never read its log: " + panel);
    }
  } finally {
    page.off("response", seen);
  }
  return page.locator(panel);
}

// How often the program has said that a page's stream of a run went away.
const goneSeen = () => (program.output().match(/ went away; the build goes on/g) || []).length;

const stored = async (op, body) => {
  const a = await deskOp(program, op, body);
  return Array.isArray(a.log) ? a.log : [];
};

const conversations = () => [
  {
    name: "the code chat",
    open: (page) => openAt(page, "#space/work", "#space-codepanel-button", "#space-codepanel", "project", (b) => b.op === "chat"),
    box: ".cc-prompt", send: ".cc-send", stop: ".cc-stop", entry: ".cc-entry",
    askURL: "/api/apps/project_ask",
    stored: () => stored("project", { op: "chat", space: "work" }),
    refusal: { status: 409, error: CODE_BUSY },
    busy: CODE_BUSY,
    stopped: "You stopped the AI.",
    which: { kind: "code", id: "work" },
  },
  {
    name: "a component's build panel",
    open: (page) => openAt(page, "#components/" + comp, "", ".comps-page .comp-panel", "chat", (b) => b.id === "comp:" + comp),
    box: ".comp-prompt", send: ".comp-send", stop: ".comp-stop", entry: ".build-entry",
    askURL: "/api/apps/component_build",
    stored: () => stored("chat", { id: "comp:" + comp }),
    refusal: { status: 409, error: BUSY },
    busy: BUSY,
    stopped: "Stopped.",
    which: { kind: "chat", id: "comp:" + comp },
  },
  {
    name: "the space's AI",
    open: (page) => openAt(page, "#space/work", "#space-build-button", "#space-build", "chat", (b) => b.id === "space:work"),
    box: "textarea", send: ".sbuild-send", stop: ".sbuild-stop", entry: ".sbuild-entry",
    askURL: "/api/apps/space_build",
    stored: () => stored("chat", { id: "space:work" }),
    refusal: { status: 409, error: BUSY },
    busy: BUSY,
    stopped: "You stopped the build.",
    which: { kind: "space", id: "work" },
  },
  {
    name: "a Discuss thread",
    open: (page) => openAt(page, "#app/notes", "#appbar-discuss", "#discuss", "chat", (b) => b.kind === "discuss"),
    box: "textarea", send: ".discuss-send", stop: ".discuss-stop", entry: ".discuss-entry",
    askURL: "/api/apps/discuss",
    stored: () => stored("chat", { id: "notes", kind: "discuss", thread }),
    refusal: { status: 400, error: "request too large" },
    busy: DISCUSS_BUSY,
    stopped: "You stopped the build.",
    which: { kind: "discuss", id: "notes", thread },
    // A tab that follows a thread's turn shows its end without writing it.
    followerWrites: false,
  },
  {
    name: "an app's build chat",
    open: (page) => openAt(page, "#app/notes", "#appbar-build", "#build-panel", "chat", (b) => b.id === "notes" && b.kind !== "discuss" && !b.op),
    box: "#build-prompt", send: "#build-send", stop: "#build-stop", entry: ".build-entry",
    askURL: "/api/apps/build",
    stored: () => stored("chat", { id: "notes" }),
    // It writes its log as the turn goes; the program merges in what the
    // page had no time to write.
    writesAsItGoes: true,
    refusal: { status: 409, error: BUSY },
    step: { tool: "write_file", input: { path: "hurried.txt", content: "in a hurry\n" }, line: "write_file hurried.txt" },
    stopped: "You stopped the build.",
    which: { id: "notes" },
  },
  {
    name: "Fix Tessary",
    open: (page) => openAt(page, "#repair", "", "#fix", "chat", (b) => b.id === "tessary:fix"),
    box: ".fix-prompt", send: ".fix-send", stop: ".fix-stop", entry: ".build-entry",
    askURL: "/api/apps/doctor",
    stored: () => stored("chat", { id: "tessary:fix" }),
    writesAsItGoes: true,
    refusal: { status: 409, error: BUSY },
    busy: BUSY,
    stopped: "Stopped.",
    which: { kind: "chat", id: "tessary:fix" },
  },
  {
    name: "the computer's Agent",
    open: (page) => openAt(page, "#agent", "", "#view-agent", "chat", (b) => b.id === "agent:_all"),
    box: ".agent-prompt", send: ".agent-send", stop: ".agent-stop", entry: ".build-entry",
    askURL: "/api/apps/agent",
    stored: () => stored("chat", { id: "agent:_all" }),
    // The program writes the Agent's log; the page only reads it.
    keptAtEnd: true,
    refusal: { status: 409, error: AGENT_BUSY },
    busy: AGENT_BUSY,
    stopped: "Stopped.",
    which: { kind: "agent", id: "_all" },
  },
];

// The apps the program lists.
async function appIDs() {
  const r = await fetch(program.deskURL.replace(/\/desk\/?$/, "") + "/api/plugins");
  const answer = await r.json();
  return (answer.plugins || []).map((a) => a.id);
}

// A new app's build chat, from the desk's New app; its log is that of the
// one app made since it was opened.
function newApp() {
  let had = null;
  const built = conversations().find((x) => x.name === "an app's build chat");
  const c = {
    ...built,
    name: "a new app's build chat",
    // A new app has no earlier version to compare with.
    step: { ...built.step, compared: false },
    noLogUnsent: true,
    async open(page) {
      had = new Set(await appIDs());
      await page.goto(program.deskURL);
      await page.locator("#new-app").click();
      return page.locator("#build-panel");
    },
    async stored() {
      const made = (await appIDs()).filter((id) => !had.has(id));
      if (made.length > 1) throw new Error("more than one new app: " + made.join(", "));
      return made.length ? stored("chat", { id: made[0] }) : [];
    },
  };
  return c;
}

test("a reload in the middle of a turn keeps the ask and every entry of the run once", async () => {
  for (const [i, c] of conversations().entries()) await reloadMidTurn(browser, c, agent, "r" + i);
});

test("two tabs asking in turn keep both turns", async () => {
  for (const [i, c] of conversations().entries()) await twoTabsAskInTurn(browser, c, agent, "t" + i);
});

test("a refused ask stays in the prompt box", async () => {
  for (const [i, c] of conversations().entries()) await refusedAskStays(browser, c, "x" + i, c.refusal);
});

test("a second tab's ask during the first tab's turn is refused and kept, and a tab opened meanwhile follows the turn", async () => {
  for (const [i, c] of conversations().entries()) if (c.busy) await secondTabMeanwhile(browser, c, agent, "m" + i, c.busy);
});

test("a connection cut in the middle of a turn mends itself: the answer shows without a reload, and the log keeps each entry of the run once", async () => {
  for (const [i, c] of conversations().entries()) await cutMidTurn(browser, { ...c, goneSeen }, agent, "c" + i);
});

test("a connection cut as the program took the ask mends itself: the turn is followed, not marked not sent", async () => {
  for (const [i, c] of [...conversations(), newApp()].entries()) await cutMidTurn(browser, { ...c, goneSeen }, agent, "s" + i, "as sent");
});

test("an ask whose request never reached the program is marked not sent, its words back in the box", async () => {
  for (const [i, c] of [...conversations(), newApp()].entries()) await askNeverArrived(browser, c, "n" + i);
});

test("Stop pressed while the ask is on its way stops the turn the program begins for it, and the next ask runs", async () => {
  const state = (which) => deskOp(program, "build_state", which);
  for (const [i, c] of conversations().entries()) if (c.stopped) await stopBeforeTheAnswer(browser, c, agent, state, "e" + i);
});

test("Stop pressed twice while the ask is on its way stops the turn once", async () => {
  const state = (which) => deskOp(program, "build_state", which);
  for (const [i, c] of conversations().entries()) if (c.stopped) await stopBeforeTheAnswer(browser, c, agent, state, "d" + i, 2);
});

test("Stop pressed twice on a page reloaded in the middle of a turn stops the turn it follows, and the next ask runs", async () => {
  const state = (which) => deskOp(program, "build_state", which);
  for (const [i, c] of conversations().entries()) if (c.stopped) await stopAfterReload(browser, c, agent, state, "f" + i);
});

test("Stop pressed in a second tab that follows the turn stops it: neither tab shows an error, and the next ask runs", async () => {
  const state = (which) => deskOp(program, "build_state", which);
  for (const [i, c] of conversations().entries()) if (c.stopped) await stopInAnotherTab(browser, c, agent, state, "o" + i);
});
