// The desk's AI boxes and the paired phone: a box's phone button asks the
// phone for words, a sketch or pictures, and what the phone sends unasked
// lands in the box on screen or waits in the "From your phone" tray. A box
// is only ever filled, never sent.

import { el } from "./dom.js";
import { t } from "./i18n.js";
import { postJSON, unansweredMakes } from "./op.js";
import { oncePerPress } from "./press.js";

const INPUT = "/api/apps/phone_input";
const PHOTO = "/api/apps/phone_photo";
export const PROBE_EVERY_MS = 5000;
const CHECK_EVERY_MS = 2000;
const BUTTON_PROBE_MS = 15000;

const boxes = [];
// This page to the computer: what it hands this page stays lent to it until
// a later look lists its id among those got, so an answer lost on the way
// comes again, and one that comes twice is taken once.
const page = Array.from(crypto.getRandomValues(new Uint8Array(9)), (b) => b.toString(16).padStart(2, "0")).join("");
const got = [];
const GOT_KEPT = 50;
let last = "";
let told = "";
let polling = false;
const tray = [];
let toast = (text) => console.log(text);
let trayButton = null;
let trayDialog = null;
// Off on a page the program does not serve: nothing is asked of it then.
let enabled = true;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// {toast}: shows a short notice; {enabled}: false keeps the module from
// calling the program at all.
export function init(opts = {}) {
  if (typeof opts.toast === "function") toast = opts.toast;
  if (opts.enabled === false) enabled = false;
}

// The answer's value; an Error with the answer's error ("offline" when the
// call itself failed or said nothing).
async function call(url, body) {
  let answer;
  try {
    ({ answer } = await postJSON(url, body));
  } catch {
    throw Object.assign(new Error(t("phone_offline")), { offline: true });
  }
  if (!answer || answer.ok !== true) throw new Error((answer && answer.error) || t("phone_offline"));
  return answer.value;
}

export function label(box) {
  const word = t("phone_box_" + box.key);
  const own = word === "phone_box_" + box.key ? box.key : word;
  const name = typeof box.name === "function" ? box.name() : box.name;
  return name ? own + " · " + name : own;
}

const onScreen = (box) => Boolean(box.ask && box.ask.offsetParent);

// {boxes, last}: the registered boxes on screen, in order.
export function here() {
  const shown = boxes.filter(onScreen);
  return {
    boxes: shown.map((b) => ({ key: b.key, label: label(b) })),
    last: shown.some((b) => b.key === last) ? last : "",
  };
}

// ---------- putting things in a box ----------

export function deliver(box, items) {
  const pictures = [];
  items.forEach((item, i) => {
    if (item && typeof item.picture === "string") {
      const url = item.picture;
      const mime = url.slice(5, url.indexOf(";"));
      const name = item.kind === "sketch" ? "sketch.jpg" : "phone-" + (i + 1) + (mime === "image/png" ? ".png" : ".jpg");
      pictures.push({ name, mime, data: url.slice(url.indexOf(",") + 1), thumb: url });
    }
    if (item && typeof item.text === "string" && item.text) box.addText(item.text);
  });
  if (pictures.length) box.addPictures(pictures);
  if (box.fit) box.fit();
  if (box.ask) box.ask.focus();
  toast(t("phone_delivered", { box: label(box) }));
}

// ---------- the waiting sheet ----------

// Withdraws ask `id`. A cancel that did not reach the computer (the network
// cut) is sent again while the computer may still hold the ask, so the phone
// does not go on offering it and take what the person sends there for no one.
async function withdrawAsk(url, id) {
  const until = Date.now() + ASK_KEPT_MS;
  for (;;) {
    try {
      await call(url, { op: "cancel", id });
      return;
    } catch (e) {
      if (!e.offline || Date.now() > until) return;
    }
    await pause(2000);
  }
}

