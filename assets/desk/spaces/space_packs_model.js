// The Gallery's space packs on the desk's spaces value: a preset space made
// from a pack, kept in step with newer pack versions, reset to its pack (and
// back), or made the person's own. Plain data in, plain data out, so node's
// test runner checks them without a page.

const strings = (list) => (Array.isArray(list) ? list.filter((x) => typeof x === "string") : []);
const groupsOf = (space) => (Array.isArray(space.groups) ? space.groups.filter((g) => g && typeof g === "object") : []);
const idsOf = (g) => strings(g && g.ids);

export const packVersion = (pack) => (typeof pack.v === "number" ? pack.v : 1);
export const packSpaceID = (pack) => "pack-" + pack.id;

// The pack's groups as a space keeps them.
export function packGroups(pack) {
  const apps = strings(pack.apps);
  const inPack = new Set(apps);
  const taken = new Set();
  const groups = [];
  for (const g of Array.isArray(pack.groups) ? pack.groups : []) {
    if (!g || typeof g !== "object") continue;
    const label = g.name && typeof g.name === "object" ? g.name : null;
    const name = (typeof g.name === "string" ? g.name : label && typeof label.en === "string" ? label.en : "") || "Apps";
    const ids = strings(g.apps).filter((a) => inPack.has(a) && !taken.has(a));
    for (const a of ids) taken.add(a);
    if (!ids.length) continue;
    groups.push(label ? { name, label, ids } : { name, ids });
  }
  if (!groups.length) return [{ id: "g0", name: "Apps", ids: [...new Set(apps)] }];
  groups[0].ids.push(...apps.filter((a) => !taken.has(a)));
  return groups.map((g, i) => ({ id: "g" + i, ...g }));
}

// Every app id a space holds: in its groups, hidden or removed.
export function heldBy(space) {
  return new Set([...groupsOf(space).flatMap(idsOf), ...strings(space.hidden), ...strings(space.removed)]);
}

function shownGroups(space) {
  const gone = new Set([...strings(space.hidden), ...strings(space.removed)]);
  return groupsOf(space).map((g) => ({ name: g.name || "", ids: idsOf(g).filter((a) => !gone.has(a)) }));
}

const sameGroups = (a, b) =>
  JSON.stringify(a.map((g) => [g.name || "", idsOf(g)])) === JSON.stringify(b.map((g) => [g.name || "", idsOf(g)]));

const clone = (x) => JSON.parse(JSON.stringify(x));

// A copy of the spaces value with the pack's preset space added and
// current; apps that no space held first join the home space. `installed`:
// the ids of the apps on this computer.
export function usePack(value, pack, installed) {
  const v = clone(value && typeof value === "object" ? value : {});
  if (!Array.isArray(v.spaces)) v.spaces = [];
  if (!v.v) v.v = 1;
  const held = new Set(v.spaces.flatMap((x) => [...heldBy(x)]));
  const loose = installed.filter((a) => !held.has(a));
  if (loose.length) {
    let home = v.spaces.find((x) => x.id === "mine");
    if (!home) {
      home = { id: "mine", kind: "own", name: "", icon: "🏠", groups: [] };
      v.spaces.unshift(home);
    }
    if (!Array.isArray(home.groups) || !home.groups.length) home.groups = [{ id: "own", ids: [] }];
    home.groups[0].ids = [...idsOf(home.groups[0]), ...loose];
  }
  const id = packSpaceID(pack);
  if (!v.spaces.some((x) => x.id === id)) {
    const groups = packGroups(pack);
    v.spaces.push({
      id,
      kind: "preset",
      pack: pack.id,
      packV: packVersion(pack),
      packApps: strings(pack.apps),
      name: pack.name,
      icon: pack.icon || "✨",
      groups,
      packGroups: clone(groups),
    });
  }
  v.current = id;
  return v;
}

