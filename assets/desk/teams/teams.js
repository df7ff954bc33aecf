// The desk's Teams view: signing in to the team service by an e-mail code,
// joining a team by an invitation or pairing link, and one card per team.
// A pending card shows the four verification emoji and is drawn again every
// 2.5 s while the view is on screen, so it turns active without a reload.

import { el, morphChildren } from "../lib/dom.js";
import { answerJSON, unansweredMakes } from "../lib/op.js";

const PENDING_REDRAW_MS = 2500;
const HOSTED_REDRAW_MS = 5000;
const ROLES = ["owner", "coowner", "cashier", "kitchen", "builder", "member"];

// One call of /api/teams/<op>: GET without a body, POST with one. Answers
// the JSON, or a failure saying which HTTP status came when it is not JSON.
// A call whose answer never came may still have been done: its failure says
// so and is marked `lost`, and a look that was lost keeps what it showed.
export async function teamsCall(op, body, t) {
  const init = body === undefined
    ? { method: "GET", cache: "no-store" }
    : { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) };
  let r, answer;
  try {
    r = await fetch("/api/teams/" + op, init);
    answer = await answerJSON(r);
  } catch {
    return { ok: false, error: t("answer_lost"), code: "", lost: true };
  }
  return answer ?? { ok: false, error: t("teams_http", { status: r.status }), code: "" };
}

// One draw of a view at a time, `drawOnce(force)` doing it: a draw asked
// while one is under way (whose reading may be older than the press that
// asked) is made once more after it, `force` if any of those asks was, and
// the ask settles once that draw is done.
export function oneDrawAtATime(drawOnce) {
  let current = null;
  let queued = null;
  const start = (force) => {
    current = Promise.resolve().then(() => drawOnce(force)).finally(() => (current = null));
    return current;
  };
  return (force = false) => {
    if (!current) return start(force);
    if (queued) queued.force ||= force;
    else {
      const q = { force };
      q.done = current.catch(() => {}).then(() => {
        queued = null;
        return start(q.force);
      });
      queued = q;
    }
    return queued.done;
  };
}

export function roleWord(role, t) {
  return ROLES.includes(role) ? t("teams_role_" + role) : role || "";
}

// What a peeked link is, in words; `showName` is false for another device
// of the person.
export function linkPurpose(peek, t) {
  if (!peek || peek.ok !== true) return { text: (peek && peek.error) || "", showName: true, error: true };
  if (peek.purpose === "invite") return { text: t("teams_link_invite"), showName: true };
  if (peek.purpose === "device") return { text: t("teams_link_device"), showName: false };
  if (peek.purpose === "staff") return { text: t("teams_link_staff", { role: roleWord(peek.role, t) }), showName: true };
  return { text: t("teams_link_other"), showName: true };
}

