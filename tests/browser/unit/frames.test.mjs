// The rules by which the desk frames apps.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  FRAME_SANDBOX,
  allowedDevices,
  MAX_LOADED_FRAMES,
  appFrameURL,
  appMessage,
  frameGreeting,
  framePermissions,
  framesToSleep,
  servedByProgram,
  unlistedTabs,
  validAppID,
} from "../../../assets/desk/lib/frames.js";

const BASE = "clipboard-write; web-share; fullscreen; screen-wake-lock";

test("the sandbox lets apps run, keep storage and pop up, but never navigate the desk", () => {
  assert.equal(
    FRAME_SANDBOX,
    "allow-scripts allow-same-origin allow-forms allow-modals allow-popups " +
      "allow-popups-to-escape-sandbox allow-downloads",
  );
  assert.doesNotMatch(FRAME_SANDBOX, /top-navigation/);
});

test("devices are allowed only to apps whose permissions name them", () => {
  const cases = [
    { name: "none", permissions: [], want: BASE },
    { name: "absent", permissions: undefined, want: BASE },
    { name: "not a list", permissions: "camera", want: BASE },
    { name: "other permissions", permissions: ["python", "ai"], want: BASE },
    { name: "camera", permissions: ["camera"], want: BASE + "; camera" },
    { name: "location is geolocation", permissions: ["location"], want: BASE + "; geolocation" },
    {
      name: "all three in any order",
      permissions: ["location", "ai", "microphone", "camera"],
      want: BASE + "; camera; microphone; geolocation",
    },
    { name: "the browser's name is not the app's", permissions: ["geolocation"], want: BASE },
    { name: "names are exact", permissions: ["Camera", "microphone "], want: BASE },
  ];
  for (const c of cases) assert.equal(framePermissions(c.permissions), c.want, c.name);
});

test("the devices a frame's allow grants are read back as the app's permission names", () => {
  const cases = [
    { name: "none", allow: BASE, want: [] },
    { name: "no attribute", allow: null, want: [] },
    { name: "all three", allow: framePermissions(["location", "camera", "microphone"]), want: ["camera", "microphone", "location"] },
    { name: "geolocation is location", allow: BASE + "; geolocation", want: ["location"] },
    { name: "a feature is not a prefix", allow: "cameras; microphone-x; geolocation2", want: [] },
    { name: "spaces around", allow: " camera ;microphone", want: ["camera", "microphone"] },
  ];
  for (const c of cases) assert.deepEqual(allowedDevices(c.allow), c.want, c.name);
});

test("an app is framed on its own origin with the desk's look", () => {
  assert.equal(appFrameURL("notes", "8898", "dark"), "http://notes.localhost:8898/app/notes/?desk_theme=dark");
  assert.equal(appFrameURL("my-app_2", "41000", "light"), "http://my-app_2.localhost:41000/app/my-app_2/?desk_theme=light");
  assert.equal(appFrameURL("notes", "8898", "sepia"), "http://notes.localhost:8898/app/notes/?desk_theme=light");
  assert.equal(appFrameURL("notes", "", "dark"), "http://notes.localhost/app/notes/?desk_theme=dark");
});

test("only well-formed ids become host names", () => {
  for (const id of ["notes", "a", "my-app", "x_1", "0day"]) assert.ok(validAppID(id), id);
  for (const id of ["", "Notes", "a.b", "a/b", "evil.com#", "a b", "ü", null, 3, undefined]) {
    assert.ok(!validAppID(id), String(id));
  }
});

