// The research view of the desk: the list of research projects (the spaces
// marked research) and a project's page: question, goal, status, topics,
// the findings of the chosen topic, suggestions, tracked numbers with
// their refresh, datasets, method, pinned reports and the space's
// watches, and the kit dialog. Everything goes through the research route;
// every name, note and command from the store is put on the page as text.
import { askWords } from "../lib/desk_dialog.js";
import { el, morphChildren } from "../lib/dom.js";
import { followAct, startAct } from "../lib/keyed_acts.js";
import { deskCall, postJSON, unansweredMakes } from "../lib/op.js";
import { agoText } from "../docs/documents_model.js";
import { markdownNode } from "./research_md.js";
import {
  GET_AGAIN_MS, MAIN_TOPIC, OUTCOMES, REFRESH_MINUTES, REFRESH_TICK_MS, STATUSES,
  chooseTopic, evidenceTarget, findingFromForm, isResearch, newKeepKey, numberShown, refreshChoice, refreshDue,
  refreshKey, replacedFindings, researchSpaces, spaceIDFrom, spaceName, topicCounts, topicFindings,
} from "./research_model.js";
import { spaceWatches, watchLine, watchPollMs } from "./watch_lines.js";
import { watchesSeen } from "./watch_notes.js";
import { store, stored } from "../lib/storage.js";

const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (typeof v === "string" ? v : "");
const button = (label, onclick, props = {}) => el("button", { type: "button", onclick, ...props }, label);
// How often a run the program tells of is looked at until it ends.
const RUN_LOOK_MS = 1500;


