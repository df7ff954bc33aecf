// Websites on the desk: the new-site dialog (a kind of site and a look
// from the site kit, then a website app with its own space) and a site
// space's map over its drawing, read from the site's folder every time.
import { el } from "./dom.js";
import { deskCall } from "./op.js";

// desk: {t, toast, go, section}
export function installSiteNew(desk) {
  const { t } = desk;
  const tools = desk.section.querySelector(".space-tools");
  const dialog = el("dialog", { className: "ask site-new", id: "site-new" });
  const name = el("input", { id: "site-new-name", maxLength: 40, required: true, autocomplete: "off" });
  const kind = el("select", { id: "site-new-kind" });
  const look = el("select", { id: "site-new-look" });
  const pages = el("p", { className: "site-new-pages", id: "site-new-pages" });
  const error = el("p", { className: "site-new-error", id: "site-new-error", role: "alert" });
  const make = el("button", { type: "submit", className: "primary", id: "site-new-make" }, t("site_new_make"));
  const cancel = el("button", { type: "button", id: "site-new-cancel", onclick: () => dialog.close() }, t("site_new_cancel"));
  const form = el("form", { method: "dialog" },
    el("h2", {}, t("site_new_title")),
    el("label", {}, t("site_new_name"), name),
    el("label", {}, t("site_new_kind"), kind),
    pages,
    el("label", {}, t("site_new_look"), look),
    error,
    el("div", { className: "site-new-actions" }, cancel, make));
  dialog.append(form);
  document.body.append(dialog);
  let kit = { kinds: [], looks: [] };

  const showKind = () => {
    const k = kit.kinds.find((x) => x.id === kind.value);
    pages.textContent = k ? t("site_new_pages", { pages: k.pages.join(", ") }) : "";
    if (k) look.value = k.look;
  };
  kind.addEventListener("change", showKind);

  async function open() {
    error.textContent = "";
    try {
      kit = await deskCall("site", { op: "kit" });
    } catch (e) {
      desk.toast(e.message);
      return;
    }
    kind.replaceChildren(el("option", { value: "" }, t("site_new_no_kind")),
      ...kit.kinds.map((k) => el("option", { value: k.id }, k.label)));
    look.replaceChildren(...kit.looks.map((l) => {
      const o = el("option", { value: l.id, title: l.for }, l.label + " · " + l.for);
      o.dataset.brand = l.brand;
      return o;
    }));
    look.value = "clean";
    name.value = "";
    showKind();
    dialog.showModal();
    name.focus();
  }

  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    make.disabled = true;
    error.textContent = "";
    try {
      const made = await deskCall("site", { op: "new", name: name.value, structure: kind.value, look: look.value });
      dialog.close();
      desk.go("#space/" + made.space);
    } catch (err) {
      error.textContent = err.message;
    } finally {
      make.disabled = false;
    }
  });

  const button = el("button", { type: "button", id: "site-new-button", onclick: open }, t("site_new_button"));
  if (tools) tools.prepend(button);
  return { open };
}

