// The git dialog of a folder space or a component library: reads the
// folder's state, starts a repository, commits (the program refuses secret-looking lines), pulls,
// pushes, sets the remote, settles what a pull left unmerged, and clones a
// repository as a new space. Every step is one "folder_git" call; its
// answer's status redraws the dialog, and a refusal's kind picks the main
// button (Pull after "need_pull").
import { el } from "../lib/dom.js";
import { postJSON, readAfterOverlap, unansweredMakes } from "../lib/op.js";
import { gitButtons, mainButton, stateLine } from "./folder_git_model.js";

const SIG_EVERY_MS = 4000;

// desk: {t, toast, go(hash), space() (the shown space's record or null),
// reload(id) (draws the space again)}.
export function installFolderGit(desk) {
  const { t } = desk;
  const dialog = document.querySelector("#space-git-dialog");
  const $ = (sel) => dialog.querySelector(sel);
  // `lib` ({id, name}) in place of the space for a component library;
  // `closed`, what its opener does when the dialog closes.
  const s = { space: null, lib: null, closed: null, status: null, kind: "", error: "" };
  const where = () => (s.lib ? { lib: s.lib.id } : { space: s.space ? s.space.id : "" });
  const hasFolder = () => Boolean(s.lib || (s.space && s.space.folder));
  // The calls under way by the folder they act on: they outlive the
  // dialog's closing, so the dialog opened again on that folder keeps its
  // buttons off until each has answered, and one on another folder takes
  // nothing of their answers. A status read begun before an act's end may
  // answer after it: calls that overlapped are followed by one more read.
  const folderOf = () => JSON.stringify(where());
  const calls = readAfterOverlap((folder) => {
    if (dialog.open && hasFolder() && folderOf() === folder) call({ op: "status" });
  });
  const busy = () => calls.busy(folderOf());

  async function call(body) {
    const at = where();
    const folder = folderOf();
    const here = () => folderOf() === folder;
    try {
      return await calls.run(folder, async () => {
        draw();
        const { answer } = await postJSON("/api/apps/folder_git", { ...at, ...body });
        const a = answer || { ok: false, error: "no answer" };
        if (a.status && here()) s.status = a.status;
        // A refusal carries no status: read it again, so what is still
        // uncommitted or unsettled shows beside the reason.
        if (!a.ok && !a.status && body.op !== "status" && body.op !== "clone" && hasFolder()) {
          const again = await postJSON("/api/apps/folder_git", { ...at, op: "status" });
          if (again.answer && again.answer.ok && here()) s.status = again.answer.status;
        }
        if (here()) {
          s.kind = a.ok ? "" : a.kind || "";
          s.error = a.ok ? "" : a.error || "";
        }
        return a;
      });
    } finally {
      draw();
    }
  }

  function draw() {
    const folder = hasFolder();
    const name = s.lib ? s.lib.name || s.lib.id
      : s.space ? (typeof s.space.name === "string" ? s.space.name : (s.space.name || {}).en || s.space.id) : "";
    $("#git-title").textContent = t("git_title", { name });
    $("#git-folder").hidden = !folder;
    $("#git-none").hidden = folder;
    $("#git-error").hidden = !s.error;
    $("#git-error").textContent = s.error;
    if (!folder) return;
    const st = s.status;
    $("#git-state").textContent = st ? stateLine(st).map(([k, v]) => t(k, v)).join(" ") : "";
    const list = $("#git-changes");
    list.replaceChildren();
    const open = new Set((st && st.conflicts) || []);
    for (const c of (st && st.changes) || []) {
      const row = el("li", { class: open.has(c.path) ? "conflict" : "" }, el("code", {}, c.status), " ", c.path);
      if (open.has(c.path)) {
        for (const take of ["mine", "theirs"]) {
          row.append(" ", el("button", { type: "button", class: "git-take", "data-take": take, "data-path": c.path }, t("git_" + take)));
        }
      }
      list.append(row);
    }
    const on = gitButtons(st);
    const main = st ? mainButton(st, s.kind) : "";
    for (const b of ["init", "commit", "pull", "push", "remote", "finish", "abort"]) {
      const button = $("#git-" + b);
      button.hidden = !on[b];
      button.disabled = busy();
      button.classList.toggle("primary", main === b);
    }
    $("#git-commit-row").hidden = !on.commit;
    $("#git-remote-row").hidden = !on.remote;
    if (st && st.remote_url && !$("#git-url").value) $("#git-url").value = st.remote_url;
  }

  // A clone whose answer did not come, sent again to the same address and
  // folder, carries its key: the program gives what it cloned.
  const clones = unansweredMakes();

  dialog.addEventListener("click", async (e) => {
    const b = e.target.closest("button");
    if (!b || !dialog.contains(b) || b.value === "close") return;
    const id = b.id.replace(/^git-/, "");
    if (b.classList.contains("git-take")) {
      await call({ op: "resolve", path: b.dataset.path, take: b.dataset.take });
    } else if (id === "commit") {
      const a = await call({ op: "commit", message: $("#git-message").value, push: $("#git-push-too").checked });
      if (a.ok) $("#git-message").value = "";
    } else if (id === "remote") {
      await call({ op: "remote", url: $("#git-url").value, push: true });
    } else if (id === "clone") {
      const url = $("#git-clone-url").value;
      const dir = $("#git-clone-dir").value;
      const key = clones.key([url, dir]);
      const a = await call({ op: "clone", url, dir, key });
      if (a.ok) {
        clones.answered(key);
        desk.toast(t("git_cloned", { id: a.space }));
        s.space = null;
        dialog.close();
        desk.go("#space/" + a.space);
      }
    } else if (["init", "pull", "push", "finish", "abort"].includes(id)) {
      await call({ op: id });
    }
  });

  // Enter in a field would submit the form, which closes the dialog.
  dialog.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && e.target.matches("input")) e.preventDefault();
  });
  dialog.addEventListener("close", () => {
    // What a pull or clone brought in shows in the drawing.
    if (s.space && !s.lib) desk.reload(s.space.id);
    if (s.closed) s.closed();
  });
  document.querySelector("#space-git").addEventListener("click", () => open());

  // While a folder space shows, its folder's signature is asked for every
  // few seconds; a change made by other hands (a pull in a terminal, an
  // editor) draws the space again.
  // The open dialog keeps the signature current without drawing: closing
  // it draws the space again anyway.
  let sig = "";
  setInterval(async () => {
    const space = desk.space();
    if (!space || !space.folder || document.hidden || document.querySelector("#view-space").hidden) return;
    const { answer } = await postJSON("/api/apps/folders", { op: "sig" }).catch(() => ({}));
    if (!answer || !answer.ok) return;
    if (sig && answer.sig !== sig && !dialog.open) desk.reload(space.id);
    sig = answer.sig;
  }, SIG_EVERY_MS);

  // `target`: {lib: {id, name}, closed()} for a library; else the shown space.
  async function open(target = {}) {
    s.lib = target.lib || null;
    s.closed = typeof target.closed === "function" ? target.closed : null;
    s.space = s.lib ? null : desk.space();
    s.status = null;
    s.kind = "";
    s.error = "";
    draw();
    dialog.showModal();
    if (hasFolder()) await call({ op: "status" });
  }

  return { open };
}