test("the desk calls the program's routes only when the program serves it", () => {
  const at = (href) => {
    const u = new URL(href);
    return { protocol: u.protocol, hostname: u.hostname, port: u.port, pathname: u.pathname };
  };
  const cases = [
    ["http://127.0.0.1:8898/desk/", true],
    ["http://localhost:8898/desk/index.html", true],
    ["http://127.0.0.1:8898/desk", false],
    ["http://127.0.0.1/desk/", false],
    ["https://127.0.0.1:8898/desk/", false],
    ["http://notes.localhost:8898/desk/", false],
    ["http://[::1]:8898/desk/", false],
    ["http://192.168.1.2:8898/desk/", false],
    ["http://127.0.0.1:8898/app/desk/", false],
    ["file:///home/me/desk/index.html", false],
  ];
  for (const [href, want] of cases) assert.equal(servedByProgram(at(href)), want, href);
});

const tabs = (n, loaded = true) =>
  Array.from({ length: n }, (_, i) => ({ id: "app" + i, loaded, shownAt: i + 1 }));

test("opening an eleventh app puts the one shown longest ago to sleep", () => {
  assert.equal(MAX_LOADED_FRAMES, 10);
  const open = tabs(10);
  // Shown in another order than opened: app3 was on screen longest ago.
  open[3].shownAt = 0;
  assert.deepEqual(framesToSleep([...open, { id: "new", loaded: false, shownAt: 0 }], "new"), ["app3"]);
});

test("frames sleep only when more than ten would stay loaded", () => {
  const cases = [
    { name: "nine loaded, open a tenth", tabs: tabs(9), open: "new", want: [] },
    { name: "ten loaded, show one of them", tabs: tabs(10), open: "app0", want: [] },
    {
      name: "ten loaded, wake a sleeping one",
      tabs: [...tabs(10), { id: "sleepy", loaded: false, shownAt: 0 }],
      open: "sleepy",
      want: ["app0"],
    },
    { name: "twelve loaded (a smaller limit), open one more", tabs: tabs(12), open: "new", want: ["app0", "app1", "app2"] },
    { name: "sleeping tabs do not count", tabs: [...tabs(9), ...tabs(5, false).map((t) => ({ ...t, id: "s" + t.id }))], open: "new", want: [] },
  ];
  for (const c of cases) assert.deepEqual(framesToSleep(c.tabs, c.open), c.want, c.name);
  assert.deepEqual(framesToSleep(tabs(3), "new", 2), ["app0", "app1"], "limit given");
});

test("tabs of apps no longer listed are found", () => {
  assert.deepEqual(unlistedTabs(tabs(3), ["app0", "app2", "other"]), ["app1"]);
  assert.deepEqual(unlistedTabs(tabs(2), []), ["app0", "app1"]);
  assert.deepEqual(unlistedTabs([], ["a"]), []);
});

test("the greeting carries the shell flag and a look only when it is light or dark", () => {
  assert.deepEqual(frameGreeting(true, "dark"), { desk: "frame", shell: true, theme: "dark" });
  assert.deepEqual(frameGreeting(false, "light"), { desk: "frame", shell: false, theme: "light" });
  assert.deepEqual(frameGreeting(undefined, null), { desk: "frame", shell: false });
});

test("app messages are taken only from the app's own origin and in the app's shape", () => {
  const origin = "http://notes.localhost:8898";
  const ok = { ostrel: "toast", plugin: "notes", data: "hi" };
  const cases = [
    { name: "its own origin", origin, data: ok, want: { kind: "toast", data: "hi" } },
    { name: "without the plugin field", origin, data: { ostrel: "toast", data: 1 }, want: { kind: "toast", data: 1 } },
    { name: "another app's origin", origin: "http://other.localhost:8898", data: ok, want: null },
    { name: "another port", origin: "http://notes.localhost:8899", data: ok, want: null },
    { name: "the desk's origin", origin: "http://127.0.0.1:8898", data: ok, want: null },
    { name: "claims another app", origin, data: { ...ok, plugin: "other" }, want: null },
    { name: "not an object", origin, data: "toast", want: null },
    { name: "no kind", origin, data: { plugin: "notes" }, want: null },
    { name: "null", origin, data: null, want: null },
  ];
  for (const c of cases) assert.deepEqual(appMessage(c.origin, c.data, "notes", "8898"), c.want, c.name);
});
