// The desk's Documents view: the list of documents as a tree, narrowed by a
// search and source chips, and the one picked shown in the sandboxed
// document viewer (or, for a PDF, the browser's own PDF view from a blob).
// The viewer has no origin: it hears only from this page and is answered
// only while it is the frame on screen.

import {
  MAX_ROWS,
  agoText,
  baseName,
  buildTree,
  countOf,
  findListed,
  goneAlready,
  itemKey,
  kindIcon,
  matches,
  sameItem,
  sizeText,
  spaceTree,
  viewerSandbox,
  webLink,
} from "./documents_model.js";
import { morphChildren } from "../lib/dom.js";
import { deskCall, newestReading } from "../lib/op.js";

const CLOSED_KEY = "desk:docs:closed";

const $ = (sel, root = document) => root.querySelector(sel);

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "text") node.textContent = v;
    else if (k === "class") node.className = v;
    else node.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c != null) node.append(c);
  return node;
}

const itemBody = (op, d) => ({ op, src: d.src, app: d.app, thread: d.thread || "", path: d.path });

function bytesOf(b64) {
  const bin = atob(b64 || "");
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// ctx: {t, locale(), toast, ask, theme(), onTheme(fn), openApp(id),
// openDiscussion(key, thread), spaces() → [{id, name, icon, research, apps}]}.
export function installDocuments(ctx) {
  const { t } = ctx;
  const view = $("#view-documents");
  const tree = $("#docs-tree", view);
  const find = $("#docs-find", view);
  const place = $("#docs-shown", view);
  const head = $("#docs-head", view);
  const scopeButton = $("#docs-scope", view);

  const state = {
    docs: [],
    src: "",
    space: null, // the space on screen, or null
    scopeAll: true,
    shown: null, // {item, doc, frame, pick}
    picks: 0,
    blobURL: "",
  };

  function closedSet() {
    try {
      const v = JSON.parse(localStorage.getItem(CLOSED_KEY) || "[]");
      return new Set(Array.isArray(v) ? v : []);
    } catch {
      return new Set();
    }
  }

  function saveClosed(set) {
    try {
      localStorage.setItem(CLOSED_KEY, JSON.stringify([...set]));
    } catch {
      // No storage: folders reopen next time.
    }
  }

  function originText(d) {
    if (d.src === "discuss") return t("docs_src_discuss", { title: d.title || "" });
    if (d.src === "run") return t("docs_src_run", { title: d.title || "" });
    if (d.src === "space") return t("docs_src_space");
    return t("docs_src_data");
  }

  function row(d, mixed) {
    const parts = [];
    if (mixed) parts.push(d.name || d.app);
    parts.push(originText(d), agoText(d.when, Date.now(), ctx.locale()), sizeText(d.size));
    const button = el(
      "button",
      { type: "button", class: "docs-row", "data-key": itemKey(d), title: d.path },
      el("span", { class: "docs-row-icon", text: kindIcon(d.kind) }),
      el("span", { class: "docs-row-text" },
        el("span", { class: "docs-row-name", text: baseName(d.path) }),
        el("span", { class: "docs-row-line", text: parts.join(" · ") })),
    );
    if (state.shown && sameItem(state.shown.item, d)) button.setAttribute("aria-current", "true");
    // A property: a row kept by the list's redraw takes this one's.
    button.onclick = () => pick(d);
    return button;
  }

  function nodeView(node, closed, searching) {
    const docs = node.docs.filter((d) => matches(d, find.value, state.src));
    const children = node.children.map((c) => nodeView(c, closed, searching)).filter(Boolean);
    const count = docs.length + children.reduce((n, c) => n + Number(c.dataset.count), 0);
    if (count === 0) return null;
    const details = el("details", { class: "docs-node", "data-key": "\u0001" + node.key, "data-node": node.key, "data-count": String(count) });
    details.open = searching || !closed.has(node.key);
    const label = [node.icon, node.label].filter(Boolean).join(" ");
    details.append(el("summary", {},
      el("span", { class: "docs-node-name", text: label }),
      el("span", { class: "docs-count", text: String(count) })));
    const owners = new Set(docs.map((d) => d.app));
    for (const d of docs.slice(0, MAX_ROWS)) details.append(row(d, owners.size > 1));
    details.append(...children);
    details.ontoggle = (e) => {
      const shown = e.currentTarget;
      if (e.target !== shown || searching) return;
      const set = closedSet();
      if (shown.open) set.delete(node.key);
      else set.add(node.key);
      saveClosed(set);
    };
    return details;
  }

  function nodes() {
    const spaces = (ctx.spaces && ctx.spaces()) || [];
    if (!state.scopeAll && state.space) return spaceTree(state.docs, state.space);
    return buildTree(state.docs, spaces, {
      research: t("docs_tree_research"),
      spaces: t("docs_tree_spaces"),
      other: t("docs_tree_other"),
    });
  }

  function renderList() {
    const searching = find.value.trim() !== "";
    const closed = closedSet();
    const shown = nodes().map((n) => nodeView(n, closed, searching)).filter(Boolean);
    scopeButton.hidden = !state.space;
    scopeButton.textContent = state.scopeAll ? t("docs_scope_space") : t("docs_scope_all");
    // Drawn again in place: a row under the pointer stays the node pressed.
    if (shown.length) {
      morphChildren(tree, shown);
      return;
    }
    const none = nodes().some((n) => countOf(n) > 0)
      ? t("docs_nomatch")
      : state.scopeAll ? t("docs_none") : t("docs_none_space");
    morphChildren(tree, [el("p", { class: "note docs-empty", text: none })]);
  }

  // Lists overlap (Look again, the view opened anew) and so do a list and
  // a delete: only the newest list begun is drawn, and one asked before a
  // delete was answered may still hold what it deleted, so it is asked
  // again. load() settles once the list drawn last is drawn.
  const listReading = newestReading();
  let deletes = 0; // deletes answered so far
  let latest = null;

  function load() {
    latest = readList(listReading());
    return latest;
  }

  async function readList(newest) {
    for (;;) {
      const before = deletes;
      let docs = [];
      let error = null;
      try {
        const answer = await deskCall("documents", { op: "list" });
        if (Array.isArray(answer.docs)) docs = answer.docs;
      } catch (e) {
        error = e;
      }
      if (!newest()) return latest;
      if (deletes !== before) continue;
      state.docs = docs;
      if (error) ctx.toast(error.message);
      renderList();
      return;
    }
  }

  function forget() {
    if (state.blobURL) URL.revokeObjectURL(state.blobURL);
    state.blobURL = "";
    state.shown = null;
  }

  function download(d, doc) {
    const blob = doc.b64 !== undefined
      ? new Blob([bytesOf(doc.b64)], { type: doc.mime || "application/octet-stream" })
      : new Blob([doc.text || ""], { type: "text/plain;charset=utf-8" });
    const url = URL.createObjectURL(blob);
    const a = el("a", { href: url, download: baseName(d.path) });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  async function showInFolder(d) {
    try {
      await deskCall("documents", itemBody("show", d));
      ctx.toast(t("docs_shown"));
    } catch (e) {
      ctx.toast(e.message);
    }
  }

  async function remove(d) {
    if (!(await ctx.ask(t("docs_del_q", { name: baseName(d.path) })))) return;
    try {
      await deskCall("documents", itemBody("delete", d));
    } catch (e) {
      if (!goneAlready(e)) {
        ctx.toast(e.message);
        return;
      }
    }
    deletes += 1;
    state.docs = state.docs.filter((x) => !sameItem(x, d));
    if (state.shown && sameItem(state.shown.item, d)) {
      forget();
      head.hidden = true;
      place.replaceChildren(el("p", { class: "note", text: t("docs_pick") }));
    }
    renderList();
  }

  function renderHead(d, doc) {
    const buttons = [];
    const button = (key, fn, off = false) => {
      const b = el("button", { type: "button", class: "docs-action", "data-do": key, "data-key": key, text: t(key) });
      // A property, which the redraw below hands to the button on the page.
      b.onclick = fn;
      b.disabled = off;
      buttons.push(b);
    };
    if (d.src !== "space") {
      button("docs_open_app", () =>
        d.src === "discuss" && ctx.openDiscussion ? ctx.openDiscussion(d.app, d.thread) : ctx.openApp(d.app));
    }
    // Until the document is read, its kind in the list foretells Copy and
    // Download, drawn off: the buttons then stand where they will stay.
    const whole = ["image", "pdf", "office"].includes(d.kind);
    if (doc ? typeof doc.text === "string" : !whole) {
      button("docs_copy", async () => {
        try {
          await navigator.clipboard.writeText(doc.text);
          ctx.toast(t("docs_copied"));
        } catch (e) {
          ctx.toast(e.message);
        }
      }, !doc);
    }
    if (doc ? doc.kind !== "office" : d.kind !== "office") button("docs_save", () => download(d, doc), !doc);
    button("docs_show", () => showInFolder(d));
    if (d.src === "discuss" || d.src === "space") button("docs_del", () => remove(d));
    const meta = [d.name || d.app, originText(d), d.path].filter(Boolean).join(" · ");
    let title = $(".docs-title", head);
    let actions = $(".docs-actions", head);
    if (!title || !actions) {
      title = el("div", { class: "docs-title" });
      actions = el("div", { class: "docs-actions" });
      head.replaceChildren(title, actions);
    }
    title.replaceChildren(el("h2", { text: baseName(d.path) }), el("p", { class: "docs-meta", text: meta }));
    // Drawn again once the document is read: the buttons that stand stay
    // in the page, so a press on one in that moment is not lost.
    morphChildren(actions, buttons);
    head.hidden = false;
  }

  async function pick(d) {
    const pickNo = ++state.picks;
    forget();
    state.shown = { item: d, doc: null, frame: null, pick: pickNo };
    // Still the one shown: neither a later pick nor its delete took its place.
    const mine = () => state.shown !== null && state.shown.pick === pickNo;
    for (const r of tree.querySelectorAll(".docs-row")) {
      if (r.dataset.key === itemKey(d)) r.setAttribute("aria-current", "true");
      else r.removeAttribute("aria-current");
    }
    renderHead(d, null);
    let doc;
    try {
      doc = await deskCall("documents", itemBody("read", d));
    } catch (e) {
      if (!mine()) return;
      place.replaceChildren(el("p", { class: "note docs-error", "data-kind": "error", text: t("docs_err", { err: e.message }) }));
      return;
    }
    if (!mine()) return;
    state.shown.doc = doc;
    renderHead(d, doc);
    if (doc.kind === "pdf") {
      state.blobURL = URL.createObjectURL(new Blob([bytesOf(doc.b64)], { type: "application/pdf" }));
      const frame = el("iframe", { class: "docs-frame docs-pdf", src: state.blobURL, title: baseName(d.path) });
      state.shown.frame = frame;
      place.replaceChildren(frame);
      return;
    }
    const frame = el("iframe", {
      class: "docs-frame",
      sandbox: viewerSandbox(doc.kind),
      src: "viewer/index.html",
      title: baseName(d.path),
    });
    state.shown.frame = frame;
    place.replaceChildren(frame);
  }

  function fullDoc(shown) {
    return {
      ...shown.doc,
      path: shown.item.path,
      theme: ctx.theme(),
      cutNote: t("docs_cut"),
    };
  }

  async function answerImage(shown, msg) {
    const found = findListed(state.docs, shown.item, msg.rel);
    let value = "";
    if (found && found.kind === "image") {
      try {
        const doc = await deskCall("documents", itemBody("read", found));
        if (doc.mime && doc.b64) value = "data:" + doc.mime + ";base64," + doc.b64;
      } catch {
        value = "";
      }
    }
    // The frame may have been replaced meanwhile.
    if (state.shown !== shown || !shown.frame.contentWindow) return;
    shown.frame.contentWindow.postMessage({ type: "answer", id: msg.id, value }, "*");
  }

  window.addEventListener("message", (e) => {
    const shown = state.shown;
    if (!shown || !shown.frame || !shown.doc || e.source !== shown.frame.contentWindow) return;
    const msg = e.data;
    if (!msg || typeof msg !== "object") return;
    if (msg.type === "ready") {
      shown.frame.contentWindow.postMessage({ type: "show", doc: fullDoc(shown) }, "*");
    } else if (msg.type === "image") {
      answerImage(shown, msg);
    } else if (msg.type === "open") {
      const found = findListed(state.docs, shown.item, msg.rel);
      if (found) pick(found);
    } else if (msg.type === "link") {
      if (webLink(msg.href)) window.open(msg.href, "_blank", "noopener");
    }
  });

  ctx.onTheme((theme) => {
    const shown = state.shown;
    if (shown && shown.frame && shown.doc && shown.doc.kind !== "pdf" && shown.frame.contentWindow) {
      shown.frame.contentWindow.postMessage({ type: "theme", theme }, "*");
    }
  });

  find.addEventListener("input", renderList);
  for (const chip of view.querySelectorAll(".docs-chips button")) {
    chip.addEventListener("click", () => {
      state.src = chip.dataset.src;
      for (const c of view.querySelectorAll(".docs-chips button")) {
        c.setAttribute("aria-pressed", String(c === chip));
      }
      renderList();
    });
  }
  $("#docs-refresh", view).addEventListener("click", load);
  scopeButton.addEventListener("click", () => {
    state.scopeAll = !state.scopeAll;
    renderList();
  });

  return {
    // space: the space on screen, or none for every document; want: a
    // document to show (scope widened when it is not in the space's).
    async open({ space = null, want = null } = {}) {
      state.space = space;
      state.scopeAll = !space;
      await load();
      if (!want) return;
      const found = state.docs.find((d) => sameItem(d, want));
      if (!found) return;
      if (space && !spaceTree(state.docs, space).some((n) => n.docs.some((d) => sameItem(d, found)) ||
          n.children.some((c) => c.docs.some((d) => sameItem(d, found))))) {
        state.scopeAll = true;
        renderList();
      }
      pick(found);
    },
  };
}
