/*
 * Keeps a space's research project on disk and changes it: reading and writing records, sorting
 * them under topics, and running the commands behind tracked numbers. A project is one JSON file,
 * or, for a space with a folder, a project file plus one file for each finding, which lets
 * findings be added and merged separately. The usual path is to take researchLock, read the
 * project, change the copy in memory and write it back; the reading and writing functions take no
 * lock themselves. Reading also repairs topics, so code that works on a read project can rely on
 * each finding, number and report having one that exists.
 */
#include "hub/talk/research.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/core/command.h"
#include "hub/core/dirs.h"
#include "hub/core/plugins_repo.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/space_store.h"

namespace tessary::talk {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

// Reads a record's fields the way the desk's bodies are read; the first
// value of a wrong type is the error.
class Fields {
 public:
  // Keeps a reference, not a copy: the JSON value has to outlive the reader.
  explicit Fields(const json& v) : v_(v) {}
  // The readers below share one rule: an absent or null member leaves `out` as it was, so the
  // record's default stands. A wrong type is noted and reading goes on, which is why a caller has
  // to ask status() before it uses the record.
  bool object() const { return v_.is_object(); }
  void text(std::string_view key, std::string& out) {
    if (const json* m = pick(key)) {
      if (m->is_string()) out = m->get<std::string>();
      else bad(key);
    }
  }
  void number(std::string_view key, int64_t& out) {
    if (const json* m = pick(key)) {
      // A whole number written as a float is taken, a broken one is not: 3.0 reads as 3, while 3.5
      // is a value of the wrong type.
      if (m->is_number_integer()) out = m->get<int64_t>();
      else if (m->is_number_float() && m->get<double>() == static_cast<double>(static_cast<int64_t>(m->get<double>())))
        out = static_cast<int64_t>(m->get<double>());
      else bad(key);
    }
  }
  void flag(std::string_view key, bool& out) {
    if (const json* m = pick(key)) {
      if (m->is_boolean()) out = m->get<bool>();
      else bad(key);
    }
  }
  void texts(std::string_view key, std::vector<std::string>& out) {
    if (const json* m = pick(key)) {
      if (!m->is_array()) return bad(key);
      out.clear();
      for (const json& e : *m) {
        // A null inside the list becomes an empty text, so the other entries keep their positions.
        if (e.is_string()) out.push_back(e.get<std::string>());
        else if (e.is_null()) out.emplace_back();
        else return bad(key);
      }
    }
  }
  // A nested value to read with its own reader; null when absent.
  const json* nested(std::string_view key) { return pick(key); }
  void fail(std::string_view key) { bad(key); }
  base::Status status() const {
    if (error_.empty()) return {};
    return base::fail(base::Error::badRequest(error_));
  }

 private:
  const json* pick(std::string_view key) {
    if (!v_.is_object()) return nullptr;
    const json* m = base::memberFold(v_, key);
    return m && !m->is_null() ? m : nullptr;
  }
  void bad(std::string_view key) {
    // Only the first wrong key is kept; later ones don't overwrite it.
    if (error_.empty()) error_ = base::format("%q: a value of the wrong type", std::string(key));
  }
  const json& v_;
  std::string error_;
};

// Succeeds when the value is an object and fails when it is not, so TRY(notObject(v)) lets objects
// through.
base::Status notObject(const json& v) {
  if (v.is_object()) return {};
  return base::fail(base::Error::badRequest("not a JSON object"));
}

// Reads a list of records with `from`. A member that is no list is only noted in `f`, so the
// caller still has to check f's status; a bad element ends the read at once with its own error. A
// null element becomes a default record.
template <typename T, typename F>
base::Status listOf(Fields& f, std::string_view key, std::vector<T>& out, F from) {
  const json* m = f.nested(key);
  if (!m) return {};
  if (!m->is_array()) {
    f.fail(key);
    return {};
  }
  out.clear();
  for (const json& e : *m) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    auto item = from(e);
    if (!item) return base::fail(item.error());
    out.push_back(std::move(*item));
  }
  return {};
}

