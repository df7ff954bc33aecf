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
    const planned = ((space.canvas && space.canvas.holders) || []).filter((h) => h && typeof h === "object" && String(h.file || "").trim());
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
