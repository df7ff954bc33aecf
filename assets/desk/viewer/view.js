// The viewer's renderers for code, plain text, CSV, HTML, notebooks and the
// Office model. Each gives a DOM node; nothing here reaches the network.
"use strict";

(function () {
  const LIMIT_ROWS = 2000;
  const COLOUR_LATER = 40000;
  const NEVER_COLOUR = 400000;
  const REINDENT_BELOW = 2000000;

  const EXT_LANGS = {
    python: "py",
    javascript: "js mjs cjs jsx",
    typescript: "ts tsx",
    json: "json jsonc",
    yaml: "yaml yml",
    ini: "toml ini cfg conf properties tf hcl",
    c: "c h",
    cpp: "cc cpp cxx hpp hh hxx cu cuh",
    java: "java",
    kotlin: "kt kts",
    scala: "scala",
    go: "go",
    rust: "rs",
    ruby: "rb",
    php: "php",
    swift: "swift",
    objectivec: "m",
    csharp: "cs",
    bash: "sh bash zsh fish",
    powershell: "ps1",
    dos: "bat cmd",
    sql: "sql",
    r: "r",
    julia: "jl",
    lua: "lua",
    perl: "pl",
    haskell: "hs",
    elixir: "ex exs",
    erlang: "erl",
    clojure: "clj",
    dart: "dart",
    xml: "vue svelte xml xsd xsl html htm",
    css: "css",
    scss: "scss",
    less: "less",
    protobuf: "proto",
    graphql: "graphql gql",
    cmake: "cmake",
    makefile: "mk",
    gradle: "gradle",
    groovy: "groovy",
    nix: "nix",
    vim: "vim",
    lisp: "el",
    x86asm: "asm s",
    verilog: "v sv",
    vhdl: "vhd",
    diff: "diff patch",
    markdown: "md",
    plaintext: "txt log",
    latex: "tex",
  };
  const BY_EXT = new Map();
  for (const [lang, exts] of Object.entries(EXT_LANGS)) {
    for (const ext of exts.split(" ")) BY_EXT.set(ext, lang);
  }
  const NAMED = {
    makefile: "makefile",
    justfile: "makefile",
    dockerfile: "dockerfile",
    "cmakelists.txt": "cmake",
    gemfile: "ruby",
    rakefile: "ruby",
    vagrantfile: "ruby",
  };
  const CODE_EXTS = /\.(py|js|ts|go|json|yaml|yml|toml|sh|sql|c|cpp|h|java|rs|rb|css|xml)$/i;

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "text") node.textContent = v;
      else if (k === "class") node.className = v;
      else node.setAttribute(k, v);
    }
    for (const child of children) if (child != null) node.append(child);
    return node;
  }

  function baseName(path) {
    const s = String(path || "");
    return s.slice(Math.max(s.lastIndexOf("/"), s.lastIndexOf("\\")) + 1);
  }

  // The highlighter's language id for a file name; "plaintext" for others.
  function langOf(path) {
    const name = baseName(path).toLowerCase();
    if (NAMED[name]) return NAMED[name];
    if (name.endsWith(".dockerfile")) return "dockerfile";
    const dot = name.lastIndexOf(".");
    if (dot < 0) return "plaintext";
    return BY_EXT.get(name.slice(dot + 1)) || "plaintext";
  }

  function colour(code, text, lang) {
    try {
      const known = lang && window.hljs.getLanguage(lang);
      const out = known ? window.hljs.highlight(text, { language: lang, ignoreIllegals: true })
                        : window.hljs.highlightAuto(text);
      code.innerHTML = out.value;
      code.classList.add("hljs");
      code.dataset.coloured = "yes";
    } catch {
      // Left as plain text.
    }
  }

  // Code with a line-number gutter; long texts are coloured when the
  // browser is idle, very long ones never.
  function codeBox(text, lang) {
    const lines = text.split("\n");
    if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
    const gutter = el("pre", { class: "gutter", "aria-hidden": "true" });
    gutter.textContent = lines.map((_, i) => i + 1).join("\n");
    const code = el("code", { class: "language-" + lang, text });
    const box = el("div", { class: "code-box" }, gutter, el("pre", {}, code));
    if (text.length > NEVER_COLOUR) return box;
    if (text.length > COLOUR_LATER) {
      // Idle time may never come on a busy page: then after a few seconds.
      if (window.requestIdleCallback) window.requestIdleCallback(() => colour(code, text, lang), { timeout: 3000 });
      else setTimeout(() => colour(code, text, lang), 50);
    } else {
      colour(code, text, lang);
    }
    return box;
  }

  function codeView(text, path) {
    const lang = langOf(path);
    if (lang === "json" && text.length < REINDENT_BELOW) {
      try {
        text = JSON.stringify(JSON.parse(text), null, 2);
      } catch {
        // Shown as written.
      }
    }
    return codeBox(text, lang);
  }

  function plainText(text) {
    return el("pre", { class: "plain", text });
  }

  function textView(text, path) {
    return CODE_EXTS.test(String(path || "")) ? codeView(text, path) : plainText(text);
  }

  // Rows of a CSV text: quotes enclose fields, a doubled quote is one, CR,
  // LF or both end a row. At most `limit` rows.
  function parseCSV(text, sep, limit) {
    const rows = [];
    let row = [];
    let field = "";
    let quoted = false;
    let i = 0;
    const n = text.length;
    const endRow = () => {
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
    };
    while (i < n && rows.length < limit) {
      const c = text[i];
      if (quoted) {
        if (c === '"') {
          if (text[i + 1] === '"') {
            field += '"';
            i += 2;
            continue;
          }
          quoted = false;
        } else {
          field += c;
        }
        i++;
        continue;
      }
      if (c === '"') quoted = true;
      else if (c === sep) {
        row.push(field);
        field = "";
      } else if (c === "\r" || c === "\n") {
        endRow();
        if (c === "\r" && text[i + 1] === "\n") i++;
      } else field += c;
      i++;
    }
    if (rows.length < limit && (field !== "" || row.length > 0)) endRow();
    return rows;
  }

  function tableOf(rows) {
    const table = el("table");
    if (rows.length === 0) return el("div", { class: "table-box" }, table);
    const head = el("thead");
    const tr = el("tr");
    for (const cell of rows[0]) tr.append(el("th", { text: cell }));
    head.append(tr);
    const body = el("tbody");
    for (const row of rows.slice(1)) {
      const r = el("tr");
      for (const cell of row) r.append(el("td", { text: cell == null ? "" : String(cell) }));
      body.append(r);
    }
    table.append(head, body);
    return el("div", { class: "table-box" }, table);
  }

  function csvView(text, path) {
    const sep = /\.tsv$/i.test(String(path || "")) ? "\t" : ",";
    const rows = parseCSV(text, sep, LIMIT_ROWS);
    const out = document.createDocumentFragment();
    out.append(tableOf(rows));
    if (rows.length >= LIMIT_ROWS) out.append(el("p", { class: "note", text: "first 2000 rows" }));
    return out;
  }

  // HTML in a frame with an empty sandbox: no scripts, forms or origin.
  function sandboxedHTML(text) {
    const frame = el("iframe", { class: "rendered", sandbox: "", title: "document" });
    frame.srcdoc = text;
    return frame;
  }

  function htmlView(text) {
    const rendered = el("button", { type: "button", "aria-pressed": "true", text: "Rendered" });
    const source = el("button", { type: "button", "aria-pressed": "false", text: "Source" });
    const bar = el("div", { class: "bar" }, rendered, source,
      el("span", { class: "note", text: "rendered in a sandbox: no scripts, no network" }));
    const place = el("div", { class: "html-place" }, sandboxedHTML(text));
    let sourceBox = null;
    const show = (asSource) => {
      rendered.setAttribute("aria-pressed", String(!asSource));
      source.setAttribute("aria-pressed", String(asSource));
      if (asSource) {
        sourceBox = sourceBox || codeBox(text, "xml");
        place.replaceChildren(sourceBox);
      } else {
        place.replaceChildren(sandboxedHTML(text));
      }
    };
    rendered.addEventListener("click", () => show(false));
    source.addEventListener("click", () => show(true));
    const out = document.createDocumentFragment();
    out.append(bar, place);
    return out;
  }

  const joined = (v) => (Array.isArray(v) ? v.join("") : v == null ? "" : String(v));
  const ANSI = /\u001b\[[0-9;]*[A-Za-z]/g;

  function cellOutput(output, md) {
    const type = output && output.output_type;
    if (type === "stream") return plainText(joined(output.text));
    if (type === "error") {
      const lines = (output.traceback || []).map((l) => String(l).replace(ANSI, ""));
      return plainText(lines.join("\n"));
    }
    const data = (output && output.data) || {};
    if (data["image/png"]) return el("img", { src: "data:image/png;base64," + joined(data["image/png"]).trim(), alt: "" });
    if (data["image/jpeg"]) return el("img", { src: "data:image/jpeg;base64," + joined(data["image/jpeg"]).trim(), alt: "" });
    if (data["image/svg+xml"]) {
      const svg = joined(data["image/svg+xml"]);
      return el("img", { src: "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg), alt: "" });
    }
    if (data["text/html"]) return sandboxedHTML(joined(data["text/html"]));
    if (data["text/markdown"]) return md(joined(data["text/markdown"]));
    if (data["text/plain"]) return plainText(joined(data["text/plain"]));
    return null;
  }

  // `md` draws a Markdown text into a node (md.js).
  function notebookView(text, md) {
    let nb;
    try {
      nb = JSON.parse(text);
    } catch {
      return codeBox(text, "json");
    }
    if (!nb || typeof nb !== "object") return codeBox(text, "json");
    const meta = nb.metadata || {};
    const lang = (meta.kernelspec && meta.kernelspec.language) ||
      (meta.language_info && meta.language_info.name) || "python";
    const out = el("div", { class: "notebook" });
    for (const cell of Array.isArray(nb.cells) ? nb.cells : []) {
      const source = joined(cell && cell.source);
      const box = el("div", { class: "cell " + String(cell && cell.cell_type) });
      if (cell.cell_type === "markdown") {
        box.append(md(source));
      } else if (cell.cell_type === "code") {
        const count = cell.execution_count == null ? " " : String(cell.execution_count);
        const code = el("code", { text: source });
        box.append(el("div", { class: "label", text: "In [" + count + "]" }), el("pre", {}, code));
        colour(code, source, String(lang).toLowerCase());
        for (const o of Array.isArray(cell.outputs) ? cell.outputs : []) {
          const shown = cellOutput(o, md);
          if (shown) box.append(el("div", { class: "output" }, shown));
        }
      } else {
        box.append(plainText(source));
      }
      out.append(box);
    }
    return out;
  }

  function officeView(office) {
    const out = el("div", { class: "office" });
    out.append(el("p", { class: "note",
      text: "Text extracted for reading; open the file in its own app for the full layout." }));
    const o = office || {};
    if (o.kind === "docx") {
      let list = null;
      for (const b of o.blocks || []) {
        if (b.type === "li") {
          if (!list) out.append((list = el("ul")));
          list.append(el("li", { text: b.text || "" }));
          continue;
        }
        list = null;
        if (b.type === "h") out.append(el("h" + Math.min(Number(b.level || 0) + 1, 4), { text: b.text || "" }));
        else if (b.type === "table") out.append(tableOf(b.rows || []));
        else out.append(el("p", { text: b.text || "" }));
      }
    } else if (o.kind === "xlsx") {
      for (const s of o.sheets || []) out.append(el("h2", { text: s.name || "" }), tableOf(s.rows || []));
    } else if (o.kind === "pptx") {
      for (const s of o.slides || []) {
        const lines = s.text || [];
        const head = "Slide " + s.n + (lines.length ? " — " + lines[0] : "");
        const box = el("section", { class: "slide" }, el("h3", { text: head }));
        for (const line of lines.slice(1)) box.append(el("p", { text: line }));
        out.append(box);
      }
    }
    return out;
  }

  window.DocView = {
    el, langOf, colour, codeBox, codeView, plainText, textView, parseCSV, tableOf, csvView,
    htmlView, notebookView, officeView, sandboxedHTML,
  };
})();