// Leaves empty texts out of the file. Reading loses nothing by it, as an absent key leaves the
// field at its default.
void putIf(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// Whether an id can serve as a file name directly inside findings/. "f12" can; "a/b" would name a
// file in another folder, and the empty id would give a file called just ".json".
bool usableID(const std::string& id) {
  return !id.empty() && id.find_first_of("/\\:") == std::string::npos;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string indented(const ordered_json& v) { return base::toJSONIndent(v, " "); }

// A finding file as reading takes it; none when reading passes it over.
std::optional<ResearchFinding> findingFile(const std::string& path) {
  // Reading and the clean-up in writeResearch both go by this test, so a file that never showed up
  // as a finding is not deleted as one that was removed. It fails for files that can't be read,
  // hold conflict marks, don't parse, have a wrong type or carry an unusable id.
  auto bytes = base::readFile(path);
  if (!bytes || spaces::hasConflictMarks(*bytes)) return std::nullopt;
  auto v = base::parseJSON(*bytes);
  if (!v) return std::nullopt;
  auto f = findingFrom(*v);
  if (!f || !usableID(f->id)) return std::nullopt;
  return *f;
}

// The ".json" entries of findings/ in name order.
std::vector<std::string> findingFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder sets `ec` and gives an empty list. The length test passes over a file named
  // just ".json".
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > 5 && name.ends_with(".json")) out.push_back(name);
  }
  // The file system gives entries in no set order; sorting makes the outcome the same on each
  // read.
  std::sort(out.begin(), out.end());
  return out;
}

// The topic for whatever belongs to no other lead. Its text is the project's question, cut to the
// length that leads have.
ResearchLead mainTopic(const Research& r, int64_t at) {
  ResearchLead l;
  l.id = std::string(kMainTopic);
  l.at = at;
  l.text = base::clipText(r.question, 400);
  l.status = "open";
  return l;
}

// The account's full name, else its login name, else "". The full-name field may hold more after a
// comma: "Full Name,Room 12" gives "Full Name". The strings in `pw` point into `buf`, so they are
// copied before the function returns.
std::string userName() {
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when there is no such account; only `found` being null tells that.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || !found) return "";
  std::string full = pw.pw_gecos ? pw.pw_gecos : "";
  if (auto comma = full.find(','); comma != std::string::npos) full.resize(comma);
  if (!base::trimSpace(full).empty()) return base::clipText(full, 80);
  return base::clipText(pw.pw_name ? pw.pw_name : "", 80);
}

}  // namespace

const std::vector<std::string>& researchStatuses() {
  static const std::vector<std::string> v = {"exploring", "concluded", "paused"};
  return v;
}
// cleanFinding accepts these outcomes only and spells them out again in its error text, so the two
// lists have to change together.
const std::vector<std::string>& findingOutcomes() {
  static const std::vector<std::string> v = {"result", "cause",        "winner", "loser", "decision",
                                             "gotcha", "inconclusive", "bug",    "note"};
  return v;
}
// researchExtra's lead_set checks against these and names them in its error text.
const std::vector<std::string>& leadStatuses() {
  static const std::vector<std::string> v = {"open", "answered", "dropped"};
  return v;
}

// Keys are written in a fixed order, so an unchanged finding gives the same text each time. id,
// at, outcome and title are written even when empty; the rest only when they hold something.
ordered_json findingJSON(const ResearchFinding& f) {
  ordered_json o;
  o["id"] = f.id;
  o["at"] = f.at;
  o["outcome"] = f.outcome;
  o["title"] = f.title;
  putIf(o, "tldr", f.tldr);
  if (!f.evidence.empty()) o["evidence"] = f.evidence;
  putIf(o, "supersedes", f.supersedes);
  putIf(o, "superseded_by", f.superseded_by);
  putIf(o, "by", f.by);
  putIf(o, "detail", f.detail);
  putIf(o, "lead", f.lead);
  putIf(o, "topic", f.topic);
  putIf(o, "who", f.who);
  return o;
}

ordered_json reportJSON(const ResearchReport& r) {
  ordered_json o;
  o["src"] = r.src;
  o["app"] = r.app;
  putIf(o, "thread", r.thread);
  o["path"] = r.path;
  putIf(o, "title", r.title);
  o["at"] = r.at;
  putIf(o, "topic", r.topic);
  return o;
}

