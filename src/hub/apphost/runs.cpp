/*
 * Queues agent runs in workspaces for desk apps, starts them oldest first, records what their
 * events say and answers the apps' requests about them. A request handler puts a run in the store,
 * which saves its record and hands it to the builder; a thread for each started build then takes
 * its events until "done", saves the result, sends an alert and starts the next run. The store's
 * maps are guarded by one lock and each run's state by its own. Where several are held, the order
 * is startMu_, then mu_, then the run's lock.
 */
#include "hub/apphost/runs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <re2/re2.h>
#include <thread>

#include "base/sys/clock.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/core/command.h"

namespace tessary::apphost {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

// The sizes here are in bytes, while kMostFiles and kRunsKept are counts. Texts are cut with the
// utf8 helpers rather than plain substr.
constexpr size_t kPromptKept = 300;
constexpr size_t kLastKept = 600;
constexpr size_t kDescriptionKept = 200;
constexpr size_t kLabelFromPrompt = 60;
constexpr size_t kMostFiles = 60;
// Applied when the store loads, to what is held in memory; the files of older runs stay on disk.
constexpr size_t kRunsKept = 400;
constexpr size_t kAlertBody = 900;
constexpr size_t kAlertOutputTail = 200;
// 64 MiB, that is 67,108,864 bytes. A longer line of an event file is skipped when it is read
// back.
constexpr size_t kEventLineLongest = size_t{64} << 20;
// The alert tool and a remote DESK.md are waited for, but not forever.
constexpr auto kAlertLimit = std::chrono::seconds(120);
constexpr auto kRemoteReadLimit = std::chrono::seconds(30);

// Also the answer for a run that belongs to another app, so the text does not tell the two cases
// apart.
constexpr const char* kNoSuchRun = "no such run";
constexpr const char* kNotRunning = "the run is not running";

// Run records keep whole seconds, while the clock helper gives milliseconds.
int64_t nowSeconds() { return base::nowMs() / 1000; }

// A missing key, a value of another type and a non-object all give an empty string, so callers
// need no check of their own before reading from JSON that an app or a file supplied.
std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t integer(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

// Decides which optional keys runMetaJSON leaves out. Zero counts as empty, so a run with 0 turns
// has no "turns" key; a boolean false does not.
bool emptyValue(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Wraps text as one word for a POSIX shell. Nothing can be escaped inside single quotes, so each
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A usable program: a path must be a file, a bare name must be on PATH.
// The found program's path, or empty.
std::string foundProgram(const std::string& p) {
  if (p.empty()) return "";
  if (p.find('/') != std::string::npos) return isRegularFile(p) ? p : "";
  auto looked = base::lookPath(p, base::envOr("PATH"));
  return looked ? *looked : "";
}

// The next event of the build, waiting as long as it takes: a build's
// events always end with "done".
core::Event nextEvent(core::EventQueue& q) {
  // An event that is already there is taken at once, without the slot and the wait below.
  if (auto e = q.tryPop()) return std::move(*e);
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<core::Event> e;
  };
  // The callback holds its own reference to the slot, so the slot lives for as long as either side
  // still uses it.
  auto slot = std::make_shared<Slot>();
  auto cancel = q.onNext([slot](core::Event e) {
    std::lock_guard lock(slot->mu);
    slot->e = std::move(e);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  // The predicate covers an event that came before the wait began, as well as spurious wake-ups.
  slot->cv.wait(lock, [&] { return slot->e.has_value(); });
  return std::move(*slot->e);
}

// Keeps the first 60 distinct names in the order they were seen. Further ones are dropped
// silently, which also bounds the linear search for duplicates.
void addFile(RunMeta& m, const std::string& name) {
  if (m.files.size() >= kMostFiles) return;
  if (std::find(m.files.begin(), m.files.end(), name) != m.files.end()) return;
  m.files.push_back(name);
}

// Callers add one "/" themselves, so "/srv/a//" becomes "/srv/a". The root "/" becomes empty, and
// adding the slash gives "/" again.
std::string trimRootSlash(const std::string& root) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

// The workspace of that name among those the settings allow as saved now,
// so one the person removed is refused without a restart.
std::optional<core::Workspace> workspaceNamed(const Desk& desk, const std::string& name) {
  // Reads the settings anew into a local copy, which is why the match can be moved out of it.
  core::Config now = core::currentConfig(desk.cfg());
  for (auto& w : now.Workspaces) {
    if (w.Name == name) return std::move(w);
  }
  return std::nullopt;
}

base::Response runsAnswer(int status, const ordered_json& body) {
  base::Response w;
  base::writeJSONTo(w, status, body);
  return w;
}

base::Response runsRefusal(int status, const std::string& text) {
  ordered_json o = ordered_json::object();
  o["ok"] = false;
  o["error"] = text;
  return runsAnswer(status, o);
}

bool runsDeclares(const App& app, std::string_view permission) {
  return std::find(app.permissions.begin(), app.permissions.end(), permission) !=
         app.permissions.end();
}

// A run's record for the moment, read under its lock.
RunMeta metaOf(Run& run) {
  std::lock_guard lock(run.mu);
  return run.meta;
}

// The two states that count as unfinished for queue positions, for Busy and for marking runs as
// interrupted at load.
bool waiting(const RunMeta& m) { return m.status == "queued" || m.status == "running"; }

// The events of a run from before this start, from its event file.
std::vector<core::Event> readEventFile(const std::string& path) {
  std::vector<core::Event> out;
  std::ifstream in;
  std::vector<char> buffer(size_t{1} << 20);
  // Set before the open, because a standard library may ignore a buffer given to a file that is
  // already open.
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  in.open(path, std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kEventLineLongest) continue;
    auto t = base::trimSpace(line);
    if (t.empty()) continue;
    auto v = base::parseJSON(t);
    // A line that does not parse as an object, such as one cut off in the middle of a write, is
    // passed over and the rest is still read.
    if (v && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

// ---- The record ----

ordered_json runMetaJSON(const RunMeta& m) {
  // Serves both as the saved record and as the answer to apps, so a key changed here must also
  // change in runMetaFromJSON. The ordered type keeps the keys in the order they are added.
  ordered_json o = ordered_json::object();
  auto maybe = [&](const char* key, const ordered_json& v) {
    if (!emptyValue(json(v))) o[key] = v;
  };
  o["id"] = m.id;
  o["app"] = m.app;
  o["workspace"] = m.workspace;
  o["label"] = m.label;
  // The record holds at most the first 300 bytes. The agent gets the whole prompt from the run's
  // request, which is not saved, so a run read back from disk has the short form.
  o["prompt"] = base::utf8::headBytes(m.prompt, kPromptKept);
  maybe("url", m.url);
  o["status"] = m.status;
  o["queued"] = m.queued;
  maybe("started", m.started);
  maybe("finished", m.finished);
  maybe("session_id", m.sessionID);
  maybe("last", m.last);
  maybe("turns", ordered_json(m.turns));
  maybe("cost_usd", ordered_json(m.costUSD));
  maybe("root", m.root);
  maybe("remote", m.remote);
  maybe("files", m.files);
  ordered_json journal = ordered_json::array();
  for (const auto& j : m.journal) {
    ordered_json e = ordered_json::object();
    e["topic"] = j.topic;
    e["title"] = j.title;
    if (!j.path.empty()) e["path"] = j.path;
    journal.push_back(std::move(e));
  }
  maybe("journal", journal);
  ordered_json memory = ordered_json::array();
  for (const auto& n : m.memory) {
    ordered_json e = ordered_json::object();
    e["name"] = n.name;
    e["description"] = base::utf8::headBytes(n.description, kDescriptionKept);
    if (!n.path.empty()) e["path"] = n.path;
    memory.push_back(std::move(e));
  }
  maybe("memory", memory);
  return o;
}

// Reads back what runMetaJSON wrote. Missing or mistyped text and numbers take their empty values;
// a record that is not an object or has no id is refused. On that second failure m has already
// been overwritten.
base::Status runMetaFromJSON(const json& j, RunMeta& m) {
  if (!j.is_object()) return base::fail("a run record is a JSON object");
  m = RunMeta{};
  m.id = str(j, "id");
  m.app = str(j, "app");
  m.workspace = str(j, "workspace");
  m.label = str(j, "label");
  m.prompt = str(j, "prompt");
  m.url = str(j, "url");
  m.status = str(j, "status");
  m.queued = integer(j, "queued");
  m.started = integer(j, "started");
  m.finished = integer(j, "finished");
  m.sessionID = str(j, "session_id");
  m.last = str(j, "last");
  // Null stands for "not known" here, and runMetaJSON leaves it out again, so a record without the
  // key stays without it.
  m.turns = j.value("turns", json(nullptr));
  m.costUSD = j.value("cost_usd", json(nullptr));
  m.root = str(j, "root");
  m.remote = str(j, "remote");
  if (auto it = j.find("files"); it != j.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string()) m.files.push_back(f.get<std::string>());
    }
  }
  if (auto it = j.find("journal"); it != j.end() && it->is_array()) {
    for (const auto& e : *it)
      m.journal.push_back({str(e, "topic"), str(e, "title"), str(e, "path")});
  }
  if (auto it = j.find("memory"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      m.memory.push_back({str(e, "name"), str(e, "description"), str(e, "path")});
    }
  }
  // The id is the key in the store's map and part of the file names, so a record cannot be used
  // without one.
  if (m.id.empty()) return base::fail("a run record without an id");
  return {};
}

// ---- What a run's events record ----

namespace detail {

// With root "/srv/a/", the name "./b/c.md" becomes "/srv/a/b/c.md". Names that start with "/" or
// "~/", and all names when there is no root, come back unchanged.
std::string absAgainst(const std::string& root, const std::string& name) {
  if (name.starts_with("~/") || name.starts_with("/") || root.empty()) return name;
  std::string rest = name;
  if (rest.starts_with("./")) rest.erase(0, 2);
  return trimRootSlash(root) + "/" + rest;
}

// Finds paths by their look, without asking the disk. A name needs a slash and one of the listed
// endings, so a bare "a.md" is not found. With root "/srv/p", "docs/a.md" gives
// "/srv/p/docs/a.md".
std::vector<std::string> filesInText(std::string_view text, const std::string& root) {
  static const RE2 kPath(
      R"(((?:~/|/|\b[A-Za-z][\w.-]*/)[\w./@-]*\.(?:md|py|ipynb|json|jsonl|csv|txt|cfg|toml|yaml|yml|go|js|html|pdf|tex)\b))");
  std::vector<std::string> out;
  std::string trimmedRoot = trimRootSlash(root);
  re2::StringPiece input(text.data(), text.size());
  std::string name;
  // Each match moves input past itself, so the loop ends when no path is left. The same path may
  // come out more than once; addFile drops the repeats.
  while (RE2::FindAndConsume(&input, kPath, &name)) {
    while (!name.empty() && std::string_view(".,;:)").find(name.back()) != std::string::npos) {
      name.pop_back();
    }
    if (name.empty()) continue;
    // With a root set, absolute paths outside it are dropped unless they pass through a
    // ".vellumark" folder. The slash after the root matters: without it "/srv/p2/x.md" would count
    // as inside "/srv/p". The "//x.org/a.html" that the pattern finds in a web address is dropped
    // here too.
    if (!root.empty() && name.starts_with("/") && !name.starts_with(trimmedRoot + "/") &&
        name.find("/.vellumark/") == std::string::npos) {
      continue;
    }
    out.push_back(absAgainst(root, name));
  }
  return out;
}

// Folds one event into the record. It takes no lock, so the caller must hold the run's, as follow
// does. Event types not named here, and events without a type, change nothing.
void recordEvent(RunMeta& m, const json& e) {
  std::string type = str(e, "type");
  if (type == "session") {
    if (auto id = str(e, "session_id"); !id.empty()) m.sessionID = id;
  } else if (type == "assistant") {
    std::string text = str(e, "text");
    if (!text.empty()) {
      m.last = base::utf8::headBytes(text, kLastKept);
      for (const auto& f : filesInText(text, m.root)) addFile(m, f);
    }
  } else if (type == "tool_call") {
    std::string name = str(e, "name");
    auto it = e.find("input");
    // A call without an input object names no files and adds no journal or memory entry.
    if (it == e.end() || !it->is_object()) return;
    const json& input = *it;
    for (const auto& [key, value] : input.items()) {
      if ((key == "file_path" || key == "path" || key == "notebook_path") && value.is_string() &&
          !value.get_ref<const std::string&>().empty()) {
        addFile(m, absAgainst(m.root, value.get<std::string>()));
      }
    }
    // Matched by ending, so a tool name with a prefix in front counts too. The entry starts
    // without a path, which the tool's result fills in below.
    if (name.ends_with("journal_add")) {
      m.journal.push_back({str(input, "topic"), str(input, "title"), ""});
    } else if (name.ends_with("memory_add")) {
      m.memory.push_back(
          {str(input, "name"), base::utf8::headBytes(str(input, "description"), kDescriptionKept), ""});
    }
  } else if (type == "tool_result") {
    auto found = filesInText(str(e, "text"), m.root);
    for (const auto& f : found) addFile(m, f);
    // Without a path in the result the entry keeps its empty one, and the record then has no
    // "path" key for it.
    if (found.empty()) return;
    std::string name = str(e, "name");
    if (name.ends_with("journal_add") && !m.journal.empty()) {
      // The result is matched to its call by position: the first path found goes to the newest
      // journal entry.
      m.journal.back().path = found.front();
    } else if (name.ends_with("memory_add") && !m.memory.empty()) {
      m.memory.back().path = found.front();
    }
  } else if (type == "error") {
    std::string message = str(e, "message");
    if (!message.empty()) {
      m.last = base::utf8::headBytes(message, kLastKept);
      // This status survives the closing "done" event, since follow turns only "running" into
      // "done". A stopped build still ends as "cancelled".
      m.status = "error";
    }
  }
}

}  // namespace detail

// ---- The store ----

std::shared_ptr<RunStore> RunStore::make(std::string dir, std::shared_ptr<core::Builder> builder,
                                         std::string link) {
  (void)base::makeDirs(dir, 0755);
  // Owned by a shared_ptr from the start, since startNext calls shared_from_this. The records are
  // loaded before the pointer is handed out, so no other thread sees a half-filled store.
  std::shared_ptr<RunStore> s(new RunStore(std::move(dir), std::move(builder), std::move(link)));
  s->load();
  return s;
}

// Rebuilds the store from one folder per app with one record per run. Anything unreadable is
// skipped, and a folder that cannot be opened gives no runs.
void RunStore::load() {
  std::vector<std::shared_ptr<Run>> loaded;
  int64_t now = nowSeconds();
  std::error_code ec;
  for (const auto& appDir : fs::directory_iterator(dir_, ec)) {
    std::error_code dec;
    if (!appDir.is_directory(dec) || appDir.path().filename().string().starts_with(".")) continue;
    for (const auto& file : fs::directory_iterator(appDir.path(), dec)) {
      std::string name = file.path().filename().string();
      // An event file is not taken for a record: ".ndjson" does not end in ".json".
      if (name.starts_with(".") || !name.ends_with(".json")) continue;
      json j;
      if (!base::readJSONFile(file.path().string(), j)) continue;
      auto run = std::make_shared<Run>();
      if (!runMetaFromJSON(j, run->meta)) continue;
      // The events of such a run are not in memory; the flag makes Events read them from the event
      // file.
      run->fromDisk = true;
      if (waiting(run->meta)) {
        // Only in memory: the next start marks it again.
        run->meta.status = "interrupted";
        if (run->meta.finished == 0) run->meta.finished = now;
      }
      loaded.push_back(std::move(run));
    }
  }
  // order_ must run from oldest to newest: startNext picks the first queued run, Position counts
  // from the front and List walks it backwards.
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const auto& a, const auto& b) { return a->meta.queued < b->meta.queued; });
  // Keeps the newest: of 450 records the first 50 are dropped from memory.
  if (loaded.size() > kRunsKept) loaded.erase(loaded.begin(), loaded.end() - kRunsKept);
  std::lock_guard lock(mu_);
  for (auto& run : loaded) {
    // When two records carry the same id, the one queued earlier is kept, and order_ names each id
    // once.
    if (runs_.count(run->meta.id)) continue;
    order_.push_back(run->meta.id);
    runs_[run->meta.id] = std::move(run);
  }
}

// Writes the record to the app's folder as the run id with ".json". Callers hold the run's lock,
// so two states of one run are not written in the wrong order.
void RunStore::writeRecord(const RunMeta& meta) {
  std::string folder = dir_ + "/" + meta.app;
  (void)base::makeDirs(folder, 0755);
  // A record that cannot be written is not reported: the run goes on.
  (void)base::writeFileAtomic(folder + "/" + meta.id + ".json",
                              base::toJSONIndent(runMetaJSON(meta), " "), 0644);
}

// Adds one line of JSON to the run's event file. A run's events come from its one following
// thread, so the lines keep their order and a line's place matches the index that Events counts
// by.
void RunStore::appendEvent(const RunMeta& meta, const core::Event& e) {
  std::string folder = dir_ + "/" + meta.app;
  (void)base::makeDirs(folder, 0755);
  std::string path = folder + "/" + meta.id + ".ndjson";
  (void)base::appendRecord(path, base::toJSON(e) + "\n", 0644);
}

std::pair<std::shared_ptr<Run>, int> RunStore::Enqueue(const std::string& appID,
                                                       const core::Workspace& workspace,
                                                       const std::string& label,
                                                       const std::string& url,
                                                       core::BuildRequest request) {
  // The run is filled in before it enters the maps, so no lock is needed yet. After that other
  // threads may start or cancel it, and its changing fields need its lock.
  auto run = std::make_shared<Run>();
  RunMeta& m = run->meta;
  m.id = base::randHex(12);
  m.app = appID;
  m.workspace = workspace.Name;
  m.label = label;
  m.prompt = request.Prompt;
  m.sessionID = request.SessionID;
  m.url = url;
  m.status = "queued";
  m.queued = nowSeconds();
  m.root = workspace.Path;
  m.remote = workspace.SSH;
  run->request = std::move(request);
  run->workspace = workspace;
  {
    std::lock_guard lock(mu_);
    runs_[m.id] = run;
    order_.push_back(m.id);
  }
  {
    std::lock_guard lock(run->mu);
    writeRecord(run->meta);
  }
  // May start this run, an older one or none. The position is counted afterwards, so a run that
  // was started with nothing ahead of it answers 0.
  startNext();
  return {run, Position(m.id)};
}

// Counts the unfinished runs ahead of this one, across all apps and without the run itself. With
// one running and one queued before it, the answer is 2. An id that is not in the store gets the
// count of all unfinished runs.
int RunStore::Position(const std::string& id) {
  int position = 0;
  std::lock_guard lock(mu_);
  for (const auto& other : order_) {
    if (other == id) break;
    auto& run = runs_[other];
    std::lock_guard runLock(run->mu);
    if (waiting(run->meta)) ++position;
  }
  return position;
}

// Tries one run, the oldest queued. If the builder refuses it, younger ones are not tried in its
// place, so the order holds.
void RunStore::startNext() {
  // Two starts at once would both pick the same oldest run.
  std::lock_guard starting(startMu_);
  std::shared_ptr<Run> next;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : order_) {
      auto& run = runs_[id];
      std::lock_guard runLock(run->mu);
      if (run->meta.status == "queued") {
        next = run;
        break;
      }
    }
  }
  // Without a builder, runs are recorded but stay queued.
  if (!next || !builder_) return;
  // Called without mu_ or the run's lock, so lists and status questions are not held up by a
  // start. The run can therefore be cancelled meanwhile, which is checked below.
  auto build = builder_->StartWorkspace(next->workspace, next->request);
  // Refused: it waits for the next queueing or the end of another run.
  if (!build) return;
  {
    std::lock_guard lock(next->mu);
    next->build = build;
    if (next->meta.status != "queued") {
      // Cancelled while it was being started: its "done" ends the following.
      build->Cancel();
    } else {
      next->meta.status = "running";
      next->meta.started = nowSeconds();
    }
    writeRecord(next->meta);
  }
  // The thread holds a reference to the store, the run and the build, so being detached does not
  // leave it with dangling objects.
  std::thread([self = shared_from_this(), next, build] { self->follow(next, build); }).detach();
}

