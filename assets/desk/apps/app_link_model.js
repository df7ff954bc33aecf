// The "Name & link" dialog's own checks, the same rules the program applies,
// so a bad link is named before anything is asked.
export const LINK_MAX = 30;
export const NAME_MAX = 80;
const LINK_RE = /^[a-z0-9]+(-[a-z0-9]+)*$/;

// The text key and values of what is wrong with a typed link, or null.
export function linkProblem(link) {
  if (!LINK_RE.test(link)) return { key: "link_bad", vars: {} };
  if (link.length > LINK_MAX) return { key: "link_long", vars: { n: LINK_MAX } };
  return null;
}

// Counted in code points, as the program counts.
export function nameProblem(name) {
  return [...name.trim()].length > NAME_MAX ? { key: "link_name_long", vars: { n: NAME_MAX } } : null;
}

// The rename request: the name goes only when it changed.
export function renameBody(app, newId, name, check) {
  const body = { id: app.id, newId, check: Boolean(check) };
  const trimmed = name.trim();
  if (trimmed && trimmed !== (app.name || "")) body.name = trimmed;
  return body;
}

// The link a name gives, as the program makes a new app's link from its
// name; null when the app's link already follows it (maybe with a "-2" the
// program added), or when the name has no letters a link can keep.
export function nameLink(name, id) {
  let base = String(name || "")
    .replace(/[A-Z]/g, (c) => c.toLowerCase())
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  if (base.length > LINK_MAX) base = base.slice(0, LINK_MAX).replace(/-+$/, "");
  if (!base) return null;
  if (id === base || (id.startsWith(base + "-") && /^[0-9]+$/.test(id.slice(base.length + 1)))) return null;
  return base;
}