ordered_json dataJSON(const ResearchData& d) {
  ordered_json o;
  o["id"] = d.id;
  o["name"] = d.name;
  putIf(o, "where", d.where);
  putIf(o, "covers", d.covers);
  putIf(o, "refresh", d.refresh);
  putIf(o, "note", d.note);
  o["at"] = d.at;
  return o;
}

ordered_json numberJSON(const ResearchNumber& n) {
  ordered_json o;
  o["id"] = n.id;
  o["title"] = n.title;
  putIf(o, "on", n.on);
  o["command"] = n.command;
  o["at"] = n.at;
  // Written only when the number has been run, so a reader can tell "never run" from a run that
  // failed or printed nothing.
  if (n.last) o["last"] = ordered_json{{"at", n.last->at}, {"ok", n.last->ok}, {"text", n.last->text}};
  putIf(o, "topic", n.topic);
  return o;
}

ordered_json leadJSON(const ResearchLead& l) {
  ordered_json o;
  o["id"] = l.id;
  o["at"] = l.at;
  o["text"] = l.text;
  putIf(o, "from", l.from);
  o["status"] = l.status;
  putIf(o, "thread", l.thread);
  putIf(o, "answer", l.answer);
  return o;
}

// Without findings this is the content of project.json in a folder space, where each finding has
// its own file; with them it is the whole project. Findings and reports appear even as empty
// lists, while data, numbers and leads are left out when empty.
ordered_json researchJSON(const Research& r, bool withFindings) {
  ordered_json o;
  o["question"] = r.question;
  o["goal"] = r.goal;
  o["status"] = r.status;
  if (withFindings) {
    o["findings"] = ordered_json::array();
    for (const auto& f : r.findings) o["findings"].push_back(findingJSON(f));
  }
  o["reports"] = ordered_json::array();
  for (const auto& p : r.reports) o["reports"].push_back(reportJSON(p));
  putIf(o, "method", r.method);
  if (!r.data.empty()) {
    o["data"] = ordered_json::array();
    for (const auto& d : r.data) o["data"].push_back(dataJSON(d));
  }
  if (!r.numbers.empty()) {
    o["numbers"] = ordered_json::array();
    for (const auto& n : r.numbers) o["numbers"].push_back(numberJSON(n));
  }
  if (!r.leads.empty()) {
    o["leads"] = ordered_json::array();
    for (const auto& l : r.leads) o["leads"].push_back(leadJSON(l));
  }
  return o;
}

// Checks types only, not that the outcome is a known one or the title is filled; cleanFinding does
// that. A stored finding with an odd outcome can therefore still be read.
base::Result<ResearchFinding> findingFrom(const json& v) {
  TRY(notObject(v));
  ResearchFinding f;
  Fields in(v);
  in.text("id", f.id);
  in.number("at", f.at);
  in.text("outcome", f.outcome);
  in.text("title", f.title);
  in.text("tldr", f.tldr);
  in.texts("evidence", f.evidence);
  in.text("supersedes", f.supersedes);
  in.text("superseded_by", f.superseded_by);
  in.text("by", f.by);
  in.text("detail", f.detail);
  in.text("lead", f.lead);
  in.text("topic", f.topic);
  in.text("who", f.who);
  TRY(in.status());
  return f;
}

base::Result<ResearchReport> reportFrom(const json& v) {
  TRY(notObject(v));
  ResearchReport r;
  Fields in(v);
  in.text("src", r.src);
  in.text("app", r.app);
  in.text("thread", r.thread);
  in.text("path", r.path);
  in.text("title", r.title);
  in.number("at", r.at);
  in.text("topic", r.topic);
  TRY(in.status());
  return r;
}

base::Result<ResearchData> dataFrom(const json& v) {
  TRY(notObject(v));
  ResearchData d;
  Fields in(v);
  in.text("id", d.id);
  in.text("name", d.name);
  in.text("where", d.where);
  in.text("covers", d.covers);
  in.text("refresh", d.refresh);
  in.text("note", d.note);
  in.number("at", d.at);
  TRY(in.status());
  return d;
}

