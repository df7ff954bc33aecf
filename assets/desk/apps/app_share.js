// Sending an app: as a link (the "send" op; the link to copy and how much
// data went with it), to the person's own phone ("to_phone"), and the
// Replies sheet of an app's inbox over the "inbox" op, with the unread
// counts on the Apps page's tiles. Replies come from other people: every
// name, address and value goes in as text.
import { el } from "../lib/dom.js";
import { deskCall, newestReading, readAfterOverlap } from "../lib/op.js";

// Refreshes the tiles' counts while the page is open; the program fetches
// the inboxes every few minutes.
const UNREAD_EVERY_MS = 60000;
// The op's answer for an app whose inbox was not made on this computer.
const NOT_OWNER = "only the creator's Tessary can read this app's replies";

// One CSV field: quoted when it holds a comma, a quote or a line break.
function csvField(v) {
  const s = v === null || v === undefined ? "" : typeof v === "string" ? v : JSON.stringify(v);
  return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

// The replies as CSV: one row per reply, oldest first, a column per data
// key, and a "data" column for data that is not an object.
export function repliesCSV(items, names) {
  const plain = (d) => d !== null && typeof d === "object" && !Array.isArray(d);
  const keys = [];
  for (const it of items) {
    if (plain(it.data)) for (const k of Object.keys(it.data)) if (!keys.includes(k)) keys.push(k);
  }
  const other = items.some((it) => !plain(it.data) && it.data !== null && it.data !== undefined);
  const rows = [["seq", "time", "from", "sender", "email", "verified", ...keys, ...(other ? ["data"] : [])]];
  for (const it of items) {
    const r = [
      it.seq,
      new Date(it.at).toISOString(),
      (it.sender && names[it.sender]) || it.from,
      it.sender || "",
      it.email || "",
      it.verified ? "yes" : "no",
      ...keys.map((k) => (plain(it.data) ? it.data[k] : "")),
    ];
    if (other) r.push(plain(it.data) ? "" : it.data);
    rows.push(r);
  }
  return rows.map((r) => r.map(csvField).join(",")).join("\r\n") + "\r\n";
}

// desk: {t, toast, ask, locale() (for times), appByID(id), unreadChanged()}.
export function installAppShare(desk) {
  const { t, toast, ask } = desk;
  const name = (id) => {
    const app = desk.appByID(id);
    return (app && app.name) || id;
  };
  let unread = {};

  // ---------- the link ----------

  const sendBox = el("dialog", { className: "ask share-send" });
  const sendTitle = el("h2", {});
  const withData = el("input", { type: "checkbox", id: "share-with-data" });
  const make = el("button", { type: "button", className: "primary", id: "share-make" }, t("share_make"));
  const sendStatus = el("p", { className: "phone-status", id: "share-status", role: "status" });
  const linkField = el("input", { readOnly: true, id: "share-link", className: "share-link" });
  const copy = el("button", { type: "button", id: "share-copy" }, t("share_copy"));
  const dataLine = el("p", { id: "share-data" });
  const result = el("div", { className: "share-result", hidden: true },
    el("label", { htmlFor: "share-link" }, t("share_link")),
    el("div", { className: "share-row" }, linkField, copy),
    dataLine,
    el("p", { className: "phone-hint" }, t("share_days")));
  const sendError = el("p", { className: "git-error", role: "alert", hidden: true });
  sendBox.append(el("form", { method: "dialog" },
    sendTitle,
    el("label", {}, withData, " ", t("share_with_data")),
    sendStatus, result, sendError,
    el("menu", {}, make, el("button", { value: "close" }, t("share_close")))));
  document.body.append(sendBox);
  let sendID = "";
  // Each opening of a dialog is a reading of its own: an answer asked in an
  // earlier one (another app's, maybe) is neither shown nor kept, and a
  // press on what it would draw cannot act on the app shown now.
  const sendOpened = newestReading();
  let sendStill = sendOpened();

  function openSend(id) {
    sendStill = sendOpened();
    sendID = id;
    sendTitle.textContent = t("share_send_title", { name: name(id) });
    withData.checked = false;
    sendStatus.textContent = "";
    result.hidden = true;
    sendError.hidden = true;
    make.disabled = false;
    sendBox.showModal();
  }

  make.addEventListener("click", async () => {
    const still = sendStill;
    make.disabled = true;
    sendError.hidden = true;
    result.hidden = true;
    sendStatus.textContent = t("share_making");
    try {
      const a = await deskCall("send", { id: sendID, with_data: withData.checked });
      if (!still()) return;
      linkField.value = a.link;
      const n = Number(a.data) || 0;
      dataLine.textContent = n === 0 ? t("share_data_none") : n === 1 ? t("share_data_one") : t("share_data_many", { n });
      result.hidden = false;
      sendStatus.textContent = "";
      linkField.focus();
      linkField.select();
    } catch (e) {
      if (!still()) return;
      sendStatus.textContent = "";
      sendError.textContent = e.message;
      sendError.hidden = false;
    } finally {
      if (still()) make.disabled = false;
    }
  });

  copy.addEventListener("click", async () => {
    linkField.select();
    try {
      await navigator.clipboard.writeText(linkField.value);
    } catch {
      // No clipboard access: the selected field still copies by hand.
      document.execCommand("copy");
    }
    toast(t("share_copied"));
  });

  // ---------- to the phone ----------

  async function toPhone(id) {
    try {
      const a = await deskCall("to_phone", { id });
      toast(t(a.seen ? "share_phone_seen" : "share_phone_unseen", { name: name(id) }));
    } catch (e) {
      toast(e.message);
    }
  }

  // ---------- the Replies sheet ----------

  const sheet = el("dialog", { className: "ask replies-sheet" });
  const sheetTitle = el("h2", {});
  const verify = el("input", { type: "checkbox", id: "replies-verify" });
  const verifyNote = el("p", { className: "phone-hint", hidden: true }, t("replies_verify_again"));
  const csv = el("button", { type: "button", id: "replies-csv" }, t("replies_csv"));
  const clear = el("button", { type: "button", id: "replies-clear" }, t("replies_clear"));
  const off = el("button", { type: "button", id: "replies-off" }, t("replies_off"));
  const status = el("p", { className: "phone-status", id: "replies-status", role: "status" });
  const sheetError = el("p", { className: "git-error", role: "alert", hidden: true });
  const list = el("ol", { className: "replies-list" });
  const tools = el("div", { className: "replies-tools" },
    el("label", {}, verify, " ", t("replies_verify")), csv, clear, off);
  sheet.append(el("form", { method: "dialog" },
    sheetTitle, tools, verifyNote, status, sheetError, list,
    el("menu", {}, el("button", { value: "close" }, t("share_close")))));
  document.body.append(sheet);
  // still: whether the sheet is the one opened when it was read (as for the
  // Send dialog).
  const sheetOpened = newestReading();
  const s = { id: "", answer: null, renaming: "", still: sheetOpened() };

  // A fetch's answer may come after a Remove's made later, with the
  // removed reply in it: ops that overlapped are followed by one more read.
  const ops = readAfterOverlap((id) => {
    if (sheet.open && s.id === id) inbox("items");
  });

  // One inbox op for the shown app; the answer's items redraw the sheet.
  // Null for a failure, or an answer for a sheet shown before.
  async function inbox(op, more = {}) {
    const still = s.still;
    const id = s.id;
    sheetError.hidden = true;
    let a = null;
    try {
      a = await ops.run(id, () => deskCall("inbox", { id, op, ...more }));
    } catch (e) {
      if (!still()) return null;
      sheetError.textContent = e.message;
      sheetError.hidden = false;
    }
    if (!still()) return null;
    if (a && a.items) s.answer = a;
    draw();
    return a;
  }

  function draw() {
    const a = s.answer;
    tools.hidden = !a;
    if (!a) {
      list.replaceChildren();
      return;
    }
    verify.checked = !!a.verify;
    status.textContent = a.items.length ? t("replies_count", { n: a.items.length, unread: a.unread }) : t("replies_none");
    const names = a.names || {};
    list.replaceChildren(...[...a.items].reverse().map((it) => row(it, names)));
  }

  function row(it, names) {
    const who = (it.sender && names[it.sender]) || it.from;
    const head = el("div", { className: "reply-head" },
      el("strong", { className: "reply-from" }, String(who)),
      el("time", { dateTime: new Date(it.at).toISOString() }, new Date(it.at).toLocaleString(desk.locale())));
    if (it.email) head.append(el("span", { className: "reply-email" }, t("replies_verified", { email: it.email })));
    if (!it.bad && !it.verified) head.append(el("span", { className: "phone-hint" }, t("replies_unsigned")));
    const item = el("li", { className: "reply", dataset: { seq: String(it.seq) } }, head);
    const actions = el("div", { className: "reply-actions" });
    if (it.sender) {
      if (s.renaming === it.sender) {
        const field = el("input", { className: "reply-name-field", value: names[it.sender] || "", placeholder: it.from });
        field.setAttribute("aria-label", t("replies_rename"));
        const save = el("button", { type: "button", className: "reply-name-save" }, t("replies_save_name"));
        const done = async () => {
          s.renaming = "";
          await inbox("name", { sender: it.sender, name: field.value });
        };
        save.addEventListener("click", done);
        field.addEventListener("keydown", (e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            done();
          }
        });
        actions.append(field, save);
        queueMicrotask(() => field.focus());
      } else {
        const b = el("button", { type: "button", className: "reply-sender", title: t("replies_rename") }, names[it.sender] || it.sender);
        b.addEventListener("click", () => {
          s.renaming = it.sender;
          draw();
        });
        actions.append(b);
      }
    }
    const remove = el("button", { type: "button", className: "reply-remove" }, t("replies_remove"));
    remove.addEventListener("click", () => inbox("remove", { seq: it.seq }));
    actions.append(remove);
    const whom = it.email || it.sender || "";
    if (whom) {
      const block = el("button", { type: "button", className: "reply-block" }, t("replies_block"));
      block.addEventListener("click", async () => {
        if (await ask(t("replies_block_ask", { who: it.email || who }))) await inbox("block", { who: whom });
        if (!sheet.open) sheet.showModal();
      });
      actions.append(block);
    }
    item.append(actions);
    if (it.bad) {
      item.append(el("p", { className: "phone-hint reply-bad" }, t("replies_bad")));
    } else if (it.data && typeof it.data === "object" && !Array.isArray(it.data)) {
      item.append(el("table", { className: "reply-data" }, el("tbody", {},
        ...Object.entries(it.data).map(([k, v]) => el("tr", {}, el("th", {}, k), el("td", {}, typeof v === "string" ? v : JSON.stringify(v)))))));
    } else {
      item.append(el("pre", { className: "reply-data" }, JSON.stringify(it.data)));
    }
    return item;
  }

  async function openReplies(id) {
    const still = sheetOpened();
    s.still = still;
    s.id = id;
    s.answer = null;
    s.renaming = "";
    sheetTitle.textContent = t("replies_title", { name: name(id) });
    verifyNote.hidden = true;
    sheetError.hidden = true;
    status.textContent = t("replies_loading");
    draw();
    sheet.showModal();
    let items;
    try {
      items = await deskCall("inbox", { id, op: "items" });
    } catch (e) {
      if (!still()) return;
      // No inbox made here yet: nobody could reply so far.
      status.textContent = e.message === NOT_OWNER ? t("replies_none") : "";
      if (e.message !== NOT_OWNER) {
        sheetError.textContent = e.message;
        sheetError.hidden = false;
      }
      return;
    }
    if (!still()) return;
    s.answer = items;
    draw();
    status.textContent = t("replies_loading");
    await inbox("fetch");
    refreshUnread();
  }

  verify.addEventListener("change", async () => {
    const a = await inbox("verify", { on: verify.checked });
    if (a && verify.checked) verifyNote.hidden = false;
  });
  csv.addEventListener("click", () => {
    if (!s.answer) return;
    const blob = new Blob([repliesCSV(s.answer.items, s.answer.names || {})], { type: "text/csv" });
    const a = el("a", { href: URL.createObjectURL(blob), download: s.id + "-replies.csv" });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  });
  clear.addEventListener("click", async () => {
    const go = await ask(t("replies_clear_ask", { name: name(s.id) }));
    if (!sheet.open) sheet.showModal();
    // What the sheet shows goes, not a reply fetched since it was drawn.
    const seqs = (s.answer?.items || []).map((it) => it.seq).filter(Number.isInteger);
    if (go) await inbox("clear", { upto: seqs.length ? Math.max(...seqs) : 0 });
  });
  off.addEventListener("click", async () => {
    const go = await ask(t("replies_off_ask", { name: name(s.id) }));
    if (!sheet.open) sheet.showModal();
    if (!go) return;
    const a = await inbox("off");
    if (a && a.off) {
      s.answer = null;
      draw();
      status.textContent = t("replies_are_off");
      refreshUnread();
    }
  });
  sheet.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && e.target.matches("input")) e.preventDefault();
  });
  sheet.addEventListener("close", refreshUnread);

  // ---------- the Apps page's counts ----------

  // The tiles are drawn again only when a count changed: a redraw under the
  // person's pointer would swallow a click.
  async function refreshUnread() {
    let now;
    try {
      now = (await deskCall("inbox", { op: "unread" })).unread || {};
    } catch {
      return;
    }
    const same = (a, b) => Object.keys(a).length === Object.keys(b).length && Object.keys(a).every((k) => a[k] === b[k]);
    if (same(now, unread)) return;
    unread = now;
    desk.unreadChanged();
  }
  setInterval(() => {
    if (!document.hidden) refreshUnread();
  }, UNREAD_EVERY_MS);

  // Puts each app's count of unread replies on its tile; the count opens
  // the sheet.
  function tiles(root) {
    for (const tile of root.querySelectorAll(".tile[data-app]")) {
      const id = tile.dataset.app;
      const n = unread[id] || 0;
      if (!n) continue;
      const badge = el("span", { className: "tile-replies", role: "button", tabIndex: 0, title: t("replies_unread", { n }) }, String(n));
      badge.setAttribute("aria-label", t("replies_unread", { n }));
      const openIt = (e) => {
        e.preventDefault();
        e.stopPropagation();
        openReplies(id);
      };
      badge.addEventListener("click", openIt);
      badge.addEventListener("keydown", (e) => {
        if (e.key === "Enter" || e.key === " ") openIt(e);
      });
      tile.append(badge);
    }
  }

  // ---------- the app bar ----------

  const bar = document.querySelector("#appbar");
  const buttons = {
    send: el("button", { type: "button", className: "appbar-button appbar-text", id: "appbar-send" }, t("share_send")),
    replies: el("button", { type: "button", className: "appbar-button appbar-text", id: "appbar-replies" }, t("replies_button")),
    phone: el("button", { type: "button", className: "appbar-button appbar-text", id: "appbar-phone" }, t("share_phone")),
  };
  let shown = "";
  if (bar) bar.append(buttons.send, buttons.replies, buttons.phone);
  buttons.send.addEventListener("click", () => shown && openSend(shown));
  buttons.replies.addEventListener("click", () => shown && openReplies(shown));
  buttons.phone.addEventListener("click", () => shown && toPhone(shown));

  // The app shown in the bar (or null): Replies shows for an app that asks
  // for replies.
  function appShown(app) {
    shown = app ? app.id : "";
    const perms = app && Array.isArray(app.permissions) ? app.permissions : [];
    buttons.replies.hidden = !(perms.includes("reply") || (app && unread[app.id]));
  }

  refreshUnread();
  return { tiles, appShown, refreshUnread, openSend, openReplies, toPhone };
}
