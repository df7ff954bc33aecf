// Hosted team backends: the host snapshot, the team settings, the backend's
// environment and its process.
#include "hub/teams/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/sys/embedded.h"
#include "base/sys/env.h"
#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/sys/folder_swap.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/sys/procenv.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/python_runtime.h"
#include "hub/teams/install.h"
#include "hub/teams/team_apps.h"
#include "hub/teams/teams.h"

namespace tessary::teams {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

namespace {

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Accepts 1 to 64 characters: an ASCII letter first, then letters, digits or underscores.
// "load_all2" passes, while "_load" and "2load" do not. HostProcs::run applies the same rule
// before a name reaches the backend.
bool functionNameOK(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  if (!((n[0] >= 'a' && n[0] <= 'z') || upper(n[0]))) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || upper(c) || digit(c) || c == '_';
  });
}

// Lenient on purpose of reading: anything but an array gives an empty list, and elements that are
// not strings are skipped, so ["a", 3, "b"] becomes a and b.
std::vector<std::string> hostTextList(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

}  // namespace

bool hostFunctionNameOK(std::string_view n) { return functionNameOK(n); }

// These keys are also the format of the state file, so readHosted must look for the same names. An
// empty icon is left out and comes back as empty text when read.
ordered_json hostedJSON(const HostedApp& h) {
  ordered_json o;
  o["business"] = h.business;
  o["id"] = h.id;
  o["name"] = h.name;
  if (!h.icon.empty()) o["icon"] = h.icon;
  o["version"] = h.version;
  o["entry"] = h.entry;
  o["functions"] = h.functions;
  o["published"] = h.published;
  return o;
}

// Each team has a folder under this root. An app "notes" has its snapshot in notes/, with
// notes.json and notes.settings.json beside it, so swapping or removing the snapshot folder does
// not touch its record or settings.
std::string hostRoot(const std::string& dataDir) { return teamAppsRoot(dataDir) + "/.host"; }
std::string hostDir(const std::string& d, const std::string& team, const std::string& app) {
  return hostRoot(d) + "/" + team + "/" + app;
}
std::string hostStatePath(const std::string& d, const std::string& team, const std::string& app) {
  return hostDir(d, team, app) + ".json";
}
std::string hostSettingsPath(const std::string& d, const std::string& team, const std::string& app) {
  return hostDir(d, team, app) + ".settings.json";
}
std::string hostRuntimeDir(const std::string& d) { return hostRoot(d) + "/runtime"; }

// The mode given to makeDirs cannot be relied on for a folder that already exists, so the chmod
// brings the last folder of the path to 0700 in either case.
base::Status mkPrivateDir(const std::string& path) {
  if (auto made = base::makeDirs(path, 0700); !made) return made;
  if (::chmod(path.c_str(), 0700) != 0) return base::fail(base::Error::fromErrno("chmod", path, errno));
  return {};
}

// Reads the record that makes an app count as hosted. A missing file, broken JSON and a record
// that does not match its place all give nullopt, so callers see one answer: not hosted. Both
// names are checked before a path is built from them.
std::optional<HostedApp> readHosted(const std::string& d, const std::string& team, const std::string& app) {
  if (!teamIDOK(team) || !teamAppIDOK(app)) return std::nullopt;
  auto text = base::readFile(hostStatePath(d, team, app));
  if (!text) return std::nullopt;
  // With exceptions turned off, broken text gives a discarded value, which is not an object and so
  // fails the next test.
  json v = json::parse(*text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  HostedApp h;
  auto str = [&](const char* k) { return textMember(v, k); };
  h.business = str("business");
  h.id = str("id");
  // The record must name the same app and team as its path. A state file copied to another team's
  // folder or given another file name is not taken as a hosted app.
  if (h.id != app || h.business != team) return std::nullopt;
  h.name = str("name");
  h.icon = str("icon");
  if (const json* n = base::memberFold(v, "version")) h.version = intOf(*n);
  h.entry = str("entry");
  if (const json* f = base::memberFold(v, "functions")) h.functions = hostTextList(*f);
  if (const json* p = base::memberFold(v, "published")) h.published = intOf(*p);
  return h;
}

// Finds a team's apps from the state files on disk, with no index to keep in step. A missing team
// folder only sets the error code and leaves the list empty.
std::vector<HostedApp> hostedApps(const std::string& d, const std::string& team) {
  std::vector<HostedApp> out;
  if (!teamIDOK(team)) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(hostRoot(d) + "/" + team, ec)) {
    std::string name = e.path().filename().string();
    if (!name.ends_with(".json")) continue;
    // Five is the length of ".json": "notes.json" gives the stem "notes". "notes.settings.json"
    // gives "notes.settings", which the next line skips because it is a table of settings, not a
    // record.
    std::string stem = name.substr(0, name.size() - 5);
    if (stem.ends_with(".settings")) continue;
    if (auto h = readHosted(d, team, stem)) out.push_back(std::move(*h));
  }
  // Directory order is unspecified, so the sort gives callers a stable list.
  std::sort(out.begin(), out.end(), [](const HostedApp& a, const HostedApp& b) { return a.id < b.id; });
  return out;
}

