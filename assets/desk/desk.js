// The desk: the app list, tiles that open apps, the app view that frames each
// app on its own origin, the views' sections, and the one-time hand-over of
// the old shared storage. Everything runs on the page's one thread.

import { applyTexts, chooseLang, htmlLang, lang, setLang, t } from "./lib/i18n.js";
import { installAppAsks } from "./apps/app_asks.js";
import { installNoStorage } from "./apps/app_storage.js";
import { installBuildPanel } from "./apps/build.js";
import { installOwnAI } from "./agents/own_ai.js";
import { installPhoneApps } from "./phone/phone_apps.js";
import { installAppShare } from "./apps/app_share.js";
import { init as initPhoneInput } from "./lib/phoneinput.js";
import { installAgentsView } from "./agents/agents_view.js";
import { installAgentPane } from "./talk/agent_pane.js";
import { spaceName } from "./talk/research_model.js";
import { installDocuments } from "./docs/documents.js";
import { installPlanBanner } from "./machines/plan_banner.js";
import { installMachines } from "./machines/machines.js";
import { mountComputer, shownComputer } from "./machines/computer.js";
import { installSpaceView } from "./spaces/space_view.js";
import { installSpaceBuild } from "./spaces/space_build.js";
import { installSiteNew } from "./sites/site_new.js";
import { installDiscuss } from "./talk/discuss.js";
import { installFilesSwitch } from "./spaces/space_files.js";
import { installFolderGit } from "./spaces/folder_git.js";
import { installSpaceWork } from "./spaces/space_work.js";
import { installSpaceMenu } from "./spaces/space_menu.js";
import { installWatchNotes } from "./talk/watch_notes.js";
import { notesPane } from "./lib/notes_pane.js";
import { installAppLink } from "./apps/app_link.js";
import { installSpacePacks } from "./spaces/space_packs.js";
import { installTeams, installTeamShare } from "./teams/teams.js";
import { installTeamShelves } from "./teams/team_shelves.js";
import { installBackup } from "./repair/backup.js";
import { installCodeMapSwitch } from "./code/code_map_view.js";
import { installCodePanel } from "./code/code_panel.js";
import { installCodeView } from "./code/code_view.js";
import { installComponents } from "./code/components.js";
import { spaceComponentSource } from "./spaces/comp_cards.js";
import { postJSON } from "./lib/op.js";
import { askWords } from "./lib/desk_dialog.js";
import { installAppTrouble, installFix } from "./repair/fix.js";
import { installPublicPage } from "./sites/public_page.js";
import { installDeskViews } from "./apps/desk_views.js";
import { installResearch } from "./talk/research.js";
import { installServices } from "./services/services_view.js";
import {
  FRAME_SANDBOX,
  MAX_LOADED_FRAMES,
  appFrameURL,
  appMessage,
  appOrigin,
  frameGreeting,
  framePermissions,
  allowedDevices,
  framesToSleep,
  servedByProgram,
  unlistedTabs,
  validAppID,
} from "./lib/frames.js";
import { store, stored } from "./lib/storage.js";
import { installPressGuard } from "./lib/press.js";

// Before any handler of the page: every press and request goes through it.
installPressGuard(window);

const $ = (sel, root = document) => root.querySelector(sel);

const query = new URLSearchParams(location.search);
const served = servedByProgram(location);
const port = location.port;
// Inside the program's window the framing page adds shell=1.
const inShell = query.get("shell") === "1";

const VIEWS = [
  "apps", "all", "gallery", "teams", "documents", "services", "public", "research",
  "components", "repair", "phone", "computer", "log", "agent", "ai", "notes",
];

// What a link from elsewhere asked the Documents view to show: {space, want}.
let docsAsked = null;

// How often the shown desk reads its apps again.
const APPS_READ_EVERY_MS = 5000;

const state = {
  apps: [],
  byID: new Map(),
  listed: false,
  // Open apps in tab order: {id, frame (an iframe or null while asleep), shownAt}.
  tabs: [],
  current: null,
  view: "apps",
  shownCount: 0,
  // Apps that sent a notification while not on screen.
  notified: new Set(),
};

// Handlers for app-to-desk messages, by kind: fn(id, data, frame).
export const appMessageHandlers = new Map();

// ---------- storage ----------


// ---------- language ----------

function startLanguage() {
  const browser = (navigator.languages && navigator.languages[0]) || navigator.language;
  const { lang, remember } = chooseLang({ query: query.get("lang"), stored: stored("desk:lang"), browser });
  if (remember) store("desk:lang", remember);
  setLang(lang);
  document.documentElement.lang = htmlLang(lang);
  applyTexts(document.body);
}

// ---------- the storage hand-over ----------

// Every item of the page's local storage, as the hand-over sends it.
function storageItems(storage) {
  const items = {};
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null) items[key] = storage.getItem(key);
  }
  return items;
}