base::Result<ResearchNumber> numberFrom(const json& v) {
  TRY(notObject(v));
  ResearchNumber n;
  Fields in(v);
  in.text("id", n.id);
  in.text("title", n.title);
  in.text("on", n.on);
  in.text("command", n.command);
  in.number("at", n.at);
  // The last run is a record of its own with its own reader, so its errors come from `l` and not
  // from `in`. A null or absent "last" leaves the number as never run.
  if (const json* last = in.nested("last")) {
    if (!last->is_object()) {
      in.fail("last");
    } else {
      NumberRun run;
      Fields l(*last);
      l.number("at", run.at);
      l.flag("ok", run.ok);
      l.text("text", run.text);
      TRY(l.status());
      n.last = std::move(run);
    }
  }
  in.text("topic", n.topic);
  TRY(in.status());
  return n;
}

base::Result<ResearchLead> leadFrom(const json& v) {
  TRY(notObject(v));
  ResearchLead l;
  Fields in(v);
  in.text("id", l.id);
  in.number("at", l.at);
  in.text("text", l.text);
  in.text("from", l.from);
  in.text("status", l.status);
  in.text("thread", l.thread);
  in.text("answer", l.answer);
  TRY(in.status());
  return l;
}

base::Result<Research> researchFrom(const json& v) {
  TRY(notObject(v));
  Research r;
  // Drops the default, so that a project without a status comes out with an empty one and not with
  // a value nobody gave. readResearch then sets "exploring".
  r.status.clear();
  Fields in(v);
  in.text("question", r.question);
  in.text("goal", r.goal);
  in.text("status", r.status);
  TRY(listOf(in, "findings", r.findings, findingFrom));
  TRY(listOf(in, "reports", r.reports, reportFrom));
  in.text("method", r.method);
  TRY(listOf(in, "data", r.data, dataFrom));
  TRY(listOf(in, "numbers", r.numbers, numberFrom));
  TRY(listOf(in, "leads", r.leads, leadFrom));
  // Comes after the lists on purpose: listOf notes a member that is no list in `in`, and only this
  // check turns the note into an error.
  TRY(in.status());
  return r;
}

// Guards the read, change and write of a project as one step, for all spaces together. It is not
// recursive: runNumber takes it itself and must not be called with it held. Where runs().mu is
// needed as well, this lock comes first.
std::mutex& researchLock() {
  static std::mutex mu;
  return mu;
}

std::string researchPath(const std::string& spaceID) {
  return spaces::spaceDir(spaceID) + "/research.json";
}

// Empty for a space that has no folder. The folder named here need not exist yet; readResearch
// checks that.
std::string researchDir(const std::string& spaceID) {
  for (const auto& s : spaces::folderSpaces()) {
    if (s.id == spaceID) return s.folder + "/research";
  }
  return "";
}

// Never fails: a file that is missing or can't be read gives an empty project. A folder space
// whose research folder does not exist yet is read from the single file, which writeResearch later
// moves into the folder.
Research readResearch(const std::string& spaceID) {
  Research r;
  auto fromFile = [&](const std::string& path) {
    json v;
    if (!base::readJSONFile(path, v)) return;
    if (auto got = researchFrom(v)) r = std::move(*got);
  };
  const std::string dir = researchDir(spaceID);
  if (!dir.empty() && spaces::dirExists(dir)) {
    fromFile(dir + "/project.json");
    r.findings.clear();
    for (const auto& name : findingFiles(dir + "/findings")) {
      if (auto f = findingFile(dir + "/findings/" + name)) r.findings.push_back(std::move(*f));
    }
    // Oldest first. The sort is stable, so findings with the same time stay in file name order.
    std::stable_sort(r.findings.begin(), r.findings.end(),
                     [](const ResearchFinding& a, const ResearchFinding& b) { return a.at < b.at; });
  } else {
    fromFile(researchPath(spaceID));
  }
  if (!contains(researchStatuses(), r.status)) r.status = "exploring";
  // Done after the findings are in order, as a main topic added here takes its time from the first
  // of them.
  researchTopics(r);
  return r;
}

