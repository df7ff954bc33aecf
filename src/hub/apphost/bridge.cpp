#include "hub/apphost/bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/sys/clock.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/hook_slot.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/sys/secrets.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/apphost/actions.h"
#include "hub/apphost/app.h"
#include "hub/apphost/app_list.h"
#include "hub/apphost/bridge_http.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"
#include "hub/apphost/py_pool.h"
#include "hub/core/runner.h"

namespace tessary::apphost {
namespace {

using base::json;
using base::ordered_json;
using base::Request;
using base::Response;

// Counted in bytes, after masking; only the message is cut, not the level.
constexpr size_t kLogMessageLimit = 2000;
// One hour in milliseconds, 3,600,000, the unit of base::nowMs().
constexpr int64_t kReplyRepeatMs = 60 * 60 * 1000;
constexpr auto kStreamDeadline = std::chrono::seconds(60);
constexpr auto kServicesDeadline = std::chrono::seconds(90);

// ---- neighbour hooks --------------------------------------------------------

base::HookSlot<BridgeNeighbours>& bridgeNeighboursSlot() {
  static base::HookSlot<BridgeNeighbours> slot;
  return slot;
}
// One set per call, so a hook changed meanwhile cannot mix answers.
const BridgeNeighbours& bridgeNeighbours() { return bridgeNeighboursSlot().get(); }

// Sent with status 200 like the other refusals of an op, so a page has to look at "ok" and not at
// the HTTP status.
Response notYet(const std::string& what) {
  return bridgeError(200, what + " are not part of this build yet");
}

// Fetches the hook set itself instead of taking it from a Call: pyAnswer can get here from a
// deferred answer, when the Call no longer exists.
void siteDataChanged(const std::string& id) {
  const auto& n = bridgeNeighbours();
  if (n.siteDataChanged) n.siteDataChanged(id);
}

// ---- the reply memory -------------------------------------------------------

struct RecentReply {
  // The time the request was taken up, read before the reply was sent, so the repeat window starts
  // there and not when the send finished.
  int64_t at = 0;
  json answer;
};
// Guards the memory and the sends under way: a reply's check and its
// claim are one step, so the same reply at the same moment goes out once.
std::mutex replyMu;
std::condition_variable replySettled;
std::map<std::string, RecentReply>& replyMemory() {
  static std::map<std::string, RecentReply> memory;
  return memory;
}
std::set<std::string>& repliesSending() {
  static std::set<std::string> keys;
  return keys;
}
int replyWaiting = 0;

// ---- the ops ----------------------------------------------------------------

// What an op is given.
struct Call {
  Desk& desk;
  const Request& r;
  const App& app;
  const json& body;
  const BridgeNeighbours& hooks;
};

struct Op {
  // Never null, since bridge() reads its first character to tell whether there is a permission to
  // check.
  const char* needs;  // the permission checked before the op runs; "" for none
  std::function<Response(const Call&)> run;
};

// Digits, dots and dashes are refused, so a new op needs a name of ASCII letters and underscores
// or bridgeRoute will not let its path through.
bool opChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool declares(const App& app, std::string_view permission) {
  return std::find(app.permissions.begin(), app.permissions.end(), permission) !=
         app.permissions.end();
}

// A number input: a JSON number, else 0.
double numberInput(const json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_number() ? it->get<double>() : 0;
}

// An object input: a JSON object, else none.
std::optional<json> objectInput(const json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_object()) return std::nullopt;
  return *it;
}

// Hands the value on with its JSON type. A missing key and an explicit null both come out as null,
// so a handler cannot tell them apart.
json anyInput(const json& body, std::string_view key) {
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

// A result of a neighbour: its value, or its error as the bridge's.
Response valueOrError(const base::Result<json>& r) {
  return r ? bridgeValue(*r) : bridgeError(200, r.error().message());
}

// Sends the map as the top level of the answer, without the "value" wrapper. The maps passed here
// carry their own "ok" or error fields, and wrapping them would move those a level down for the
// page.
Response wholeAnswer(const json& map) {
  Response w;
  base::writeJSONTo(w, 200, map);
  return w;
}

Response logOp(const Call& c) {
  logBridgeLine(c.app.id, textInput(c.body, "level"), textInput(c.body, "message"));
  return bridgeValue(nullptr);
}

// Lets a page ask before it tries: the answer is ok with true or false, and an undeclared
// permission is not an error here.
Response canOp(const Call& c) { return bridgeValue(declares(c.app, textInput(c.body, "perm"))); }

Response probeOp(const Call&) { return bridgeValue(nullptr); }

// Goes through bridgeRecords so that the fields appJSON writes reach the page in that order.
Response listPluginsOp(const Call& c) {
  ordered_json list = ordered_json::array();
  for (const App& a : apps(c.desk.dirs())) list.push_back(appJSON(a));
  return bridgeRecords(list);
}

// The page's path inside the app's folder, or the jail's refusal.
base::Result<std::string> pagePath(const App& app, const json& body) {
  return base::jail(app.dir, textInput(body, "path"));
}

// The file's bytes, at most kBridgeReadLimit of them; none when it is no
// regular file that can be read.
base::Result<std::string> readPageFile(const std::string& path) {
  struct stat st {};
  int fd = base::openRegular(path, O_RDONLY, st);
  if (fd < 0) return base::fail("no such file");
  // Closes the descriptor on each way out below, the error returns in the loop included.
  base::sys::FdCloser closer(fd);
  auto tooLarge = [] {
    return base::fail(base::Error::tooLarge(base::format(
        "file too large: the bridge reads files of at most %d MiB", kBridgeReadLimit >> 20)));
  };
  // st_size is signed, so it is cast before the comparison with the unsigned limit.
  if (static_cast<uint64_t>(st.st_size) > kBridgeReadLimit) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte came; trying again loses nothing.
      if (errno == EINTR) continue;
      return base::fail("no such file");
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > kBridgeReadLimit) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Response readFileOp(const Call& c) {
  auto path = pagePath(c.app, c.body);
  if (!path) return bridgeError(200, path.error().message());
  auto bytes = readPageFile(*path);
  if (!bytes) return bridgeError(200, bytes.error().message());
  return bridgeValue(json(std::move(*bytes)));
}

// `path` relative to `root`, both absolute and cleaned; empty when it is the
// root itself or not below it.
std::string below(const std::string& path, const std::string& root) {
  // The general case expects a "/" after the root, but this root already ends in one: "/etc" gives
  // "etc".
  if (root == "/") return path.size() > 1 ? path.substr(1) : "";
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
      path[root.size()] != '/') {
    return "";
  }
  return path.substr(root.size() + 1);
}

// Where the write really lands, inside the app's folder as its links lead;
// the jail has already refused a place outside it.
std::string physicalRel(const std::string& appDir, const std::string& path) {
  std::error_code ec;
  auto root = std::filesystem::weakly_canonical(appDir, ec);
  if (ec) return "";
  auto real = std::filesystem::weakly_canonical(path, ec);
  if (ec) return "";
  return below(real.string(), root.string());
}

// The page's write of one file of its app's folder. The caller holds the
// desk's kvMu.
base::Status writePageFile(const App& app, const json& body) {
  auto path = TRY(pagePath(app, body));
  // The jail answers a path under the app folder's real place.
  std::error_code ec;
  std::string root = std::filesystem::weakly_canonical(app.dir, ec).string();
  if (ec) return base::fail(base::format("%s: %s", app.dir, ec.message()));
  std::string rel = below(path, base::cleanPath(root));
  TRY(pageMayWrite(rel));
  // Links inside the folder are checked where they lead as well: data/ as a
  // link to the app's own folder must not open main.py to the page.
  if (std::string real = physicalRel(app.dir, path); !real.empty() && real != rel) TRY(pageMayWrite(real));
  // A link inside the folder stays a link: the file it leads to is replaced.
  std::string target = std::filesystem::weakly_canonical(path, ec).string();
  if (ec) target = path;
  struct stat st {};
  mode_t mode = 0644;
  if (::stat(target.c_str(), &st) == 0) {
    // A FIFO would hold the call forever and a device would take the bytes.
    if (!S_ISREG(st.st_mode)) return base::fail(base::format("%s is not a regular file", rel));
    mode = st.st_mode & 07777;
  }
  // Folders inside the app's folder, never that folder itself: one moved
  // away meanwhile (a delete, a link change, an update) is not made again
  // around this one file.
  TRY(base::makeDirsBelow(base::cleanPath(root),
                          base::cleanPath(std::filesystem::path(target).parent_path().string())));
  // Written beside and renamed over, so a failed write leaves the old file whole.
  TRY(base::writeFileAtomicIn(target, textInput(body, "content"), mode));
  if (mode != 0644) (void)::chmod(target.c_str(), mode);
  return {};
}

Response writeFileOp(const Call& c) {
  {
    // The lock every swap of an app's folder holds (an update, a restore):
    // the write comes before the swap, and goes with the data the placed
    // folder keeps, or after it, into the placed folder.
    std::lock_guard swaps(c.desk.kvMu);
    if (auto st = writePageFile(c.app, c.body); !st) return bridgeError(200, st.error().message());
  }
  siteDataChanged(c.app.id);
  return bridgeValue(nullptr);
}

Response replyOp(const Call& c) {
  auto look = c.body.find("look");
  if (look != c.body.end() && look->is_boolean() && look->get<bool>()) {
    return bridgeValue(json{{"ok", true}, {"seq", 0}, {"preview", true}});
  }
  json data = anyInput(c.body, "data");
  std::string key = detail::replyKey(c.app.id, data);
  int64_t now = base::nowMs();
  std::unique_lock lock(replyMu);
  // The same reply being sent: its outcome decides (a failed one is not
  // remembered, and this one is sent in its place).
  while (repliesSending().contains(key)) {
    ++replyWaiting;
    replySettled.wait(lock);
    --replyWaiting;
  }
  auto& memory = replyMemory();
  if (auto it = memory.find(key); it != memory.end() && now - it->second.at < kReplyRepeatMs) {
    json value = json::object();
    if (it->second.answer.is_object()) value = it->second.answer;
    value["duplicate"] = true;
    return bridgeValue(value);
  }
  if (!c.hooks.sendReply) return notYet("replies to an app's owner");
  repliesSending().insert(key);
  lock.unlock();
  base::Result<json> sent = base::fail("the reply was not sent");
  {
    struct Settle {
      const std::string& key;
      base::Result<json>& sent;
      int64_t at;
      ~Settle() {
        std::lock_guard done(replyMu);
        repliesSending().erase(key);
        if (sent) replyMemory()[key] = RecentReply{at, *sent};
        replySettled.notify_all();
      }
    } settle{key, sent, now};
    sent = c.hooks.sendReply(c.app, data, "someone");
  }
  if (!sent) return bridgeError(200, sent.error().message());
  return bridgeValue(*sent);
}

Response aiRouteOp(const Call& c) {
  if (!declares(c.app, "ai")) {
    return bridgeValue(json{{"ok", false}, {"error", permissionRefusal("ai")}});
  }
  if (!c.hooks.aiRoute) {
    return bridgeValue(
        json{{"ok", false}, {"error", "this computer's AI is not part of this build yet"}});
  }
  return bridgeValue(json{{"ok", true}, {"route", c.hooks.aiRoute(core::currentConfig(c.desk.cfg()))}});
}

// Shared by the immediate and the deferred paths of pyOp. The site is told of a change on any
// answer line, since the bridge does not look into the line to see what the function did.
Response pyAnswer(const std::string& id, const base::Result<std::string>& line) {
  if (!line) return bridgeError(200, line.error().message());
  siteDataChanged(id);
  // The Python side's own answer line, as it wrote it.
  Response w;
  w.setHeader("content-type", "application/json; charset=utf-8");
  w.setHeader("cache-control", "no-store");
  w.body = *line;
  return w;
}

// Ends in one of three ways: tryCall is done and the answer goes out now, it hands back a
// continuation that waits for the remainder, or it gives neither and the entire call is made from
// the deferred step.
Response pyOp(const Call& c) {
  if (!c.app.python) {
    return bridgeError(200,
                       "this app has no Python backend (plugin.json needs the \"python\" "
                       "permission and a main.py)");
  }
  // First without waiting (this may be an I/O thread): a free, running
  // process and a quick function answer here. Anything else (a start, a
  // busy process, a slow function) finishes on the worker pool.
  std::string function = textInput(c.body, "function");
  json args = anyInput(c.body, "args");
  PyPool& pool = c.desk.py();
  auto quick = pool.tryCall(c.app, function, args, kQuickPyWait);
  if (quick.done) return pyAnswer(c.app.id, *quick.done);
  Response w;
  if (quick.rest) {
    // Runs after this op has returned, so it owns the continuation and a copy of the id; nothing
    // in it may refer to the Call.
    w.later = [id = c.app.id, rest = std::move(quick.rest)] { return pyAnswer(id, rest()); };
  } else {
    // The app, function name and arguments are owned by the closure, but the pool is held by
    // reference and so has to outlive each answer still pending.
    w.later = [&pool, app = c.app, function = std::move(function), args = std::move(args)] {
      return pyAnswer(app.id, pool.call(app, function, args));
    };
  }
  return w;
}

Response httpOp(const Call& c) { return bridgeHTTP(c.desk, c.r, c.body); }

// A key that is absent and a key stored as null both answer null.
Response kvGetOp(const Call& c) {
  KVMap store = kvAll(c.app);
  auto it = store.find(textInput(c.body, "key"));
  return bridgeValue(it == store.end() ? json(nullptr) : it->second);
}

Response kvSetOp(const Call& c) {
  if (auto st = kvSet(c.desk.kvMu, c.app, textInput(c.body, "key"), anyInput(c.body, "value"));
      !st) {
    return bridgeError(200, st.error().message());
  }
  return bridgeValue(nullptr);
}

Response kvKeysOp(const Call& c) {
  json keys = json::array();
  for (const auto& [key, value] : kvAll(c.app)) keys.push_back(key);  // a map: byte order
  return bridgeValue(keys);
}

Response listFilesOp(const Call& c) { return bridgeValue(json(listFiles(c.app))); }

// Reads and writes through one op: without a "key" it returns the whole look, with one it sets
// that key. A "value" left out is passed on as empty text.
Response lookOp(const Call& c) {
  std::string key = textInput(c.body, "key");
  if (key.empty()) return bridgeValue(json(look()));
  if (auto st = setLook(c.desk, key, textInput(c.body, "value")); !st) {
    return bridgeError(200, st.error().message());
  }
  return bridgeValue(nullptr);
}

// "ready" lets the page tell an absent legacy store from one that exists but has no items.
Response legacyStorageOp(const Call&) {
  return bridgeValue(json{{"ready", legacyExists()}, {"items", json(legacy())}});
}

Response appsReadOp(const Call& c) {
  if (!c.hooks.appsRead) return notYet("reads of other apps' data");
  return valueOrError(
      c.hooks.appsRead(c.desk, c.app, textInput(c.body, "id"), anyInput(c.body, "keys")));
}

Response remindOp(const Call& c) {
  if (!c.hooks.remind) return notYet("reminders");
  // Anything but an object becomes null, the one other form the hook accepts; hubOp below uses an
  // empty object instead.
  json o = objectInput(c.body, "o").value_or(json(nullptr));
  return bridgeValue(c.hooks.remind(c.app.id, textInput(c.body, "op"), o));
}

Response hubOp(const Call& c) {
  if (!c.hooks.runAction) return notYet("hub actions");
  json args = objectInput(c.body, "args").value_or(json::object());
  return wholeAnswer(
      c.hooks.runAction(c.desk, detail::actionName(textInput(c.body, "name")), args,
                        core::currentConfig(c.desk.cfg())));
}

Response hubActionsOp(const Call& c) {
  if (!c.hooks.actionList) return notYet("hub actions");
  return wholeAnswer(json{{"ok", true}, {"actions", c.hooks.actionList(c.desk, core::currentConfig(c.desk.cfg()))}});
}

Response runRoutesOp(const Call& c, const std::string& op) {
  if (!c.hooks.runRoutes) return notYet("background runs");
  return c.hooks.runRoutes(c.desk, c.r, c.app, op, c.body);
}

Response aiOp(const Call& c) {
  json images = json::array();
  if (auto it = c.body.find("images"); it != c.body.end() && it->is_array()) {
    for (const json& item : *it) {
      if (!item.is_object()) continue;
      images.push_back(json{{"mime", textInput(item, "mime")}, {"data", textInput(item, "data")}});
    }
  }
  return wholeAnswer(
      oneShot(textInput(c.body, "prompt"), textInput(c.body, "system"), "", images,
              core::currentConfig(c.desk.cfg())));
}

Response tvOp(const Call& c) {
  if (!c.hooks.tv) return notYet("TVs");
  return valueOrError(c.hooks.tv(c.app, c.body, c.desk.cfg()));
}

Response repliesOp(const Call& c) {
  if (!c.hooks.fetchReplies) return notYet("app inboxes");
  return valueOrError(c.hooks.fetchReplies(c.app.id));
}

Response fromPhoneOp(const Call& c) {
  if (!c.hooks.fromPhone) return notYet("requests to the phone");
  return valueOrError(c.hooks.fromPhone(c.r, c.app, c.body));
}

Response phonePhotoOp(const Call& c) {
  if (!c.hooks.phonePhoto) return notYet("photos from the phone");
  return valueOrError(c.hooks.phonePhoto(c.r, c.app.id, c.app.name, c.body));
}

// Answers ok even when the notification failed; the failure is inside the returned map.
Response liveNotifyOp(const Call& c) {
  if (!c.hooks.liveNotify) return notYet("live board notifications");
  return bridgeValue(c.hooks.liveNotify(c.app, c.body));
}

Response agentOp(const Call& c) {
  if (!c.hooks.agent) return notYet("agent sessions");
  return c.hooks.agent(c.desk, c.r, c.app, c.body);
}

// Uses the steady clock, so a change of the computer's date or time neither shortens nor stretches
// the limit. The stop token comes from the request itself.
BridgeContext contextFor(const Request& r, std::chrono::seconds limit) {
  return BridgeContext{r.gone, std::chrono::steady_clock::now() + limit};
}

Response streamOp(const Call& c) {
  if (!c.hooks.appStream) return notYet("service streams");
  // The cast cuts the fraction, so 20.9 becomes 20; a missing or non-numeric limit becomes 0.
  auto limit = static_cast<int64_t>(numberInput(c.body, "limit"));
  return valueOrError(c.hooks.appStream(c.desk, contextFor(c.r, kStreamDeadline), c.app,
                                        textInput(c.body, "op"), textInput(c.body, "app"), limit,
                                        numberInput(c.body, "since"), textInput(c.body, "name")));
}

Response servicesOp(const Call& c) {
  if (!c.hooks.appServices) return notYet("services");
  json values = objectInput(c.body, "values").value_or(json(nullptr));
  return valueOrError(c.hooks.appServices(c.desk, contextFor(c.r, kServicesDeadline), c.app,
                                          textInput(c.body, "op"), textInput(c.body, "name"),
                                          values, textInput(c.body, "action"), textInput(c.body, "key")));
}

Response assetsOp(const Call& c) {
  // Tested before the hook, so any other app gets this refusal whether or not the assets part is
  // present.
  if (c.app.id != "assets") return bridgeError(200, "assets:denied");
  if (!c.hooks.assets) return notYet("app assets");
  auto r = c.hooks.assets(c.app.dir, textInput(c.body, "op"), c.body);
  return r ? bridgeRecords(*r) : bridgeError(200, r.error().message());
}

// Built on first use and not changed afterwards, so request threads can read it without a lock. A
// new op is one more row; give it a permission name unless the handler or its hook does that check
// itself.
const std::map<std::string, Op, std::less<>>& ops() {
  // Keeps only the pointer to the name, which is fine for the string literals used below but not
  // for a temporary string.
  auto runs = [](const char* op) { return [op](const Call& c) { return runRoutesOp(c, op); }; };
  static const std::map<std::string, Op, std::less<>> table = {
      {"log", {"", logOp}},
      {"can", {"", canOp}},
      {"probe", {"", probeOp}},
      {"listPlugins", {"", listPluginsOp}},
      {"readFile", {"", readFileOp}},
      {"writeFile", {"", writeFileOp}},
      {"reply", {"reply", replyOp}},
      {"aiRoute", {"", aiRouteOp}},  // its refusal sits inside value
      {"py", {"", pyOp}},            // the Python entry stands for the permission
      {"http", {"net", httpOp}},
      {"kvGet", {"", kvGetOp}},
      {"kvSet", {"", kvSetOp}},
      {"kvKeys", {"", kvKeysOp}},
      {"listFiles", {"", listFilesOp}},
      {"look", {"", lookOp}},
      {"legacyStorage", {"", legacyStorageOp}},
      {"appsRead", {"", appsReadOp}},
      {"remind", {"reminders", remindOp}},
      {"hub", {"hub", hubOp}},
      {"hubActions", {"hub", hubActionsOp}},
      {"run", {"", runs("run")}},
      {"runs", {"", runs("runs")}},
      {"run_cancel", {"", runs("run_cancel")}},
      {"recipes", {"", runs("recipes")}},
      {"workspace", {"", runs("workspace")}},
      {"ai", {"ai", aiOp}},
      {"tv", {"", tvOp}},  // the handler checks "tv"
      {"replies", {"", repliesOp}},
      {"fromPhone", {"", fromPhoneOp}},
      {"phonePhoto", {"", phonePhotoOp}},
      {"liveNotify", {"", liveNotifyOp}},
      {"agent", {"", agentOp}},  // the handler checks "ai" and "python"
      {"stream", {"", streamOp}},
      {"services", {"", servicesOp}},
      {"assets", {"", assetsOp}},
  };
  return table;
}

// Compares in lower case, so Tool.PY counts too. Compiled .pyc files count because Python can
// import them without their source.
bool pythonFile(std::string_view name) {
  std::string lower = base::toLowerASCII(name);
  return lower.ends_with(".py") || lower.ends_with(".pyc");
}

}  // namespace