// Body of the thread that takes one build's events from the first to "done". It is the one place
// where a started run gets its final status.
void RunStore::follow(std::shared_ptr<Run> run, std::shared_ptr<core::Build> build) {
  RunMeta meta;
  while (true) {
    core::Event e = nextEvent(build->Events());
    bool done = str(e, "type") == "done";
    {
      std::lock_guard lock(run->mu);
      run->events.push_back(e);
      RunMeta& m = run->meta;
      detail::recordEvent(m, e);
      if (done) {
        // An "error" from an earlier event stays. The stop check comes second, so a cancelled run
        // reads "cancelled" whatever its status was.
        if (m.status == "running") m.status = "done";
        if (build->Stopped()) m.status = "cancelled";
        m.finished = nowSeconds();
        m.turns = e.value("turns", json(nullptr));
        m.costUSD = e.value("cost_usd", json(nullptr));
        if (auto id = str(e, "session_id"); !id.empty()) m.sessionID = id;
      }
      // A copy, so that the event can be written to disk after the lock is released.
      meta = m;
    }
    appendEvent(meta, e);
    if (done) break;
  }
  {
    std::lock_guard lock(run->mu);
    // Copied again under the lock, since renameApp may have changed the app id after the last
    // event.
    meta = run->meta;
    writeRecord(meta);
  }
  builder_->Finish(build);
  // May block for up to 120 seconds, so it runs with no lock held. The final record is saved
  // before it, and a failed alert does not change it.
  tell(meta);
  startNext();
}