// Waits for the phone's answer to request `id`: the state and what came.
// `kind` picks the heading; `url` the op (input or photo); `resumed` when
// the ask was taken up after a reload.
function waitSheet(url, id, kind, resumed) {
  return new Promise((resolve) => {
    const status = el("p", { className: "phone-status" }, t("phone_waiting"));
    const cancel = el("button", { type: "button" }, t("phone_cancel"));
    const dialog = el(
      "dialog",
      { className: "ask phone-sheet", "aria-label": t("phone_head_" + kind) },
      el("h2", {}, "📱 " + t("phone_head_" + kind)),
      status,
      el("div", { className: "phone-row" }, cancel),
    );
    let open = true;
    const finish = (got) => {
      if (!open) return;
      open = false;
      clearInterval(probing);
      dialog.close();
      dialog.remove();
      resolve(got);
    };
    const probe = () =>
      call(url, { op: "probe" })
        .then((v) => open && (status.textContent = t(v && v.open ? "phone_open" : "phone_waiting")))
        .catch(() => {});
    const probing = setInterval(probe, PROBE_EVERY_MS);
    const withdraw = () => {
      if (!open) return;
      withdrawAsk(url, id);
      finish(null);
    };
    cancel.addEventListener("click", withdraw);
    dialog.addEventListener("cancel", (e) => {
      e.preventDefault();
      withdraw();
    });
    document.body.append(dialog);
    dialog.showModal();
    probe();
    (async () => {
      // After a look with no answer the computer may have given that look
      // the phone's answer: the next ones ask for it again. So may the look
      // the page had on its way when it was reloaded.
      let again = resumed;
      while (open) {
        let v;
        try {
          v = await call(url, { op: "wait", id, ...(again ? { again } : {}) });
        } catch (e) {
          if (e.offline) {
            again = true;
            await pause(2000);
            continue;
          }
          if (open) toast(e.message);
          return finish(null);
        }
        if (!open) return;
        if (v.state === "waiting" && !(Array.isArray(v.items) && v.items.length)) continue;
        if (v.state === "declined") toast(t("phone_nothing"));
        return finish(v);
      }
    })();
  });
}

// ---------- asking ----------

// The ask under way, kept for this tab across a reload ({url, id, kind,
// key, at}): the computer still holds it, and what the phone sends for it
// must still land in its box.
const ASKING = "tessary.phone.asking";
// The computer forgets an unanswered ask after 6 minutes.
const ASK_KEPT_MS = 6 * 60 * 1000;

function keptAsk() {
  try {
    const kept = JSON.parse(sessionStorage.getItem(ASKING) || "null");
    if (!kept || typeof kept.id !== "string" || typeof kept.key !== "string") return null;
    return Date.now() - kept.at < ASK_KEPT_MS ? kept : null;
  } catch {
    return null;
  }
}

function keepAsk(ask) {
  try {
    if (ask) sessionStorage.setItem(ASKING, JSON.stringify(ask));
    else sessionStorage.removeItem(ASKING);
  } catch {
    // Without storage a reload forgets the ask, as before.
  }
}

// What came for an ask, as items to put in a box.
function itemsOf(url, got) {
  if (!got) return [];
  if (url === PHOTO) {
    return got.state === "taken" && Array.isArray(got.photos) ? got.photos.map((picture) => ({ kind: "photo", picture })) : [];
  }
  return Array.isArray(got.items) ? got.items : [];
}

// Waits with the sheet for ask `id` and puts what came in `box`, or in the
// tray when the box is not on screen (after a reload it may not be).
async function follow(url, id, kind, box, at = Date.now(), resumed = false) {
  keepAsk({ url, id, kind, key: box.key, at });
  const got = await waitSheet(url, id, kind, resumed);
  if (keptAsk()?.id === id) keepAsk(null);
  const items = itemsOf(url, got);
  if (!items.length) return;
  if (onScreen(box)) deliver(box, items);
  else {
    tray.push({ target: "box:" + box.key, items });
    drawTray();
  }
}

let resuming = false;

// A box registered after a reload takes up the ask its page had under way.
function resume(box) {
  const kept = keptAsk();
  if (resuming || !kept || kept.key !== box.key || (kept.url !== INPUT && kept.url !== PHOTO)) return;
  resuming = true;
  follow(kept.url, kept.id, kept.kind, box, kept.at, true).finally(() => (resuming = false));
}