// "/bridge/notes/kvGet" gives "notes" and "kvGet". An empty id, a missing op or a further "/"
// after the op gives none, the last because "/" is not an opChar.
std::optional<std::pair<std::string, std::string>> bridgeRoute(std::string_view path) {
  constexpr std::string_view kPrefix = "/bridge/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view op = rest.substr(slash + 1);
  if (op.empty() || !std::all_of(op.begin(), op.end(), opChar)) return std::nullopt;
  return std::pair{std::string(rest.substr(0, slash)), std::string(op)};
}

// Checks the body's type itself, as it also serves callers that hold some other JSON value. Being
// lenient here, it cannot tell a missing input from an empty one.
std::string textInput(const json& body, std::string_view key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return base::toJSON(*it);
}

Response bridgeValue(const json& value) {
  Response w;
  ordered_json answer = ordered_json::object();
  answer["ok"] = true;
  answer["value"] = value;
  base::writeJSONTo(w, 200, answer);
  return w;
}

Response bridgeRecords(const ordered_json& value) {
  Response w;
  ordered_json answer = ordered_json::object();
  answer["ok"] = true;
  answer["value"] = value;
  base::writeJSONTo(w, 200, answer);
  return w;
}

Response bridgeError(int status, const std::string& text) {
  Response w;
  ordered_json answer = ordered_json::object();
  answer["ok"] = false;
  answer["error"] = text;
  base::writeJSONTo(w, status, answer);
  return w;
}

