/*
 * Keeps a list of agents' models and uses it to choose default models, replace retired ones and
 * hide those an installed agent is too old for. agentFeed hands out the list in memory, first
 * loaded from the kept copy or else the built-in one, and starts a background refresh when the
 * kept copy is old or missing. A refresh replaces the list only after the answer has parsed. Agent
 * versions come from running the executable with --version and are cached per path. The list and
 * the version cache each have their own mutex, and neither is held during a download or a version
 * run.
 */
#include "hub/agents/agentfeed.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/net/http_client.h"
#include "base/sys/clock.h"
#include "base/sys/embedded.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/agents/brain.h"
#include "hub/agents/run.h"
#include "hub/core/dirs.h"
#include "hub/core/version.h"

namespace tessary::agents {
namespace {

using base::json;

constexpr const char* kFeedURL = "https://vellumark.com/ai/agents.json";
constexpr const char* kBuiltIn = "assets/agents.json";
constexpr size_t kMostFeedBytes = 262'144;
constexpr auto kFeedDeadline = std::chrono::seconds(20);
// 72,000,000 ms, measured from the kept file's modification time.
constexpr int64_t kFreshFor = 20LL * 3600 * 1000;  // ms a kept copy counts as fresh
constexpr int64_t kRetryAfter = 3600LL * 1000;     // ms between refresh attempts
constexpr auto kVersionLimit = std::chrono::seconds(15);
constexpr size_t kVersionOutput = 64u << 10;
constexpr size_t kLongestConfigLine = 64u << 10;
constexpr size_t kMostConfigBytes = 4u << 20;

// ---- reading the list ----

// Type errors name where they are ("agents.codex.models[1].id").
class Reader {
 public:
  std::optional<base::Error> error;