const choice = (text, value) => el("button", { type: "submit", value }, text);

let choosing = false;

// The chooser: "photo", "text", "sketch", or "" for Cancel. While one is
// open, another is not stacked over it: that one is a Cancel.
function chooser() {
  if (choosing) return Promise.resolve("");
  choosing = true;
  return new Promise((resolve) => {
    const first = choice(t("phone_picture"), "photo");
    const form = el(
      "form",
      { method: "dialog" },
      el("h2", {}, "📱 " + t("phone_menu")),
      el("div", { className: "phone-row" }, first, choice(t("phone_say"), "text"), choice(t("phone_draw"), "sketch"),
        choice(t("phone_cancel"), "")),
    );
    const dialog = el("dialog", { className: "ask phone-menu" }, form);
    dialog.addEventListener("close", () => {
      dialog.remove();
      choosing = false;
      resolve(dialog.returnValue || "");
    });
    document.body.append(dialog);
    dialog.showModal();
    first.focus();
  });
}

// An ask whose answer was lost may have made its request, which the phone
// then shows: the same ask sent again carries its key and follows that
// request instead of making a second one.
const asks = unansweredMakes("desk:phone:ask");

// Asks with the key of `words`: the request's id.
async function askKeyed(url, words, body) {
  const key = asks.key(words);
  try {
    const { id } = await call(url, { ...body, key });
    asks.answered(key);
    return id;
  } catch (e) {
    if (!e.offline) asks.answered(key);
    throw e;
  }
}

// Handles the click of a box's phone button: false when the desk should run
// the photo flow instead.
export async function menu(button, box) {
  let probe;
  try {
    probe = await call(INPUT, { op: "probe" });
  } catch {
    return false;
  }
  if (!probe || probe.input !== true) return false;
  const kind = await chooser();
  if (kind === "photo") return false;
  if (!kind) return true;
  last = box.key;
  let id;
  try {
    id = await askKeyed(INPUT, { url: INPUT, kind, box: box.key },
      { op: "ask", kinds: [kind], box: box.key, label: label(box), many: false });
  } catch (e) {
    toast(e.message);
    return true;
  }
  await follow(INPUT, id, kind, box);
  return true;
}

// The desk's own photo request: several pictures at once, into `box`.
export async function askPhotos(box) {
  let id;
  try {
    id = await askKeyed(PHOTO, { url: PHOTO, box: box.key }, { op: "ask", multiple: true });
  } catch (e) {
    toast(e.message);
    return;
  }
  await follow(PHOTO, id, "photo", box);
}

// ---------- arrivals ----------

function drawTray() {
  if (!trayButton) {
    trayButton = el("button", { type: "button", className: "phone-tray", hidden: true });
    trayButton.addEventListener("click", openTray);
    document.body.append(trayButton);
  }
  trayButton.textContent = t("phone_tray") + " (" + tray.length + ")";
  trayButton.hidden = tray.length === 0;
  if (trayDialog && trayDialog.open) fillTray();
}

function fillTray() {
  const shown = boxes.filter(onScreen);
  const rows = tray.map((arrival) => {
    const put = shown.length
      ? shown.map((b) =>
          button(t("phone_put", { box: label(b) }), () => {
            removeArrival(arrival);
            closeTray();
            deliver(b, arrival.items);
          }),
        )
      : [el("p", { className: "phone-hint" }, t("phone_tray_hint"))];
    return el(
      "li",
      {},
      ...arrival.items.map((item) =>
        typeof item.picture === "string"
          ? el("img", { src: item.picture, alt: "", className: "phone-thumb" })
          : el("p", {}, item.text || item.value || ""),
      ),
      el("div", { className: "phone-row" }, ...put, button(t("phone_dismiss"), () => {
        removeArrival(arrival);
        if (tray.length) fillTray();
        else closeTray();
      })),
    );
  });
  trayDialog.replaceChildren(
    el("h2", {}, t("phone_tray_head")),
    el("ul", { className: "phone-arrivals" }, ...rows),
    el("div", { className: "phone-row" }, button(t("phone_cancel"), closeTray)),
  );
}