// Apps once shared this origin's storage; the program keeps a copy that each
// app copies from on its first open on its own origin. Sent once; a failure
// is tried again at the next start.
async function handOver() {
  if (!served || stored("desk:handed")) return;
  try {
    const r = await fetch("/api/legacy_storage", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ items: storageItems(localStorage) }),
    });
    if (!r.ok) return;
    const answer = await r.json();
    if (answer && answer.ok) store("desk:handed", String(Date.now()));
  } catch {
    // Offline or no storage: next time.
  }
}

// ---------- the app list ----------

async function loadApps() {
  if (!served) {
    showListNote(t("apps_not_served"), "note");
    return;
  }
  if (!state.listed) showListNote(t("apps_loading"), "loading");
  try {
    const r = await fetch("/api/plugins", { cache: "no-store" });
    if (!r.ok) throw new Error((await r.text()).trim() || "HTTP " + r.status);
    const answer = await r.json();
    setApps(Array.isArray(answer.plugins) ? answer.plugins : []);
    if (appShare) appShare.refreshUnread();
  } catch (e) {
    if (!state.listed) showListNote(t("apps_error", { error: e.message }), "error");
  }
}

function setApps(apps) {
  // A reading that changes nothing draws nothing: the tiles under the
  // pointer stay as they are.
  const listing = JSON.stringify(apps);
  if (state.listed && listing === state.listing) return;
  // Kept once it is drawn whole: a drawing that failed is tried again at
  // the next reading, not passed over as already shown.
  state.listing = "";
  state.apps = apps.filter((a) => a && validAppID(a.id));
  state.byID = new Map(state.apps.map((a) => [a.id, a]));
  state.listed = true;
  for (const id of unlistedTabs(state.tabs, [...state.byID.keys()])) closeTab(id);
  refitFrames();
  renderTiles();
  renderTabs();
  // A link to an app (#app/<id>) opened before the list was known.
  route();
  state.listing = listing;
}

function showListNote(text, kind) {
  const note = $("#apps-note");
  note.textContent = text;
  note.dataset.kind = kind;
  note.hidden = false;
  $("#tiles").replaceChildren();
}

function renderTiles() {
  const tiles = $("#tiles");
  const note = $("#apps-note");
  if (state.apps.length === 0) {
    note.hidden = true;
    tiles.replaceChildren(emptyState());
    return;
  }
  note.hidden = true;
  tiles.replaceChildren(
    ...state.apps.map((app) => {
      const tile = document.createElement("a");
      tile.className = "tile";
      tile.href = "#app/" + app.id;
      tile.dataset.app = app.id;
      if (state.notified.has(app.id)) tile.classList.add("notified");
      const icon = document.createElement("span");
      icon.className = "tile-icon";
      icon.textContent = app.icon || "🧩";
      const name = document.createElement("span");
      name.className = "tile-name";
      name.textContent = app.name || app.id;
      name.title = app.name || app.id;
      tile.append(icon, name);
      if (app.description) {
        const about = document.createElement("span");
        about.className = "tile-about";
        about.textContent = app.description;
        tile.append(about);
        tile.title = app.description;
      }
      return tile;
    }),
  );
  if (appShare) appShare.tiles(tiles);
}

function emptyState() {
  const box = document.createElement("div");
  box.className = "empty";
  const mark = document.createElement("img");
  mark.src = "logo.svg";
  mark.alt = "";
  const line = document.createElement("p");
  line.className = "empty-title";
  line.textContent = t("apps_empty");
  const hint = document.createElement("p");
  hint.textContent = t("apps_empty_hint");
  box.append(mark, line, hint);
  return box;
}

// ---------- tabs and frames ----------

function tabOf(id) {
  return state.tabs.find((tab) => tab.id === id);
}

function renderTabs() {
  const bar = $("#tabs");
  bar.replaceChildren(
    ...state.tabs.map((tab) => {
      const app = state.byID.get(tab.id) || { id: tab.id };
      const name = app.name || app.id;
      const el = document.createElement("div");
      el.className = "tab";
      el.dataset.app = tab.id;
      if (!tab.frame) el.classList.add("asleep");
      if (state.notified.has(tab.id)) el.classList.add("notified");
      const showing = state.view === "app" && state.current === tab.id;
      const open = document.createElement("a");
      open.className = "tab-open";
      open.href = "#app/" + tab.id;
      open.setAttribute("role", "tab");
      open.setAttribute("aria-selected", String(showing));
      if (!tab.frame) open.title = t("tab_asleep", { name });
      const icon = document.createElement("span");
      icon.className = "tab-icon";
      icon.textContent = app.icon || "🧩";
      const label = document.createElement("span");
      label.className = "tab-name";
      label.textContent = name;
      open.append(icon, label);
      const close = document.createElement("button");
      close.type = "button";
      close.className = "tab-close";
      close.textContent = "×";
      close.setAttribute("aria-label", t("tab_close", { name }));
      close.title = t("tab_close", { name });
      close.addEventListener("click", (e) => {
        e.preventDefault();
        closeTab(tab.id);
      });
      el.append(open, close);
      return el;
    }),
  );
  renderAppBar();
  const shown = bar.querySelector('[aria-selected="true"]');
  if (shown) shown.closest(".tab").scrollIntoView({ block: "nearest", inline: "nearest" });
}