// Sends one alert about a finished run, or none when no tool was found. Failures go to the log and
// no further.
void RunStore::tell(const RunMeta& meta) {
  if (link_.empty()) return;
  std::string title = "Tessary: " + meta.label + " — " + meta.status;
  std::string body = base::utf8::headBytes(base::trimSpace(meta.last), kAlertBody);
  // Added after the cut to 900 bytes, so a long last message cannot push the link out.
  if (!meta.url.empty()) body += "\n" + meta.url;
  base::RunOptions o;
  // Passed as separate arguments without a shell, so the label and the agent's text need no
  // quoting.
  o.spawn.argv = {link_,
                  "send",
                  meta.status == "error" ? "--sev2" : "--sev3",
                  "--service",
                  "desk",
                  "--source",
                  "Vellumark Tessary",
                  title,
                  body};
  // The tool's error text joins its output, of which the last 4096 bytes are kept. The log line
  // below quotes at most 200 bytes of that.
  o.spawn.stderrTo = base::StderrTo::stdout_;
  o.timeout = kAlertLimit;
  o.keepTail = 4096;
  o.keepHead = 0;
  auto ran = base::runProcess(o);
  std::optional<std::string> why;
  std::string output;
  if (!ran) {
    why = ran.error().message();
  } else {
    output = ran->output;
    if (ran->timedOut) {
      why = "timed out";
    } else if (ran->exitCode != 0) {
      why = base::format("exit status %d", ran->exitCode);
    }
  }
  if (why) {
    base::Logf("link: could not send (%v): %s", *why,
               base::utf8::tailBytes(base::trimSpace(output), kAlertOutputTail));
  }
}

