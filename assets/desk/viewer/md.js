// Markdown for the viewer: front matter, maths lifted out before marked runs
// and typeset with KaTeX, code highlighted, diagrams drawn with the carried
// Mermaid (loaded on first need), heading ids, links and pictures resolved
// against the document's own listed path.
"use strict";

(function () {
  const { el, colour, tableOf } = window.DocView;
  const OPEN = "\uE000";
  const CLOSE = "\uE001";

  // {meta: [[key, value]...], body} when the text starts with front matter.
  function frontMatter(text) {
    const m = /^---[ \t]*\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n|$)/.exec(text);
    if (!m) return { meta: [], body: text };
    const meta = [];
    for (const line of m[1].split(/\r?\n/)) {
      const kv = /^([A-Za-z0-9_.-]+):\s*(.*)$/.exec(line);
      if (kv) meta.push([kv[1], kv[2]]);
    }
    return { meta, body: text.slice(m[0].length) };
  }

  const blank = (c) => c === undefined || /\s/.test(c);

  // Inline maths of one line outside code spans, each replaced by a
  // placeholder whose number indexes `found`.
  function liftInline(line, found) {
    let out = "";
    let i = 0;
    while (i < line.length) {
      const c = line[i];
      if (c === "\\" && line[i + 1] === "$") {
        out += "\\$";
        i += 2;
        continue;
      }
      if (c === "`") {
        let run = 0;
        while (line[i + run] === "`") run++;
        const fence = "`".repeat(run);
        const end = line.indexOf(fence, i + run);
        if (end < 0) {
          out += line.slice(i, i + run);
          i += run;
          continue;
        }
        out += line.slice(i, end + run);
        i = end + run;
        continue;
      }
      if (c === "$" && line[i + 1] !== "$" && !blank(line[i + 1])) {
        let j = i + 1;
        let end = -1;
        while (j < line.length) {
          j = line.indexOf("$", j);
          if (j < 0) break;
          if (!blank(line[j - 1]) && line[j - 1] !== "\\" && !/[0-9]/.test(line[j + 1] || "")) {
            end = j;
            break;
          }
          j++;
        }
        if (end > i + 1) {
          found.push({ tex: line.slice(i + 1, end), display: false });
          out += OPEN + (found.length - 1) + CLOSE;
          i = end + 1;
          continue;
        }
      }
      out += c;
      i++;
    }
    return out;
  }

  // The text with display and inline maths replaced by placeholders,
  // fenced code left alone.
  function liftMath(text, found) {
    const lines = text.split("\n");
    const out = [];
    let fence = null;
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      const f = /^\s{0,3}(`{3,}|~{3,})/.exec(line);
      if (fence) {
        out.push(line);
        const end = /^\s{0,3}(`{3,}|~{3,})\s*$/.exec(line);
        if (end && end[1][0] === fence[0] && end[1].length >= fence.length) fence = null;
        continue;
      }
      if (f) {
        fence = f[1];
        out.push(line);
        continue;
      }
      if (line.startsWith("$$")) {
        const rest = line.slice(2);
        const close = rest.indexOf("$$");
        let tex;
        if (close >= 0) {
          tex = rest.slice(0, close);
        } else {
          const parts = [rest];
          let j = i + 1;
          while (j < lines.length && !lines[j].trimEnd().endsWith("$$")) parts.push(lines[j++]);
          if (j >= lines.length) {
            out.push(liftInline(line, found));
            continue;
          }
          const last = lines[j].trimEnd();
          parts.push(last.slice(0, -2));
          tex = parts.join("\n");
          i = j;
        }
        found.push({ tex, display: true });
        out.push(OPEN + (found.length - 1) + CLOSE);
        continue;
      }
      out.push(liftInline(line, found));
    }
    return out.join("\n");
  }

  // Ids from heading texts: lower case, only word characters, CJK
  // ideographs, blanks and "-", blanks as "-", at most 80, unique.
  function headingIDs(root) {
    const used = new Map();
    for (const h of root.querySelectorAll("h1, h2, h3, h4, h5, h6")) {
      let id = h.textContent.toLowerCase()
        .replace(/[^\w\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\s-]/g, "")
        .trim()
        .replace(/\s+/g, "-")
        .slice(0, 80);
      if (!id) id = "section";
      const n = (used.get(id) || 0) + 1;
      used.set(id, n);
      h.id = n === 1 ? id : id + "-" + n;
    }
  }

  const hasScheme = (href) => /^[a-z][a-z0-9+.-]*:/i.test(href) || href.startsWith("//");

  // A relative address against the folder of the document's listed path,
  // without a leading "/"; null when it climbs above the top.
  function resolve(docPath, rel) {
    const parts = String(docPath || "").replace(/\\/g, "/").split("/").filter((p) => p !== "");
    parts.pop();
    const clean = String(rel).split(/[?#]/)[0];
    let decoded = clean;
    try {
      decoded = decodeURIComponent(clean);
    } catch {
      // Kept as written.
    }
    for (const seg of decoded.split("/")) {
      if (seg === "" || seg === ".") continue;
      if (seg === "..") {
        if (parts.length === 0) return null;
        parts.pop();
      } else parts.push(seg);
    }
    return parts.length ? parts.join("/") : null;
  }

  function wireLinks(root, ctx) {
    for (const a of root.querySelectorAll("a[href]")) {
      const href = a.getAttribute("href");
      if (href.startsWith("#")) {
        a.dataset.go = "anchor";
      } else if (hasScheme(href)) {
        a.dataset.go = /^https?:\/\//i.test(href) ? "link" : "none";
      } else if (href.startsWith("/")) {
        a.dataset.go = "none";
      } else {
        const target = resolve(ctx.path, href);
        if (target === null) a.dataset.go = "none";
        else {
          a.dataset.go = "open";
          a.dataset.rel = target;
        }
      }
    }
  }

  function wirePictures(root, ctx) {
    for (const img of root.querySelectorAll("img")) {
      const src = img.getAttribute("data-src") || "";
      if (!src) continue;
      img.removeAttribute("data-src");
      if (hasScheme(src)) {
        img.src = src;
        continue;
      }
      const rel = resolve(ctx.path, src);
      if (rel === null || !ctx.ask) continue;
      ctx.ask(rel).then((url) => {
        if (typeof url === "string" && url.startsWith("data:image/")) img.src = url;
      });
    }
  }

  function typeset(root, found) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const hits = [];
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.nodeValue.includes(OPEN)) hits.push(n);
    }
    const pattern = new RegExp(OPEN + "(\\d+)" + CLOSE, "g");
    for (const node of hits) {
      const frag = document.createDocumentFragment();
      let last = 0;
      const text = node.nodeValue;
      for (const m of text.matchAll(pattern)) {
        if (m.index > last) frag.append(text.slice(last, m.index));
        const item = found[Number(m[1])];
        const box = el(item.display ? "div" : "span", { class: item.display ? "math-display" : "math" });
        try {
          window.katex.render(item.tex, box, { displayMode: item.display, throwOnError: true });
        } catch {
          box.className += " math-error";
          box.textContent = item.display ? "$$" + item.tex + "$$" : "$" + item.tex + "$";
        }
        frag.append(box);
        last = m.index + m[0].length;
      }
      if (last < text.length) frag.append(text.slice(last));
      const parent = node.parentNode;
      parent.replaceChild(frag, node);
      // A paragraph that held only display maths is unwrapped.
      const only = parent.tagName === "P" && parent.children.length === 1 &&
        parent.children[0].classList.contains("math-display") && parent.textContent === parent.children[0].textContent;
      if (only) parent.replaceWith(parent.children[0]);
    }
  }

  let mermaidReady = null;
  let diagrams = 0;

  // The carried copy, loaded once when a page first holds a diagram.
  function loadMermaid() {
    if (!mermaidReady) {
      mermaidReady = new Promise((resolve, reject) => {
        const s = document.createElement("script");
        s.src = "mermaid.min.js";
        s.onload = () => (window.mermaid ? resolve(window.mermaid) : reject(new Error("no mermaid")));
        s.onerror = () => {
          mermaidReady = null;
          reject(new Error("mermaid did not load"));
        };
        document.head.append(s);
      });
    }
    return mermaidReady;
  }

  async function drawDiagrams(blocks, theme) {
    if (blocks.length === 0) return;
    let mermaid;
    try {
      mermaid = await loadMermaid();
    } catch {
      return;
    }
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: "strict",
      // A diagram that fails stays as its code, without Mermaid's error picture.
      suppressErrorRendering: true,
      theme: theme === "dark" ? "dark" : "default",
    });
    for (const pre of blocks) {
      const id = "diagram-" + ++diagrams;
      try {
        const { svg } = await mermaid.render(id, pre.textContent);
        const box = el("div", { class: "mermaid-box" });
        box.innerHTML = svg;
        if (pre.isConnected) pre.replaceWith(box);
      } catch {
        // Stays as code; Mermaid may leave its scratch element behind.
        for (const stray of document.querySelectorAll("#d" + id + ", #" + id)) {
          if (!stray.closest("#article")) stray.remove();
        }
      }
    }
  }

  function codeBlocks(root) {
    const diagramsFound = [];
    for (const code of root.querySelectorAll("pre > code")) {
      const m = /(?:^|\s)language-(\S+)/.exec(code.className);
      const lang = m ? m[1].toLowerCase() : "";
      if (lang === "mermaid") {
        diagramsFound.push(code.parentElement);
        continue;
      }
      if (!lang) colour(code, code.textContent, "");
      else if (window.hljs.getLanguage(lang)) colour(code, code.textContent, lang);
    }
    return diagramsFound;
  }

  function escapeText(s) {
    return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
  }

  // With `escapeHTML` raw HTML in the text shows as text: for documents an
  // AI may have written.
  function renderer(escapeHTML) {
    const r = new window.marked.Renderer();
    const plain = r.image.bind(r);
    // Pictures get their address only once it is known to be allowed.
    r.image = function (token) {
      const html = plain(token);
      return html.replace(/^<img src=/, "<img data-src=");
    };
    if (escapeHTML) {
      r.html = function (token) {
        return escapeText(typeof token === "string" ? token : (token.text ?? token.raw ?? ""));
      };
    }
    return r;
  }

  // ctx: {path, theme, ask(rel) → Promise<data URL or "">, escapeHTML}. Diagrams are
  // drawn after the node is returned.
  function renderMarkdown(text, ctx) {
    const { meta, body } = frontMatter(String(text || ""));
    const found = [];
    const lifted = liftMath(body, found);
    const html = window.marked.parse(lifted, { gfm: true, breaks: false, renderer: renderer(ctx.escapeHTML === true) });
    const root = el("div", { class: "md" });
    if (meta.length) {
      const t = tableOf([["", ""], ...meta]);
      const table = t.querySelector("table");
      table.className = "front";
      table.querySelector("thead").remove();
      root.append(t);
    }
    const content = el("div");
    content.innerHTML = html;
    typeset(content, found);
    for (const table of content.querySelectorAll("table")) {
      const box = el("div", { class: "table-box" });
      table.replaceWith(box);
      box.append(table);
    }
    headingIDs(content);
    wireLinks(content, ctx);
    wirePictures(content, ctx);
    const diagramBlocks = codeBlocks(content);
    root.append(...content.childNodes);
    drawDiagrams(diagramBlocks, ctx.theme);
    return root;
  }

  window.DocMarkdown = { renderMarkdown, liftMath, headingIDs, resolve, frontMatter };
})();