function renderAppBar() {
  const bar = $("#appbar");
  const app = state.view === "app" && state.current ? state.byID.get(state.current) : null;
  bar.hidden = !app;
  if (appShare) appShare.appShown(app);
  if (teamShare) teamShare.appShown(app);
  if (appTrouble) appTrouble.shown(app);
  if (noStorage) noStorage.shown(app);
  if (buildPanel) buildPanel.shown(app ? app.id : "");
  if (!app) return;
  $("#appbar-icon").textContent = app.icon || "🧩";
  $("#appbar-name").textContent = app.name || app.id;
}

function makeFrame(app) {
  const frame = document.createElement("iframe");
  frame.className = "app-frame";
  frame.dataset.app = app.id;
  frame.title = app.name || app.id;
  frame.setAttribute("sandbox", FRAME_SANDBOX);
  frame.setAttribute("allow", framePermissions(app.permissions));
  frame.src = appFrameURL(app.id, port, deskTheme.effective());
  let loads = 0;
  frame.addEventListener("load", () => {
    frame.dataset.loaded = "1";
    greet(frame);
    // A frame that loads again keeps the policy it was made with, and the
    // browser may keep what it granted the frame: when the app may have a
    // device, the list is read again, and its frame made again if the
    // device was taken away.
    if (++loads > 1 && allowedDevices(frame.getAttribute("allow")).length > 0) loadApps();
  });
  return frame;
}

// A frame keeps the permissions policy it was made with, and the browser
// may keep what it granted the frame through a reload: a frame whose app's
// devices changed is made again, so that a device taken away is gone at
// once. Other frames stay as they are, their apps not reloaded.
function refitFrames() {
  let changed = false;
  for (const tab of state.tabs) {
    const app = state.byID.get(tab.id);
    if (!tab.frame || !app || tab.frame.getAttribute("allow") === framePermissions(app.permissions)) continue;
    const fresh = makeFrame(app);
    fresh.classList.toggle("shown", tab.frame.classList.contains("shown"));
    tab.frame.replaceWith(fresh);
    tab.frame = fresh;
    changed = true;
  }
  if (changed) reportFrames();
}

// The window's toolkit does not say which frame asks for a device: the
// window learns from here which app frames may ask for which, and grants a
// device only while each of them still has it.
function reportFrames() {
  if (!inShell || window.parent === window) return;
  const frames = state.tabs
    .filter((tab) => tab.frame)
    .map((tab) => ({ app: tab.id, devices: allowedDevices(tab.frame.getAttribute("allow")) }));
  window.parent.postMessage({ ns: "desk-shell", type: "frames", frames }, "*");
}

function greet(frame) {
  if (!frame.contentWindow) return;
  frame.contentWindow.postMessage(frameGreeting(inShell, deskTheme.effective()), appOrigin(frame.dataset.app, port));
}

function greetAll() {
  for (const tab of state.tabs) if (tab.frame) greet(tab.frame);
}

function openApp(id) {
  const app = state.byID.get(id);
  if (!app) {
    toast(t("app_missing"));
    go("#apps");
    return;
  }
  let tab = tabOf(id);
  if (!tab) {
    tab = { id, frame: null, shownAt: 0 };
    state.tabs.push(tab);
  }
  const loaded = state.tabs.map((x) => ({ id: x.id, loaded: Boolean(x.frame), shownAt: x.shownAt }));
  for (const sleepy of framesToSleep(loaded, id, MAX_LOADED_FRAMES)) sleep(sleepy);
  if (!tab.frame) {
    tab.frame = makeFrame(app);
    reportFrames();
    $("#frames").append(tab.frame);
  }
  tab.shownAt = ++state.shownCount;
  state.current = id;
  if (state.notified.delete(id)) renderTiles();
  for (const other of state.tabs) {
    if (other.frame) other.frame.classList.toggle("shown", other.id === id);
  }
  showView("app");
}

function sleep(id) {
  const tab = tabOf(id);
  if (!tab || !tab.frame) return;
  tab.frame.remove();
  tab.frame = null;
  reportFrames();
}

function closeTab(id) {
  const showing = state.view === "app" && state.current === id;
  sleep(id);
  state.tabs = state.tabs.filter((tab) => tab.id !== id);
  if (state.current === id) state.current = null;
  renderTabs();
  if (showing) {
    // The tab shown most recently before this one takes its place.
    const next = [...state.tabs].sort((a, b) => b.shownAt - a.shownAt)[0];
    go(next ? "#app/" + next.id : "#apps");
  }
}

function reloadCurrent() {
  const tab = state.current && tabOf(state.current);
  const app = tab && state.byID.get(tab.id);
  if (!app) return;
  sleep(tab.id);
  openApp(tab.id);
}

// ---------- messages from apps ----------