export function installTeams(ctx) {
  const { t, ask, toast } = ctx;
  const view = document.querySelector('section[data-view="teams"]');
  const call = (op, body) => teamsCall(op, body, t);

  const head = el("p", { className: "teams-head" });
  const signin = el("form", { className: "teams-form", id: "teams-signin" });
  const verify = el("form", { className: "teams-form", id: "teams-verify", hidden: true });
  const signout = el("button", { type: "button", className: "teams-button", id: "teams-signout", hidden: true });
  const join = el("form", { className: "teams-form", id: "teams-join" });
  const cards = el("div", { className: "teams-cards", id: "teams-cards" });
  const hostedBox = el("section", { className: "teams-hosted", id: "teams-hosted", hidden: true });
  const emailIn = el("input", { type: "email", id: "teams-email", required: true, autocomplete: "email" });
  const codeIn = el("input", { type: "text", id: "teams-code", required: true, autocomplete: "one-time-code", inputMode: "numeric" });
  const linkIn = el("input", { type: "text", id: "teams-link", required: true, spellcheck: false });
  const nameIn = el("input", { type: "text", id: "teams-name", maxLength: 60, autocomplete: "name" });
  const nameRow = el("label", { className: "teams-field" });
  const purpose = el("p", { className: "note", id: "teams-purpose" });
  const joinNote = el("p", { className: "note", id: "teams-join-note" });
  const sentNote = el("p", { className: "note", id: "teams-sent" });
  const backButton = el("button", { type: "button", className: "teams-link-button", id: "teams-back" });

  const state = {
    timer: 0, email: "", peeked: "", shown: null,
    hostTimer: 0, hostAsked: 0, hostedShown: null,
    hostDraft: new Map(), // "<business>/<app>" → {name, value} typed and not yet sent
    hostNote: new Map(), // "<business>/<app>" → {text, kind}: the form's last refusal
  };
  // A Stop whose answer was lost: pressed again, it sends the same key, and
  // the program answers what the first one did.
  const hostStops = unansweredMakes();

  function field(label, input, row = el("label", { className: "teams-field" })) {
    row.replaceChildren(el("span", {}, label), input);
    return row;
  }

  function build() {
    signin.replaceChildren(field(t("teams_email"), emailIn), el("button", { type: "submit", className: "teams-button primary" }, t("teams_send_code")));
    verify.replaceChildren(sentNote, field(t("teams_code"), codeIn),
      el("button", { type: "submit", className: "teams-button primary" }, t("teams_verify")), backButton);
    backButton.textContent = t("teams_back");
    signout.textContent = t("teams_signout");
    join.replaceChildren(el("h2", {}, t("teams_join_h")), field(t("teams_link"), linkIn), purpose,
      field(t("teams_name"), nameIn, nameRow), el("button", { type: "submit", className: "teams-button primary", id: "teams-join-button" }, t("teams_join")), joinNote);
    view.append(el("div", { className: "teams-account" }, head, signin, verify, signout),
      el("h2", {}, t("teams_list_h")), cards, hostedBox, join);
  }

  function pill(text, kind) {
    return el("span", { className: "teams-pill", dataset: { kind } }, text);
  }

  function card(team) {
    const name = team.name || t("teams_unnamed");
    const title = el("div", { className: "teams-card-head" },
      el("strong", { className: "teams-card-name" }, name),
      el("span", { className: "teams-role" }, roleWord(team.role, t)),
      team.pending ? pill(t("teams_pending"), "pending") : team.error ? pill(team.error, "error") : pill(t("teams_active"), "active"));
    const body = [];
    if (team.pending) {
      body.push(el("p", { className: "note" }, t("teams_compare")),
        el("p", { className: "teams-emoji", dataset: { verify: team.verify } }, team.verify),
        el("p", {}, t("teams_device", { device: team.device })),
        el("p", { className: "note" }, t("teams_pending_note")));
    } else {
      body.push(el("p", {}, t("teams_device", { device: team.device })));
      if (team.admin) body.push(el("p", { className: "note" }, t("teams_admin_note")));
    }
    const forget = el("button", { type: "button", className: "teams-button teams-forget", onclick: async () => {
      if (!(await ask(t("teams_forget_ask", { name })))) return;
      const a = await call("forget", { business: team.business });
      if (a.ok !== true) toast(a.error);
      draw();
    } }, t("teams_forget"));
    const actions = [forget];
    if (team.admin && !team.pending) {
      const gallery = el("button", { type: "button", className: "teams-button teams-gallery",
        onclick: () => openGalleryAdd(team, { t, toast, ask }) }, t("tgal_button"));
      actions.unshift(gallery);
    }
    return el("article", { className: "teams-card", dataset: { key: "team:" + team.business, business: team.business, pending: String(!!team.pending) } },
      title, ...body, el("div", { className: "teams-card-actions" }, ...actions));
  }

  // One card per app this computer hosts for a team. Its settings show by
  // name only: a value typed into the form is sent once and never comes back.
  // The cards are drawn in place every few seconds while the view is shown,
  // so what is half typed into a form stays, in the page only.
  function hostedCard(h) {
    const who = { business: h.business, id: h.id };
    const key = h.business + "/" + h.id;
    const status = h.online ? pill(t("teams_host_answering"), "active")
      : pill(h.error || t("teams_host_not_connected"), "error");
    const title = el("div", { className: "teams-card-head" },
      h.icon ? el("span", { className: "teams-hosted-icon" }, h.icon) : "",
      el("strong", { className: "teams-card-name" }, h.name || h.id),
      el("span", { className: "teams-role" }, h.team || h.business), status);
    const facts = [t("teams_host_version", { v: h.version }),
      t("teams_host_calls", { n: h.calls || 0 }), t("teams_host_errors", { n: h.errors || 0 })];
    if (h.last) facts.push(t("teams_host_last", { when: new Date(h.last * 1000).toLocaleString() }));
    const fns = Array.isArray(h.functions) ? h.functions : [];
    const settings = Array.isArray(h.settings) ? h.settings : [];
    const list = el("ul", { className: "teams-host-settings", dataset: { key: "settings" } }, ...settings.map((name) => {
      const remove = el("button", { type: "button", className: "teams-button teams-host-remove" }, t("teams_host_remove"));
      remove.onclick = async () => {
        const a = await call("host/settings", { ...who, delete: [name] });
        if (a.ok !== true) toast(a.error);
        drawHosted();
      };
      return el("li", { dataset: { setting: name, key: "setting:" + name } }, el("code", {}, name), " ", remove);
    }));
    const draft = state.hostDraft.get(key) || { name: "", value: "" };
    const nameIn = el("input", { type: "text", className: "teams-host-name", required: true, spellcheck: false,
      autocomplete: "off", pattern: "[A-Z][A-Z0-9_]*", placeholder: "API_KEY", value: draft.name });
    const valueIn = el("input", { type: "password", className: "teams-host-value", autocomplete: "new-password", value: draft.value });
    const said = state.hostNote.get(key);
    const note = el("p", { className: "note teams-host-note", dataset: { kind: said ? said.kind : "" } }, said ? said.text : "");
    const form = el("form", { className: "teams-form teams-host-form", dataset: { key: "form" } },
      field(t("teams_host_setting_name"), nameIn), field(t("teams_host_setting_value"), valueIn),
      el("button", { type: "submit", className: "teams-button primary" }, t("teams_host_save")), note);
    const fieldsOf = (f) => ({ name: f.querySelector(".teams-host-name"), value: f.querySelector(".teams-host-value"), note: f.querySelector(".teams-host-note") });
    const keep = (f) => {
      const x = fieldsOf(f);
      state.hostDraft.set(key, { name: x.name.value, value: x.value.value });
    };
    nameIn.oninput = valueIn.oninput = (e) => keep(e.currentTarget.form);
    const tell = (f, text, kind) => {
      const x = fieldsOf(f);
      if (text) state.hostNote.set(key, { text, kind });
      else state.hostNote.delete(key);
      x.note.textContent = text;
      x.note.dataset.kind = kind;
    };
    form.onsubmit = async (e) => {
      e.preventDefault();
      const f = e.currentTarget;
      const x = fieldsOf(f);
      const name = x.name.value.trim();
      const value = x.value.value;
      x.value.value = "";
      keep(f);
      const a = await call("host/settings", { ...who, set: { [name]: value } });
      if (a.ok !== true) {
        tell(f, a.error, "error");
        if (a.lost) drawHosted();
        return;
      }
      if (x.name.value.trim() === name) x.name.value = "";
      keep(f);
      tell(f, "", "");
      drawHosted();
    };
    const stop = el("button", { type: "button", className: "teams-button teams-host-stop" }, t("teams_host_stop"));
    stop.onclick = async () => {
      if (!(await ask(t("teams_host_stop_ask", { name: h.name || h.id, team: h.team || h.business })))) return;
      const key = hostStops.key(who);
      const a = await call("host/stop", { ...who, key });
      if (!a.lost) hostStops.answered(key);
      if (a.ok !== true) toast(a.error);
      drawHosted();
    };
    return el("article", { className: "teams-card teams-hosted-card", dataset: { business: h.business, app: h.id, key: "host:" + key } },
      title, el("p", { className: "teams-host-facts" }, facts.join(" · ")),
      el("p", { className: "teams-host-functions" }, t("teams_host_functions", { list: fns.join(", ") || "—" })),
      el("h3", {}, t("teams_host_settings_h")),
      settings.length ? list : el("p", { className: "note", dataset: { key: "no-settings" } }, t("teams_host_no_settings")), form,
      el("div", { className: "teams-card-actions", dataset: { key: "actions" } }, stop));
  }

  // The newest reading wins: one asked later may come back first.
  async function drawHosted() {
    clearTimeout(state.hostTimer);
    state.hostTimer = 0;
    const mine = ++state.hostAsked;
    const a = await call("hosted");
    if (mine !== state.hostAsked) return;
    if (a.lost) {
      if (visible()) state.hostTimer = setTimeout(drawHosted, HOSTED_REDRAW_MS);
      return;
    }
    const hosted = a.ok === true && Array.isArray(a.hosted) ? a.hosted : [];
    // Calls, errors and whether each answers change while the view is shown.
    if (hosted.length && visible()) state.hostTimer = setTimeout(drawHosted, HOSTED_REDRAW_MS);
    const shown = JSON.stringify(a.ok === true ? hosted : a.error);
    if (shown === state.hostedShown) return;
    state.hostedShown = shown;
    hostedBox.hidden = a.ok === true && !hosted.length;
    morphChildren(hostedBox, [el("h2", {}, t("teams_hosted_h")),
      ...(a.ok === true ? hosted.map(hostedCard) : [el("p", { className: "note", dataset: { kind: "error", key: "error" } }, a.error)])]);
  }

  function visible() {
    return !view.hidden && document.visibilityState === "visible";
  }

  function schedule(pending) {
    clearTimeout(state.timer);
    state.timer = 0;
    if (pending && visible()) state.timer = setTimeout(draw, PENDING_REDRAW_MS);
  }

  function showAccount(s) {
    const signedIn = s.signed_in !== null && s.signed_in !== undefined;
    head.textContent = !signedIn ? t("teams_ask_signin")
      : s.expired ? t("teams_expired") : t("teams_signed_in", { email: s.signed_in });
    head.dataset.kind = signedIn && s.expired ? "error" : "";
    const asking = !signedIn || s.expired;
    signin.hidden = !asking || !verify.hidden;
    if (!asking) verify.hidden = true;
    signout.hidden = !signedIn;
  }

  // One draw at a time; a call made meanwhile draws once more after it.
  const draw = oneDrawAtATime(async () => {
    const s = await call("state");
    if (s.lost) {
      // The cards stay as they were, and the list is looked at again.
      schedule(true);
      return;
    }
    if (s.ok !== true) {
      cards.replaceChildren(el("p", { className: "note", dataset: { kind: "error" } }, s.error));
      state.shown = null;
      schedule(false);
      return;
    }
    showAccount(s);
    const teams = Array.isArray(s.teams) ? s.teams : [];
    // The same teams as on screen keep their cards, so a pending card's
    // redraw takes no selection, focus or scroll from the person.
    const shown = JSON.stringify(teams);
    if (shown !== state.shown) {
      morphChildren(cards, teams.length ? teams.map(card) : [el("p", { className: "note" }, t("teams_none"))]);
      state.shown = shown;
    }
    schedule(teams.some((x) => x.pending));
    await drawHosted();
  });

  signin.addEventListener("submit", async (e) => {
    e.preventDefault();
    const email = emailIn.value.trim();
    const a = await call("signin", { email });
    if (a.ok !== true) return toast(a.error);
    state.email = email;
    sentNote.textContent = t("teams_code_sent", { email });
    if (a.test_code) codeIn.value = a.test_code;
    signin.hidden = true;
    verify.hidden = false;
    codeIn.focus();
  });

  verify.addEventListener("submit", async (e) => {
    e.preventDefault();
    const a = await call("verify", { email: state.email, code: codeIn.value.trim() });
    if (a.lost) draw();
    if (a.ok !== true) return toast(a.error);
    codeIn.value = "";
    verify.hidden = true;
    draw();
  });

  backButton.addEventListener("click", () => {
    verify.hidden = true;
    signin.hidden = false;
    emailIn.focus();
  });

  signout.addEventListener("click", async () => {
    await call("signout", {});
    draw();
  });

  async function peekLink() {
    const link = linkIn.value.trim();
    if (link === state.peeked) return;
    state.peeked = link;
    if (!link) {
      purpose.textContent = "";
      nameRow.hidden = false;
      return;
    }
    const a = await call("peek", { link });
    if (linkIn.value.trim() !== link) return;
    const p = linkPurpose(a, t);
    purpose.textContent = p.text;
    purpose.dataset.kind = p.error ? "error" : "";
    nameRow.hidden = !p.showName;
  }
  linkIn.addEventListener("change", peekLink);
  linkIn.addEventListener("input", () => {
    clearTimeout(state.peekTimer);
    state.peekTimer = setTimeout(peekLink, 400);
  });

  join.addEventListener("submit", async (e) => {
    e.preventDefault();
    joinNote.textContent = "";
    const a = await call("join", { link: linkIn.value.trim(), name: nameRow.hidden ? "" : nameIn.value.trim() });
    if (a.ok !== true) {
      joinNote.textContent = a.error;
      joinNote.dataset.kind = "error";
      // Joined or not, the list shows what the program has.
      if (a.lost) draw();
      return;
    }
    joinNote.textContent = t("teams_joined");
    joinNote.dataset.kind = "";
    linkIn.value = "";
    state.peeked = "";
    purpose.textContent = "";
    draw();
  });

  document.addEventListener("visibilitychange", () => {
    if (visible()) draw();
  });

  build();
  return {
    // The view came on screen: draw it (and keep drawing while a team is pending).
    shown: () => draw(),
    hidden: () => {
      schedule(false);
      clearTimeout(state.hostTimer);
      state.hostTimer = 0;
    },
  };
}

