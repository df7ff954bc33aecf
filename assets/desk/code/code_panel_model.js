// The Code panel's rules that need no page: how a command reads on its
// button, which changed files the Commit dialog ticks, the file:line places
// and the links in a text, and how much of the chat the page keeps.

// Entries of the code chat that the Code panel keeps, and the chat beside a
// code-map part.
export const PANEL_KEEP = 150;
export const PART_KEEP = 200;

// A command's button: the compile command "Build" reads "▶ Compile" (an
// AI's Build is another thing); the others "▶ <name>".
export function commandLabel(t, name) {
  const n = String(name || "");
  return n.trim().toLowerCase() === "build" ? t("cp_cmd_compile") : t("cp_cmd", { name: n });
}

// Which way the editor hand-off took ("vscode" or "link", the open op's
// "with"), in words.
export function openedText(t, way) {
  return t(way === "link" ? "cp_opened_link" : "cp_opened_vscode");
}

// The files the Commit dialog ticks first: those the chat changed that are
// still changed, or every changed file when the chat changed none.
export function commitTicks(changes, mine) {
  const files = (Array.isArray(changes) ? changes : []).map((c) => c && c.file).filter((f) => typeof f === "string" && f !== "");
  const changed = new Set(files);
  const ours = (Array.isArray(mine) ? mine : []).filter((f) => changed.has(f));
  return ours.length ? [...new Set(ours)] : [...new Set(files)];
}

// The newest `keep` entries of a chat log.
export function keepNewest(entries, keep) {
  const list = Array.isArray(entries) ? entries : [];
  return list.length > keep ? list.slice(list.length - keep) : list.slice();
}

// A name the program takes as a file inside the folder (the same rule as
// its own check): relative, without "..", "$", a backquote or a line break.
export function fileNameOK(name) {
  const n = String(name || "");
  return n !== "" && n.length < 500 && !n.startsWith("-") && !n.startsWith("/") && !n.includes("..") && !/[\n\r\0`$]/.test(n);
}

const PLACE = /(^|[\s(\[`'"])((?:@[A-Za-z0-9_.-]+\/)?[A-Za-z0-9_.\-/]*[A-Za-z0-9_-]\.[A-Za-z][A-Za-z0-9]{0,7}):(\d{1,7})(?![\w/])/g;

// The places "path/to/file.ext:12" that an answer names: [{at, end, file,
// line}] in order, `at`..`end` the "file:line" text itself. Web addresses
// and names the program would refuse are left out.
export function answerPlaces(text) {
  const s = String(text || "");
  const out = [];
  for (const m of s.matchAll(PLACE)) {
    const file = m[2];
    const at = m.index + m[1].length;
    if (/[A-Za-z]:\/\/$/.test(s.slice(Math.max(0, at - 12), at)) || s.slice(Math.max(0, at - 3), at) === "://") continue;
    if (!fileNameOK(file)) continue;
    const line = Number(m[3]);
    if (!(line > 0)) continue;
    out.push({ at, end: at + file.length + 1 + m[3].length, file, line });
  }
  return out;
}

// A text cut into plain pieces and web links: [{text}|{href, text}].
export function linkPieces(text) {
  const s = String(text || "");
  const out = [];
  let last = 0;
  for (const m of s.matchAll(/https?:\/\/[^\s<>"']+[^\s<>"'.,;:!?)\]]/g)) {
    if (m.index > last) out.push({ text: s.slice(last, m.index) });
    out.push({ href: m[0], text: m[0] });
    last = m.index + m[0].length;
  }
  if (last < s.length) out.push({ text: s.slice(last) });
  return out;
}

// Changed files grouped by repository for the list: [{id, name, files}],
// the first folder first. `status` is the space's merged status.
export function changeGroups(status) {
  const st = status && typeof status === "object" ? status : {};
  const repos = Array.isArray(st.repos) ? st.repos : [];
  const groups = new Map();
  const name = (id) => (repos.find((r) => r && r.id === id) || {}).name || (id === "" ? "" : id);
  for (const r of repos) if (r && typeof r.id === "string") groups.set(r.id, { id: r.id, name: r.name || r.id, files: [] });
  if (!groups.has("")) groups.set("", { id: "", name: name(""), files: [] });
  for (const c of Array.isArray(st.changes) ? st.changes : []) {
    if (!c || typeof c.file !== "string") continue;
    const m = /^@([^/]+)\/(.*)$/.exec(c.file);
    const id = m ? m[1] : "";
    if (!groups.has(id)) groups.set(id, { id, name: name(id), files: [] });
    groups.get(id).files.push({ ...c, path: m ? m[2] : c.file });
  }
  return [...groups.values()].filter((g) => g.files.length > 0);
}