// A queued run is ended here directly. For a started one this only asks the build to stop, and
// follow records the end when "done" arrives, so the status may still read "running" on return.
base::Status RunStore::Cancel(const std::string& id) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return base::fail(base::Error::notFound(kNoSuchRun));
    run = it->second;
  }
  std::shared_ptr<core::Build> build;
  {
    std::lock_guard lock(run->mu);
    // With no build there is nothing to stop. startNext passes over the run from now on, or finds
    // the changed status if it is starting it at this moment.
    if (run->meta.status == "queued" && !run->build) {
      run->meta.status = "cancelled";
      run->meta.finished = nowSeconds();
      writeRecord(run->meta);
      return {};
    }
    // An agent that reported an error may still work: until its events
    // end (which sets `finished`) it is running, whatever the status says.
    bool ended = run->meta.finished != 0 ||
                 (run->meta.status != "running" && run->meta.status != "error");
    if (!run->build || ended) {
      return base::fail(base::Error::badRequest(kNotRunning));
    }
    build = run->build;
  }
  // Outside the run's lock: stopping the agent may put events on the queue
  // that the following thread takes under it.
  build->Cancel();
  return {};
}

// Gives a copy, so the caller reads it without a lock and does not see later changes.
std::optional<RunMeta> RunStore::Get(const std::string& id) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return std::nullopt;
    run = it->second;
  }
  return metaOf(*run);
}

