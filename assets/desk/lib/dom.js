// Small helpers for building the desk page's elements.

// An element with `props` (a dataset, the element's own properties, else
// attributes) and `children`.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "dataset") Object.assign(node.dataset, v);
    else if (k in node) node[k] = v;
    else node.setAttribute(k, v);
  }
  node.append(...children);
  return node;
}

// Makes `nodes` the children of `parent`, leaving `keep` in place when it is
// one of them already: Chrome drops a click whose pressed element left the
// page before the release, so a redraw in the middle of a press on Send
// would lose the ask.
export function replaceKeeping(parent, nodes, keep) {
  const at = nodes.indexOf(keep);
  if (at < 0 || keep.parentNode !== parent) {
    parent.replaceChildren(...nodes);
    return;
  }
  for (const n of [...parent.childNodes]) if (n !== keep) n.remove();
  keep.before(...nodes.slice(0, at));
  keep.after(...nodes.slice(at + 1));
}

const SVG_NS = "http://www.w3.org/2000/svg";

// An SVG element with `attrs` (left out when null or undefined) and `children`.
export function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null) node.setAttribute(k, String(v));
  node.append(...children);
  return node;
}

// Turns a control off with `why` as its title, or on again with the title
// it had before.
export function setOff(node, off, why) {
  if (!node) return;
  if (off && !node.disabled) node.dataset.titleOn = node.getAttribute("title") || "";
  if (!off && node.disabled && "titleOn" in node.dataset) {
    if (node.dataset.titleOn) node.setAttribute("title", node.dataset.titleOn);
    else node.removeAttribute("title");
    delete node.dataset.titleOn;
  }
  node.disabled = off;
  if (off) node.setAttribute("title", why);
}
