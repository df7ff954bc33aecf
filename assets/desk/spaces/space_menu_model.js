// The spaces' own rules that the space menu follows, apart from the page so
// that they can be tried alone: the id a new space's name gives, archiving,
// deleting with the ids kept in "desk:spaces:gone", and what a folder
// space's state asks of the person.

export const NEW_ID_CHARS = 40;
export const GONE_KEPT = 200;

// "My Garden" → "my-garden"; then "-2", "-3" … until no space has it.
export function newSpaceID(name, taken) {
  const has = new Set(taken);
  let base = String(name || "").toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "");
  if (base.length > NEW_ID_CHARS) base = base.slice(0, NEW_ID_CHARS).replace(/-+$/, "");
  if (!base) base = "space";
  let id = base;
  for (let n = 2; has.has(id); n++) id = base + "-" + n;
  return id;
}

const records = (value) => (Array.isArray(value && value.spaces) ? value.spaces.filter((x) => x && typeof x === "object") : []);

export const spaceIDs = (value) => records(value).map((x) => String(x.id));
export const spaceRecords = records;

// The same JSON value, whatever the order of the keys.
export function sameJSON(a, b) {
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((x, i) => sameJSON(x, b[i]));
  }
  if (a && b && typeof a === "object" && typeof b === "object") {
    const ka = Object.keys(a).filter((k) => a[k] !== undefined);
    const kb = Object.keys(b).filter((k) => b[k] !== undefined);
    return ka.length === kb.length && ka.every((k) => sameJSON(a[k], b[k]));
  }
  return a === b;
}

// The ids of "desk:spaces:gone": a list of texts; anything else counts as empty.
export const goneIDs = (gone) => (Array.isArray(gone) ? gone.filter((x) => typeof x === "string") : []);

// The spaces value with a new space at the end, current. `layout`: the
// older single layout ("desk:apps:layout"), whose groups seed the home space.
export function withNewSpace(value, { id, name, icon }, layout) {
  const v = value && typeof value === "object" ? value : { v: 1, current: "mine", spaces: [] };
  const spaces = Array.isArray(v.spaces) ? v.spaces : [];
  // The home space is made up until stored: the first space stores it.
  const groups = layout && Array.isArray(layout.groups) ? layout.groups : [];
  const home = spaces.length ? [] : [{ id: "mine", kind: "own", name: "", icon: "🏠", groups }];
  const record = { id, kind: "own", name, icon: icon || "📁", groups: [{ id: "g0", ids: [] }] };
  return { ...v, v: v.v || 1, current: id, spaces: [...home, ...spaces, record] };
}

export function withArchived(value, id, archived) {
  return {
    ...value,
    spaces: (value.spaces || []).map((x) => {
      if (!x || x.id !== id) return x;
      const next = { ...x };
      if (archived) next.archived = true;
      else delete next.archived;
      return next;
    }),
  };
}

// The spaces value without the space, and the gone list with its id last.
export function withoutSpace(value, gone, id) {
  const spaces = (value.spaces || []).filter((x) => !(x && x.id === id));
  const current = value.current === id ? "mine" : value.current;
  const ids = (Array.isArray(gone) ? gone : []).filter((x) => x !== id);
  ids.push(id);
  return { value: { ...value, current, spaces }, gone: ids.slice(-GONE_KEPT) };
}

// A picture of a space, only as a data URL of a PNG, JPEG or WebP image.
export function iconImage(space) {
  const src = space && typeof space.iconImg === "string" ? space.iconImg : "";
  return /^data:image\/(png|jpeg|webp);base64,[A-Za-z0-9+/=\s]+$/.test(src) ? src : "";
}

// Whether the space's record cannot be saved: its folder was gone,
// conflicted or unreadable when it was read, and a change would be lost.
export function editsOff(space) {
  return Boolean(space && typeof space.folder_state === "string" && space.folder_state);
}

// The text key of a folder space's state, or "".
export function folderStateKey(space) {
  const state = space && space.folder_state;
  if (state === "gone") return "sfolder_gone";
  if (state === "conflict") return "sfolder_conflict";
  if (state === "bad") return "sfolder_bad";
  return "";
}
