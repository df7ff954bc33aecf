// The Machines section of the desk's settings: the person's ssh hosts and
// shared machines with their share and Production boxes, the always-allow
// rules and the checks plans set up, all from /api/computer. Drawn afresh
// after each post and whenever the page becomes visible. Names, tasks and
// titles are written as text, never as markup. Runs on the page's one
// thread.

import { el, morphChildren } from "../lib/dom.js";
import { newestReading, postJSON } from "../lib/op.js";
import { computerLang, cword } from "./computer_i18n.js";

// host: the section's parent element; lang: the desk's language.
export function installMachines(host, deskLang) {
  const lang = computerLang(deskLang, navigator.language);
  const w = (key, vars) => cword(key, vars, lang);
  const box = el("section", { className: "machines", id: "machines" });
  const note = el("p", { className: "note machines-note", role: "alert", hidden: true });
  box.append(el("h2", {}, w("machines_title")), el("div", { className: "machines-body" }), note);
  host.append(box);
  const body = box.querySelector(".machines-body");

  // lost: a post whose answer never came, until a reading shows the
  // section as it is (the post may have landed).
  let lost = false;
  // Two boxes ticked quickly, or the page shown again, read at once.
  const reading = newestReading();

  async function draw() {
    const newest = reading();
    let view;
    try {
      const r = await fetch("/api/computer", { cache: "no-store" });
      view = await r.json();
    } catch (e) {
      if (!newest()) return;
      // After a lost answer the words that it may have been done stay.
      return lost ? undefined : showError(String(e));
    }
    if (!newest()) return;
    if (!view || !view.ok) return showError((view && view.error) || "");
    lost = false;
    note.hidden = true;
    morphChildren(body, rows(view));
  }

  function showError(text) {
    note.textContent = w("failed", { error: text });
    note.hidden = false;
  }

  async function post(change) {
    try {
      const { status, answer } = await postJSON("/api/computer", change);
      if (!answer || !answer.ok) showError((answer && answer.error) || String(status));
    } catch (e) {
      lost = Boolean(e && e.lost);
      if (lost) {
        note.textContent = e.message;
        note.hidden = false;
      } else showError(String(e));
    }
    await draw();
  }

  function rows(view) {
    const out = [];
    const names = [...view.ssh_hosts];
    for (const s of view.shared) if (!names.includes(s)) names.push(s);
    if (!names.length) out.push(el("p", { className: "note" }, w("machines_none")));
    const list = el("ul", { className: "machines-list", dataset: { key: "machines-list" } });
    for (const name of names) {
      const shared = view.shared.includes(name);
      const prod = view.production.includes(name);
      const use = el("input", { type: "checkbox", checked: shared, className: "machine-share", dataset: { name },
        onchange: (e) => post({ share: name, on: e.currentTarget.checked }) });
      const mark = el("input", { type: "checkbox", checked: prod, className: "machine-prod", dataset: { name },
        onchange: (e) => post({ production: name, on: e.currentTarget.checked }) });
      const prodLabel = el("label", { className: "machine-prod-label", title: w("machines_prod_tip", { name }) },
        mark, " ", w("machines_prod"));
      if (prod) {
        prodLabel.classList.add("is-prod");
        prodLabel.style.color = "var(--error, #b3261e)";
        prodLabel.style.fontWeight = "bold";
      }
      list.append(el("li", { dataset: { key: "machine:" + name } }, el("label", {}, use, " ", w("machines_use", { name })), " ", prodLabel));
    }
    if (names.length) out.push(list);
    if (view.always.length) {
      out.push(el("h3", { dataset: { key: "always-h" } }, w("machines_always")));
      const ul = el("ul", { className: "machines-always", dataset: { key: "always" } });
      for (const rule of view.always) {
        const cut = rule.indexOf("|");
        const name = cut < 0 ? rule : rule.slice(0, cut);
        const task = cut < 0 ? "" : rule.slice(cut + 1);
        const again = el("button", { type: "button", onclick: () => post({ forget_always: rule }) }, w("machines_ask_again"));
        ul.append(el("li", { dataset: { key: "always:" + rule } }, task + " — " + w("machines_on", { name }) + " ", again));
      }
      out.push(ul);
    }
    if (view.checks.length) {
      out.push(el("h3", { dataset: { key: "checks-h" } }, w("machines_checks")));
      const ul = el("ul", { className: "machines-checks", dataset: { key: "checks" } });
      for (const c of view.checks) {
        ul.append(el("li", {}, String(c.title) + " — " + w("machines_on", { name: c.on || "this computer" })));
      }
      out.push(ul, el("p", { className: "note" }, w("machines_checks_hint")));
    }
    return out;
  }

  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") draw();
  });
  draw();
  return { draw };
}