function onMessage(e) {
  for (const tab of state.tabs) {
    if (!tab.frame || e.source !== tab.frame.contentWindow) continue;
    const msg = appMessage(e.origin, e.data, tab.id, port);
    if (!msg) return;
    const handle = appMessageHandlers.get(msg.kind);
    if (handle) handle(tab.id, msg.data, tab.frame);
    return;
  }
}

// ---------- views ----------

function showView(view) {
  const opening = view === "documents" && state.view !== "documents";
  // The space on screen as the Documents view opens, when one was.
  const onScreen = state.view === "space" && spaceView ? spaceView.current() : null;
  state.view = view;
  if (opening && documents) openDocuments(docsAsked || { space: onScreen && onScreen.id });
  docsAsked = null;
  for (const section of document.querySelectorAll("main > .view")) {
    section.hidden = section.dataset.view !== view;
  }
  for (const link of document.querySelectorAll(".rail a")) {
    if (link.dataset.view === view) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
  renderTabs();
  if (view !== "space" && filesSwitch) filesSwitch.hidden();
  if (view !== "space" && codeSwitch) codeSwitch.hidden();
  shownComputer(view);
  if (view === "ai" && ownAI) ownAI.shown();
  if (view === "notes") tessaryNotes().show("tessary");
  // The discussion belongs to an app or a space: it does not cover other views.
  if (discussPanel && view !== "app" && view !== "space") discussPanel.close();
  if (view === "ai" && agentsView) agentsView.shown();
  if (view !== "agent" && agentPane) agentPane.hidden();
  if (view !== "space" && spaceAgent) spaceAgent.hidden();
  if (teamsView) {
    if (view === "teams") teamsView.shown();
    else teamsView.hidden();
  }
  if (view === "components" && componentsPage) componentsPage.shown(componentsPath);
  if (view === "public" && publicPage) publicPage.paint();
  if (deskViews) deskViews.shown(view);
  if (view !== "research" && research) research.hidden();
  if (services) services.shown(view);
  if (teamShelves) {
    if (view === "apps") teamShelves.shown();
    else teamShelves.hidden();
  }
}

function go(hash) {
  if (location.hash === hash) route();
  else location.hash = hash;
}

function route() {
  let hash = "";
  try {
    hash = decodeURIComponent(location.hash.slice(1));
  } catch {
    // A broken address shows the apps.
  }
  if (hash.startsWith("build=")) {
    if (!state.listed) return;
    if (buildFromHash(hash)) return;
  }
  // A component's own page, at "components/<library>/<component>".
  componentsPath = hash.startsWith("components/") ? hash.slice("components/".length) : "";
  if (componentsPath) {
    showView("components");
    return;
  }
  if (hash === "space" || hash.startsWith("space/")) {
    showView("space");
    const routed = location.hash;
    spaceView.open(hash.slice("space/".length)).then(() => {
      const space = spaceView.current();
      // A space that opens on its research page, unless its drawing was asked for.
      if (space && space.view === "research" && drawingAsked !== space.id && location.hash === routed && state.view === "space") {
        go("#research/" + space.id);
        return;
      }
      drawingAsked = "";
      codeSwitch.shown(space);
      filesSwitch.shown(space);
      if (space && spaceCodeAsked === space.id) {
        spaceCodeAsked = "";
        // The space's Code panel, else its code map.
        const button = document.querySelector("#space-codepanel-button") || document.querySelector("#space-code-button");
        if (button && button.getAttribute("aria-pressed") !== "true") button.click();
      }
    });
    return;
  }
  if (hash === "research" || hash.startsWith("research/")) {
    showView("research");
    if (research) research.open(hash.slice("research/".length));
    return;
  }
  // The computer's Agent, or a space's at "agent/<space id>".
  if (hash === "agent" || hash.startsWith("agent/")) {
    showView("agent");
    const key = hash.slice("agent/".length) || "_all";
    agentPane.open(key, spaceView ? { name: spaceView.nameOf(key) } : null);
    return;
  }
  // Fix Tessary, from its own view or with ✦ from another at "repair/<page>".
  if (hash === "repair" || hash.startsWith("repair/")) {
    showView("repair");
    if (fixPage) fixPage.open(hash.slice("repair/".length) || "fix");
    return;
  }
  if (hash.startsWith("app/")) {
    const id = hash.slice(4);
    // Wait for the list: the app may well be on it.
    if (!state.listed) return;
    openApp(id);
    return;
  }
  // The Services page answers to both of its names.
  if (hash === "servers") hash = "services";
  showView(VIEWS.includes(hash) ? hash : "apps");
}

// ---------- toasts ----------

export function toast(text) {
  const box = document.createElement("div");
  box.className = "toast";
  box.textContent = String(text).slice(0, 200);
  $("#toasts").append(box);
  setTimeout(() => box.remove(), 5000);
}

// A yes-or-no question in the shared dialog; resolves true for yes. One
// question at a time: one asked while another is shown (an app's, while the
// person answers the desk's) waits for that one's answer, so each answer is
// the one given to its own words.
let asking = Promise.resolve();
export function ask(text) {
  const asked = asking.then(() => new Promise((resolve) => {
    const dialog = $("#ask");
    $("#ask-text").textContent = text;
    // Buttons of its own: the second click of a double click on the last
    // question's answer is no press of this one's.
    for (const b of dialog.querySelectorAll("menu button")) b.replaceWith(b.cloneNode(true));
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "yes"), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
  }));
  asking = asked;
  return asked;
}

