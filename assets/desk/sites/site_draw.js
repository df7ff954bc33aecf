// A site space's drawing, read from its website each time it opens: the
// pages of the menu in one frame and the other pages in another, a page's
// links to other pages as arrows, and the look and the site's data as cards
// of a third frame. Planned pages are the holders of the menu's frame; one
// opens the site's Build to have it written. The space keeps only where the
// cards stand and the plan: the arrows are left out when it is saved.

import { deskCall } from "../lib/op.js";

// The frames' group ids; planned pages stand in "menu".
export const SITE_FRAMES = ["menu", "other", "site"];
const ARROW = "site:";

const DATA_ICONS = { form: "✉️", file: "🗂️", backend: "🐍", server: "🖥️" };

// The site map of a site space: {id (the space), site, map}, or null for a
// space without a site. A site that cannot be read gives its error.
export async function readSite(space) {
  if (!space || typeof space.site !== "string" || !space.site) return null;
  const got = await deskCall("site", { op: "map", id: space.site });
  return { id: space.id, site: space.site, map: got.map || {} };
}

const list = (v) => (Array.isArray(v) ? v : []);

// The drawing's parts for a site map: the groups and card keys to lay out,
// the cards as the drawing shows them, each card's line, and what to add
// to the laid-out drawing (`dress`) and take off it before it is saved
// (`undress`).
export function siteDrawing(map, t) {
  const pages = list(map.pages).filter((p) => p && typeof p.file === "string");
  const data = list(map.data).filter((d) => d && typeof d.key === "string");
  const look = map.look && typeof map.look === "object" ? map.look : {};
  const cards = new Map();
  const glances = {};
  const page = (p) => {
    const key = "p:" + p.file;
    cards.set(key, { id: key, icon: p.file === "index.html" ? "🏠" : "📄", name: p.title || p.file });
    glances[key] = { text: p.file };
    return key;
  };
  const menu = pages.filter((p) => p.in_menu).map(page);
  const other = pages.filter((p) => !p.in_menu).map(page);
  const lookName = look.name || (Object.keys(look).length ? "site.css" : t("site_map_no_look"));
  cards.set("d:look", { id: "d:look", icon: "🎨", name: lookName });
  glances["d:look"] = { text: t("site_map_look") + (look.brand ? " · " + look.brand : "") };
  const extra = ["d:look", ...data.map((d) => {
    cards.set(d.key, { id: d.key, icon: DATA_ICONS[d.kind] || "🗂️", name: d.name || d.key });
    glances[d.key] = { text: d.where || "" };
    return d.key;
  })];
  const groups = [
    { id: "menu", name: t("site_map_menu"), ids: menu },
    { id: "other", name: t("site_map_other"), ids: other },
    { id: "site", name: t("site_map_look") + " · " + t("site_map_data"), ids: extra },
  ];
  const written = new Set(pages.map((p) => p.file));
  const arrows = [];
  for (const p of pages) {
    for (const to of list(p.links)) {
      if (written.has(to) && to !== p.file) arrows.push({ id: ARROW + p.file + ">" + to, from: "p:" + p.file, to: "p:" + to });
    }
  }
  return {
    groups,
    keys: new Set(cards.keys()),
    cards,
    glances,
    // The arrows join the person's own; a planned page written since
    // stands with the written ones, its holder kept for the plan.
    dress(drawing) {
      drawing.links = [...list(drawing.links).filter((l) => !String(l && l.id).startsWith(ARROW)), ...arrows];
      for (const h of list(drawing.holders)) {
        if (h && typeof h.file === "string" && written.has(h.file.trim())) delete drawing.pos["h:" + h.id];
      }
      return drawing;
    },
    undress(drawing) {
      return { ...drawing, links: list(drawing.links).filter((l) => !String(l && l.id).startsWith(ARROW)) };
    },
  };
}

// The ask that has a planned page written, for the site's Build.
export function plannedAsk(holder, t) {
  const file = String(holder.file || "").trim();
  const name = String(holder.name || file).trim();
  return {
    prompt: t("site_write_page", { file, name }) + [holder.purpose, holder.brief].filter(Boolean).map((x) => "\n\n" + x).join(""),
    line: t("site_write_line", { file }),
  };
}
