// The viewer's side of the messages with the desk page, and the choice of
// renderer by kind. The page has no origin: it acts only on messages from
// its parent and asks the parent for everything it does not hold.
"use strict";

(function () {
  const V = window.DocView;
  const M = window.DocMarkdown;
  const article = document.getElementById("article");
  let asks = 0;
  let waiting = new Map();
  let current = null;

  const post = (msg) => window.parent.postMessage(msg, "*");

  function setTheme(theme) {
    const dark = theme === "dark";
    document.documentElement.dataset.theme = dark ? "dark" : "light";
    document.getElementById("hljs-light").disabled = dark;
    document.getElementById("hljs-dark").disabled = !dark;
  }

  function askImage(rel) {
    return new Promise((resolve) => {
      const id = ++asks;
      waiting.set(id, resolve);
      post({ type: "image", rel, id });
    });
  }

  function markdown(text, doc) {
    return M.renderMarkdown(text, { path: doc.path, theme: doc.theme, ask: askImage, escapeHTML: doc.escapeHTML === true });
  }

  function draw(doc) {
    const text = typeof doc.text === "string" ? doc.text : "";
    switch (doc.kind) {
      case "md":
        return markdown(text, doc);
      case "csv":
        return V.csvView(text, doc.path);
      case "html":
        return V.htmlView(text);
      case "ipynb":
        return V.notebookView(text, (t) => markdown(t, doc));
      case "office":
        return V.officeView(doc.office);
      case "image":
        return V.el("img", { src: "data:" + doc.mime + ";base64," + doc.b64, alt: String(doc.path || "") });
      default:
        return V.textView(text, doc.path);
    }
  }

  function show(doc) {
    current = doc || {};
    waiting = new Map();
    setTheme(current.theme);
    article.replaceChildren();
    if (current.cut) article.append(V.el("p", { class: "note cut", text: String(current.cutNote || "") }));
    article.append(draw(current));
    window.scrollTo(0, 0);
  }

  window.addEventListener("message", (e) => {
    if (e.source !== window.parent) return;
    const msg = e.data;
    if (!msg || typeof msg !== "object") return;
    if (msg.type === "show") show(msg.doc);
    else if (msg.type === "theme") setTheme(msg.theme);
    else if (msg.type === "print") window.print();
    else if (msg.type === "answer") {
      const resolve = waiting.get(msg.id);
      waiting.delete(msg.id);
      if (resolve) resolve(typeof msg.value === "string" ? msg.value : "");
    }
  });

  // Every click on a link is ours: in-page anchors scroll, web links and
  // other documents go to the desk page, the rest does nothing. The second
  // click of a double click is the first one's press: no second window.
  document.addEventListener("click", (e) => {
    const a = e.target.closest && e.target.closest("a[href]");
    if (!a) return;
    e.preventDefault();
    if (e.detail > 1) return;
    const href = a.getAttribute("href");
    const go = a.dataset.go || (href.startsWith("#") ? "anchor" : /^https?:\/\//i.test(href) ? "link" : "none");
    if (go === "anchor") {
      let id = href.slice(1);
      try {
        id = decodeURIComponent(id);
      } catch {
        // As written.
      }
      const target = document.getElementById(id);
      if (target) target.scrollIntoView();
    } else if (go === "link") {
      post({ type: "link", href });
    } else if (go === "open" && a.dataset.rel) {
      post({ type: "open", rel: a.dataset.rel });
    }
  });

  post({ type: "ready" });
})();
