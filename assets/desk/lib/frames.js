// How the desk frames apps: each app on its own origin, with a fixed sandbox
// and a permissions policy that grants devices only to apps that ask for
// them. Pure functions, so node's test runner can check them without a page.

// No top navigation: an app never replaces the desk.
export const FRAME_SANDBOX =
  "allow-scripts allow-same-origin allow-forms allow-modals allow-popups " +
  "allow-popups-to-escape-sandbox allow-downloads";

// Frames kept loaded at once; opening one more puts one to sleep.
export const MAX_LOADED_FRAMES = 10;

const ALWAYS_ALLOWED = ["clipboard-write", "web-share", "fullscreen", "screen-wake-lock"];

// An app's permission name → the browser feature it unlocks.
const DEVICE_FEATURES = [
  ["camera", "camera"],
  ["microphone", "microphone"],
  ["location", "geolocation"],
];

// The frame's "allow" attribute for an app with these permissions.
export function framePermissions(permissions) {
  const asked = Array.isArray(permissions) ? permissions : [];
  const features = [...ALWAYS_ALLOWED];
  for (const [permission, feature] of DEVICE_FEATURES) {
    if (asked.includes(permission)) features.push(feature);
  }
  return features.join("; ");
}

// The app permissions whose devices a frame's "allow" attribute grants.
export function allowedDevices(allow) {
  const features = new Set(String(allow || "").split(";").map((f) => f.trim()));
  return DEVICE_FEATURES.filter(([, feature]) => features.has(feature)).map(([permission]) => permission);
}

// The same rule as the server's: a-z, 0-9, "_" and "-". Anything else never
// reaches a host name.
export function validAppID(id) {
  return typeof id === "string" && /^[a-z0-9_-]+$/.test(id);
}

export function appOrigin(id, port) {
  return "http://" + id + ".localhost" + (port ? ":" + port : "");
}

export function appFrameURL(id, port, theme) {
  const look = theme === "dark" ? "dark" : "light";
  return appOrigin(id, port) + "/app/" + id + "/?desk_theme=" + look;
}

// The desk talks to the program only when the program serves it: a loopback
// origin with a port, under /desk/. Opened any other way (a saved file, a
// proxy), it calls no route.
export function servedByProgram(loc) {
  return (
    loc.protocol === "http:" &&
    (loc.hostname === "127.0.0.1" || loc.hostname === "localhost") &&
    loc.port !== "" &&
    loc.pathname.startsWith("/desk/")
  );
}

// Which loaded frames to put to sleep so that at most `max` stay loaded once
// `openingID` is loaded too: those shown longest ago first. `tabs` holds
// {id, loaded, shownAt}; a larger shownAt was shown more recently.
export function framesToSleep(tabs, openingID, max = MAX_LOADED_FRAMES) {
  const others = tabs.filter((t) => t.loaded && t.id !== openingID);
  const excess = others.length + 1 - max;
  if (excess <= 0) return [];
  return [...others]
    .sort((a, b) => a.shownAt - b.shownAt)
    .slice(0, excess)
    .map((t) => t.id);
}

// The open tabs whose apps are no longer in the list.
export function unlistedTabs(tabs, listedIDs) {
  const listed = new Set(listedIDs);
  return tabs.filter((t) => !listed.has(t.id)).map((t) => t.id);
}

// The desk's hello to a framed app.
export function frameGreeting(shell, theme) {
  const hello = { desk: "frame", shell: Boolean(shell) };
  if (theme === "light" || theme === "dark") hello.theme = theme;
  return hello;
}

// An app-to-desk message is taken only from the app's own frame and origin,
// shaped {ostrel: kind, plugin: the app id, data}. Gives the kind and data,
// or null.
export function appMessage(origin, data, id, port) {
  if (origin !== appOrigin(id, port)) return null;
  if (!data || typeof data !== "object" || typeof data.ostrel !== "string") return null;
  if (data.plugin !== undefined && data.plugin !== id) return null;
  return { kind: data.ostrel, data: data.data };
}
