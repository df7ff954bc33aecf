// The side panel's rules that need no browser: site patterns, the apps'
// order, the senders it answers, and the page functions' text and picture
// rules.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

import {
  appAddress, appToShow, appsForPage, fileAddress, fill, isAppOrigin, openable, panelSettings, siteApp, siteMatches,
} from "../../../assets/extension/logic.js";

const pageSource = readFileSync(new URL("../../../assets/extension/page.js", import.meta.url), "utf8");
const sandbox = {};
vm.runInNewContext(pageSource, sandbox);
const page = sandbox.tessaryPage;
// Values made in the page's own context, as plain values of this one.
const plain = (v) => JSON.parse(JSON.stringify(v));

const apps = [
  { id: "notes", name: "Notes", sites: ["*"] },
  { id: "mail", name: "Mail", sites: ["https://mail.example.com/*"] },
  { id: "board", name: "Board", permissions: ["panel"] },
  { id: "docs", name: "Docs", sites: ["https://*.example.org/docs/*"] },
  { id: "clip", name: "Clip", sites: ["<all_urls>"] },
  { id: "other", name: "Other" },
];
const ids = (list) => list.map((a) => a.id);

test("a site pattern matches the whole address with * for any text", () => {
  const cases = [
    ["https://mail.example.com/*", "https://mail.example.com/u/0", true],
    ["https://mail.example.com/*", "https://mail.example.com.evil.net/", false],
    ["https://mail.example.com/*", "http://x/?https://mail.example.com/", false],
    ["https://*.example.org/docs/*", "https://a.b.example.org/docs/x", true],
    ["https://example.org/a.b", "https://example.org/aXb", false],
    ["*", "https://anything/", false],
    ["<all_urls>", "https://anything/", false],
  ];
  for (const [pattern, url, want] of cases) assert.equal(siteMatches(pattern, url), want, pattern + " " + url);
});

test("the page's own app comes first, then catch-all, panel, opened and pinned apps", () => {
  const cases = [
    ["https://mail.example.com/inbox", {}, ["mail", "notes", "clip", "board"]],
    ["https://news.example.net/", {}, ["notes", "clip", "board"]],
    ["chrome://newtab/", {}, ["board"]],
    ["chrome://newtab/", { settings: { pinned: ["other"] } }, ["board", "other"]],
    ["https://news.example.net/", { openedForPage: ["docs"], settings: { pinned: ["other", "notes"] } },
      ["notes", "clip", "board", "docs", "other"]],
    // The person's order first, the rest keeping theirs.
    ["https://mail.example.com/", { settings: { order: ["board", "notes"] } }, ["board", "notes", "mail", "clip"]],
    ["https://mail.example.com/", { settings: { hidden: ["notes", "clip"] } }, ["mail", "board"]],
    // Every tab hidden: the first still shows.
    ["https://mail.example.com/", { settings: { hidden: ["mail", "notes", "clip", "board"] } }, ["mail"]],
    // An app that handed its frame over is left out, also as the site app.
    ["https://mail.example.com/", { handedOver: new Set(["mail"]) }, ["notes", "clip", "board"]],
  ];
  for (const [url, opts, want] of cases) assert.deepEqual(ids(appsForPage(apps, url, opts)), want, url + " " + JSON.stringify(opts));
  assert.equal(siteApp(apps, "https://mail.example.com/x").id, "mail");
  assert.equal(siteApp(apps, "chrome://settings/"), null);
});

test("the site app shows on arrival; a picked app stays where no site app is", () => {
  const mail = appsForPage(apps, "https://mail.example.com/");
  const news = appsForPage(apps, "https://news.example.net/");
  assert.equal(appToShow(mail, { siteAppID: "mail", arrived: true, picked: "notes" }), "mail");
  assert.equal(appToShow(mail, { siteAppID: "mail", arrived: false, picked: "notes" }), "notes");
  assert.equal(appToShow(news, { picked: "clip" }), "clip");
  assert.equal(appToShow(news, { picked: "mail" }), "notes");
  assert.equal(appToShow([], {}), null);
});

test("only plain http senders on a loopback name with a port are answered", () => {
  const cases = [
    ["http://127.0.0.1:8898", true],
    ["http://127.0.0.1:43211", true],
    ["http://localhost:8898", true],
    ["http://notes.localhost:8898", true],
    ["http://Notes.localhost:8898", false],
    ["https://notes.localhost:8898", false],
    ["https://127.0.0.1:8898", false],
    ["http://127.0.0.1", false],
    ["http://127.0.0.2:8898", false],
    ["http://evil.com:8898", false],
    ["http://a.b.localhost:8898", false],
    ["http://localhost.evil.com:80", false],
    ["null", false],
  ];
  for (const [origin, want] of cases) assert.equal(isAppOrigin(origin), want, origin);
});