// Newest first, as copies. mu_ is held throughout, so the list is not changed while it is walked.
std::vector<RunMeta> RunStore::List(const std::string& appID) {
  std::vector<RunMeta> out;
  std::lock_guard lock(mu_);
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    auto& run = runs_[*it];
    std::lock_guard runLock(run->mu);
    if (run->meta.app == appID) out.push_back(run->meta);
  }
  return out;
}

bool RunStore::Busy(const std::string& appID) {
  std::lock_guard lock(mu_);
  for (const auto& id : order_) {
    auto& run = runs_[id];
    std::lock_guard runLock(run->mu);
    if (run->meta.app == appID && waiting(run->meta)) return true;
  }
  return false;
}

// Changes the records in memory and moves no files. Paths built from them afterwards use the new
// id, so the files have to be in that app's folder to be found.
void RunStore::renameApp(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  for (auto& [id, run] : runs_) {
    std::lock_guard runLock(run->mu);
    if (run->meta.app == from) run->meta.app = to;
  }
}

// Gives the run's events from index since on, counted from 0. With five events and since 3 it
// gives the last two; a start at or past the end gives none, and a negative one gives all.
base::Result<RunStore::EventsAnswer> RunStore::Events(const std::string& id, int64_t since) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return base::fail(base::Error::notFound(kNoSuchRun));
    run = it->second;
  }
  EventsAnswer a;
  std::vector<core::Event> all;
  {
    std::lock_guard lock(run->mu);
    a.meta = run->meta;
    if (!run->fromDisk) all = run->events;
  }
  // fromDisk is set at load, before the run is shared, and not changed later, so it can be read
  // without the lock. The file is read outside the lock too.
  if (run->fromDisk) all = readEventFile(dir_ + "/" + a.meta.app + "/" + a.meta.id + ".ndjson");
  size_t from = static_cast<size_t>(std::max<int64_t>(since, 0));
  if (from < all.size())
    a.events.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  return a;
}