// desk: {t, toast, ask(question) → Promise<bool>, go(hash), locale(),
// section (the view's element), openDiscussion(key, thread),
// openApp(id, page, hash), showDrawing(space id), openDocument(space id,
// a listed document's identity)}.
export function installResearch(desk) {
  const { t } = desk;
  const section = desk.section;
  const body = el("div", { className: "research" });
  section.replaceChildren(body);

  const s = {
    id: "", // the project on screen; "" for the list
    value: null, // "desk:spaces"
    rev: 0,
    loadedAt: 0,
    project: null,
    me: "",
    shared: false,
    error: "",
    topic: {}, // the chosen topic per space
    proposals: null,
    suggesting: false,
    form: null, // {mode: "add" | "update" | "replace", id, finding}
    dataForm: null, // {id, data}
    editing: "", // "question" | "goal" | "method"
    draft: "", // the text being edited
    draftWas: "", // the text the edit started from (or was shown meanwhile)
    changed: false, // the edit's text was changed meanwhile
    focused: false,
    running: new Map(), // number id → when its run started (here, or as the program told)
    followed: new Map(), // number id → the project of a run the program told of, looked at until it ends
    runLook: 0,
    lookAgain: false, // a run's answer was lost: looked at until a look gets through
    watches: [],
    watchesOf: "", // the project whose watches `watches` are
    watchTimer: 0,
    opening: 0,
    sources: null, // the deployments of the project's apps, as last read
    sourcesFor: "", // the project they belong to
    sourcesBusy: false,
  };
  const refreshTimer = setInterval(refreshTick, REFRESH_TICK_MS);
  void refreshTimer;

  // ---------- spaces ----------

  function take(prefs) {
    const value = prefs && prefs["desk:spaces"];
    s.value = value && typeof value === "object" ? value : { v: 1, current: "mine", spaces: [] };
    s.rev = Number(prefs && prefs["desk:spaces:rev"]) || 0;
    s.loadedAt = Date.now();
  }

  async function loadSpaces() {
    const { answer } = await postJSON("/api/apps/prefs", {});
    if (!answer || !answer.ok) throw new Error((answer && answer.error) || "prefs");
    take(answer.prefs);
  }

  const spaces = () => list(s.value && s.value.spaces).filter((x) => x && typeof x === "object" && typeof x.id === "string");
  const spaceOf = (id) => spaces().find((x) => x.id === id) || null;
  const nameOf = (id) => spaceName(spaceOf(id), id === "mine" ? t("space_home") : id);

  // Changes the spaces on the revision just read; a change made elsewhere
  // meanwhile is read again and the change applied to it.
  async function changeSpaces(change) {
    for (let i = 0; i < 3; i++) {
      await loadSpaces();
      const value = JSON.parse(JSON.stringify(s.value));
      if (!Array.isArray(value.spaces)) value.spaces = [];
      if (change(value) === false) return false;
      const { answer } = await postJSON("/api/apps/prefs", { set: { "desk:spaces": value }, base: { "desk:spaces": s.rev } });
      if (answer && answer.ok) {
        take(answer.prefs);
        return true;
      }
      if (!(answer && answer.conflict)) throw new Error((answer && answer.error) || "prefs");
    }
    throw new Error(t("space_changed"));
  }

  function setOnSpace(id, key, value) {
    return changeSpaces((v) => {
      const sp = v.spaces.find((x) => x && x.id === id);
      if (!sp) return false;
      if (value === undefined) delete sp[key];
      else sp[key] = value;
      return true;
    });
  }

  // ---------- the route ----------

  // The project as the page keeps it: findings newest first, whichever
  // order the answer gave them in.
  function takeProject(p) {
    const findings = list(p.findings).slice().sort((a, b) => (Number(b && b.at) || 0) - (Number(a && a.at) || 0));
    s.project = { ...p, findings };
  }

  async function call(op, more = {}) {
    const id = s.id;
    const { status, answer } = await postJSON("/api/apps/research", { op, space: id, ...more });
    if (!answer || answer.ok !== true) {
      const e = new Error((answer && answer.error) || "HTTP " + status);
      e.changed = Boolean(answer && answer.changed === true);
      throw e;
    }
    if (answer.project && s.id === id) {
      takeProject(answer.project);
      if ("me" in answer) s.me = text(answer.me);
      if ("shared" in answer) s.shared = answer.shared === true;
      noteRuns(answer.running);
    }
    return answer;
  }

  // Calls the route and draws the page again; a refusal is told, and so is
  // a lost answer. Either way the project is read again and drawn as it is
  // now (a lost answer's change may have landed; a refusal may come of a
  // change made elsewhere), drafts kept. An edit refused because what it
  // started from was changed meanwhile then calls `changed` (which notes what
  // is kept now as the edit's new start, so that a second save is the
  // person's to make).
  async function change(op, more, changed) {
    try {
      const answer = await call(op, more);
      render();
      return answer;
    } catch (e) {
      desk.toast(e.message);
      try {
        await call("get");
      } catch {
        // The page as it was; the next change tells.
      }
      if (e.changed && changed) changed();
      render();
      return null;
    }
  }

  // ---------- opening ----------

  async function open(id) {
    const mine = ++s.opening;
    const again = Boolean(id && id === s.id && s.project);
    if (id !== s.id) {
      s.proposals = null;
      s.form = null;
      s.dataForm = null;
      s.editing = "";
    }
    s.id = id || "";
    s.error = "";
    // The same project read again stays on screen meanwhile.
    if (!again) {
      s.project = null;
      body.replaceChildren(el("p", { className: "note" }, t("rs_loading")));
    }
    try {
      await loadSpaces();
    } catch (e) {
      s.error = e.message;
    }
    if (mine !== s.opening) return;
    if (!s.id) {
      await renderList(mine);
      return;
    }
    if (spaceOf(s.id) && isResearch(spaceOf(s.id))) {
      try {
        await call("get");
      } catch (e) {
        if (e.message !== "no such space") s.error = e.message;
        else {
          await new Promise((resolve) => setTimeout(resolve, GET_AGAIN_MS));
          try {
            await call("get");
          } catch (again) {
            s.error = again.message;
          }
        }
      }
    }
    if (mine !== s.opening) return;
    render();
    // A suggest on its way when the page was reloaded (or whose answer was
    // lost) is followed to its proposals.
    if (s.project && !s.suggesting && s.proposals === null && suggests.sent([s.id])) suggest();
    pollWatches();
    if (s.project && (!again || s.sourcesFor !== s.id)) loadSources(false);
  }

  // ---------- the list ----------

  async function renderList(mine) {
    const projects = researchSpaces(spaces());
    let summary = {};
    if (projects.length) {
      try {
        summary = (await deskCall("research", { op: "summary", spaces: projects.map((p) => p.id) })).projects || {};
      } catch (e) {
        s.error = e.message;
      }
    }
    if (mine !== s.opening) return;
    const items = projects.map((p) => {
      const sum = summary[p.id] || {};
      const status = STATUSES.includes(sum.status) ? sum.status : "exploring";
      return el("li", { className: "rs-project", dataset: { space: p.id } },
        el("a", { href: "#research/" + p.id },
          el("span", { className: "rs-project-name" }, text(p.icon) || "🔬", " ", spaceName(p, p.id)),
          el("span", { className: "rs-status", dataset: { status } }, t("rs_status_" + status)),
          el("span", { className: "rs-project-question" }, text(sum.question)),
          el("span", { className: "rs-project-counts" }, t("rs_counts", { findings: Number(sum.findings) || 0, decisions: Number(sum.decisions) || 0 }))));
    });
    const name = el("input", { className: "rs-new-name", placeholder: t("rs_new_name"), maxLength: 80 });
    const question = el("input", { className: "rs-new-question", placeholder: t("rs_new_question"), maxLength: 1000 });
    const start = el("form", { className: "rs-new", onsubmit: (e) => {
      e.preventDefault();
      startProject(name.value, question.value);
    } }, el("h2", {}, t("rs_new_h")), name, question, el("button", { type: "submit", className: "primary" }, t("rs_new_go")));
    const others = spaces().filter((x) => !isResearch(x) && !x.archived && !x.site);
    const pick = el("select", { className: "rs-make-pick" }, el("option", { value: "" }, t("rs_make_choose")),
      ...others.map((x) => el("option", { value: x.id }, (text(x.icon) || "📁") + " " + nameOf(x.id))));
    const make = el("div", { className: "rs-make", hidden: others.length === 0 }, el("span", {}, t("rs_make_pick")), pick,
      button(t("rs_make_go"), () => pick.value && makeResearch(pick.value)));
    body.replaceChildren(
      el("h1", {}, t("view_research")),
      el("p", { className: "rs-intro" }, t("rs_intro")),
      s.error ? el("p", { className: "rs-error", role: "alert" }, s.error) : "",
      items.length ? el("ul", { className: "rs-projects" }, ...items) : el("p", { className: "note rs-empty" }, t("rs_none")),
      start,
      make,
    );
  }

  // A start whose save got no answer, by its name: started again, it takes
  // the project that save stored (its id) instead of making a second.
  const starts = unansweredMakes();

  async function startProject(nameValue, questionValue) {
    const name = nameValue.trim();
    const question = questionValue.trim();
    if (!name) return;
    let id = "";
    try {
      await changeSpaces((v) => {
        const was = starts.sent(name);
        const made = was && v.spaces.find((x) => x && x.id === was && x.name === name);
        if (made) {
          id = made.id;
          return false;
        }
        id = spaceIDFrom(name, v.spaces.map((x) => x && x.id));
        v.spaces.push({ id, kind: "own", name, icon: "🔬", groups: [{ id: "g0", ids: [] }], research: true, view: "research" });
        return true;
      });
    } catch (e) {
      if (e.lost && id) starts.lost(name, id);
      desk.toast(e.message);
      return;
    }
    starts.answered(id);
    if (question) {
      try {
        await deskCall("research", { op: "set", space: id, question });
      } catch {
        // Just made: the page asks again as it opens.
        await new Promise((resolve) => setTimeout(resolve, GET_AGAIN_MS));
        await deskCall("research", { op: "set", space: id, question }).catch((e) => desk.toast(e.message));
      }
    }
    desk.go("#research/" + id);
  }

  async function makeResearch(id) {
    try {
      await setOnSpace(id, "research", true);
    } catch (e) {
      desk.toast(e.message);
      return;
    }
    if (location.hash === "#research/" + id) open(id);
    else desk.go("#research/" + id);
  }

  // ---------- an item's acts ----------

  // A change pressed from an item of the page, which each change draws
  // anew: kept by `key`, so every drawing of the item keeps `controls` off
  // while it is on its way instead of offering it a second time. `act()`
  // gives whether it was done (a refusal is told by the change itself);
  // `done()` runs once after it, with the newest drawing. Gives the press.
  function itemAct(key, controls, act, done = () => {}) {
    const off = (on) => controls.forEach((b) => (b.disabled = on));
    const view = { busy: () => off(true), done: (_, latest) => latest && done(), failed: () => off(false) };
    followAct(key, view);
    return () =>
      startAct(key, view, async () => {
        if (!(await act())) throw new Error("not done");
        return true;
      });
  }

  // ---------- the project page ----------

  function render() {
    if (!s.id) return;
    const space = spaceOf(s.id);
    if (!space) {
      body.replaceChildren(backLink(), el("p", { className: "rs-error", role: "alert" }, t("rs_no_space")));
      return;
    }
    const head = el("header", { className: "rs-head" },
      backLink(),
      el("h1", {}, (text(space.icon) || "🔬") + " " + nameOf(s.id)));
    if (!isResearch(space)) {
      body.replaceChildren(head, el("p", { className: "note" }, t("rs_not_research")),
        button(t("rs_make_research"), () => makeResearch(s.id), { className: "primary rs-make-research" }));
      return;
    }
    const p = s.project;
    if (!p) {
      body.replaceChildren(head, el("p", { className: "rs-error", role: "alert" }, s.error || t("rs_loading")));
      return;
    }
    head.append(toolBar(space, p));
    const leads = list(p.leads);
    const topic = chooseTopic(leads, s.topic[s.id]);
    s.topic[s.id] = topic;
    body.replaceChildren(
      head,
      s.shared ? el("p", { className: "rs-shared" }, t("rs_shared", { me: s.me || "?" })) : "",
      el("div", { className: "rs-page" },
        el("div", { className: "rs-main" },
          el("section", { className: "rs-part rs-about" },
            textPart("question", t("rs_question_h"), p.question, t("rs_question_none"), 1000),
            textPart("goal", t("rs_goal_h"), p.goal, t("rs_goal_none"), 4000)),
          watchesPart(),
          proposalsPart(topic),
          el("section", { className: "rs-part rs-work" }, topicsPart(leads, topic), findingsPart(topic)),
          numbersPart()),
        el("div", { className: "rs-side" },
          el("section", { className: "rs-part" }, textPart("method", t("rs_method_h"), p.method, t("rs_method_none"), 6000)),
          sourcesPart(),
          dataPart(),
          reportsPart())),
    );
  }

  function backLink() {
    return el("a", { className: "rs-back", href: "#research" }, t("rs_back"));
  }

  function toolBar(space, p) {
    const status = el("select", { className: "rs-status-pick", title: t("rs_status_label"), onchange: () => change("set", { status: status.value }) },
      ...STATUSES.map((x) => el("option", { value: x, selected: p.status === x }, t("rs_status_" + x))));
    const here = el("input", { type: "checkbox", className: "rs-open-here", checked: space.view === "research", onchange: async () => {
      try {
        await setOnSpace(s.id, "view", here.checked ? "research" : undefined);
      } catch (e) {
        desk.toast(e.message);
      }
    } });
    return el("div", { className: "rs-tools" },
      status,
      button(t("rs_suggest"), suggest, { className: "rs-suggest", disabled: s.suggesting }),
      button(t("rs_discuss"), () => desk.openDiscussion("space:" + s.id, ""), { className: "rs-discuss" }),
      button(t("rs_drawing"), () => desk.showDrawing(s.id), { className: "rs-drawing" }),
      button(t("rs_kit"), openKit, { className: "rs-kit" }),
      el("label", { className: "rs-here" }, here, " ", t("rs_open_here")));
  }

  // What an edit started from, as kept now that it was changed meanwhile.
  function changedNote(kept) {
    return el("p", { className: "rs-changed", role: "status" }, t("rs_changed_meanwhile"), " ",
      el("span", { className: "rs-changed-text" }, kept), " ", t("rs_save_again"));
  }

  // The question, the goal or the method: shown as text, edited in place.
  function textPart(key, heading, value, none, limit) {
    const part = el("div", { className: "rs-block rs-" + key });
    const shown = text(value);
    if (s.editing === key) {
      const area = el(key === "question" ? "input" : "textarea", { className: "rs-edit-" + key, value: s.draft, maxLength: limit,
        oninput: () => (s.draft = area.value) });
      if (key !== "question") area.rows = key === "method" ? 6 : 3;
      const save = async () => {
        const answer = await change("set", { [key]: area.value, [key + "_set"]: true, was: { [key]: s.draftWas } }, () => {
          s.draftWas = text(s.project && s.project[key]);
          s.changed = true;
        });
        if (answer) {
          s.editing = "";
          render();
        }
      };
      part.append(el("h2", {}, heading), area);
      if (s.changed) part.append(changedNote(shown));
      part.append(
        el("div", { className: "rs-buttons" }, button(t("rs_save"), save, { className: "primary" }), button(t("rs_cancel"), () => {
          s.editing = "";
          render();
        })));
      if (!s.focused) setTimeout(() => area.focus(), 0);
      s.focused = true;
      return part;
    }
    part.append(el("h2", {}, heading, " ", button(t("rs_edit"), () => {
      s.editing = key;
      s.draft = shown;
      s.draftWas = shown;
      s.changed = false;
      s.focused = false;
      render();
    }, { className: "rs-edit" })),
    shown.trim() ? el("p", { className: "rs-text" }, shown) : el("p", { className: "note" }, none));
    return part;
  }

  // ---------- topics ----------

  function leadText(lead) {
    return text(lead && lead.text).trim() || (lead && lead.id === MAIN_TOPIC ? t("rs_topic_main") : "?");
  }

  function topicsPart(leads, topic) {
    const counts = topicCounts(s.project.findings);
    const chips = leads.map((l) => {
      const b = button("", () => {
        s.topic[s.id] = l.id;
        s.form = null;
        render();
      }, { className: "rs-topic", dataset: { lead: l.id, status: text(l.status) } });
      b.append(el("span", { className: "rs-topic-text" }, leadText(l)), el("span", { className: "rs-topic-count" }, String(counts[l.id] || 0)));
      if (l.status === "answered") b.append(el("span", { className: "rs-topic-mark" }, "✓ " + t("rs_topic_answered")));
      if (l.status === "dropped") b.append(el("span", { className: "rs-topic-mark" }, t("rs_topic_dropped")));
      b.setAttribute("aria-pressed", String(l.id === topic));
      return el("li", {}, b);
    });
    const add = button(t("rs_topic_add"), async () => {
      const id = s.id;
      const words = await askWords(t("rs_topic_ask"), "");
      if (!words || !words.trim() || s.id !== id) return;
      const answer = await change("lead_add", { lead: { text: words.trim() } });
      const made = answer && list(answer.project.leads).find((l) => text(l.text).toLowerCase() === words.trim().toLowerCase());
      if (made) {
        s.topic[s.id] = made.id;
        render();
      }
    }, { className: "rs-topic-add" });
    const part = el("div", { className: "rs-block rs-topics" }, el("h2", {}, t("rs_topics_h")), el("ul", { className: "rs-topic-list" }, ...chips, el("li", {}, add)));
    const lead = leads.find((l) => l.id === topic);
    if (lead) {
      const open = lead.status !== "dropped";
      part.append(el("div", { className: "rs-topic-tools" },
        el("strong", { className: "rs-topic-shown" }, leadText(lead)),
        button(t("rs_topic_discuss"), () => discussLead(lead), { className: "rs-topic-discuss" }),
        button(t("rs_topic_rename"), async () => {
          const id = s.id;
          const words = await askWords(t("rs_topic_ask"), text(lead.text));
          // From the question as shown: a rename made meanwhile elsewhere is
          // refused, not laid over.
          if (words && words.trim() && s.id === id) await change("lead_set", { id: lead.id, lead: { text: words.trim() }, was: { text: text(lead.text) } });
        }, { className: "rs-topic-rename" }),
        button(open ? t("rs_topic_close") : t("rs_topic_reopen"),
          () => change("lead_set", { id: lead.id, lead: { status: open ? "dropped" : "open" } }), { className: "rs-topic-status" })));
    }
    return part;
  }

  // A topic's discussion: its own thread, made the first time under the
  // topic's own key, so that a make whose answer did not come (or whose
  // topic was not heard to take the thread), or one from another tab at
  // the same moment, is given the thread the program made for that topic.
  const leadThreadKey = (lead) => "topic:" + text(lead.id);

  async function discussLead(shown) {
    const key = "space:" + s.id;
    // The topic as the program keeps it: another tab, or a start whose
    // answer was lost, may have given it its thread since this page drew it.
    let lead = shown;
    try {
      const now = list((await call("get")).project.leads).find((l) => l && l.id === shown.id);
      if (now) lead = now;
    } catch {
      // As the page shows it.
    }
    let thread = text(lead.thread);
    if (thread) {
      try {
        const threads = list((await deskCall("threads", { id: key })).threads);
        if (!threads.some((x) => x.id === thread)) thread = "";
      } catch {
        thread = "";
      }
    }
    if (!thread) {
      try {
        const title = [...leadText(lead)].slice(0, 80).join("");
        const made = await deskCall("threads", { id: key, new: true, title, key: leadThreadKey(lead) });
        thread = made.thread.id;
        await call("lead_set", { id: lead.id, lead: { thread } });
        render();
      } catch (e) {
        desk.toast(e.message);
        return;
      }
    }
    desk.openDiscussion(key, thread);
  }

  // ---------- findings ----------

  function outcomeLabel(outcome) {
    return OUTCOMES.includes(outcome) ? t("rs_outcome_" + outcome) : text(outcome);
  }

  function when(at) {
    return agoText(Number(at) || 0, Date.now(), desk.locale());
  }

  function evidenceNode(entry) {
    const where = evidenceTarget(entry);
    if (where.kind === "link") return el("a", { href: where.href, target: "_blank", rel: "noopener noreferrer" }, entry);
    if (where.kind === "app") return button(entry, () => desk.openApp(where.app, where.page, where.hash), { className: "rs-instrument" });
    return document.createTextNode(entry);
  }

  function findingNode(f, byID) {
    const item = el("li", { className: "rs-finding", dataset: { id: text(f.id), outcome: text(f.outcome) } },
      el("div", { className: "rs-finding-top" },
        el("span", { className: "rs-outcome", dataset: { outcome: text(f.outcome) } }, outcomeLabel(f.outcome)),
        el("span", { className: "rs-finding-title" }, text(f.title))));
    if (text(f.tldr)) item.append(el("p", { className: "rs-tldr" }, f.tldr));
    const ev = list(f.evidence).filter((x) => typeof x === "string" && x);
    if (ev.length) item.append(el("ul", { className: "rs-evidence" }, ...ev.map((x) => el("li", {}, evidenceNode(x)))));
    const meta = [when(f.at)];
    if (f.by === "suggested") meta.push(t("rs_by_suggested"));
    if (text(f.who)) meta.push(t("rs_by_who", { who: f.who }));
    if (text(f.lead)) {
      const lead = list(s.project.leads).find((l) => l.id === f.lead);
      if (lead) meta.push(t("rs_answers", { topic: leadText(lead) }));
    }
    if (text(f.supersedes) && byID.get(f.supersedes)) meta.push(t("rs_replaces", { title: text(byID.get(f.supersedes).title) }));
    if (text(f.superseded_by) && byID.get(f.superseded_by)) meta.push(t("rs_replaced_by", { title: text(byID.get(f.superseded_by).title) }));
    if (text(f.detail)) item.append(el("details", { className: "rs-detail" }, el("summary", {}, t("rs_finding_detail")), el("div", { className: "rs-detail-text" }, f.detail)));
    const buttons = el("div", { className: "rs-buttons rs-finding-buttons" },
      button(t("rs_edit"), () => {
        s.form = { mode: "update", id: f.id, finding: f, was: findingWas(f) };
        render();
      }, { className: "rs-finding-edit" }));
    if (!text(f.superseded_by)) {
      buttons.append(button(t("rs_finding_replace"), () => {
        s.form = { mode: "replace", id: f.id, finding: { outcome: f.outcome, title: f.title, tldr: f.tldr, evidence: f.evidence } };
        render();
      }, { className: "rs-finding-replace" }));
    }
    const del = button(t("rs_delete"), () => deleteIt(), { className: "rs-finding-delete" });
    const deleteIt = itemAct("delete:" + s.id + "/" + text(f.id), [del], async () =>
      (await desk.ask(t("rs_finding_delete_ask", { title: text(f.title) }))) && change("delete", { id: f.id }));
    buttons.append(del);
    item.append(el("div", { className: "rs-finding-foot" }, el("span", { className: "rs-meta" }, meta.join(" · ")), buttons));
    return item;
  }

  function outcomePick(value) {
    return el("select", { className: "rs-form-outcome", title: t("rs_form_outcome") },
      ...OUTCOMES.map((o) => el("option", { value: o, selected: o === (value || "result") }, outcomeLabel(o))));
  }

  // The part of a finding an edit changes, as the page shows it.
  function findingWas(f) {
    return { outcome: text(f.outcome), title: text(f.title), tldr: text(f.tldr), evidence: list(f.evidence).filter((x) => typeof x === "string") };
  }

  // The finding form: a new finding, one that replaces another, or an edit.
  function findingForm(topic) {
    const f = (s.form && s.form.finding) || {};
    const outcome = outcomePick(f.outcome);
    const title = el("input", { className: "rs-form-title", placeholder: t("rs_form_title"), maxLength: 200, value: text(f.title) });
    const tldr = el("textarea", { className: "rs-form-tldr", rows: 2, placeholder: t("rs_form_tldr"), value: text(f.tldr) });
    const evidence = el("textarea", { className: "rs-form-evidence", rows: 2, placeholder: t("rs_form_evidence"),
      value: list(f.evidence).filter((x) => typeof x === "string").join("\n") });
    // One key for the form's keep, pressed again or not; the form drawn
    // anew while it is on its way follows it, and its end closes this form
    // alone (another may have been opened meanwhile).
    const at = s.form;
    if (!at.key) at.key = newKeepKey();
    const keepB = el("button", { type: "submit", className: "primary rs-form-keep" }, t("rs_keep"));
    let finding = null;
    const keep = itemAct("form:" + at.key, [keepB], () => {
      if (at.mode === "update") {
        return change("update", { id: at.id, finding, was: at.was }, () => {
          const now = list(s.project && s.project.findings).find((x) => x.id === at.id);
          if (now) at.was = findingWas(now);
          at.changed = now || null;
        });
      }
      return change("add", { key: at.key, finding: { ...finding, topic, ...(at.mode === "replace" ? { supersedes: at.id } : {}) } });
    }, () => {
      if (s.form !== at) return;
      s.form = null;
      render();
    });
    const form = el("form", { className: "rs-finding-form", oninput: () => {
      s.form.finding = { ...f, outcome: outcome.value, title: title.value, tldr: tldr.value, evidence: evidence.value.split("\n") };
    }, onchange: () => form.oninput(), onsubmit: (e) => {
      e.preventDefault();
      finding = findingFromForm({ outcome: outcome.value, title: title.value, tldr: tldr.value, evidence: evidence.value });
      if (!finding.title) {
        title.focus();
        return;
      }
      keep();
    } }, el("div", { className: "rs-form-row" }, outcome, title), tldr, evidence,
    s.form.changed ? changedNote([outcomeLabel(s.form.changed.outcome), text(s.form.changed.title), text(s.form.changed.tldr)].filter(Boolean).join(" · ")) : "",
    el("div", { className: "rs-buttons" }, keepB,
      button(t("rs_cancel"), () => {
        s.form = null;
        render();
      })));
    if (!s.form.focused) setTimeout(() => title.focus(), 0);
    s.form.focused = true;
    return form;
  }

  function findingsPart(topic) {
    const all = list(s.project.findings);
    const byID = new Map(all.map((f) => [f.id, f]));
    const current = topicFindings(all, topic);
    const replaced = replacedFindings(all, topic);
    const part = el("div", { className: "rs-block rs-findings" },
      el("h2", {}, t("rs_findings_h"), " ", button(t("rs_finding_add"), () => {
        s.form = { mode: "add", id: "", finding: {} };
        render();
      }, { className: "rs-finding-add" })));
    if (s.form && s.form.mode !== "update") part.append(findingForm(topic));
    const items = current.map((f) => (s.form && s.form.mode === "update" && s.form.id === f.id ? el("li", {}, findingForm(topic)) : findingNode(f, byID)));
    part.append(items.length ? el("ul", { className: "rs-finding-list" }, ...items) : el("p", { className: "note" }, t("rs_findings_none")));
    if (replaced.length) {
      part.append(el("details", { className: "rs-replaced" }, el("summary", {}, t("rs_replaced", { n: replaced.length })),
        el("ul", { className: "rs-finding-list" }, ...replaced.map((f) => findingNode(f, byID)))));
    }
    return part;
  }

  // ---------- suggestions ----------

  // A suggest whose answer did not come: asked again, it sends that one's
  // key, and the program gives what the AI answered it instead of asking
  // the AI a second time. Kept through a reload, which asks again by itself.
  const suggests = unansweredMakes("desk:research:suggest");

  async function suggest() {
    if (s.suggesting) return;
    const id = s.id;
    s.suggesting = true;
    s.proposals = [];
    render();
    const key = suggests.key([id]);
    try {
      const answer = await deskCall("research", { op: "suggest", space: id, key });
      suggests.answered(key);
      if (s.id === id) s.proposals = list(answer.proposals);
    } catch (e) {
      if (!e.lost) suggests.answered(key);
      desk.toast(e.message);
      if (s.id === id) s.proposals = null;
    } finally {
      s.suggesting = false;
    }
    if (s.id === id) render();
  }

  // A proposal's keep key, the same when Keep is pressed again.
  const keys = new WeakMap();

  function proposalsPart(topic) {
    if (!s.suggesting && s.proposals === null) return "";
    const part = el("section", { className: "rs-part rs-proposals" }, el("h2", {}, t("rs_proposals_h"), " ", button("×", () => {
      s.proposals = null;
      render();
    }, { className: "rs-proposals-close", title: t("rs_close") })));
    if (s.suggesting) {
      part.append(el("p", { className: "note" }, t("rs_suggesting")));
      return part;
    }
    if (!s.proposals.length) {
      part.append(el("p", { className: "note" }, t("rs_suggest_none")));
      return part;
    }
    part.append(el("ul", { className: "rs-finding-list" }, ...s.proposals.map((f) => {
      const item = el("li", { className: "rs-proposal" },
        el("div", { className: "rs-finding-top" },
          el("span", { className: "rs-outcome", dataset: { outcome: text(f.outcome) } }, outcomeLabel(f.outcome)),
          el("span", { className: "rs-finding-title" }, text(f.title))));
      if (text(f.tldr)) item.append(el("p", { className: "rs-tldr" }, f.tldr));
      const ev = list(f.evidence).filter((x) => typeof x === "string" && x);
      if (ev.length) item.append(el("ul", { className: "rs-evidence" }, ...ev.map((x) => el("li", {}, x))));
      // By the proposal itself: a keep ends after the list may have lost
      // others, or been shut.
      const drop = () => {
        if (!s.proposals || !s.proposals.includes(f)) return;
        s.proposals = s.proposals.filter((x) => x !== f);
        render();
      };
      if (!keys.has(f)) keys.set(f, newKeepKey());
      const keep = button(t("rs_keep"), () => keepIt(), { className: "primary rs-proposal-keep" });
      const dropB = button(t("rs_drop"), drop, { className: "rs-proposal-drop" });
      const keepIt = itemAct("proposal:" + keys.get(f), [keep, dropB], () => {
        const finding = { outcome: f.outcome, title: f.title, by: "suggested", topic };
        if (text(f.tldr)) finding.tldr = f.tldr;
        if (ev.length) finding.evidence = ev;
        return change("add", { finding, key: keys.get(f) });
      }, drop);
      item.append(el("div", { className: "rs-buttons" }, keep, dropB));
      return item;
    })));
    return part;
  }

  // ---------- tracked numbers ----------

  // The numbers alone are taken from a run's answer: what else changed is
  // for the page's next full drawing (an edit's start stays what it showed).
  function takeNumbers(p) {
    if (s.project && p) s.project = { ...s.project, numbers: list(p.numbers) };
  }

  async function runNumber(id) {
    if (s.running.has(id)) return;
    const space = s.id;
    s.running.set(id, Date.now());
    renderNumbers();
    let lost = false;
    try {
      const answer = await deskCall("research", { op: "number_run", space, id });
      if (s.id === space && answer.project) takeNumbers(answer.project);
    } catch (e) {
      lost = Boolean(e.lost);
      desk.toast(e.message);
    } finally {
      s.running.delete(id);
    }
    if (s.id !== space) return;
    renderNumbers();
    // The run may go on (or have ended) in the program: it is looked at
    // until a look gets through.
    if (lost) {
      s.lookAgain = true;
      lookAtRuns();
    }
  }

  // Runs the program tells of that this page did not start (before a
  // reload, in another tab, or pressed here with the answer lost): shown
  // as running and looked at until each ends with its result.
  function noteRuns(running) {
    const space = s.id;
    const told = running && typeof running === "object" ? running : {};
    for (const [id, at] of Object.entries(told)) {
      if (s.running.has(id)) continue;
      s.running.set(id, Number(at) || Date.now());
      s.followed.set(id, space);
    }
    if (s.followed.size && !s.runLook) s.runLook = setTimeout(lookAtRuns, RUN_LOOK_MS);
  }

  async function lookAtRuns() {
    clearTimeout(s.runLook);
    s.runLook = 0;
    const space = s.id;
    for (const [id, of] of s.followed) {
      if (of === space) continue;
      s.followed.delete(id);
      s.running.delete(id);
    }
    if (!space) return;
    let answer = null;
    try {
      ({ answer } = await postJSON("/api/apps/research", { op: "get", space }));
    } catch {
      // Not known now (the connection dropped): looked at again.
    }
    if (s.id !== space) return;
    if (answer && answer.ok === true && answer.project) {
      const running = answer.running && typeof answer.running === "object" ? answer.running : {};
      for (const id of [...s.followed.keys()]) {
        if (id in running) continue;
        s.followed.delete(id);
        s.running.delete(id);
      }
      s.lookAgain = false;
      takeNumbers(answer.project);
      noteRuns(running);
      renderNumbers();
    }
    if ((s.followed.size || s.lookAgain) && !s.runLook) s.runLook = setTimeout(lookAtRuns, RUN_LOOK_MS);
  }

  // Only the numbers are drawn again for a run, in place: a form being
  // filled in elsewhere keeps its place and focus, and a press on another
  // number's button stays on it.
  function renderNumbers() {
    const old = body.querySelector(".rs-numbers");
    if (old && s.project) morphChildren(old, [...numbersPart().childNodes]);
  }

  // Numbers with their own refresh run while the view shows and the
  // window is visible.
  const lastStart = new Map();
  function refreshTick() {
    if (section.hidden || !s.id || !s.project || document.visibilityState !== "visible") return;
    for (const n of list(s.project.numbers)) {
      const minutes = refreshChoice(stored(refreshKey(s.id, n.id)));
      if (!minutes || s.running.has(n.id)) continue;
      if (!refreshDue(n, minutes, Date.now(), lastStart.get(s.id + "/" + n.id))) continue;
      lastStart.set(s.id + "/" + n.id, Date.now());
      runNumber(n.id);
    }
  }

  function numberNode(n) {
    const shown = numberShown(n);
    const running = s.running.has(n.id);
    const choice = refreshChoice(stored(refreshKey(s.id, n.id)));
    const auto = el("select", { className: "rs-number-auto", onchange: (e) => {
      const picked = e.currentTarget.value;
      store(refreshKey(s.id, n.id), picked === "0" ? "" : picked);
      refreshTick();
    } }, el("option", { value: "0", selected: !choice }, t("rs_auto_off")),
    ...REFRESH_MINUTES.map((m) => el("option", { value: String(m), selected: choice === m }, t("rs_auto_every", { n: m }))));
    const age = shown.kind === "none" ? t("rs_never_run") : t(shown.ok ? "rs_ran" : "rs_ran_bad", { ago: when(n.last.at) });
    const del = button(t("rs_delete"), () => deleteIt(), { className: "rs-number-delete" });
    const deleteIt = itemAct("number_delete:" + s.id + "/" + text(n.id), [del], async () => {
      if (!(await desk.ask(t("rs_number_delete_ask", { title: text(n.title) })))) return false;
      store(refreshKey(s.id, n.id), "");
      return change("number_delete", { id: n.id });
    });
    const out = shown.kind === "md" ? markdownNode(shown.text) : shown.kind === "text" ? el("pre", { className: "rs-number-text" }, shown.text) : "";
    return el("li", { className: "rs-number", dataset: { id: text(n.id), key: "n:" + text(n.id), shown: shown.kind, ok: String(Boolean(shown.ok)) } },
      el("div", { className: "rs-number-top" },
        el("strong", { className: "rs-number-title" }, text(n.title)),
        el("span", { className: "rs-number-age" }, running ? t("rs_running") : age),
        button(t("rs_refresh"), () => runNumber(n.id), { className: "rs-number-run", disabled: running }),
        el("label", { className: "rs-number-auto-label" }, t("rs_auto"), " ", auto),
        del),
      el("div", { className: "rs-number-out", dataset: { kind: shown.kind } }, out),
      el("div", { className: "rs-number-cmd" }, el("code", {}, text(n.command)), " ", text(n.on) ? t("rs_on", { host: n.on }) : t("rs_here")));
  }

  function numbersPart() {
    const numbers = list(s.project.numbers);
    return el("section", { className: "rs-part rs-numbers" }, el("h2", {}, t("rs_numbers_h")),
      numbers.length ? el("ul", { className: "rs-number-list" }, ...numbers.map(numberNode)) : el("p", { className: "note" }, t("rs_numbers_none")));
  }

  // ---------- deployments ----------

  // The deployments the project's apps run as; `refresh` looks at each
  // again, which takes up to a minute and a half.
  async function loadSources(refresh) {
    const space = s.id;
    if (s.sourcesBusy && s.sourcesFor === space) return;
    if (s.sourcesFor !== space) s.sources = null;
    s.sourcesFor = space;
    s.sourcesBusy = true;
    renderSources();
    try {
      const answer = await deskCall("research", { op: "sources", space, refresh });
      if (s.sourcesFor === space) s.sources = list(answer.sources);
    } catch (e) {
      if (s.sourcesFor === space) desk.toast(e.message);
    } finally {
      if (s.sourcesFor === space) s.sourcesBusy = false;
    }
    if (s.id === space) renderSources();
  }

  function renderSources() {
    const old = body.querySelector(".rs-sources");
    if (old && s.project) old.replaceWith(sourcesPart());
  }

  function sourceState(d) {
    if (!Number(d.checked)) return t("rs_source_unchecked");
    const ago = when(d.checked);
    if (!d.reached) return t("rs_source_unreached", { ago, error: text(d.error) || "?" });
    if (d.running === true) return t("rs_source_running", { ago });
    if (d.running === false) return t("rs_source_stopped", { ago });
    return t("rs_source_reached", { ago });
  }

  function sourceNode(d) {
    const services = list(d.services).filter((x) => x && typeof x === "object");
    return el("li", { className: "rs-source", dataset: { id: text(d.id), reached: String(d.reached === true) } },
      el("div", { className: "rs-source-top" },
        button(text(d.app), () => desk.openApp(text(d.app), "", ""), { className: "rs-instrument rs-source-app" }),
        " ",
        el("span", { className: "rs-source-where" }, text(d.where))),
      el("div", { className: "rs-source-state rs-meta" }, sourceState(d)),
      services.length
        ? el("ul", { className: "rs-source-services" }, ...services.map((x) =>
          el("li", {}, [text(x.name), text(x.health)].filter(Boolean).join(": "))))
        : "");
  }

  function sourcesPart() {
    const busy = s.sourcesBusy && s.sourcesFor === s.id;
    const shown = s.sourcesFor === s.id ? s.sources : null;
    const part = el("section", { className: "rs-part rs-sources" }, el("h2", {}, t("rs_sources_h"), " ",
      button(busy ? t("rs_running") : t("rs_refresh"), () => loadSources(true), { className: "rs-sources-refresh", disabled: busy })));
    if (shown === null) part.append(el("p", { className: "note" }, t("rs_loading")));
    else if (!shown.length) part.append(el("p", { className: "note" }, t("rs_sources_none")));
    else part.append(el("ul", { className: "rs-source-list" }, ...shown.map(sourceNode)));
    return part;
  }

  // ---------- datasets ----------

  const DATA_FIELDS = [["name", 120], ["where", 400], ["covers", 400], ["refresh", 1000], ["note", 1000]];
  const dataWas = (d) => Object.fromEntries(DATA_FIELDS.map(([k]) => [k, text(d[k])]));

  function dataForm() {
    const d = s.dataForm.data || {};
    const inputs = Object.fromEntries(DATA_FIELDS.map(([k, max]) => [k, el("input", { className: "rs-data-" + k, placeholder: t("rs_data_" + k), maxLength: max, value: text(d[k]) })]));
    return el("form", { className: "rs-data-form", oninput: () => {
      s.dataForm.data = { ...d, ...Object.fromEntries(DATA_FIELDS.map(([k]) => [k, inputs[k].value])) };
    }, onsubmit: async (e) => {
      e.preventDefault();
      const data = { id: s.dataForm.id || "" };
      for (const [k] of DATA_FIELDS) data[k] = inputs[k].value.trim();
      if (!data.name) {
        inputs.name.focus();
        return;
      }
      const form = s.dataForm;
      // A new one starts from the dataset of its name the page listed when
      // the form opened, or from none: one the AI records under that name
      // meanwhile is not laid over.
      const same = (x) => (form.id ? x.id === form.id : text(x.name).toLowerCase() === data.name.toLowerCase());
      const listed = list(form.listed).find(same);
      const was = form.was || (listed ? dataWas(listed) : {});
      if (await change("data_set", { data, was }, () => {
        const now = list(s.project && s.project.data).find(same);
        if (now) form.was = dataWas(now);
        form.changed = now || null;
      })) {
        s.dataForm = null;
        render();
      }
    } }, ...Object.values(inputs),
    s.dataForm.changed ? changedNote(DATA_FIELDS.map(([k]) => text(s.dataForm.changed[k])).filter(Boolean).join(" · ")) : "",
    el("div", { className: "rs-buttons" },
      el("button", { type: "submit", className: "primary" }, t("rs_save")),
      button(t("rs_cancel"), () => {
        s.dataForm = null;
        render();
      })));
  }

  function dataNode(d) {
    const bits = [];
    for (const k of ["where", "covers", "refresh", "note"]) if (text(d[k])) bits.push(el("div", { className: "rs-data-field" }, el("span", { className: "rs-data-key" }, t("rs_data_" + k) + ": "), d[k]));
    let asOf = "";
    if (Number(d.at)) {
      try {
        asOf = new Date(Number(d.at)).toLocaleString(desk.locale(), { dateStyle: "medium", timeStyle: "short" });
      } catch {
        asOf = new Date(Number(d.at)).toISOString();
      }
    }
    const del = button(t("rs_delete"), () => deleteIt());
    const deleteIt = itemAct("data_delete:" + s.id + "/" + text(d.id), [del], async () =>
      (await desk.ask(t("rs_data_delete_ask", { name: text(d.name) }))) && change("data_delete", { id: d.id }));
    return el("li", { className: "rs-data", dataset: { id: text(d.id) } },
      el("div", { className: "rs-data-top" }, el("strong", {}, text(d.name)), asOf ? el("span", { className: "rs-meta" }, t("rs_data_as_of", { when: asOf })) : "",
        button(t("rs_edit"), () => {
          s.dataForm = { id: d.id, data: d, was: dataWas(d) };
          render();
        }),
        del),
      ...bits);
  }

  function dataPart() {
    const data = list(s.project.data);
    const part = el("section", { className: "rs-part rs-datasets" }, el("h2", {}, t("rs_data_h"), " ", button(t("rs_data_add"), () => {
      s.dataForm = { id: "", data: {}, listed: data };
      render();
    }, { className: "rs-data-add" })));
    if (s.dataForm && !s.dataForm.id) part.append(dataForm());
    const items = data.map((d) => (s.dataForm && s.dataForm.id && s.dataForm.id === d.id ? el("li", {}, dataForm()) : dataNode(d)));
    part.append(items.length ? el("ul", { className: "rs-data-list" }, ...items) : el("p", { className: "note" }, t("rs_data_none")));
    return part;
  }

  // ---------- reports ----------

  // A report's identity, as the Documents list gives it.
  const reportItem = (r) => ({ src: text(r.src), app: text(r.app), thread: text(r.thread), path: text(r.path) });

  function reportsPart() {
    const reports = list(s.project.reports);
    return el("section", { className: "rs-part rs-reports" }, el("h2", {}, t("rs_reports_h")),
      reports.length
        ? el("ul", { className: "rs-report-list" }, ...reports.map((r) => el("li", { className: "rs-report" },
          // The report itself, in the Documents view of this space.
          button(text(r.title) || text(r.path), () => desk.openDocument(s.id, reportItem(r)), { className: "rs-report-title" }),
          el("span", { className: "rs-meta" }, [text(r.app), text(r.path), when(r.at)].filter(Boolean).join(" · ")),
          button(t("rs_unpin"), () => change("unpin", { report: { ...reportItem(r), title: text(r.title) } }),
            { className: "rs-unpin" }))))
        : el("p", { className: "note" }, t("rs_reports_none")));
  }

  // ---------- watches ----------

  async function pollWatches() {
    clearTimeout(s.watchTimer);
    if (section.hidden || !s.id) return;
    const id = s.id;
    let all = null;
    try {
      all = list((await deskCall("watches", {})).watches);
      watchesSeen(all);
    } catch {
      // Not known (the connection dropped): the project's watches stay as
      // the last look left them, and the next look comes at its pace.
    }
    if (s.id !== id) return;
    const mine = all ? spaceWatches(all, id) : s.watchesOf === id ? s.watches : [];
    s.watchesOf = id;
    const before = JSON.stringify(s.watches);
    s.watches = mine;
    if (JSON.stringify(mine) !== before && s.project) renderWatches();
    s.watchTimer = setTimeout(pollWatches, watchPollMs(mine));
  }

  // A watch that starts or ends draws its part alone, in place.
  function renderWatches() {
    const old = body.querySelector(".rs-watches");
    const now = watchesPart();
    if (old && now) morphChildren(old, [...now.childNodes]);
    else if (old) old.remove();
    else if (now) body.querySelector(".rs-about")?.after(now);
  }

  function watchesPart() {
    if (!s.watches.length) return "";
    return el("section", { className: "rs-part rs-watches" }, el("h2", {}, t("rs_watches_h")),
      el("ul", {}, ...s.watches.map((w) => el("li", { className: "rs-watch", dataset: { key: "w:" + text(w.id) } }, watchLine(w, t, when(w.started)).text, " ",
        button(t("rs_watch_open"), () => desk.openDiscussion("space:" + s.id, text(w.thread)), { className: "rs-watch-open" })))));
  }

  // ---------- the kit ----------

  const kit = {
    dialog: el("dialog", { className: "ask rs-kit-dialog" }),
    dir: el("input", { className: "rs-kit-dir", autocomplete: "off", spellcheck: false }),
    findings: el("input", { type: "checkbox", className: "rs-kit-findings", checked: true }),
    state: el("p", { className: "rs-kit-state", role: "status", hidden: true }),
    make: el("button", { type: "submit", className: "primary rs-kit-make" }),
    close: el("button", { type: "button", className: "rs-kit-close" }),
    title: el("h2", {}),
    about: el("p", { className: "note" }),
    findingsLabel: el("span", {}),
  };
  kit.dialog.append(el("form", { method: "dialog", onsubmit: (e) => {
    e.preventDefault();
    makeKit();
  } }, kit.title, kit.about, kit.dir, el("label", { className: "rs-kit-row" }, kit.findings, " ", kit.findingsLabel), kit.state,
  el("menu", {}, kit.close, kit.make)));
  kit.close.onclick = () => kit.dialog.close();
  document.body.append(kit.dialog);

  function openKit() {
    kit.title.textContent = t("rs_kit");
    kit.about.textContent = t("rs_kit_about");
    kit.dir.placeholder = t("rs_kit_dir");
    kit.findingsLabel.textContent = t("rs_kit_findings");
    kit.make.textContent = t("rs_kit_make");
    kit.close.textContent = t("rs_close");
    kit.make.disabled = false;
    kit.state.hidden = true;
    kit.state.removeAttribute("data-kind");
    kit.space = s.id;
    kit.dialog.showModal();
    kit.dir.focus();
  }

  // A kit whose answer did not come: made again into the same folder, it
  // sends that one's key, and the program tells where that kit went.
  const kits = unansweredMakes("desk:research:kit");

  async function makeKit() {
    const dir = kit.dir.value.trim();
    if (!dir) {
      kit.dir.focus();
      return;
    }
    kit.make.disabled = true;
    kit.state.hidden = false;
    kit.state.dataset.kind = "working";
    kit.state.textContent = t("rs_kit_working");
    const findings = kit.findings.checked;
    const key = kits.key([kit.space, dir, findings]);
    try {
      const answer = await deskCall("research", { op: "kit", space: kit.space, dir, findings, key });
      kits.answered(key);
      kit.state.dataset.kind = "done";
      kit.state.textContent = t("rs_kit_done", { dir: text(answer.dir) });
    } catch (e) {
      if (!e.lost) kits.answered(key);
      kit.state.dataset.kind = "error";
      kit.state.textContent = e.message;
      kit.make.disabled = false;
    }
  }

  // ---------- to the rest of the desk ----------

  // The research spaces' ids, read afresh when the copy is older than a
  // few seconds.
  async function projects() {
    if (!s.value || Date.now() - s.loadedAt > 3000) {
      try {
        await loadSpaces();
      } catch {
        // The last copy, or none.
      }
    }
    return new Set(researchSpaces(spaces()).map((x) => x.id));
  }

  return {
    open: (id) => open(id).catch((e) => desk.toast(e.message)),
    hidden: () => {
      clearTimeout(s.watchTimer);
      clearTimeout(s.runLook);
      s.runLook = 0;
    },
    projects,
    nameOf,
    // A project changed elsewhere (a card kept in a discussion): the page
    // on screen shows it.
    changed: (id) => {
      if (s.id === id && !section.hidden) open(id);
    },
  };
}
