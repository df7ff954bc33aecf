/*
 * Serves the research requests of a space: it parses the JSON body into an Ask, picks a branch by
 * its op and answers with JSON. Ops that edit the project share one path: under researchLock() the
 * project is read, changed in memory, put through researchTopics, written back and returned in
 * full. A handler that refuses leaves the disk untouched, because the changed copy is dropped
 * before the write. Summaries, sources, kits, suggestions and number runs are answered before that
 * lock is taken. Remembered request keys and the "was" values let a page repeat an edit after a
 * lost answer without storing it twice or overwriting someone else's change.
 */
#include "hub/talk/research_route.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/kept_makes.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/router.h"
#include "hub/spaces/space_store.h"
#include "hub/talk/research.h"
#include "hub/talk/research_work.h"

namespace tessary::talk {
namespace {

using base::json;
using base::ordered_json;

// Checked in this file only for the follow-up questions that come with "add".
constexpr size_t kMostLeads = 200;
constexpr size_t kKeyBytes = 100;
// Counted over all spaces together, so a busy space can push out the keys of a quiet one.
constexpr size_t kKeysKept = 500;

// The keys of the latest findings kept with "add", by space: a keep whose
// answer was lost, pressed again (or the same card kept from another page),
// keeps nothing more. The research lock guards it.
struct AddKeys {
  // Holds the same strings as `seen`, oldest first, so that the set can be trimmed in the order
  // the keys arrived. Both must change together.
  std::deque<std::string> order;
  std::set<std::string> seen;
  // The newline keeps the two parts apart: space "ab" with key "c" and space "a" with key "bc"
  // would otherwise give the same string.
  static std::string of(const std::string& space, const std::string& key) { return space + '\n' + key; }
  bool has(const std::string& space, const std::string& key) const { return seen.count(of(space, key)) > 0; }
  // Once the finding is stored.
  void add(const std::string& space, const std::string& key) {
    // A repeated key returns here. Queuing it a second time would let the trimming below erase it
    // from `seen` while a later copy still sat in `order`.
    if (!seen.insert(of(space, key)).second) return;
    order.push_back(of(space, key));
    if (order.size() > kKeysKept) {
      seen.erase(order.front());
      order.pop_front();
    }
  }
};

AddKeys& addKeys() {
  static AddKeys keys;
  return keys;
}

// The answers of the latest suggests by the key the page sent with the
// space: one sent again after its answer was lost (or while the first still
// runs) is given the first one's proposals, and the AI is asked once. A
// suggest that failed is asked anew.
base::KeptAnswers<ordered_json>& suggestAnswers() {
  static base::KeptAnswers<ordered_json> answers;
  return answers;
}

// The same for kits: one made again after its answer was lost is told where
// the first one went, not refused for the folder that one filled.
base::KeptAnswers<ordered_json>& kitAnswers() {
  static base::KeptAnswers<ordered_json> answers;
  return answers;
}

// Tells the kept-answer stores which answers count as successes. An answer without "ok" counts as
// failed.
const auto answeredOK = [](const ordered_json& o) { return o.value("ok", false); };

// A failure is returned as an answer with "ok" false rather than as an error, since that field is
// what answeredOK judges.
ordered_json suggestAnswer(apphost::Desk& desk, const std::string& space) {
  auto got = suggestFindings(desk, space);
  if (!got) return ordered_json{{"ok", false}, {"error", got.error().message()}};
  ordered_json list = ordered_json::array();
  for (const auto& f : *got) list.push_back(findingJSON(f));
  return ordered_json{{"ok", true}, {"proposals", std::move(list)}};
}

// The request as the route reads it; a value of the wrong type is a bad
// request.
struct Ask {
  // The texts default to empty, so a handler cannot tell an absent text from an empty one. The
  // ...Set flags exist for that: with goal_set true and an empty goal, the goal is cleared.
  std::string op, space, id, question, goal, status, method, thread, dir, key;
  std::vector<std::string> spaces, next;
  bool questionSet = false, goalSet = false, methodSet = false, refresh = false, findings = false;
  std::optional<ResearchFinding> finding;
  std::optional<ResearchReport> report;
  std::optional<ResearchData> data;
  std::optional<ResearchNumber> number;
  std::optional<ResearchLead> lead;
  // What an edit started from, as the page showed it: "set" (question,
  // goal, method), "update" (the finding), "data_set" (the dataset; {}
  // for a new one the page listed none of), "lead_set" (the topic's text).
  std::optional<json> was;
};

// Reads every known key before it reports, and fails with the first problem found. Null counts as
// absent throughout, and unknown keys are ignored.
base::Result<Ask> readAsk(const json& body) {
  Ask a;
  std::string bad;
  auto member = [&](std::string_view key) -> const json* {
    const json* v = builder::bodyKey(body, key);
    return v && !v->is_null() ? v : nullptr;
  };
  // Keeps only the first complaint, so the error names the earliest bad key in reading order.
  auto wrong = [&](std::string_view key) {
    if (bad.empty()) bad = base::format("%q: a value of the wrong type", std::string(key));
  };
  auto text = [&](std::string_view key, std::string& out) {
    if (const json* v = member(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else wrong(key);
    }
  };
  auto flag = [&](std::string_view key, bool& out) {
    if (const json* v = member(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else wrong(key);
    }
  };
  // A null element becomes an empty string instead of an error. In "next" such an entry is later
  // skipped by addFinding.
  auto texts = [&](std::string_view key, std::vector<std::string>& out) {
    if (const json* v = member(key)) {
      if (!v->is_array()) return wrong(key);
      for (const json& e : *v) {
        if (e.is_string()) out.push_back(e.get<std::string>());
        else if (e.is_null()) out.emplace_back();
        else return wrong(key);
      }
    }
  };
  // `from` is one of the record readers of research.h. The optional stays unset when the key is
  // absent, which is how the handlers notice a missing record.
  auto record = [&](std::string_view key, auto& out, auto from) {
    if (const json* v = member(key)) {
      auto got = from(*v);
      if (got) out = std::move(*got);
      else if (bad.empty()) bad = base::format("%q: %s", std::string(key), got.error().message());
    }
  };
  text("op", a.op);
  text("space", a.space);
  texts("spaces", a.spaces);
  text("id", a.id);
  text("question", a.question);
  flag("question_set", a.questionSet);
  text("goal", a.goal);
  flag("goal_set", a.goalSet);
  text("status", a.status);
  text("method", a.method);
  flag("method_set", a.methodSet);
  record("finding", a.finding, findingFrom);
  texts("next", a.next);
  text("thread", a.thread);
  text("key", a.key);
  record("report", a.report, reportFrom);
  flag("refresh", a.refresh);
  text("dir", a.dir);
  flag("findings", a.findings);
  record("data", a.data, dataFrom);
  record("number", a.number, numberFrom);
  record("lead", a.lead, leadFrom);
  if (const json* v = member("was")) {
    if (v->is_object()) a.was = *v;
    else wrong("was");
  }
  if (!bad.empty()) return base::fail(base::Error::badRequest(bad));
  return a;
}

base::Response researchAnswer(const ordered_json& o) {
  base::Response w;
  base::writeJSONTo(w, 200, o);
  return w;
}

// The common answer of "get" and of the edits. It sorts a copy, newest finding first, so the
// stored order is not disturbed. It runs with the research lock held, which is fine for
// numbersRunning because that takes only its own lock.
base::Response usual(const std::string& space, const Research& r) {
  Research shown = r;
  std::stable_sort(shown.findings.begin(), shown.findings.end(),
                   [](const ResearchFinding& a, const ResearchFinding& b) { return a.at > b.at; });
  ordered_json o;
  o["ok"] = true;
  o["project"] = researchJSON(shown);
  o["me"] = researchWho(space);
  o["shared"] = !researchDir(space).empty();
  // The runs under way, for a page that did not start them (or lost their
  // answer) to follow.
  if (auto running = numbersRunning(space); !running.empty()) {
    ordered_json by = ordered_json::object();
    for (const auto& [id, at] : running) by[id] = at;
    o["running"] = std::move(by);
  }
  return researchAnswer(o);
}

// A refusal goes out with HTTP status 200 and a message. Status 400 is used for bodies that cannot
// be read as a request.
base::Response refused(const std::string& message) { return builder::errorAnswer(200, message); }

// An edit that started from what has been changed since (by another page
// or the AI's research tools) is refused, so that change is not lost
// unseen; the page shows what is kept now, and a second save is the
// person's.
constexpr std::string_view kChangedMeanwhile = " was changed meanwhile, on another page or by the AI: look again";

std::string changedMeanwhile(std::string_view what) { return std::string(what) + std::string(kChangedMeanwhile); }

// The text `was` gives for `key`, when it gives one.
std::optional<std::string> wasText(const Ask& a, const char* key) {
  if (!a.was) return std::nullopt;
  auto it = a.was->find(key);
  if (it == a.was->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Also true when the page sent no `was` text for the key: without a starting value there is
// nothing to compare, and the edit goes through.
bool sameAsWas(const Ask& a, const char* key, const std::string& now) {
  auto was = wasText(a, key);
  return !was || *was == now;
}

// Spaces that cannot be read are left out rather than failing the whole answer. It takes no lock,
// as plain reads need none.
base::Response summary(const Ask& a) {
  // A map's keys come out in byte order.
  std::map<std::string, ordered_json> byID;
  for (const auto& id : a.spaces) {
    if (!spaces::readSpace(id)) continue;
    Research r = readResearch(id);
    int64_t findings = 0, decisions = 0;
    for (const auto& f : r.findings) {
      // A superseded finding is counted in neither total, so replacing a finding leaves the count
      // as it was.
      if (!f.superseded_by.empty()) continue;
      (f.outcome == "decision" ? decisions : findings)++;
    }
    byID[id] = ordered_json{
        {"question", r.question}, {"status", r.status}, {"findings", findings}, {"decisions", decisions}};
  }
  ordered_json projects = ordered_json::object();
  for (auto& [id, p] : byID) projects[id] = std::move(p);
  return researchAnswer(ordered_json{{"ok", true}, {"projects", std::move(projects)}});
}

bool hasFinding(const Research& r, const std::string& id) {
  return std::any_of(r.findings.begin(), r.findings.end(), [&](const ResearchFinding& f) { return f.id == id; });
}

// Stores a new finding and ties it to the rest of the project: the finding it replaces, the lead
// it answers, its topic and its follow-up questions. It only changes `r`; the caller writes it and
// then remembers the key.
base::Status addFinding(Research& r, const std::string& space, const Ask& a) {
  if (!a.finding) return base::fail("no finding");
  ResearchFinding f = TRY(cleanFinding(*a.finding));
  // Kept already (even if deleted since): the answer is the project.
  if (!a.key.empty() && addKeys().has(space, a.key)) return {};
  // The new time is made later than that of every stored finding, even if the clock went back.
  // With findings at 4995 and 5000 and a clock at 4990, `at` goes to 4996 and then 5001, giving
  // the id "f5001".
  int64_t at = base::nowMs();
  for (const auto& e : r.findings)
    if (e.at >= at) at = e.at + 1;
  f.at = at;
  f.superseded_by.clear();
  const std::string base = "f" + std::to_string(at);
  f.id = base;
  if (!researchDir(space).empty()) {
    // In a shared folder two people can add findings in the same millisecond on separate copies,
    // where the time alone would give both the same id. The random part makes that unlikely.
    f.id = base + "-" + base::randHex(2);
    f.who = researchWho(space);
  }
  // A taken id is replaced by the base with a counter, such as "f5001-2", counted up until one is
  // free.
  for (int n = 2; hasFinding(r, f.id); ++n) f.id = base + "-" + std::to_string(n);
  // Only "suggested" is accepted from the request; whatever else was sent becomes "you".
  if (f.by != "suggested") f.by = "you";
  // The link is kept on both sides, the older finding naming its successor. An id that matches
  // nothing is cleared so that the new finding does not point to a missing one.
  if (!f.supersedes.empty()) {
    bool found = false;
    for (auto& e : r.findings) {
      if (e.id != f.supersedes) continue;
      e.superseded_by = f.id;
      found = true;
    }
    if (!found) f.supersedes.clear();
  }
  // Answering a lead closes it and records the finding's id on it; deleteFinding undoes both.
  if (!f.lead.empty()) {
    bool found = false;
    for (auto& l : r.leads) {
      if (l.id != f.lead) continue;
      l.status = "answered";
      l.answer = f.id;
      found = true;
    }
    if (!found) f.lead.clear();
  }
  // An answered lead is itself the topic and wins over a topic sent along. topicOf may add the
  // main topic to `r`.
  f.topic = !f.lead.empty() ? f.lead : topicOf(r, f.topic, a.thread);
  // Copied before the move below, since the follow-up leads still need it.
  const std::string id = f.id;
  r.findings.push_back(std::move(f));
  for (const auto& q : a.next) {
    std::string text = base::clipText(q, 400);
    // The limit is tested again for each question, so a list that reaches it is cut short while
    // the finding itself is still kept.
    if (text.empty() || r.leads.size() >= kMostLeads) continue;
    ResearchLead l;
    l.text = std::move(text);
    l.from = id;
    (void)researchExtra(r, "lead_add", "", nullptr, nullptr, &l);
  }
  return {};
}

// Replaces outcome, title, tldr and evidence, and leaves the id, time and links alone. All
// staleness checks come before the first change.
base::Status updateFinding(Research& r, const Ask& a) {
  if (!a.finding) return base::fail("no finding");
  ResearchFinding c = TRY(cleanFinding(*a.finding));
  std::optional<ResearchFinding> was;
  // If the page started from title A and the store now holds B, sending C is refused, while
  // sending B passes as the page's own repeated edit. If the store still holds A, C is accepted.
  if (a.was) was = TRY(findingFrom(*a.was));
  bool found = false;
  for (auto& f : r.findings) {
    if (f.id != a.id) continue;
    // Holding this very edit already (sent again after a lost answer) is no
    // change meanwhile.
    const bool mine =
        c.outcome == f.outcome && c.title == f.title && c.tldr == f.tldr && c.evidence == f.evidence;
    if (was && !mine &&
        (was->outcome != f.outcome || was->title != f.title || was->tldr != f.tldr ||
         was->evidence != f.evidence)) {
      return base::fail(changedMeanwhile("this finding"));
    }
  }
  for (auto& f : r.findings) {
    if (f.id != a.id) continue;
    found = true;
    f.outcome = c.outcome;
    f.title = c.title;
    f.tldr = c.tldr;
    f.evidence = c.evidence;
    // Detail and topic change only when sent non-empty, so leaving them out keeps the old values.
    if (!c.detail.empty()) f.detail = c.detail;
    // topicOf gives back the topic a finding would really go to. If that differs from the one
    // asked for, the request is ignored and the finding stays where it was.
    if (!c.topic.empty() && topicOf(r, c.topic, "") == c.topic) f.topic = c.topic;
  }
  if (!found) return base::fail("no such finding");
  return {};
}

// Removes the finding and every link to it in leads and other findings.
base::Status deleteFinding(Research& r, const std::string& id) {
  auto before = r.findings.size();
  std::erase_if(r.findings, [&](const ResearchFinding& f) { return f.id == id; });
  if (r.findings.size() == before) return base::fail("no such finding");
  // A lead this finding answered has lost its answer, so it is open again.
  for (auto& l : r.leads) {
    if (l.answer != id) continue;
    l.answer.clear();
    l.status = "open";
  }
  for (auto& f : r.findings) {
    // The finding that was replaced becomes current again and is counted by summary once more.
    if (f.superseded_by == id) f.superseded_by.clear();
    if (f.supersedes == id) f.supersedes.clear();
  }
  return {};
}

// These four fields together identify a document. Title, topic and time are left out, so a pin
// with a new title still matches the old one.
bool sameDoc(const ResearchReport& a, const ResearchReport& b) {
  return a.src == b.src && a.app == b.app && a.thread == b.thread && a.path == b.path;
}

// Puts a report at the front of the list, after checking that its document can be found.
base::Status pin(apphost::Desk& desk, Research& r, const Ask& a) {
  if (!a.report) return base::fail("no report");
  ResearchReport p = *a.report;
  p.title = base::clipText(p.title, 200);
  p.topic = topicOf(r, p.topic, a.thread);
  auto n = researchNeighbours();
  if (!n.docFile) return base::fail("no such document");
  std::string file = TRY(n.docFile(desk, p.src, p.app, p.thread, p.path));
  // Only an absolute path is checked on disk, where a missing file or a directory is refused.
  // Other results of docFile are taken as they are.
  if (file.starts_with("/")) {
    struct ::stat st{};
    if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return base::fail("no such document");
  }
  // Pinning the same document again replaces the old entry, so it moves to the front with the new
  // title, topic and time.
  std::erase_if(r.reports, [&](const ResearchReport& e) { return sameDoc(e, p); });
  p.at = base::nowMs();
  r.reports.insert(r.reports.begin(), std::move(p));
  return {};
}

base::Status setProject(Research& r, const Ask& a) {
  // A non-empty question or goal counts as sent even without its flag; the flag is needed to set
  // one to empty. The method is changed only when its flag is set.
  const bool question = a.questionSet || !a.question.empty(), goal = a.goalSet || !a.goal.empty();
  // What is kept already is this edit's own (sent again after a lost
  // answer), not a change made meanwhile.
  auto changed = [&](const char* key, const std::string& now, const std::string& sent, size_t most) {
    // The sent text is clipped before it is compared, because the stored one was clipped too.
    // Otherwise an overlong question sent twice would differ from its own stored form and look
    // like someone else's change.
    return now != base::clipText(sent, most) && !sameAsWas(a, key, now);
  };
  if (question && changed("question", r.question, a.question, 1000))
    return base::fail(changedMeanwhile("the question"));
  if (goal && changed("goal", r.goal, a.goal, 4000)) return base::fail(changedMeanwhile("the goal"));
  if (a.methodSet && changed("method", r.method, a.method, 6000))
    return base::fail(changedMeanwhile("the method"));
  if (question) {
    r.question = base::clipText(a.question, 1000);
    // The main topic carries the question as its text, under its own shorter limit. `extra` keeps
    // the link in the other direction.
    for (auto& l : r.leads)
      if (l.id == kMainTopic) l.text = base::clipText(a.question, 400);
  }
  if (goal) r.goal = base::clipText(a.goal, 4000);
  if (!a.status.empty()) {
    const auto& all = researchStatuses();
    // The question and goal may already be changed in `r` at this point, which does no harm
    // because the caller does not write after a failure.
    if (std::find(all.begin(), all.end(), a.status) == all.end()) {
      return base::fail("status must be exploring, concluded or paused");
    }
    r.status = a.status;
  }
  if (a.methodSet) r.method = base::clipText(a.method, 6000);
  return {};
}

// Guards the hand-over to researchExtra, which ignores an op it does not know; without this test a
// misspelt op would be answered as a success.
bool isExtra(const std::string& op) {
  for (const char* e : {"data_set", "data_delete", "lead_add", "lead_set", "lead_delete", "number_add",
                        "number_delete"}) {
    if (op == e) return true;
  }
  return false;
}

// An edit of a dataset, or of a topic's question, that started from what
// has been changed since. A new dataset's `was` without a name started
// from none: one the AI (or another page) recorded under that name
// meanwhile is no longer new.
base::Status staleExtra(const Research& r, const Ask& a) {
  if (!a.was) return {};
  if (a.op == "data_set" && a.data) {
    // The match can be by name when no id was sent, so a "new" dataset may turn out to exist
    // already. With no match there is nothing to overwrite.
    const ResearchData* d = dataToSet(r, *a.data);
    if (!d) return {};
    const ResearchData& sent = *a.data;
    // Uses the limit of each field on the sent values, so a repeated save equals what its first
    // try stored and is let through.
    const bool mine =
        d->name == base::clipText(sent.name, 120) && d->where == base::clipText(sent.where, 400) &&
        d->covers == base::clipText(sent.covers, 400) && d->refresh == base::clipText(sent.refresh, 1000) &&
        d->note == base::clipText(sent.note, 1000);
    if (mine) return {};
    // No id and no name in `was` means the page knew of no such dataset. Since one was found by
    // name, it is treated as changed even though there are no old values to compare.
    const bool fromNone = sent.id.empty() && !wasText(a, "name");
    if (fromNone || !sameAsWas(a, "name", d->name) || !sameAsWas(a, "where", d->where) ||
        !sameAsWas(a, "covers", d->covers) || !sameAsWas(a, "refresh", d->refresh) ||
        !sameAsWas(a, "note", d->note)) {
      return base::fail(changedMeanwhile("this dataset"));
    }
  }
  // Edits of a lead that send no text are not checked, as they cannot overwrite its question.
  if (a.op == "lead_set" && a.lead && !a.lead->text.empty()) {
    for (const auto& l : r.leads) {
      if (l.id != a.id || l.text == base::clipText(a.lead->text, 400)) continue;
      if (!sameAsWas(a, "text", l.text)) return base::fail(changedMeanwhile("this topic"));
    }
  }
  return {};
}

base::Status extra(Research& r, Ask& a) {
  // The topic is settled before the number is handed over, because the thread that helps choose it
  // is known only here and is not passed to researchExtra.
  if (a.op == "number_add" && a.number) a.number->topic = topicOf(r, a.number->topic, a.thread);
  TRY(staleExtra(r, a));
  TRY(researchExtra(r, a.op, a.id, a.data ? &*a.data : nullptr, a.number ? &*a.number : nullptr,
                    a.lead ? &*a.lead : nullptr));
  // In a project without a question, the first lead added supplies it.
  if (a.op == "lead_add" && a.lead && r.question.empty()) r.question = base::clipText(a.lead->text, 1000);
  // Editing the main topic's text is editing the project's question, so both are updated.
  if (a.op == "lead_set" && a.id == kMainTopic && a.lead && !a.lead->text.empty()) {
    r.question = base::clipText(a.lead->text, 1000);
  }
  return {};
}

}  // namespace

// The order of the branches matters: ops that may take long, or that lock for themselves, must
// return before the lock below.
base::Response researchAPI(apphost::Desk& desk, const base::Request& req) {
  json body;
  if (auto st = base::readJSON(req, kResearchBodyLimit, body); !st) {
    return builder::errorAnswer(400, st.error().message());
  }
  if (!body.is_object()) return builder::errorAnswer(400, "the body is not a JSON object");
  auto asked = readAsk(body);
  if (!asked) return builder::errorAnswer(400, asked.error().message());
  Ask& a = *asked;
  // Clipped once here, so that storing and looking up a key use the same form in every branch.
  a.key = base::clipText(a.key, kKeyBytes);

  // Comes before the space check because it reads the list in "spaces" and needs no single
  // "space".
  if (a.op == "summary") return summary(a);
  if (auto space = spaces::readSpace(a.space); !space) return refused(space.error().message());

  if (a.op == "sources") {
    ordered_json list = ordered_json::array();
    for (auto& s : researchSourcesOf(desk, req.gone, a.space, a.refresh)) list.push_back(std::move(s));
    return researchAnswer(ordered_json{{"ok", true}, {"sources", std::move(list)}});
  }
  if (a.op == "kit") {
    // The folder and the findings choice go in with the key because the kit's result depends on
    // them as well as on the space.
    auto asked = base::KeptMakes<int>::asked(a.key, {a.space, a.dir, a.findings ? "findings" : ""});
    if (!asked) return refused(asked.error().message());
    return researchAnswer(kitAnswers().once(
        *asked,
        [&] {
          auto dir = researchKit(desk, a.space, a.dir, a.findings);
          if (!dir) return ordered_json{{"ok", false}, {"error", dir.error().message()}};
          return ordered_json{{"ok", true}, {"dir", *dir}};
        },
        answeredOK));
  }
  if (a.op == "suggest") {
    auto asked = base::KeptMakes<int>::asked(a.key, {a.space});
    if (!asked) return refused(asked.error().message());
    return researchAnswer(suggestAnswers().once(*asked, [&] { return suggestAnswer(desk, a.space); }, answeredOK));
  }
  if (a.op == "number_run") {
    // runNumber takes the research lock itself, twice, and the mutex is not recursive. Moving this
    // branch below the lock would break it.
    auto got = runNumber(desk, a.space, a.id);
    if (!got) return refused(got.error().message());
    return researchAnswer(ordered_json{{"ok", true}, {"project", researchJSON(*got)}});
  }

  // Held to the end of the function, so the read, the change, the write and the remembered key
  // form one step for other holders of the lock.
  std::lock_guard lock(researchLock());
  Research r = readResearch(a.space);
  base::Status done;
  if (a.op == "get") {
    return usual(a.space, r);
  } else if (a.op == "set") {
    done = setProject(r, a);
  } else if (a.op == "add") {
    done = addFinding(r, a.space, a);
  } else if (a.op == "update") {
    done = updateFinding(r, a);
  } else if (a.op == "delete") {
    done = deleteFinding(r, a.id);
  } else if (a.op == "pin") {
    done = pin(desk, r, a);
  } else if (a.op == "unpin") {
    // Unpinning a report that is not pinned succeeds and changes nothing.
    if (!a.report) done = base::fail("no report");
    else std::erase_if(r.reports, [&](const ResearchReport& e) { return sameDoc(e, *a.report); });
  } else if (isExtra(a.op)) {
    done = extra(r, a);
  } else {
    return refused(base::format("unknown op %q", a.op));
  }
  if (!done) {
    const std::string& message = done.error().message();
    // The ending of the message is what marks a stale edit and adds "changed" to the answer. A new
    // staleness refusal has to be built with changedMeanwhile to be recognised.
    if (!message.ends_with(kChangedMeanwhile)) return refused(message);
    return researchAnswer(ordered_json{{"ok", false}, {"error", message}, {"changed", true}});
  }
  // Run after every successful edit, since one may have removed or added leads, and findings,
  // numbers and reports must each point to an existing one before the write.
  researchTopics(r);
  if (auto st = writeResearch(a.space, r); !st) return refused(st.error().message());
  // Remembered only after the write succeeded. Done earlier, a failed write would make the retry
  // look already kept, and the finding would be lost.
  if (a.op == "add" && !a.key.empty()) addKeys().add(a.space, a.key);
  return usual(a.space, r);
}

}  // namespace tessary::talk
