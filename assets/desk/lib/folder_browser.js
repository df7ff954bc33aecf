// A dialog for choosing a folder on this computer (host "") or on an SSH
// host: it lists sub-folders through the "project" op "ls", marks git
// repositories, climbs to the folder above and takes a typed path. With
// `detect` it shows what the program finds in the chosen folder and only a
// yes resolves. Each call makes its own dialog, so it may open above
// another one.

import { el } from "./dom.js";
import { t } from "./i18n.js";
import { deskCall } from "./op.js";

// Quiet after typing before a typed path is checked.
const CHECK_DELAY_MS = 300;

let hostList = null;

function knownHosts() {
  if (!hostList) {
    hostList = deskCall("project", { op: "hosts" })
      .then((a) => (Array.isArray(a.hosts) ? a.hosts.filter((h) => typeof h === "string" && h !== "") : []))
      .catch(() => {
        hostList = null;
        return [];
      });
  }
  return hostList;
}

// The sub-folders to show: hidden names only when asked for.
export function shownDirs(dirs, hidden) {
  const list = Array.isArray(dirs) ? dirs.filter((d) => d && typeof d.name === "string") : [];
  return hidden ? list : list.filter((d) => !d.name.startsWith("."));
}

// A sub-folder's path below `path` on either kind of computer.
export function childPath(path, name) {
  return path.endsWith("/") ? path + name : path + "/" + name;
}

// The lines of a detection for the person, as [label key, text] pairs.
export function detectLines(found) {
  const f = found && typeof found === "object" ? found : {};
  const kinds = Array.isArray(f.kinds) && f.kinds.length ? f.kinds.join(", ") : t("fb_none_found");
  const commands = Array.isArray(f.commands) ? f.commands.filter((c) => c && c.name) : [];
  const branch = f.git ? f.branch || t("fb_branch_unknown") : t("fb_not_git");
  let claude = t("fb_claude_missing");
  if (f.claude) claude = t("fb_claude_at", { path: f.claude });
  else if (f.claude_found) claude = t("fb_claude_here");
  return [
    ["fb_kinds", kinds],
    ["fb_commands", commands.length ? commands.map((c) => c.name + ": " + c.run).join("\n") : t("fb_none_found")],
    ["fb_branch", branch],
    ["fb_claude", claude],
    ["fb_conventions", f.conventions ? t("fb_yes") : t("fb_no")],
  ];
}

