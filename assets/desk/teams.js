// The desk's Teams view: signing in to the team service by an e-mail code,
// joining a team by an invitation or pairing link, and one card per team.
// A pending card shows the four verification emoji and is drawn again every
// 2.5 s while the view is on screen, so it turns active without a reload.

import { el } from "./dom.js";

const PENDING_REDRAW_MS = 2500;
const ROLES = ["owner", "coowner", "cashier", "kitchen", "builder", "member"];

// One call of /api/teams/<op>: GET without a body, POST with one. Answers
// the JSON, or a failure saying which HTTP status came when it is not JSON.
export async function teamsCall(op, body, t) {
  const init = body === undefined
    ? { method: "GET", cache: "no-store" }
    : { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) };
  let r;
  try {
    r = await fetch("/api/teams/" + op, init);
  } catch (e) {
    return { ok: false, error: String(e && e.message ? e.message : e), code: "" };
  }
  try {
    return await r.json();
  } catch {
    return { ok: false, error: t("teams_http", { status: r.status }), code: "" };
  }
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
  const emailIn = el("input", { type: "email", id: "teams-email", required: true, autocomplete: "email" });
  const codeIn = el("input", { type: "text", id: "teams-code", required: true, autocomplete: "one-time-code", inputMode: "numeric" });
  const linkIn = el("input", { type: "text", id: "teams-link", required: true, spellcheck: false });
  const nameIn = el("input", { type: "text", id: "teams-name", maxLength: 60, autocomplete: "name" });
  const nameRow = el("label", { className: "teams-field" });
  const purpose = el("p", { className: "note", id: "teams-purpose" });
  const joinNote = el("p", { className: "note", id: "teams-join-note" });
  const sentNote = el("p", { className: "note", id: "teams-sent" });
  const backButton = el("button", { type: "button", className: "teams-link-button", id: "teams-back" });

  const state = { timer: 0, email: "", peeked: "", drawing: null, shown: null };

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
      el("h2", {}, t("teams_list_h")), cards, join);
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
    const forget = el("button", { type: "button", className: "teams-button teams-forget" }, t("teams_forget"));
    forget.addEventListener("click", async () => {
      if (!(await ask(t("teams_forget_ask", { name })))) return;
      const a = await call("forget", { business: team.business });
      if (a.ok !== true) toast(a.error);
      draw();
    });
    return el("article", { className: "teams-card", dataset: { business: team.business, pending: String(!!team.pending) } },
      title, ...body, el("div", { className: "teams-card-actions" }, forget));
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
  async function draw() {
    if (state.drawing) {
      state.again = true;
      return state.drawing;
    }
    state.drawing = (async () => {
      const s = await call("state");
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
        cards.replaceChildren(...(teams.length ? teams.map(card) : [el("p", { className: "note" }, t("teams_none"))]));
        state.shown = shown;
      }
      schedule(teams.some((x) => x.pending));
    })();
    try {
      await state.drawing;
    } finally {
      state.drawing = null;
    }
    if (state.again) {
      state.again = false;
      return draw();
    }
  }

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
    hidden: () => schedule(false),
  };
}
