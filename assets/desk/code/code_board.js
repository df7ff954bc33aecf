// A space's code map drawn as a board: frames of cards (the apps, the
// programs, components, libraries, script folders and research lanes, and
// the placeholders), one section per repository when there are several, and
// curved arrows over them. It calls no route: it draws what it is given and
// tells its caller what the person opened.
import { el, morphChildren } from "../lib/dom.js";

const SVG = "http://www.w3.org/2000/svg";
const CHIPS_MAX = 8;
const LIGHT_MS = 2600;
const BEND_MIN = 30;

const PART_FRAMES = [
  ["cb_programs", (p) => !p.comp && p.kind === "program" && !p.live],
  ["cb_live", (p) => !p.comp && p.kind === "program" && p.live],
  ["cb_components", (p) => !!p.comp],
  ["cb_libraries", (p) => !p.comp && p.kind === "library"],
  ["cb_headers", (p) => !p.comp && p.kind === "headers"],
  ["cb_pylibs", (p) => !p.comp && p.kind === "pylib"],
  ["cb_tools", (p) => !p.comp && p.kind === "tools"],
  ["cb_research", (p) => !p.comp && p.kind === "lane"],
];

const DOCS = [".md", ".html", ".ipynb", ".txt"];

const extOf = (f) => {
  const name = String(f || "").split("/").pop();
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot).toLowerCase();
};

// The part's icon.
export function codeIcon(part) {
  if (!part) return "📁";
  if (part.comp && part.kind !== "unit") return "📦";
  if (part.live && (part.kind === "program" || part.kind === "tools")) return "⚡";
  if (part.kind === "unit") {
    const ext = extOf((part.files || [])[0]);
    if (DOCS.includes(ext)) return "📝";
    if (ext === ".sh" || ext === ".bash") return "⌘";
    return "◇";
  }
  if (part.kind === "folder" && part.group) return "🗂";
  const by = { program: "▶", library: "📚", headers: "📄", pylib: "🐍", tools: "🧰", lane: "🔬", component: "📦", later: "…" };
  return by[part.kind] || "📁";
}

// One repository's CI and pull-request state as a chip; null for none.
export function ciChip(ci, t) {
  if (!ci) return null;
  const chip = el("span", { className: "cb-ci" });
  if (ci.default_protected) chip.append(el("span", { className: "cb-lock", title: t("cb_protected") }, "🔒"));
  let word = "";
  if (ci.checks === "passing") word = "CI ✓";
  else if (ci.checks === "failing") word = "CI ✗" + ((ci.failed || []).length ? " " + ci.failed.slice(0, 2).join(", ") : "");
  else if (ci.checks === "running") word = "CI running…";
  if (word) {
    const a = el(ci.url ? "a" : "span", { className: "cb-checks cb-" + ci.checks }, word);
    if (ci.url) {
      a.href = ci.url;
      a.target = "_blank";
      a.rel = "noopener";
    }
    if (ci.older) a.title = t("cb_older");
    chip.append(a);
  }
  if (ci.pr && ci.pr.number) {
    const a = el("a", { className: "cb-pr", href: ci.pr.url || "#", target: "_blank", rel: "noopener" }, "#" + ci.pr.number);
    if (ci.pr.title) a.title = ci.pr.title;
    chip.append(a);
  }
  if (ci.need) chip.append(el("span", { className: "cb-need" }, t("cb_need", { tool: ci.need })));
  return chip.childNodes.length ? chip : null;
}

function menuFits(part) {
  if (["pylib", "tools", "lane", "library", "headers"].includes(part.kind) && !part.comp) return true;
  return !!(part.comp && part.comp.marked);
}