std::vector<std::string> hostBusinesses(const std::string& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(hostRoot(d), ec)) {
    std::string name = e.path().filename().string();
    std::error_code ec2;
    if (!e.is_directory(ec2) || !teamIDOK(name)) continue;
    // A folder alone is not enough: a team counts only while at least one of its records can be
    // read, so folders left behind after hosting stopped start no loop.
    if (!hostedApps(d, name).empty()) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Decides which names a team may set in its backend's environment: capitals, digits and
// underscores, a capital first, at most 64 characters. API_KEY passes; PATH, PYTHONPATH and
// LD_PRELOAD do not. The refused names cover each variable hostEnv sets itself, so a variable
// added there needs a rule here too.
bool settingKeyOK(std::string_view n) {
  if (n.empty() || n.size() > 64 || !upper(n[0])) return false;
  if (!std::all_of(n.begin(), n.end(), [](char c) { return upper(c) || digit(c) || c == '_'; })) return false;
  static const std::set<std::string_view> kReserved = {"TMP",     "PATH",    "HOME",       "TEMP",
                                                       "LANG",    "TMPDIR",  "WINDIR",     "COMSPEC",
                                                       "PATHEXT", "SYSTEMROOT", "USERPROFILE"};
  if (kReserved.count(n)) return false;
  for (std::string_view p : {"LC_", "PYTHON", "LD_", "DYLD_", "TESSARY_"}) {
    if (n.starts_with(p)) return false;
  }
  return true;
}

// A missing or unreadable table reads as empty, so an app can start without settings. Names are
// checked again on the way in, and an entry with a bad name or a value that is not text is dropped
// without spoiling the rest.
std::map<std::string, std::string> readHostSettings(const std::string& d, const std::string& team,
                                                    const std::string& app) {
  std::map<std::string, std::string> out;
  auto text = base::readFile(hostSettingsPath(d, team, app));
  if (!text) return out;
  json v = json::parse(*text, nullptr, false);
  if (!v.is_object()) return out;
  for (const auto& [k, val] : v.items()) {
    if (val.is_string() && settingKeyOK(k)) out[k] = val.get<std::string>();
  }
  return out;
}

// Builds the environment from nothing instead of copying this program's own: only the names listed
// here are carried over. Home and temporary folders point into the app's folder.
std::vector<std::string> hostEnv(const std::string& folder, const std::map<std::string, std::string>& settings) {
  std::vector<std::string> env;
  std::string tmp = folder + "/tmp";
  env.push_back("HOME=" + folder);
  env.push_back("TMPDIR=" + tmp);
  env.push_back("PYTHONDONTWRITEBYTECODE=1");
  env.push_back("PYTHONIOENCODING=utf-8");
  env.push_back("PYTHONNOUSERSITE=1");
  if (auto path = base::envOr("PATH"); !path.empty()) env.push_back("PATH=" + path);
  std::string lang = base::envOr("LANG");
  // Python takes its text encoding from the locale, so a UTF-8 one is supplied when this computer
  // has no LANG.
  env.push_back("LANG=" + (lang.empty() ? std::string("C.UTF-8") : lang));
  for (const char* name : {"LC_ALL", "LC_CTYPE", "SYSTEMROOT", "WINDIR"}) {
    if (auto v = base::envOr(name); !v.empty()) env.push_back(std::string(name) + "=" + v);
  }
  env.push_back("TEMP=" + tmp);
  env.push_back("TMP=" + tmp);
  env.push_back("USERPROFILE=" + folder);
  // Settings come last, and get keeps the last value of a repeated name. The check is what stops a
  // setting from replacing one of the variables above.
  for (const auto& [k, v] : settings) {
    if (settingKeyOK(k)) env.push_back(k + "=" + v);
  }
  return env;
}

// --- Processes ---------------------------------------------------------------

HostProc::~HostProc() {
  // The kill must come before the joins: the reader waits for the end of the output and the waiter
  // for the process to exit, so joining first would block while the backend still runs. Both
  // threads use this object through a plain pointer and must be finished before its members go.
  if (child) child->killTree();
  if (reader.joinable()) reader.join();
  if (waiter.joinable()) waiter.join();
}

namespace {

// Closes the input and ends the process tree; the threads end by themselves.
void endProc(HostProc& p) {
  if (p.child) {
    p.child->closeStdin();
    p.child->killTree();
  }
}

}  // namespace

// Each data folder has one pool, made on first use. The map holds pointers, so a returned
// reference stays valid as other pools are added, until the statics are destroyed at program exit.
HostProcs& hostPool(const std::string& dataDir) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<HostProcs>> pools;
  std::lock_guard lock(mu);
  auto& slot = pools[dataDir];
  if (!slot) slot = std::make_unique<HostProcs>(dataDir);
  return *slot;
}