// ---------- sharing an app with a team, and Gallery apps ----------

const PYCHECK_LIMIT_MS = 180000;
const PYODIDE_BASE = "/pyodide/v0.28.3/full/";
const SETUP_LIMIT = 262144;

// The roles and persons ticked in a who-gets-it block, or null when
// nothing is ticked yet.
export function audienceOf(pick) {
  const roles = [];
  if (pick.cashiers) roles.push("cashier");
  if (pick.kitchens) roles.push("kitchen");
  const members = [...(pick.people || [])];
  if (!roles.length && !members.length && !pick.owners) return null;
  return { roles, members };
}

// Whether a host is one of the listed domains or under one of them.
export function hostAllowed(host, domains) {
  const h = String(host).toLowerCase();
  return (domains || []).some((d) => {
    const x = String(d).toLowerCase().replace(/^\*?\./, "");
    return h === x || h.endsWith("." + x);
  });
}

// The team's rules that would refuse the app, as sentences.
export function ruleWarnings(rules, permissions, hosts, t) {
  const out = [];
  if (!rules) return out;
  if (rules.ai === false && permissions.includes("ai")) out.push(t("tshare_rule_ai"));
  if (rules.hosts_only && permissions.includes("net")) {
    const off = hosts.filter((h) => !hostAllowed(h, Array.isArray(rules.hosts) ? rules.hosts : []));
    if (off.length) out.push(t("tshare_rule_hosts", { hosts: off.join(", ") }));
  }
  return out;
}

