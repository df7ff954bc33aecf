// The extension's texts from its locale messages, "{name}" placeholders
// filled; elements marked data-i18n get their text at load.
import { fill } from "./logic.js";

export function t(key, values) {
  const text = (globalThis.chrome && chrome.i18n && chrome.i18n.getMessage(key)) || key;
  return fill(text, values);
}

export function translate(root = document) {
  for (const el of root.querySelectorAll("[data-i18n]")) el.textContent = t(el.dataset.i18n);
}