// Puts the embedded Python files where the backend can load them. It runs before each new process,
// so a missing or altered file is put right then.
base::Status HostProcs::prepare() {
  std::string dir = hostRuntimeDir(dataDir_);
  if (auto made = mkPrivateDir(dir); !made) return made;
  for (const char* name : {"team_runner.py", "ostrel_host.py", "ostrel.py"}) {
    auto body = base::embeddedFile(std::string("assets/py/") + name);
    if (!body) return base::fail(base::format("the embedded file assets/py/%s is missing", name));
    std::string path = dir + "/" + name;
    auto have = base::readFile(path);
    // A file that already matches is left alone; otherwise the write is atomic, so a backend
    // starting at the same moment does not read half a file.
    if (have && *have == *body) continue;
    if (auto w = base::writeFileAtomic(path, *body, 0600); !w) return w;
  }
  return {};
}

// Returns the app's running process or starts one. The pool lock is held throughout, so two calls
// for an app with no process yet cannot start two; starts for other apps wait meanwhile.
base::Result<std::shared_ptr<HostProc>> HostProcs::get(const HostedApp& rec) {
  std::lock_guard lock(mu_);
  std::string key = rec.business + "/" + rec.id;
  if (auto it = procs_.find(key); it != procs_.end()) {
    std::lock_guard pl(it->second->linesMu);
    // Either flag rules the old process out: one that has closed its output can no longer answer,
    // even if it has not exited yet. The code then goes on to start another.
    if (!it->second->exited && !it->second->outputEnded) return it->second;
  }
  if (auto ready = prepare(); !ready) return std::unexpected(ready.error());
  auto python = apphost::pythonBinary();
  if (!python) return base::fail("the team's host has no Python 3 set up");
  std::string folder = hostDir(dataDir_, rec.business, rec.id);
  (void)mkPrivateDir(folder + "/tmp");
  (void)mkPrivateDir(folder + "/data");
  base::SpawnOptions o;
  // "-u" turns off Python's output buffering, so an answer line arrives when it is written and not
  // when a buffer fills. The function list travels as one JSON argument.
  o.argv = {*python, "-u", hostRuntimeDir(dataDir_) + "/team_runner.py", rec.id + "--t-" + rec.business, folder,
            rec.entry, json(rec.functions).dump()};
  o.cwd = folder;
  std::map<std::string, std::string> env;
  for (const auto& line : hostEnv(folder, readHostSettings(dataDir_, rec.business, rec.id))) {
    auto eq = line.find('=');
    // The split is at the first "=", so a value may hold more of them: "TOKEN=a=b" gives the name
    // TOKEN and the value "a=b".
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  o.env = std::move(env);
  o.stderrTo = base::StderrTo::discard;
  auto child = base::Child::spawn(o);
  if (!child) return base::fail("could not start python: " + child.error().message());
  auto proc = std::make_shared<HostProc>();
  proc->child.emplace(std::move(*child));
  int out = proc->child->releaseStdout();
  // The threads get a plain pointer, not a shared one. A shared pointer held by its own thread
  // would keep the process object alive, and the destructor that ends and joins the threads would
  // not run.
  HostProc* p = proc.get();
  p->reader = std::thread([p, out] {
    std::string buf;
    buf.reserve(1 << 20);
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      // A read can end in the middle of a line or bring several at once. After "ab\ncd" the line
      // "ab\n" is handed over and "cd" waits for the next read; text still without a newline when
      // the output ends is dropped.
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard l(p->linesMu);
        p->lines.push_back(buf.substr(0, nl + 1));
        buf.erase(0, nl + 1);
        p->linesCv.notify_all();
      }
    }
    ::close(out);
    std::lock_guard l(p->linesMu);
    p->outputEnded = true;
    p->linesCv.notify_all();
  });
  // Waits for the process to exit, apart from the reader, because the end of the output and the
  // exit can come at different times and in either order.
  p->waiter = std::thread([p] {
    p->child->wait();
    std::lock_guard l(p->linesMu);
    p->exited = true;
    p->linesCv.notify_all();
  });
  // Replaces a finished process under the same key. A call still holding the old one keeps it
  // alive through its own shared pointer.
  procs_[key] = proc;
  base::Logf("teams: the backend of the hosted %s started", rec.id);
  return proc;
}

