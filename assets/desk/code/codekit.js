// The code view's rules in page terms: file roles, the reach scan over a
// list of files (the same patterns and quiet hosts as the program), and the
// reader of an app's settings object, which finds its plain values with their
// places in the source so a form can write them back. Pure functions.

export const CODE_MAX = 600000;
const NUL_PROBE = 8000;

export const CODE_ROLES = ["manifest", "screen", "logic", "backend", "style", "data", "tests", "notes", "other"];
export const CODE_EDITABLE = [".html", ".htm", ".js", ".mjs", ".css", ".json", ".py", ".md", ".txt", ".svg", ".csv"];

// Host names that never count as reached.
export const QUIET_HOSTS = [
  "w3.org", "www.w3.org", "schema.org", "www.schema.org",
  "example.com", "www.example.com", "example.org", "www.example.org", "localhost",
];

function baseName(path) {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1).toLowerCase();
}

// The extension from the last "." after the last separator, lower case.
export function extOf(path) {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const dot = path.lastIndexOf(".");
  return dot < 0 || dot < cut ? "" : path.slice(dot).toLowerCase();
}

export function codeRole(path) {
  const name = baseName(path);
  const ext = extOf(path);
  if (name === "plugin.json" || name === "component.json") return "manifest";
  if (name.startsWith("test_") || name.includes("_test.") || name.includes(".test.")) return "tests";
  if (path.startsWith("tests/")) return "tests";
  if (ext === ".html" || ext === ".htm") return "screen";
  if (ext === ".css") return "style";
  if ([".js", ".mjs", ".ts"].includes(ext)) return "logic";
  if (ext === ".py") return "backend";
  if (ext === ".md" || ext === ".txt") return "notes";
  if ([".json", ".csv", ".yaml", ".yml", ".toml"].includes(ext)) return "data";
  if ([".c", ".cc", ".cpp", ".h", ".hpp", ".go", ".rs", ".sh"].includes(ext)) return "logic";
  return "other";
}

export function isCodePath(path) {
  return !path.startsWith("data/") && !/(^|\/)(__pycache__|node_modules)\//.test(path);
}

export function isEditable(path) {
  return CODE_EDITABLE.includes(extOf(path));
}

