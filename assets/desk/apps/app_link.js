// The "Name & link" dialog of an open app: checks a typed link with the
// program's rules at once, asks the program 250 ms after the last key
// whether the change would be allowed, and changes the link and the name
// with one "rename" call. After a change the app list is read again and the
// app opens under its new link.
import { appOrigin } from "../lib/frames.js";
import { postJSON } from "../lib/op.js";
import { linkProblem, nameProblem, renameBody } from "./app_link_model.js";

const CHECK_AFTER_MS = 250;

// Whether a change of `from`'s link to `to` whose answer was lost on the
// way took place: the program lists `to` and no longer `from`. Asked again,
// the change would be refused, `from` being gone. Gives the app as the
// program lists it under `to` (its name may be another tab's), else null.
export async function linkMoved(from, to) {
  try {
    const r = await fetch("/api/plugins", { cache: "no-store" });
    const list = r.ok ? (await r.json()).plugins : null;
    const apps = Array.isArray(list) ? list.filter((a) => a && typeof a.id === "string") : [];
    if (apps.some((a) => a.id === from)) return null;
    return apps.find((a) => a.id === to) || null;
  } catch {
    return null;
  }
}

// desk: {t, toast, app() (the app on screen or null), reload() (reads the
// app list again), go(hash)}.
export function installAppLink(desk) {
  const { t } = desk;
  const dialog = document.querySelector("#link-dialog");
  const $ = (sel) => dialog.querySelector(sel);
  const nameInput = $("#link-name");
  const linkInput = $("#link-id");
  const line = $("#link-state");
  const save = $("#link-save");
  const s = { app: null, timer: 0, asked: 0, busy: false };

  function show(text, kind) {
    line.textContent = text;
    line.dataset.kind = kind;
    line.hidden = !text;
  }

  function local() {
    const p = linkProblem(linkInput.value.trim()) || nameProblem(nameInput.value);
    return p ? t(p.key, p.vars) : "";
  }

  async function check() {
    const mine = ++s.asked;
    const link = linkInput.value.trim();
    const problem = local();
    if (problem) return show(problem, "error");
    if (link === s.app.id) return show("", "");
    show(t("link_checking"), "busy");
    let a;
    try {
      a = (await postJSON("/api/apps/rename", renameBody(s.app, link, "", true))).answer;
    } catch (e) {
      a = { ok: false, error: e.message };
    }
    // Only the answer for what is typed now counts.
    if (mine !== s.asked || !dialog.open) return;
    if (a && a.ok) show(t("link_free"), "ok");
    else show((a && a.error) || "no answer", "error");
  }

  function typed() {
    clearTimeout(s.timer);
    s.asked++;
    const problem = local();
    if (problem) return show(problem, "error");
    show("", "");
    s.timer = setTimeout(check, CHECK_AFTER_MS);
  }

  async function change() {
    clearTimeout(s.timer);
    s.asked++;
    const app = s.app;
    const link = linkInput.value.trim();
    const problem = local();
    if (problem) return show(problem, "error");
    const body = renameBody(app, link, nameInput.value, false);
    if (link === app.id && !body.name) return dialog.close();
    s.busy = true;
    save.disabled = true;
    show(t("link_checking"), "busy");
    let a;
    try {
      let unanswered = false;
      let status = 0;
      try {
        ({ status, answer: a } = await postJSON("/api/apps/rename", body));
      } catch (e) {
        unanswered = true;
        a = { ok: false, error: e.message };
      }
      // A change unanswered, or refused as the old link is gone (a bad
      // request: no app under it), may be one an earlier Save or another
      // tab made: the list says, with the app as the program holds it. A
      // refusal that came after the move (the name not written) is said.
      const gone = unanswered || !a || status === 400;
      const moved = !(a && a.ok) && link !== app.id && gone ? await linkMoved(app.id, link) : null;
      if (moved) a = { ok: true, app: moved, url: appOrigin(link, location.port) + "/app/" + link + "/" };
    } finally {
      s.busy = false;
      save.disabled = false;
    }
    if (!a || !a.ok) return show((a && a.error) || "no answer", "error");
    dialog.close();
    const name = (a.app && a.app.name) || body.name || app.name || link;
    desk.toast(t("link_saved", { name, url: a.url }));
    await desk.reload();
    desk.go("#app/" + link);
  }

  nameInput.addEventListener("input", () => {
    const problem = local();
    show(problem, problem ? "error" : "");
  });
  linkInput.addEventListener("input", typed);
  $("#link-cancel").addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", () => {
    clearTimeout(s.timer);
    s.asked++;
  });
  dialog.querySelector("form").addEventListener("submit", (e) => {
    e.preventDefault();
    if (!s.busy) change();
  });

  document.querySelector("#appbar-link").addEventListener("click", () => {
    const app = desk.app();
    if (!app) return;
    s.app = app;
    $("#link-title").textContent = t("link_title", { name: app.name || app.id });
    nameInput.value = app.name || "";
    linkInput.value = app.id;
    show("", "");
    dialog.showModal();
    linkInput.focus();
  });
}
