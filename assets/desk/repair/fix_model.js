// The rules of the Fix Tessary page, apart from the page so they can be
// tested alone: a change's state, the ask's body, which tool results change
// the list of changes, and the app trouble line's text and its ask.

// The chat of the repair assistant, as the program keeps it.
export const FIX_CHAT = "tessary:fix";
// How long the chat waits after a change before it is saved, and how much.
export const FIX_SAVE_MS = 300;
export const FIX_CHAT_KEEP = 200;
// How often the app trouble line asks again while an app is shown.
export const TROUBLE_EVERY_MS = 20_000;

// The tools whose good result may have changed the journal.
export const CHANGING_TOOLS = new Set([
  "restore_space", "reopen_folder_space", "restore_app_version", "bring_back_app", "app_write_file",
  "app_edit_file", "app_delete_file", "propose_data_change", "undo_change",
]);

// "undone", "waiting", "declined" or "done", read in that order.
export function changeState(c) {
  if (c && c.undone) return "undone";
  if (c && c.waiting) return "waiting";
  if (c && c.declined) return "declined";
  return "done";
}

// Newest first, as the page shows them.
export function changesShown(list) {
  return (Array.isArray(list) ? list : []).slice().reverse();
}

export function fixAsk(prompt, page, chatEmpty, model, attachments) {
  const body = { prompt, page: page || "fix", fresh: Boolean(chatEmpty) };
  if (model) body.model = model;
  if (Array.isArray(attachments) && attachments.length) body.attachments = attachments;
  return body;
}

// Whether a stream event means the list of changes should be read again.
export function changesJournal(ev) {
  return Boolean(ev && ev.type === "tool_result" && ev.ok === true && CHANGING_TOOLS.has(ev.name));
}

// The entries to keep: the newest FIX_CHAT_KEEP.
export function fixChatToSave(entries) {
  const list = Array.isArray(entries) ? entries : [];
  return list.length > FIX_CHAT_KEEP ? list.slice(list.length - FIX_CHAT_KEEP) : list.slice();
}

// Whether the trouble line shows: errors, and not the one dismissed.
export function troubleShown(trouble, dismissed) {
  return Boolean(trouble && trouble.ok && trouble.count > 0 && trouble.last !== dismissed);
}

// The app's own Build ask, carrying its log lines.
export function troubleAsk(t, trouble) {
  return t("fix_trouble_ask", { log: (trouble.log || []).join("\n") });
}
