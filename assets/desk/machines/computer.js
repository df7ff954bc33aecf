// The window's computer views inside the desk page: This computer, Log and
// Phone, and the warning over every page. They talk to the window's bound
// operations through the framing page (the "desk-shell" messages), or, in
// a remote window, to the server's own /api/apps/shell. Log lines and every
// value from the window are written as text, never as markup. Runs on the
// page's one thread.

import { el, morphChildren } from "../lib/dom.js";
import { cword, computerLang } from "./computer_i18n.js";
import { openFolderBrowser } from "../lib/folder_browser.js";
import { onceAnswered } from "../lib/chat_log.js";
import { logsAfter, newestReading, shellCall } from "../lib/op.js";
import { holdPress } from "../lib/press.js";
import { t } from "../lib/i18n.js";
import { taskCancel } from "../lib/task_cancel.js";

const LOCAL_ONLY = new Set(["OpenURL", "CaptureScreen", "OpenLocal"]);
const STATUS_EVERY = 3000;
const REMOTE_LOG_EVERY = 2000;
const BADGE_MAX = 99;
const LOCAL_KEPT = 200;
const LOCAL_SHOWN = 12;
const INSTALL_EVERY = 700;
const SIGN_IN_EVERY = 1000;
const PYTHON_EVERY = 800;
const PYTHON_PAGE = "https://www.python.org/downloads/";
const DRIVE_EVERY = 5000;

const remoteHost = new URLSearchParams(location.search).get("remote") || "";
// The agents whose path has its own settings key.
const PATH_KEYS = new Set(["claude", "codex", "qwen", "antigravity", "gemini", "opencode"]);
const LANG_NAMES = [["en", "English"], ["zh", "简体中文"], ["zh-Hant", "繁體中文"], ["es", "Español"], ["pt", "Português"]];

let nextRid = 0;
const waiting = new Map();
const eventHandlers = new Map();

window.addEventListener("message", (e) => {
  if (window.parent === window || e.source !== window.parent) return;
  const d = e.data;
  if (!d || typeof d !== "object" || d.ns !== "desk-shell") return;
  if (d.type === "ret") {
    const w = waiting.get(d.rid);
    if (!w) return;
    waiting.delete(d.rid);
    if (d.ok) w.resolve(d.value);
    else w.reject(new Error(String(d.error || "failed")));
  } else if (d.type === "event") {
    for (const fn of eventHandlers.get(d.name) || []) fn(d.data);
  }
});

// Calls one of the window's bound operations. Asked by a press, the call
// holds it as a request does: the framing page's answers come by message,
// past the fetch the press guard sees, and a second press meanwhile would
// act on the settings the first one is still writing.
export function windowCall(fn, ...args) {
  if (remoteHost && !LOCAL_ONLY.has(fn)) return serverCall(fn, args);
  return holdPress(new Promise((resolve, reject) => {
    const rid = ++nextRid;
    waiting.set(rid, { resolve, reject });
    window.parent.postMessage({ ns: "desk-shell", type: "call", rid, fn, args }, "*");
  }));
}

// A remote window's call of the server's own operation.
const serverCall = shellCall;

function onWindowEvent(name, fn) {
  if (!eventHandlers.has(name)) eventHandlers.set(name, []);
  eventHandlers.get(name).push(fn);
}

const view = (name) => document.querySelector(`main > .view[data-view="${name}"]`);

let mounted = null;

