#include "hub/builder/web_reader.h"

namespace tessary::builder {

// Walks the body in document order; every element an agent can act on
// becomes "[ref kind "label" extras]" and keeps its number for the life of
// the document.
const char* const kWebReaderScript = R"JS((() => {
  const W = window;
  if (!W.__tessaryIds) { W.__tessaryIds = new WeakMap(); W.__tessaryRefs = new Map(); W.__tessaryNext = 1; }
  W.__tessaryRefs.clear();
  const XHTML = "http://www.w3.org/1999/xhtml";
  const SKIP = new Set(["SCRIPT","STYLE","NOSCRIPT","TEMPLATE","HEAD","META","LINK","OPTION","OPTGROUP"]);
  const ROLES = new Set(["button","link","checkbox","radio","switch","tab","menuitem","menuitemcheckbox",
    "menuitemradio","option","combobox","textbox","slider","spinbutton","treeitem"]);
  const IROLES = new Set(["button","link","checkbox","radio","switch","tab","menuitem","option","combobox","textbox"]);
  const lines = []; let line = ""; let prefix = ""; let count = 0; let cut = false;
  const ref = (el) => {
    let n = W.__tessaryIds.get(el);
    if (!n) { n = W.__tessaryNext++; W.__tessaryIds.set(el, n); }
    W.__tessaryRefs.set(n, new WeakRef(el));
    return n;
  };
  const clip = (s, n) => s.length > n ? s.slice(0, n) + "…" : s;
  const q = (s) => '"' + s.replace(/"/g, "'") + '"';
  const norm = (s) => (s || "").replace(/\s+/g, " ").trim();
  const endLine = () => {
    const t = line.replace(/\s+/g, " ").trim();
    if (t) { lines.push(prefix + t); prefix = ""; }
    line = "";
  };
  const style = (el) => el.ownerDocument.defaultView.getComputedStyle(el);
  const inline = (cs) => cs.display.startsWith("inline") || cs.display === "contents";
  const kind = (el) => {
    const tag = el.tagName;
    if (tag === "INPUT") {
      const t = (el.type || "text").toLowerCase();
      if (t === "hidden") return "";
      if (t === "checkbox" || t === "radio") return t;
      if (["button","submit","reset","image"].includes(t)) return "button";
      return "textbox";
    }
    if (tag === "TEXTAREA") return "textbox";
    if (tag === "SELECT") return "select";
    if (tag === "BUTTON" || tag === "SUMMARY") return "button";
    if (tag === "A" && el.hasAttribute("href")) return "link";
    const role = (el.getAttribute("role") || "").trim().toLowerCase();
    if (ROLES.has(role)) return role;
    if (role === "searchbox") return "textbox";
    if (el.isContentEditable && !(el.parentElement && el.parentElement.isContentEditable)) return "editor";
    if (el.hasAttribute("onclick")) return "clickable";
    if (tag !== "LABEL") {
      const cs = style(el);
      const par = el.parentElement;
      if (cs.cursor === "pointer" && !(par && style(par).cursor === "pointer")) return "clickable";
    }
    return "";
  };
  const interactive = (el) => {
    const tag = el.tagName;
    if (tag === "A" && el.hasAttribute("href")) return true;
    if (tag === "BUTTON" || tag === "SELECT" || tag === "TEXTAREA" || tag === "SUMMARY") return true;
    if (tag === "INPUT" && (el.type || "").toLowerCase() !== "hidden") return true;
    if (el.isContentEditable) return true;
    return IROLES.has((el.getAttribute("role") || "").trim().toLowerCase());
  };
  // Plain controls by selector; roles and editing (which a child inherits,
  // in any of its attribute's spellings) by the test above.
  const holdsInteractive = (el) => {
    if (el.querySelector("a[href],button,input:not([type=hidden]),select,textarea,summary")) return true;
    for (const d of el.querySelectorAll("[role],[contenteditable]")) if (interactive(d)) return true;
    return false;
  };
  const label = (el) => {
    let s = norm(el.getAttribute("aria-label"));
    if (!s && el.hasAttribute("aria-labelledby")) {
      const root = el.getRootNode();
      s = norm(el.getAttribute("aria-labelledby").split(/\s+/).map((id) => {
        const t = (root.getElementById ? root.getElementById(id) : null) || el.ownerDocument.getElementById(id);
        return t ? t.textContent : "";
      }).join(" "));
    }
    if (!s && el.labels && el.labels.length) s = norm(Array.from(el.labels).map((l) => l.innerText || l.textContent).join(" "));
    const tag = el.tagName, t = (el.type || "").toLowerCase();
    if (!s && tag === "INPUT" && ["button","submit","reset"].includes(t)) s = norm(el.value);
    if (!s && (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT")) {
      for (const a of ["placeholder","title","name","id"]) { s = norm(el.getAttribute(a)); if (s) break; }
    } else if (!s && !el.isContentEditable) {
      s = norm(el.innerText);
      if (!s) s = norm(el.textContent);
    }
    if (!s) s = norm(el.getAttribute("title"));
    if (!s) { const img = el.querySelector && el.querySelector("img[alt]"); if (img) s = norm(img.getAttribute("alt")); }
    if (!s) s = norm(el.getAttribute("data-tooltip"));
    return clip(s, 80);
  };
  const extras = (el, k) => {
    let s = "";
    if (k === "textbox") {
      const t = el.tagName === "INPUT" ? (el.type || "text").toLowerCase() : "text";
      if (t !== "text") s += " (" + t + ")";
      if (t === "password") s += el.value ? ' = "•••"' : ' = ""';
      else s += " = " + q(clip(el.value || "", 200));
    } else if (k === "editor") {
      s += " = " + q(clip(el.innerText || "", 200));
    } else if (k === "select") {
      const o = el.selectedIndex >= 0 ? el.options[el.selectedIndex] : null;
      s += " = " + q(clip(o ? norm(o.text) : "", 60));
      const all = Array.from(el.options);
      s += " options: " + all.slice(0, 40).map((x) => clip(norm(x.text), 40)).join(" | ") + (all.length > 40 ? " | …" : "");
    }
    if (["checkbox","radio","switch","menuitemcheckbox","menuitemradio"].includes(k)) {
      const on = el.tagName === "INPUT" ? el.checked : el.getAttribute("aria-checked") === "true";
      s += on ? " (on)" : " (off)";
    }
    if (["combobox","slider","spinbutton"].includes(k)) {
      let v = el.value;
      if (v === undefined || v === null || v === "") v = el.getAttribute("aria-valuetext") || el.getAttribute("aria-valuenow") || "";
      if (v) s += " = " + q(clip(String(v), 80));
    }
    if (el.getAttribute("aria-selected") === "true" || el.getAttribute("aria-current") === "page") s += " (selected)";
    if (el.getAttribute("aria-expanded") === "true") s += " (open)";
    if (el.disabled || el.getAttribute("aria-disabled") === "true") s += " (disabled)";
    if (el.required || el.getAttribute("aria-required") === "true") s += " (required)";
    if (el.getAttribute("aria-invalid") === "true") s += " (invalid)";
    return s;
  };
  const walkKids = (node) => {
    for (let c = node.firstChild; c && !cut; c = c.nextSibling) walk(c);
  };
  const walk = (node) => {
    if (cut) return;
    if (node.nodeType === 3) { line += node.data; return; }
    if (node.nodeType !== 1) return;
    const el = node;
    if (el.namespaceURI !== XHTML || SKIP.has(el.tagName)) return;
    if (++count > 40000) { cut = true; return; }
    if (el.tagName === "INPUT" && (el.type || "").toLowerCase() === "file") {
      const l = label(el);
      line += " [" + ref(el) + " file" + (l ? " " + q(l) : "") + (el.multiple ? " (several)" : "") + "] ";
      return;
    }
    if (el.getAttribute("aria-hidden") === "true" || el.hasAttribute("inert") || el.id === "__tessary_mark") return;
    const cs = style(el);
    if (cs.display === "none" || cs.visibility === "hidden" || cs.visibility === "collapse") return;
    if (el.tagName === "IMG") {
      const alt = norm(el.getAttribute("alt"));
      if (alt) line += " (image: " + clip(alt, 60) + ") ";
      return;
    }
    if (el.tagName === "BR") { line += " "; return; }
    if (el.tagName === "IFRAME" || el.tagName === "FRAME") {
      endLine();
      let doc = null;
      try { doc = el.contentDocument; } catch (e) {}
      if (doc && doc.body) { walk(doc.body); endLine(); }
      else {
        let host = "";
        try { host = new URL(el.src, document.baseURI).host; } catch (e) {}
        if (host) lines.push("(a frame from " + host + ": not read)");
      }
      return;
    }
    let k = kind(el);
    if (k === "clickable" && holdsInteractive(el)) k = "";
    if (k) {
      const r = el.getBoundingClientRect();
      if (r.width < 1 && r.height < 1) return;
      const l = label(el);
      const token = "[" + ref(el) + " " + k + (l ? " " + q(l) : "") + extras(el, k) + "]";
      const block = !inline(cs);
      if (block) endLine();
      line += " " + token + " ";
      if (block) endLine();
      return;
    }
    const tag = el.tagName;
    const block = !inline(cs);
    const cell = cs.display === "table-cell" || tag === "TD" || tag === "TH";
    let set = "";
    if (/^H[1-6]$/.test(tag)) { endLine(); set = "#".repeat(Number(tag[1])) + " "; prefix = set; }
    else if (cs.display === "list-item") { endLine(); set = "- "; prefix = set; }
    else if (cell) line += " | ";
    else if (block) endLine();
    if (el.shadowRoot) walkKids(el.shadowRoot);
    walkKids(el);
    if (block && !cell) {
      endLine();
      if (set && prefix === set) prefix = "";
    }
  };
  if (document.body) walk(document.body);
  endLine();
  return {url: location.href, title: document.title, text: lines.join("\n"), cut};
})())JS";

}  // namespace tessary::builder
