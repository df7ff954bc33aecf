// One press, one act, for every control of the page at once: a guard on the
// window sees each click and submit before any handler does, and every
// request the page makes goes through its fetch. A press is what a click or
// a submit on a control starts; the requests made while its handlers run,
// and those made by the code that awaited them, are its act. Then:
// - a press on a control whose act is under way is dropped;
// - the second click of a double click is the same press as the first: it
//   is dropped when the first one asked anything, and when it lands on
//   another control than the first (one drawn under the pointer meanwhile,
//   such as Stop where Send was);
// - a click whose control is not the one the pointer went down on is
//   dropped: that control came under the pointer during the press;
// - Enter is one press however long it is held: a repeat of it on a control
//   or a field presses nothing;
// - Enter pressed twice, or held, whose first press moved the focus (a
//   dialog it closed gives the focus back to the button that opened it)
//   presses nothing where the focus went: the second Enter is the first
//   one's, as the second click of a double click is.
// The page needs no list of its buttons: a new one is guarded as it is drawn.
// This file imports nothing: the approval page, which loads no script,
// carries it inline.

// The elements a press lands on.
const CONTROLS = 'button, input[type="button"], input[type="submit"], input[type="reset"], input[type="image"], ' +
  'input[type="checkbox"], input[type="radio"], a[href], summary, [role="button"], [role="menuitem"], ' +
  '[role="tab"], [role="checkbox"], [role="switch"]';
// A press's act follows the code that awaited its requests for this long;
// a loop that keeps asking (a follow, a long poll) ends it.
const CHAIN_MS = 10000;
// Two Enters this close, with nothing else pressed between, are one press
// (as a double click's clicks are).
const TWICE_MS = 500;
// The fields whose Enter sends their form.
const SENDS = 'input:not([type="checkbox"]):not([type="radio"]):not([type="file"])';
// A request that hangs (a connection cut midway) holds its press this long
// at most, so that its control does not stay dead until a reload.
const HOLD_MS = 20000;

let installed = null;

const controlOf = (target) => (target && typeof target.closest === "function" ? target.closest(CONTROLS) : null);

// Where the pointer went down: a label passes its click on to its control.
function pressedOf(target) {
  const c = controlOf(target);
  if (c || !target || typeof target.closest !== "function") return c;
  const label = target.closest("label");
  return (label && label.control) || null;
}

// The controls one act counts for: those drawn for one key (oncePerPress)
// share it across redraws; any other control is its own.
const keyOf = (control) => (control.dataset && control.dataset.press) || control;

