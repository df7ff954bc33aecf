/*
 * Keeps a task list per space in a JSON file and serves it to the tasks tool and to the page.
 * taskChange reads the whole list under one lock, alters it in memory and has writeTasks store it,
 * after the old bytes were saved as the copy that undo restores. tasksFor joins the stored tasks
 * with the system's planned apps and problems, without storing what it adds. tasksRun answers an
 * AI with text; tasksAPI answers the person's page with the whole list after each accepted change.
 */
#include "hub/spaces/tasks.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/kept_makes.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/builder/router.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

constexpr int64_t kDayMs = 86'400'000;
// 5,184,000,000 ms, more than 32 bits hold; the product stays whole because kDayMs is 64-bit.
constexpr int64_t kPruneMs = 60 * kDayMs;
constexpr int64_t kWeekMs = 7 * kDayMs;
// Ten minutes: how old a problem task's seen stamp must be before seeProblemTasks writes a newer
// one.
constexpr int64_t kSeenEveryMs = 600'000;

// One lock for the lists of all spaces, and not recursive. readTasks and writeTasks do not take
// it; taskChange and seeProblemTasks do, so calling either with it held would deadlock, and so
// would noteHolderBuilt, which goes through taskChange.
std::mutex& tasksLock() {
  static std::mutex mu;
  return mu;
}

base::HookSlot<SystemOfHook>& systemSlot() {
  static base::HookSlot<SystemOfHook> slot;
  return slot;
}

bool isState(std::string_view s) { return s == "open" || s == "doing" || s == "done" || s == "dropped"; }
bool isOpen(const SpaceTask& t) { return t.state == "open" || t.state == "doing"; }

std::string str(const json& in, std::string_view key) { return stringField(in, key); }
// Tells a key sent as "" from one not sent, which str cannot. An edit with note "" clears the
// note; an edit without note leaves it.
bool hasText(const json& in, std::string_view key) {
  if (!in.is_object()) return false;
  auto it = in.find(key);
  return it != in.end() && it->is_string();
}
// Anything but a number reads as 0, which for done and seen means that it never happened.
int64_t num(const json& in, std::string_view key) {
  auto it = in.find(key);
  return it != in.end() && it->is_number() ? it->get<int64_t>() : 0;
}

SpaceTask taskOf(const json& j) {
  SpaceTask t;
  t.id = str(j, "id");
  t.title = str(j, "title");
  t.state = str(j, "state");
  t.part = str(j, "part");
  t.kind = str(j, "kind");
  t.note = j.is_object() && j.contains("note") && j["note"].is_string() ? j["note"].get<std::string>() : "";
  t.by = str(j, "by");
  t.made = num(j, "made");
  t.done = num(j, "done");
  t.seen = num(j, "seen");
  return t;
}

std::string listText(const std::vector<SpaceTask>& tasks, int64_t next) {
  ordered_json list = ordered_json::array();
  for (const auto& t : tasks) {
    SpaceTask kept = t;
    // looksFixed depends on the clock and on the problems of the moment, so it is cleared here to
    // keep taskJSON from writing it to the file.
    kept.looksFixed = false;
    list.push_back(taskJSON(kept));
  }
  ordered_json file = ordered_json::object();
  file["tasks"] = std::move(list);
  file["next"] = next;
  return base::toJSON(file);
}

// The path must end in ".json", because five characters are cut without a look: "tasks.json"
// becomes "tasks.prev.json".
std::string prevPath(const std::string& path) {
  return path.substr(0, path.size() - std::string_view(".json").size()) + ".prev.json";
}

// Whether a problem of `problemPart` names a task of `taskPart`.
bool names(const std::string& problemPart, const std::string& taskPart) {
  // Matches up and down the path: a problem of "shop/api" names a task on "shop", and a problem of
  // "shop" names a task on "shop/api". The slash keeps "shop2" apart from "shop". A task without a
  // part is never named.
  if (taskPart.empty()) return false;
  return problemPart == taskPart || problemPart.starts_with(taskPart + "/") ||
         taskPart.starts_with(problemPart + "/");
}

bool namedByAny(const SpaceTask& t, const std::vector<SysProblem>& problems) {
  return std::any_of(problems.begin(), problems.end(), [&](const auto& p) { return names(p.part, t.part); });
}

