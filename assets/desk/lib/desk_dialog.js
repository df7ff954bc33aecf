// The desk's shared dialog and its pieces, used by the Services page, its
// cards' dialogs and the copy dialog: one dialog at a time, a title and a
// body that the caller fills. Every text goes in as text, never as markup.

import { t } from "./i18n.js";

let dialog = null;
let titleEl = null;
let bodyEl = null;

function made() {
  if (dialog) return;
  dialog = document.createElement("dialog");
  dialog.className = "ask desk-dlg";
  dialog.id = "desk-dlg";
  const head = document.createElement("div");
  head.className = "desk-dlg-head";
  titleEl = document.createElement("h2");
  const close = document.createElement("button");
  close.type = "button";
  close.className = "desk-dlg-close";
  close.textContent = "×";
  close.setAttribute("aria-label", "×");
  close.addEventListener("click", () => dialog.close());
  head.append(titleEl, close);
  bodyEl = document.createElement("div");
  bodyEl.className = "desk-dlg-body";
  dialog.append(head, bodyEl);
  document.body.append(dialog);
}

// An element with a class and a text.
export function ce(tag, cls = "", text = "") {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== "" && text !== null && text !== undefined) node.textContent = String(text);
  return node;
}

// Opens the shared dialog with `title`; gives its body, one of its own for
// each opening.
export function spaceDlg(title) {
  made();
  titleEl.textContent = String(title ?? "");
  const body = document.createElement("div");
  body.className = "desk-dlg-body";
  bodyEl.replaceWith(body);
  bodyEl = body;
  if (!dialog.open) dialog.showModal();
  return bodyEl;
}

// Closes the dialog while it shows `part` (the body spaceDlg gave, or a node
// in it): an act that ends after the person closed its dialog and opened
// another (a slow machine's answer) leaves that one open.
export function closeDlg(part) {
  if (dialog && dialog.open && part instanceof Node && bodyEl.contains(part)) dialog.close();
}

export function dlgOpen() {
  return Boolean(dialog && dialog.open);
}

// A labelled one-line text input: {row, input}.
export function dlgField(label, value = "", max = 600, { type = "text", placeholder = "" } = {}) {
  const row = ce("label", "dlg-field");
  const name = ce("span", "dlg-label", label);
  const input = document.createElement("input");
  input.type = type;
  input.value = value === null || value === undefined ? "" : String(value);
  if (max > 0) input.maxLength = max;
  if (placeholder) input.placeholder = placeholder;
  input.spellcheck = false;
  input.autocomplete = "off";
  row.append(name, input);
  return { row, input };
}

export function dlgButton(text, onClick, primary = false) {
  const b = ce("button", primary ? "primary" : "", text);
  b.type = "button";
  if (onClick) b.addEventListener("click", onClick);
  return b;
}

export function dlgRow(...children) {
  const row = ce("div", "dlg-row");
  row.append(...children.filter(Boolean));
  return row;
}

// A small menu of {label, act} under `anchor`; closes on a choice or a
// click elsewhere.
let menu = null;
export function openMenu(anchor, items) {
  if (menu) menu.remove();
  menu = ce("div", "desk-menu");
  menu.setAttribute("role", "menu");
  for (const item of items) {
    const b = ce("button", "desk-menu-item", item.label);
    b.type = "button";
    b.setAttribute("role", "menuitem");
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      closeMenu();
      item.act();
    });
    menu.append(b);
  }
  const box = anchor.getBoundingClientRect();
  menu.style.left = Math.round(box.left + window.scrollX) + "px";
  menu.style.top = Math.round(box.bottom + window.scrollY + 2) + "px";
  // Inside an open modal dialog the menu must be in the dialog's top layer.
  const host = anchor.closest("dialog[open]") || document.body;
  host.append(menu);
  setTimeout(() => document.addEventListener("click", closeMenu, { once: true }), 0);
  return menu;
}

export function closeMenu() {
  if (menu) menu.remove();
  menu = null;
}

// Asks for a line of words in the desk's own dialog, in place of the
// browser's prompt: gives the words, or null when the person cancels. One
// question at a time, each drawn with a field and buttons of its own: an
// answer (a second Enter, the second click of a double click) meant for the
// one before is no answer to it.
let wordsDlg = null;
let wordsAsked = Promise.resolve();
export function askWords(question, value = "", max = 600) {
  const asked = wordsAsked.then(() => new Promise((resolve) => {
    if (!wordsDlg) {
      wordsDlg = ce("dialog", "ask ask-words");
      wordsDlg.id = "ask-words";
      document.body.append(wordsDlg);
    }
    const form = ce("form");
    form.method = "dialog";
    const input = document.createElement("input");
    input.type = "text";
    input.className = "ask-words-input";
    input.autocomplete = "off";
    const cancel = ce("button", "", t("ask_cancel"));
    cancel.value = "cancel";
    cancel.type = "button";
    cancel.addEventListener("click", () => wordsDlg.close("cancel"));
    const ok = ce("button", "primary", t("ask_ok"));
    ok.value = "ok";
    const menu = ce("menu");
    menu.append(cancel, ok);
    form.append(ce("p", "ask-text", String(question ?? "")), input, menu);
    wordsDlg.replaceChildren(form);
    input.value = value === null || value === undefined ? "" : String(value);
    input.maxLength = max > 0 ? max : 524288;
    wordsDlg.addEventListener("close", () => resolve(wordsDlg.returnValue === "ok" ? input.value : null), { once: true });
    wordsDlg.returnValue = "";
    wordsDlg.showModal();
    input.select();
  }));
  wordsAsked = asked;
  return asked;
}
