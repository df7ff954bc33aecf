// A site space's drawing from its site map, and the spaces of the All apps
// view: pure rules.
import { test } from "node:test";
import assert from "node:assert/strict";

import { plannedAsk, siteDrawing } from "../../../assets/desk/sites/site_draw.js";
import { spacesOfApps } from "../../../assets/desk/apps/desk_views.js";
import { tvMessage } from "../../../assets/desk/phone/devices.js";

const t = (key, vars = {}) => key + (Object.keys(vars).length ? JSON.stringify(vars) : "");

const MAP = {
  pages: [
    { file: "index.html", title: "Home", in_menu: true, links: ["about.html", "index.html", "gone.html"] },
    { file: "about.html", title: "", in_menu: false, links: ["index.html"] },
  ],
  menu: ["index.html"],
  look: { name: "Warm", brand: "#a33" },
  data: [{ key: "d:form:about.html:1", kind: "form", name: "Form on about.html", where: "email to a@b.c" }, null],
  layout: true,
};

test("the menu's pages, the other pages and the look with the data are three frames; links between written pages are arrows", () => {
  const site = siteDrawing(MAP, t);
  assert.deepEqual(site.groups.map((g) => [g.id, g.ids]), [
    ["menu", ["p:index.html"]],
    ["other", ["p:about.html"]],
    ["site", ["d:look", "d:form:about.html:1"]],
  ]);
  assert.deepEqual([...site.keys], ["p:index.html", "p:about.html", "d:look", "d:form:about.html:1"]);
  assert.deepEqual(site.cards.get("p:about.html"), { id: "p:about.html", icon: "📄", name: "about.html" });
  assert.equal(site.cards.get("d:look").name, "Warm");
  assert.equal(site.glances["d:form:about.html:1"].text, "email to a@b.c");

  // The person's own arrows stay; the site's are added once, and none of
  // them goes into the saved drawing. A planned page written since has no
  // place on the drawing but stays in the plan.
  const drawing = {
    links: [{ id: "mine", from: "p:index.html", to: "d:look" }, { id: "site:old>gone", from: "x", to: "y" }],
    holders: [{ id: "h1", file: "about.html" }, { id: "h2", file: "contact.html" }],
    pos: { "h:h1": { x: 1, y: 1 }, "h:h2": { x: 2, y: 2 } },
  };
  site.dress(drawing);
  assert.deepEqual(drawing.links.map((l) => l.id), ["mine", "site:index.html>about.html", "site:about.html>index.html"]);
  assert.deepEqual(Object.keys(drawing.pos), ["h:h2"]);
  assert.equal(drawing.holders.length, 2);
  assert.deepEqual(site.undress(drawing).links.map((l) => l.id), ["mine"]);
  assert.equal(drawing.links.length, 3, "the drawing on screen keeps its arrows");
});

test("an empty map still has its three frames and a look card that says there is none", () => {
  const site = siteDrawing({}, t);
  assert.deepEqual(site.groups.map((g) => g.ids.length), [0, 0, 1]);
  assert.equal(site.cards.get("d:look").name, "site_map_no_look");
});

test("a planned page's ask names its file and title, then its purpose and brief", () => {
  const ask = plannedAsk({ file: " contact.html ", name: "Visit", purpose: "How to find us", brief: "" }, t);
  assert.equal(ask.prompt, 'site_write_page{"file":"contact.html","name":"Visit"}\n\nHow to find us');
  assert.equal(ask.line, 'site_write_line{"file":"contact.html"}');
});

test("an app's space is the first space whose groups hold it; archived spaces count for none", () => {
  const spaces = [
    { id: "old", archived: true, groups: [{ ids: ["a"] }] },
    { id: "k", groups: [{ ids: ["a", 7] }, null, { ids: "b" }] },
    { id: "l", groups: [{ ids: ["a", "c"] }] },
    null,
  ];
  const of = spacesOfApps(spaces);
  assert.deepEqual([...of].map(([id, s]) => [id, s.id]), [["a", "k"], ["7", "k"], ["c", "l"]]);
  assert.equal(spacesOfApps(undefined).size, 0);
});

test("a TV's message: a web page's words are its address, Stop has none", () => {
  assert.deepEqual(tvMessage("web", " https://x.org "), { kind: "web", url: "https://x.org" });
  assert.deepEqual(tvMessage("text", " Hi "), { kind: "text", text: "Hi" });
  assert.deepEqual(tvMessage("board", ""), { kind: "board", text: "" });
  assert.deepEqual(tvMessage("stop", "ignored"), { kind: "stop" });
});