// options: {t, onOpen(id), onOpenApp(id), onOpenComp(lib, cid), onMenu?(part, anchor), allApps}.
// Drawn into `element` in place of the board it holds: the cards that
// stand stay the nodes they were, so a press held on one through a newer
// reading is still a click. Handlers are set as properties for that: a
// kept card takes the new one's.
export function renderCodeBoard(element, map, options) {
  const { t } = options;
  let root = el("div", { className: "cb", dataset: { key: "board" } });
  let layer = document.createElementNS(SVG, "svg");
  layer.setAttribute("class", "cb-arrows");
  layer.setAttribute("aria-hidden", "true");
  layer.dataset.key = "arrows";
  const cards = new Map(); // id → card element
  const appCards = new Map();
  const repoHeads = new Map();
  const modules = Array.isArray(map.modules) ? map.modules : [];
  const later = Array.isArray(map.later) ? map.later : [];
  const repos = Array.isArray(map.repos) ? map.repos : [];
  const ciOf = (repo) => (Array.isArray(map.ci) ? map.ci.find((c) => (c.repo || "") === (repo || "")) : null);
  let lightTimer = 0;

  function open(part) {
    if (part.comp && part.comp.lib && part.comp.cid && options.onOpenComp) options.onOpenComp(part.comp.lib, part.comp.cid);
    else options.onOpen(part.id);
  }

  function menuButton(part) {
    if (!options.onMenu) return null;
    return el("button", { type: "button", className: "cb-menu", title: t("cb_menu_title"), onclick: (e) => {
      e.stopPropagation();
      options.onMenu(part, e.currentTarget);
    } }, "⋯");
  }

  function card(part) {
    const c = el("div", { className: "cb-card", tabIndex: 0, dataset: { id: part.id, key: "part:" + part.id } });
    const head = el("div", { className: "cb-head" }, el("span", { className: "cb-icon" }, codeIcon(part)),
      el("span", { className: "cb-name" }, part.name || part.id));
    if (menuFits(part)) {
      const m = menuButton(part);
      if (m) head.append(m);
    }
    c.append(head);
    const facts = [];
    const comp = part.comp;
    if (comp) {
      if (comp.version) facts.push("v" + comp.version);
      if (comp.tests) facts.push(comp.tests.passed ? "✓" : "✗");
      if (comp.behind) facts.push(t("cb_behind", { n: comp.behind }));
    }
    if (!(comp && comp.outside)) facts.push(t("cb_files", { n: part.count || 0 }));
    c.append(el("div", { className: "cb-facts" }, facts.join(" · ")));
    if (comp) {
      let where = "";
      if (comp.outside) where = t("cb_outside", { lib: comp.lib_name || comp.lib || "" });
      else if (comp.lib || comp.lib_name) where = t("cb_in_lib", { lib: comp.lib_name || comp.lib });
      else if (comp.marked) where = t("cb_marked");
      if (where) c.append(el("div", { className: "cb-where" }, where));
    }
    const flags = [];
    if (part.changed) flags.push(t("cb_changed", { n: part.changed }));
    if (part.live) flags.push("⚠ " + t("cb_live_flag"));
    if (flags.length) c.append(el("div", { className: "cb-flags" }, flags.join(" ")));
    if (part.note) c.append(el("div", { className: "cb-note" }, part.note));
    const kids = Array.isArray(part.children) ? part.children : [];
    let chips = kids.filter((k) => k.kind === "folder");
    if (["pylib", "tools", "lane"].includes(part.kind) && chips.length < CHIPS_MAX) chips = kids;
    if (chips.length) {
      const row = el("div", { className: "cb-chips" });
      for (const k of chips.slice(0, CHIPS_MAX)) {
        const chip = el("button", { type: "button", className: "cb-chip" + (k.changed ? " cb-chip-changed" : ""),
          title: k.note || t("cb_chip_title", { name: k.name, n: k.count || 0 }), dataset: { id: k.id, key: k.id }, onclick: (e) => {
            e.stopPropagation();
            options.onOpen(k.id);
          } }, k.name);
        row.append(chip);
      }
      if (chips.length > CHIPS_MAX) row.append(el("span", { className: "cb-more" }, t("cb_more", { n: chips.length - CHIPS_MAX })));
      c.append(row);
    }
    c.onclick = () => open(part);
    c.onkeydown = (e) => {
      if (e.key === "Enter" && e.target === e.currentTarget) open(part);
    };
    c.onmouseenter = () => lightArrows(part.id, true);
    c.onmouseleave = () => lightArrows(part.id, false);
    cards.set(part.id, c);
    return c;
  }

  function appCard(app) {
    const n = (app.uses || []).length + (app.comps || []).length;
    const c = el("div", { className: "cb-card cb-app", tabIndex: 0, dataset: { app: app.id, key: "app:" + app.id } },
      el("div", { className: "cb-head" }, el("span", { className: "cb-icon" + (app.icon ? "" : " cb-square") }, app.icon || ""),
        el("span", { className: "cb-name" }, app.name || app.id)),
      el("div", { className: "cb-facts" }, n ? t("cb_app_works", { n }) : t("cb_app_none")));
    c.onclick = () => options.onOpenApp(app.id);
    c.onkeydown = (e) => {
      if (e.key === "Enter") options.onOpenApp(app.id);
    };
    c.onmouseenter = () => lightArrows("app:" + app.id, true);
    c.onmouseleave = () => lightArrows("app:" + app.id, false);
    appCards.set(app.id, c);
    return c;
  }

  function frame(titleKey, list, make = card) {
    if (!list.length) return null;
    return el("section", { className: "cb-frame", dataset: { frame: titleKey, key: "frame:" + titleKey } },
      el("h3", { className: "cb-title" }, t(titleKey)), el("div", { className: "cb-cards" }, ...list.map(make)));
  }

  function placeholderCard(p) {
    const c = el("div", { className: "cb-card cb-later", title: p.id, dataset: { id: p.id, key: "later:" + p.id } },
      el("div", { className: "cb-head" }, el("span", { className: "cb-icon" }, codeIcon(p)), el("span", { className: "cb-name" }, p.name || p.id)));
    const m = menuButton(p);
    if (m) c.firstChild.append(m);
    c.append(el("div", { className: "cb-facts" }, (p.note ? p.note + " · " : "") + t("cb_files", { n: p.count || 0 })));
    return c;
  }

  function restFrame(list) {
    if (!list.length) return null;
    return el("section", { className: "cb-frame cb-rest", dataset: { frame: "cb_rest", key: "frame:cb_rest" } },
      el("h3", { className: "cb-title" }, t("cb_rest")), el("p", { className: "cb-rest-line" }, t("cb_rest_line")),
      el("div", { className: "cb-cards" }, ...list.map(placeholderCard)));
  }

  function partFrames(parts) {
    return PART_FRAMES.map(([key, test]) => frame(key, parts.filter(test))).filter(Boolean);
  }

  // ----- the layout -----
  const apps = (Array.isArray(map.apps) ? map.apps : []).filter((a) => options.allApps || (a.uses || []).length || (a.comps || []).length);
  const blocks = [];
  if (apps.length) blocks.push(frame("cb_apps", apps, appCard));
  if (repos.length > 1) {
    const comps = modules.filter((p) => String(p.id).startsWith("comp:"));
    blocks.push(...partFrames(comps));
    for (const r of repos) {
      const mine = (p) => (p.repo || "") === (r.id || "") && !String(p.id).startsWith("comp:");
      const head = el("div", { className: "cb-repo-head", dataset: { repo: r.id || "", key: "head" } },
        el("span", { className: "cb-repo-mark" }, "⎇"), el("strong", {}, r.name || r.path),
        el("span", { className: "cb-repo-where" }, (r.machine ? r.machine + ":" : "") + r.path + (r.remote ? " · " + r.remote : "")),
        el("span", { className: "cb-repo-files" }, t("cb_files", { n: r.files || 0 })));
      const chip = ciChip(ciOf(r.id), t);
      if (chip) head.append(chip);
      if (r.error) head.append(el("span", { className: "cb-error" }, r.error));
      repoHeads.set(r.id || "", head);
      blocks.push(el("section", { className: "cb-repo", dataset: { key: "repo:" + (r.id || "") } }, head, ...partFrames(modules.filter(mine)),
        ...[restFrame(later.filter(mine))].filter(Boolean)));
    }
  } else {
    const chip = ciChip(ciOf(""), t);
    if (chip) blocks.push(el("div", { className: "cb-repo-head cb-single", dataset: { key: "ci" } }, chip));
    blocks.push(...partFrames(modules));
    const rest = restFrame(later);
    if (rest) blocks.push(rest);
  }
  root.append(...blocks.filter(Boolean), layer);
  morphChildren(element, [root]);
  // The nodes drawn stand for those the page kept.
  root = element.firstElementChild;
  layer = root.lastElementChild;
  const inPage = (made) => {
    for (const [k, c] of made) made.set(k, c.dataset.key ? root.querySelector(`[data-key="${CSS.escape(c.dataset.key)}"]`) || c : c);
  };
  inPage(cards);
  inPage(appCards);
  for (const [k, head] of repoHeads) repoHeads.set(k, root.querySelector(`[data-key="${CSS.escape("repo:" + k)}"] > .cb-repo-head`) || head);

  // ----- the arrows -----
  // The card that holds an id: its own, else the longest folder above it.
  function holder(id) {
    if (cards.has(id)) return cards.get(id);
    let best = null;
    let len = -1;
    for (const [cid, c] of cards) {
      if (String(id).startsWith(cid + "/") && cid.length > len) {
        best = c;
        len = cid.length;
      }
    }
    return best;
  }

  let arrows = []; // {from, to, path}
  function link(fromEl, toEl, fromKey, toKey) {
    if (!fromEl || !toEl || fromEl === toEl) return;
    if (arrows.some((a) => a.fromEl === fromEl && a.toEl === toEl)) return;
    arrows.push({ fromEl, toEl, fromKey, toKey, path: null });
  }
  for (const p of modules) {
    if (!cards.has(p.id)) continue;
    for (const u of p.uses || []) if (cards.has(u)) link(cards.get(p.id), cards.get(u), p.id, u);
  }
  for (const r of repos) for (const u of r.uses || []) link(repoHeads.get(r.id || ""), repoHeads.get(u), "repo:" + r.id, "repo:" + u);
  for (const a of apps) {
    for (const id of [...(a.uses || []), ...(a.comps || [])]) {
      const h = holder(id);
      if (h) link(appCards.get(a.id), h, "app:" + a.id, h.dataset.id);
    }
  }

  function draw() {
    const box = root.getBoundingClientRect();
    layer.setAttribute("width", String(root.scrollWidth));
    layer.setAttribute("height", String(root.scrollHeight));
    const defs = document.createElementNS(SVG, "defs");
    const marker = document.createElementNS(SVG, "marker");
    for (const [k, v] of Object.entries({ id: "cb-head", viewBox: "0 0 10 10", refX: "9", refY: "5", markerWidth: "7", markerHeight: "7", orient: "auto-start-reverse" })) marker.setAttribute(k, v);
    const tip = document.createElementNS(SVG, "path");
    tip.setAttribute("d", "M0 0L10 5L0 10z");
    marker.append(tip);
    defs.append(marker);
    layer.replaceChildren(defs);
    for (const a of arrows) {
      const f = a.fromEl.getBoundingClientRect();
      const g = a.toEl.getBoundingClientRect();
      if (!f.width || !g.width) continue;
      const lower = g.top > f.bottom;
      const x1 = f.left + f.width / 2 - box.left;
      const x2 = g.left + g.width / 2 - box.left;
      const y1 = (lower ? f.bottom : f.top) - box.top;
      const y2 = (lower ? g.top : g.bottom) - box.top;
      const dir = lower ? 1 : -1;
      const bend = Math.max(BEND_MIN, Math.abs(y2 - y1) / 2);
      const path = document.createElementNS(SVG, "path");
      path.setAttribute("d", `M${x1} ${y1} C${x1} ${y1 + dir * bend} ${x2} ${y2 - dir * bend} ${x2} ${y2}`);
      path.setAttribute("class", "cb-arrow");
      path.setAttribute("marker-end", "url(#cb-head)");
      path.dataset.from = a.fromKey;
      path.dataset.to = a.toKey;
      a.path = path;
      layer.append(path);
    }
  }

  function lightArrows(key, on) {
    for (const a of arrows) {
      if (a.fromKey !== key && a.toKey !== key) continue;
      a.path?.classList.toggle("cb-arrow-lit", on);
      const other = a.fromKey === key ? a.toEl : a.fromEl;
      other.classList.toggle("cb-card-lit", on);
    }
  }

  const observer = new ResizeObserver(() => draw());
  observer.observe(root);
  requestAnimationFrame(draw);

  function stop() {
    observer.disconnect();
    clearTimeout(lightTimer);
  }

  return {
    element,
    // Stops this drawing, the board left in the page for the next one.
    stop,
    destroy() {
      stop();
      element.replaceChildren();
    },
    redraw: draw,
    light(id) {
      const c = holder(id);
      if (!c) return false;
      c.scrollIntoView({ block: "center", inline: "center" });
      for (const x of root.querySelectorAll(".cb-marked")) x.classList.remove("cb-marked");
      c.classList.add("cb-marked");
      clearTimeout(lightTimer);
      lightTimer = setTimeout(() => c.classList.remove("cb-marked"), LIGHT_MS);
      return true;
    },
  };
}