// Tells whether the pool has an entry for the key. A backend that ended by itself keeps its entry
// until it is replaced or removed.
bool HostProcs::running(const std::string& key) {
  std::lock_guard lock(mu_);
  return procs_.count(key) > 0;
}

// Ends one particular process, for a call that found it failing. The caller must not hold linesMu,
// which is taken here.
void HostProcs::kill(const std::string& key, const std::shared_ptr<HostProc>& proc) {
  endProc(*proc);
  {
    std::lock_guard l(proc->linesMu);
    proc->exited = true;
  }
  std::lock_guard lock(mu_);
  // The entry goes only if it is still this process. Another caller may have started a new one
  // under the same key, and that one must stay.
  if (auto it = procs_.find(key); it != procs_.end() && it->second == proc) procs_.erase(it);
}

// The entry is taken out under the lock but the process is ended after it is released, so other
// apps' calls do not wait for the kill. A call under way keeps its own pointer and sees the output
// end.
void HostProcs::stop(const std::string& key) {
  std::shared_ptr<HostProc> p;
  {
    std::lock_guard lock(mu_);
    if (auto it = procs_.find(key); it != procs_.end()) {
      p = it->second;
      procs_.erase(it);
    }
  }
  if (p) endProc(*p);
}

void HostProcs::stopAll() {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    // The keys are copied first because stop takes the same lock, which cannot be taken twice by
    // one thread, and erases from the map being walked.
    for (const auto& [k, _] : procs_) keys.push_back(k);
  }
  for (const auto& k : keys) stop(k);
}

// Writes one request line and takes the next output line as its answer. An answer with "ok": false
// is still a success here; serveCall looks inside it. Only trouble with the process, the time
// limit or the format makes this fail.
base::Result<json> HostProcs::run(const HostedApp& rec, const std::string& function, std::string_view args) {
  if (!functionNameOK(function) ||
      std::find(rec.functions.begin(), rec.functions.end(), function) == rec.functions.end()) {
    return base::fail(function + " is not one of this app's functions");
  }
  std::string key = rec.business + "/" + rec.id;
  std::shared_ptr<HostProc> proc = TRY(get(rec));
  // One call at a time for each process: nothing in the lines ties an answer to its request, so
  // they are matched by order alone.
  std::lock_guard call(proc->mu);
  {
    std::lock_guard l(proc->linesMu);
    // The process is checked again because this call may have waited for the lock while the call
    // ahead of it timed out and killed the backend.
    if (proc->exited || proc->outputEnded) {
      stop(key);
      return base::fail("the app's backend had stopped: try again");
    }
    // Lines left from before, such as something extra the app printed, must not be taken for this
    // call's answer.
    proc->lines.clear();
  }
  // The arguments go in as raw text, so they must be valid JSON on a single line. With {"n":1} and
  // the function "add" the request is {"args":{"n":1},"function":"add"} and a newline.
  std::string line = "{\"args\":" + std::string(args.empty() ? std::string_view("{}") : args) +
                     ",\"function\":" + json(function).dump() + "}\n";
  {
    int fd = proc->child->stdinFd();
    size_t off = 0;
    while (off < line.size()) {
      // A pipe may take only part of the line, so the loop goes on from the offset reached. A
      // closed input counts as a failed write.
      ssize_t n = fd < 0 ? -1 : ::write(fd, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        kill(key, proc);
        return base::fail("the app's backend stopped");
      }
      off += static_cast<size_t>(n);
    }
  }
  std::string got;
  {
    std::unique_lock l(proc->linesMu);
    // The limit runs from here, after the request is written; time spent waiting for an earlier
    // call is not counted. The end of the output also wakes the wait, so a crash is reported
    // without waiting out the limit.
    bool in = proc->linesCv.wait_for(l, std::chrono::milliseconds(limit_),
                                     [&] { return !proc->lines.empty() || proc->outputEnded; });
    // A late answer would otherwise be read by the next call, so the process is ended and not
    // reused. The lock is released first because kill takes it too.
    if (!in) {
      l.unlock();
      kill(key, proc);
      return base::fail(base::format("the function took more than %d seconds on the team's host; it was stopped",
                                     std::chrono::duration_cast<std::chrono::seconds>(limit_).count()));
    }
    // The wait ended with no line, so the output is over. A line that came just before the end is
    // still used.
    if (proc->lines.empty()) {
      l.unlock();
      kill(key, proc);
      return base::fail("the app's backend stopped while answering");
    }
    got = std::move(proc->lines.front());
    proc->lines.erase(proc->lines.begin());
  }
  json v = json::parse(base::trimSpace(got), nullptr, false);
  if (!v.is_object()) return base::fail("the app's backend answered something unreadable");
  return v;
}