// ---------- asks and tells of the apps ----------

function markApp(id) {
  state.notified.add(id);
  renderTiles();
  renderTabs();
}

// The build panel; an app's own ask for a change opens it prefilled, for the
// person to look over and send.
let buildPanel = null;
let buildView = (id, prompt) => {
  const app = state.byID.get(id);
  buildPanel.open(id, prompt, t("build_line", { name: (app && app.name) || id }));
};

// The code view: the Code tab of an app's panel and the components' dialog.
let codeView = null;
let componentsPage = null;
let componentsPath = "";
let folderGit = null;
// The Public address page, on the program's own desk only.
let publicPage = null;
// All apps, the Gallery and the log, on the program's own desk only.
let deskViews = null;
const buildsAway = new Map();

// Whether a build changes the app: one started here, or one running away
// from this page (asked for in the background, answered at the next look).
function building(id) {
  if (buildPanel && buildPanel.runningFor(id)) return true;
  postJSON("/api/apps/build_state", { id })
    .then(({ answer }) => buildsAway.set(id, Boolean(answer && answer.running === true)))
    .catch(() => {});
  return Boolean(buildsAway.get(id));
}

// ---------- discussions ----------

let discussPanel = null;

function discussion() {
  if (!discussPanel) {
    discussPanel = installDiscuss({
      t,
      toast,
      ask,
      prompt: askWords,
      theme: () => deskTheme.effective(),
      locale: () => htmlLang(lang()),
      frameOf: (id) => {
        const tab = state.view === "app" && state.current === id ? tabOf(id) : null;
        return tab && tab.frame ? tab.frame : null;
      },
      origin: (id) => appOrigin(id, port),
      handlers: appMessageHandlers,
      onApp: buildPanel ? buildPanel.onApp : null,
      onAppChats: buildPanel ? buildPanel.onAppChats : null,
      research: research
        ? { projects: research.projects, nameOf: research.nameOf, kept: research.changed, open: (id) => go("#research/" + id) }
        : null,
    });
  }
  return discussPanel;
}

function discussName(key) {
  if (key.startsWith("space:")) {
    const space = spaceView && spaceView.current();
    if (space && "space:" + space.id === key && space.name) return space.name;
    return research ? research.nameOf(key.slice(6)) : key.slice(6);
  }
  const app = state.byID.get(key);
  return (app && app.name) || key;
}

function openDiscussion(key, thread = "", words = "") {
  discussion().open(key, discussName(key), thread, words);
}

function wireCodeView() {
  codeView = installCodeView({
    toDiscuss: (id, text) => openDiscussion(id, "", text),
    t,
    toast,
    ask,
    theme: () => deskTheme.effective(),
    onTheme: (fn) => themeListeners.push(fn),
    handlers: appMessageHandlers,
    frameOf: (id) => {
      const tab = state.view === "app" && state.current === id ? tabOf(id) : null;
      return tab && tab.frame ? tab.frame : null;
    },
    origin: (id) => appOrigin(id, port),
    reloadApp: (id) => {
      const tab = tabOf(id);
      if (!tab || !tab.frame) return;
      if (state.view === "app" && state.current === id) {
        tab.frame.dataset.loaded = "";
        tab.frame.src = appFrameURL(id, port, deskTheme.effective());
      } else {
        sleep(id);
      }
    },
    building,
    toBuild: (id, text, atTop) => buildPanel.toBox(id, text, atTop),
    madeHere: (id) => {
      const app = state.byID.get(id);
      return Boolean(app && app.source === "desk");
    },
  });
  componentsPage = installComponents({
    t,
    toast,
    ask,
    go,
    apps: () => state.apps,
    code: codeView,
    section: $('main > .view[data-view="components"]'),
    folderGit: { open: (target) => folderGit && folderGit.open(target) },
    spaces: spaceChoices,
    openSpaceCode,
  });
}

