// Wires the Services page (servers.js), the copy dialog (system_copy.js)
// and the live cards of a space's drawing (canvas_live.js) into the desk:
// the desk's functions and state they read, the Services view of a space
// (a pane in place of the drawing) and its three buttons.
import { bindServers, initServers, paintServers, srvCall, L } from "./servers.js";
import { bindSystemCopy, openSystemCopy } from "./system_copy.js";
import { liveCanvas } from "./canvas_live.js";
import { ce, closeDlg, dlgButton, dlgField, dlgRow, openMenu, spaceDlg } from "../lib/desk_dialog.js";
import { heldBy } from "../spaces/space_packs_model.js";
import { openTeamShare } from "../teams/teams.js";
import { postJSON } from "../lib/op.js";

// An answer of /api/apps/<op>; a failed call reads as {ok: false, error},
// with lost true when no answer came (the call may have been done).
export async function appsCall(op, body) {
  try {
    const { status, answer } = await postJSON("/api/apps/" + op, body || {});
    return answer && typeof answer === "object" ? answer : { ok: false, error: "HTTP " + status };
  } catch (e) {
    return { ok: false, error: String((e && e.message) || e), ...(e && e.lost ? { lost: true } : {}) };
  }
}

const groupIDs = (space) => (Array.isArray(space && space.groups) ? space.groups : [])
  .flatMap((g) => (Array.isArray(g && g.ids) ? g.ids.map(String) : []));

// ctx: {t, toast, ask, go, locale(), served, view() (the desk's current
// view), apps(), loadApps(), spaceView (the drawing), toBuild(id, text),
// openSend(id), closeOthers() (the Files tab and the code map)}.
export function installServices(ctx) {
  const section = document.querySelector("#view-space");
  const pane = section.querySelector("#space-services");
  const canvas = section.querySelector("#space-canvas");
  let sub = ""; // "services" while a space's Services view shows
  let wanted = ""; // a space view asked for before the space opens
  let lastView = "";
  let lastSpace = "";

  function showPane() {
    if (ctx.closeOthers) ctx.closeOthers();
    sub = "services";
    pane.hidden = false;
    canvas.hidden = true;
    paintServers();
  }

  function hidePane() {
    if (!sub) return;
    sub = "";
    pane.hidden = true;
    const others = ["#space-files", "#space-code", "#space-docs", "#space-tasks", "#space-notes"]
      .some((sel) => section.querySelector(sel) && !section.querySelector(sel).hidden);
    if (!others) canvas.hidden = false;
  }

  const whenText = (ms) => {
    try {
      return new Date(ms).toLocaleString(ctx.locale(), { dateStyle: "medium", timeStyle: "short" });
    } catch {
      return new Date(ms).toLocaleString();
    }
  };

  let live = null;

  bindServers({
    t: ctx.t,
    $: (id) => document.getElementById(id),
    appsCall,
    askYes: ctx.ask,
    askToFix: (id, text) => ctx.toBuild(id, text),
    toast: ctx.toast,
    spaceDlg,
    closeDlg,
    dlgField,
    dlgButton,
    dlgRow,
    ce,
    loadOwn: () => ctx.loadApps(),
    openMenu,
    openSend: (id) => ctx.openSend(id),
    openShare: (id) => {
      const app = ctx.apps().find((a) => a.id === id);
      if (app) openTeamShare(app, { t: ctx.t, toast: ctx.toast, ask: ctx.ask });
    },
    teamShareShown: (id) => Boolean(ctx.served && ctx.apps().find((a) => a.id === id && a.own)),
    currentSpace: () => ctx.spaceView.current(),
    spaceDoc: async () => {
      const a = await appsCall("prefs", {});
      return a && a.ok && a.prefs ? a.prefs["desk:spaces"] : null;
    },
    spaceView: () => sub,
    setSpaceView: (v) => {
      wanted = v;
      if (ctx.view() === "space" && v === "services") showPane();
    },
    switchSpace: (id) => ctx.go("#space/" + id),
    spaceWord: (space) => (typeof space.name === "string" && space.name) || (space.name && space.name.en) || ctx.t("space_home"),
    shows: (space, id) => groupIDs(space).includes(String(id)),
    holds: (space, id) => heldBy(space).has(String(id)),
    whenText,
    locale: ctx.locale,
    repaintLive: () => live && live.refresh(true),
    get apps() {
      return ctx.apps();
    },
    get curView() {
      return ctx.view();
    },
    get ON_HUB() {
      return ctx.served;
    },
  });
  initServers();

  bindSystemCopy({
    t: ctx.t,
    ce,
    call: appsCall,
    srvCall,
    dlg: spaceDlg,
    button: dlgButton,
    row: dlgRow,
    field: dlgField,
    toast: ctx.toast,
    spaceID: () => (ctx.spaceView.current() && ctx.spaceView.current().id) || "",
    repaint: () => {
      paintServers();
      if (live) live.refresh(true);
    },
  });

  section.querySelector("#space-srv-check-all").addEventListener("click", async (e) => {
    const space = ctx.spaceView.current();
    if (!space) return;
    const b = e.currentTarget;
    b.disabled = true;
    const a = await appsCall("servers", { op: "list", space: space.id, look: true, force: true });
    b.disabled = false;
    if (!a.ok) ctx.toast(a.error || L("not_saved"));
    paintServers();
    if (live) live.refresh(true);
  });
  section.querySelector("#space-srv-copy").addEventListener("click", () => openSystemCopy());
  section.querySelector("#space-srv-all").addEventListener("click", () => ctx.go("#servers"));
  // The space's tabs and its other views take the pane's place.
  section.querySelector("#space-tabs").addEventListener("click", hidePane, { capture: true });
  for (const sel of ["#space-files-button", "#space-code-button"]) {
    const b = section.querySelector(sel);
    if (b) b.addEventListener("click", hidePane, { capture: true });
  }

  if (ctx.served) {
    live = liveCanvas({
      sysCall: (body) => appsCall("system", body),
      srvCall: (body) => (["list", "status", "log"].includes(body.op) ? appsCall("servers", body) : srvCall(body)),
      askToFix: (id, text) => ctx.toBuild(id, text),
      askYes: ctx.ask,
      toast: ctx.toast,
      L,
      menu: openMenu,
      onModel: (answer) => ctx.spaceView.model(answer),
      onChange: () => ctx.spaceView.refresh(),
      shown: () => ctx.view() === "space" && !section.hidden && !canvas.hidden,
      spaceHere: () => (ctx.view() === "space" && ctx.spaceView.current() ? ctx.spaceView.current().id : ""),
      appHere: (id) => ctx.apps().some((a) => a.id === id),
      own: (id) => ctx.apps().some((a) => a.id === id && a.source === "desk"),
      locale: ctx.locale,
    });
  }

  return {
    live,
    // The desk shows `view`; the Services view paints its list.
    shown(view) {
      // Reloading the app list shows the same view again: no new paint.
      if (view === "services" && lastView !== "services") paintServers();
      lastView = view;
      if (view !== "space") hidePane();
    },
    // The drawing shows `space` (or none).
    spaceShown(space) {
      if (!space) {
        hidePane();
        return;
      }
      if (wanted === "services") {
        wanted = "";
        showPane();
      } else if (sub === "services" && space.id !== lastSpace) {
        paintServers();
      }
      lastSpace = space.id;
    },
    pick: () => {
      lastSpace = (ctx.spaceView.current() && ctx.spaceView.current().id) || "";
      showPane();
    },
    hidden: hidePane,
  };
}
