// Acts begun from an item the page may draw again while they run (an answer
// redrawn, a list read again): each act is kept by the item's key, so every
// drawing of the item follows it (its control off, its progress shown) and
// one drawn after it ended shows how it ended, instead of offering the act a
// second time or taking the outcome onto a drawing no longer shown.

const acts = new Map(); // key → {views, latest, words, ended}

// A drawing of the item: {busy(words), done(outcome, latest), failed(message)}.
// `latest` is true for the newest drawing alone (the one to keep the outcome
// with). Runs `work(progress)`, which gives the outcome or throws; false when
// an act of `key` is under way or ended already.
export async function startAct(key, view, work) {
  if (acts.has(key)) return false;
  const act = { views: new Set([view]), latest: view, words: "", ended: null };
  acts.set(key, act);
  const each = (f) => act.views.forEach(f);
  each((v) => v.busy(""));
  try {
    const outcome = await work((words) => {
      act.words = words;
      each((v) => v.busy(words));
    });
    act.ended = { outcome };
    each((v) => v.done(outcome, v === act.latest));
  } catch (e) {
    acts.delete(key);
    each((v) => v.failed(e && e.message ? e.message : String(e)));
  }
  return true;
}

// A new drawing of the item `key`: while its act runs, `view` follows it
// (shown busy now) and gives "going"; once it ended, {outcome}; else null.
export function followAct(key, view) {
  const act = acts.get(key);
  if (!act) return null;
  if (act.ended) return act.ended;
  act.views.add(view);
  act.latest = view;
  view.busy(act.words);
  return "going";
}

// Keys for an item's act that may be begun again once one ended (a Check,
// a switch, a Remove after Bring back): `of(item)` names the act under way,
// or the next one; `ended(item)` moves on to the next, so a drawing made
// from then on offers the act afresh instead of showing the one before.
export function repeatKeys(prefix) {
  const ended = new Map(); // item → acts ended
  return {
    of: (item) => prefix + ":" + item + "/" + (ended.get(item) || 0),
    ended: (item) => ended.set(item, (ended.get(item) || 0) + 1),
  };
}