// --- Teams' hosting operations ---------------------------------------------------

TeamStatus Teams::writeHostSnapshot(const std::string& team, const HostedApp& rec, const TeamFiles& files) {
  // Installs one version of a hosted app: the files are written to a stage folder, the backend is
  // stopped, the stage is swapped in, and only then is the record written. A failure while writing
  // files leaves the current snapshot in place.
  const std::string& d = opts_.dataDir;
  if (!teamIDOK(team) || !teamAppIDOK(rec.id)) return teamFail("not a hosted app's name");
  TRY(mkPrivateDir(hostRoot(d) + "/" + team));
  (void)::chmod(hostRoot(d).c_str(), 0700);
  std::string dir = hostDir(d, team, rec.id), stage = dir + ".new";
  // One writer of the copy at a time (two shares of the app at once): the
  // stage, and the data moved into it, are this one's alone.
  auto writing = holdNoting(base::fileLock(dir), "host copy");
  std::error_code ec;
  // This has to come before the stage is cleared: a swap cut short may have left the app's data in
  // the stage folder, and remove_all would delete it.
  base::recoverSwap(dir, "teams");
  fs::remove_all(stage, ec);
  TRY(mkPrivateDir(stage));
  auto drop = [&] {
    std::error_code e;
    fs::remove_all(stage, e);
  };
  for (const auto& [path, bytes] : files) {
    auto jailed = base::jail(stage, path);
    // Each path must stay inside the stage and also meet the depot's own rule. One bad path drops
    // the whole stage, so no partial version is installed.
    if (!jailed || !depotPathOK(path)) {
      drop();
      return teamFail("unsafe path " + path);
    }
    std::string parent = fs::path(*jailed).parent_path().string();
    (void)base::makeDirs(parent, 0700);
    if (auto w = base::writeFileAtomic(*jailed, bytes, 0600); !w) {
      drop();
      return std::unexpected(TeamError(w.error()));
    }
  }
  // The running backend may hold a data file open: stop it before the data
  // moves. The swap keeps the old snapshot with its data whole when the new
  // one cannot take its place, and whatever stops the program on the way,
  // recoverSwap finds the data in one of the two folders.
  std::string key = team + "/" + rec.id;
  teams::hostPool(d).stop(key);
  (void)mkPrivateDir(stage + "/data");
  base::SwapOptions swap;
  swap.who = "teams";
  swap.rename = opts_.rename;
  if (auto st = base::swapFolder(dir, stage, swap); !st) {
    return teamFail(base::format("could not put the new version in place: %s", st.error().message()));
  }
  HostedApp r = rec;
  // The caller's record may name another business or none. Readers compare this field with the
  // folder, so it is set to the team hosted for.
  r.business = team;
  std::string hosted = TRY(base::encodeJSON(json::parse(hostedJSON(r).dump())));
  TRY(base::writeFileAtomic(hostStatePath(d, team, rec.id), hosted, 0600));
  std::string sp = hostSettingsPath(d, team, rec.id);
  {
    std::lock_guard lock(base::fileLock(sp));
    // Only a missing table is created. Sharing a newer version of the app keeps the settings the
    // team has already entered.
    if (!fs::exists(sp, ec)) (void)base::writeFileAtomic(sp, "{}", 0600);
  }
  std::string fnList;
  for (const auto& f : rec.functions) fnList += (fnList.empty() ? "" : ", ") + f;
  base::Logf("teams: this computer hosts %s v%d for %s (functions: %s)", rec.id, rec.version, team, fnList);
  // Does nothing when the team's loop is already running; the first app hosted for a team is what
  // starts it.
  startHost(team);
  return {};
}

