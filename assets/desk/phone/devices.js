// The Phone view's Devices: the TVs the phone paired (show a text, a page,
// a board, a picture or a video file on one, stop it, rename or forget it)
// and the servers opened lately in a window of their own (open again,
// forget, connect to another). A desk that shows a server marks itself
// with the host by its brand and lists no servers of its own.

import { el } from "../lib/dom.js";
import { deskCall } from "../lib/op.js";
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

  function tvRow(tv) {
    const name = tv.name || tv.id;
    const note = el("p", { className: "devices-note", role: "status" });
    const kind = el("select", { className: "tv-kind", "aria-label": t("tv_kind") },
      ...TV_KINDS.map((k) => el("option", { value: k }, t("tv_kind_" + k))));
    const words = el("input", { type: "text", className: "tv-words", placeholder: t("tv_words_ph"), "aria-label": t("tv_words_ph") });
    const show = el("button", { type: "button", className: "build-tool tv-show" }, t("tv_show"));
    const pictureIn = el("input", { type: "file", accept: "image/*", hidden: true, className: "tv-picture-file" });
    const picture = el("button", { type: "button", className: "build-tool tv-picture" }, t("tv_picture"));
    const videoIn = el("input", { type: "file", accept: "video/*,.mkv,.ogv", hidden: true, className: "tv-video-file" });
    const video = el("button", { type: "button", className: "build-tool tv-video" }, t("tv_video"));
    const rename = el("button", { type: "button", className: "build-tool tv-rename" }, t("tv_rename"));
    const forget = el("button", { type: "button", className: "build-tool tv-forget" }, t("tv_forget"));
    const placeholder = () => {
      words.hidden = kind.value === "stop";
      words.placeholder = t(kind.value === "web" ? "tv_url_ph" : "tv_words_ph");
      words.setAttribute("aria-label", words.placeholder);
    };
    kind.addEventListener("change", placeholder);
    placeholder();

    const busy = async (button, work, done) => {
      button.disabled = true;
      said(note, t("tv_sending", { name }), false);
      try {
        const answer = await work();
        said(note, done(answer), false);
      } catch (e) {
        said(note, e.message, true);
      } finally {
        button.disabled = false;
      }
    };
    show.addEventListener("click", () =>
      busy(show, () => deskCall("tv", { op: "show", tv: tv.id, msg: tvMessage(kind.value, words.value) }),
        () => t("tv_shown", { name })));
    picture.addEventListener("click", () => pictureIn.click());
    pictureIn.addEventListener("change", async () => {
      const file = pictureIn.files[0];
      pictureIn.value = "";
      if (!file) return;
      // The TV shows only pictures: a text or any other file picked through
      // "All files" is refused here, before anything is sent.
      if (!(await isPicture(file))) {
        said(note, t("tv_not_picture"), true);
        return;
      }
      busy(picture, async () => deskCall("tv", { op: "picture", tv: tv.id, data: await readAsBase64(file), mime: file.type || "" }),
        () => t("tv_shown", { name }));
    });
    video.addEventListener("click", () => videoIn.click());
    videoIn.addEventListener("change", () => {
      const file = videoIn.files[0];
      videoIn.value = "";
      if (!file) return;
      busy(video, () => sendVideo(tv.id, file), (a) => t("tv_video_sent", { name, url: a.url }));
    });
    rename.addEventListener("click", async () => {
      const next = window.prompt(t("tv_rename_ask"), name);
      if (next === null) return;
      try {
        await deskCall("tv", { op: "rename", tv: tv.id, name: next });
        await loadTVs();
      } catch (e) {
        said(note, e.message, true);
      }
    });
    forget.addEventListener("click", async () => {
      if (!(await ask(t("tv_forget_ask", { name })))) return;
      try {
        await deskCall("tv", { op: "forget", tv: tv.id });
        toast(t("tv_forgotten", { name }));
        await loadTVs();
      } catch (e) {
        said(note, e.message, true);
      }
    });
    return el("li", { className: "devices-tv", dataset: { tv: tv.id } },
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

  async function loadTVs() {
    try {
      const { tvs } = await deskCall("tv", { op: "list" });
      const list = Array.isArray(tvs) ? tvs.filter((x) => x && typeof x.id === "string") : [];
      tvList.replaceChildren(...list.map(tvRow));
      said(tvNote, list.length ? "" : t("tv_none"), false);
    } catch (e) {
      said(tvNote, e.message, true);
    }
  }

  // ---------- servers ----------

  function serverRow(entry) {
    const again = el("button", { type: "button", className: "build-tool server-open" }, t("devices_open"));
    const forget = el("button", { type: "button", className: "build-tool server-forget" }, t("devices_forget"));
    again.addEventListener("click", () => openServer(entry.host, again));
    forget.addEventListener("click", async () => {
      try {
        const a = await deskCall("remote", { op: "forget", host: entry.host });
        drawServers(a.recent);
      } catch (e) {
        said(serverNote, e.message, true);
      }
    });
    return el("li", { className: "devices-server", dataset: { host: entry.host } },
      el("div", { className: "devices-row" }, el("b", { className: "server-host", title: entry.host }, entry.host), again, forget));
  }

  function drawServers(recent) {
    const list = Array.isArray(recent) ? recent.filter((r) => r && typeof r.host === "string") : [];
    serverList.replaceChildren(...list.map(serverRow));
    if (!list.length) serverList.append(el("li", { className: "note" }, t("devices_no_servers")));
  }

  async function loadServers() {
    try {
      drawServers((await deskCall("remote", { op: "recent" })).recent);
    } catch (e) {
      said(serverNote, e.message, true);
    }
  }

  // The first open of a server may install Tessary there: minutes at most.
  // The browser may refuse a tab opened that long after the click: the
  // address is then a link in the note.
  async function openServer(host, button) {
    if (button) button.disabled = true;
    said(serverNote, t("devices_opening", { host }), false);
    try {
      const a = await deskCall("remote", { op: "open", host });
      said(serverNote, a.text || t("devices_opened", { host }), false);
      if (a.window === false && a.address && !window.open(a.address, "_blank")) {
        serverNote.append(" ", el("a", { href: a.address, target: "_blank", rel: "noopener" }, a.address));
      }
    } catch (e) {
      said(serverNote, e.message, true);
    } finally {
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