// ---- The alert tool ----

std::string findLink(const core::Config& cfg) {
  // A configured tool is the sole candidate: if it is not found the answer is empty, and the
  // places below are not tried.
  if (!cfg.Link.empty()) return foundProgram(core::expand(cfg.Link));
  std::string home = base::userHomeDir();
  if (!home.empty()) {
    for (const char* dir : {"/.local/bin/", "/bin/"}) {
      std::string p = home + dir + "vellumark-link";
      if (isRegularFile(p)) return p;
    }
  }
  if (auto p = foundProgram("vellumark-link"); !p.empty()) return p;
  // The tool's own install place.
  std::string local = base::envOr("LOCALAPPDATA");
  if (!local.empty()) return foundProgram(local + "/Vellumark/bin/vellumark-link");
  return "";
}

// ---- Recipes ----

std::vector<Recipe> parseRecipes(std::string_view text) {
  // Two hashes followed by white space make a heading. A "###" line does not match and stays part
  // of the prompt around it.
  static const RE2 kHeading(R"((?m)^##\s+(.+?)\s*$)");
  struct Heading {
    std::string name;
    size_t start, end;
  };
  std::vector<Heading> headings;
  re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= text.size() &&
         kHeading.Match(whole, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    // The groups point into text itself, so subtracting its start gives the offset.
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    headings.push_back({std::string(groups[1].data(), groups[1].size()), start, end});
    pos = std::max(end, start + 1);
  }
  std::vector<Recipe> out;
  for (size_t i = 0; i < headings.size(); ++i) {
    // A prompt runs from the end of its heading to the start of the next one or the end of the
    // text. From "intro", "## A", "do x", "## B" on four lines comes one recipe, A with "do x":
    // text before the first heading is ignored, and B has no prompt.
    size_t stop = i + 1 < headings.size() ? headings[i + 1].start : text.size();
    Recipe r{std::string(base::trimSpace(headings[i].name)),
             std::string(base::trimSpace(text.substr(headings[i].end, stop - headings[i].end)))};
    if (!r.name.empty() && !r.prompt.empty()) out.push_back(std::move(r));
  }
  return out;
}

