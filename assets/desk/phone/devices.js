// The Phone view's Devices: the TVs the phone paired (show a text, a page,
// a board, a picture or a video file on one, stop it, rename or forget it)
// and the servers opened lately in a window of their own (open again,
// forget, connect to another). A desk that shows a server marks itself
// with the host by its brand and lists no servers of its own.

import { askWords } from "../lib/desk_dialog.js";
import { el, morphChildren } from "../lib/dom.js";
import { deskCall, newestReading } from "../lib/op.js";
import { readAsBase64 } from "../apps/build.js";

const TV_KINDS = ["text", "web", "board", "stop"];

// The server a remote window's page shows ("" on this computer's own desk).
export function remoteOf(search) {
  return new URLSearchParams(search).get("remote") || "";
}

// The "show" message of a kind and what was typed: a web page's words are
// its address.
export function tvMessage(kind, words) {
  const text = String(words || "").trim();
  if (kind === "web") return { kind, url: text };
  if (kind === "stop") return { kind };
  return { kind, text };
}

// Whether a picked file is a picture: its type when the browser knows one,
// else its first bytes (JPEG, PNG, GIF, WebP).
export async function isPicture(file) {
  if (file.type) return /^image\//i.test(file.type);
  const b = new Uint8Array(await file.slice(0, 12).arrayBuffer());
  const at = (i, ...xs) => xs.every((x, k) => b[i + k] === x);
  return at(0, 0xff, 0xd8, 0xff) || at(0, 0x89, 0x50, 0x4e, 0x47) || at(0, 0x47, 0x49, 0x46, 0x38) ||
    (at(0, 0x52, 0x49, 0x46, 0x46) && at(8, 0x57, 0x45, 0x42, 0x50));
}

