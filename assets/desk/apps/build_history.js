// The build panel's History: the earlier chats of the open app, kept by the
// program in its "build-chats". The person starts a new chat, searches,
// opens, names, removes and brings back earlier ones. Runs on the page's one
// thread; every change goes through the "chat" op's history operations.

import { whenText } from "../lib/i18n.js";
import { followAct, repeatKeys, startAct } from "../lib/keyed_acts.js";
import { deskCall, newestReading } from "../lib/op.js";

// A listed chat's heading: its name, else its first ask, else a stand-in.
export function chatLabel(chat, untitled) {
  if (chat && typeof chat.name === "string" && chat.name.trim()) return chat.name;
  if (chat && typeof chat.title === "string" && chat.title.trim()) return chat.title;
  return untitled;
}

// ui: {t, lang, toast, chatID() (the open app or ""), busy() (a build runs),
// flush() (a promise: the current chat written), started() (the new chat
// began), showOld(log, label) (an earlier chat opened)}.
export function installHistory(ui) {
  const { t } = ui;
  const $ = (sel) => document.querySelector(sel);
  const box = $("#build-history");
  const list = $("#build-chats");
  const search = $("#build-search");
  const toggle = $("#build-history-button");
  const fresh = $("#build-new-chat");
  let timer = null;
  // A reading overtaken by a later one (a search typed meanwhile, another
  // app's panel) is older than what that one draws, and is not drawn.
  const reading = newestReading();
  // A chat brought back is removed by an act of its own.
  const removes = repeatKeys("build-chat-remove");

  async function refresh() {
    const id = ui.chatID();
    const still = reading();
    if (!id) {
      list.replaceChildren();
      return;
    }
    let chats = [];
    try {
      chats = (await deskCall("chat", { id, op: "history", q: search.value })).chats || [];
    } catch (e) {
      if (!still()) return;
      ui.toast(e.message);
    }
    if (!still()) return;
    if (!chats.length) {
      const li = document.createElement("li");
      li.className = "build-chats-none";
      li.textContent = search.value.trim() ? t("history_none_found") : t("history_none");
      list.replaceChildren(li);
      return;
    }
    list.replaceChildren(...chats.map((c) => item(id, c)));
  }

  // Whether the chat `at` of `id` is listed, read afresh (null when that
  // fails): what a change whose answer was lost, or refused as done
  // already, did.
  async function listed(id, at) {
    try {
      const chats = (await deskCall("chat", { id, op: "history", q: "" })).chats || [];
      return chats.some((c) => c.at === at);
    } catch {
      return null;
    }
  }

  function item(id, chat) {
    const li = document.createElement("li");
    li.className = "build-chat";
    li.dataset.at = chat.at;
    const open = document.createElement("button");
    open.type = "button";
    open.className = "build-chat-open";
    open.textContent = chatLabel(chat, t("history_untitled"));
    open.addEventListener("click", async () => {
      try {
        const a = await deskCall("chat", { id, op: "old", at: chat.at });
        ui.showOld(Array.isArray(a.log) ? a.log : [], open.textContent);
      } catch (e) {
        ui.toast(e.message);
      }
    });
    const meta = document.createElement("span");
    meta.className = "build-chat-meta";
    meta.textContent = t("history_meta", { when: whenText(chat.when, ui.lang()), n: chat.n });
    li.append(open, meta);
    if (typeof chat.found === "string" && chat.found) {
      const found = document.createElement("span");
      found.className = "build-chat-found";
      found.textContent = chat.found;
      li.append(found);
    }
    const rename = document.createElement("button");
    rename.type = "button";
    rename.className = "build-chat-rename";
    rename.textContent = t("history_rename");
    rename.addEventListener("click", () => renameIn(li, id, chat, open));
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "build-chat-remove";
    remove.textContent = t("history_remove");
    // A Remove under way is followed by every drawing of the row (the list
    // read again meanwhile), so it is not offered twice and its outcome
    // shows on the row drawn now.
    const key = removes.of(id + "/" + chat.at);
    const view = {
      busy() {
        remove.disabled = true;
        rename.disabled = true;
      },
      done: () => shownGone(li, id, chat, open),
      failed() {
        remove.disabled = false;
        rename.disabled = false;
      },
    };
    remove.addEventListener("click", () => startAct(key, view, async () => {
      try {
        await deskCall("chat", { id, op: "delete", at: chat.at });
      } catch (e) {
        // Removed already (an earlier press, another tab): shown so.
        if ((await listed(id, chat.at)) !== false) {
          ui.toast(e.message);
          throw e;
        }
      }
      return "removed";
    }));
    const actions = document.createElement("span");
    actions.className = "build-chat-actions";
    actions.append(rename, remove);
    li.append(actions);
    const followed = followAct(key, view);
    if (followed && followed.outcome) shownGone(li, id, chat, open);
    return li;
  }

  // The row of a removed chat: what was removed, and Bring back.
  function shownGone(li, id, chat, open) {
    const back = document.createElement("button");
    back.type = "button";
    back.className = "build-chat-undelete";
    back.textContent = t("history_bring_back");
    back.addEventListener("click", async () => {
      try {
        await deskCall("chat", { id, op: "undelete", at: chat.at });
      } catch (e) {
        // Not back: the row stays, for another try (the list read
        // again would not show the removed chat).
        if ((await listed(id, chat.at)) !== true) {
          ui.toast(e.message);
          return;
        }
      }
      // Back: a Remove of it from now on is a new one.
      removes.ended(id + "/" + chat.at);
      refresh();
    });
    const gone = document.createElement("span");
    gone.className = "build-chat-gone";
    gone.textContent = t("history_removed", { name: open.textContent });
    li.replaceChildren(gone, back);
    li.dataset.gone = "1";
  }

  function renameIn(li, id, chat, open) {
    const input = document.createElement("input");
    input.className = "build-chat-name";
    input.value = typeof chat.name === "string" ? chat.name : "";
    input.placeholder = chatLabel(chat, t("history_untitled"));
    input.setAttribute("aria-label", t("history_rename"));
    open.replaceWith(input);
    input.focus();
    let done = false;
    const finish = async (keep) => {
      if (done) return;
      done = true;
      if (keep) {
        try {
          await deskCall("chat", { id, op: "rename", at: chat.at, name: input.value });
        } catch (e) {
          ui.toast(e.message);
        }
      }
      refresh();
    };
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") finish(true);
      if (e.key === "Escape") finish(false);
    });
    input.addEventListener("blur", () => finish(true));
  }

  async function newChat() {
    const id = ui.chatID();
    if (!id || ui.busy()) return;
    try {
      await ui.flush();
      await deskCall("chat", { id, op: "new" });
    } catch (e) {
      ui.toast(e.message);
      return;
    }
    ui.started();
    refresh();
  }

  function setOpen(open) {
    box.hidden = !open;
    toggle.setAttribute("aria-expanded", String(open));
    if (open) refresh();
  }

  toggle.addEventListener("click", () => setOpen(box.hidden));
  fresh.addEventListener("click", newChat);
  search.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(refresh, 250);
  });

  return {
    // The panel shows another app (or a new one): the list follows it.
    reset() {
      reading();
      search.value = "";
      setOpen(false);
      toggle.hidden = !ui.chatID();
    },
    refresh,
  };
}
