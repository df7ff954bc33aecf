// The AI settings view's chooser for the person's own model key: the
// services in two groups, a key field that is never filled back (only the
// saved key's last four characters show), the model or, for "custom", the
// model's name and the service's address, and removing a key. Every change
// goes through the "own_ai" op. Runs on the page's one thread.

import { el } from "../lib/dom.js";
import { deskCall, newestReading, postJSON } from "../lib/op.js";

// ui: {t, toast}. Returns {shown()}: call when the view comes on screen.
export function installOwnAI(ui) {
  const { t } = ui;
  const root = document.querySelector("#own-ai");
  let status = null;
  let chosen = "";
  // The settings read as the view comes on screen, and each change's answer:
  // a reading that a later one or a change overtook is older than what that
  // one drew (a key saved since), and is not drawn. A change is drawn from
  // its own answer, so none is read while one is on its way.
  const reading = newestReading();
  let changing = false;

  const service = () => (status ? status.services.find((s) => s.id === chosen) : null);

  function note(text, kind = "") {
    const p = root.querySelector(".own-note");
    p.textContent = text;
    p.dataset.kind = kind;
    p.hidden = !text;
  }

  function serviceSelect() {
    const select = el("select", { id: "own-service", name: "service" });
    const groups = [
      [t("own_main"), status.services.filter((s) => !s.more)],
      [t("own_more"), status.services.filter((s) => s.more)],
    ];
    for (const [label, list] of groups) {
      const group = el("optgroup", { label });
      for (const s of list) group.append(el("option", { value: s.id, textContent: s.label }));
      select.append(group);
    }
    select.value = chosen;
    select.addEventListener("change", () => {
      chosen = select.value;
      note("");
      renderService();
    });
    return select;
  }

  function modelField(s) {
    if (s.custom) {
      return el("input", { id: "own-model", type: "text", value: s.model || "", autocomplete: "off",
        spellcheck: false, placeholder: t("own_model_ph") });
    }
    const select = el("select", { id: "own-model" });
    const ids = s.models.map((m) => m.id);
    for (const m of s.models) select.append(el("option", { value: m.id, textContent: m.label || m.id }));
    if (s.model && !ids.includes(s.model)) select.append(el("option", { value: s.model, textContent: s.model }));
    select.value = s.model || (ids[0] || "");
    return select;
  }

  function row(label, field, forID) {
    return el("label", { className: "own-row", htmlFor: forID }, el("span", { textContent: label }), field);
  }

  // What the person typed into the fields of the service on screen and has
  // not saved yet (against what was drawn, or what a save sent: typed while
  // it was on its way); a reading or answer that comes in meanwhile draws
  // them again.
  function typedFields(sent = null) {
    const box = root.querySelector(".own-service");
    const out = new Map();
    if (box.dataset.service !== chosen) return out;
    for (const f of box.querySelectorAll("input, select")) {
      const was = sent ? sent[f.id] : f.dataset.drawn;
      if (f.id && was !== undefined && f.value !== was) out.set(f.id, f.value);
    }
    return out;
  }

  function renderService(typed = new Map()) {
    const box = root.querySelector(".own-service");
    const s = service();
    box.dataset.service = s ? s.id : "";
    if (!s) {
      box.replaceChildren();
      return;
    }
    const key = el("input", { id: "own-key", type: "password", value: "", autocomplete: "off",
      spellcheck: false,
      placeholder: s.has_key ? (s.tail ? t("own_key_saved", { tail: s.tail }) : t("own_key_kept")) : t("own_key_ph") });
    const parts = [];
    if (s.key_url) {
      parts.push(el("p", { className: "own-link" },
        el("a", { href: s.key_url, target: "_blank", rel: "noopener noreferrer", textContent: t("own_get_key") })));
    }
    if (s.custom) {
      parts.push(row(t("own_base"), el("input", { id: "own-base", type: "url", value: status.base || "",
        autocomplete: "off", spellcheck: false, placeholder: "https://api.example.com/v1" }), "own-base"));
    }
    parts.push(row(t("own_key"), key, "own-key"));
    parts.push(row(t("own_model"), modelField(s), "own-model"));
    const save = el("button", { type: "submit", className: "primary", id: "own-save", textContent: t("own_save") });
    const actions = el("div", { className: "own-actions" }, save);
    if (s.has_key) {
      const remove = el("button", { type: "button", id: "own-remove", textContent: t("own_remove") });
      remove.addEventListener("click", () => change({ remove: s.id, drawn: { tail: s.tail || "" } }, t("own_removed")));
      actions.append(remove);
    }
    parts.push(actions);
    box.replaceChildren(...parts);
    for (const f of box.querySelectorAll("input, select")) {
      f.dataset.drawn = f.value;
      if (typed.has(f.id)) f.value = typed.get(f.id);
    }
  }

  // keepTyped: a reading the person did not ask for, which leaves what they
  // typed as it is.
  function render({ keepTyped = false, typed = keepTyped ? typedFields() : new Map() } = {}) {
    const active = root.querySelector(".own-active");
    active.textContent = status.active ? t("own_active", { name: status.active }) : t("own_inactive");
    active.dataset.active = status.active ? "yes" : "no";
    const holder = root.querySelector(".own-choose");
    holder.replaceChildren(row(t("own_service"), serviceSelect(), "own-service"));
    renderService(typed);
  }

  // sent: the fields' values a save sent, by field id.
  async function change(body, done, sent = null) {
    const buttons = root.querySelectorAll("button");
    for (const b of buttons) b.disabled = true;
    reading(); // a reading begun before this change is older than its answer
    changing = true;
    try {
      const { status: code, answer } = await postJSON("/api/apps/own_ai", body);
      if (answer && answer.changed && Array.isArray(answer.services)) {
        // Changed in another tab meanwhile: shown as they are now, with
        // what the person typed still in the fields to save again.
        status = answer;
        render({ keepTyped: true });
        note(t("own_changed"), "error");
        return;
      }
      if (!answer || answer.ok !== true) throw new Error((answer && answer.error) || "HTTP " + code);
      const typed = sent ? typedFields(sent) : new Map();
      status = answer;
      if (status.provider) chosen = body.remove ? chosen : status.provider;
      render({ typed });
      note("");
      ui.toast(done);
    } catch (e) {
      note(e.message, "error");
      for (const b of buttons) b.disabled = false;
    } finally {
      changing = false;
    }
  }

  root.querySelector("form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const s = service();
    if (!s) return;
    const value = (id) => {
      const field = root.querySelector(id);
      return field ? field.value : "";
    };
    // What the fields showed goes with them: one the person left as it was
    // keeps what another tab saved meanwhile.
    const drawnOf = (id) => {
      const field = root.querySelector(id);
      return field ? field.dataset.drawn || "" : "";
    };
    const body = { set: true, provider: s.id, key: value("#own-key"), model: value("#own-model"), drawn: { model: drawnOf("#own-model") } };
    const sent = { "own-key": body.key, "own-model": body.model };
    if (s.custom) {
      body.base = value("#own-base");
      body.drawn.base = drawnOf("#own-base");
      sent["own-base"] = body.base;
    }
    change(body, t("own_saved"), sent);
  });

  async function shown() {
    if (changing) return;
    const newest = reading();
    let read;
    try {
      read = await deskCall("own_ai", {});
    } catch (e) {
      if (newest()) note(t("own_failed", { error: e.message }), "error");
      return;
    }
    if (!newest()) return;
    status = read;
    if (!chosen) chosen = status.provider || (status.services[0] && status.services[0].id) || "";
    render({ keepTyped: true });
  }

  return { shown };
}
