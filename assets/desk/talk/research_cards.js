// The finding and track cards of a discussion answer: a fenced block the
// AI marks "finding" or "track" for a research project is shown as a card
// the person keeps (onto the project through the research route), edits
// first, or drops. What became of each card is kept on the answer's entry
// (`cards`, by position), so a card is never kept twice.
import { el } from "../lib/dom.js";
import { followAct, startAct } from "../lib/keyed_acts.js";
import { deskCall } from "../lib/op.js";
import { OUTCOMES, answerCards, cardKey, keepFindingBody, keepTrackBody, numberByTitle } from "./research_model.js";

const text = (v) => (typeof v === "string" ? v : "");
const button = (label, onclick, props = {}) => el("button", { type: "button", onclick, ...props }, label);

// ctx: {t, projects (a Set of research space ids), nameOf(space id),
// thread (the open discussion thread), saved() (the entry changed: keep
// the chat), kept(space id), open(space id)}.
// Gives {text, cards}: the answer without its card blocks, and the cards'
// elements.
export function answerView(entry, ctx) {
  const { text: shown, cards } = answerCards(text(entry.text), ctx.projects);
  return { text: shown, cards: cards.map((card, i) => cardNode(entry, card, i, shown, ctx)) };
}

function stateOf(entry, i) {
  return entry.cards && typeof entry.cards === "object" ? text(entry.cards[String(i)]) : "";
}

function setState(entry, i, value) {
  if (!entry.cards || typeof entry.cards !== "object" || Array.isArray(entry.cards)) entry.cards = {};
  entry.cards[String(i)] = value;
}