// Why a setup text cannot go with Gallery app `id`, or "" when it can.
export function setupProblem(text, id, t) {
  if (!text.trim()) return "";
  if (new TextEncoder().encode(text).length > SETUP_LIMIT) return t("tgal_setup_big");
  let v;
  try {
    v = JSON.parse(text);
  } catch {
    return t("tgal_setup_bad", { app: id });
  }
  const ok = v && typeof v === "object" && v.tessary_preset === 1 && v.app === id && v.data &&
    typeof v.data === "object" && !Array.isArray(v.data);
  return ok ? "" : t("tgal_setup_bad", { app: id });
}

function sizeText(n) {
  if (n < 1024) return n + " B";
  if (n < 1048576) return (n / 1024).toFixed(1) + " KB";
  return (n / 1048576).toFixed(1) + " MB";
}

// Runs the sandbox check in a worker; resolves {ok, error}.
export function runPyCheck(info, shim, t, limit = PYCHECK_LIMIT_MS) {
  return new Promise((resolve) => {
    let worker;
    try {
      worker = new Worker("teams/team_pycheck.js");
    } catch (e) {
      resolve({ ok: false, error: String(e && e.message ? e.message : e) });
      return;
    }
    const timer = setTimeout(() => {
      worker.terminate();
      resolve({ ok: false, error: t("tshare_pycheck_timeout") });
    }, limit);
    worker.onmessage = (e) => {
      clearTimeout(timer);
      worker.terminate();
      resolve(e.data && e.data.ok ? { ok: true, error: "" } : { ok: false, error: String((e.data && e.data.error) || "") });
    };
    worker.onerror = (e) => {
      clearTimeout(timer);
      worker.terminate();
      resolve({ ok: false, error: String(e.message || "the check did not run") });
    };
    worker.postMessage({ base: PYODIDE_BASE, files: info.py || {}, shim, entry: info.py_entry || "main.py" });
  });
}

