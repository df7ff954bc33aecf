// Finds the names the page's scripts use but never define: each is a
// ReferenceError waiting for the line to run ("body is not defined" from a
// line pasted from other code). Every script is parsed with acorn, the
// scopes are laid out as the language does (var and function hoisted to
// their function, let, const and class to their block, params, catch
// params, imports), and each identifier read or written must be declared in
// a scope around it or be a global of the page it runs in: the browser's
// and the language's own (the `globals` package), those a page sets on
// window, and those a file names in a /* global a, b */ comment; less a few
// window globals (CONFUSABLE) that a stray name would silently read.
//
// Usage: node scripts/desk/names.mjs [assets folder]
// (prints file:line:col: name for each, exits 1)
import { parse } from "acorn";
import globals from "globals";
import { readFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../../", import.meta.url));
const assets = path.resolve(process.argv[2] || path.join(root, "assets"));

// Set on window by the desk's own scripts, for the others.
const DESK_OWN = ["deskTheme"];
// What the document viewer's page loads beside its own scripts (viewer/index.html).
const VIEWER_OWN = ["katex", "marked", "hljs", "mermaid"];

// Globals of the window that a line pasted from other code most likely meant
// as its own variable: read bare they give window.name or window.status and
// no error, so the page reaches them only as window.name and the like.
const CONFUSABLE = ["blur", "close", "closed", "event", "external", "find", "focus", "frames", "length",
  "name", "open", "opener", "origin", "parent", "print", "screen", "scroll", "status", "stop", "top"];

const browser = [globals.browser, globals.builtin];
const worker = [globals.worker, globals.builtin];
const extension = [globals.browser, globals.builtin, globals.webextensions];
const extensionWorker = [globals.serviceworker, globals.builtin, globals.webextensions];

function walkFiles(dir, out = []) {
  for (const name of readdirSync(dir).sort()) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) walkFiles(full, out);
    else if (/\.m?js$/.test(name)) out.push(full);
  }
  return out;
}

const rel = (p) => "assets/" + path.relative(assets, p).split(path.sep).join("/");
const at = (...parts) => path.join(assets, ...parts);

// What runs together: a module alone; plain scripts of one page share their
// top level, so a page's scripts are checked as one unit.
function units() {
  const list = [];
  const vendored = (f) => f.endsWith(".min.js") || path.basename(f) === "desk.bundle.js";
  for (const f of walkFiles(at("desk"))) {
    const r = rel(f);
    if (vendored(f) || r.startsWith("assets/desk/viewer/")) continue;
    if (r === "assets/desk/lib/theme.js") list.push({ files: [f], type: "script", env: browser });
    else if (r === "assets/desk/teams/team_pycheck.js") list.push({ files: [f], type: "script", env: worker });
    else list.push({ files: [f], type: "module", env: browser, own: DESK_OWN });
  }
  const viewer = ["view.js", "md.js", "viewer.js"].map((f) => at("desk", "viewer", f));
  list.push({ files: viewer, type: "script", env: browser, own: VIEWER_OWN });
  list.push({ files: [at("kit", "1", "kit.js")], type: "script", env: browser });
  list.push({ files: [at("tessary-build-button.js")], type: "script", env: browser });
  // The bridge client is its parts joined byte for byte, in ORDER.
  const order = readFileSync(at("ostrel", "ORDER"), "utf8").split("\n")
    .map((l) => l.trim()).filter((l) => l && !l.startsWith("#") && !l.startsWith("into "));
  list.push({ files: order.map((f) => at("ostrel", f)), type: "script", env: browser, joined: true });
  // The library's pages: common.js under each side panel tab, app.js on a reading page.
  const lib = (f) => at("library", f);
  list.push({ files: [lib("guard.js")], type: "module", env: browser });
  list.push({ files: [lib("common.js"), lib("panel.js")], type: "script", env: extension });
  list.push({ files: [lib("common.js"), lib("build.js")], type: "script", env: extension });
  list.push({ files: [lib("app.js")], type: "script", env: browser });
  for (const f of walkFiles(at("extension"))) {
    const worker = path.basename(f) === "background.js";
    list.push({ files: [f], type: worker ? "script" : "module", env: worker ? extensionWorker : extension });
  }
  return list;
}

