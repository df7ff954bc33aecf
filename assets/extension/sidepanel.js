// The side panel: the person's apps for the page in front, each framed from
// the desk, and what only the browser can do for them (read the page, keep
// it, fetch its pictures, type into it, open links and files).
import {
  appAddress, appToShow, appsForPage, defaultPanel, defaultPort, fileAddress, isAppOrigin, isWebPage,
  openable, panelSettings, siteApp,
} from "./logic.js";
import { t, translate } from "./i18n.js";

const kAppsFor = 60000;
const kPictureLimit = 10 * 1024 * 1024;
const kMHTMLLimit = 14000000;
const kFileLimit = 45000000;
const allSites = { origins: ["<all_urls>"] };
const $ = (id) => document.getElementById(id);

const state = {
  port: defaultPort,       // the stored desk port
  deskPort: defaultPort,   // the port that last answered
  settings: panelSettings(defaultPanel),
  apps: null,              // {at, list, extDir, version, appOrigins}
  frames: new Map(),       // app id -> frame record
  showing: null,
  picked: null,
  handedOver: new Map(),   // sender app id -> the app its frame went to
  opened: { url: "", ids: [] },
  pending: new Map(),      // app id -> {setup, fromPage} for its next frame address
  tab: null,
  arrivalKey: null,
  arrivalApp: null,        // the site app shown on arriving at its site
  list: [],
  generation: 0,           // a changed port starts everything over
};

// ---- the desk ---------------------------------------------------------------

async function askDesk(port) {
  try {
    const r = await fetch("http://127.0.0.1:" + port + "/api/plugins", { signal: AbortSignal.timeout(2500), cache: "no-store" });
    if (!r.ok) return null;
    const v = await r.json();
    return v && v.hub === true ? v : null;
  } catch (e) {
    return null;
  }
}

let waking = null;
// Asks Chrome to start the program through its native host; one wake at a
// time, shared by the refreshes that come meanwhile.
function wake() {
  if (!waking) {
    waking = new Promise((resolve) => {
      let port;
      try {
        port = chrome.runtime.connectNative("com.vellumark.hub");
      } catch (e) {
        resolve(null);
        return;
      }
      let timer = null;
      const done = (reply) => {
        clearTimeout(timer);
        try {
          port.disconnect();
        } catch (e) {}
        resolve(reply);
      };
      timer = setTimeout(() => done(null), 30000);
      port.onMessage.addListener((m) => done(m));
      port.onDisconnect.addListener(() => {
        void chrome.runtime.lastError;
        done(null);
      });
      port.postMessage({ cmd: "wake" });
    }).finally(() => (waking = null));
  }
  return waking;
}

async function loadApps(force = false) {
  if (!force && state.apps && Date.now() - state.apps.at < kAppsFor) return state.apps;
  let port = state.port;
  let v = await askDesk(port);
  if (!v) {
    showNote(t("waking", { port }));
    const reply = await wake();
    if (reply && reply.ok === true) {
      port = reply.port || port;
      v = await askDesk(port);
    }
  }
  if (!v) {
    state.apps = null;
    return null;
  }
  state.deskPort = port;
  state.apps = {
    at: Date.now(),
    list: (Array.isArray(v.plugins) ? v.plugins : []).filter((p) => p && typeof p.id === "string"),
    extDir: v.extension_dir || "",
    version: v.version || "",
    appOrigins: v.app_origins === true,
  };
  return state.apps;
}

// ---- the tab in front -------------------------------------------------------