// The who-gets-it block of a team entry: `changed` runs on every tick.
function whoBlock(team, t, changed) {
  const pick = { cashiers: false, kitchens: false, owners: false, people: new Set() };
  const box = (label, on, kind) => {
    const input = el("input", { type: "checkbox", dataset: { who: kind } });
    input.addEventListener("change", () => {
      on(input.checked);
      changed();
    });
    return el("label", { className: "tshare-check" }, input, " ", label);
  };
  const people = (team.members || []).filter((m) => m.role !== "owner" && m.role !== "coowner" && m.person);
  const block = el("fieldset", { className: "tshare-who" }, el("legend", {}, t("tshare_who")),
    box(t("tshare_cashiers"), (v) => (pick.cashiers = v), "cashier"),
    box(t("tshare_kitchens"), (v) => (pick.kitchens = v), "kitchen"),
    box(t("tshare_owners"), (v) => (pick.owners = v), "owners"),
    ...people.map((m) => box((m.name || m.email || m.person) + (m.role ? " · " + roleWord(m.role, t) : ""),
      (v) => (v ? pick.people.add(m.person) : pick.people.delete(m.person)), "person:" + m.person)));
  return { block, audience: () => audienceOf(pick) };
}

function sheetDialog(id) {
  let d = document.getElementById(id);
  if (!d) {
    d = el("dialog", { className: "ask tshare", id });
    document.body.append(d);
  }
  return d;
}

function teamChooser(teams, t, chosen) {
  const usable = teams.filter((x) => !x.error);
  const select = el("select", { id: "tshare-team" },
    ...teams.map((x) => el("option", { value: x.business, disabled: !!x.error },
      x.name + " · " + roleWord(x.role, t) + (x.error ? " — " + x.error : ""))));
  if (usable.length) select.value = usable[0].business;
  select.addEventListener("change", () => chosen(select.value));
  const row = el("label", { className: "teams-field" }, el("span", {}, t("tshare_team")), select);
  row.hidden = teams.length < 2;
  return { row, value: () => select.value };
}

