// The AI settings view's coding agents: each agent with whether it is
// there and signed in, Sign in (the sign-in address, and a field for the
// code the sign-in page shows) and Install (with the installer's last
// lines). Everything goes through the desk's shell route; a running sign-in
// is asked about once a second, an install about every 0.7 s; one that runs
// when the view comes on screen (begun before a reload, or in another tab)
// is followed the same way. Runs on the page's one thread.

import { el, morphChildren } from "../lib/dom.js";
import { onceAnswered } from "../lib/chat_log.js";
import { newestReading, shellCall } from "../lib/op.js";
import { taskCancel } from "../lib/task_cancel.js";

const shellOp = (fn, ...args) => shellCall(fn, args);

const SIGN_IN_POLL = 1000;
const INSTALL_POLL = 700;

// ui: {t}. Returns {shown()}: call when the view comes on screen.
export function installAgentsView(ui) {
  const { t } = ui;
  const root = document.querySelector("#agents");
  const rows = root.querySelector(".agent-rows");
  const panel = root.querySelector(".agent-task");
  let busy = false;
  let following = null; // the task a follow shows, while busy
  let looking = Promise.resolve(); // the look for a task under way, as the view came on screen
  // The list is read again as the view comes on screen, as a task ends and
  // while a sign-in is unknown: a reading overtaken by a later one is older
  // than what that one drew (an Install of an agent installed since).
  const reading = newestReading();
  let again = 0; // the one timer that reads the list again

  function note(text, kind = "") {
    const p = root.querySelector(".agent-note");
    p.textContent = text;
    p.dataset.kind = kind;
    p.hidden = !text;
  }

  function stateText(a) {
    if (!a.found) return t("agent_missing");
    if (!a.can_sign_in) return t("agent_found");
    if (a.signed_in === "yes") return t("agent_signed_in");
    if (a.signed_in === "no") return t("agent_signed_out");
    return t("agent_found");
  }

  function row(a) {
    // Each button keyed by what it does: a redraw that puts Sign in where
    // Install was (the install ended) draws a new node, and a press on
    // Install under way is not let go on Sign in.
    const actions = el("span", { className: "agent-actions" });
    if (a.found && a.can_sign_in && a.signed_in !== "yes") {
      actions.append(el("button", { type: "button", className: "agent-sign-in", textContent: t("agent_sign_in"),
        dataset: { key: "sign-in" }, onclick: () => signIn(a.id) }));
    }
    if (!a.found && a.can_install) {
      actions.append(el("button", { type: "button", className: "agent-install", textContent: t("agent_install"),
        dataset: { key: "install" }, onclick: () => install(a.id) }));
    }
    const item = el(
      "li",
      { dataset: { key: "agent:" + a.id, agent: a.id, signedIn: a.signed_in || "", found: a.found ? "yes" : "no" } },
      el("span", { className: "agent-label", textContent: a.label + (a.version ? " " + a.version : "") }),
      el("span", { className: "agent-state", textContent: stateText(a) }),
      actions,
    );
    // A missing agent says what to know about it and how it gets here.
    if (!a.found) {
      const about = el("p", { className: "agent-about" });
      if (a.caveat) about.append(el("span", { className: "agent-caveat", textContent: a.caveat }));
      if (!a.can_install) {
        if (a.caveat) about.append(" ");
        about.append(el("span", { className: "agent-how", textContent: t("agent_own_website", { name: a.label }) }));
      }
      if (about.childNodes.length) item.append(about);
    }
    return item;
  }

  async function load() {
    const newest = reading();
    try {
      const list = await shellOp("Agents");
      if (!newest()) return;
      morphChildren(rows, list.map(row));
      // The first answer may not know the sign-in yet: ask once more. One
      // timer, so that each showing of the view adds no asking of its own.
      clearTimeout(again);
      if (list.some((a) => a.found && a.can_sign_in && !a.signed_in)) again = setTimeout(load, 1500);
    } catch (e) {
      if (newest()) note(t("agents_failed", { error: e.message }), "error");
    }
  }

  // A task's state once the program answers: a look with no answer (a cut
  // connection, a proxy's page) is asked again, so no follow is dropped for it.
  const stateOf = (task) => onceAnswered(() => shellOp(task.state));

  // The panel is drawn again over what it shows, so a control under the
  // pointer stays the node that was pressed.
  function drawPanel(parts) {
    panel.hidden = false;
    morphChildren(panel, parts);
  }

  function cancelButton(fn, number) {
    return taskCancel(number, { className: "agent-cancel", textContent: t("agent_cancel") },
      (n) => shellOp(fn, n).catch((e) => note(e.message, "error")));
  }

  function codeForm(st) {
    const input = el("input", { id: "agent-code", type: "text", autocomplete: "off", spellcheck: false,
      placeholder: t("agent_code_ph") });
    const send = el("button", { type: "submit", id: "agent-code-send", textContent: t("agent_send_code") });
    // Keyed by its sign-in: one begun since (in another tab) gets a field
    // of its own, and the code typed for this one goes to this one only.
    return el("form", { className: "agent-code", dataset: { key: "code:" + (st.number || "") },
      onsubmit: async (e) => {
        e.preventDefault();
        const error = await shellOp("SignInCode", input.value, st.number).catch((x) => x.message);
        if (error) note(error, "error");
        else note(t("agent_code_sent"));
      } }, input, send);
  }

  function showSignIn(st) {
    const parts = [el("h3", { dataset: { key: "head" }, textContent: t("agent_signing_in", { name: st.label || st.agent || "" }) })];
    if (st.url) {
      parts.push(
        el("p", { dataset: { key: "url" } }, t("agent_open_page") + " ",
          el("a", { className: "agent-url", href: st.url, target: "_blank", rel: "noopener", textContent: st.url })),
      );
    }
    if (st.running && st.needs_code) {
      // The field the person may be typing in stays as it is.
      const form = codeForm(st);
      const drawn = [...panel.children].find((n) => n.dataset.key === form.dataset.key);
      parts.push(drawn || form);
    }
    if (st.running) parts.push(cancelButton("CancelSignIn", st.number));
    drawPanel(parts);
  }

  const SIGN_IN = {
    state: "SignInState",
    poll: SIGN_IN_POLL,
    show: showSignIn,
    ended(st) {
      panel.hidden = true;
      panel.replaceChildren();
      if (st.ok) note(t("agent_signin_done", { name: st.label }), "ok");
      else note(st.error || t("agent_signin_failed"), "error");
    },
  };

  function signIn(id) {
    start(SIGN_IN, () => shellOp("SignIn", id));
  }

  function showInstall(st) {
    const parts = [
      el("h3", { dataset: { key: "head" }, textContent: t("agent_installing", { name: st.label || st.agent || "" }) }),
      el("pre", { className: "agent-lines", dataset: { key: "lines" }, textContent: (st.lines || []).join("\n") }),
    ];
    if (st.running) parts.push(cancelButton("CancelInstall", st.number));
    drawPanel(parts);
  }

  const INSTALL = {
    state: "InstallState",
    poll: INSTALL_POLL,
    // A press while one runs is refused (a sign-in's ends the one before).
    oneAtATime: true,
    show: showInstall,
    ended(st) {
      if (st.ok) {
        panel.hidden = true;
        note(t("agent_install_done", { name: st.label, path: st.binary }), "ok");
      } else {
        note(st.error || t("agent_install_failed"), "error");
      }
    },
  };

  function install(id) {
    start(INSTALL, () => shellOp("Install", id));
  }

  // A press while the view still looks for a task under way (as it comes on
  // screen) waits for that look instead of being lost; the task it finds is
  // the one shown.
  async function start(task, first) {
    await looking;
    if (!busy) return follow(task, first);
    // Sign in pressed while a sign-in is shown (one begun before a reload,
    // or in another tab) begins a new one, which ends the one under way:
    // the follow goes on with it, or it is followed if that follow ended.
    if (task !== SIGN_IN || following !== SIGN_IN) return;
    const st = await first().catch((failed) => ({ running: false, failed }));
    if (st.failed) note(st.failed.message, "error");
    else if (!st.running && st.error) note(st.error, "error");
    else if (!busy && st.running) follow(task, async () => st);
  }

  // Shows a sign-in or an install until it ends; `first` gives its state
  // as it began (or as it ran when the view came on screen).
  async function follow(task, first) {
    busy = true;
    following = task;
    note("");
    try {
      let st = await first().catch((failed) => ({ running: false, failed }));
      // Its answer lost (it may have begun one), or refused as one runs
      // already: the one that runs is followed as this press's own.
      if (!st.running && (st.failed || task.oneAtATime)) {
        const now = await stateOf(task).catch(() => null);
        if (now && now.running) st = now;
      }
      if (st.failed) throw st.failed;
      task.show(st);
      while (st.running) {
        await new Promise((r) => setTimeout(r, task.poll));
        // A task that ended meanwhile shows as ended.
        st = await stateOf(task);
        task.show(st);
      }
      task.ended(st);
    } catch (e) {
      note(e.message, "error");
    } finally {
      busy = false;
      following = null;
      load();
    }
  }

  // A sign-in or an install that runs (begun before a reload, or in another
  // tab) is followed when the view comes on screen.
  function resume() {
    if (!busy) looking = look();
  }

  async function look() {
    busy = true;
    let running = null;
    try {
      for (const task of [INSTALL, SIGN_IN]) {
        const st = await stateOf(task);
        if (st && st.running) {
          running = { task, st };
          break;
        }
      }
    } catch {
      // Nothing to pick up.
    }
    busy = false;
    if (running) follow(running.task, async () => running.st);
  }

  function shown() {
    load();
    resume();
  }

  return { shown };
}