// Writes the project whole, so `r` has to come from a read made under the same hold of
// researchLock: a finding that someone else added in between would count as removed and its file
// would be deleted.
base::Status writeResearch(const std::string& spaceID, const Research& r) {
  const std::string dir = researchDir(spaceID);
  if (dir.empty()) {
    TRY(base::makeDirs(spaces::spaceDir(spaceID), 0755));
    return base::writeFileAtomic(researchPath(spaceID), indented(researchJSON(r)), 0644);
  }
  TRY(base::writeIfChanged(dir + "/project.json", indented(researchJSON(r, false)) + "\n"));
  std::set<std::string> written;
  for (const auto& f : r.findings) {
    // An id that would name a file outside findings/ is never written.
    if (!usableID(f.id)) {
      base::Logf("desk: research finding with the id %q of %s not written", f.id, spaceID);
      continue;
    }
    TRY(base::writeIfChanged(dir + "/findings/" + f.id + ".json", indented(findingJSON(f)) + "\n"));
    written.insert(f.id + ".json");
  }
  // Files of findings no longer in the project go; a file that reading
  // passes over (a teammate's conflicted finding, say) stays for the person.
  for (const auto& name : findingFiles(dir + "/findings")) {
    if (written.count(name)) continue;
    const std::string path = dir + "/findings/" + name;
    if (!findingFile(path)) continue;
    std::error_code ec;
    fs::remove(path, ec);
  }
  std::error_code ec;
  // Comes last: a failed write above returns early and leaves the old single file in place. Once
  // the folder holds the project, that file is no longer read.
  fs::remove(researchPath(spaceID), ec);
  return {};
}

// Draws random ids until one is free. `taken` may be empty, and then the first draw is used. The
// id is free only as long as the list it was checked against does not change, so callers add the
// record right away.
std::string researchID(std::string_view prefix, const std::function<bool(const std::string&)>& taken) {
  for (;;) {
    std::string id = std::string(prefix) + base::randHex(4);
    if (!taken || !taken(id)) return id;
  }
}

// Gives each finding, number and report a topic that is the id of an existing lead. Topics that
// are already valid stay, so a second run changes nothing.
void researchTopics(Research& r) {
  std::set<std::string> ids;
  std::map<std::string, std::string> answered;
  for (const auto& l : r.leads) {
    ids.insert(l.id);
    // Turned round, from the finding that answers a lead to that lead, so that a finding without a
    // topic can be filed under the question it answered.
    if (!l.answer.empty()) answered[l.answer] = l.id;
  }
  bool needMain = r.leads.empty() && !base::trimSpace(r.question).empty();
  for (auto& f : r.findings) {
    // The order decides: a valid topic first, then the lead the finding names, then the lead it
    // answers, and the main topic last. A finding whose topic was deleted but whose `lead` is
    // still there moves to that lead.
    if (ids.count(f.topic)) continue;
    if (ids.count(f.lead)) {
      f.topic = f.lead;
    } else if (auto it = answered.find(f.id); it != answered.end()) {
      f.topic = it->second;
    } else {
      f.topic = std::string(kMainTopic);
      needMain = true;
    }
  }
  for (auto& n : r.numbers) {
    if (ids.count(n.topic)) continue;
    n.topic = std::string(kMainTopic);
    needMain = true;
  }
  for (auto& p : r.reports) {
    if (ids.count(p.topic)) continue;
    p.topic = std::string(kMainTopic);
    needMain = true;
  }
  // Added only when something was filed under it, or when a project has a question and no leads
  // yet. It goes to the front and takes the first finding's time, or the present when there are
  // none.
  if (needMain && !ids.count(std::string(kMainTopic))) {
    r.leads.insert(r.leads.begin(), mainTopic(r, r.findings.empty() ? base::nowMs() : r.findings.front().at));
  }
  // A main topic made while the project had no question gets its text here once there is one. A
  // text that is already set is not replaced.
  for (auto& l : r.leads) {
    if (l.id == kMainTopic && l.text.empty() && !r.question.empty()) l.text = base::clipText(r.question, 400);
  }
}

// The lead for new work, tried in this order: the topic asked for, the lead worked on in `thread`,
// the first open lead, the first lead at all. Asked for a deleted topic in a thread that belongs
// to lead "l2", it gives "l2". With no leads it adds the main topic to `r`, which also makes the
// front() at the end valid.
std::string topicOf(Research& r, const std::string& topic, const std::string& thread) {
  if (r.leads.empty()) r.leads.push_back(mainTopic(r, base::nowMs()));
  for (const auto& l : r.leads)
    if (l.id == topic) return l.id;
  if (!thread.empty()) {
    for (const auto& l : r.leads)
      if (l.thread == thread) return l.id;
  }
  for (const auto& l : r.leads)
    if (l.status == "open") return l.id;
  return r.leads.front().id;
}