  void fail(const std::string& where, const char* what) {
    // The first error is the one kept; later ones do not replace it.
    if (!error) error = base::Error(base::format("the feed's %s is not %s", where, what));
  }
  // Null and a missing key count as absent.
  const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  std::string str(const json& obj, const char* key, const std::string& where) {
    const json* v = member(obj, key);
    if (!v) return "";
    if (!v->is_string()) {
      fail(where + "." + key, "a string");
      return "";
    }
    return v->get<std::string>();
  }
  std::map<std::string, std::string> strings(const json& obj, const char* key,
                                             const std::string& where) {
    std::map<std::string, std::string> out;
    const json* v = member(obj, key);
    if (!v) return out;
    if (!v->is_object()) {
      // No dot is added here, unlike in str: the top level passes an empty prefix and nested calls
      // pass one ending in a dot, giving "checked_with.x" and "agents.codex.retired.x".
      fail(where + key, "an object of strings");
      return out;
    }
    for (const auto& [k, s] : v->items()) {
      if (!s.is_string()) {
        fail(where + key + "." + k, "a string");
        continue;
      }
      out[k] = s.get<std::string>();
    }
    return out;
  }
  std::vector<FeedModel> models(const json& obj, const std::string& where) {
    std::vector<FeedModel> out;
    const json* v = member(obj, "models");
    if (!v) return out;
    if (!v->is_array()) {
      fail(where + ".models", "a list");
      return out;
    }
    for (size_t i = 0; i < v->size(); ++i) {
      const json& m = (*v)[i];
      std::string at = base::format("%s.models[%d]", where, i);
      if (!m.is_object()) {
        fail(at, "an object");
        continue;
      }
      // Braces evaluate from left to right, so with several bad fields the id is reported first.
      // Missing fields become empty strings, and an empty min_version means no minimum.
      out.push_back(FeedModel{str(m, "id", at), str(m, "label", at), str(m, "min_version", at)});
    }
    return out;
  }
  // Walks an object of objects and lets fill turn each one into an Entry; at is the path, such as
  // "agents.codex", that fill passes on for error messages.
  template <typename Entry, typename Fill>
  std::map<std::string, Entry> entries(const json& root, const char* key, Fill fill) {
    std::map<std::string, Entry> out;
    const json* v = member(root, key);
    if (!v) return out;
    if (!v->is_object()) {
      fail(key, "an object");
      return out;
    }
    for (const auto& [id, e] : v->items()) {
      std::string at = std::string(key) + "." + id;
      if (!e.is_object()) {
        fail(at, "an object");
        continue;
      }
      out[id] = fill(e, at);
    }
    return out;
  }
};

// ---- process-wide state ----

struct FeedState {
  // Guards all the fields below.
  std::mutex mu;
  std::condition_variable done;  // a refresh ended
  // Replaced as a whole and not changed in place, so a caller can go on reading the list it got
  // while a refresh installs a new one.
  std::shared_ptr<const AgentFeed> list;
  // Set by agentFeed before the thread starts and cleared by that thread when it ends, which keeps
  // refreshes to one at a time.
  bool refreshing = false;
  bool attempted = false;
  int64_t lastAttempt = 0;
};

// Never destroyed: a refresh thread may still run while the process exits.
FeedState& feedState() {
  static auto* s = new FeedState;
  return *s;
}

struct CLIVersion {
  // The executable's modification time when it was asked; another value means the file has changed
  // and the version is stale.
  int64_t mod = 0;  // ns
  std::string v;
};

struct VersionCache {
  std::mutex mu;
  std::map<std::string, CLIVersion> byPath;
  std::set<std::string> asking;  // paths whose --version runs now
  std::condition_variable answered;
};

VersionCache& versionCache() {
  static auto* c = new VersionCache;
  return *c;
}

// Tries the kept copy, then the built-in list, then an empty list, so the result is not null. A
// kept copy that no longer parses is passed over. It runs with the feed lock held and must not
// take it again.
std::shared_ptr<const AgentFeed> loadHeld() {
  std::string cache = feedCache();
  if (!cache.empty()) {
    if (auto bytes = base::readFileLimited(cache, kMostFeedBytes + 1)) {
      if (auto feed = parseFeed(*bytes)) return std::make_shared<const AgentFeed>(std::move(*feed));
    }
  }
  if (auto feed = parseFeed(detail::builtInFeed())) {
    return std::make_shared<const AgentFeed>(std::move(*feed));
  }
  return std::make_shared<const AgentFeed>();
}

// The kept copy's age in ms; none when there is no kept copy.
std::optional<int64_t> keptAge() {
  std::string cache = feedCache();
  struct stat st{};
  if (cache.empty() || ::stat(cache.c_str(), &st) != 0) return std::nullopt;
  // Whole milliseconds, to match nowMs: seconds times 1000 plus nanoseconds divided by a million.
  int64_t mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return base::nowMs() - mod;
}

void refreshAgentFeed() {
  // Declared first so that it is destroyed last: every return path clears refreshing and wakes the
  // waiters, and the lock taken further down for the new list has been released by then. The mutex
  // is not recursive, so taking it twice would hang the thread.
  struct Done {
    ~Done() {
      auto& s = feedState();
      std::lock_guard lock(s.mu);
      s.refreshing = false;
      s.done.notify_all();
    }
  } done;

  std::string url = agentFeedURL();
  // A feed setting that is not a web address, for example "off", ends the refresh here, and the
  // list at hand stays in use.
  if (!url.starts_with("http://") && !url.starts_with("https://")) return;
  base::HttpRequest req;
  req.url = url;
  req.timeout = kFeedDeadline;
  req.headers = {{"User-Agent", feedUserAgent()}};
  std::string body;
  // A longer answer is cut here and then fails to parse.
  req.onBody = [&body](std::string_view chunk) {
    // body stays at or below the limit, so the subtraction cannot wrap. Returning false at the
    // limit asks for no more data.
    body.append(chunk.substr(0, kMostFeedBytes - body.size()));
    return body.size() < kMostFeedBytes;
  };
  auto answer = base::httpRequest(req);
  if (!answer) {
    base::Logf("model list: %v (using the copy at hand)", answer.error().message());
    return;
  }
  if (answer->status != 200) {
    base::Logf("model list: HTTP %d (using the copy at hand)", answer->status);
    return;
  }
  // Parsed before anything is written, so a broken answer cannot replace a good kept copy.
  auto feed = parseFeed(body);
  if (!feed) {
    base::Logf("model list: %v (using the copy at hand)", feed.error().message());
    return;
  }
  std::string cache = feedCache();
  if (!cache.empty()) {
    // A copy that cannot be kept still serves this run.
    (void)base::makeDirs(core::HomeDir(), 0755);
    (void)base::writeFileAtomic(cache, body, 0644);
  }
  // Copied out now, as the feed is moved away before the log line needs it.
  std::string updated = feed->Updated;
  {
    auto& s = feedState();
    std::lock_guard lock(s.mu);
    s.list = std::make_shared<const AgentFeed>(std::move(*feed));
  }
  base::Logf("model list: updated %s", updated);
}

// Takes the first three numbers joined by dots: "tool 1.20.3 (beta)" gives "1.20.3", while "1.20"
// alone gives an empty string.
std::string firstVersion(std::string_view out) {
  static const RE2 kVersion(R"((\d+\.\d+\.\d+))");
  std::string v;
  re2::StringPiece in(out.data(), out.size());
  if (RE2::PartialMatch(in, kVersion, &v)) return v;
  return "";
}

std::string installedVersion(const Brain& brain, const core::Config& cfg) {
  std::string bin = brain.Binary(cfg);
  return found(bin) ? agentVersion(bin) : "";
}

}  // namespace

const AgentFeedEntry* AgentFeed::agent(std::string_view id) const {
  auto it = Agents.find(std::string(id));
  return it == Agents.end() ? nullptr : &it->second;
}

// Fields that are absent or null are accepted as empty, but one value of the wrong type rejects
// the whole feed, as does a list without agents. A caller thus gets either a complete list or an
// error, not a partly read one.
base::Result<AgentFeed> parseFeed(std::string_view bytes) {
  auto parsed = base::parseJSON(bytes);
  if (!parsed) return base::fail(parsed.error());
  const json& root = *parsed;
  if (!root.is_object()) return base::fail("the feed is not a JSON object");
  Reader r;
  AgentFeed feed;
  feed.Updated = r.str(root, "updated", "feed");
  feed.CheckedWith = r.strings(root, "checked_with", "");
  feed.Agents = r.entries<AgentFeedEntry>(root, "agents", [&r](const json& e, const std::string& at) {
    AgentFeedEntry entry;
    entry.Recommended = r.str(e, "recommended", at);
    entry.Models = r.models(e, at);
    entry.Retired = r.strings(e, "retired", at + ".");
    entry.MinVersion = r.str(e, "min_version", at);
    return entry;
  });
  feed.Own = r.entries<OwnFeedEntry>(root, "own", [&r](const json& e, const std::string& at) {
    OwnFeedEntry entry;
    entry.Models = r.models(e, at);
    entry.Retired = r.strings(e, "retired", at + ".");
    return entry;
  });
  if (r.error) return base::fail(*r.error);
  if (feed.Agents.empty()) return base::fail("the feed lists no agents");
  return feed;
}

// Returns without waiting for the network: the list at hand goes out now, and a refresh started
// here serves later calls. The kept file's age is checked on each call, but its content is read
// only while no list is held.
std::shared_ptr<const AgentFeed> agentFeed() {
  auto& s = feedState();
  std::lock_guard lock(s.mu);
  if (!s.list) s.list = loadHeld();
  auto age = keptAge();
  if (age && *age < kFreshFor) return s.list;
  int64_t now = base::nowMs();
  // The hourly limit matters when refreshes fail or the copy cannot be saved, since keptAge then
  // stays old or empty and each call would otherwise start a download.
  if (!s.refreshing && (!s.attempted || now - s.lastAttempt > kRetryAfter)) {
    s.refreshing = true;
    s.attempted = true;
    s.lastAttempt = now;
    try {
      std::thread(refreshAgentFeed).detach();
    } catch (const std::system_error& e) {
      // No thread will clear the flag now, and waitForFeedRefresh would block forever if it stayed
      // set. The attempt time remains, so the next try comes after an hour.
      s.refreshing = false;
      base::Logf("model list: %s (using the copy at hand)", e.what());
    }
  }
  return s.list;
}

std::string feedCache() {
  const std::string& home = core::HomeDir();
  return home.empty() ? "" : home + "/agents.json";
}

std::string agentFeedURL() {
  std::string v = base::envOr("VELLUMARK_AGENT_FEED");
  return v.empty() ? kFeedURL : v;
}

std::string feedUserAgent() {
  std::string ua = "vellumark-tessary/";
  ua += core::kVersion;
  ua += " (linux)";
  return ua;
}

std::string healModel(std::string_view agentID, const std::string& model) {
  if (model.empty()) return "";
  auto feed = agentFeed();
  const AgentFeedEntry* e = feed->agent(agentID);
  if (!e) return model;
  auto it = e->Retired.find(model);
  // One step only: with "a" retired to "b" and "b" to "c", asking for "a" gives "b". An empty
  // replacement or one equal to the model changes nothing.
  if (it == e->Retired.end() || it->second.empty() || it->second == model) return model;
  base::Logf("model %s is no longer available to %s; using %s", model, agentID, it->second);
  return it->second;
}

// An empty result means that no model is to be named. For codex with no chosen model, the one in
// its config file is looked up, and a name is returned only if that one is retired; otherwise its
// own setting stays in force.
std::string effectiveModel(std::string_view agentID, const std::string& model) {
  if (!model.empty()) return healModel(agentID, model);
  if (agentID == "codex") {
    std::string configured = codexConfigModel();
    if (!configured.empty()) {
      std::string healed = healModel("codex", configured);
      if (healed != configured) return healed;
    }
  }
  return "";
}

std::string codexConfigModel() {
  std::string dir = base::envOr("CODEX_HOME");
  if (dir.empty()) {
    std::string home = base::userHomeDir();
    if (home.empty()) return "";
    dir = home + "/.codex";
  }
  auto text = base::readFileLimited(dir + "/config.toml", kMostConfigBytes);
  if (!text) return "";
  // The equals sign must follow "model" directly or after blanks, so keys such as "model_provider"
  // do not match. Either quote mark works, and text after the closing one is ignored.
  static const RE2 kModel(R"re(^model\s*=\s*["']([^"']+)["'])re");
  for (const auto& raw : base::split(*text, "\n")) {
    if (raw.size() > kLongestConfigLine) break;
    // Trimming lets an indented key match and removes the "\r" of Windows line ends.
    auto line = base::trimSpace(raw);
    if (line.starts_with("[")) break;  // only top-level keys count
    std::string model;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), kModel, &model)) {
      return model;
    }
  }
  return "";
}

