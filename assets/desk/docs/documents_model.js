// The Documents view's pure parts: the tree of sections and owners, the
// narrowing, the row's line, and which listed document a viewer's ask may
// name. No DOM here, so the unit tests run them in Node.

// A delete refused because the document is not there: it is gone already
// (a press before whose answer was lost), so the delete is done.
export function goneAlready(e) {
  return /^no such document\b/.test((e && e.message) || "");
}

export const MAX_ROWS = 300;

export const KIND_ICONS = {
  md: "📝",
  text: "📄",
  csv: "▦",
  html: "🌐",
  ipynb: "📓",
  pdf: "📕",
  image: "🖼",
  office: "📊",
};

export function kindIcon(kind) {
  return KIND_ICONS[kind] || "📄";
}

export function baseName(path) {
  const s = String(path || "");
  return s.slice(Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\")) + 1);
}

// Bytes below 1024, whole KB below 1 MiB, else MB with one decimal.
export function sizeText(size) {
  const n = Number(size) || 0;
  if (n < 1024) return n + " B";
  if (n < 1024 * 1024) return Math.floor(n / 1024) + " KB";
  return (n / (1024 * 1024)).toFixed(1) + " MB";
}

// "3 minutes ago" and the like in the desk's language.
export function agoText(when, now, locale) {
  const seconds = Math.round((Number(when) - now) / 1000);
  const steps = [
    ["second", 60],
    ["minute", 60],
    ["hour", 24],
    ["day", 30],
    ["month", 12],
    ["year", Infinity],
  ];
  let value = seconds;
  for (const [unit, size] of steps) {
    if (Math.abs(value) < size) {
      try {
        return new Intl.RelativeTimeFormat(locale, { numeric: "auto" }).format(value, unit);
      } catch {
        return new Intl.RelativeTimeFormat("en", { numeric: "auto" }).format(value, unit);
      }
    }
    value = Math.round(value / size);
  }
  return "";
}

export function itemKey(d) {
  return [d.src, d.app, d.thread || "", d.path].join("\u0000");
}

export function sameItem(a, b) {
  return Boolean(a && b) && itemKey(a) === itemKey(b);
}

// The search box and the source chip: case-blind on path, owner and title.
export function matches(d, find, src) {
  if (src && d.src !== src) return false;
  const q = String(find || "").trim().toLowerCase();
  if (!q) return true;
  return [d.path, d.name, d.title].some((v) => String(v || "").toLowerCase().includes(q));
}

// The tree over every document. spaces: [{id, name, icon, research, apps:
// [app ids]}]. Nodes: {key, label, icon, docs, children}. Sections that
// would be empty are left out.
export function buildTree(docs, spaces, texts) {
  const byApp = new Map();
  for (const d of docs) {
    if (!byApp.has(d.app)) byApp.set(d.app, []);
    byApp.get(d.app).push(d);
  }
  const inSpace = new Set();
  const research = [];
  const others = [];
  for (const s of spaces || []) {
    const key = "space:" + s.id;
    const children = [];
    const apps = [...new Set(s.apps || [])];
    for (const id of apps) {
      inSpace.add(id);
      const mine = byApp.get(id) || [];
      if (mine.length) children.push(appNode(key + "/" + id, mine));
    }
    children.sort((a, b) => a.label.localeCompare(b.label));
    const own = byApp.get(key) || [];
    if (own.length === 0 && children.length === 0) continue;
    const node = { key, label: s.name || "", icon: s.icon || "", docs: own, children };
    (s.research ? research : others).push(node);
  }
  const loose = [];
  for (const [app, mine] of byApp) {
    if (app.startsWith("space:") || inSpace.has(app)) continue;
    loose.push(appNode("other/" + app, mine));
  }
  loose.sort((a, b) => a.label.localeCompare(b.label));
  const sections = [];
  if (research.length) sections.push({ key: "research", label: texts.research, docs: [], children: research });
  if (others.length) sections.push({ key: "spaces", label: texts.spaces, docs: [], children: others });
  if (loose.length) sections.push({ key: "other", label: texts.other, docs: [], children: loose });
  return sections;
}

function appNode(key, docs) {
  return { key, label: docs[0].name || docs[0].app, icon: docs[0].icon || "", docs, children: [] };
}

// One space's documents: its own, then one node per app of its groups.
export function spaceTree(docs, space) {
  const key = "space:" + space.id;
  const own = docs.filter((d) => d.app === key);
  const children = [];
  for (const id of [...new Set(space.apps || [])]) {
    const mine = docs.filter((d) => d.app === id);
    if (mine.length) children.push(appNode(key + "/" + id, mine));
  }
  const nodes = [];
  if (own.length) nodes.push({ key, label: space.name || "", icon: space.icon || "", docs: own, children: [] });
  return nodes.concat(children);
}

export function countOf(node) {
  return node.docs.length + node.children.reduce((n, c) => n + countOf(c), 0);
}

// The path an ask of the viewer names among the listed documents: the
// relative path with its leading "/" dropped, given back its "/" when the
// shown document's own path is absolute.
export function askedPath(shown, rel) {
  let path = String(rel || "").replace(/^\/+/, "");
  if (!path) return "";
  if (String(shown.path || "").startsWith("/")) path = "/" + path;
  return path;
}

// The listed document of the same source, owner and thread, or null.
export function findListed(docs, shown, rel) {
  const path = askedPath(shown, rel);
  if (!path) return null;
  return docs.find((d) => d.src === shown.src && d.app === shown.app &&
    (d.thread || "") === (shown.thread || "") && d.path === path) || null;
}

// "allow-scripts allow-modals" for text kinds (they may be printed),
// "allow-scripts" for the rest; never same-origin.
export function viewerSandbox(kind) {
  return ["md", "text", "csv"].includes(kind) ? "allow-scripts allow-modals" : "allow-scripts";
}

export function webLink(href) {
  return /^https?:\/\//i.test(String(href || ""));
}