// The name to put on a finding, for folder spaces only; others get "". Git is asked inside the
// space's folder, so a name set for that repository counts before the general one. If git fails or
// has no name, the computer account's name is used.
std::string researchWho(const std::string& spaceID) {
  std::string folder;
  for (const auto& s : spaces::folderSpaces()) {
    if (s.id == spaceID) {
      folder = s.folder;
      break;
    }
  }
  if (folder.empty()) return "";
  auto git = core::runGit(folder, std::chrono::seconds(10), {"config", "user.name"});
  if (git.ok()) {
    std::string name = base::clipText(git.out, 80);
    if (!name.empty()) return name;
  }
  return userName();
}

// Brings a new finding into storable form or says what is wrong with it. Only the outcome and the
// title can refuse it; texts that are too long are cut.
base::Result<ResearchFinding> cleanFinding(ResearchFinding f) {
  f.outcome = base::toLowerASCII(base::trimSpace(f.outcome));
  if (!contains(findingOutcomes(), f.outcome)) {
    return base::fail(
        "outcome must be one of result, cause, winner, loser, decision, gotcha, inconclusive, bug, note");
  }
  f.title = base::clipText(f.title, 200);
  if (f.title.empty()) return base::fail("a finding needs a title: the claim, in one line");
  f.tldr = base::clipText(f.tldr, 2000);
  f.detail = base::clipText(f.detail, 40000);
  std::vector<std::string> evidence;
  // Entries that are empty after the cut don't count towards the twelve: with 3 empty ones among
  // 15, all 12 others are kept.
  for (const auto& e : f.evidence) {
    std::string cut = base::clipText(e, 500);
    if (cut.empty()) continue;
    evidence.push_back(std::move(cut));
    if (evidence.size() == 12) break;
  }
  f.evidence = std::move(evidence);
  return f;
}

namespace {

// Equal regardless of case, any letter's.
bool sameFold(const std::string& a, const std::string& b) {
  return base::utf8::toLowerText(a) == base::utf8::toLowerText(b);
}

// Adds a dataset or replaces one. A replaced entry keeps its id and place, but its other fields
// are all taken from `d`, so a field left empty there is emptied here too.
base::Status dataSet(Research& r, const ResearchData* d) {
  if (!d || base::trimSpace(d->name).empty()) return base::fail("a dataset needs a name");
  ResearchData v;
  v.name = base::clipText(d->name, 120);
  v.where = base::clipText(d->where, 400);
  v.covers = base::clipText(d->covers, 400);
  v.refresh = base::clipText(d->refresh, 1000);
  v.note = base::clipText(d->note, 1000);
  v.at = base::nowMs();
  // dataToSet takes a const project so that it can also be asked without changing anything; `r`
  // itself is not const here, which is what makes the cast allowed.
  if (auto* found = const_cast<ResearchData*>(dataToSet(r, *d))) {
    v.id = found->id;
    *found = std::move(v);
    return {};
  }
  // Checked after the search, so a full list still lets existing datasets be changed.
  if (r.data.size() >= kMostData) return base::fail("that is a lot of datasets: remove one first");
  v.id = researchID("d", [&](const std::string& id) {
    return std::any_of(r.data.begin(), r.data.end(), [&](const ResearchData& e) { return e.id == id; });
  });
  r.data.push_back(std::move(v));
  return {};
}

template <typename T>
bool removeByID(std::vector<T>& list, const std::string& id) {
  auto before = list.size();
  std::erase_if(list, [&](const T& e) { return e.id == id; });
  return list.size() != before;
}

}  // namespace

// Finds the dataset that a data_set would replace, or null when it would add one. With an id only
// the id counts, so a dataset can be renamed; without one the name does, in any case. The name is
// cut first because stored names were cut the same way. The pointer is valid until r.data changes.
const ResearchData* dataToSet(const Research& r, const ResearchData& d) {
  const std::string name = base::clipText(d.name, 120);
  for (const auto& e : r.data) {
    if (d.id.empty() ? sameFold(e.name, name) : e.id == d.id) return &e;
  }
  return nullptr;
}