// Answers from the cache while the file's modification time is unchanged, and otherwise runs the
// program. The result is empty when the file is missing or prints no version. Must be called
// without the cache lock, and it can block for as long as a version run takes.
std::string agentVersion(const std::string& executable) {
  std::string path = executable;
  if (path.find('/') == std::string::npos) {
    if (auto p = base::lookPath(path, base::envOr("PATH"))) path = *p;
  }
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "";
  int64_t mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  auto& cache = versionCache();
  {
    // One run per path at a time: a second caller (the agent list while the
    // start asks) waits for its answer instead of starting the agent again.
    std::unique_lock lock(cache.mu);
    cache.answered.wait(lock, [&] { return !cache.asking.contains(path); });
    auto it = cache.byPath.find(path);
    if (it != cache.byPath.end() && it->second.mod == mod) return it->second.v;
    // Marked under the same lock as the lookup, so of several callers waiting for this path one
    // starts the run and the rest wait again.
    cache.asking.insert(path);
  }
  // However this run ends, the callers waiting on it go on.
  struct Asked {
    VersionCache& cache;
    // A reference to the local path, which must not change after this point, or the wrong entry
    // would be erased.
    const std::string& path;
    ~Asked() {
      {
        std::lock_guard lock(cache.mu);
        cache.asking.erase(path);
      }
      cache.answered.notify_all();
    }
  } asked{cache, path};
  base::RunOptions ro;
  ro.spawn.argv = {path, "--version"};
  std::map<std::string, std::string> env;
  for (const auto& e : cleanEnv()) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && eq > 0) env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  ro.spawn.env = std::move(env);
  ro.spawn.pipeStdin = false;
  ro.spawn.stderrTo = base::StderrTo::discard;
  ro.timeout = kVersionLimit;
  ro.keepHead = kVersionOutput;
  std::string v;
  if (auto ran = base::runProcess(ro)) v = firstVersion(ran->output);
  // Taken after asked was declared, so it is released before ~Asked locks the same mutex. It also
  // puts the answer in byPath before the path leaves asking, so woken callers find it there.
  std::lock_guard lock(cache.mu);
  // An empty answer from a failed or timed-out run is kept too; the program is asked again once
  // its file changes.
  cache.byPath[path] = CLIVersion{mod, v};
  return v;
}