function wireBuildPanel() {
  initPhoneInput({ toast, enabled: served });
  wireCodeView();
  buildPanel = installBuildPanel({
    code: codeView,
    t,
    lang,
    toast,
    appByID: (id) => state.byID.get(id),
    appIDs: () => [...state.byID.keys()],
    reload: loadApps,
    open: (id) => go("#app/" + id),
    // A frame already open shows the app as it was: load it afresh.
    reopen: (id) => {
      if (tabOf(id)) sleep(id);
    },
    current: () => (state.view === "app" ? state.current : null),
    // The apps open beside the chat: the one on screen.
    frames: () => {
      const shown = new Map();
      const tab = state.view === "app" && state.current ? tabOf(state.current) : null;
      if (tab && tab.frame) shown.set(tab.id, { frame: tab.frame, app: state.byID.get(tab.id), loaded: tab.frame.dataset.loaded === "1" });
      return shown;
    },
    origin: (id) => appOrigin(id, port),
    theme: () => deskTheme.effective(),
    handlers: appMessageHandlers,
  });
  $("#new-app").addEventListener("click", () => buildPanel.open(""));
  $("#appbar-build").addEventListener("click", () => buildPanel.open(state.current || ""));
  $("#appbar-code").addEventListener("click", () => state.current && buildPanel.open(state.current, "", "", null, "code"));
  $("#appbar-discuss").addEventListener("click", () => state.current && openDiscussion(state.current));
}

// The build button on an app's page leads here as #build=<id>.
function buildFromHash(hash) {
  const id = hash.slice("build=".length);
  if (id && !validAppID(id)) return false;
  if (id && state.byID.has(id)) go("#app/" + id);
  else go("#apps");
  buildPanel.open(id && state.byID.has(id) ? id : "");
  return true;
}

export function setBuildView(fn) {
  buildView = fn;
}

function wireAppAsks() {
  installAppAsks({
    handlers: appMessageHandlers,
    t,
    lang,
    toast,
    ask,
    appByID: (id) => state.byID.get(id),
    installedIDs: () => [...state.byID.keys()],
    current: () => (state.view === "app" ? state.current : null),
    open: (id) => go("#app/" + id),
    markApp,
    reload: loadApps,
    startBuild: (id, prompt) => buildView(id, prompt),
    inShell,
    port,
  });
}

// ---------- documents ----------

let documents = null;
const themeListeners = [];

function wireDocuments() {
  documents = installDocuments({
    t,
    locale: () => htmlLang(lang()),
    toast,
    ask,
    theme: () => deskTheme.effective(),
    onTheme: (fn) => themeListeners.push(fn),
    openApp: (id) => go("#app/" + id),
    openDiscussion: (key, thread) => openDiscussion(key, thread),
    spaces: () => docSpaces,
  });
}

// ---------- spaces ----------

// Settings → Notes: Tessary's own notes, made when first shown.
let notesShown = null;
function tessaryNotes() {
  if (!notesShown) {
    notesShown = notesPane({ t, toast, label: t("notes_view_h") });
    $("#view-notes").append(notesShown.el);
  }
  return notesShown;
}

let spaceView = null;
let filesSwitch = null;

// The stored spaces from the desk preferences; none when they cannot be read.
async function storedSpaces() {
  try {
    const { answer } = await postJSON("/api/apps/prefs", {});
    const value = answer && answer.ok && answer.prefs ? answer.prefs["desk:spaces"] : null;
    const list = value && Array.isArray(value.spaces) ? value.spaces : [];
    return list.filter((x) => x && typeof x.id === "string");
  } catch {
    return [];
  }
}

// The spaces a workspace can move into: {id, name, icon}.
async function spaceChoices() {
  return (await storedSpaces()).filter((x) => !x.archived).map((x) => ({
    id: x.id,
    icon: x.icon || "",
    name: typeof x.name === "string" && x.name ? x.name : (x.name && x.name.en) || x.id,
  }));
}

// The spaces with the apps of their groups, as the Documents view groups
// its documents; read each time the view opens.
let docSpaces = [];
// A link from elsewhere (a research project's report): the Documents view
// on that document, scoped to its space and widened when it is not there.
function openDocument(space, want) {
  docsAsked = { space, want };
  if (state.view === "documents") {
    openDocuments(docsAsked);
    docsAsked = null;
  }
  go("#documents");
}
async function openDocuments({ space = null, want = null } = {}) {
  docSpaces = (await storedSpaces()).map((x) => ({
    id: x.id,
    name: spaceName(x, x.id === "mine" ? t("space_home") : x.id),
    icon: x.icon || "",
    research: x.research === true,
    apps: (Array.isArray(x.groups) ? x.groups : []).flatMap((g) => (g && Array.isArray(g.ids) ? g.ids.map(String) : [])),
  }));
  if (state.view !== "documents") return;
  documents.open({ space: (space && docSpaces.find((x) => x.id === space)) || null, want });
}

// A space's drawing, then its Code panel once the space shows.
let spaceCodeAsked = "";
function openSpaceCode(id) {
  spaceCodeAsked = id;
  go("#space/" + id);
}
let codeSwitch = null;
let spacePacks = null;
let spaceBuild = null;
let codePanel = null;
let spaceMenu = null;