// Carries out one change on the project in memory; nothing is stored until the caller writes `r`.
// Which of the three record pointers is needed depends on the op, and a missing one is an error.
// An op not listed here leaves `r` as it is and counts as success.
base::Status researchExtra(Research& r, const std::string& op, const std::string& id, const ResearchData* data,
                           const ResearchNumber* number, const ResearchLead* lead) {
  if (op == "data_set") return dataSet(r, data);
  if (op == "data_delete") {
    if (!removeByID(r.data, id)) return base::fail("no such dataset");
    return {};
  }
  if (op == "lead_add") {
    if (!lead || base::trimSpace(lead->text).empty()) return base::fail("a lead needs its question");
    std::string text = base::clipText(lead->text, 400);
    // A question that is already there is no error and adds nothing. The cut text is compared,
    // since that is what is stored.
    for (const auto& l : r.leads)
      if (sameFold(l.text, text)) return {};
    ResearchLead l;
    l.id = researchID("l", [&](const std::string& c) {
      return std::any_of(r.leads.begin(), r.leads.end(), [&](const ResearchLead& e) { return e.id == c; });
    });
    l.at = base::nowMs();
    l.text = std::move(text);
    l.from = lead->from;
    l.thread = lead->thread;
    l.status = "open";
    r.leads.push_back(std::move(l));
    return {};
  }
  if (op == "lead_set") {
    if (!lead) return base::fail("no lead");
    auto it = std::find_if(r.leads.begin(), r.leads.end(), [&](const ResearchLead& l) { return l.id == id; });
    if (it == r.leads.end()) return base::fail("no such lead");
    // Only the fields that are filled change; an empty text means "leave it".
    if (!lead->status.empty()) {
      if (!contains(leadStatuses(), lead->status)) return base::fail("status must be open, answered or dropped");
      it->status = lead->status;
      // The answer belongs to the status "answered". Left on a reopened lead, it would still let
      // researchTopics file the answering finding under it.
      if (lead->status != "answered") it->answer.clear();
    }
    if (!lead->thread.empty()) it->thread = base::clipText(lead->thread, 40);
    if (!lead->text.empty()) it->text = base::clipText(lead->text, 400);
    return {};
  }
  if (op == "lead_delete") {
    // Findings, numbers and reports of this lead keep its id for now; researchTopics files them
    // elsewhere at the next read.
    if (!removeByID(r.leads, id)) return base::fail("no such lead");
    return {};
  }
  if (op == "number_add") {
    if (!number || base::trimSpace(number->title).empty() || base::trimSpace(number->command).empty()) {
      return base::fail("a tracked number needs a title and the command that prints it");
    }
    std::string on(base::trimSpace(number->on));
    if (!on.empty() && !core::isSSHHost(on)) {
      return base::fail("on: a host name from the ssh config, or empty for this computer");
    }
    ResearchNumber v;
    v.title = base::clipText(number->title, 160);
    v.on = on;
    v.command = base::clipText(number->command, 4000);
    v.at = base::nowMs();
    v.topic = number->topic;
    // The title identifies a tracked number: adding "Open tickets" when "open tickets" exists
    // updates that one. It keeps its id, its topic and its last run, and the limit below does not
    // apply.
    for (auto& n : r.numbers) {
      if (!sameFold(n.title, v.title)) continue;
      n.title = v.title;
      n.on = v.on;
      n.command = v.command;
      n.at = v.at;
      return {};
    }
    if (r.numbers.size() >= kMostNumbers) return base::fail("that is a lot of tracked numbers: remove one first");
    v.id = researchID("n", [&](const std::string& c) {
      return std::any_of(r.numbers.begin(), r.numbers.end(), [&](const ResearchNumber& e) { return e.id == c; });
    });
    r.numbers.push_back(std::move(v));
    return {};
  }
  if (op == "number_delete") {
    if (!removeByID(r.numbers, id)) return base::fail("no such number");
    return {};
  }
  return {};
}