// The feed's recommendation wins only if it is among the models this version can use. If it needs
// "2.1.0" and the agent is "2.0.9", the brain's own default is returned. A brain without a default
// gets none from the feed either.
std::string defaultModel(const AgentFeed& feed, const Brain& brain, const std::string& version) {
  std::string own = brain.DefaultModel();
  if (own.empty()) return "";
  const AgentFeedEntry* e = feed.agent(brain.ID());
  if (e && !e->Recommended.empty()) {
    for (const auto& m : feedModelsFor(feed, brain.ID(), version)) {
      if (m.ID == e->Recommended) return m.ID;
    }
  }
  return own;
}

std::string defaultModel(const Brain& brain, const core::Config& cfg) {
  if (brain.DefaultModel().empty()) return "";
  auto feed = agentFeed();
  const AgentFeedEntry* e = feed->agent(brain.ID());
  // Settled before the version is asked for, so no agent process is started when the feed
  // recommends nothing.
  if (!e || e->Recommended.empty()) return brain.DefaultModel();
  return defaultModel(*feed, brain, installedVersion(brain, cfg));
}

std::vector<FeedModel> feedModelsFor(std::string_view agentID, const std::string& version) {
  // The temporary shared_ptr lives until the call returns, and the result holds copies, so nothing
  // points into the list afterwards.
  return feedModelsFor(*agentFeed(), agentID, version);
}