function cardNode(entry, card, i, detail, ctx) {
  const { t } = ctx;
  // A finding edited before it was kept shows as it was kept.
  const edited = entry.cardEdits && typeof entry.cardEdits === "object" ? entry.cardEdits[String(i)] : null;
  if (card.kind === "finding" && edited && typeof edited === "object" && typeof edited.title === "string") {
    card = { ...card, finding: { ...card.finding, outcome: String(edited.outcome || card.finding.outcome), title: edited.title, tldr: String(edited.tldr || "") } };
  }
  const node = el("div", { className: "rs-card", dataset: { kind: card.kind, project: card.project } });
  const stateLine = el("p", { className: "rs-card-state", role: "status" });
  const key = cardKey(ctx.thread, i, entry.text);

  // `save`: this drawing is the newest, its entry the one the chat holds.
  function done(value, words, save = true) {
    setState(entry, i, value);
    shownAs(value, words);
    if (save) ctx.saved();
  }
  function shownAs(value, words) {
    node.dataset.state = value;
    stateLine.textContent = words;
    buttons.replaceChildren(button(t("rs_card_open"), () => ctx.open(card.project), { className: "rs-card-open" }));
  }
  const view = {
    busy: (words) => {
      buttons.querySelectorAll("button").forEach((b) => (b.disabled = true));
      if (words) stateLine.textContent = words;
    },
    done: ([value, words], latest) => done(value, words, latest),
    failed: (message) => {
      stateLine.textContent = message;
      buttons.querySelectorAll("button").forEach((b) => (b.disabled = false));
    },
  };

  const head = el("div", { className: "rs-card-head" },
    t(card.kind === "finding" ? "rs_card_finding" : "rs_card_track", { project: ctx.nameOf(card.project) }));
  const shown = el("div", { className: "rs-card-body" });
  const buttons = el("div", { className: "rs-buttons" });
  node.append(head, shown, stateLine, buttons);

  function showFinding() {
    const f = card.finding;
    shown.replaceChildren(
      el("div", { className: "rs-finding-top" },
        el("span", { className: "rs-outcome", dataset: { outcome: f.outcome } }, t("rs_outcome_" + f.outcome)),
        el("span", { className: "rs-finding-title" }, f.title)));
    if (f.tldr) shown.append(el("p", { className: "rs-tldr" }, f.tldr));
    if (f.evidence.length) shown.append(el("ul", { className: "rs-evidence" }, ...f.evidence.map((x) => el("li", {}, x))));
    if (f.lead) shown.append(el("p", { className: "rs-meta" }, t("rs_card_lead")));
    if (card.next.length) shown.append(el("div", { className: "rs-card-next" }, t("rs_card_next"), el("ul", {}, ...card.next.map((q) => el("li", {}, q)))));
  }

  function showTrack() {
    const n = card.number;
    shown.replaceChildren(el("strong", { className: "rs-number-title" }, n.title),
      el("div", { className: "rs-number-cmd" }, el("code", {}, n.command), " ", n.on ? t("rs_on", { host: n.on }) : t("rs_here")));
  }

  function keepFinding() {
    startAct(key, view, async () => {
      await deskCall("research", keepFindingBody(card, detail, ctx.thread, key));
      ctx.kept(card.project);
      return ["kept", t("rs_card_kept")];
    });
  }

  function keepTrack() {
    startAct(key, view, async (progress) => {
      let ok = false;
      const added = await deskCall("research", keepTrackBody(card, ctx.thread));
      const number = numberByTitle(added.project, card.number.title);
      if (number) {
        progress(t("rs_running"));
        const ran = await deskCall("research", { op: "number_run", space: card.project, id: number.id });
        const after = numberByTitle(ran.project, card.number.title);
        ok = Boolean(after && after.last && after.last.ok === true);
      }
      ctx.kept(card.project);
      return ok ? ["ran-ok", t("rs_card_ran_ok")] : ["ran-bad", t("rs_card_ran_bad")];
    });
  }

  function editFirst() {
    const f = card.finding;
    const outcome = el("select", { className: "rs-form-outcome" },
      ...OUTCOMES.map((o) => el("option", { value: o, selected: o === f.outcome }, t("rs_outcome_" + o))));
    const title = el("input", { className: "rs-form-title", value: f.title, maxLength: 200, placeholder: t("rs_form_title") });
    const tldr = el("textarea", { className: "rs-form-tldr", rows: 3, value: f.tldr, placeholder: t("rs_form_tldr") });
    shown.replaceChildren(el("div", { className: "rs-form-row" }, outcome, title), tldr);
    buttons.replaceChildren(
      button(t("rs_keep"), () => {
        if (!title.value.trim()) {
          title.focus();
          return;
        }
        card.finding = { ...f, outcome: outcome.value, title: title.value.trim(), tldr: tldr.value.trim() };
        if (!entry.cardEdits || typeof entry.cardEdits !== "object" || Array.isArray(entry.cardEdits)) entry.cardEdits = {};
        entry.cardEdits[String(i)] = { outcome: card.finding.outcome, title: card.finding.title, tldr: card.finding.tldr };
        keepFinding();
      }, { className: "primary rs-card-keep" }),
      button(t("rs_cancel"), () => {
        showFinding();
        offer();
      }));
    title.focus();
  }

  function offer() {
    const keep = card.kind === "finding" ? keepFinding : keepTrack;
    buttons.replaceChildren(button(t("rs_keep"), keep, { className: "primary rs-card-keep" }));
    if (card.kind === "finding") buttons.append(button(t("rs_edit_first"), editFirst, { className: "rs-card-edit" }));
    buttons.append(button(t("rs_drop"), () => done("dropped", t("rs_card_dropped")), { className: "rs-card-drop" }));
  }

  if (card.kind === "finding") showFinding();
  else showTrack();
  const was = stateOf(entry, i);
  if (was) {
    shownAs(was, t({ kept: "rs_card_kept", dropped: "rs_card_dropped", "ran-ok": "rs_card_ran_ok", "ran-bad": "rs_card_ran_bad" }[was] || "rs_card_kept"));
    return node;
  }
  offer();
  const followed = followAct(key, view);
  // Kept before the chat this entry came from held it: kept with it now.
  if (followed && followed.outcome) done(...followed.outcome);
  return node;
}
