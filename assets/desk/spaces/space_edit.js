// The person's edits of a space's drawing, on the space's groups and its
// laid-out drawing: arrows, notes and frames added, named, coloured and
// deleted. Pure: each takes {groups, drawing} and changes them in place;
// texts are cut to the limits the program keeps. No DOM here.
import { COLORS, frameSize } from "./space_layout.js";

export const GROUP_NAME_MAX = 60;
export const NOTE_MAX = 1000;
export const LABEL_MAX = 80;

const cut = (text, n) => [...String(text ?? "").trim()].slice(0, n).join("");

// Up to 8 random base-36 characters.
export function newID() {
  return Math.random().toString(36).slice(2, 10) || "x";
}

// An arrow between two different ends; false when it would join an end to
// itself or repeat an arrow.
export function addLink(s, from, to) {
  if (!from || !to || from === to) return false;
  if (s.drawing.links.some((l) => l.from === from && l.to === to)) return false;
  s.drawing.links.push({ id: newID(), from, to, label: "" });
  return true;
}

export function setLabel(s, id, label) {
  const l = s.drawing.links.find((x) => x.id === id);
  if (l) l.label = cut(label, LABEL_MAX);
}

export function removeLink(s, id) {
  s.drawing.links = s.drawing.links.filter((l) => l.id !== id);
}

// A note at a place; an empty text adds nothing.
export function addNote(s, x, y, text) {
  const t = cut(text, NOTE_MAX);
  if (!t) return null;
  const note = { id: newID(), x: Math.round(x), y: Math.round(y), text: t };
  s.drawing.notes.push(note);
  return note;
}

// A note's new text; an empty one deletes the note.
export function setNoteText(s, id, text) {
  const t = cut(text, NOTE_MAX);
  if (!t) return removeNote(s, id);
  const n = s.drawing.notes.find((x) => x.id === id);
  if (n) n.text = t;
}

export function removeNote(s, id) {
  s.drawing.notes = s.drawing.notes.filter((n) => n.id !== id);
}

// A planned app in a group (the first when none is named); an empty name
// adds nothing.
export function addHolder(s, name, gid) {
  const n = cut(name, GROUP_NAME_MAX);
  const g = s.groups.find((x) => x.id === gid) || s.groups[0];
  if (!n || !g) return null;
  const holder = { id: newID(), gid: g.id, gname: g.name || "", name: n, icon: "🧩", purpose: "", brief: "" };
  s.drawing.holders.push(holder);
  return holder;
}

export function renameHolder(s, id, name) {
  const n = cut(name, GROUP_NAME_MAX);
  const h = s.drawing.holders.find((x) => x.id === id);
  if (h && n) h.name = n;
}

// A new empty group with its frame at a place.
export function addFrame(s, x, y, name) {
  const gid = "g" + newID();
  s.groups.push({ id: gid, name: cut(name, GROUP_NAME_MAX), ids: [] });
  const color = COLORS[(s.groups.length - 1) % COLORS.length];
  s.drawing.frames.push({ gid, name: cut(name, GROUP_NAME_MAX), x: Math.round(x), y: Math.round(y), ...frameSize(0), color });
  return gid;
}

export function renameGroup(s, gid, name) {
  const n = cut(name, GROUP_NAME_MAX);
  for (const g of s.groups) if (g.id === gid) g.name = n;
  for (const f of s.drawing.frames) if (f.gid === gid) f.name = n;
  for (const h of s.drawing.holders) if (h.gid === gid) h.gname = n;
}

// The next colour of the table for the group's frame.
export function nextColor(s, gid) {
  const f = s.drawing.frames.find((x) => x.gid === gid);
  if (!f) return;
  const at = COLORS.indexOf(f.color);
  f.color = COLORS[(at + 1) % COLORS.length];
}

// Deletes a group's frame: its apps and holders move to another group (a
// space keeps one group at least) and its arrows go. False when it is the
// only group.
export function removeFrame(s, gid) {
  const i = s.groups.findIndex((g) => g.id === gid);
  if (i < 0 || s.groups.length < 2) return false;
  const [gone] = s.groups.splice(i, 1);
  const to = s.groups[Math.max(0, i - 1)];
  to.ids = [...(to.ids || []), ...(gone.ids || [])];
  // The moved cards take places in their new frame at the next layout.
  const moved = (gone.ids || []).map(String);
  for (const h of s.drawing.holders) {
    if (h.gid !== gid) continue;
    Object.assign(h, { gid: to.id, gname: to.name || "" });
    moved.push("h:" + h.id);
  }
  for (const key of moved) delete s.drawing.pos[key];
  s.drawing.frames = s.drawing.frames.filter((f) => f.gid !== gid);
  s.drawing.links = s.drawing.links.filter((l) => l.from !== "g:" + gid && l.to !== "g:" + gid);
  return true;
}