// Reads DESK.md directly for a local workspace and with "cat" for a remote one. A missing file, a
// failed connection and a timeout all give an empty list.
std::vector<Recipe> workspaceRecipes(const core::Workspace& ws) {
  std::string path = ws.Path + "/DESK.md";
  if (ws.SSH.empty()) {
    auto text = base::readFile(base::expandHome(path));
    return text ? parseRecipes(*text) : std::vector<Recipe>{};
  }
  // The command passes through a shell on the other side, so the path must be quoted to stay one
  // word.
  std::string command = "cat " + shellQuote(path);
  base::RunOptions o;
  if (ws.SSH.starts_with("wsl:")) {
    auto argv = core::wslCommand(ws.SSH, command);
    if (!argv) return {};
    o.spawn.argv = std::move(*argv);
  } else {
    // Batch mode makes ssh fail instead of asking for a password, which nobody could type here.
    // Its 8 seconds for connecting fit within the 30 allowed for the whole read.
    o.spawn.argv = {"ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=8", ws.SSH, command};
  }
  // Kept out of the output, which is parsed as the file's text.
  o.spawn.stderrTo = base::StderrTo::discard;
  o.timeout = kRemoteReadLimit;
  auto ran = base::runProcess(o);
  if (!ran || ran->exitCode != 0 || ran->timedOut) return {};
  return parseRecipes(ran->output);
}

// ---- The bridge ops ----