export function openFolderBrowser({ title, host = "", path = "", hosts = true, detect = false, check, confirmLabel, spaceName } = {}) {
  return new Promise((resolve) => {
    const dlg = el("dialog", { className: "ask fb-dlg" });
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      if (dlg.open) dlg.close();
      dlg.remove();
      resolve(value);
    };
    dlg.addEventListener("close", () => finish(null));

    const machine = el("input", { className: "fb-host", value: host, placeholder: t("fb_host_ph"), spellcheck: false, autocomplete: "off" });
    const hostRow = el("label", { className: "fb-row fb-host-row" }, el("span", {}, t("fb_host")), machine);
    hostRow.hidden = !hosts;
    if (hosts) {
      const listId = "fb-hosts-" + Math.random().toString(36).slice(2);
      const options = el("datalist", { id: listId });
      machine.setAttribute("list", listId);
      hostRow.append(options);
      knownHosts().then((names) => options.replaceChildren(...names.map((h) => el("option", { value: h }))));
    }
    const pathIn = el("input", { className: "fb-path", value: path, placeholder: t("fb_path_ph"), spellcheck: false, autocomplete: "off" });
    const go = el("button", { type: "button", className: "fb-go" }, t("fb_go"));
    const pathRow = el("div", { className: "fb-row fb-path-row" }, pathIn, go);
    const checkNote = el("p", { className: "fb-check", hidden: true });
    const hidden = el("input", { type: "checkbox", className: "fb-hidden" });
    const hiddenRow = el("label", { className: "fb-switch" }, hidden, el("span", {}, t("fb_show_hidden")));
    const where = el("p", { className: "fb-where" });
    const list = el("ul", { className: "fb-list" });
    const confirm = el("button", { type: "button", className: "primary fb-confirm" }, confirmLabel || t("fb_choose"));
    const cancel = el("button", { type: "button", className: "fb-cancel" }, t("fb_cancel"));
    const browse = el("div", { className: "fb-browse" }, hostRow, pathRow, checkNote, hiddenRow, where, list, el("menu", {}, cancel, confirm));
    const found = el("div", { className: "fb-found", hidden: true });
    dlg.append(el("h2", { className: "fb-title" }, title || t("fb_title")), browse, found);
    document.body.append(dlg);
    dlg.showModal();

    // The last listing, and a counter so that a late answer cannot replace a newer one.
    let listing = null;
    let turn = 0;
    let checkTurn = 0;
    let checkTimer = 0;
    let refused = false;
    // A failed listing of the path as it stands: nothing to choose there.
    let listFailed = false;

    const current = () => ({ host: machine.value.trim(), path: pathIn.value.trim() });

    function setConfirm() {
      confirm.disabled = refused || listFailed || current().path === "";
    }

    async function runCheck() {
      if (typeof check !== "function") return;
      const mine = ++checkTurn;
      const { host: h, path: p } = current();
      let answer;
      try {
        answer = p === "" ? null : await check(h, p);
      } catch (e) {
        answer = { ok: false, text: e.message };
      }
      if (mine !== checkTurn || settled) return;
      refused = Boolean(answer && answer.ok === false);
      checkNote.hidden = !answer || !answer.text;
      checkNote.textContent = (answer && answer.text) || "";
      checkNote.classList.toggle("bad", refused);
      setConfirm();
    }

    function render() {
      if (!listing) return;
      const rows = [];
      if (listing.parent) {
        const up = el("button", { type: "button", className: "fb-dir fb-up" }, "⬑ " + t("fb_up"));
        up.addEventListener("click", () => goTo(listing.parent));
        rows.push(el("li", {}, up));
      }
      const dirs = shownDirs(listing.dirs, hidden.checked);
      for (const d of dirs) {
        const b = el("button", { type: "button", className: "fb-dir" + (d.git ? " git" : "") }, "📁 " + d.name);
        if (d.git) b.append(el("span", { className: "fb-git" }, t("fb_git")));
        b.addEventListener("click", () => goTo(childPath(listing.path, d.name)));
        rows.push(el("li", {}, b));
      }
      if (!dirs.length) rows.push(el("li", { className: "fb-empty" }, t("fb_no_subfolders")));
      list.replaceChildren(...rows);
      where.replaceChildren(el("span", {}, listing.path));
      if (listing.git) where.append(el("span", { className: "fb-git" }, t("fb_git")));
    }

    // A folder picked in the list: the field follows at once.
    function goTo(to) {
      pathIn.value = to;
      show(to);
    }

    // Lists `to`; an answer that comes after the person typed another path
    // is dropped.
    async function show(to) {
      const mine = ++turn;
      listFailed = false;
      const { host: h } = current();
      list.replaceChildren(el("li", { className: "fb-empty" }, t("fb_listing")));
      where.replaceChildren();
      const stale = () => mine !== turn || settled || pathIn.value.trim() !== to;
      try {
        const a = await deskCall("project", { op: "ls", project: { machine: h, path: to } });
        if (stale()) return;
        listing = a.ls || { path: to, dirs: [] };
        listFailed = false;
        pathIn.value = listing.path;
        render();
      } catch (e) {
        if (stale()) return;
        listing = null;
        listFailed = true;
        list.replaceChildren(el("li", { className: "fb-error" }, e.message));
      }
      setConfirm();
      runCheck();
    }

    hidden.addEventListener("change", render);
    go.addEventListener("click", () => show(pathIn.value.trim()));
    pathIn.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        show(pathIn.value.trim());
      }
    });
    pathIn.addEventListener("input", () => {
      listFailed = false;
      setConfirm();
      clearTimeout(checkTimer);
      checkTimer = setTimeout(runCheck, CHECK_DELAY_MS);
    });
    // Another computer: the path as typed, there (empty: its home folder).
    machine.addEventListener("change", () => show(pathIn.value.trim()));
    cancel.addEventListener("click", () => finish(null));

    async function askDetect(chosen) {
      browse.hidden = true;
      found.hidden = false;
      found.replaceChildren(el("p", { className: "fb-note" }, t("fb_looking", { path: chosen.path })));
      const back = el("button", { type: "button", className: "fb-back" }, t("fb_back"));
      back.addEventListener("click", () => {
        found.hidden = true;
        browse.hidden = false;
      });
      let a;
      try {
        a = await deskCall("project", { op: "detect", project: { machine: chosen.host, path: chosen.path } });
      } catch (e) {
        if (settled) return;
        found.replaceChildren(el("p", { className: "fb-error" }, e.message), el("menu", {}, back));
        return;
      }
      if (settled) return;
      const rows = el("dl", { className: "fb-facts" });
      for (const [key, text] of detectLines(a.found)) rows.append(el("dt", {}, t(key)), el("dd", {}, text));
      const yes = el("button", { type: "button", className: "primary fb-yes" }, t("fb_use_it"));
      yes.addEventListener("click", () => finish({ ...chosen, found: a.found }));
      const head = el("p", { className: "fb-note" }, t("fb_found_in", { where: chosen.host || t("fb_this_computer"), path: chosen.path }));
      found.replaceChildren(head, rows, el("menu", {}, back, yes));
      if (chosen.host === "") {
        try {
          const f = await deskCall("project", { op: "find", project: { path: chosen.path } });
          if (settled || !f.space) return;
          const name = typeof spaceName === "function" ? spaceName(f.space) || f.space : f.space;
          head.after(el("p", { className: "fb-taken" }, t("fb_taken", { space: name })));
        } catch {
          // Not knowing which space uses it takes nothing away.
        }
      }
    }

    confirm.addEventListener("click", () => {
      const chosen = current();
      if (chosen.path === "" || refused) return;
      if (detect) askDetect(chosen);
      else finish(chosen);
    });

    show(pathIn.value.trim());
  });
}