test("app addresses, file addresses, openable links and texts", () => {
  assert.equal(appAddress("notes", 8898, "https://a.b/?q=1&r=2"),
    "http://notes.localhost:8898/app/notes/?ext=1&url=https%3A%2F%2Fa.b%2F%3Fq%3D1%26r%3D2");
  assert.equal(appAddress("notes", 9, "", { appOrigins: false, setup: true }), "http://127.0.0.1:9/app/notes/?ext=1&url=&setup=1");
  assert.equal(appAddress("notes", 9, "x", { fromPage: true }), "http://notes.localhost:9/app/notes/?ext=1&url=x&from=page");
  assert.equal(fileAddress("/home/ana/a b#1.pdf"), "file:///home/ana/a%20b%231.pdf");
  assert.equal(fileAddress("C:\\Users\\ana\\x.txt"), "file:///C:/Users/ana/x.txt");
  assert.equal(fileAddress("notes/x.txt"), null);
  assert.equal(fileAddress("~/x.txt"), null);
  for (const [url, want] of [["https://a.b/", true], ["vscode://file/x", true], ["javascript:alert(1)", false], ["file:///etc/passwd", false]]) {
    assert.equal(openable(url), want, url);
  }
  assert.equal(fill("saved — port {port}", { port: 9000 }), "saved — port 9000");
  assert.equal(fill("{a} {b}", { a: 1 }), "1 {b}");
  assert.deepEqual(panelSettings({ read: false, hidden: ["a", 3], theme: "neon" }),
    { read: false, hidden: ["a"], order: [], theme: "system", size: "normal", pinned: [] });
});

test("page text: blanks, empty lines and the limit", () => {
  assert.equal(page.normText("  a\u00a0b  \n\n\n\nc \t\nd  "), "a b\n\nc\nd");
  assert.equal(page.normText("x".repeat(90000)).length, 80000);
  assert.deepEqual(plain(page.textHeadings("Title\nA sentence.\nList:\n" + "y".repeat(95) + "\n  Part two  \n")), ["Title", "Part two"]);
});

test("the kept page's comment cannot be ended by the address", () => {
  assert.equal(page.savedComment("https://a.b/x--y-->", "2026-01-02T03:04:05.000Z"),
    "<!-- Saved by Vellumark Tessary from https://a.b/x%2D%2Dy%2D%2D> on 2026-01-02T03:04:05.000Z -->");
  for (const v of ["javascript:alert(1)", " JavaScript:x", "java\tscript:x", "\u0001javascript:x"]) assert.ok(page.isJavascriptURL(v), v);
  assert.ok(!page.isJavascriptURL("https://a.b/javascript:x"));
});

test("pictures: shown, at least 64 by 64, each source once, the largest first", () => {
  const images = [
    { src: "https://a.b/small.png", w: 63, h: 200, shown: true },
    { src: "https://a.b/wide.png", w: 300, h: 100, alt: "wide", shown: true },
    { src: "https://a.b/big.png", w: 400, h: 400, title: "t".repeat(200), shown: true },
    { src: "https://a.b/big.png", w: 400, h: 400, shown: true },
    { src: "https://a.b/hidden.png", w: 500, h: 500, shown: false },
    { src: "data:image/png;base64,AAAA", w: 64, h: 64, shown: true },
    { src: "blob:https://a.b/1", w: 900, h: 900, shown: true },
  ];
  const list = page.choosePictures(images);
  assert.deepEqual(plain(list.map((p) => p.src)), ["https://a.b/big.png", "https://a.b/wide.png", "data:image/png;base64,AAAA"]);
  assert.equal(list[0].alt.length, 120);
  assert.equal(page.choosePictures(Array.from({ length: 70 }, (_, i) => ({ src: "https://a.b/" + i, w: 64, h: 64, shown: true }))).length, 60);
});

test("a picture is fetched only when the page shows it or it is a data:image address", () => {
  const shown = ["https://a.b/big.png"];
  const cases = [
    ["https://a.b/big.png", true],
    ["data:image/png;base64,AAAA", true],
    ["https://a.b/account/settings", false],
    ["data:text/html,<b>x</b>", false],
    ["javascript:alert(1)", false],
    [undefined, false],
  ];
  for (const [src, want] of cases) assert.equal(page.pictureAllowed(src, shown), want, String(src));
  assert.equal(page.mediaType("image/PNG; charset=x"), "image/png");
});