// The level is masked as well, since it is text from the page just like the message.
void logBridgeLine(const std::string& appID, const std::string& level, const std::string& text) {
  // Masked before the cut, so a key is never logged half-recognised.
  std::string message = base::maskSecrets(text).text;
  if (message.size() > kLogMessageLimit) {
    // The cut is made by bytes and can fall inside a multi-byte UTF-8 character, hence trimRune on
    // the shortened text.
    message = std::string(base::trimRune(std::string_view(message).substr(0, kLogMessageLimit)));
  }
  base::Logf("%s/%s %s", appID, base::maskSecrets(level).text, message);
}

std::string permissionRefusal(std::string_view permission) {
  return base::format("plugin.json does not declare the %q permission", permission);
}

base::Status pageMayWrite(std::string_view rel) {
  std::string path = base::cleanPath(rel);
  if (path == "plugin.json") {
    return base::fail(base::Error::badRequest(
        "plugin.json is the app's manifest: only a build changes it, not the app's page"));
  }
  std::vector<std::string> parts = base::split(path, "/");
  // The app's Python imports from _components/: a page writing there would
  // run its code as the person.
  if (parts.front() == "_components") {
    return base::fail(base::Error::badRequest(
        "_components/ holds the app's components: they change through the component "
        "operations, not the app's page"));
  }
  if (parts.front() == "data") return {};
  // Any file below a __pycache__ folder is refused whatever its name, because Python may run
  // cached bytecode from there in place of the source.
  bool inCache = std::find(parts.begin(), parts.end(), "__pycache__") != parts.end();
  if (inCache || pythonFile(parts.back())) {
    return base::fail(base::Error::badRequest(
        "the app's page cannot write Python code: only under data/"));
  }
  return {};
}

