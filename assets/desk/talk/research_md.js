// A tracked number's output as elements: the blocks of research_model.js
// built with text nodes only, so nothing of the output is ever markup.
import { el } from "../lib/dom.js";
import { inlineRuns, markdownBlocks } from "./research_model.js";

function inline(line) {
  return inlineRuns(line).map((r) => (r.code ? el("code", {}, r.text) : r.bold ? el("strong", {}, r.text) : document.createTextNode(r.text)));
}

function lines(textValue) {
  const out = [];
  textValue.split("\n").forEach((l, i) => {
    if (i) out.push(el("br"));
    out.push(...inline(l));
  });
  return out;
}

function table(b) {
  const cell = (tag, c, i) => {
    const node = el(tag, {}, ...inline(c));
    if (b.align[i]) node.style.textAlign = b.align[i];
    return node;
  };
  const width = b.head.length;
  const row = (cells, tag) => el("tr", {}, ...Array.from({ length: width }, (_, i) => cell(tag, cells[i] || "", i)));
  return el("div", { className: "rs-md-table" },
    el("table", {}, el("thead", {}, row(b.head, "th")), el("tbody", {}, ...b.rows.map((r) => row(r, "td")))));
}

export function markdownNode(source) {
  const box = el("div", { className: "rs-md" });
  for (const b of markdownBlocks(source)) {
    if (b.type === "h") box.append(el("h" + Math.min(6, b.level + 2), {}, ...inline(b.text)));
    else if (b.type === "table") box.append(table(b));
    else if (b.type === "list") box.append(el(b.ordered ? "ol" : "ul", {}, ...b.items.map((x) => el("li", {}, ...inline(x)))));
    else if (b.type === "code") box.append(el("pre", {}, b.text));
    else box.append(el("p", {}, ...lines(b.text)));
  }
  return box;
}
