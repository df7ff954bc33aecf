// A command of a space's code folder run from a view the page may draw anew
// while it runs (the Code panel shut and opened, the map's Doc view left and
// chosen again): the run is kept by the place it was pressed in, so the
// view drawn anew there follows it and shows how the last one ended.
import { followActAt, startActAt } from "../lib/keyed_acts.js";

// The end of a command's output that a view shows.
const OUTPUT_MAX = 8000;

// view: {busy(label), done(output)}, the output being {label, passed,
// seconds, text}; `run()` gives the program's answer, a refusal or a lost
// answer being an output too. The view offers no run while one goes on.
export function runCommand(place, view, label, run) {
  startActAt(place, { ...view, failed() {} }, async (progress) => {
    progress(label);
    try {
      const got = await run();
      return { label, passed: got.passed === true, seconds: got.seconds || 0, text: String(got.text || "").slice(-OUTPUT_MAX) };
    } catch (e) {
      return { label, passed: false, seconds: 0, text: e.message };
    }
  });
}

// A new drawing of `place`: it follows the run going on there (shown busy
// now); gives the output of the last one there, or null while none ended.
export function followCommand(place, view) {
  const followed = followActAt(place, { ...view, failed() {} });
  return followed && followed.outcome ? followed.outcome : null;
}