// Sends share `op` with `req` and the key the program knows a press by:
// pressed again after its answer was lost, the same share sends the same key
// and is made once; any other share (other people, other notes, the next
// version once one is answered) sends a new one. Kept in the tab, not by
// the sheet, so a sheet opened again, or the page reloaded, still knows the
// lost one.
const shareMakes = {
  "share/publish": unansweredMakes("desk:teams:share"),
  "share/gallery": unansweredMakes("desk:teams:gallery"),
};
async function shareOnce(call, op, req) {
  const makes = shareMakes[op];
  const press = makes.key(req);
  const a = await call(op, { ...req, press });
  if (!a.lost) makes.answered(press);
  return a;
}

// The share sheet of one own app ("Share with a team" in the app bar).
export async function openTeamShare(app, { t, toast, ask }) {
  const call = (op, body) => teamsCall(op, body, t);
  const dialog = sheetDialog("team-share-dialog");
  const status = el("p", { className: "note", id: "tshare-status" }, t("tshare_loading"));
  const close = el("button", { type: "button", id: "tshare-close" }, t("tshare_close"));
  close.addEventListener("click", () => dialog.close());
  dialog.replaceChildren(el("h2", {}, t("tshare_title", { name: app.name || app.id })), status, el("menu", {}, close));
  if (!dialog.open) dialog.showModal();
  let check = await call("share/check", { id: app.id });
  if (check.ok !== true) {
    status.textContent = check.error;
    status.dataset.kind = "error";
    return;
  }
  if (!check.teams.length) {
    status.textContent = check.note;
    return;
  }
  const info = check.info;
  const perms = info.permissions || [];
  const body = el("div", { className: "tshare-body" });
  const publish = el("button", { type: "button", className: "primary", id: "tshare-publish", disabled: true }, t("tshare_publish"));
  const result = el("p", { className: "note", id: "tshare-result" });
  dialog.replaceChildren(el("h2", {}, t("tshare_title", { name: app.name || app.id })), body, result,
    el("menu", {}, close, publish));

  const files = el("details", { className: "tshare-files", id: "tshare-files", open: info.files.length <= 12 },
    el("summary", {}, t("tshare_size", { n: info.files.length, size: sizeText(info.size) })),
    el("ul", {}, ...info.files.map((f) => el("li", {}, f))));
  const teamInfo = el("div", { id: "tshare-teaminfo" });
  let who = null;
  const chooser = teamChooser(check.teams, t, () => drawTeam());
  const teamOf = () => check.teams.find((x) => x.business === chooser.value());

  const shapes = info.python === "none" ? ["none"] : ["sandboxed"].concat(check.can_host ? ["shared"] : []);
  let shape = shapes[0];
  const shapeBox = el("fieldset", { className: "tshare-python", hidden: info.python === "none" },
    el("legend", {}, t("tshare_python")),
    ...shapes.map((s) => {
      const r = el("input", { type: "radio", name: "tshare-python", value: s, checked: s === shape });
      r.addEventListener("change", () => {
        shape = s;
        update();
      });
      return el("label", { className: "tshare-check" }, r, " ", t("tshare_py_" + s));
    }));
  const pyNote = el("p", { className: "note", id: "tshare-pycheck" });
  const pyButton = el("button", { type: "button", id: "tshare-pycheck-run" }, t("tshare_pycheck"));
  const pyRow = el("div", { className: "tshare-pyrow", hidden: info.python === "none" }, pyButton, pyNote);

  const permList = el("ul", { className: "tshare-perms", id: "tshare-perms" },
    ...perms.map((p) => el("li", { dataset: { perm: p } }, t("tshare_perm_" + p))));
  const hostsIn = el("textarea", { id: "tshare-hosts", rows: 3, spellcheck: false });
  hostsIn.value = (info.hosts || []).join("\n");
  const hostsRow = el("label", { className: "teams-field", hidden: !perms.includes("net") }, el("span", {}, t("tshare_hosts")), hostsIn);
  const notesIn = el("textarea", { id: "tshare-notes", rows: 3, maxLength: 2000 });
  const problems = [...(info.refused || []), ...(info.secrets || []).map((s) => t("tshare_secret", s))];
  const refused = el("div", { className: "tshare-refused", id: "tshare-refused", hidden: !problems.length },
    el("p", {}, t("tshare_refused")), el("ul", {}, ...problems.map((p) => el("li", {}, p))));
  const warn = el("ul", { className: "tshare-warn", id: "tshare-warn" });

  body.append(files, chooser.row, teamInfo, shapeBox, pyRow, el("h3", {}, t("tshare_permissions")), permList, hostsRow,
    el("label", { className: "teams-field" }, el("span", {}, t("tshare_notes")), notesIn), refused, warn);

  const hosts = () => hostsIn.value.split("\n").map((h) => h.trim()).filter(Boolean);
  function update() {
    const team = teamOf();
    const ready = team && !team.error && who && who.audience() !== null && !problems.length &&
      (shape !== "sandboxed" || check.pycheck_ok === true);
    publish.disabled = !ready;
    pyNote.textContent = check.pycheck_ok ? t("tshare_pycheck_ok") : pyNote.dataset.kind === "error" ? pyNote.textContent : "";
    pyRow.hidden = shape !== "sandboxed";
    warn.replaceChildren(...ruleWarnings(team && team.rules, perms, hosts(), t).map((w) => el("li", {}, w)));
  }
  function drawTeam() {
    const team = teamOf();
    if (!team) return;
    who = whoBlock(team, t, update);
    teamInfo.replaceChildren(el("p", {}, t("tshare_version", { v: team.next_version })),
      ...(team.needs_approval ? [el("p", { className: "note" }, t("tshare_approval"))] : []), who.block);
    update();
  }
  hostsIn.addEventListener("input", update);

  pyButton.addEventListener("click", async () => {
    pyButton.disabled = true;
    pyNote.dataset.kind = "";
    pyNote.textContent = t("tshare_pychecking");
    const got = await runPyCheck(info, check.ostrel_py || "", t);
    await call("share/pycheck", { id: app.id, digest: info.digest, ok: got.ok, error: got.error });
    const again = await call("share/check", { id: app.id });
    if (again.ok === true) check = { ...again, teams: check.teams };
    pyButton.disabled = false;
    if (!got.ok) {
      pyNote.dataset.kind = "error";
      pyNote.textContent = t("tshare_pycheck_failed", { error: got.error });
    }
    update();
  });

  publish.addEventListener("click", async () => {
    const team = teamOf();
    const audience = who && who.audience();
    if (!team || !audience) return;
    const warnings = ruleWarnings(team.rules, perms, hosts(), t);
    if (warnings.length && ask && !(await ask(warnings.join(" ")))) return;
    publish.disabled = true;
    result.dataset.kind = "";
    result.textContent = t("tshare_publishing");
    const req = { id: app.id, business: team.business, roles: audience.roles, members: audience.members,
      notes: notesIn.value, python: shape };
    if (perms.includes("net")) req.hosts = hosts();
    const a = await shareOnce(call, "share/publish", req);
    if (a.ok !== true) {
      result.dataset.kind = "error";
      result.textContent = a.error;
      publish.disabled = false;
      return;
    }
    const lines = [t("tshare_published", { v: a.version, team: a.team })];
    if (a.state === "pending") lines.push(t("tshare_waits"));
    if (a.hosted) lines.push(t("tshare_hosted"));
    result.textContent = lines.join(" ");
    toast(lines[0]);
  });
  drawTeam();
}