// Installs the guard on `win` (once); gives its hooks.
export function installPressGuard(win = window) {
  if (installed) return installed;
  const running = new Map(); // key → the press under way
  let current = null; // the press whose code runs now
  let down = null; // the control the pointer went down on
  let gesture = null; // the last click of the multiple click going on: {control, press}
  const ends = []; // presses whose handlers or requests ended in this task
  let enter = null; // the last Enter while it may still be pressed twice: {target, at}

  // A press stays current until its task ends: its handlers, and the
  // promise reactions they queue, run within it.
  const channel = new win.MessageChannel();
  let posted = false;
  const atTaskEnd = () => {
    if (posted) return;
    posted = true;
    channel.port2.postMessage(0);
  };
  channel.port1.onmessage = () => {
    posted = false;
    current = null;
    for (const p of ends.splice(0)) {
      p.open -= 1;
      if (p.open === 0) finish(p);
    }
  };
  const busy = (p, on) => {
    for (const k of p.keys) {
      if (!(k instanceof win.Element)) continue;
      if (on) k.setAttribute("aria-busy", "true");
      else k.removeAttribute("aria-busy");
    }
  };

  function begin(control) {
    const key = keyOf(control);
    const p = { keys: new Set([key]), open: 1, asked: false, at: Date.now(), off: [] };
    running.set(key, p);
    if (control.dataset && control.dataset.press && !control.disabled) {
      control.disabled = true;
      p.off.push(control);
    }
    current = p;
    ends.push(p);
    atTaskEnd();
    return p;
  }

  function finish(p) {
    for (const k of p.keys) if (running.get(k) === p) running.delete(k);
    for (const c of p.off) c.disabled = false;
    busy(p, false);
  }

  // `promise` belongs to the current press, if any: the press is under way
  // until it settles (`bounded`: for HOLD_MS at most), and the code that
  // awaited it still belongs to it.
  function during(promise, bounded = true) {
    const p = current;
    if (!p || !promise || typeof promise.then !== "function") return promise;
    p.asked = true;
    p.open += 1;
    busy(p, true);
    let held = true;
    const release = (answered) => {
      if (!held) return;
      held = false;
      if (answered && Date.now() - p.at < CHAIN_MS) current = p;
      ends.push(p);
      atTaskEnd();
    };
    const settled = () => release(true);
    promise.then(settled, settled);
    if (bounded) win.setTimeout(() => release(false), HOLD_MS);
    return promise;
  }

  const drop = (e) => {
    e.preventDefault();
    e.stopImmediatePropagation();
  };

  win.addEventListener("pointerdown", (e) => {
    if (!e.isTrusted) return;
    down = pressedOf(e.target);
    enter = null;
  }, true);

  win.addEventListener("keydown", (e) => {
    if (!e.isTrusted || ["Shift", "Control", "Alt", "Meta"].includes(e.key)) return;
    if (e.key !== "Enter" || e.isComposing) {
      enter = null;
      return;
    }
    const now = Date.now();
    const target = e.target;
    if (enter && (e.repeat || now - enter.at < TWICE_MS) && target !== enter.target) {
      // The first Enter moved the focus here: a chain of them stays its.
      enter.at = now;
      return drop(e);
    }
    enter = { target, at: now };
    const held = e.repeat && target && typeof target.matches === "function";
    if (held && (controlOf(target) === target || target.matches(SENDS))) drop(e);
  }, true);

  win.addEventListener("click", (e) => {
    if (!e.isTrusted) return;
    const c = controlOf(e.target);
    // detail: 0 from the keyboard, else which click of a multiple click.
    if (!c) {
      // The second click of a double click whose first pressed a control
      // lands on what was drawn under the pointer meanwhile (the row under
      // a menu that closed): no press of that.
      if (e.detail >= 2 && gesture && gesture.control) return drop(e);
      if (e.detail === 1) gesture = null;
      return;
    }
    let ok = !running.has(keyOf(c));
    if (ok && e.detail >= 1) ok = down === c;
    if (ok && e.detail >= 2) ok = Boolean(gesture && gesture.control === c && gesture.press && !gesture.press.asked);
    if (!ok) {
      if (e.detail >= 1) gesture = { control: c, press: null };
      return drop(e);
    }
    const p = begin(c);
    if (e.detail >= 1) gesture = { control: c, press: p };
  }, true);

  win.addEventListener("submit", (e) => {
    if (!e.isTrusted) return;
    const form = e.target;
    const p = running.get(form);
    // Sent by a press on its button, in that press's task: its act.
    const by = current && e.submitter && current.keys.has(keyOf(e.submitter)) ? current : null;
    if (p && p !== by) return drop(e);
    if (!by) return void begin(form);
    by.keys.add(form);
    running.set(form, by);
  }, true);

  // Every request of the page, so none is left out of its press.
  const fetchOf = win.fetch.bind(win);
  win.fetch = (input, init) => during(fetchOf(input, init));

  installed = {
    during,
    apart(fn) {
      const was = current;
      current = null;
      try {
        return fn();
      } finally {
        current = was;
      }
    },
    running: (key) => running.has(key),
    drawn(control) {
      const p = running.get(keyOf(control));
      if (p && !control.disabled) {
        control.disabled = true;
        p.off.push(control);
      }
    },
  };
  return installed;
}

// Whether the act of `key` (oncePerPress) is under way.
export function pressRunning(key) {
  return Boolean(installed && installed.running(key));
}

// The press that runs now, if any, lasts until `promise` settles (for
// HOLD_MS at most, unless not `bounded`): for an act that waits on
// something other than a request (a dialog, a timer).
export function holdPress(promise, bounded = true) {
  return installed ? installed.during(promise, bounded) : promise;
}

// Runs `fn` outside the press that runs now: what it asks (a reading the
// page refreshes after the act's answer, which may take long) is not the
// act, so a next press of the control is not held for it.
export function apartFromPress(fn) {
  return installed ? installed.apart(fn) : fn();
}

// A button whose act (`act(event)`, a promise) is one per press across the
// page's redraws: every button drawn for `key` (e.g. "update:<lib>/<comp>",
// what it changes) is off from a press on any of them until the act has
// settled, so a button drawn again while it runs, which a second click of a
// double click would hit, starts off too.
export function oncePerPress(button, key, act) {
  button.dataset.press = key;
  if (installed) installed.drawn(button);
  button.onclick = (event) => holdPress(act(event), false);
  return button;
}