// Takes the status line off a good run, so that only what the command printed is left: "exit 0 in
// 2s\n42" gives "42". A failed run keeps its text whole, as the status line is part of what went
// wrong. A text without a line break is kept too.
std::string numberRunText(bool ok, std::string text) {
  if (ok && text.starts_with("exit 0 in ")) {
    if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  }
  return text;
}

namespace {

// The runs under way, by space and number id, so that a page reloaded (or
// whose answer was lost) while one runs follows it to its end.
struct Runs {
  std::mutex mu;
  // A multimap because the same number can be run twice at once, each run with its own start time.
  std::multimap<std::pair<std::string, std::string>, int64_t> started;
};

Runs& runs() {
  static Runs r;
  return r;
}

// Counts one run while it lives.
class RunUnderWay {
 public:
  RunUnderWay(const std::string& space, const std::string& id) {
    std::lock_guard lock(runs().mu);
    // The iterator stays valid while other runs are added and removed, and it names exactly this
    // run: erasing by key would also drop a second run of the same number.
    at_ = runs().started.emplace(std::pair(space, id), base::nowMs());
  }
  ~RunUnderWay() {
    std::lock_guard lock(runs().mu);
    runs().started.erase(at_);
  }
  // A copy would erase the same entry a second time.
  RunUnderWay(const RunUnderWay&) = delete;
  RunUnderWay& operator=(const RunUnderWay&) = delete;

 private:
  std::multimap<std::pair<std::string, std::string>, int64_t>::iterator at_;
};

}  // namespace

std::map<std::string, int64_t> numbersRunning(const std::string& spaceID) {
  std::map<std::string, int64_t> out;
  std::lock_guard lock(runs().mu);
  // The empty id sorts before all others, so the walk starts at the space's first entry and ends
  // at the next space's.
  for (auto it = runs().started.lower_bound({spaceID, ""}); it != runs().started.end() && it->first.first == spaceID;
       ++it) {
    auto [at, added] = out.emplace(it->first.second, it->second);
    // Of several runs of one number the earliest start is given: with starts at 5000 and 9000 the
    // answer is 5000.
    if (!added) at->second = std::min(at->second, it->second);
  }
  return out;
}

// Works in three steps: copy the number under researchLock, run its command without the lock, then
// take the lock and read the project again to store the result. Holding the lock through the run
// would block the research of all spaces for as long as the command takes. A failed command is
// stored as a run as well, with ok false.
base::Result<Research> runNumber(apphost::Desk&, const std::string& spaceID, const std::string& numberID) {
  ResearchNumber number;
  // Declared out here so that it outlives both locked parts. It goes after the second lock is
  // released, so numbersRunning reports the run until its result has been stored.
  std::optional<RunUnderWay> underWay;
  {
    std::lock_guard lock(researchLock());
    Research r = readResearch(spaceID);
    auto it = std::find_if(r.numbers.begin(), r.numbers.end(),
                           [&](const ResearchNumber& n) { return n.id == numberID; });
    if (it == r.numbers.end()) return base::fail("no such number");
    number = *it;
    underWay.emplace(spaceID, numberID);
  }
  json answer = core::runCommand(json{{"command", number.command}, {"on", number.on}, {"timeout", 300}},
                                 "research number " + spaceID);
  NumberRun run;
  run.ok = answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>();
  std::string text = answer.contains("text") && answer["text"].is_string() ? answer["text"].get<std::string>() : "";
  run.text = base::clipText(numberRunText(run.ok, std::move(text)), 30000);
  run.at = base::nowMs();

  std::lock_guard lock(researchLock());
  // Read anew, as the first copy may be out of date: writing that one back would undo changes made
  // during the run. The number may also have been deleted meanwhile, and then its output is
  // dropped.
  Research r = readResearch(spaceID);
  auto it = std::find_if(r.numbers.begin(), r.numbers.end(),
                         [&](const ResearchNumber& n) { return n.id == numberID; });
  if (it == r.numbers.end()) return base::fail("no such number");
  // Kept again meanwhile with another command or place: this output is not
  // what the number now prints.
  if (it->command != number.command || it->on != number.on) {
    return base::fail("this number was changed while it ran: refresh it again");
  }
  it->last = std::move(run);
  TRY(writeResearch(spaceID, r));
  return r;
}

}  // namespace tessary::talk
