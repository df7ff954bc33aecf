// Small helpers for building the desk page's elements.

import morphdom from "morphdom";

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

// Handler properties (onclick, oninput, ...): a row kept by a redraw takes
// the new row's, so it acts on the newest reading, and never holds two.
let handlerNames = null;
function handlers() {
  if (!handlerNames) {
    const names = new Set();
    for (const proto of [HTMLElement.prototype, Element.prototype]) {
      for (const k in proto) if (k.startsWith("on")) names.add(k);
    }
    handlerNames = [...names];
  }
  return handlerNames;
}

// A redraw's rows are matched by `data-key` (else the id).
function keyOf(node) {
  if (node.nodeType !== 1) return undefined;
  return node.dataset?.key || node.id || undefined;
}

// Makes `nodes` the children of `host`, keeping every node that stands: a
// row with the same key (or at the same place) is updated in place, so its
// focus, selection, scroll and a press under way stay (Chrome drops a click
// whose pressed element left the page before the release). A node of
// `nodes` that is a child of `host` already is kept as it is, contents and
// all. Handlers must be set as properties (el()'s `onclick`), not added with
// addEventListener: a kept node takes the new one's; a handler acts on
// `e.currentTarget`, never on a node it closed over, which a redraw may have
// left out of the page. A field the person is in keeps what they typed.
// With `renew`, only the nodes already in `host` are kept and every other
// one comes in new (for parts whose handlers are added with
// addEventListener).
export function morphChildren(host, nodes, { renew = false } = {}) {
  const next = host.cloneNode(false);
  const standing = new Map();
  for (const n of nodes) {
    if (n.parentNode === host) {
      // A stand-in of the same kind takes its place in the new tree.
      const stand = n.cloneNode(false);
      standing.set(stand, n);
      next.append(stand);
    } else next.append(n);
  }
  // The morph reads an option's choice from its attribute.
  for (const o of next.querySelectorAll("option")) o.toggleAttribute("selected", o.selected);
  const keys = new Map();
  let made = 0;
  for (const [stand, n] of standing) {
    const k = "\u0000kept" + made++;
    keys.set(stand, k);
    keys.set(n, k);
  }
  if (renew) for (const n of next.childNodes) if (!standing.has(n)) keys.set(n, "\u0000new" + made++);
  morphdom(host, next, {
    childrenOnly: true,
    getNodeKey: (n) => keys.get(n) ?? keyOf(n),
    onBeforeElUpdated(from, to) {
      if (standing.get(to) === from) return false;
      for (const name of handlers()) if (from[name] !== to[name]) from[name] = to[name];
      if (from === document.activeElement && "value" in from && from.tagName !== "BUTTON") {
        if (from.tagName === "SELECT") {
          for (const o of to.querySelectorAll("option")) o.toggleAttribute("selected", o.value === from.value);
        } else to.value = from.value;
      }
      return true;
    },
  });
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
