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

// Pairs the children of `from` (in the page) with those of `to` (just
// drawn) and lays `from` out in the new order before the morph, so that a
// node that stands never leaves the page: Chrome drops a press on a node
// that was moved (even with moveBefore), and the morph alone would move
// every row after one that came in before them. A node that comes in new is
// put in the page as it was drawn, a shallow stand-in taking its place in
// `to`; `pair` gives the pair one key for the morph. `keep(n)` is the node
// already in the page that `n` stands for, if any.
function layOut(from, to, { renew, keep, pair, fresh }) {
  const olds = [...from.childNodes];
  const byKey = new Map();
  const loose = [];
  for (const o of olds) {
    const k = keyOf(o);
    if (k) byKey.set(k, o);
    else loose.push(o);
  }
  const used = new Set();
  const pairs = [];
  let at = 0;
  for (const n of [...to.childNodes]) {
    let o = keep(n);
    if (!o && !renew) {
      const k = keyOf(n);
      if (k) {
        o = byKey.get(k) || null;
        if (o && o.nodeName !== n.nodeName) o = null;
      } else {
        while (at < loose.length && loose[at].nodeName !== n.nodeName) at++;
        if (at < loose.length) o = loose[at++];
      }
    }
    if (o && used.has(o)) o = null;
    if (o) used.add(o);
    pairs.push([o, n]);
  }
  for (const o of olds) if (!used.has(o)) o.remove();
  let cursor = from.firstChild;
  for (const [o, n] of pairs) {
    if (o) {
      if (o === cursor) cursor = cursor.nextSibling;
      else from.insertBefore(o, cursor); // the order changed: only then a move
      pair(o, n);
      if (o.nodeType === 1 && keep(n) !== o) layOut(o, n, { renew, keep, pair, fresh });
    } else {
      const stand = n.nodeType === 1 ? n.cloneNode(false) : n.cloneNode();
      to.replaceChild(stand, n);
      from.insertBefore(n, cursor);
      fresh(stand, n);
    }
  }
}

// Makes `nodes` the children of `host`, keeping every node that stands: a
// row with the same key (`data-key`, else its id), or an unkeyed node of the
// same kind in the same order, is updated in place, so its focus,
// selection, scroll and a press under way stay (Chrome drops a click whose
// pressed element left the page before the release). A node of `nodes`
// that is a child of `host` already is kept as it is, contents and all.
// Handlers must be set as properties (el()'s `onclick`), not added with
// addEventListener: a kept node takes the new one's; a handler acts on
// `e.currentTarget`, never on a node it closed over, which a redraw may have
// left out of the page. A field the person is in keeps what they typed.
// With `renew`, only the nodes already in `host` are kept and every other
// one comes in new (for parts whose handlers are added with
// addEventListener).
export function morphChildren(host, nodes, { renew = false } = {}) {
  const next = host.cloneNode(false);
  // Stand-ins for the nodes that are in the page already, and for those
  // that went into the page as drawn: the morph leaves both as they are.
  const standing = new Map();
  for (const n of nodes) {
    if (n.parentNode === host) {
      const stand = n.cloneNode(false);
      standing.set(stand, n);
      next.append(stand);
    } else next.append(n);
  }
  // The morph reads an option's choice from its attribute. A picker the
  // person is in keeps the option they moved to.
  const moved = host.tagName === "SELECT" && host === document.activeElement ? host.value : null;
  for (const o of next.querySelectorAll("option")) o.toggleAttribute("selected", moved === null ? o.selected : o.value === moved);
  const keys = new Map();
  let made = 0;
  const pair = (a, b) => {
    if (a.nodeType !== 1) return;
    const k = "\u0000" + made++;
    keys.set(a, k);
    keys.set(b, k);
  };
  layOut(host, next, {
    renew,
    keep: (n) => standing.get(n) || null,
    pair,
    fresh(stand, n) {
      standing.set(stand, n);
      pair(n, stand);
    },
  });
  morphdom(host, next, {
    childrenOnly: true,
    getNodeKey: (n) => keys.get(n),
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
  if (moved !== null && [...host.options].some((o) => o.value === moved)) host.value = moved;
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
