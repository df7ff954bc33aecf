// The space view's Files switch: a "Files" button that shows the space's
// Files tab in place of its drawing. The button shows when the space has
// folders (asked with "get" at most once every 30 s per space) or once the
// person picked it; a space with folders and no apps opens on its Files
// once per space in the page's life. The tab is destroyed when the view or
// the space changes.
import { deskCall } from "../lib/op.js";
import { mountFiles } from "../machines/files.js";

const ASK_EVERY_MS = 30000;

// desk: {toast, ask, section (the space view), space() (its record)}.
export function installFilesSwitch(desk) {
  const { section } = desk;
  const button = section.querySelector("#space-files-button");
  const canvas = section.querySelector("#space-canvas");
  const host = section.querySelector("#space-files");
  const asked = new Map(); // space id → {at, roots}
  const switched = new Set();
  const picked = new Set();
  let tab = null;
  let showing = "";

  function close() {
    if (tab) tab.destroy();
    tab = null;
    showing = "";
    host.hidden = true;
    canvas.hidden = false;
    button.setAttribute("aria-pressed", "false");
  }

  function open(id) {
    close();
    showing = id;
    host.hidden = false;
    canvas.hidden = true;
    button.setAttribute("aria-pressed", "true");
    picked.add(id);
    tab = mountFiles(host, { space: id, call: deskCall, toast: desk.toast, ask: desk.ask });
  }

  async function hasRoots(id) {
    const seen = asked.get(id);
    if (seen && Date.now() - seen.at < ASK_EVERY_MS) return seen.roots;
    let roots = false;
    try {
      roots = (await deskCall("files", { op: "get", space: id })).roots.length > 0;
    } catch {
      // No answer: the button stays as it was.
      roots = seen ? seen.roots : false;
    }
    asked.set(id, { at: Date.now(), roots });
    return roots;
  }

  button.addEventListener("click", () => {
    const space = desk.space();
    if (!space) return;
    if (showing === space.id) close();
    else open(space.id);
  });

  return {
    // The space view now shows this space (or none).
    async shown(space) {
      if (!space) {
        close();
        return;
      }
      if (showing && showing !== space.id) close();
      const roots = await hasRoots(space.id);
      // The person went on to another space while this one was asked about.
      if (desk.space()?.id !== space.id) return;
      button.hidden = !roots && !picked.has(space.id);
      const apps = (space.groups || []).some((g) => Array.isArray(g?.ids) && g.ids.length);
      if (roots && !apps && !switched.has(space.id) && !showing) {
        switched.add(space.id);
        open(space.id);
      }
    },
    hidden: close,
    // The views menu's entry: shows the switch for this space.
    pick() {
      const space = desk.space();
      if (space) open(space.id);
      button.hidden = false;
    },
  };
}