// The pointer goes into the vector, so it is good only until a task is added or removed.
SpaceTask* findTask(std::vector<SpaceTask>& tasks, const std::string& id) {
  for (auto& t : tasks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// What an undo names: the list file's bytes as the page was shown them.
std::string listSum(std::string_view bytes) { return sumOf(bytes); }

base::Error noTask(const std::string& id) { return base::Error(base::format("no task %q in this space", id)); }

// The latest adds by the key the page sent with what it asked, and the task
// each made: an add whose answer was lost, sent again, is given that task
// instead of adding a second. Read and written under tasksLock().
base::KeptMakes<std::string>& keptAdds() {
  static base::KeptMakes<std::string> kept;
  return kept;
}

}  // namespace

ordered_json taskJSON(const SpaceTask& t) {
  ordered_json o = ordered_json::object();
  o["id"] = t.id;
  o["title"] = t.title;
  o["state"] = t.state;
  // Empty texts and zero times are left out; taskOf reads a missing key back as the same empty or
  // zero, so nothing is lost on the way through the file.
  if (!t.part.empty()) o["part"] = t.part;
  if (!t.kind.empty()) o["kind"] = t.kind;
  if (!t.note.empty()) o["note"] = t.note;
  if (!t.by.empty()) o["by"] = t.by;
  o["made"] = t.made;
  if (t.done != 0) o["done"] = t.done;
  if (t.seen != 0) o["seen"] = t.seen;
  if (t.looksFixed) o["looks_fixed"] = true;
  return o;
}

std::string tasksPath(std::string_view space) {
  std::string id(space);
  for (const auto& fsp : folderSpaces()) {
    if (fsp.id == id) return fsp.folder + "/TASKS.json";
  }
  return spaceDir(space) + "/tasks.json";
}

TaskList readTasks(std::string_view space) {
  TaskList out;
  json file;
  // A file that is missing, unreadable or no object gives an empty list with next 0, so the first
  // task added is t1.
  if (!base::readJSONFile(tasksPath(space), file) || !file.is_object()) return out;
  out.next = num(file, "next");
  for (const auto& t : asList(file.value("tasks", json::array()))) {
    if (t.is_object()) out.tasks.push_back(taskOf(t));
  }
  return out;
}

base::Status writeTasks(std::string_view space, const std::vector<SpaceTask>& tasks, int64_t next) {
  int64_t now = base::nowMs();
  std::vector<SpaceTask> kept;
  for (const auto& t : tasks) {
    bool closed = t.state == "done" || t.state == "dropped";
    // Pruning happens on writing, not on reading: a task closed over 60 days ago stays visible
    // until the next change. One that is closed but has no done time is kept.
    if (closed && t.done != 0 && t.done < now - kPruneMs) continue;
    kept.push_back(t);
  }
  std::string path = tasksPath(space);
  TRY(base::makeDirs(fs::path(path).parent_path().string(), 0755));
  // Must come before the new list is written, or the old bytes would be gone. Each write replaces
  // the copy, so undo reaches one change back. A failed copy does not stop the change.
  if (auto old = base::readFile(path)) (void)base::writeFileAtomic(prevPath(path), *old, 0644);
  return base::writeFileAtomic(path, listText(kept, next), 0644);
}

std::string taskLine(std::string_view text, size_t n) { return base::utf8::headRunes(base::oneLine(text), n); }

// The lock covers reading, changing and writing, so two changes cannot overwrite each other. Each
// refusal returns before writeTasks and leaves the file as it was. An order returns an empty task,
// as it concerns no single one.
base::Result<SpaceTask> taskChange(std::string_view space, std::string_view by, const json& input) {
  std::lock_guard lock(tasksLock());
  TaskList list = readTasks(space);
  int64_t now = base::nowMs();
  std::string op = str(input, "op");
  SpaceTask result;
  if (op == "add") {
    SpaceTask t;
    t.title = taskLine(str(input, "title"), kTaskTitleRunes);
    if (t.title.empty()) return base::fail("a task needs a title");
    // The same key with other words is another add.
    std::string asked =
        TRY(base::KeptMakes<std::string>::asked(str(input, "key"), {space, t.title, str(input, "part")}));
    SpaceTask* made = nullptr;
    keptAdds().made(asked, [&](const std::string& id) {
      // An undo can hand the id on to another task.
      made = findTask(list.tasks, id);
      // Undo restores the old next along with the tasks, so an id such as t7 can be given out a
      // second time; title and part show whether it is still the task this add made.
      return made && made->title == t.title && made->part == str(input, "part");
    });
    // Ahead of the limit on open tasks, so a repeated add gets its task even when that task filled
    // the list.
    if (made) return *made;
    size_t open = std::count_if(list.tasks.begin(), list.tasks.end(), isOpen);
    if (open >= kOpenTasks) return base::fail(base::format("this space has %d open tasks; close some first", open));
    std::string kind = str(input, "kind");
    t.kind = kind == "build" || kind == "problem" ? kind : "";
    t.part = str(input, "part");
    if (t.kind == "problem") {
      for (const auto& o : list.tasks) {
        // One open problem task per part: a second add returns the first unchanged, and nothing is
        // written.
        if (o.kind == "problem" && o.part == t.part && isOpen(o)) return o;
      }
    }
    // next holds the last number given out: with 6 in the file this task is t7 and 7 is saved.
    // Deleting t7 does not free its number.
    t.id = "t" + std::to_string(++list.next);
    t.note = base::utf8::headRunes(str(input, "note"), kTaskNoteRunes);
    t.by = std::string(by);
    t.made = now;
    t.state = "open";
    // Lets a task be added already closed, as noteHolderBuilt does; a state that is not one of the
    // four leaves it open.
    if (std::string s = str(input, "state"); isState(s)) {
      t.state = s;
      if (s == "done" || s == "dropped") t.done = now;
    }
    if (t.kind == "problem") t.seen = now;
    list.tasks.push_back(t);
    result = t;
    // Kept before the file is written. Should the write fail, the list read next time does not
    // hold the task, so the repeat adds it after all.
    keptAdds().keep(asked, t.id);
  } else if (op == "edit") {
    SpaceTask* t = findTask(list.tasks, str(input, "id"));
    if (!t) return base::fail(noTask(str(input, "id")));
    if (hasText(input, "title")) {
      std::string title = taskLine(str(input, "title"), kTaskTitleRunes);
      if (title.empty()) return base::fail("a task needs a title");
      t->title = title;
    }
    if (hasText(input, "note")) t->note = base::utf8::headRunes(str(input, "note"), kTaskNoteRunes);
    if (hasText(input, "part")) t->part = str(input, "part");
    result = *t;
  } else if (op == "state") {
    SpaceTask* t = findTask(list.tasks, str(input, "id"));
    if (!t) return base::fail(noTask(str(input, "id")));
    std::string s = str(input, "state");
    if (!isState(s)) return base::fail("state is open, doing, done or dropped");
    t->state = s;
    // Reopening sets done back to 0, which takes the task out of the week's count and out of
    // pruning.
    t->done = s == "done" || s == "dropped" ? now : 0;
    // Touching the state of an open problem task starts its day towards looksFixed again.
    if (t->kind == "problem" && isOpen(*t)) t->seen = now;
    result = *t;
  } else if (op == "order") {
    std::map<std::string, size_t> place;
    auto ids = input.is_object() && input.contains("ids") ? asList(input["ids"]) : json::array();
    // An id listed twice takes its later place; an id that no task has is ignored.
    for (size_t i = 0; i < ids.size(); ++i) place[asText(ids[i])] = i;
    std::vector<SpaceTask> listed, rest;
    for (auto& t : list.tasks) (place.contains(t.id) ? listed : rest).push_back(std::move(t));
    // Tasks that were not named keep their order behind the named ones: t1 t2 t3 t4 with ids [t3,
    // t1] becomes t3 t1 t2 t4.
    std::stable_sort(listed.begin(), listed.end(),
                     [&](const auto& a, const auto& b) { return place[a.id] < place[b.id]; });
    listed.insert(listed.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    list.tasks = std::move(listed);
  } else if (op == "delete") {
    if (by != "person") return base::fail("only the person deletes a task; set its state to dropped instead");
    std::string id = str(input, "id");
    auto it = std::find_if(list.tasks.begin(), list.tasks.end(), [&](const auto& t) { return t.id == id; });
    if (it == list.tasks.end()) return base::fail(noTask(id));
    result = *it;
    list.tasks.erase(it);
  } else {
    return base::fail(base::format("unknown op %q", op));
  }
  TRY(writeTasks(space, list.tasks, list.next));
  return result;
}

TaskView tasksFor(std::string_view space, const std::vector<SysPart>& parts,
                  const std::vector<SysProblem>& problems, int64_t now) {
  TaskView view;
  view.tasks = readTasks(space).tasks;
  for (auto& t : view.tasks) {
    // Dropped tasks have a done time too, but do not count as work done.
    if (t.state == "done" && t.done >= now - kWeekMs) ++view.doneWeek;
    if (t.kind != "problem" || !isOpen(t) || namedByAny(t, problems)) continue;
    // No present problem names the task, and its last sighting, or its making if it was never
    // seen, lies over a day back. Seen on Monday at 10:00, it looks fixed from just after 10:00 on
    // Tuesday.
    t.looksFixed = now > (t.seen != 0 ? t.seen : t.made) + kDayMs;
  }
  // Planned apps become tasks for this view alone, under the part's own id; they vanish by
  // themselves once the part is no longer planned.
  for (const auto& p : parts) {
    if (p.kind != "planned") continue;
    SpaceTask t;
    t.id = p.id;
    t.part = p.id;
    t.title = "Build " + p.name;
    t.note = p.about;
    t.kind = "build";
    t.by = "tessary";
    view.tasks.push_back(std::move(t));
  }
  return view;
}

void seeProblemTasks(std::string_view space, const std::vector<SysProblem>& problems) {
  std::lock_guard lock(tasksLock());
  TaskList list = readTasks(space);
  int64_t now = base::nowMs();
  bool changed = false;
  for (auto& t : list.tasks) {
    if (t.kind != "problem" || !isOpen(t) || t.part.empty() || !namedByAny(t, problems)) continue;
    // Without this pause each load of the page would rewrite the file.
    if (now - t.seen <= kSeenEveryMs) continue;
    t.seen = now;
    changed = true;
  }
  if (!changed) return;
  // A stamp is no change of the person's: no pruning, no previous copy.
  std::string path = tasksPath(space);
  if (base::makeDirs(fs::path(path).parent_path().string(), 0755)) {
    (void)base::writeFileAtomic(path, listText(list.tasks, list.next), 0644);
  }
}

// Records a planned app as built by adding a closed build task for the new app. A failure to
// record is ignored, so it does not reach the caller.
void noteHolderBuilt(std::string_view space, const json& record, const std::string& holderID,
                     const std::string& appID) {
  std::string name;
  bool found = false;
  if (record.is_object() && record.contains("canvas") && record["canvas"].is_object()) {
    for (const auto& h : asList(record["canvas"].value("holders", json::array()))) {
      if (str(h, "id") == holderID) {
        name = str(h, "name");
        found = true;
      }
    }
  }
  if (!found || name.empty()) name = holderID;
  json input{{"op", "add"}, {"title", "Build " + name}, {"part", appID}, {"kind", "build"}, {"state", "done"}};
  (void)taskChange(space, "tessary", input);
}

std::string tasksText(const std::vector<SpaceTask>& tasks, int64_t doneWeek, size_t limit) {
  std::vector<std::string> lines;
  // The outer loop puts what is being worked on first; done and dropped tasks match neither pass
  // and get no line.
  for (const char* state : {"doing", "open"}) {
    for (const auto& t : tasks) {
      if (t.state != state) continue;
      std::vector<std::string> notes;
      if (t.state == "doing") notes.push_back("doing");
      if (!t.part.empty() && t.kind != "build") notes.push_back("part " + t.part);
      if (t.looksFixed) notes.push_back("looks fixed: no problem named it for a day");
      std::string line = "- " + t.id + " " + t.title;
      if (!notes.empty()) line += " (" + base::join(notes, "; ") + ")";
      lines.push_back(std::move(line));
    }
  }
  std::string out;
  // A limit of 0 means no limit. With limit 5 and 8 lines, five are shown and then "and 3 more".
  size_t shown = limit > 0 ? std::min(limit, lines.size()) : lines.size();
  for (size_t i = 0; i < shown; ++i) out += lines[i] + "\n";
  if (shown < lines.size()) out += base::format("- and %d more (tasks has them all)\n", lines.size() - shown);
  if (lines.empty()) out = "(no open tasks)\n";
  if (doneWeek > 0) out += base::format("Done in the last week: %d\n", doneWeek);
  return out;
}

void setTaskSystem(SystemOfHook hook) { systemSlot().set(std::move(hook)); }

base::Result<TaskSystem> taskSystem(apphost::Desk& desk, const std::string& spaceID) {
  // Without a hook the space must still exist, but its system is empty: the stored tasks are shown
  // with no planned apps and no problems.
  if (const auto& hook = systemSlot().get()) return hook(desk, spaceID);
  if (auto space = readSpace(spaceID); !space) return base::fail(space.error());
  return TaskSystem{};
}

TaskToolResult tasksRun(apphost::Desk& desk, std::string_view space, std::string_view by, const json& input) {
  std::string op = str(input, "op");
  if (op.empty() || op == "list") {
    auto sys = taskSystem(desk, std::string(space));
    if (!sys) return {false, sys.error().message()};
    auto view = tasksFor(space, sys->parts, sys->problems, base::nowMs());
    return {true, tasksText(view.tasks, view.doneWeek, 0)};
  }
  if (op == "set") op = "state";
  // Planned apps are not in the file, so taskChange would answer that there is no such task; this
  // says what to do instead.
  if (str(input, "id").starts_with("h:")) {
    return {false, "that is a planned app: building it (Build this, or a new app from the holder) makes it done"};
  }
  json change = input.is_object() ? input : json::object();
  change["op"] = op;
  if (op == "add") {
    // An AI's new task is always open and of no kind, whatever it sends; otherwise it could pass
    // for a problem or build task made by the system.
    change.erase("kind");
    change.erase("state");
  }
  auto t = taskChange(space, by, change);
  if (!t) return {false, t.error().message()};
  return {true, base::format("%s %s: %s (%s); the person sees it in the space's Tasks", t->id, op, t->title,
                             t->state)};
}

base::Response tasksAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kTasksBodyLimit, body); !st) return builder::errorAnswer(400, st.error().message());
  std::string space = str(body, "space");
  if (auto found = readSpace(space); !found) return builder::errorAnswer(404, found.error().message());
  std::string op = str(body, "op");
  std::string path = tasksPath(space);
  if (op == "undo") {
    // Held from reading both files to writing them, so that no change slips in between the check
    // and the swap.
    std::lock_guard lock(tasksLock());
    auto prev = base::readFile(prevPath(path));
    std::string current = base::readFile(path).value_or("");
    // The undo names the list the page showed: when an AI, another tab or
    // this undo itself (its answer lost, the press repeated) changed it
    // since, the previous copy is no longer the person's last change.
    if (std::string seen = str(body, "list"); !seen.empty() && seen != listSum(current)) {
      return builder::errorAnswer(200, kTasksMovedOn);
    }
    // The two files change places: the list gets the previous copy and the copy gets the list, so
    // a second undo brings the change back.
    if (!prev || !base::writeFileAtomic(path, *prev, 0644)) return builder::errorAnswer(200, "nothing to undo");
    (void)base::writeFileAtomic(prevPath(path), current, 0644);
  } else if (!op.empty() && op != "list") {
    if (auto t = taskChange(space, "person", body); !t) return builder::errorAnswer(200, t.error().message());
  }
  auto sys = taskSystem(desk, space);
  if (!sys) return builder::errorAnswer(404, sys.error().message());
  auto view = tasksFor(space, sys->parts, sys->problems, base::nowMs());
  // Comes before the list sum is taken below, because a new stamp changes the file's bytes; a sum
  // from before it would make the page's next undo look outdated.
  seeProblemTasks(space, sys->problems);

  ordered_json tasks = ordered_json::array();
  for (const auto& t : view.tasks) tasks.push_back(taskJSON(t));
  ordered_json namesOf = ordered_json::object();
  for (const auto& p : sys->parts) namesOf[p.id] = p.name;
  std::set<std::string> covered, listed;
  for (const auto& t : view.tasks) {
    if (t.kind == "problem" && isOpen(t)) covered.insert(t.part);
  }
  ordered_json problems = ordered_json::array();
  for (const auto& p : sys->problems) {
    // A part with an open problem task is left out, as the task already shows it. Of several
    // problems on one part, the first is sent.
    if (covered.contains(p.part) || !listed.insert(p.part).second) continue;
    problems.push_back(ordered_json{{"part", p.part}, {"what", p.what}});
  }
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["tasks"] = std::move(tasks);
  out["done_week"] = view.doneWeek;
  out["names"] = std::move(namesOf);
  out["problems"] = std::move(problems);
  out["can_undo"] = base::fileExists(prevPath(path));
  out["list"] = listSum(base::readFile(path).value_or(""));
  auto text = base::encodeJSON(out);
  if (!text) return builder::errorAnswer(500, text.error().message());
  return builder::rawJSONAnswer(200, *text);
}

}  // namespace tessary::spaces