// options: {ask(text) → Promise<bool>, message(text), browseFolder()}.
export function mountComputer(options = {}) {
  if (mounted) return mounted;
  const lang = computerLang(options.lang || "", navigator.language);
  document.documentElement.lang = lang === "zh" ? "zh-Hans" : lang;
  const w = (key, vars) => cword(key, vars, lang);
  const ask = options.ask || ((text) => Promise.resolve(window.confirm(text)));
  const message = options.message || ((text) => window.alert(text));
  const state = { status: null, unseen: 0, logShown: false, lastSeq: 0, lastRing: "", local: [] };

  // ---- the warning over every page ----
  const warning = el("div", { className: "computer-warning", id: "computer-warning", role: "alert", hidden: true });
  const agentCard = el("section", { className: "computer-warning-card", id: "computer-agent", hidden: true });
  const pythonCard = el("section", { className: "computer-warning-card", id: "computer-python", hidden: true });
  const updateCard = el("section", { className: "computer-warning-card", id: "computer-update", hidden: true });
  // They float over the page: one that comes late never moves what is under
  // the person's pointer.
  document.body.append(el("div", { className: "computer-warnings" }, warning, agentCard, pythonCard, updateCard));

  // ---- This computer ----
  const computer = view("computer");
  const hubCard = el("section", { className: "card computer-hub", id: "computer-hub" });
  const dot = el("span", { className: "state-dot" });
  Object.assign(dot.style, { display: "inline-block", width: "0.7em", height: "0.7em", borderRadius: "50%" });
  const stateText = el("span", { className: "state-text" });
  const facts = el("ul", { className: "computer-facts" });
  const startBtn = el("button", { type: "button", id: "computer-start" }, w("start"));
  const stopBtn = el("button", { type: "button", id: "computer-stop" }, w("stop"));
  const openBtn = el("button", { type: "button", id: "computer-open" }, w("open_browser"));
  hubCard.append(el("h2", {}, w("hub_title")), el("p", {}, dot, " ", stateText), facts,
    el("div", { className: "row" }, startBtn, stopBtn, openBtn));
  const settings = el("section", { className: "card computer-settings", id: "computer-settings" });
  const hubPort = el("input", { type: "number", id: "set-port", min: "1024", max: "65535" });
  const relay = el("input", { type: "text", id: "set-relay" });
  const deskPort = el("input", { type: "number", id: "set-desk-port", min: "0", max: "65535" });
  const awake = el("input", { type: "checkbox", id: "set-awake" });
  const updates = el("input", { type: "checkbox", id: "set-updates" });
  const gallery = el("input", { type: "checkbox", id: "set-gallery" });
  const saveBtn = el("button", { type: "button", id: "computer-save", className: "primary" }, w("save"));
  const saveNote = el("p", { className: "note computer-save-note", role: "status" });
  const pathsNote = el("p", { className: "note computer-paths" });
  const field = (label, input) => {
    const f = el("label", { className: "field" }, w(label), " ", input);
    f.style.display = "block";
    f.style.margin = "0.4em 0";
    return f;
  };
  const checkUpdate = el("button", { type: "button", id: "check-update" }, w("check_now"));
  const checkGallery = el("button", { type: "button", id: "check-gallery" }, w("check_now"));
  const checkNote = el("span", { className: "note computer-check-note", role: "status" });
  const updatesField = field("check_updates", updates);
  updatesField.append(" ", checkUpdate);
  const galleryField = field("gallery_updates", gallery);
  galleryField.append(" ", checkGallery, " ", checkNote);
  const query = new URLSearchParams(location.search);
  const langPick = el("select", { id: "set-lang" },
    el("option", { value: "" }, w("look_auto")),
    ...LANG_NAMES.map(([code, name]) => el("option", { value: code }, name)));
  const lookPick = el("select", { id: "set-look" },
    ...["auto", "light", "dark"].map((v) => el("option", { value: v }, w("look_" + v))));
  lookPick.value = ["light", "dark"].includes(query.get("theme")) ? query.get("theme") : "auto";
  const atLogin = el("input", { type: "checkbox", id: "set-login" });
  const memoryAll = el("input", { type: "checkbox", id: "set-memory-all" });
  const toolsAll = el("input", { type: "checkbox", id: "set-tools-all" });
  const pluginsGit = el("input", { type: "text", id: "set-plugins-git" });
  const localDir = el("input", { type: "text", id: "set-local-dir" });
  const agentCardSet = el("section", { className: "card computer-agent-choice", id: "computer-agent-choice" });
  const agentPick = el("select", { id: "set-agent" });
  const agentPath = el("input", { type: "text", id: "set-agent-path" });
  const agentModel = el("input", { type: "text", id: "set-agent-model" });
  agentModel.setAttribute("list", "set-agent-models");
  const agentModels = el("datalist", { id: "set-agent-models" });
  const agentNotes = el("ul", { className: "note agent-notes" });
  agentCardSet.append(el("h3", {}, w("agent_title")), field("agent_choice", agentPick),
    field("agent_path", agentPath), field("agent_model", agentModel), agentModels, agentNotes);
  settings.append(el("h2", {}, w("settings_title")), field("language", langPick), field("look", lookPick),
    field("keep_awake", awake), field("start_at_login", atLogin), updatesField,
    galleryField, field("memory_all", memoryAll), field("tools_all", toolsAll), agentCardSet,
    el("h3", {}, w("phone_connection")), field("hub_port", hubPort), field("relay", relay),
    field("plugins_git", pluginsGit), field("local_dir", localDir),
    field("desk_port", deskPort), saveBtn, saveNote, pathsNote);
  const driveCard = el("section", { className: "card computer-drive", id: "computer-drive" });
  const driveOn = el("input", { type: "checkbox", id: "drive-on" });
  const driveSync = el("button", { type: "button", id: "drive-sync" }, w("drive_sync"));
  const driveRemove = el("button", { type: "button", id: "drive-remove" }, w("drive_remove"));
  const driveLine = el("p", { className: "note drive-status", role: "status" });
  driveCard.append(el("h2", {}, w("drive_title")), el("label", { className: "field" }, driveOn, " ", w("drive_keep")),
    el("div", { className: "row" }, driveSync, driveRemove), driveLine);
  const wsCard = el("section", { className: "card computer-workspaces", id: "computer-workspaces" });
  const wsRows = el("div", { className: "workspace-rows" });
  // Off while the settings are read: their rows would replace one added.
  const wsAdd = el("button", { type: "button", id: "workspace-add", disabled: true }, w("ws_add"));
  wsCard.append(el("h2", {}, w("ws_title")), wsRows, wsAdd);
  settings.insertBefore(wsCard, saveBtn);
  const appsDir = el("input", { type: "text", id: "apps-dir", readOnly: true });
  const appsChoose = el("button", { type: "button", id: "apps-dir-choose" }, w("apps_choose"));
  const appsDefault = el("button", { type: "button", id: "apps-dir-default" }, w("apps_default"));
  const appsField = field("apps_dir", appsDir);
  appsField.append(" ", appsChoose, " ", appsDefault);
  settings.insertBefore(appsField, wsCard);
  computer.append(hubCard, settings, driveCard);

  // ---- Log ----
  const logView = view("log");
  const logList = el("ol", { className: "computer-log", id: "computer-log" });
  logView.append(logList);
  const logLink = document.querySelector('.rail a[data-view="log"]');
  const badge = el("span", { className: "log-badge", id: "log-badge", hidden: true });
  if (logLink) logLink.append(" ", badge);

  // ---- Phone ----
  const phone = view("phone");
  const pairCard = el("section", { className: "card computer-pair", id: "computer-pair" });
  const pairFacts = el("ul", { className: "computer-facts" });
  const pairBtn = el("button", { type: "button", id: "pair-open" }, w("pair_title"));
  const pairBox = el("div", { className: "pair-box", hidden: true });
  const qr = el("img", { className: "pair-qr", alt: "" });
  const link = el("code", { className: "pair-link" });
  const copyBtn = el("button", { type: "button" }, w("copy_link"));
  const rotateBtn = el("button", { type: "button", id: "pair-rotate" }, w("new_key"));
  const closeBtn = el("button", { type: "button" }, w("close"));
  pairBox.append(qr, link, el("div", { className: "row" }, copyBtn, rotateBtn, closeBtn));
  const phoneRemote = el("input", { type: "checkbox", id: "phone-remote" });
  const builderList = el("ol", { className: "computer-local-lines" });
  pairCard.append(el("h2", {}, w("pair_title")), pairFacts, pairBtn, pairBox,
    el("label", { className: "field" }, phoneRemote, " ", w("phone_remote")),
    el("h3", {}, w("builder_did")), builderList);
  const doesCard = el("section", { className: "card computer-does", id: "computer-does" });
  const doesList = el("ul", { className: "does-list" });
  doesCard.append(el("h2", {}, w("does_title")), doesList);
  const webCard = el("section", { className: "card computer-web-app", id: "computer-web-app", hidden: true });
  const webLink = el("code", { className: "web-app-link" });
  const webQr = el("img", { className: "web-app-qr", alt: "" });
  webCard.append(el("h2", {}, w("corvane_title")), el("p", {}, w("corvane_hint")), webLink, webQr);
  phone.append(pairCard, webCard, doesCard);

  if (remoteHost) {
    const host = remoteHost.split(":")[0];
    for (const v of [computer, logView, phone]) {
      v.querySelector("h1")?.after(el("p", { className: "note computer-remote" }, w("remote_note", { host })));
    }
  }

  // Reads the settings, lets `change` alter them and writes them back. The
  // program lays what it gets over the stored settings, so a setting goes
  // back to its default by an empty value, never by leaving its key out.
  // The settings of `now` whose values differ from those of `was`.
  const changedOf = (now, was) =>
    Object.fromEntries(Object.entries(now).filter(([k, v]) => JSON.stringify(v) !== JSON.stringify(was[k])));

  async function writeConfig(change) {
    const c = (await windowCall("GetConfig")) || {};
    const before = JSON.parse(JSON.stringify(c));
    change(c);
    // Only what `change` altered: a key left out keeps what another tab
    // saved meanwhile.
    const part = changedOf(c, before);
    if (!Object.keys(part).length) return;
    const err = await windowCall("SetConfig", part);
    if (err) throw new Error(err);
  }

  const fail = (e) => message(w("failed", { error: (e && e.message) || String(e) }));

  function drawStatus(s) {
    state.status = s;
    const kind = s.building ? "building" : s.running ? "running" : "stopped";
    dot.dataset.state = kind;
    dot.style.background = kind === "running" ? "#2e7d32" : kind === "building" ? "#f9a825" : "#9e9e9e";
    stateText.textContent = w("state_" + kind);
    const lines = [];
    if (s.running) {
      if (!s.relay_url) lines.push(w("reach_local"));
      else lines.push(w(s.relay_online ? "reach_relay_on" : "reach_relay_wait"));
    }
    if ("agent" in s) lines.push(w("agent_line", { name: s.agent || w("agent_none") }));
    if ("awake" in s) lines.push(w(s.awake ? "awake_on" : "awake_off"));
    if (s.desk_url) lines.push(w("desk_line", { url: s.desk_url }));
    morphChildren(facts, lines.map((l) => el("li", {}, l)));
    startBtn.disabled = !!s.running;
    stopBtn.disabled = !s.running;
    openBtn.disabled = !s.desk_url;
    warning.hidden = !s.error;
    warning.textContent = s.error ? w("warn_hub", { error: s.error }) : "";
    const pf = [];
    if (s.running && s.lan_url) pf.push(w("pair_local", { addr: s.lan_url }));
    if (s.running && s.hub_id) pf.push(w("pair_hub", { id: s.hub_id }));
    if (!s.running) pf.push(w("pair_off"));
    morphChildren(pairFacts, pf.map((l) => el("li", {}, l)));
    pairBtn.disabled = !s.running;
    // A link shown that the program no longer gives (a new key made in
    // another tab, or here with the answer lost) pairs no phone: the one
    // shown follows the program's.
    if (!pairBox.hidden && s.pairing_url && s.pairing_url !== link.textContent) {
      windowCall("Pairing").then((p) => pairBox.hidden || drawPairing(p), () => {});
    }
    drawUpdate(s.update || {});
  }

  // ---- an update: downloading, installing, restarting, or available ----
  function drawUpdate(u) {
    const parts = [];
    const a = u.available;
    if (u.state === "downloading") parts.push(el("p", {}, w("update_downloading", { pct: Math.round(u.progress || 0) })));
    else if (u.state === "installing") parts.push(el("p", {}, w("update_installing")));
    else if (u.state === "restarting") parts.push(el("p", {}, w("update_restarting")));
    else if (a && a.version) {
      const row = el("div", { className: "row" });
      if (a.kind === "apply") {
        row.append(button(w("update_install"), async () => {
          try {
            const err = await windowCall("ApplyUpdate");
            if (err) throw new Error(err);
            refresh();
          } catch (e) {
            fail(e);
          }
        }, "update-apply"));
      } else if (a.url) {
        row.append(button(w(a.kind === "store" ? "update_store" : "update_download"),
          () => windowCall("OpenURL", a.url).catch(fail), "update-open"));
      }
      parts.push(el("p", {}, w("update_available", { version: a.version })), row);
      if (a.notes) {
        // The notes the person opened stay open.
        const open = !!updateCard.querySelector("details")?.open;
        parts.push(el("details", { className: "update-notes", open }, el("summary", {}, w("update_whats_new")),
          el("pre", {}, String(a.notes))));
      }
    }
    if (u.error && !u.state) parts.push(el("p", { className: "update-error" }, w("failed", { error: u.error })));
    morphChildren(updateCard, parts);
    updateCard.hidden = parts.length === 0;
  }

  async function refresh() {
    try {
      drawStatus((await windowCall("Status")) || {});
    } catch {
      // The next tick tries again.
    }
  }

  function addLine(line) {
    const text = String(line);
    const m = /^(\d\d:\d\d:\d\d) (.*)$/s.exec(text);
    const item = el("li", {});
    if (m) item.append(el("time", {}, m[1]), " ", el("b", {}, m[2]));
    else item.append(text);
    logList.append(item);
    if (!state.logShown && /ERROR|FATAL|WARNING/.test(text)) {
      state.unseen++;
      drawBadge();
    }
    if (text.includes("local: ")) {
      state.local.push(text);
      if (state.local.length > LOCAL_KEPT) state.local.shift();
      builderList.replaceChildren(...state.local.slice(-LOCAL_SHOWN).map((l) => el("li", {}, l)));
    }
  }

  function drawBadge() {
    badge.hidden = state.unseen === 0;
    badge.textContent = state.unseen > BADGE_MAX ? BADGE_MAX + "+" : String(state.unseen);
  }

  async function loadLog() {
    try {
      const lines = (await windowCall("Logs")) || [];
      logList.replaceChildren();
      for (const l of lines) addLine(l);
    } catch {
      // An empty log stays empty.
    }
  }

  // One look at a time, the next one after the last one's answer: a look
  // answered late (a slow link) would add the lines the one after it, asked
  // from the same line, added already.
  async function remoteLog() {
    try {
      const got = await logsAfter((n) => windowCall("LogsAfter", n), state.lastSeq, state.lastRing);
      for (const l of got.lines) addLine(l);
      state.lastSeq = got.seq;
      state.lastRing = got.ring;
    } catch {
      // The next look tries again.
    }
    setTimeout(remoteLog, REMOTE_LOG_EVERY);
  }

  let settingsReads = 0;
  async function loadSettings() {
    settingsReads++;
    wsAdd.disabled = true;
    try {
      const c = (await windowCall("GetConfig")) || {};
      hubPort.value = c.port ?? "";
      relay.value = c.relay ?? "";
      deskPort.value = c.desk_port ?? "";
      awake.checked = !!c.keep_awake;
      langPick.value = LANG_NAMES.some(([code]) => code === c.lang) ? c.lang : "";
      atLogin.checked = !!c.start_at_login;
      memoryAll.checked = !!c.memory_all_agents;
      toolsAll.checked = !!c.app_tools_all_agents;
      pluginsGit.value = c.plugins_git || "";
      localDir.value = c.local_dir || "";
      state.config = c;
      // The agent's fields the person changed and has not saved stay as
      // they are, also when the reading began before the change.
      if (agentChanges === agentSaved) {
        for (const k of Object.keys(agentEdits)) delete agentEdits[k];
        agentPick.dataset.loaded = "";
      }
      drawAgentChoice();
      updates.checked = c.check_updates !== false;
      gallery.checked = c.auto_apps !== false;
      wsRows.replaceChildren(...(Array.isArray(c.workspaces) ? c.workspaces : []).map(workspaceRow));
      drawn = formValues(false);
      const p = (await windowCall("Paths")) || {};
      pathsNote.textContent = w("paths_note", { config: p.home || "", data: p.data || "" });
      drawSwitches(c);
      appsDir.value = c.apps_dir || "";
      appsDir.placeholder = w("apps_default_ph");
      appsDefault.disabled = !c.apps_dir;
    } catch (e) {
      saveNote.textContent = w("failed", { error: e.message });
    }
    wsAdd.disabled = --settingsReads > 0;
  }

  // A folder of this computer from the window; in a remote window, one of
  // the server's folders from the page's own browser.
  async function pickFolder() {
    if (!remoteHost) return windowCall("PickFolder");
    if (options.browseFolder) return options.browseFolder();
    const got = await openFolderBrowser({ title: t("fb_title"), hosts: false });
    return got ? got.path : "";
  }

  // ---- workspaces: a row keeps the Claude Code path its Check found
  // until its folder or host changes ----
  function workspaceRow(ws = {}) {
    const name = el("input", { type: "text", className: "ws-name", placeholder: w("ws_name") });
    const folder = el("input", { type: "text", className: "ws-folder", placeholder: w("ws_folder") });
    const host = el("input", { type: "text", className: "ws-host", placeholder: w("ws_host") });
    const browse = el("button", { type: "button", className: "ws-browse" }, w("ws_browse"));
    const check = el("button", { type: "button", className: "ws-check" }, w("ws_check"));
    const remove = el("button", { type: "button", className: "ws-remove" }, w("ws_remove"));
    const note = el("span", { className: "note ws-note", role: "status" });
    name.value = ws.name || "";
    folder.value = ws.path || "";
    host.value = ws.ssh || "";
    const row = el("div", { className: "row workspace-row" }, name, folder, browse, host, check, remove, note);
    row.claude = ws.claude || "";
    const changed = () => { row.claude = ""; browse.hidden = host.value.trim() !== ""; };
    browse.hidden = host.value.trim() !== "";
    folder.addEventListener("input", changed);
    host.addEventListener("input", changed);
    browse.addEventListener("click", async () => {
      try {
        const picked = await pickFolder();
        if (picked) {
          folder.value = String(picked);
          changed();
        }
      } catch (e) {
        fail(e);
      }
    });
    check.addEventListener("click", async () => {
      note.textContent = "";
      try {
        const r = (await windowCall("CheckWorkspace", rowValue(row))) || {};
        note.textContent = String(r.message || "");
        note.dataset.ok = r.ok ? "yes" : "no";
        if (r.ok && r.claude) row.claude = r.claude;
      } catch (e) {
        note.textContent = w("failed", { error: e.message });
      }
    });
    remove.addEventListener("click", () => row.remove());
    return row;
  }
  function rowValue(row) {
    const v = { name: row.querySelector(".ws-name").value.trim(), path: row.querySelector(".ws-folder").value.trim() };
    const ssh = row.querySelector(".ws-host").value.trim();
    if (ssh) v.ssh = ssh;
    if (row.claude) v.claude = row.claude;
    return v;
  }
  // The rows as settings; unless `lax`, an error sentence for a wrong row.
  function workspacesValue(lax) {
    const list = [];
    const names = new Set();
    for (const row of wsRows.children) {
      const v = rowValue(row);
      if (!v.name && !v.path && !v.ssh) continue;
      if (!lax && (!v.name || !v.path)) throw new Error(w("ws_needs"));
      if (!lax && names.has(v.name)) throw new Error(w("ws_twice", { name: v.name }));
      names.add(v.name);
      list.push(v);
    }
    return list;
  }
  wsAdd.addEventListener("click", () => wsRows.append(workspaceRow()));

  // ---- the apps folder: moved only after a question; the page loads
  // again from the new place ----
  async function moveApps(to) {
    try {
      await writeConfig((c) => {
        if (to) c.apps_dir = to;
        else c.apps_dir = "";
      });
      location.reload();
    } catch (e) {
      saveNote.textContent = w("failed", { error: e.message });
    }
  }
  appsChoose.addEventListener("click", async () => {
    let picked;
    try {
      picked = await pickFolder();
    } catch (e) {
      fail(e);
      return;
    }
    if (!picked) return;
    if (await ask(w("apps_move_ask", { folder: String(picked) }))) await moveApps(String(picked));
  });
  appsDefault.addEventListener("click", async () => {
    if (await ask(w("apps_default_ask"))) await moveApps("");
  });

  // What the form says for each setting its Save writes, the agent's
  // aside; `lax` takes the workspace rows as they are.
  function formValues(lax) {
    const v = { workspaces: workspacesValue(lax) };
    const port = parseInt(hubPort.value, 10);
    if (Number.isFinite(port)) v.port = port;
    const dp = parseInt(deskPort.value, 10);
    if (Number.isFinite(dp)) v.desk_port = Math.max(0, dp);
    v.relay = relay.value.trim();
    v.keep_awake = awake.checked;
    v.start_at_login = atLogin.checked;
    v.memory_all_agents = memoryAll.checked;
    v.app_tools_all_agents = toolsAll.checked;
    v.plugins_git = pluginsGit.value.trim();
    v.local_dir = localDir.value.trim();
    v.lang = langPick.value || "";
    v.check_updates = updates.checked;
    v.auto_apps = gallery.checked;
    return v;
  }
  // The form's values as drawn (or last saved). A save sends only what
  // differs from them, so a form drawn before another tab's save does not
  // put that tab's settings back.
  let drawn = null;

  // The workspaces are one setting, a list: a save puts the rows the person
  // added, changed or removed here into the list as it is stored now, by
  // name, so rows another tab saved meanwhile stay. `conflict` names a row
  // changed both here and there since the form was drawn; the list then
  // holds that row as stored, with the person's other changes.
  const byName = (list) => new Map((Array.isArray(list) ? list : []).map((x) => [x.name, x]));
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  function mergedWorkspaces(was, now, stored) {
    const [w, n, st] = [byName(was), byName(now), byName(stored)];
    const out = new Map();
    let conflict;
    for (const name of new Set([...st.keys(), ...n.keys(), ...w.keys()])) {
      let keep = st.get(name);
      if (!same(w.get(name), n.get(name)) && !same(n.get(name), keep)) {
        if (!same(w.get(name), keep)) conflict = conflict === undefined ? name : conflict;
        else keep = n.get(name);
      }
      if (keep) out.set(name, keep);
    }
    return { conflict, list: [...out.values()] };
  }

  saveBtn.addEventListener("click", async () => {
    let form;
    try {
      form = formValues(false);
    } catch (e) {
      saveNote.textContent = e.message;
      return;
    }
    const changes = agentChanges;
    try {
      const c = changedOf(form, drawn || {});
      if (c.workspaces) {
        const stored = ((await windowCall("GetConfig")) || {}).workspaces;
        const merged = mergedWorkspaces(drawn ? drawn.workspaces : [], form.workspaces, stored);
        if (merged.conflict !== undefined) {
          // Nothing saved: the rows as stored, with the person's other
          // changes still in the form for the next Save.
          wsRows.replaceChildren(...merged.list.map(workspaceRow));
          if (drawn) drawn.workspaces = Array.isArray(stored) ? stored : [];
          saveNote.textContent = w("ws_changed", { name: merged.conflict });
          return;
        }
        c.workspaces = merged.list;
        form.workspaces = merged.list;
        if (!same(merged.list, workspacesValue(true))) wsRows.replaceChildren(...merged.list.map(workspaceRow));
      }
      await saveAgent(c);
      if (Object.keys(c).length) {
        const err = await windowCall("SetConfig", c);
        if (err) throw new Error(err);
      }
      drawn = form;
      state.config = Object.assign({}, state.config, c);
      agentSaved = changes;
      saveNote.textContent = w(state.status && state.status.running ? "saved_restart" : "saved");
      const now = computerLang(langPick.value, navigator.language);
      if (now !== computerLang(query.get("lang") || "", navigator.language) && window.parent !== window) {
        window.parent.postMessage({ ns: "desk-shell", type: "lang", lang: langPick.value || now }, "*");
      }
    } catch (e) {
      saveNote.textContent = w("failed", { error: e.message });
    }
  });

  lookPick.addEventListener("change", () => {
    if (window.parent !== window) window.parent.postMessage({ ns: "desk-shell", type: "look", theme: lookPick.value }, "*");
  });

  // ---- the coding agent's choice: the path and model fields belong to
  // the agent shown (the chosen one, or the automatic pick) ----
  const agentEdits = {};
  // The person's changes of the agent's fields, counted, and how many of
  // them the last save took.
  let agentChanges = 0;
  let agentSaved = 0;
  const shownAgent = () => {
    const list = agent.list;
    return list.find((a) => a.id === agentPick.value) || list.find((a) => a.current) || list[0] || null;
  };
  const modelId = (m) => String(m && typeof m === "object" ? m.id || m.name || "" : m || "");
  function agentFields() {
    const a = shownAgent();
    const c = state.config || {};
    agentPath.disabled = agentModel.disabled = !a;
    agentNotes.replaceChildren();
    agentModels.replaceChildren();
    if (!a) { agentPath.value = agentModel.value = ""; return; }
    const kept = agentEdits[a.id] || {
      path: PATH_KEYS.has(a.id) ? String(c[a.id] || "") : "",
      model: String((c.models && c.models[a.id]) || (a.id === "claude" ? c.model || "" : "")),
    };
    agentEdits[a.id] = kept;
    agentPath.value = kept.path;
    agentPath.disabled = !PATH_KEYS.has(a.id);
    agentPath.placeholder = String(a.binary || "");
    agentModel.value = kept.model;
    agentModel.placeholder = a.default_model ? w("agent_model_default", { model: a.default_model }) : "";
    agentModels.replaceChildren(...(Array.isArray(a.models) ? a.models : []).map((m) => el("option", { value: modelId(m) })));
    const notes = [];
    if (a.plan) notes.push(w("agent_plan", { plan: a.plan }));
    if (a.caveat) notes.push(String(a.caveat));
    if (a.signed_in === "no" && a.can_sign_in) notes.push(w("agent_needs_sign_in"));
    if (a.outdated) notes.push(w("agent_outdated", { version: a.version || "", min: a.min_version || "" }));
    agentNotes.replaceChildren(...notes.map((n) => el("li", {}, n)));
  }
  function drawAgentChoice() {
    const c = state.config || {};
    const want = agentPick.dataset.loaded === "1" ? agentPick.value : (c.agent === "auto" ? "" : c.agent || "");
    const opts = [el("option", { value: "" }, w("look_auto"))];
    for (const a of agent.list) {
      const tags = [w(a.found ? "agent_installed" : "agent_not_found")];
      if (a.found && a.builds === false) tags.push(w("agent_answers_only"));
      if (a.found && a.verified === false) tags.push(w("agent_untested"));
      opts.push(el("option", { value: a.id }, `${a.label || a.id} (${tags.join(", ")})`));
    }
    if (want && !agent.list.some((a) => a.id === want)) opts.push(el("option", { value: want }, want));
    agentPick.replaceChildren(...opts);
    agentPick.value = want;
    if (state.config) agentPick.dataset.loaded = "1";
    agentFields();
  }
  const keepEdit = () => {
    agentChanges++;
    const a = shownAgent();
    if (a) agentEdits[a.id] = { path: agentPath.value, model: agentModel.value };
  };
  agentPath.addEventListener("input", keepEdit);
  agentModel.addEventListener("input", keepEdit);
  agentPick.addEventListener("change", () => {
    agentChanges++;
    agentFields();
  });
  // Puts into `c` the agent's fields that differ from the settings they
  // were drawn from.
  async function saveAgent(c) {
    const was = state.config || {};
    if (agentPick.value !== (was.agent === "auto" ? "" : String(was.agent || ""))) c.agent = agentPick.value;
    const a = shownAgent();
    if (!a) return;
    const path = agentPath.value.trim();
    const model = agentModel.value.trim();
    if (PATH_KEYS.has(a.id) && path !== String(was[a.id] || "")) c[a.id] = path;
    const drawnModel = String((was.models && was.models[a.id]) || (a.id === "claude" ? was.model || "" : ""));
    if (model === drawnModel) return;
    // The models map is one setting: the other agents' entries as stored
    // now, also ones another tab changed.
    const stored = (await windowCall("GetConfig")) || {};
    const models = Object.assign({}, stored.models && typeof stored.models === "object" ? stored.models : {});
    if (model) models[a.id] = model;
    else delete models[a.id];
    c.models = models;
    if (a.id === "claude") c.model = model;
  }

  const pngSrc = (png) => (png ? (String(png).startsWith("data:image/png") ? String(png) : "data:image/png;base64," + png) : "");
  async function loadWebApp() {
    try {
      const g = (await windowCall("GetCorvane")) || {};
      webLink.textContent = String(g.url || "");
      const src = pngSrc(g.png);
      if (src) webQr.src = src;
      else webQr.removeAttribute("src");
      webCard.hidden = !g.url;
    } catch {
      webCard.hidden = true;
    }
  }

  startBtn.addEventListener("click", () => windowCall("Start").then(refresh, fail));
  stopBtn.addEventListener("click", () => windowCall("Stop").then(refresh, fail));
  openBtn.addEventListener("click", () => {
    if (state.status && state.status.desk_url) windowCall("OpenURL", state.status.desk_url).catch(fail);
  });
  function drawPairing(p) {
    link.textContent = (p && p.url) || "";
    qr.src = pngSrc(p && p.png);
    pairBox.hidden = false;
  }
  pairBtn.addEventListener("click", async () => {
    try {
      drawPairing(await windowCall("Pairing"));
    } catch (e) {
      fail(e);
    }
  });
  copyBtn.addEventListener("click", () => navigator.clipboard?.writeText(link.textContent).catch(() => {}));
  closeBtn.addEventListener("click", () => { pairBox.hidden = true; link.textContent = ""; qr.removeAttribute("src"); });
  rotateBtn.addEventListener("click", async () => {
    if (!(await ask(w("new_key_ask")))) return;
    try {
      const err = await windowCall("Rotate");
      if (err) throw new Error(err);
      pairBtn.click();
    } catch (e) {
      fail(e);
    }
  });
  // ---- the phone's switches and what this computer does for the apps:
  // each switch is written at once and put back when the write fails. When
  // its answer was lost (it may have been written), they show the settings
  // as stored. ----
  async function writeSwitch(box, change) {
    const now = box.checked;
    try {
      await writeConfig((c) => change(c, now));
    } catch (e) {
      box.checked = !now;
      fail(e);
      if (e && e.lost) onceAnswered(() => windowCall("GetConfig")).then((c) => drawSwitches(c || {}), () => {});
    }
  }
  function drawSwitches(c) {
    phoneRemote.checked = !!c.phone_remote;
    drawDoes(c);
  }
  function doesSwitch(label, checked, change, extra) {
    const box = el("input", { type: "checkbox" });
    box.checked = checked;
    if (!change) box.disabled = true;
    else {
      box.addEventListener("change", () => writeSwitch(box, change));
    }
    const item = el("li", {}, el("label", { className: "field" }, box, " ", label));
    if (extra) item.append(" ", el("code", {}, extra));
    return { item, box };
  }
  function drawDoes(c) {
    const items = [];
    items.push(doesSwitch(w("does_build"), true).item, doesSwitch(w("does_git"), true).item);
    const local = doesSwitch(w("does_local"), c.local_apps === true, (cfg, on) => { cfg.local_apps = on; }, c.local_dir || "");
    local.box.id = "does-local";
    const ai = doesSwitch(w("does_ai"), c.allow_ai !== false, (cfg, on) => { cfg.allow_ai = on; });
    ai.box.id = "does-ai";
    items.push(local.item, ai.item);
    for (const folder of Array.isArray(c.inspect) ? c.inspect : []) {
      items.push(el("li", { className: "does-inspect" }, w("does_inspect"), " ", el("code", {}, String(folder))));
    }
    const actions = c.actions && typeof c.actions === "object" ? Object.keys(c.actions).sort() : [];
    for (const name of actions) {
      const entry = c.actions[name];
      const on = !(entry && typeof entry === "object" && entry.enabled === false);
      const sw = doesSwitch(w("does_action", { name }), on, (cfg, now) => {
        const e = cfg.actions && typeof cfg.actions[name] === "object" && cfg.actions[name] ? cfg.actions[name] : {};
        e.enabled = now;
        cfg.actions = Object.assign({}, cfg.actions, { [name]: e });
      });
      sw.box.dataset.action = name;
      sw.item.classList.add("does-action");
      items.push(sw.item);
    }
    if (!actions.length) {
      items.push(el("li", { className: "does-example" }, w("does_example"), " ",
        el("code", {}, '"actions": {"backup": {"run": "rsync -a ~/notes /mnt/backup/", "enabled": true}}')));
    }
    doesList.replaceChildren(...items);
  }

  phoneRemote.addEventListener("change", () => writeSwitch(phoneRemote, (c, on) => { c.phone_remote = on; }));

  // ---- the coding agent: none installed, installing, failed, not signed in ----
  const agent = { install: null, signIn: null, list: [], polling: false };
  const button = (text, onClick, id) => {
    const b = el("button", { type: "button" }, text);
    if (id) b.id = id;
    // A property: a button kept by a redraw takes the newest act.
    b.onclick = onClick;
    return b;
  };

  function drawAgent() {
    const parts = [];
    const inst = agent.install;
    const sign = agent.signIn;
    const found = agent.list.filter((a) => a.found);
    const current = agent.list.find((a) => a.current) || found[0];
    if (inst && inst.running) {
      parts.push(el("h3", {}, w("agent_installing", { name: inst.label || inst.agent || "" })),
        el("pre", { className: "agent-lines" }, (inst.lines || []).join("\n")),
        taskCancel(inst.number, { id: "agent-cancel", textContent: w("cancel") }, (n) => windowCall("CancelInstall", n).catch(fail)));
    } else if (inst && inst.done && !inst.ok) {
      parts.push(el("p", { className: "agent-error" }, w("agent_install_failed", { error: inst.error || "" })),
        button(w("retry"), () => startInstall(inst.agent), "agent-retry"));
    } else if (sign && sign.running) {
      parts.push(el("h3", {}, w("agent_signing_in", { name: sign.label || sign.agent || "" })));
      if (sign.url) {
        // Only a web address becomes a link; anything else stays text.
        const web = /^https?:\/\//i.test(String(sign.url));
        const a = el("a", { className: "agent-url", href: web ? sign.url : "#", target: "_blank", rel: "noopener" }, sign.url);
        a.onclick = (e) => { e.preventDefault(); if (web) windowCall("OpenURL", sign.url).catch(fail); };
        parts.push(el("p", {}, w("agent_open_page"), " ", a));
      }
      if (sign.needs_code) {
        // The redraw keeps the field, and what was typed into it, while it
        // is the same sign-in (not one another tab began since).
        const same = agentCard.dataset.signIn === String(sign.number);
        const typed = (same && agentCard.querySelector("#agent-code")?.value) || "";
        const input = el("input", { type: "text", id: "agent-code", autocomplete: "off", placeholder: w("agent_code_ph"), value: typed });
        parts.push(el("div", { className: "row", dataset: { key: "code:" + sign.number } }, input, button(w("agent_send_code"), async () => {
          try {
            const err = await windowCall("SignInCode", agentCard.querySelector("#agent-code").value.trim(), sign.number);
            if (err) throw new Error(err);
          } catch (e) {
            fail(e);
          }
        }, "agent-code-send")));
      }
      parts.push(taskCancel(sign.number, { id: "agent-cancel", textContent: w("cancel") }, (n) => windowCall("CancelSignIn", n).catch(fail)));
    } else if (agent.list.length && !found.length) {
      const offer = agent.list.filter((a) => a.can_install);
      parts.push(el("p", {}, w("agent_which")),
        el("div", { className: "row agent-offers" }, ...offer.map((a) => {
          const b = button(a.plan ? w("agent_offer_plan", { brand: a.brand || a.label, plan: a.plan })
            : (a.brand || a.label), () => startInstall(a.id));
          b.dataset.agent = a.id;
          return b;
        })));
    } else if (sign && sign.done && !sign.ok && sign.error) {
      parts.push(el("p", { className: "agent-error" }, w("agent_signin_failed", { error: sign.error })),
        button(w("retry"), () => startSignIn(sign.agent), "agent-retry"));
    } else if (current && current.can_sign_in && current.signed_in === "no") {
      parts.push(el("p", {}, w("agent_signed_out", { name: current.label })),
        button(w("agent_sign_in"), () => startSignIn(current.id), "agent-sign-in"));
    }
    morphChildren(agentCard, parts);
    agentCard.dataset.signIn = sign && sign.running ? String(sign.number) : "";
    agentCard.hidden = parts.length === 0;
  }

  // A reading overtaken by a later one (the list read as an install failed,
  // answered after its retry's end) is older than what that one drew.
  const agentsReading = newestReading();
  async function loadAgents() {
    const newest = agentsReading();
    let list;
    try {
      list = (await windowCall("Agents")) || [];
    } catch {
      list = [];
    }
    if (!newest()) return;
    agent.list = list;
    drawAgent();
    drawAgentChoice();
  }

  // Asks about a running install or sign-in until it ends.
  async function followAgent() {
    if (agent.polling) return;
    agent.polling = true;
    try {
      for (;;) {
        const inst = agent.install && agent.install.running;
        const sign = agent.signIn && agent.signIn.running;
        if (!inst && !sign) break;
        await new Promise((r) => setTimeout(r, inst ? INSTALL_EVERY : SIGN_IN_EVERY));
        // A look with no answer (a remote window's connection dropped) is
        // asked again: a task that ended meanwhile shows as ended.
        if (inst) agent.install = (await onceAnswered(() => windowCall("InstallState"))) || {};
        else agent.signIn = (await onceAnswered(() => windowCall("SignInState"))) || {};
        drawAgent();
      }
    } catch (e) {
      fail(e);
    } finally {
      agent.polling = false;
    }
    if (agent.install && agent.install.ok) agent.install = null;
    if (agent.signIn && agent.signIn.ok) agent.signIn = null;
    await loadAgents();
  }

  // which: "install" (Install) or "signIn" (SignIn).
  async function startAgentTask(which, fn, id) {
    let st = await windowCall(fn, id).catch((failed) => ({ running: false, failed }));
    st = st || {};
    // Its answer lost (it may have begun one), or an install refused as one
    // runs already (a sign-in's ends the one before): the one that runs is
    // followed as this press's own.
    if (!st.running && (st.failed || which === "install")) {
      const now = await onceAnswered(() => windowCall(which === "install" ? "InstallState" : "SignInState")).catch(() => null);
      if (now && now.running) st = now;
    }
    if (st.failed) return fail(st.failed);
    agent[which] = st;
    drawAgent();
    followAgent();
  }
  const startInstall = (id) => startAgentTask("install", "Install", id);
  const startSignIn = (id) => startAgentTask("signIn", "SignIn", id);

  // A sign-in or install that was running before a reload is picked up; a
  // look with no answer is asked again, or the follow would be dropped.
  async function resumeAgent() {
    try {
      const inst = await onceAnswered(() => windowCall("InstallState"));
      if (inst && inst.running) agent.install = inst;
      const sign = await onceAnswered(() => windowCall("SignInState"));
      if (sign && sign.running) agent.signIn = sign;
    } catch {
      // Nothing to pick up.
    }
    await loadAgents();
    followAgent();
  }

  // ---- Python for the apps ----
  let pythonPolling = false;
  function drawPython(p) {
    const parts = [];
    if (p.running) {
      parts.push(el("p", {}, w("python_setting_up", { pct: Math.round(p.progress || 0) })));
    } else if (!p.path) {
      if (p.error) parts.push(el("p", { className: "python-error" }, w("failed", { error: p.error })));
      if (p.can_set_up) {
        parts.push(el("p", {}, w("python_missing")), button(w("python_set_up"), async () => {
          try {
            await windowCall("SetUpPython");
          } catch (e) {
            // Its answer lost, it may have begun: the follow tells.
            if (!e || !e.lost) return fail(e);
          }
          followPython();
        }, "python-set-up"));
      } else {
        const a = el("a", { href: PYTHON_PAGE, id: "python-download", target: "_blank", rel: "noopener" }, w("python_download"));
        a.onclick = (e) => { e.preventDefault(); windowCall("OpenURL", PYTHON_PAGE).catch(fail); };
        parts.push(el("p", {}, w("python_missing"), " ", a));
      }
    }
    morphChildren(pythonCard, parts);
    pythonCard.hidden = parts.length === 0;
  }

  // Asks about the set-up until it is seen to end. A look with no answer
  // (a remote window's connection dropped) is asked again, and so is one
  // that failed while the set-up ran: the card never stays on a set-up
  // that ended meanwhile.
  async function followPython() {
    if (pythonPolling) return;
    pythonPolling = true;
    let running = false;
    try {
      for (;;) {
        let p;
        try {
          p = (await onceAnswered(() => windowCall("Python"))) || {};
        } catch {
          // Before anything was seen the card stays as it was.
          if (!running) break;
          await new Promise((r) => setTimeout(r, PYTHON_EVERY));
          continue;
        }
        drawPython(p);
        running = !!p.running;
        if (!running) break;
        await new Promise((r) => setTimeout(r, PYTHON_EVERY));
      }
    } finally {
      pythonPolling = false;
    }
  }

  checkUpdate.addEventListener("click", async () => {
    checkNote.textContent = "";
    try {
      const err = await windowCall("CheckUpdate");
      if (err) throw new Error(err);
      await refresh();
      const a = state.status && state.status.update && state.status.update.available;
      checkNote.textContent = a && a.version ? w("update_available", { version: a.version }) : w("update_none");
    } catch (e) {
      checkNote.textContent = w("failed", { error: e.message });
    }
  });
  checkGallery.addEventListener("click", async () => {
    checkNote.textContent = w("gallery_checking");
    try {
      checkNote.textContent = String((await windowCall("SyncApps")) || "");
    } catch (e) {
      checkNote.textContent = w("failed", { error: e.message });
    }
  });

  // ---- Google Drive ----
  function drawDrive(d) {
    driveOn.checked = !!d.on || !!d.signing;
    driveOn.disabled = !d.available && !d.on;
    driveSync.disabled = !d.on;
    driveRemove.disabled = !d.on && !d.at;
    let line;
    if (!d.available && !d.on) line = w("drive_unavailable");
    else if (d.signing) line = w("drive_signing");
    // "at" is milliseconds since the epoch.
    else if (d.on && d.at) line = w("drive_last", { time: new Date(d.at).toLocaleString(), apps: d.apps || 0, added: d.added || 0 });
    else if (d.on) line = w("drive_waiting");
    else line = w("drive_off");
    if (d.on && !d.signing) {
      if (d.big && d.big.length) line += " " + w("drive_big", { names: d.big.join(", ") });
      if (d.left && d.left.length) line += " " + w("drive_left", { names: d.left.join(", ") });
      if (d.err) line += " " + w("failed", { error: d.err });
    }
    driveLine.textContent = line;
  }
  async function loadDrive() {
    try {
      drawDrive((await windowCall("DriveStatus")) || {});
    } catch {
      // The next tick tries again.
    }
  }
  const driveDo = async (fn) => {
    try {
      const err = await windowCall(fn);
      if (err) throw new Error(err);
    } catch (e) {
      fail(e);
    }
    await loadDrive();
  };
  driveOn.addEventListener("change", () => {
    const on = driveOn.checked;
    // The sign-in waits for the browser: show that it does.
    if (on) setTimeout(loadDrive, 300);
    driveDo(on ? "DriveOn" : "DriveOff");
  });
  driveSync.addEventListener("click", () => driveDo("DriveSyncNow"));
  driveRemove.addEventListener("click", async () => {
    if (await ask(w("drive_remove_ask"))) await driveDo("DriveRemove");
  });

  onWindowEvent("status", refresh);
  onWindowEvent("log", (line) => { if (!remoteHost) addLine(line); });

  refresh();
  setInterval(refresh, STATUS_EVERY);
  if (remoteHost) setTimeout(remoteLog, REMOTE_LOG_EVERY);
  else loadLog();
  loadSettings();
  loadWebApp();
  resumeAgent();
  followPython();
  loadDrive();
  setInterval(loadDrive, DRIVE_EVERY);

  mounted = {
    shown(name) {
      state.logShown = name === "log";
      if (state.logShown) {
        state.unseen = 0;
        drawBadge();
      }
      if (name === "computer") loadSettings();
    },
  };
  return mounted;
}

// A view was opened.
export function shownComputer(name) {
  if (mounted) mounted.shown(name);
}

// Scrolls to a card ("agent" or "drive").
export function showCard(which) {
  document.getElementById("computer-" + which)?.scrollIntoView({ block: "start" });
}
