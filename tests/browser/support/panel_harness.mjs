// A page that plays the browser's side panel for the library's two panel
// apps: it frames each app from its own origin on the desk port with the
// tab's address, as the real panel does, posts "tab" and "look" down,
// records every message that comes up and acts on "follow", "open" and
// "switch". Served at http://localhost:<desk port>/panel-harness.html, an
// ancestor the apps' policy admits.
import { mkdir } from "node:fs/promises";
import path from "node:path";

import { artifactsDir } from "./browser.mjs";

const HARNESS = `<!doctype html>
<html><head><meta charset="utf-8"><title>Panel harness</title>
<style>
  body { margin: 0; display: flex; height: 100vh; font: 13px system-ui; background: #888; }
  #tab { flex: 1; padding: 12px; color: #fff; overflow-wrap: anywhere; }
  aside { width: 400px; display: flex; flex-direction: column; background: #fff; }
  nav { display: flex; gap: 4px; padding: 4px; background: #ddd; }
  iframe { flex: 1; border: 0; width: 100%; }
  iframe.hidden { display: none; }
</style></head>
<body><div id="tab"></div><aside>
<nav><button data-app="library">📚</button><button data-app="build">🛠</button></nav>
<iframe id="library" allow="clipboard-write"></iframe>
<iframe id="build" class="hidden" allow="clipboard-write"></iframe>
</aside>
<script>
const desk = location.port;
const frames = { library: document.getElementById("library"), build: document.getElementById("build") };
const origin = (id) => "http://" + id + ".localhost:" + desk;
const appURL = (id) => origin(id) + "/app/" + id + "/?url=" + encodeURIComponent(window.tab);
window.tab = new URLSearchParams(location.search).get("tab") || "";
window.got = [];
window.follows = {};
window.front = "library";
window.loads = { library: 0, build: 0 };
function post(id, m) { frames[id].contentWindow.postMessage(m, origin(id)); }
function load(id) { window.loads[id]++; frames[id].src = appURL(id); }
window.setTab = (url) => {
  window.tab = url;
  document.getElementById("tab").textContent = url;
  for (const id in frames) {
    if (window.follows[id]) post(id, { desk: "tab", url, shown: false });
    else load(id);
  }
};
window.setLook = (theme, size) => { for (const id in frames) post(id, { desk: "look", theme, size }); };
window.showApp = (id) => {
  window.front = id;
  for (const k in frames) frames[k].classList.toggle("hidden", k !== id);
  post(id, { desk: "tab", url: window.tab, shown: true });
};
for (const b of document.querySelectorAll("nav button")) b.onclick = () => window.showApp(b.dataset.app);
addEventListener("message", (ev) => {
  const id = Object.keys(frames).find((k) => frames[k].contentWindow === ev.source);
  if (!id || ev.origin !== origin(id)) return;
  const m = ev.data;
  if (!m || typeof m !== "object") return;
  window.got.push({ from: id, ...m });
  if (m.desk === "follow") window.follows[id] = true;
  else if (m.desk === "open" && m.where === "current") window.setTab(m.url);
  else if (m.desk === "switch" && frames[m.app]) window.showApp(m.app);
});
document.getElementById("tab").textContent = window.tab;
for (const id in frames) load(id);
</script></body></html>`;

// Serves the harness on the desk port's localhost address in this context.
export async function serveHarness(context, deskPort) {
  const url = "http://localhost:" + deskPort + "/panel-harness.html";
  await context.route(url + "*", (route) =>
    route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: HARNESS }),
  );
  return url;
}

// The two panel pages inside the harness: a locator into each and its frame.
export function panels(page, libraryPort) {
  const lib = "http://127.0.0.1:" + libraryPort + "/library/";
  const frameOf = (name) => () => page.frames().find((f) => f.url().startsWith(lib + name));
  return {
    library: page.frameLocator("#library").frameLocator("#panel"),
    build: page.frameLocator("#build").frameLocator("#panel"),
    libraryFrame: frameOf("_panel"),
    buildFrame: frameOf("_build"),
  };
}

// A picture of one panel in each look: light and dark, small and large text.
export async function keepLooks(page, id, name) {
  await mkdir(artifactsDir, { recursive: true });
  const frame = page.frames().find((f) => f.url().includes("/library/_" + (id === "library" ? "panel" : "build")));
  for (const [theme, size] of [["light", "small"], ["light", "large"], ["dark", "small"], ["dark", "large"]]) {
    await page.evaluate(([t, s]) => window.setLook(t, s), [theme, size]);
    await frame.waitForFunction(
      ([t, s]) => document.documentElement.dataset.theme === t && document.documentElement.dataset.size === s,
      [theme, size],
    );
    await page.locator("#" + id).screenshot({ path: path.join(artifactsDir, `${name}-${theme}-${size}.png`) });
  }
  await page.evaluate(() => window.setLook("system", "normal"));
}