const HOST = /https?:\/\/([a-zA-Z0-9][a-zA-Z0-9.-]*\.[a-zA-Z]{2,})/g;
const READ = /ostrel\.apps\.read\(\s*['"]([a-z0-9][a-z0-9-]*)['"]/g;
const ENV = /os\.environ(?:\.get)?[[(]\s*['"]([A-Za-z_][A-Za-z0-9_]*)['"]|os\.getenv\(\s*['"]([A-Za-z_][A-Za-z0-9_]*)['"]|process\.env\.([A-Za-z_][A-Za-z0-9_]*)/g;
const CALLS = /\bfetch\(|XMLHttpRequest|ostrel\.http\b|urllib\.request|\brequests\.(get|post|put|delete)\(|http\.client|new WebSocket\(/;
const SHARES = /kit\.live\b|ostrel\.share\b|navigator\.share\(/;

const byBytes = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// The reach of a list of {path, content} files, with the app's key-value
// data (an object) and its data file count; plugin.json among the files
// gives the permissions and reads.
export function reachOf(files, kv = {}, dataFiles = 0) {
  const r = {
    permissions: [], hosts: [], reads: [], env: [],
    calls: false, shares: false, replies: false, python: false,
    data_keys: [], data_files: dataFiles, deployments: [],
  };
  const reads = new Set();
  const env = new Set();
  const hosts = new Map();
  const sorted = [...files].filter((f) => isCodePath(f.path)).sort((a, b) => byBytes(a.path, b.path));
  const manifest = sorted.find((f) => f.path === "plugin.json");
  if (manifest) {
    try {
      const m = JSON.parse(manifest.content);
      if (Array.isArray(m.permissions)) r.permissions = m.permissions.filter((p) => typeof p === "string");
      if (Array.isArray(m.reads)) for (const id of m.reads) if (typeof id === "string") reads.add(id);
    } catch {
      // A manifest that does not parse gives nothing.
    }
  }
  r.replies = r.permissions.includes("reply");
  r.calls = r.permissions.includes("net");
  for (const f of sorted) {
    const text = String(f.content).slice(0, CODE_MAX);
    if (text.slice(0, NUL_PROBE).includes("\0")) continue;
    if (baseName(f.path) === "main.py") r.python = true;
    text.split("\n").forEach((line, i) => {
      for (const m of line.matchAll(HOST)) {
        const h = m[1].toLowerCase();
        if (QUIET_HOSTS.includes(h) || h.endsWith(".localhost") || hosts.has(h)) continue;
        hosts.set(h, { host: h, path: f.path, line: i + 1 });
      }
      for (const m of line.matchAll(READ)) reads.add(m[1]);
      for (const m of line.matchAll(ENV)) for (const g of m.slice(1)) if (g) env.add(g);
      if (CALLS.test(line)) r.calls = true;
      if (SHARES.test(line)) r.shares = true;
    });
  }
  r.reads = [...reads].sort(byBytes);
  r.env = [...env].sort(byBytes);
  r.hosts = [...hosts.values()].sort((a, b) => byBytes(a.host, b.host));
  if (kv && typeof kv === "object" && !Array.isArray(kv)) r.data_keys = Object.keys(kv).sort(byBytes);
  return r;
}

// ---------- the settings reader ----------

// A declaration of SETTINGS, DEFAULTS or an upper-case ..._DEFAULTS given an
// object literal; the match ends at its "{".
export const CODE_SETTINGS_RE = /\b(?:const|let|var)\s+(SETTINGS|DEFAULTS|[A-Z][A-Z0-9_]*_DEFAULTS)\s*=\s*\{/g;

const IDENT = /[A-Za-z0-9_$]/;

function skipBlank(src, i) {
  for (;;) {
    while (i < src.length && /\s/.test(src[i])) i++;
    if (src.startsWith("//", i)) {
      const end = src.indexOf("\n", i);
      i = end < 0 ? src.length : end + 1;
    } else if (src.startsWith("/*", i)) {
      const end = src.indexOf("*/", i + 2);
      i = end < 0 ? src.length : end + 2;
    } else {
      return i;
    }
  }
}

// A quoted text at i: {value, end, plain}; a back-quoted one with "${" is
// passed over whole but is not plain.
function readQuoted(src, i) {
  const q = src[i];
  let value = "";
  let plain = true;
  let j = i + 1;
  while (j < src.length && src[j] !== q) {
    if (src[j] === "\\" && j + 1 < src.length) {
      const c = src[j + 1];
      value += c === "n" ? "\n" : c === "t" ? "\t" : c;
      j += 2;
    } else if (q === "`" && src.startsWith("${", j)) {
      plain = false;
      let depth = 0;
      for (; j < src.length; j++) {
        if (src[j] === "{") depth++;
        else if (src[j] === "}" && --depth === 0) break;
        else if (src[j] === "'" || src[j] === '"' || src[j] === "`") j = readQuoted(src, j).end - 1;
      }
      j++;
    } else {
      if (q !== "`" && src[j] === "\n") return { value, end: j, plain: false };
      value += src[j++];
    }
  }
  return { value, end: Math.min(j + 1, src.length), plain };
}

// The place of the next "," or closing bracket at the value's own depth.
function skipValue(src, i) {
  let depth = 0;
  while (i < src.length) {
    const c = src[i];
    if (c === "'" || c === '"' || c === "`") {
      i = readQuoted(src, i).end;
      continue;
    }
    if (src.startsWith("//", i) || src.startsWith("/*", i)) {
      i = skipBlank(src, i);
      continue;
    }
    if (c === "{" || c === "[" || c === "(") depth++;
    else if (c === "}" || c === "]" || c === ")") {
      if (depth === 0) return i;
      depth--;
    } else if (c === "," && depth === 0) return i;
    i++;
  }
  return i;
}

const NUMBER = /^-?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?/;

// A plain value at i: {kind, value, end, quote, numbers} or null.
function readValue(src, i) {
  const c = src[i];
  if (c === "'" || c === '"' || c === "`") {
    const q = readQuoted(src, i);
    return q.plain ? { kind: "text", value: q.value, end: q.end, quote: c } : null;
  }
  const num = NUMBER.exec(src.slice(i, i + 64));
  if (num && !IDENT.test(src[i + num[0].length] || "")) return { kind: "number", value: Number(num[0]), end: i + num[0].length };
  for (const word of ["true", "false"]) {
    if (src.startsWith(word, i) && !IDENT.test(src[i + word.length] || "")) {
      return { kind: "bool", value: word === "true", end: i + word.length };
    }
  }
  if (c === "[") {
    const items = [];
    let quote = "";
    let j = skipBlank(src, i + 1);
    while (j < src.length && src[j] !== "]") {
      const item = readValue(src, j);
      if (!item || (item.kind !== "text" && item.kind !== "number")) return null;
      if (item.kind === "text" && !quote) quote = item.quote;
      items.push(item.value);
      j = skipBlank(src, item.end);
      if (src[j] === ",") j = skipBlank(src, j + 1);
      else if (src[j] !== "]") return null;
    }
    if (src[j] !== "]") return null;
    return { kind: "list", value: items, end: j + 1, quote: quote || "'", numbers: items.every((x) => typeof x === "number") };
  }
  return null;
}

// The hint of a value: a line comment after it on the same line.
function hintAfter(src, end) {
  const lineEnd = src.indexOf("\n", end);
  const rest = src.slice(end, lineEnd < 0 ? src.length : lineEnd);
  const m = /^\s*,?\s*\/\/(.*)$/.exec(rest);
  return m ? m[1].trim() : "";
}

function walkObject(src, open, prefix, out, depth) {
  let i = open + 1;
  while (i < src.length) {
    i = skipBlank(src, i);
    const c = src[i];
    if (c === "}") return i + 1;
    if (c === ",") {
      i++;
      continue;
    }
    if (c === undefined) return src.length;
    let key = null;
    if (src.startsWith("...", i)) {
      i = skipValue(src, i);
      continue;
    }
    if (c === "'" || c === '"') {
      const q = readQuoted(src, i);
      key = q.value;
      i = q.end;
    } else if (IDENT.test(c)) {
      let j = i;
      while (j < src.length && IDENT.test(src[j])) j++;
      key = src.slice(i, j);
      i = j;
    } else {
      i = skipValue(src, i);
      continue;
    }
    i = skipBlank(src, i);
    if (src[i] !== ":") {
      // A shorthand entry, a method or an accessor.
      i = skipValue(src, i);
      continue;
    }
    i = skipBlank(src, i + 1);
    const name = prefix + key;
    if (src[i] === "{" && depth < 20) {
      i = walkObject(src, i, name + ".", out, depth + 1);
      continue;
    }
    const v = readValue(src, i);
    if (v) {
      const after = skipBlank(src, v.end);
      if (src[after] === "," || src[after] === "}") {
        const entry = { key: name, kind: v.kind, value: v.value, start: i, end: v.end, hint: hintAfter(src, v.end) };
        if (v.kind === "text" || v.kind === "list") entry.quote = v.quote;
        if (v.kind === "list") entry.numbers = v.numbers;
        out.push(entry);
        i = after;
        continue;
      }
    }
    i = skipValue(src, i);
  }
  return i;
}

// The plain values of the object literal whose "{" stands at `open`.
export function codeLiteral(src, open) {
  const out = [];
  if (src[open] !== "{") return out;
  walkObject(src, open, "", out, 0);
  return out;
}

// The value between quote characters, with backslashes, the quote and line
// breaks escaped.
export function codeQuote(value, quote) {
  let s = "";
  for (const c of String(value)) {
    if (c === "\\") s += "\\\\";
    else if (c === quote) s += "\\" + quote;
    else if (c === "\n") s += "\\n";
    else if (c === "\r") s += "\\r";
    else s += c;
  }
  return quote + s + quote;
}

// The first settings object among the first 12 screen and script files (in
// path order) of a list of {path, text}: {name, file, text, open, values}.
export function settingsIn(files) {
  const picked = files
    .filter((f) => /\.(html?|m?js)$/i.test(f.path) && !f.path.startsWith("data/"))
    .sort((a, b) => byBytes(a.path, b.path))
    .slice(0, 12);
  for (const f of picked) {
    const found = settingsOfText(f.text);
    if (found) return { ...found, file: f.path, text: f.text };
  }
  return null;
}

// The first declared settings object of one text with a plain value.
export function settingsOfText(text) {
  const re = new RegExp(CODE_SETTINGS_RE.source, "g");
  for (const m of text.matchAll(re)) {
    const open = m.index + m[0].length - 1;
    const values = codeLiteral(text, open);
    if (values.length) return { name: m[1], open, values };
  }
  return null;
}

// The text with each change {start, end, text} put in, from the last to the
// first so the earlier places stay right.
export function applySettings(text, changes) {
  let out = text;
  for (const c of [...changes].sort((a, b) => b.start - a.start)) out = out.slice(0, c.start) + c.text + out.slice(c.end);
  return out;
}

// The source text of a changed value.
export function sourceOf(entry, value) {
  const q = entry.quote === "`" ? "'" : entry.quote || "'";
  if (entry.kind === "bool") return value ? "true" : "false";
  if (entry.kind === "number") return String(value);
  if (entry.kind === "text") return codeQuote(value, q);
  return "[" + value.map((x) => (typeof x === "number" ? String(x) : codeQuote(x, q))).join(", ") + "]";
}

// ---------- what the file view shows ----------

const OUTLINE = [
  /^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s*\*?\s*([A-Za-z_$][\w$]*)/,
  /^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*=\s*(?:async\s+)?(?:function\b|\([^)]*\)\s*=>|[A-Za-z_$][\w$]*\s*=>)/,
  /^\s*(?:export\s+)?(?:default\s+)?class\s+([A-Za-z_$][\w$]*)/,
  /^\s*(?:async\s+)?def\s+([A-Za-z_]\w*)/,
  /^\s*(?:export\s+)?(?:const|let|var)\s+(DEFAULTS|SETTINGS|CONFIG|SET)\b/,
  /<(?:section|main|dialog|template|form)\b[^>]*\bid\s*=\s*["']([^"']+)["']/,
];

// At most 60 {name, line} entries, the first pattern that matches naming it.
export function outlineOf(lines) {
  const out = [];
  for (let i = 0; i < lines.length && out.length < 60; i++) {
    for (const re of OUTLINE) {
      const m = re.exec(lines[i]);
      if (m) {
        out.push({ name: m[1], line: i + 1 });
        break;
      }
    }
  }
  return out;
}

// The highlighter's language for an extension; "" for plain text.
export function highlightLanguage(path) {
  const ext = extOf(path).slice(1);
  const map = {
    html: "xml", htm: "xml", js: "javascript", mjs: "javascript", ts: "typescript", py: "python",
    css: "css", json: "json", md: "markdown", sh: "bash", go: "go", c: "c", rs: "rust",
    yaml: "yaml", yml: "yaml", toml: "ini",
  };
  for (const c of ["h", "cc", "cpp", "hpp", "hh", "cxx", "hxx", "ipp", "inl"]) map[c] = "cpp";
  return map[ext] || "";
}

// The editor's language for an extension; "" for none.
// The one line break a text uses throughout ("\r\n" or "\r"), else "\n".
// The editor reads every kind as "\n": a text it gives back is written
// with this one again.
export function lineBreakOf(text) {
  const breaks = String(text).match(/\r\n|\r|\n/g) || [];
  return breaks.length && breaks.every((b) => b === breaks[0]) ? breaks[0] : "\n";
}

export function editorLanguage(path) {
  const ext = extOf(path).slice(1);
  return { js: "javascript", mjs: "javascript", html: "html", htm: "html", svg: "html", css: "css", json: "json", py: "python", md: "markdown" }[ext] || "";
}

const MODULE_LINE = /^\s*(import|export)\b/m;

function scriptParses(code) {
  // Compiled, never run.
  new Function(code);
}

// Null when the text passes the page's syntax check, else the message.
export function syntaxProblem(path, text) {
  const ext = extOf(path);
  try {
    if (ext === ".json") JSON.parse(text);
    else if ((ext === ".js" || ext === ".mjs") && !MODULE_LINE.test(text)) scriptParses(text);
    else if (ext === ".html" || ext === ".htm") {
      const doc = new DOMParser().parseFromString(text, "text/html");
      for (const s of doc.querySelectorAll("script:not([src])")) {
        const type = (s.getAttribute("type") || "").trim().toLowerCase();
        if (!["", "text/javascript", "application/javascript"].includes(type)) continue;
        if (MODULE_LINE.test(s.textContent)) continue;
        scriptParses(s.textContent);
      }
    }
  } catch (e) {
    return String((e && e.message) || e);
  }
  return null;
}