function wireSpaceView() {
  spaceView = installSpaceView({
    t,
    toast,
    apps: () => state.apps,
    go,
    shown: (space) => {
      $("#space-research-button").hidden = !(space && space.research === true);
      if (spaceMenu) spaceMenu.shown(space);
      if (discussPanel && space) discussPanel.follow("space:" + space.id, discussName("space:" + space.id));
      if (spacePacks) spacePacks.shown(space);
      if (spaceBuild) spaceBuild.shown(space);
      if (codePanel) codePanel.shown(space);
      if (services) services.spaceShown(space);
      if (spaceWork) spaceWork.shown();
    },
    // What runs, on the app cards (the live cards of the drawing).
    live: () => (services ? services.live : null),
    // A planned app of the drawing: a new app that takes its card.
    build: (ask) => buildPanel.open("", ask.prompt, ask.line, { holder: ask.holder, name: ask.name }),
    components: spaceComponentSource({ open: (lib, comp, how) => componentsPage && componentsPage.open(lib, comp, how) }),
    // A site's planned page: the site's own Build writes it.
    buildPage: (id, prompt, line) => buildPanel.open(id, prompt, line),
  });
  spaceMenu = installSpaceMenu({
    t,
    toast,
    ask,
    go,
    space: () => spaceView.current(),
    open: (id) => spaceView.open(id),
    apps: () => state.apps,
    reloadApps: () => loadApps(),
  });
  spaceBuild = installSpaceBuild({
    t,
    toast,
    section: $("#view-space"),
    space: () => spaceView.current(),
    // The shown space's name, as the phone's list of boxes shows it.
    spaceName: () => spaceName(spaceView.current(), ""),
    reload: (id) => spaceView.open(id),
    codeMap: (id, show) => codeSwitch && codeSwitch.reload(id, show),
    // The site is read again with the space.
    site: () => {
      const space = spaceView.current();
      if (space) spaceView.open(space.id);
    },
  });
  codePanel = installCodePanel({
    t,
    toast,
    ask,
    section: $("#view-space"),
    space: () => spaceView.current(),
    spaceName: (id) => spaceView.nameOf(id) || id,
  });
  $("#space-discuss-button").addEventListener("click", () => {
    const space = spaceView.current();
    if (space) openDiscussion("space:" + space.id);
  });
  folderGit = installFolderGit({ t, toast, go, space: () => spaceView.current(), reload: (id) => spaceView.open(id) });
  installSiteNew({ t, toast, go, section: $("#view-space") });
  // The space's own Agent, on its Agent tab.
  spaceAgent = installAgentPane({ t, root: $("#space-agent") });
  spaceWork = installSpaceWork({
    t,
    toast,
    ask,
    agent: spaceAgent,
    theme: () => deskTheme.effective(),
    space: () => spaceView.current(),
    apps: () => state.apps,
    taskCounts: (space, open) => spaceView.showTasks(space, open),
    askAI: (text) => spaceBuild.ask(text),
    buildHolder: (space, holder, name, about) =>
      buildPanel.open("", about ? name + ": " + about : name, "", { holder: space + "/" + holder, name }),
  });
  filesSwitch = installFilesSwitch({ toast, ask, section: $("#view-space"), space: () => spaceView.current() });
  codeSwitch = installCodeMapSwitch({
    t, toast, ask, go,
    section: $("#view-space"),
    space: () => spaceView.current(),
    closeOthers: () => filesSwitch && filesSwitch.hidden(),
    codeAsk: (space, words) => codePanel.ask(space, words),
  });
  // The Files tab and the code map take the drawing's place one at a time.
  $("#space-files-button").addEventListener("click", () => codeSwitch.hidden(), { capture: true });
  const views = $("#space-views");
  views.addEventListener("change", () => {
    if (views.value === "files") {
      if (services) services.hidden();
      codeSwitch.hidden();
      filesSwitch.pick();
    }
    if (views.value === "code") {
      if (services) services.hidden();
      filesSwitch.hidden();
      codeSwitch.pick();
    }
    if (views.value === "services" && services) services.pick();
    views.value = "";
  });
  spacePacks = installSpacePacks({
    t, lang, toast, ask, go,
    apps: () => state.apps,
    reload: loadApps,
    open: (id) => spaceView.open(id),
    current: () => (state.view === "space" ? spaceView.current() : null),
  });
}

// ---------- research ----------

let research = null;
// The space whose drawing the research page asked for: it opens there once.
let drawingAsked = "";

// An instrument of a finding's evidence: the app, at a page and "#" state
// of its own when the evidence names them.
function openInstrument(id, page, hash) {
  if (!state.byID.has(id)) {
    toast(t("app_missing"));
    return;
  }
  openApp(id);
  const tab = tabOf(id);
  if (tab && tab.frame && (page || hash)) {
    const url = new URL(appFrameURL(id, port, deskTheme.effective()));
    url.pathname += page;
    url.hash = hash;
    tab.frame.dataset.loaded = "";
    tab.frame.src = url.href;
  }
  if (location.hash !== "#app/" + id) location.hash = "#app/" + id;
}

function wireResearch() {
  research = installResearch({
    t,
    toast,
    ask,
    go,
    locale: () => htmlLang(lang()),
    section: $('main > .view[data-view="research"]'),
    openDiscussion: (key, thread) => openDiscussion(key, thread),
    openApp: openInstrument,
    openDocument: (space, want) => openDocument(space, want),
    showDrawing: (id) => {
      drawingAsked = id;
      go("#space/" + id);
    },
  });
  $("#space-research-button").addEventListener("click", () => {
    const space = spaceView.current();
    if (space) go("#research/" + space.id);
  });
}