// The map of a site space's website beside its drawing: frames of pages in
// the menu and other pages, the planned pages, the look and the data.
// desk: {t, toast, section}
export function installSiteMap(desk) {
  const { t } = desk;
  const canvas = desk.section.querySelector("#space-canvas");
  const box = el("aside", { className: "site-map", id: "site-map", hidden: true });
  if (canvas) canvas.after(box);
  let asked = 0;

  const card = (p) => el("li", { className: "site-page", dataset: { file: p.file } },
    el("strong", {}, p.title || p.file),
    el("span", { className: "site-file" }, p.file),
    p.sections && p.sections.length ? el("span", { className: "site-sections" }, p.sections.join(" · ")) : "",
    p.links && p.links.length ? el("span", { className: "site-links" }, "→ " + t("site_map_links", { pages: p.links.join(", ") })) : "");
  const frame = (title, items, id) => el("section", { className: "site-frame", dataset: { frame: id } },
    el("h3", {}, title), el("ul", {}, ...items));

  function draw(space, map) {
    // A planned page written since stands with the written ones.
    const written = new Set(map.pages.map((p) => p.file));
    const planned = ((space.canvas && space.canvas.holders) || [])
      .filter((h) => h && typeof h === "object" && String(h.file || "").trim() && !written.has(String(h.file).trim()));
    const menu = map.pages.filter((p) => p.in_menu);
    const other = map.pages.filter((p) => !p.in_menu);
    const parts = [el("h2", {}, t("site_map_title"))];
    if (!map.pages.length) parts.push(el("p", { className: "muted" }, t("site_map_empty")));
    if (menu.length) parts.push(frame(t("site_map_menu"), menu.map(card), "menu"));
    if (other.length) parts.push(frame(t("site_map_other"), other.map(card), "other"));
    if (planned.length) {
      parts.push(frame(t("site_map_planned"), planned.map((h) => el("li", { className: "site-page planned", dataset: { file: h.file } },
        el("strong", {}, (h.icon || "📄") + " " + (h.name || h.file)), el("span", { className: "site-file" }, h.file),
        h.purpose ? el("span", { className: "site-sections" }, h.purpose) : "")), "planned"));
    }
    const look = map.look || {};
    const swatches = ["bg", "surface", "text", "brand", "accent"].filter((k) => look[k])
      .map((k) => el("span", { className: "site-swatch", title: k + " " + look[k], style: "background:" + look[k] }));
    parts.push(frame(t("site_map_look"), [el("li", { className: "site-look" },
      el("strong", {}, look.name || (Object.keys(look).length ? "site.css" : t("site_map_no_look"))), ...swatches)], "look"));
    if (map.data.length) {
      parts.push(frame(t("site_map_data"), map.data.map((d) => el("li", { className: "site-data", dataset: { key: d.key } },
        el("strong", {}, d.name), el("span", { className: "site-file" }, d.where))), "data"));
    }
    box.replaceChildren(...parts);
    box.hidden = false;
    box.append(arrows(map));
  }

  // A page's links to other written pages, as arrows along the cards' right
  // edge (the cards stand one under another).
  function arrows(map) {
    const ns = "http://www.w3.org/2000/svg";
    const make = (tag, attrs) => {
      const n = document.createElementNS(ns, tag);
      for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, String(v));
      return n;
    };
    const layer = make("svg", { class: "site-arrows", width: box.scrollWidth, height: box.scrollHeight });
    const head = make("marker", { id: "site-arrow-head", viewBox: "0 0 8 8", refX: 7, refY: 4, markerWidth: 7, markerHeight: 7, orient: "auto" });
    head.append(make("path", { d: "M0,0 L8,4 L0,8 z" }));
    const defs = make("defs", {});
    defs.append(head);
    layer.append(defs);
    const card = (file) => [...box.querySelectorAll(".site-page:not(.planned)")].find((n) => n.dataset.file === file);
    let k = 0;
    for (const p of map.pages) {
      for (const to of p.links || []) {
        const a = card(p.file);
        const b = card(to);
        if (!a || !b) continue;
        const x = a.offsetLeft + a.offsetWidth;
        const y1 = a.offsetTop + a.offsetHeight / 2;
        const y2 = b.offsetTop + b.offsetHeight / 2;
        const bend = 12 + 5 * (k++ % 4);
        layer.append(make("path", {
          class: "site-arrow", "data-from": p.file, "data-to": to,
          d: `M${x},${y1} C${x + bend},${y1} ${x + bend},${y2} ${x + 2},${y2}`,
          "marker-end": "url(#site-arrow-head)",
        }));
      }
    }
    return layer;
  }

  return {
    // Called whenever a space is shown: a site space reads its map afresh.
    shown: async (space) => {
      const mine = ++asked;
      if (!space || typeof space.site !== "string" || !space.site) {
        box.hidden = true;
        return;
      }
      try {
        const got = await deskCall("site", { op: "map", id: space.site });
        if (mine === asked) draw(space, got.map);
      } catch (e) {
        if (mine === asked) box.hidden = true;
        desk.toast(e.message);
      }
    },
  };
}