// Applies one change to an app's settings: all of it or nothing. Each name and value is checked
// before the table is touched, so one bad entry leaves the saved file as it was.
TeamStatus Teams::setHostSettings(const std::string& team, const std::string& app,
                                  const std::map<std::string, std::string>& set,
                                  const std::vector<std::string>& del) {
  const std::string& d = opts_.dataDir;
  std::string path = hostSettingsPath(d, team, app);
  // The page sends one change a press: two presses at once each write back
  // the table they read unless the read and the write are one step. The
  // look at the hosting is in that step too: a "stop hosting and delete"
  // removes the table under this lock, and a save after the look would
  // write it back, to come back with the next hosting.
  std::unique_lock lock = holdNoting(base::fileLock(path), "host settings");
  if (!readHosted(d, team, app)) return teamFail("this computer does not host that app");
  auto table = readHostSettings(d, team, app);
  for (const auto& [k, v] : set) {
    if (!settingKeyOK(k)) {
      return teamFail(base::format(
          "%q is not a setting name: use capitals, digits and _ (like API_KEY), not a name the system uses", k));
    }
    if (v.size() > kSettingValueLimit || v.find('\0') != std::string::npos) {
      return teamFail(base::format("the value of %s is too long", k));
    }
  }
  for (const auto& [k, v] : set) table[k] = v;
  // Deletions come after additions, so a name present in both ends up deleted.
  for (const auto& k : del) table.erase(k);
  // Counted after the deletions: an app with 50 settings can swap one for another in a single
  // change.
  if (table.size() > kSettingsLimit) return teamFail("an app has at most 50 settings");
  TRY(mkPrivateDir(hostRoot(d) + "/" + team));
  json out = json::object();
  for (const auto& [k, v] : table) out[k] = v;
  TRY(base::writeFileAtomic(path, out.dump(), 0600, ".tmp"));
  (void)::chmod(path.c_str(), 0600);
  lock.unlock();
  // A process gets its environment only when it starts. Stopping it makes the next call start one
  // with the new table.
  teams::hostPool(d).stop(team + "/" + app);
  std::string names;
  // The log gets the names only; values may be secrets.
  for (const auto& [k, _] : table) names += (names.empty() ? "" : ", ") + k;
  base::Logf("teams: settings of the hosted %s changed (%d set: %s)", app, table.size(), names);
  return {};
}

// Stops hosting one app, and with `drop` also deletes its files, data and settings. Without it
// those stay on disk and are found again if the app is hosted here later.
TeamStatus Teams::stopHostingApp(const std::string& team, const std::string& app, bool drop,
                                 const std::string& key) {
  const std::string& d = opts_.dataDir;
  const std::string asked = TRY(base::KeptMakes<bool>::asked(key, {team, app, drop ? "drop" : "keep"}));
  // One stop at a time, so a repeat finds what the first did; none in the
  // middle of a write of the copy.
  std::lock_guard stopping(stopsMu_);
  std::lock_guard writing(base::fileLock(hostDir(d, team, app)));
  if (!readHosted(d, team, app)) {
    // Sent again after its answer was lost: the first one stopped it.
    if (stops_.made(asked, [](bool) { return true; })) return {};
    return teamFail("this computer does not host that app");
  }
  teams::hostPool(d).stop(team + "/" + app);
  std::error_code ec;
  // Removing the record is what ends the hosting: from then on readHosted finds nothing, calls are
  // refused, and the team's loop ends once no other app is left.
  fs::remove(hostStatePath(d, team, app), ec);
  if (drop) {
    fs::remove_all(hostDir(d, team, app), ec);
    std::string sp = hostSettingsPath(d, team, app);
    // setHostSettings holds this same lock from its look at the record to its write, so a save
    // cannot bring the table back after this removal.
    std::lock_guard lock(base::fileLock(sp));
    fs::remove(sp, ec);
  }
  base::Logf("teams: this computer stopped hosting %s for %s", app, team);
  // Noted only at the end, so that a repeat of the same request is answered as done even though
  // the record is gone.
  stops_.keep(asked, true);
  return {};
}

}  // namespace tessary::teams