function button(text, onClick) {
  const b = el("button", { type: "button" }, text);
  b.addEventListener("click", onClick);
  return b;
}

function removeArrival(arrival) {
  const i = tray.indexOf(arrival);
  if (i >= 0) tray.splice(i, 1);
  drawTray();
}

function openTray() {
  if (!trayDialog) {
    trayDialog = el("dialog", { className: "ask phone-tray-sheet" });
    document.body.append(trayDialog);
  }
  fillTray();
  if (!trayDialog.open) trayDialog.showModal();
}

function closeTray() {
  if (trayDialog && trayDialog.open) trayDialog.close();
}

function take(value) {
  for (const arrival of (value && value.items) || []) {
    if (!arrival || !Array.isArray(arrival.items)) continue;
    if (typeof arrival.id === "string" && arrival.id) {
      if (got.includes(arrival.id)) continue;
      got.push(arrival.id);
      if (got.length > GOT_KEPT) got.shift();
    }
    const key = typeof arrival.target === "string" && arrival.target.startsWith("box:") ? arrival.target.slice(4) : null;
    const box = key !== null ? boxes.find((b) => b.key === key && onScreen(b)) : null;
    if (box) deliver(box, arrival.items);
    else tray.push({ target: arrival.target, items: arrival.items });
  }
  drawTray();
}

async function tell(state, wait) {
  try {
    take(await call(INPUT, { op: "arrivals", boxes: state.boxes, last: state.last, wait, page, got: got.slice() }));
    return true;
  } catch {
    return false;
  }
}

async function poll() {
  for (;;) {
    const state = here();
    told = JSON.stringify(state);
    const hidden = document.hidden;
    const ok = await tell(state, hidden ? 0 : 25);
    await pause(!ok ? 10000 : hidden ? 5000 : 300);
  }
}

// Tells the computer at once when the boxes on screen changed.
function check() {
  if (!polling) return;
  const state = here();
  const text = JSON.stringify(state);
  if (text === told) return;
  told = text;
  tell(state, 0);
}

// The box's phone button shows while a phone is paired. Boxes registered
// while a probe is out share it: its answer sets every box there is then.
let probing = null;
function probeButtons() {
  probing ??= (async () => {
    let paired = false;
    try {
      paired = Boolean((await call(PHOTO, { op: "probe" })).paired);
    } catch {
      paired = false;
    }
    for (const b of boxes) if (b.button) b.button.hidden = !paired;
  })().finally(() => (probing = null));
  return probing;
}

// A box's phone button, hidden until a phone is paired.
export function phoneButton(className = "") {
  return el("button", {
    type: "button", className: ("build-tool phone-button " + className).trim(), hidden: true,
    title: t("phone_menu"), "aria-label": t("phone_menu"),
  }, "📱");
}

// The words that came from the phone, on a line of their own after the
// box's own.
export function addWords(input, text) {
  input.value = input.value.trim() ? input.value.replace(/\s*$/, "\n") + text : text;
}

// Adds the phone's pictures to `attached` as {name, mime, data} while
// fewer than `max` are there; false when some did not fit.
export function attachPictures(attached, pictures, max) {
  for (const p of pictures) {
    if (attached.length >= max) return false;
    attached.push({ name: p.name, mime: p.mime, data: p.data });
  }
  return true;
}

// Adds an AI box: {key, ask, name, fit, addText, addPictures, button}.
export function register(box) {
  boxes.push(box);
  if (box.ask) {
    box.ask.addEventListener("focus", () => {
      last = box.key;
      check();
    });
  }
  if (box.button) {
    oncePerPress(box.button, "phone:" + boxes.length, async () => {
      if (!(await menu(box.button, box))) await askPhotos(box);
    });
  }
  if (!enabled) return box;
  resume(box);
  if (!polling) {
    polling = true;
    poll();
    setInterval(check, CHECK_EVERY_MS);
    setInterval(probeButtons, BUTTON_PROBE_MS);
  }
  probeButtons();
  return box;
}