// ui: {t, toast, ask(question) → Promise<bool>, view: the Phone section}.
export function installDevices({ t, toast, ask, view }) {
  const remote = remoteOf(location.search);
  if (remote) {
    const brand = document.querySelector(".brand span");
    if (brand) brand.append(el("small", { className: "brand-host" }, " · " + remote));
  }
  const tvList = el("ul", { className: "devices-list devices-tvs" });
  const tvNote = el("p", { className: "devices-note", role: "status" });
  const serverList = el("ul", { className: "devices-list devices-servers" });
  const serverNote = el("p", { className: "devices-note", role: "status" });
  const connect = el("button", { type: "button", className: "build-tool devices-connect" }, t("devices_connect"));
  const servers = el("div", { className: "devices-block" }, el("h3", {}, t("devices_servers")));
  if (remote) servers.append(el("p", { className: "note" }, t("devices_remote_here", { host: remote })));
  else servers.append(serverList, el("p", {}, connect), serverNote);
  view.append(
    el("h2", { className: "devices-h" }, t("devices_title")),
    el("div", { className: "devices-block" }, el("h3", {}, t("devices_tvs")), tvList, tvNote),
    servers,
  );

  // ---------- TVs ----------

  function said(note, text, bad) {
    note.textContent = text;
    note.dataset.kind = bad ? "error" : "ok";
    note.setAttribute("role", bad ? "alert" : "status");
  }

  // What the person set on a TV's row (the kind, the words, the last
  // word back, the buttons whose call is out), kept across its redraws.
  const drafts = new Map();
  const draftOf = (id) => {
    if (!drafts.has(id)) drafts.set(id, { kind: TV_KINDS[0], words: "", note: null, busy: new Set() });
    return drafts.get(id);
  };
  const tvRowOf = (id) => [...tvList.children].find((li) => li.dataset.tv === id) || null;

  function tvSaid(id, text, bad) {
    const d = draftOf(id);
    d.note = { text, bad };
    const row = tvRowOf(id);
    if (row) said(row.querySelector(".devices-note"), text, bad);
  }

  function tvRow(tv) {
    const name = tv.name || tv.id;
    const d = draftOf(tv.id);
    const note = el("p", { className: "devices-note", role: "status" });
    if (d.note) said(note, d.note.text, d.note.bad);
    const placeholder = (kind, words) => {
      words.hidden = kind === "stop";
      words.placeholder = t(kind === "web" ? "tv_url_ph" : "tv_words_ph");
      words.setAttribute("aria-label", words.placeholder);
    };
    const words = el("input", { type: "text", className: "tv-words", value: d.words,
      oninput: (e) => (d.words = e.currentTarget.value) });
    const kind = el("select", { className: "tv-kind", "aria-label": t("tv_kind"),
      onchange: (e) => {
        d.kind = e.currentTarget.value;
        placeholder(d.kind, e.currentTarget.closest(".devices-tv").querySelector(".tv-words"));
      } },
    ...TV_KINDS.map((k) => el("option", { value: k, selected: k === d.kind }, t("tv_kind_" + k))));
    placeholder(d.kind, words);

    // A call's button stays off until its answer, across redraws. A refusal
    // may be about a TV forgotten elsewhere: see refused().
    const busy = async (cls, work, done) => {
      if (d.busy.has(cls)) return;
      d.busy.add(cls);
      const button = tvRowOf(tv.id)?.querySelector(cls);
      if (button) button.disabled = true;
      tvSaid(tv.id, t("tv_sending", { name }), false);
      try {
        const answer = await work();
        tvSaid(tv.id, done(answer), false);
      } catch (e) {
        await refused(tv.id, name, e);
      } finally {
        d.busy.delete(cls);
        const now = tvRowOf(tv.id)?.querySelector(cls);
        if (now) now.disabled = false;
      }
    };
    const button = (cls, label, onclick) => el("button", { type: "button", className: "build-tool " + cls, disabled: d.busy.has("." + cls), onclick }, label);
    const show = button("tv-show", t("tv_show"), () =>
      busy(".tv-show", () => deskCall("tv", { op: "show", tv: tv.id, msg: tvMessage(d.kind, d.words) }),
        () => t("tv_shown", { name })));
    // The file choosers sit hidden beside their buttons.
    const pictureIn = el("input", { type: "file", accept: "image/*", hidden: true, className: "tv-picture-file",
      onchange: async (e) => {
        const file = e.currentTarget.files[0];
        e.currentTarget.value = "";
        if (!file) return;
        // The TV shows only pictures: a text or any other file picked through
        // "All files" is refused here, before anything is sent.
        if (!(await isPicture(file))) {
          tvSaid(tv.id, t("tv_not_picture"), true);
          return;
        }
        busy(".tv-picture", async () => deskCall("tv", { op: "picture", tv: tv.id, data: await readAsBase64(file), mime: file.type || "" }),
          () => t("tv_shown", { name }));
      } });
    const picture = button("tv-picture", t("tv_picture"), (e) => e.currentTarget.parentNode.querySelector(".tv-picture-file").click());
    const videoIn = el("input", { type: "file", accept: "video/*,.mkv,.ogv", hidden: true, className: "tv-video-file",
      onchange: (e) => {
        const file = e.currentTarget.files[0];
        e.currentTarget.value = "";
        if (!file) return;
        busy(".tv-video", () => sendVideo(tv.id, file), (a) => t("tv_video_sent", { name, url: a.url }));
      } });
    const video = button("tv-video", t("tv_video"), (e) => e.currentTarget.parentNode.querySelector(".tv-video-file").click());
    const rename = button("tv-rename", t("tv_rename"), async () => {
      const next = await askWords(t("tv_rename_ask"), name);
      if (next === null) return;
      try {
        await deskCall("tv", { op: "rename", tv: tv.id, name: next });
        await loadTVs();
      } catch (e) {
        await refused(tv.id, name, e);
      }
    });
    const forget = button("tv-forget", t("tv_forget"), async () => {
      if (!(await ask(t("tv_forget_ask", { name })))) return;
      try {
        await deskCall("tv", { op: "forget", tv: tv.id });
        toast(t("tv_forgotten", { name }));
        drafts.delete(tv.id);
        await loadTVs();
      } catch (e) {
        await refused(tv.id, name, e, true);
      }
    });
    return el("li", { className: "devices-tv", dataset: { tv: tv.id, key: "tv:" + tv.id } },
      el("div", { className: "devices-row" }, el("b", { className: "tv-name" }, name), rename, forget),
      el("div", { className: "devices-row" }, kind, words, show, picture, pictureIn, video, videoIn),
      note);
  }

  // The file goes as it is, with the TV and its name in the address.
  async function sendVideo(id, file) {
    const q = new URLSearchParams({ tv: id, name: file.name });
    let answer;
    try {
      const r = await fetch("/api/apps/tv_video?" + q, { method: "POST", body: file });
      answer = await r.json();
    } catch {
      throw new Error("offline");
    }
    if (!answer || answer.ok !== true) throw new Error((answer && answer.error) || "offline");
    return answer;
  }

  // A refused press on a TV's row may be about a TV forgotten elsewhere (in
  // another tab, on the phone): the list is read again, and a TV gone from
  // it is said so, or, for a forget, it is as asked.
  async function refused(id, name, e, forgetting = false) {
    await loadTVs();
    if (tvRowOf(id)) return tvSaid(id, e.message, true);
    drafts.delete(id);
    if (forgetting) toast(t("tv_forgotten", { name }));
    else said(tvNote, t("tv_gone_meanwhile", { name }), true);
  }

  // A rename's list, a forget's and the view shown again's may overlap.
  const tvReading = newestReading();
  async function loadTVs() {
    const newest = tvReading();
    try {
      const { tvs } = await deskCall("tv", { op: "list" });
      if (!newest()) return;
      const list = Array.isArray(tvs) ? tvs.filter((x) => x && typeof x.id === "string") : [];
      morphChildren(tvList, list.map(tvRow));
      said(tvNote, list.length ? "" : t("tv_none"), false);
    } catch (e) {
      if (newest()) said(tvNote, e.message, true);
    }
  }

  // ---------- servers ----------

  // The hosts whose open this page asked or follows.
  const opening = new Set();
  // A Forget's list and the list read after an open may overlap.
  const serverReading = newestReading();

  function serverRow(entry) {
    const again = el("button", { type: "button", className: "build-tool server-open", disabled: opening.has(entry.host),
      onclick: (e) => openServer(entry.host, e.currentTarget) }, t("devices_open"));
    const forget = el("button", { type: "button", className: "build-tool server-forget", onclick: async () => {
      const newest = serverReading();
      try {
        const a = await deskCall("remote", { op: "forget", host: entry.host });
        if (newest()) drawServers(a.recent);
      } catch (e) {
        said(serverNote, e.message, true);
      }
    } }, t("devices_forget"));
    return el("li", { className: "devices-server", dataset: { host: entry.host, key: "server:" + entry.host } },
      el("div", { className: "devices-row" }, el("b", { className: "server-host", title: entry.host }, entry.host), again, forget));
  }

  function drawServers(recent) {
    const list = Array.isArray(recent) ? recent.filter((r) => r && typeof r.host === "string") : [];
    morphChildren(serverList, list.length ? list.map(serverRow) : [el("li", { className: "note" }, t("devices_no_servers"))]);
  }

  async function loadServers() {
    const newest = serverReading();
    try {
      const a = await deskCall("remote", { op: "recent" });
      if (newest()) drawServers(a.recent);
      // Opens asked before a reload or from another tab: followed to their
      // end, also from a list drawn over by a newer one.
      for (const host of Array.isArray(a.opening) ? a.opening : []) {
        if (typeof host === "string" && !opening.has(host)) openServer(host, null, "join");
      }
    } catch (e) {
      said(serverNote, e.message, true);
    }
  }

  // The first open of a server may install Tessary there: minutes at most.
  // The browser may refuse a tab opened that long after the click: the
  // address is then a link in the note.
  // `op` "join" waits for the open under way in the program and starts none.
  async function openServer(host, button, op = "open") {
    if (button) button.disabled = true;
    opening.add(host);
    const row = serverList.querySelector(`.devices-server[data-host="${CSS.escape(host)}"] .server-open`);
    if (row) row.disabled = true;
    said(serverNote, t("devices_opening", { host }), false);
    try {
      const a = await deskCall("remote", { op, host });
      if (a.none) {
        said(serverNote, "", false);
        return;
      }
      said(serverNote, a.text || t("devices_opened", { host }), false);
      // A page that only followed the open opens no tab of its own: the
      // press that started it did.
      if (a.window === false && a.address && (op === "join" || !window.open(a.address, "_blank"))) {
        serverNote.append(" ", el("a", { href: a.address, target: "_blank", rel: "noopener" }, a.address));
      }
    } catch (e) {
      said(serverNote, e.message, true);
    } finally {
      opening.delete(host);
      if (button) button.disabled = false;
      loadServers();
    }
  }

  connect.addEventListener("click", async () => {
    const host = await askHost(t);
    if (host) openServer(host, connect);
  });

  if (!remote) loadServers();
  loadTVs();
  return { reload: () => (loadTVs(), remote ? null : loadServers()) };
}

