// The panel's rules that need no browser: which apps go with a page and in
// what order, which one shows, and which senders the panel listens to.

export const defaultPort = 8898;
export const defaultPanel = { read: true, hidden: [], order: [], theme: "system", size: "normal", pinned: [] };

// The panel's stored settings with every field present and of its type.
export function panelSettings(stored) {
  const s = stored && typeof stored === "object" ? stored : {};
  const list = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
  return {
    read: s.read !== false,
    hidden: list(s.hidden),
    order: list(s.order),
    theme: ["system", "light", "dark"].includes(s.theme) ? s.theme : "system",
    size: ["small", "normal", "large"].includes(s.size) ? s.size : "normal",
    pinned: list(s.pinned),
  };
}

export function isWebPage(url) {
  return /^https?:\/\//i.test(url || "");
}

export function isCatchAll(pattern) {
  return pattern === "*" || pattern === "<all_urls>";
}

// A pattern matches the whole address, "*" standing for any text.
export function siteMatches(pattern, url) {
  if (typeof pattern !== "string" || !pattern || isCatchAll(pattern)) return false;
  const re = pattern
    .split("*")
    .map((part) => part.replace(/[.+?^${}()|[\]\\]/g, "\\$&"))
    .join(".*");
  return new RegExp("^" + re + "$").test(url);
}

function sitesOf(app) {
  return Array.isArray(app.sites) ? app.sites : [];
}

// The first app whose own site pattern matches the address, unless it
// handed its frame over.
export function siteApp(apps, url, handedOver = new Set()) {
  if (!isWebPage(url)) return null;
  return apps.find((a) => !handedOver.has(a.id) && sitesOf(a).some((p) => siteMatches(p, url))) || null;
}

// The apps beside a page, in the panel's order: the page's own app, the
// catch-all apps, the "panel" apps, then apps opened for this page and
// pinned ones. Hidden tabs are left out, but never every one.
export function appsForPage(apps, url, { settings = defaultPanel, handedOver = new Set(), openedForPage = [] } = {}) {
  const s = panelSettings(settings);
  const byID = new Map(apps.map((a) => [a.id, a]));
  const out = [];
  const add = (a) => {
    if (a && !out.includes(a)) out.push(a);
  };
  const hasPanel = (a) => Array.isArray(a.permissions) && a.permissions.includes("panel");
  if (isWebPage(url)) {
    add(siteApp(apps, url, handedOver));
    apps.filter((a) => sitesOf(a).some(isCatchAll)).forEach(add);
    apps.filter(hasPanel).forEach(add);
    openedForPage.forEach((id) => add(byID.get(id)));
  } else {
    apps.filter(hasPanel).forEach(add);
  }
  s.pinned.forEach((id) => add(byID.get(id)));
  let shown = out.filter((a) => !s.hidden.includes(a.id) && !handedOver.has(a.id));
  if (!shown.length && out.length) shown = [out.find((a) => !handedOver.has(a.id)) || out[0]];
  const ranked = s.order.map((id) => shown.find((a) => a.id === id)).filter(Boolean);
  return ranked.concat(shown.filter((a) => !ranked.includes(a)));
}

// The app to show: the page's own app on arriving at its site, else the
// picked one when it is there, else the first.
export function appToShow(list, { siteAppID = null, arrived = false, picked = null } = {}) {
  const has = (id) => id && list.some((a) => a.id === id);
  if (arrived && has(siteAppID)) return siteAppID;
  if (has(picked)) return picked;
  return list.length ? list[0].id : null;
}

// Senders the panel answers: plain http on a loopback name or an app's own
// <name>.localhost, with a port.
export function isAppOrigin(origin) {
  return /^http:\/\/(127\.0\.0\.1|localhost|[a-z0-9][a-z0-9_-]*\.localhost):[0-9]{1,5}$/.test(origin || "");
}

// Where an app is framed for the page at `url`.
export function appAddress(id, port, url, { appOrigins = true, setup = false, fromPage = false } = {}) {
  const host = appOrigins ? id + ".localhost" : "127.0.0.1";
  let a = "http://" + host + ":" + port + "/app/" + encodeURIComponent(id) + "/?ext=1&url=" + encodeURIComponent(url || "");
  if (setup) a += "&setup=1";
  if (fromPage) a += "&from=page";
  return a;
}

// A texts with "{name}" placeholders filled.
export function fill(text, values = {}) {
  return String(text).replace(/\{(\w+)\}/g, (m, k) => (k in values ? String(values[k]) : m));
}

// A full path of this computer as a file address, or null.
export function fileAddress(path) {
  if (typeof path !== "string") return null;
  if (path.startsWith("/")) return "file://" + encodeURI(path).replace(/#/g, "%23").replace(/\?/g, "%3F");
  if (/^[A-Za-z]:[\\/]/.test(path)) {
    return "file:///" + encodeURI(path.replace(/\\/g, "/")).replace(/#/g, "%23").replace(/\?/g, "%3F");
  }
  return null;
}

// Addresses an app may open in a tab: web pages and the code editor's links.
export function openable(url) {
  return typeof url === "string" && (isWebPage(url) || /^vscode:\/\//i.test(url));
}