base::Response runRoutes(Desk& desk, const base::Request&, const App& app, const std::string& op,
                         const json& body) {
  // The store may be null: starting a run then answers 503, asking about or cancelling one 404,
  // and "runs" an empty list.
  std::shared_ptr<RunStore> store = desk.runs();
  ordered_json ok = ordered_json::object();
  ok["ok"] = true;

  if (op == "workspace") {
    if (!runsDeclares(app, "ai")) {
      return runsRefusal(403, "a workspace session needs the \"ai\" permission in plugin.json");
    }
    if (!store) return runsRefusal(503, "the hub is not running");
    std::string prompt = str(body, "prompt");
    // Used for the emptiness check and the label; the agent gets the prompt as it was sent.
    std::string trimmed(base::trimSpace(prompt));
    if (trimmed.empty()) return runsRefusal(400, "prompt is required");
    auto ws = workspaceNamed(desk, str(body, "workspace"));
    if (!ws) {
      return runsRefusal(400,
                     "no such workspace — the hub lists the ones it allows (config.json → "
                     "workspaces)");
    }
    std::string label = str(body, "label");
    if (label.empty()) label = base::utf8::headBytes(trimmed, kLabelFromPrompt);
    core::BuildRequest req;
    req.Project = "ws:" + ws->Name;
    req.Prompt = prompt;
    req.System = str(body, "system");
    req.SessionID = str(body, "session_id");
    std::string url = str(body, "url");
    // `key`: the app's own words for one ask. Sent again with the same key
    // and body after its answer was lost, or from a second window, the ask
    // is answered with the run it queued instead of queueing another agent.
    auto asked = base::KeptMakes<std::string>::asked(
        str(body, "key"), {store->dir(), app.id, ws->Name, label, prompt, req.System, req.SessionID, url});
    if (!asked) return runsRefusal(400, asked.error().message());
    static std::mutex queueingMu;
    static base::KeptMakes<std::string> queued;
    // Held from the lookup until the new run's id is kept, so two equal asks at the same moment
    // cannot both queue a run. Both statics are shared by all desks of the process.
    std::lock_guard queueing(queueingMu);
    std::optional<RunMeta> made;
    // A kept id counts only while the store still has its run. The callback leaves that run's
    // record in made for the answer below.
    if (queued.made(*asked, [&](const std::string& id) { return (made = store->Get(id)).has_value(); })) {
      ok["run_id"] = made->id;
      ok["position"] = store->Position(made->id);
      ok["run"] = runMetaJSON(*made);
      return runsAnswer(200, ok);
    }
    auto [run, position] = store->Enqueue(app.id, *ws, label, url, std::move(req));
    RunMeta meta = metaOf(*run);
    queued.keep(*asked, meta.id);
    base::Logf("%s/workspace: run %s queued for %s (position %d)", app.id, meta.id, ws->Name,
               position);
    ok["run_id"] = meta.id;
    ok["position"] = position;
    ok["run"] = runMetaJSON(meta);
    return runsAnswer(200, ok);
  }

  if (op == "run") {
    if (!store) return runsRefusal(404, kNoSuchRun);
    int64_t since = 0;
    if (auto it = body.find("since"); it != body.end() && it->is_number()) {
      since =
          it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
    }
    // A negative start reads from the first event, and counts from there.
    since = std::max<int64_t>(since, 0);
    auto got = store->Events(str(body, "run_id"), since);
    // The app is compared after the lookup, and another app's run gets the same answer as one that
    // does not exist.
    if (!got || got->meta.app != app.id) return runsRefusal(404, kNoSuchRun);
    ok["run"] = runMetaJSON(got->meta);
    ordered_json events = ordered_json::array();
    for (const auto& e : got->events) events.push_back(ordered_json(e));
    ok["events"] = std::move(events);
    // The value to send as since next time. After since 3 and two events it is 5; with nothing new
    // it stays as it was.
    ok["next"] = since + static_cast<int64_t>(got->events.size());
    return runsAnswer(200, ok);
  }

  if (op == "runs") {
    ordered_json runs = ordered_json::array();
    if (store) {
      for (const auto& m : store->List(app.id)) runs.push_back(runMetaJSON(m));
    }
    ok["runs"] = std::move(runs);
    return runsAnswer(200, ok);
  }

  if (op == "recipes") {
    auto ws = workspaceNamed(desk, str(body, "workspace"));
    if (!ws) return runsRefusal(400, "no such workspace");
    ordered_json recipes = ordered_json::array();
    for (const auto& r : workspaceRecipes(*ws)) {
      ordered_json o = ordered_json::object();
      o["name"] = r.name;
      o["prompt"] = r.prompt;
      recipes.push_back(std::move(o));
    }
    ok["recipes"] = std::move(recipes);
    return runsAnswer(200, ok);
  }

  if (op == "run_cancel") {
    if (!store) return runsRefusal(404, kNoSuchRun);
    std::string id = str(body, "run_id");
    // Another app's run is answered as a missing one.
    auto meta = store->Get(id);
    if (!meta || meta->app != app.id) return runsRefusal(400, kNoSuchRun);
    if (auto st = store->Cancel(id); !st) return runsRefusal(400, st.error().message());
    return runsAnswer(200, ok);
  }

  return runsRefusal(404, "no such op");
}

// Asks the builder about builds and its side build under the app's own project names, then the
// store. The store is needed because a workspace run's project is "ws:" and the workspace name,
// which does not name the app.
bool detail::deskBusy(Desk& desk, const std::string& appID) {
  if (auto builder = desk.builder()) {
    if (builder->ActiveFor("desk-app:" + appID) || builder->ActiveFor("app:" + appID)) return true;
    if (auto side = builder->Side(); side && side->Project() == "desk-app:" + appID) return true;
  }
  auto store = desk.runs();
  return store && store->Busy(appID);
}

}  // namespace tessary::apphost