// The "Connect to a server…" dialog: a host, with the SSH configuration's
// hosts suggested; "" when cancelled.
function askHost(t) {
  return new Promise((resolve) => {
    const listId = "devices-hosts";
    const input = el("input", { type: "text", className: "devices-host", required: true,
      placeholder: t("devices_host_ph"), autocomplete: "off", spellcheck: false });
    // "list" is a read-only property: it is set as the attribute.
    input.setAttribute("list", listId);
    const options = el("datalist", { id: listId });
    const form = el("form", { method: "dialog" },
      el("h2", {}, t("devices_connect")),
      el("label", { className: "field" }, el("span", {}, t("devices_host")), input, options),
      el("div", { className: "row" },
        el("button", { type: "submit", value: "go", className: "primary" }, t("devices_go")),
        el("button", { type: "submit", value: "", formNoValidate: true }, t("devices_cancel"))));
    const dialog = el("dialog", { className: "ask devices-dlg" }, form);
    dialog.addEventListener("close", () => {
      const host = dialog.returnValue === "go" ? input.value.trim() : "";
      dialog.remove();
      resolve(host);
    });
    document.body.append(dialog);
    dialog.showModal();
    input.focus();
    deskCall("project", { op: "hosts" })
      .then((a) => {
        const hosts = Array.isArray(a.hosts) ? a.hosts.filter((h) => typeof h === "string" && h) : [];
        options.replaceChildren(...hosts.map((h) => el("option", { value: h })));
      })
      .catch(() => {});
  });
}