// ---------- AI settings ----------

let ownAI = null;
let agentsView = null;
let agentPane = null;
let spaceAgent = null;
let spaceWork = null;
let teamsView = null;
let teamShelves = null;
let teamShare = null;
let appShare = null;
let fixPage = null;
let appTrouble = null;
// The line above an app that the browser keeps from its storage.
let noStorage = null;
// The Services page, a space's Services view and the drawing's live cards.
let services = null;

function wireServices() {
  services = installServices({
    t,
    toast,
    ask,
    go,
    locale: () => htmlLang(lang()),
    served,
    view: () => state.view,
    apps: () => state.apps,
    loadApps,
    spaceView,
    toBuild: (id, text) => buildPanel.toBox(id, text),
    openSend: (id) => appShare && appShare.openSend(id),
    closeOthers: () => {
      if (filesSwitch) filesSwitch.hidden();
      if (codeSwitch) codeSwitch.hidden();
    },
  });
}

// ---------- start ----------

function start() {
  startLanguage();
  deskTheme.mountButton();
  applyTexts($(".navbar"));
  wireDocuments();
  deskTheme.onChange((theme, how) => {
    greetAll();
    for (const fn of themeListeners) fn(theme);
    // The program's window keeps the look for its own page too.
    if (how === "chosen" && inShell && window.parent !== window) {
      window.parent.postMessage({ ns: "desk-shell", type: "look", theme }, "*");
    }
  });
  wireAppAsks();
  wireBuildPanel();
  wireSpaceView();
  wireResearch();
  wireServices();
  if (served) {
    installWatchNotes({
      t,
      shownThread: () => (discussPanel ? discussPanel.shownThread() : null),
      openThread: (key, thread) => openDiscussion(key, thread),
    });
  }
  ownAI = installOwnAI({ t, toast });
  agentsView = installAgentsView({ t });
  agentPane = installAgentPane({ t, root: $("#view-agent"), heading: $("#view-agent > .agent-head") });
  if (served) installPlanBanner({ t });
  if (served) installMachines(document.querySelector('main > .view[data-view="computer"]'), lang());
  if (served) {
    publicPage = installPublicPage({ host: $('main > .view[data-view="public"]'), t, ask, toast });
  } else {
    for (const a of document.querySelectorAll('.rail a[data-view="public"]')) a.hidden = true;
  }
  const framed = (inShell && window.parent !== window) || Boolean(query.get("remote"));
  if (framed) mountComputer({ lang: lang(), ask, message: toast });
  if (served) {
    deskViews = installDeskViews({ t, toast, apps: () => state.apps, reload: loadApps, logFromWindow: framed });
  }
  teamsView = installTeams({ t, ask, toast });
  if (served) teamShelves = installTeamShelves({ t, ask, toast });
  if (served) teamShare = installTeamShare({ t, ask, toast });
  installPhoneApps({ t, toast, ask, served, reload: loadApps, open: (id) => go("#app/" + id) });
  if (served) {
    appShare = installAppShare({
      t, toast, ask,
      locale: () => htmlLang(lang()),
      appByID: (id) => state.byID.get(id),
      unreadChanged: () => {
        renderTiles();
        renderAppBar();
      },
    });
  }
  window.addEventListener("message", onMessage);
  window.addEventListener("hashchange", route);
  $("#appbar-reload").addEventListener("click", reloadCurrent);
  if (served) {
    installBackup({
      t, ask,
      locale: () => htmlLang(lang()),
      installedIDs: () => [...state.byID.keys()],
      restored: () => {
        loadApps();
        if (state.view === "space") spaceView.open(spaceView.current()?.id);
      },
    });
  }
  if (served) {
    const build = (id, prompt) => buildPanel.open(id, prompt);
    fixPage = installFix({
      t, go, build,
      root: $('main > .view[data-view="repair"]'),
      reload: loadApps,
      appOwn: (id) => state.byID.get(id)?.source === "desk",
    });
    appTrouble = installAppTrouble({ t, line: $("#app-trouble"), build });
  }
  noStorage = installNoStorage({ t, line: $("#app-nostore"), handlers: appMessageHandlers, url: (id) => appOrigin(id, port) + "/app/" + id + "/", inShell });
  installAppLink({ t, toast, app: () => (state.view === "app" && state.current ? state.byID.get(state.current) : null), reload: loadApps, go });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && served) loadApps();
  });
  // An app folder added or removed outside the desk shows while it is open.
  if (served) {
    setInterval(() => {
      if (document.visibilityState === "visible") loadApps();
    }, APPS_READ_EVERY_MS);
  }
  route();
  reportFrames();
  const handed = handOver();
  handed.finally(loadApps).then(() => {
    if (served) spacePacks.keepInStep();
  });
}

start();