void setBridgeNeighbours(BridgeNeighbours n) { bridgeNeighboursSlot().set(std::move(n)); }

namespace detail {

std::string replyKey(const std::string& appID, const json& data) {
  std::string input = appID;
  // Separates the two parts: without it, app "a" with data 12 and app "a1" with data 2 would both
  // hash "a12" and share one remembered reply.
  input.push_back('\0');
  input += base::toJSON(data);
  return base::sha256Hex(input);
}

int replyWaiters() {
  std::lock_guard lock(replyMu);
  return replyWaiting;
}

void clearReplyMemory() {
  std::lock_guard lock(replyMu);
  replyMemory().clear();
}

}  // namespace detail

Response bridge(Desk& d, const Request& r, const std::string& id, const std::string& op) {
  // A call while the app updates is the app's after the swap, not "no app".
  auto a = appPastSwaps(d.kvMu, d.dirs(), id, AppFacts::inUse);
  if (!a) return bridgeError(404, a.error().message());
  json body;
  if (auto st = base::readJSON(r, kBridgeBodyLimit, body); !st) {
    return bridgeError(400, st.error().message());
  }
  if (!body.is_object()) return bridgeError(400, "the body is not a JSON object");
  auto it = ops().find(op);
  if (it == ops().end()) return bridgeError(404, "unknown bridge method " + op);
  const Op& o = it->second;
  if (*o.needs && !declares(*a, o.needs)) return bridgeError(200, permissionRefusal(o.needs));
  const auto& hooks = bridgeNeighbours();
  return o.run(Call{d, r, *a, body, hooks});
}

}  // namespace tessary::apphost