class Scope {
  constructor(parent, fn, strict) {
    this.parent = parent;
    this.fn = fn; // a function's or the program's scope: where var goes
    this.strict = strict;
    this.names = new Set();
  }
  has(name) {
    for (let s = this; s; s = s.parent) if (s.names.has(name)) return true;
    return false;
  }
  funcScope() {
    let s = this;
    while (!s.fn) s = s.parent;
    return s;
  }
}

function hasUseStrict(body) {
  for (const st of body) {
    if (st.type !== "ExpressionStatement" || !st.directive) return false;
    if (st.directive === "use strict") return true;
  }
  return false;
}

// Collects the identifiers a pattern binds.
function bound(pattern, out = []) {
  if (!pattern) return out;
  switch (pattern.type) {
    case "Identifier": out.push(pattern); break;
    case "ObjectPattern":
      for (const p of pattern.properties) bound(p.type === "RestElement" ? p.argument : p.value, out);
      break;
    case "ArrayPattern": for (const e of pattern.elements) bound(e, out); break;
    case "RestElement": bound(pattern.argument, out); break;
    case "AssignmentPattern": bound(pattern.left, out); break;
  }
  return out;
}

function checkUnit(unit, problems) {
  const known = new Set(unit.own || []);
  for (const set of unit.env) for (const n of Object.keys(set)) known.add(n);
  for (const n of CONFUSABLE) known.delete(n);
  const refs = []; // {node, scope, file}
  const top = new Scope(null, true, unit.type === "module");

  // Sources, with where each starts, so a joined script reports its part's lines.
  let sources;
  if (unit.joined) {
    let text = "", line = 1;
    const starts = [];
    for (const f of unit.files) {
      const t = readFileSync(f, "utf8");
      starts.push({ file: f, line });
      text += t;
      line += t.split("\n").length - 1;
    }
    sources = [{ text, starts }];
  } else {
    sources = unit.files.map((f) => ({ text: readFileSync(f, "utf8"), starts: [{ file: f, line: 1 }] }));
  }

  for (const src of sources) {
    const where = (node) => {
      const l = node.loc.start.line;
      let s = src.starts[0];
      for (const x of src.starts) if (x.line <= l) s = x;
      return `${rel(s.file)}:${l - s.line + 1}:${node.loc.start.column + 1}`;
    };
    let ast;
    try {
      ast = parse(src.text, { ecmaVersion: "latest", sourceType: unit.type, locations: true,
        onComment: (block, text) => {
          const m = block && /^\s*globals?\s+([\s\S]*)$/.exec(text);
          if (m) for (const n of m[1].split(",")) if (n.trim()) known.add(n.trim().split(":")[0].trim());
        } });
    } catch (e) {
      problems.push(`${rel(src.starts[0].file)}: does not parse: ${e.message}`);
      continue;
    }
    if (hasUseStrict(ast.body)) top.strict = true;
    const declare = (scope, id) => scope.names.add(id.name);

    // Declarations are gathered before names are looked up, so hoisting and
    // use before a later declaration in the same scope both resolve.
    const declareIn = (scope, kind, pattern) => {
      const target = kind === "var" ? scope.funcScope() : scope;
      for (const id of bound(pattern)) declare(target, id);
    };

    const ref = (node, scope) => refs.push({ node, scope, where: where(node) });

    // Walks a pattern that is assigned to, not declared.
    function target(p, scope) {
      if (!p) return;
      switch (p.type) {
        case "Identifier": ref(p, scope); break;
        case "ObjectPattern":
          for (const q of p.properties) {
            if (q.type === "RestElement") target(q.argument, scope);
            else { if (q.computed) expr(q.key, scope); target(q.value, scope); }
          }
          break;
        case "ArrayPattern": for (const e of p.elements) target(e, scope); break;
        case "RestElement": target(p.argument, scope); break;
        case "AssignmentPattern": target(p.left, scope); expr(p.right, scope); break;
        default: expr(p, scope);
      }
    }

    // Walks a declared pattern's defaults and computed keys.
    function patternExprs(p, scope) {
      if (!p) return;
      switch (p.type) {
        case "ObjectPattern":
          for (const q of p.properties) {
            if (q.type === "RestElement") patternExprs(q.argument, scope);
            else { if (q.computed) expr(q.key, scope); patternExprs(q.value, scope); }
          }
          break;
        case "ArrayPattern": for (const e of p.elements) patternExprs(e, scope); break;
        case "RestElement": patternExprs(p.argument, scope); break;
        case "AssignmentPattern": patternExprs(p.left, scope); expr(p.right, scope); break;
      }
    }

    // Hoists a block's function declarations and its let, const and class,
    // and the var of everything under it that is not in a nested function.
    function hoist(body, scope) {
      for (const st of body) {
        if (st.type === "FunctionDeclaration") {
          declare(scope, st.id);
          if (!scope.strict && !scope.fn) declare(scope.funcScope(), st.id);
        } else if (st.type === "ClassDeclaration") declare(scope, st.id);
        else if (st.type === "VariableDeclaration" && st.kind !== "var") for (const d of st.declarations) declareIn(scope, st.kind, d.id);
        else if (st.type === "ImportDeclaration") for (const s of st.specifiers) declare(scope, s.local);
        else if ((st.type === "ExportNamedDeclaration" || st.type === "ExportDefaultDeclaration") && st.declaration) hoist([st.declaration], scope);
      }
    }

    function fn(node, scope) {
      const strict = scope.strict || (node.body.type === "BlockStatement" && hasUseStrict(node.body.body));
      const s = new Scope(scope, true, strict);
      if (node.type === "FunctionExpression" && node.id) declare(s, node.id);
      if (node.type !== "ArrowFunctionExpression") s.names.add("arguments");
      for (const p of node.params) declareIn(s, "let", p);
      for (const p of node.params) patternExprs(p, s);
      if (node.body.type === "BlockStatement") {
        hoistVars(node.body.body, s);
        hoist(node.body.body, s);
        for (const st of node.body.body) stmt(st, s);
      } else expr(node.body, s);
    }

    // var anywhere below, not inside a nested function, belongs to fnScope.
    function hoistVars(nodes, fnScope) {
      const visit = (n) => {
        if (!n || typeof n.type !== "string") return;
        if (/Function/.test(n.type) || n.type === "ClassBody") return;
        if (n.type === "VariableDeclaration" && n.kind === "var") for (const d of n.declarations) for (const id of bound(d.id)) declare(fnScope, id);
        for (const k of Object.keys(n)) {
          if (k === "loc") continue;
          const v = n[k];
          if (Array.isArray(v)) v.forEach(visit);
          else if (v && typeof v.type === "string") visit(v);
        }
      };
      nodes.forEach(visit);
    }

    function block(body, scope) {
      const s = new Scope(scope, false, scope.strict);
      hoist(body, s);
      for (const st of body) stmt(st, s);
    }

    function cls(node, scope) {
      const s = new Scope(scope, false, true);
      if (node.id) declare(s, node.id);
      if (node.superClass) expr(node.superClass, scope);
      for (const m of node.body.body) {
        if (m.computed) expr(m.key, s);
        if (m.type === "StaticBlock") {
          const b = new Scope(s, true, true);
          hoistVars(m.body, b);
          hoist(m.body, b);
          for (const st of m.body) stmt(st, b);
        } else if (m.value) {
          if (m.type === "PropertyDefinition") expr(m.value, new Scope(s, true, true));
          else expr(m.value, s);
        }
      }
    }

    function stmt(n, scope) {
      if (!n) return;
      switch (n.type) {
        case "FunctionDeclaration": fn(n, scope); return;
        case "ClassDeclaration": cls(n, scope); return;
        case "VariableDeclaration":
          for (const d of n.declarations) { patternExprs(d.id, scope); if (d.init) expr(d.init, scope); }
          return;
        case "BlockStatement": block(n.body, scope); return;
        case "StaticBlock": block(n.body, scope); return;
        case "LabeledStatement": stmt(n.body, scope); return;
        case "BreakStatement": case "ContinueStatement": case "EmptyStatement": case "DebuggerStatement": return;
        case "ForStatement": {
          const s = new Scope(scope, false, scope.strict);
          if (n.init && n.init.type === "VariableDeclaration") { hoist([n.init], s); stmt(n.init, s); }
          else if (n.init) expr(n.init, s);
          if (n.test) expr(n.test, s);
          if (n.update) expr(n.update, s);
          stmt(n.body, s);
          return;
        }
        case "ForInStatement": case "ForOfStatement": {
          const s = new Scope(scope, false, scope.strict);
          if (n.left.type === "VariableDeclaration") { hoist([n.left], s); stmt(n.left, s); }
          else target(n.left, s);
          expr(n.right, s);
          stmt(n.body, s);
          return;
        }
        case "SwitchStatement": {
          expr(n.discriminant, scope);
          const s = new Scope(scope, false, scope.strict);
          const all = n.cases.flatMap((c) => c.consequent);
          hoist(all, s);
          for (const c of n.cases) { if (c.test) expr(c.test, s); for (const st of c.consequent) stmt(st, s); }
          return;
        }
        case "TryStatement": {
          stmt(n.block, scope);
          if (n.handler) {
            const s = new Scope(scope, false, scope.strict);
            if (n.handler.param) { declareIn(s, "let", n.handler.param); patternExprs(n.handler.param, s); }
            stmt(n.handler.body, s);
          }
          stmt(n.finalizer, scope);
          return;
        }
        case "ImportDeclaration": return;
        case "ExportNamedDeclaration":
          if (n.declaration) stmt(n.declaration, scope);
          else if (!n.source) for (const sp of n.specifiers) ref(sp.local, scope);
          return;
        case "ExportDefaultDeclaration":
          if (/Declaration$/.test(n.declaration.type)) stmt(n.declaration, scope);
          else expr(n.declaration, scope);
          return;
        case "ExportAllDeclaration": return;
        default: generic(n, scope, stmt);
      }
    }

    function expr(n, scope) {
      if (!n) return;
      switch (n.type) {
        case "Identifier": ref(n, scope); return;
        case "FunctionExpression": case "ArrowFunctionExpression": fn(n, scope); return;
        case "ClassExpression": cls(n, scope); return;
        case "MemberExpression":
          expr(n.object, scope);
          if (n.computed) expr(n.property, scope);
          return;
        case "ObjectExpression":
          for (const p of n.properties) {
            if (p.type === "SpreadElement") { expr(p.argument, scope); continue; }
            if (p.computed) expr(p.key, scope);
            expr(p.value, scope);
          }
          return;
        case "AssignmentExpression": target(n.left, scope); expr(n.right, scope); return;
        case "UpdateExpression": target(n.argument, scope); return;
        case "UnaryExpression":
          // typeof of a name never defined is how a page asks whether it is.
          if (n.operator === "typeof" && n.argument.type === "Identifier") return;
          expr(n.argument, scope);
          return;
        case "MetaProperty": case "Literal": case "ThisExpression": case "Super": case "PrivateIdentifier": return;
        default: generic(n, scope, expr);
      }
    }

    function generic(n, scope, each) {
      for (const k of Object.keys(n)) {
        if (k === "loc" || k === "type") continue;
        const v = n[k];
        const visit = (c) => {
          if (!c || typeof c.type !== "string") return;
          if (/Statement$|Declaration$/.test(c.type)) stmt(c, scope);
          else if (c.type === "TemplateElement") return;
          else if (c.type === "SwitchCase" || c.type === "CatchClause") each(c, scope);
          else expr(c, scope);
        };
        if (Array.isArray(v)) v.forEach(visit);
        else visit(v);
      }
    }

    hoistVars(ast.body, top);
    hoist(ast.body, top);
    for (const st of ast.body) stmt(st, top);
  }

  for (const r of refs) {
    if (r.scope.has(r.node.name) || known.has(r.node.name)) continue;
    problems.push(`${r.where}: ${r.node.name}`);
  }
}

const problems = [];
for (const u of units()) checkUnit(u, problems);
const seen = [...new Set(problems)];
for (const p of seen) console.log(p);
if (seen.length) {
  console.error(`check-desk-names: ${seen.length} name(s) used but defined nowhere in scope`);
  process.exit(1);
}