async function frontTab() {
  const own = chrome.runtime.getURL("");
  const [tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
  if (tab && !(tab.url || "").startsWith(own)) return tab;
  // The panel opened as a page of its own: the tab last in front elsewhere.
  const others = (await chrome.tabs.query({ active: true })).filter((x) => !(x.url || "").startsWith(own));
  others.sort((a, b) => (b.lastAccessed || 0) - (a.lastAccessed || 0));
  return others[0] || null;
}

function accessError(e) {
  return /cannot access|permission|cannot be scripted|must request/i.test(String(e && e.message));
}

// Runs one of the page functions inside the tab.
async function inTab(name, args = []) {
  const tab = state.tab;
  if (!tab) throw new Error("no tab in front");
  try {
    await chrome.scripting.executeScript({ target: { tabId: tab.id }, files: ["page.js"] });
    const [r] = await chrome.scripting.executeScript({
      target: { tabId: tab.id },
      func: (n, a) => globalThis.tessaryPage[n](...a),
      args: [name, args],
    });
    if (r && r.error) throw new Error(r.error.message || String(r.error));
    return r ? r.result : undefined;
  } catch (e) {
    if (accessError(e)) {
      $("accessBar").hidden = false;
      throw new Error(t("cannotRead"));
    }
    throw new Error("the page did not answer: " + (e && e.message));
  }
}

// ---- notes, strip and settings ---------------------------------------------

function showNote(html) {
  const note = $("note");
  note.innerHTML = html;
  note.hidden = false;
  const options = note.querySelector("a.options");
  if (options) options.addEventListener("click", (e) => {
    e.preventDefault();
    chrome.runtime.openOptionsPage();
  });
}

function hideNote() {
  $("note").hidden = true;
}

function escapeHTML(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

function renderStrip() {
  const tabs = $("tabs");
  tabs.replaceChildren();
  for (const a of state.list) {
    const b = document.createElement("button");
    b.setAttribute("role", "tab");
    b.dataset.app = a.id;
    b.textContent = ((a.icon || "") + " " + (a.name || a.id)).trim();
    b.setAttribute("aria-selected", String(a.id === state.showing));
    b.addEventListener("click", () => pick(a.id));
    tabs.appendChild(b);
  }
  const f = state.frames.get(state.showing);
  $("menu").hidden = !(f && f.menu);
}

function applyLook() {
  const s = state.settings;
  document.documentElement.className = s.theme + " " + s.size;
}

async function saveSettings(change) {
  const next = panelSettings({ ...state.settings, ...change });
  state.settings = next;
  await chrome.storage.sync.set({ panel: next });
}

async function renderSettings() {
  const s = state.settings;
  $("read").checked = s.read;
  $("theme").value = s.theme;
  $("size").value = s.size;
  $("port").value = state.port;
  const all = await chrome.permissions.contains(allSites);
  $("allSitesState").textContent = t(all ? "allSitesGiven" : "allSitesNotGiven");
  $("allSites").textContent = t(all ? "takeBack" : "allowAll");
  const apps = state.apps ? state.apps.list : [];
  $("programState").textContent = state.apps ? t("connected", { version: state.apps.version }) : t("notAnswering", { port: state.port });
  $("openDesk").href = "http://127.0.0.1:" + state.deskPort + "/desk/";
  // The tabs: every app of the page or added, in the person's order.
  const tabList = $("tabList");
  tabList.replaceChildren();
  const listed = appsForPage(apps, state.tab ? state.tab.url : "", {
    settings: { ...s, hidden: [] },
    handedOver: new Set(state.handedOver.keys()),
    openedForPage: state.opened.url === (state.tab && state.tab.url) ? state.opened.ids : [],
  });
  listed.forEach((a, i) => {
    const li = document.createElement("li");
    const show = document.createElement("input");
    show.type = "checkbox";
    show.checked = !s.hidden.includes(a.id);
    show.title = t("show");
    show.addEventListener("change", () =>
      saveSettings({ hidden: show.checked ? s.hidden.filter((x) => x !== a.id) : [...s.hidden, a.id] }));
    const name = document.createElement("span");
    name.textContent = ((a.icon || "") + " " + (a.name || a.id)).trim();
    li.append(show, name);
    const move = (by) => {
      const ids = listed.map((x) => x.id);
      const j = i + by;
      if (j < 0 || j >= ids.length) return;
      [ids[i], ids[j]] = [ids[j], ids[i]];
      saveSettings({ order: ids });
    };
    for (const [label, by, text] of [["moveLeft", -1, "◀"], ["moveRight", 1, "▶"]]) {
      const b = document.createElement("button");
      b.textContent = text;
      b.title = t(label);
      b.disabled = (by < 0 && i === 0) || (by > 0 && i === listed.length - 1);
      b.addEventListener("click", () => move(by));
      li.appendChild(b);
    }
    if (s.pinned.includes(a.id)) {
      const rm = document.createElement("button");
      rm.textContent = t("remove");
      rm.addEventListener("click", () => saveSettings({ pinned: s.pinned.filter((x) => x !== a.id) }));
      li.appendChild(rm);
    }
    tabList.appendChild(li);
  });
  const add = $("addApp");
  add.replaceChildren();
  for (const a of apps) {
    if (listed.includes(a)) continue;
    const o = document.createElement("option");
    o.value = a.id;
    o.textContent = a.name || a.id;
    add.appendChild(o);
  }
  $("addTab").disabled = !add.options.length;
}

// ---- frames -----------------------------------------------------------------

function send(frame, message) {
  const w = frame.el.contentWindow;
  if (w && frame.origin) w.postMessage(message, frame.origin);
}

function look() {
  const s = state.settings;
  return { desk: "look", theme: s.theme, size: s.size, read: s.read };
}

function address(id) {
  const p = state.pending.get(id) || {};
  state.pending.delete(id);
  return appAddress(id, state.deskPort, state.tab ? state.tab.url : "", {
    appOrigins: state.apps ? state.apps.appOrigins : true,
    setup: p.setup,
    fromPage: p.fromPage,
  });
}

function makeFrame(id) {
  const el = document.createElement("iframe");
  el.allow = "clipboard-write";
  const frame = { el, app: id, follows: false, menu: false, reload: false, origin: "", pageURL: state.tab ? state.tab.url : "" };
  el.addEventListener("load", () => {
    send(frame, { desk: "panel", tabs: true, capture: true, files: true, filecap: true, read: state.settings.read });
    send(frame, look());
  });
  load(frame, address(id));
  $("stage").appendChild(el);
  state.frames.set(id, frame);
  return frame;
}

function load(frame, src) {
  frame.origin = new URL(src).origin;
  frame.el.src = src;
}

function tabMessage(moved, shown) {
  const m = { desk: "tab", url: state.tab ? state.tab.url : "", title: state.tab ? state.tab.title : "", shown };
  if (moved) m.moved = true;
  return m;
}

function show(id) {
  hideNote();
  const url = state.tab ? state.tab.url : "";
  let frame = state.frames.get(id);
  if (!frame) {
    frame = makeFrame(id);
  } else {
    const moved = frame.pageURL !== url;
    if (state.pending.has(id) || frame.reload || (moved && !frame.follows)) {
      frame.reload = false;
      load(frame, address(id));
    } else if (frame.follows && (moved || state.showing !== id)) {
      send(frame, tabMessage(moved, true));
    }
  }
  frame.pageURL = url;
  for (const [other, f] of state.frames) f.el.hidden = other !== id;
  state.showing = id;
  renderStrip();
}

function pick(id) {
  state.picked = id;
  state.arrivalApp = null;
  chrome.storage.session.set({ deskTab: id }).catch(() => {});
  show(id);
}

// ---- refresh ----------------------------------------------------------------

let refreshing = null;
let again = false;

function refresh() {
  if (refreshing) {
    again = true;
    return refreshing;
  }
  refreshing = doRefresh()
    .catch((e) => console.warn("panel refresh:", e))
    .finally(() => {
      refreshing = null;
      if (again) {
        again = false;
        refresh();
      }
    });
  return refreshing;
}

async function doRefresh() {
  const generation = state.generation;
  const tab = await frontTab();
  if (tab && !isWebPage(tab.url) && state.showing) return;
  const apps = await loadApps();
  if (generation !== state.generation) return;
  if (!apps) {
    for (const f of state.frames.values()) f.el.hidden = true;
    state.showing = null;
    state.list = [];
    renderStrip();
    showNote(escapeHTML(t("notRunning", { port: state.port })) + ' <a class="options" href="#">' + escapeHTML(t("openOptions")) + "</a>");
    renderSettings();
    return;
  }
  const url = tab ? tab.url : "";
  if (!state.tab || state.tab.url !== url) $("accessBar").hidden = true;
  state.tab = tab;
  const handed = new Set(state.handedOver.keys());
  state.list = appsForPage(apps.list, url, {
    settings: state.settings,
    handedOver: handed,
    openedForPage: state.opened.url === url ? state.opened.ids : [],
  });
  renderSettings();
  if (!state.list.length) {
    for (const f of state.frames.values()) f.el.hidden = true;
    state.showing = null;
    renderStrip();
    showNote(escapeHTML(t(isWebPage(url) ? "noApp" : "besidePages")));
    return;
  }
  const site = siteApp(apps.list, url, handed);
  const key = site ? site.id + " " + new URL(url).host : null;
  // The site's own app shows on arrival and stays while the person browses
  // that site, until they pick another tab.
  if (key === null) state.arrivalApp = null;
  else if (key !== state.arrivalKey) state.arrivalApp = site.id;
  state.arrivalKey = key;
  const id = appToShow(state.list, { siteAppID: state.arrivalApp, arrived: !!state.arrivalApp, picked: state.picked });
  for (const [other, f] of state.frames) {
    if (other === id || f.pageURL === url) continue;
    if (f.follows) {
      send(f, tabMessage(true, false));
      f.pageURL = url;
    } else {
      f.reload = true;
    }
  }
  show(id);
}

// Everything starts over on another port.
function startOver() {
  state.generation++;
  for (const f of state.frames.values()) f.el.remove();
  state.frames.clear();
  state.apps = null;
  state.showing = null;
  state.handedOver.clear();
  state.pending.clear();
  state.arrivalKey = null;
  state.arrivalApp = null;
  refresh();
}

// ---- messages from the apps ------------------------------------------------

function frameOf(source) {
  for (const [id, f] of state.frames) if (f.el.contentWindow === source) return [id, f];
  return [null, null];
}

function readGuard() {
  if (!state.settings.read) throw new Error(t("readOff"));
}

async function bytesOf(blob) {
  const buf = new Uint8Array(await blob.arrayBuffer());
  let s = "";
  for (let i = 0; i < buf.length; i += 0x8000) s += String.fromCharCode.apply(null, buf.subarray(i, i + 0x8000));
  return btoa(s);
}

async function panelFetch(url, limit) {
  const r = await fetch(url, { credentials: "include" });
  if (!r.ok) throw new Error("HTTP " + r.status + " for " + url);
  const blob = await r.blob();
  return { blob, tooBig: blob.size > limit, type: (r.headers.get("content-type") || "").split(";")[0].trim().toLowerCase(), disposition: r.headers.get("content-disposition") || "" };
}

async function capture(format) {
  readGuard();
  const tab = state.tab;
  if (!tab) throw new Error("no tab in front");
  if (format === "file") {
    try {
      return await inTab("captureFile");
    } catch (e) {
      if (e.message === t("cannotRead") && !(await chrome.permissions.contains(allSites))) throw e;
      const got = await panelFetch(tab.url, kFileLimit);
      if (got.tooBig) return { tooBig: true, url: tab.url, title: tab.title };
      if (got.type === "text/html") return { html: true };
      const name = decodeURIComponent(new URL(tab.url).pathname.split("/").filter(Boolean).pop() || "");
      return { b64: await bytesOf(got.blob), type: got.type, disposition: got.disposition, url: tab.url, title: tab.title, name };
    }
  }
  if (format === "mhtml") {
    const blob = await chrome.pageCapture.saveAsMHTML({ tabId: tab.id });
    if (!blob) throw new Error(t("cannotRead"));
    if (blob.size > kMHTMLLimit) throw new Error("the page's MHTML file is larger than 14,000,000 bytes — keep it as HTML or a file instead");
    return { b64: await bytesOf(blob), url: tab.url, title: tab.title };
  }
  const r = await inTab("captureHTML", [new Date().toISOString()]);
  if (r.error) throw new Error(r.error);
  return r;
}

async function picture(src) {
  readGuard();
  const r = await inTab("fetchPicture", [src]);
  if (r.refused) throw new Error("only a picture that the page shows can be fetched — pick one from its pictures");
  let got = r;
  if (r.failed) {
    const p = await panelFetch(src, kPictureLimit);
    got = p.tooBig ? { tooBig: true } : { b64: await bytesOf(p.blob), type: p.type, bytes: p.blob.size };
  }
  if (got.tooBig) throw new Error("the picture is larger than 10 MiB");
  return got;
}

async function openFile(path, where) {
  const address = fileAddress(path);
  if (!address) throw new Error("give the file's full path (beginning with / or a drive letter)");
  if (!(await chrome.extension.isAllowedFileSchemeAccess())) {
    $("fileBar").hidden = false;
    throw new Error("file-access");
  }
  if (where === "current" && state.tab) await chrome.tabs.update(state.tab.id, { url: address });
  else await chrome.tabs.create({ url: address });
}

function handOver(sender, frame, to) {
  if (!to || to === sender) return;
  const old = state.frames.get(to);
  if (old && old !== frame) old.el.remove();
  state.frames.delete(sender);
  frame.app = to;
  state.frames.set(to, frame);
  state.handedOver.set(sender, to);
  // The frame shows on as the other app's, also beside a page not its own.
  const url = state.tab ? state.tab.url : "";
  if (state.opened.url !== url) state.opened = { url, ids: [] };
  if (!state.opened.ids.includes(to)) state.opened.ids.push(to);
  if (state.picked === sender || state.showing === sender) state.picked = to;
  refresh();
}

function switchTo(sender, m) {
  const to = typeof m.app === "string" ? m.app : "";
  if (m.setup) state.handedOver.delete(to);
  if (m.back) state.handedOver.set(sender, to);
  const apps = state.apps ? state.apps.list : [];
  if (!apps.some((a) => a.id === to)) return;
  if (m.page) {
    const url = state.tab ? state.tab.url : "";
    if (state.opened.url !== url) state.opened = { url, ids: [] };
    if (!state.opened.ids.includes(to)) state.opened.ids.push(to);
  }
  if (m.page || m.setup) state.pending.set(to, { setup: !!m.setup, fromPage: !!m.page });
  state.picked = to;
  state.arrivalApp = null;
  chrome.storage.session.set({ deskTab: to }).catch(() => {});
  const handed = new Set(state.handedOver.keys());
  state.list = appsForPage(apps, state.tab ? state.tab.url : "", {
    settings: state.settings,
    handedOver: handed,
    openedForPage: state.opened.url === (state.tab && state.tab.url) ? state.opened.ids : [],
  });
  if (!state.list.some((a) => a.id === to)) state.list.push(apps.find((a) => a.id === to));
  show(to);
}

async function answer(sender, frame, m) {
  const type = m.desk;
  try {
    switch (type) {
      case "page":
        readGuard();
        return { desk: "page", ...(await inTab("readPage")) };
      case "selection":
        readGuard();
        return { desk: "selection", ...(await inTab("readSelection")) };
      case "capture":
        return { desk: "capture", format: m.format, ok: true, ...(await capture(m.format)) };
      case "pictures":
        readGuard();
        return { desk: "pictures", list: await inTab("listPictures") };
      case "picture":
        return { desk: "picture", src: m.src, ...(await picture(m.src)) };
      case "insert": {
        const r = await inTab("insert", [String(m.text ?? "")]);
        return { desk: "insert", ...r };
      }
      case "open-file":
        await openFile(m.path, m.where);
        return { desk: "open-file", ok: true };
      case "open":
        if (!openable(m.url)) return null;
        if (m.where === "current" && isWebPage(m.url) && state.tab) await chrome.tabs.update(state.tab.id, { url: m.url });
        else await chrome.tabs.create({ url: m.url });
        return null;
      case "follow":
        frame.follows = true;
        if (m.menu) frame.menu = true;
        if (typeof m.app === "string") handOver(sender, frame, m.app);
        renderStrip();
        return null;
      case "switch":
        switchTo(sender, m);
        return null;
      case "apps":
        return { desk: "apps", list: (state.apps ? state.apps.list : []).map((a) => ({ id: a.id, name: a.name, icon: a.icon })) };
      case "allow-all": {
        const all = await chrome.permissions.request(allSites).catch(() => false);
        if (all) $("accessBar").hidden = true;
        return { desk: "permission", all: !!all };
      }
      case "permission?":
        return { desk: "permission", all: await chrome.permissions.contains(allSites) };
      default:
        return null;
    }
  } catch (e) {
    const msg = String((e && e.message) || e);
    if (type === "capture") return { desk: "capture", format: m.format, ok: false, error: msg };
    if (type === "picture") return { desk: "picture", src: m.src, error: msg };
    if (type === "insert" || type === "open-file") return { desk: type, ok: false, error: msg };
    return { desk: type, error: msg };
  }
}

window.addEventListener("message", async (e) => {
  const m = e.data;
  if (!m || typeof m !== "object" || typeof m.desk !== "string") return;
  const [sender, frame] = frameOf(e.source);
  if (!frame || !isAppOrigin(e.origin)) return;
  frame.origin = e.origin;
  const reply = await answer(sender, frame, m);
  if (reply) send(frame, reply);
});

// ---- start ------------------------------------------------------------------

function wire() {
  $("gear").addEventListener("click", () => {
    $("settings").hidden = !$("settings").hidden;
    if (!$("settings").hidden) renderSettings();
  });
  $("menu").addEventListener("click", () => {
    const f = state.frames.get(state.showing);
    if (f) send(f, { desk: "menu" });
  });
  $("read").addEventListener("change", () => saveSettings({ read: $("read").checked }));
  $("theme").addEventListener("change", () => saveSettings({ theme: $("theme").value }));
  $("size").addEventListener("change", () => saveSettings({ size: $("size").value }));
  $("port").addEventListener("change", () => {
    const port = Number($("port").value);
    if (Number.isInteger(port) && port > 0 && port < 65536) chrome.storage.sync.set({ hubPort: port });
  });
  $("addTab").addEventListener("click", () => {
    const id = $("addApp").value;
    if (id && !state.settings.pinned.includes(id)) saveSettings({ pinned: [...state.settings.pinned, id] });
  });
  $("openDesk").addEventListener("click", (e) => {
    e.preventDefault();
    chrome.tabs.create({ url: $("openDesk").href });
  });
  const askAll = async () => {
    if (await chrome.permissions.contains(allSites)) await chrome.permissions.remove(allSites);
    else if (await chrome.permissions.request(allSites).catch(() => false)) {
      $("accessBar").hidden = true;
      for (const f of state.frames.values()) send(f, { desk: "permission", all: true });
    }
    renderSettings();
  };
  $("allSites").addEventListener("click", askAll);
  $("allowAll").addEventListener("click", askAll);
  $("fileAccess").addEventListener("click", () =>
    chrome.tabs.create({ url: "chrome://extensions/?id=" + chrome.runtime.id }));

  chrome.storage.onChanged.addListener((changes, area) => {
    if (area !== "sync") return;
    if (changes.panel) {
      state.settings = panelSettings(changes.panel.newValue);
      applyLook();
      for (const f of state.frames.values()) send(f, look());
      refresh();
    }
    if (changes.hubPort) {
      state.port = Number(changes.hubPort.newValue) || defaultPort;
      state.deskPort = state.port;
      startOver();
    }
  });
  chrome.tabs.onActivated.addListener(() => refresh());
  chrome.tabs.onUpdated.addListener((id, info) => {
    if ((info.url || info.status === "complete") && (!state.tab || state.tab.id === id || info.url)) refresh();
  });
  chrome.windows.onFocusChanged.addListener(() => refresh());
}

async function start() {
  translate();
  for (const el of document.querySelectorAll("[data-i18n-title]")) el.title = t(el.dataset.i18nTitle);
  const stored = await chrome.storage.sync.get({ hubPort: defaultPort, panel: defaultPanel });
  state.port = Number(stored.hubPort) || defaultPort;
  state.deskPort = state.port;
  state.settings = panelSettings(stored.panel);
  const session = await chrome.storage.session.get({ deskTab: null }).catch(() => ({}));
  state.picked = session.deskTab || null;
  applyLook();
  wire();
  refresh();
}

start();