std::vector<FeedModel> feedModelsFor(const AgentFeed& feed, std::string_view agentID,
                                     const std::string& version) {
  std::vector<FeedModel> out;
  const AgentFeedEntry* e = feed.agent(agentID);
  if (!e) return out;
  for (const auto& m : e->Models) {
    if (!olderThan(version, m.MinVersion)) out.push_back(m);
  }
  return out;
}

// An unknown version or no minimum counts as not older, so models stay on offer when the version
// cannot be read. "2.0.9" is older than "2.1.0"; equal versions are not.
bool olderThan(const std::string& version, const std::string& minimum) {
  return !version.empty() && !minimum.empty() && base::newerVersion(minimum, version);
}

namespace detail {

// A missing asset gives empty text, which fails to parse and sends loadHeld on to its empty list.
std::string_view builtInFeed() { return base::embeddedFile(kBuiltIn).value_or(""); }

void waitForFeedRefresh() {
  auto& s = feedState();
  std::unique_lock lock(s.mu);
  // Returns at once when no refresh is running; the predicate also covers one that ended before
  // the wait began.
  s.done.wait(lock, [&] { return !s.refreshing; });
}

void resetAgentFeed() {
  {
    auto& s = feedState();
    std::unique_lock lock(s.mu);
    // A refresh still under way would put its list back after the reset, so it has to end first.
    // The lock is then kept while the fields are cleared, and a new one cannot start in between.
    s.done.wait(lock, [&] { return !s.refreshing; });
    s.list.reset();
    s.attempted = false;
    s.lastAttempt = 0;
  }
  auto& cache = versionCache();
  std::lock_guard lock(cache.mu);
  // The asking set is left alone: version runs in progress remove their own paths, and clearing it
  // would let a second run of the same path begin.
  cache.byPath.clear();
}

}  // namespace detail

}  // namespace tessary::agents
