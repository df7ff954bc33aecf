// One press, one act: a button whose act changes something is off from the
// press until the act's answer. The acts under way are kept here by their
// key (e.g. "update:<lib>/<comp>"), not on the button, so a button drawn
// again while its act runs, which a second click of a double click would
// hit, starts off too.

const running = new Map(); // key → the buttons drawn for it meanwhile

export function pressRunning(key) {
  return running.has(key);
}

// Runs `act(event)` on a click of `button` unless an act of `key` is under
// way; the button, and every button made for `key` meanwhile, is off until
// it settles. The handler is the button's onclick, which a redraw that keeps
// the node in the page hands over, and acts on the node clicked.
export function oncePerPress(button, key, act) {
  const drawn = running.get(key);
  if (drawn) {
    drawn.add(button);
    button.disabled = true;
  }
  button.onclick = async (event) => {
    if (running.has(key)) return;
    const pressed = event.currentTarget;
    const mine = new Set([pressed]);
    running.set(key, mine);
    pressed.disabled = true;
    try {
      await act(event);
    } finally {
      running.delete(key);
      for (const b of mine) b.disabled = false;
    }
  };
  return button;
}