// Adding a Gallery app to a team (from an active admin's team card).
export async function openGalleryAdd(teamCard, { t, toast, ask }) {
  const call = (op, body) => teamsCall(op, body, t);
  const dialog = sheetDialog("team-gallery-dialog");
  const title = el("h2", {}, t("tgal_title", { team: teamCard.name }));
  const status = el("p", { className: "note", id: "tgal-status" }, t("tshare_loading"));
  const close = el("button", { type: "button", id: "tgal-close" }, t("tshare_close"));
  close.addEventListener("click", () => dialog.close());
  const list = el("div", { className: "tgal-list", id: "tgal-list" });
  dialog.replaceChildren(title, status, list, el("menu", {}, close));
  if (!dialog.open) dialog.showModal();
  const got = await call("share/gallery/list", {});
  if (got.ok !== true) {
    status.textContent = got.error;
    status.dataset.kind = "error";
    return;
  }
  const apps = [...got.apps].sort((a, b) => String(a.name || a.id).localeCompare(String(b.name || b.id)));
  status.textContent = apps.length ? "" : t("tgal_none");
  list.replaceChildren(...apps.map((a) => {
    const b = el("button", { type: "button", className: "tgal-app", dataset: { gallery: a.id } },
      el("span", { className: "tgal-icon" }, a.icon || "🧩"), " ", el("strong", {}, a.name || a.id), " ",
      el("span", { className: "note" }, a.description || ""));
    b.addEventListener("click", () => chosen(a.id));
    return b;
  }));

  async function chosen(id) {
    status.textContent = t("tshare_loading");
    const c = await call("share/gallery/check", { gallery: id });
    if (c.ok !== true) {
      status.textContent = c.error;
      status.dataset.kind = "error";
      return;
    }
    status.textContent = "";
    const team = c.teams.find((x) => x.business === teamCard.business) || c.teams[0];
    const app = c.app;
    const nameIn = el("input", { type: "text", id: "tgal-name", value: app.name || "" });
    const setupIn = el("input", { type: "file", id: "tgal-setup", accept: ".json,application/json" });
    const notesIn = el("textarea", { id: "tgal-notes", rows: 2, maxLength: 2000 });
    const note = el("p", { className: "note", id: "tgal-note" });
    const publish = el("button", { type: "button", className: "primary", id: "tgal-publish", disabled: true }, t("tshare_publish"));
    const back = el("button", { type: "button", id: "tgal-back" }, t("tgal_back"));
    let setupText = "";
    const warn = el("ul", { className: "tshare-warn" },
      ...ruleWarnings(team && team.rules, ["kv", "files", ...c.permissions], c.hosts, t).map((w) => el("li", {}, w)));
    const who = team && !team.error ? whoBlock(team, t, update) : null;
    function update() {
      const problem = setupProblem(setupText, app.id, t) || ([...nameIn.value].length > 60 ? t("tgal_name_long") : "");
      note.textContent = problem;
      note.dataset.kind = problem ? "error" : "";
      publish.disabled = !!problem || !who || who.audience() === null;
    }
    nameIn.addEventListener("input", update);
    setupIn.addEventListener("change", async () => {
      const f = setupIn.files && setupIn.files[0];
      setupText = f ? (f.size > SETUP_LIMIT + 4 ? "x".repeat(SETUP_LIMIT + 1) : await f.text()) : "";
      update();
    });
    back.addEventListener("click", () => openGalleryAdd(teamCard, { t, toast, ask }));
    publish.addEventListener("click", async () => {
      const audience = who.audience();
      const warnings = ruleWarnings(team && team.rules, ["kv", "files", ...c.permissions], c.hosts, t);
      if (warnings.length && ask && !(await ask(warnings.join(" ")))) return;
      publish.disabled = true;
      const a = await shareOnce(call, "share/gallery", { business: team.business, gallery: app.id,
        name: nameIn.value.trim(), setup: setupText, roles: audience.roles, members: audience.members, notes: notesIn.value });
      if (a.ok !== true) {
        note.textContent = a.error;
        note.dataset.kind = "error";
        publish.disabled = false;
        return;
      }
      note.dataset.kind = "";
      note.textContent = t("tgal_added", { name: nameIn.value.trim() || app.name, team: a.team, v: a.version }) +
        (a.state === "pending" ? " " + t("tshare_waits") : "");
      toast(note.textContent);
    });
    list.replaceChildren(el("div", { className: "tgal-chosen", dataset: { gallery: app.id } },
      el("p", {}, el("span", { className: "tgal-icon" }, app.icon || "🧩"), " ", el("strong", {}, app.name || app.id), " · ",
        t("tgal_version", { v: app.version })),
      el("p", { className: "note" }, app.description || ""),
      el("ul", { className: "tshare-perms" }, ...c.permissions.map((p) => el("li", { dataset: { perm: p } }, t("tshare_perm_" + p))),
        ...c.hosts.map((h) => el("li", { dataset: { host: h } }, h))),
      team ? el("p", {}, t("tshare_version", { v: team.next_version })) : "",
      team && team.error ? el("p", { className: "note", dataset: { kind: "error" } }, team.error) : "",
      who ? who.block : "",
      el("label", { className: "teams-field" }, el("span", {}, t("tgal_name")), nameIn),
      el("label", { className: "teams-field" }, el("span", {}, t("tgal_setup")), setupIn),
      el("label", { className: "teams-field" }, el("span", {}, t("tshare_notes")), notesIn),
      warn, note));
    dialog.querySelector("menu").replaceChildren(back, close, publish);
    update();
  }
}

// The app bar's "Share with a team" for the person's own apps.
export function installTeamShare(ctx) {
  const bar = document.querySelector("#appbar");
  const button = el("button", { type: "button", className: "appbar-button appbar-text", id: "appbar-team-share", hidden: true },
    ctx.t("tshare_button"));
  if (bar) bar.append(button);
  let shown = null;
  button.addEventListener("click", () => shown && openTeamShare(shown, ctx));
  return {
    appShown(app) {
      shown = app && app.own ? app : null;
      button.hidden = !shown;
    },
  };
}