// Brings a preset space up to its pack's version, in place: the apps
// added, for installing.
export function stepWithPack(space, pack, now) {
  const apps = strings(pack.apps);
  const old = strings(space.packApps);
  const held = heldBy(space);
  const added = apps.filter((a) => !old.includes(a) && !held.has(a));
  const shown = new Set([...groupsOf(space).flatMap(idsOf), ...strings(space.hidden)]);
  const dropped = old.filter((a) => !apps.includes(a) && shown.has(a));
  const fresh = packGroups(pack);
  if (sameGroups(shownGroups(space), Array.isArray(space.packGroups) ? space.packGroups : [])) {
    const keep = new Set([...groupsOf(space).flatMap(idsOf), ...added]);
    for (const a of strings(space.removed)) keep.delete(a);
    space.groups = fresh.map((g) => ({ ...g, ids: g.ids.filter((a) => keep.has(a)) }));
  } else {
    if (!groupsOf(space).length) space.groups = [{ id: "g0", name: "Apps", ids: [] }];
    for (const a of added) {
      const from = fresh.find((g) => g.ids.includes(a));
      const into = (from && groupsOf(space).find((g) => g.name === from.name)) || groupsOf(space)[0];
      into.ids = [...idsOf(into), a];
    }
  }
  if (dropped.length) {
    const gone = new Set(dropped);
    for (const g of groupsOf(space)) g.ids = idsOf(g).filter((a) => !gone.has(a));
    space.hidden = strings(space.hidden).filter((a) => !gone.has(a));
    space.removed = [...strings(space.removed).filter((a) => !gone.has(a)), ...dropped];
  }
  space.packApps = apps;
  space.packGroups = fresh;
  space.packV = packVersion(pack);
  if (pack.name) space.name = pack.name;
  if (pack.icon) space.icon = pack.icon;
  if (added.length) space.note = { added, at: now };
  return added;
}

// Every preset space of `value` whose pack has another version, stepped in
// place: the apps added, or null when nothing changed.
export function stepAll(value, packs, now) {
  const byID = new Map(packs.filter((p) => p && typeof p.id === "string").map((p) => [p.id, p]));
  let changed = false;
  const added = [];
  for (const space of Array.isArray(value && value.spaces) ? value.spaces : []) {
    if (!space || space.kind !== "preset" || !space.pack) continue;
    const pack = byID.get(space.pack);
    if (!pack || packVersion(pack) === space.packV) continue;
    changed = true;
    added.push(...stepWithPack(space, pack, now));
  }
  return changed ? added : null;
}

// Resets a preset space to its pack, in place, keeping what it had in
// `undo`; an app only it held moves to another space.
export function resetToPack(value, space, pack) {
  // Reset again (after a lost answer, or from an older tab) over a space
  // that is its pack already: the first reset's undo stays, so Undo still
  // brings back the person's own groups.
  if (space.undo && !strings(space.hidden).length && !strings(space.removed).length && sameGroups(groupsOf(space), packGroups(pack))) return;
  space.undo = clone({ groups: groupsOf(space), hidden: strings(space.hidden), removed: strings(space.removed) });
  const inPack = new Set(strings(pack.apps));
  const others = value.spaces.filter((x) => x && x !== space && !x.folder);
  const elsewhere = new Set(others.flatMap((x) => [...heldBy(x)]));
  const orphans = groupsOf(space).flatMap(idsOf).filter((a) => !inPack.has(a) && !elsewhere.has(a));
  space.groups = packGroups(pack);
  space.hidden = [];
  space.removed = [];
  if (orphans.length) {
    const to = others[0] || space;
    if (!groupsOf(to).length) to.groups = [{ id: "g0", name: "Apps", ids: [] }];
    const g = groupsOf(to)[0];
    g.ids = [...idsOf(g), ...orphans];
  }
}

export function undoReset(space) {
  if (!space.undo) return;
  space.groups = space.undo.groups || [];
  space.hidden = space.undo.hidden || [];
  space.removed = space.undo.removed || [];
  delete space.undo;
}

// The preset space becomes the person's own, named as it shows.
export function makeOwn(space, shownName) {
  const inGroups = new Set(groupsOf(space).flatMap(idsOf));
  const back = strings(space.removed).filter((a) => !inGroups.has(a));
  if (back.length) {
    if (!groupsOf(space).length) space.groups = [{ id: "g0", name: "Apps", ids: [] }];
    const g = groupsOf(space)[0];
    g.ids = [...idsOf(g), ...back];
  }
  space.kind = "own";
  space.name = shownName;
  space.hidden = [];
  space.removed = [];
  for (const k of ["pack", "packV", "packApps", "packGroups", "note"]) delete space[k];
}
