// Websites on the desk: the new-site dialog (a kind of site and a look
// from the site kit, then a website app with its own space) and a site
// space's map over its drawing, read from the site's folder every time.
import { el } from "../lib/dom.js";
import { deskCall, unansweredMakes } from "../lib/op.js";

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

  // A make of the same site asked again, in this opening of the dialog or a
  // later one, while none of its asks has made it: its answer lost, or its
  // site left half made by a failure, the program is told what it was told
  // then and makes it once.
  const makes = unansweredMakes();

  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    make.disabled = true;
    error.textContent = "";
    const words = { name: name.value, structure: kind.value, look: look.value };
    const key = makes.key(words);
    try {
      const made = await deskCall("site", { op: "new", ...words, key });
      makes.answered(key);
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

