// "Copy this system…": plans a copy of every deployment of the space's
// apps on the machines the person maps them to, shows what still names the
// original, lets the person edit those settings, records the copy and
// deploys it. Texts from the plan are written as text.

import { actKey } from "../lib/op.js";

let D = null;

// desk: {call(op, body), srvCall, dlg(title) → body, button(text, fn,
// primary), row(...), field(label, value, max, opts) → {row, input}, toast,
// spaceID(), repaint(), t, ce(tag, cls, text)}.
export function bindSystemCopy(desk) {
  D = desk;
}

function machinesOfPlan(rows) {
  const out = [];
  for (const r of rows || []) if (r.from_machine && !out.includes(r.from_machine)) out.push(r.from_machine);
  return out;
}

export async function openSystemCopy() {
  if (!D) return;
  const space = D.spaceID();
  if (!space) return;
  const t = D.t;
  const ce = D.ce;
  const body = D.dlg(t("cpy_h"));
  body.classList.add("cpy");
  body.append(ce("p", "", t("cpy_intro")));
  const name = D.field(t("cpy_name"), "test", 24);
  name.input.classList.add("cpy-name");
  body.append(name.row);
  const state = ce("p", "dlg-state bad", "");
  state.hidden = true;
  const fail = (a) => {
    state.textContent = (a && a.error) || t("not_saved");
    state.hidden = false;
  };

  const first = await D.call("system_copy", { space, name: "test", machines: {} });
  if (!first || !first.ok) {
    body.append(state);
    fail(first);
    return;
  }
  let hosts = [];
  try {
    const r = await fetch("/api/computer", { cache: "no-store" });
    const c = await r.json();
    hosts = [...new Set([...(c.ssh_hosts || []), ...(c.shared || [])])];
  } catch {
    // Without the computer's list the fields offer this computer alone.
  }
  const list = ce("datalist", "");
  list.id = "cpy-hosts";
  for (const h of ["this computer", ...hosts]) {
    const o = document.createElement("option");
    o.value = h;
    list.append(o);
  }
  body.append(list);
  const machineFields = new Map();
  for (const m of machinesOfPlan(first.rows)) {
    const f = D.field(t("cpy_machine", { m }), m, 128);
    f.input.setAttribute("list", "cpy-hosts");
    f.input.dataset.machine = m;
    f.input.classList.add("cpy-machine");
    machineFields.set(m, f.input);
    body.append(f.row);
  }
  const planBox = ce("div", "cpy-plan");
  // The person's edits of values: original id → key → text typed.
  const edits = new Map();
  let rows = [];
  const request = (make) => {
    const machines = {};
    for (const [m, input] of machineFields) machines[m] = input.value.trim();
    const values = {};
    for (const r of rows) {
      const mine = edits.get(r.from);
      if (!mine || !mine.size) continue;
      const v = {};
      for (const [key, text] of mine) {
        const was = r.values && r.values[key];
        v[key] = typeof was === "number" && text.trim() !== "" && !Number.isNaN(Number(text)) ? Number(text) : text;
      }
      values[r.from] = v;
    }
    return { space, name: name.input.value.trim(), machines, values, make };
  };

  const planButton = D.button(t("cpy_plan"), () => plan());
  const make = D.button(t("cpy_make"), () => makeCopy(), true);
  make.disabled = true;
  const actions = D.row(planButton, make);
  body.append(planBox, state, actions);

  // The name and machines of the plan shown: Make the copy records only
  // what the person saw planned, so a plan answered after they typed on
  // offers nothing until it is shown for what they typed.
  const planWords = () => JSON.stringify([name.input.value.trim(), [...machineFields].map(([m, input]) => [m, input.value.trim()])]);
  let shownFor = null;
  const canMake = () => rows.length > 0 && !rows.some((r) => r.error) && shownFor === planWords();
  const judge = () => (make.disabled = !canMake());
  name.input.addEventListener("input", judge);
  for (const input of machineFields.values()) input.addEventListener("input", judge);

  function showRows(answer) {
    rows = answer.rows || [];
    planBox.replaceChildren();
    for (const r of rows) {
      const box = ce("div", "cpy-row");
      box.dataset.from = r.from;
      let head = r.app + " · " + (r.from_where || "") + " → " + (r.where || "");
      if (r.exists) head += " · " + t("cpy_exists");
      box.append(ce("strong", "", head));
      if (r.production) box.append(ce("span", "srv-chip warn", t("mc_prod")), ce("p", "fine", t("cpy_prod")));
      if (r.error) box.append(ce("p", "bad", r.error));
      if (r.check && r.check.length) {
        box.append(ce("p", "", t("cpy_check")));
        for (const c of r.check) {
          if (String(c.key).startsWith("values.")) {
            const key = c.key.slice("values.".length);
            const typed = edits.get(r.from) && edits.get(r.from).get(key);
            const has = r.values && Object.prototype.hasOwnProperty.call(r.values, key);
            const value = typed !== undefined ? typed : has ? String(r.values[key]) : String(c.value ?? "");
            const f = D.field(key + " · " + c.why, value, 600);
            f.input.dataset.key = key;
            f.input.addEventListener("input", () => {
              if (!edits.has(r.from)) edits.set(r.from, new Map());
              edits.get(r.from).set(key, f.input.value);
            });
            box.append(f.row);
          } else {
            box.append(ce("p", "fine cpy-check", c.key + ": " + c.value + " · " + c.why));
          }
        }
      }
      planBox.append(box);
    }
    for (const what of answer.skipped || []) planBox.append(ce("p", "fine", t("cpy_skipped", { what })));
  }

  async function plan() {
    state.hidden = true;
    planButton.disabled = true;
    const words = planWords();
    const a = await D.call("system_copy", request(false));
    planButton.disabled = false;
    if (!a || !a.ok) {
      shownFor = null;
      judge();
      fail(a);
      return;
    }
    showRows(a);
    shownFor = words;
    judge();
  }

  async function makeCopy() {
    state.hidden = true;
    make.disabled = true;
    const a = await D.call("system_copy", request(true));
    if (!a || !a.ok) {
      fail(a);
      judge();
      return;
    }
    const made = a.made || [];
    const done = ce("p", "dlg-state ok", t("cpy_made", { n: made.length }));
    planBox.append(done);
    D.repaint();
    const deploy = D.button(t("cpy_deploy"), async () => {
      deploy.disabled = true;
      let failed = false;
      for (const id of made) {
        if (deployed.has(id)) continue;
        const key = keys.get(id) || actKey();
        keys.set(id, key);
        const r = await D.srvCall({ op: "deploy", id, key });
        if (!(r && r.lost)) keys.delete(id);
        if (r && r.ok) {
          deployed.add(id);
          continue;
        }
        failed = true;
        if (!(r && r.needs_yes)) {
          planBox.append(ce("p", "bad", (r && r.error) || t("not_saved")));
        }
      }
      deploy.disabled = false;
      if (!failed) planBox.append(ce("p", "dlg-state ok", t("cpy_deployed")));
      D.repaint();
    }, true);
    make.replaceWith(deploy);
  }

  // "Deploy the copy" pressed again deploys only what is not yet deployed:
  // a twin whose deploy answered ok is not sent again, and one whose answer
  // was lost is sent with the same key, so the program that did it answers
  // with what it did instead of deploying it twice.
  const deployed = new Set();
  const keys = new Map();

  await plan();
}
