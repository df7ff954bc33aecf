/*
 * Answers the desk page's calls for the app list, the saved look, the one-time hand-over of
 * browser storage and pictures of apps. What other subsystems supply comes through two sets of
 * hooks, each kept in a slot that hands out an unchanging snapshot, with defaults filled in so
 * that calls work before start-up has set them. The look and the hand-over are JSON files in the
 * data folder, read afresh at each call. The look may be rewritten at will under the desk's
 * `kvMu`, while the hand-over file is written once and its presence alone marks the hand-over as
 * done.
 */
#include "hub/apphost/app_list.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/sys/process.h"
#include "base/sys/sys.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/serving.h"
#include "hub/core/dirs.h"
#include "hub/core/runner.h"
#include "hub/core/version.h"

namespace tessary::apphost {
namespace {

using base::json;
using base::ordered_json;
using base::Request;
using base::Response;

constexpr size_t kLegacyBodyLimit = 8 << 20;
constexpr size_t kStillBodyLimit = 10'000;
// Counted in bytes, not characters; a value of exactly 40 bytes still passes.
constexpr size_t kLookValueLimit = 40;

// ---- neighbour hooks --------------------------------------------------------

template <typename T>
class Slot {
 public:
  explicit Slot(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  // The lock covers only the copying of the pointer. The caller's copy keeps its snapshot alive
  // when `set` swaps in another, so hooks run with no lock held and one request sees one
  // consistent set.
  std::shared_ptr<const T> get() {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    // Built before the lock is taken, so readers don't wait for the allocation.
    auto v = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const T> value_;
};

// Trims and lower-cases the setting, so " Auto " becomes "auto" and then "claude", as an empty one
// does. Only the id and the label are filled in; the other facts keep their defaults.
AgentFacts agentFromSettings(const core::Config& cfg) {
  AgentFacts a;
  a.id = base::toLowerASCII(base::trimSpace(cfg.Agent));
  if (a.id.empty() || a.id == "auto") a.id = "claude";
  a.label = a.id;
  return a;
}

// Fills each empty hook with a working default so that callers needn't test it. `codeAgent` is the
// exception: it stays empty, and pluginList must check it before calling.
AppListNeighbours appListResolve(AppListNeighbours n) {
  if (!n.pythonAvailable) {
    n.pythonAvailable = [] { return base::lookPath("python3", base::envOr("PATH")).has_value(); };
  }
  if (!n.agent) n.agent = agentFromSettings;
  if (!n.effectiveModel) {
    n.effectiveModel = [](const std::string&, const std::string& model) { return model; };
  }
  return n;
}

// A local static is built at first use, and the language makes that safe between threads. It
// starts with the defaults already resolved.
Slot<AppListNeighbours>& listNeighbours() {
  static Slot<AppListNeighbours> slot(appListResolve(AppListNeighbours{}));
  return slot;
}

StillNeighbours appListResolve(StillNeighbours n) {
  if (!n.cssProblem) {
    // Any non-empty text counts as a problem, so until this hook is set every picture that asks
    // for a look is refused.
    n.cssProblem = [](const std::string&) { return std::string("looks are not part of this build yet"); };
  }
  if (!n.seeApp) {
    n.seeApp = [](Desk&, const StillRequest&) -> base::Result<Still> {
      return base::fail("pictures of apps are not part of this build yet");
    };
  }
  return n;
}

Slot<StillNeighbours>& stillNeighbours() {
  static Slot<StillNeighbours> slot(appListResolve(StillNeighbours{}));
  return slot;
}

// ---- helpers ----------------------------------------------------------------

Response answer(int status, const ordered_json& value) {
  Response w;
  base::writeJSONTo(w, status, value);
  return w;
}

Response refusal(int status, const std::string& text) {
  return answer(status, ordered_json{{"ok", false}, {"error", text}});
}

// A JSON file of text values; values of any other kind are left out.
TextMap appListReadTextMap(const std::string& path) {
  TextMap out;
  json v;
  if (!base::readJSONFile(path, v) || !v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

double numberAt(const json& body, std::string_view key) {
  auto it = body.find(key);
  return it != body.end() && it->is_number() ? it->get<double>() : 0;
}

enum class Written { now, already };

// Writes the file only when none is there, and whole: the bytes go to a
// file of their own first, which is then linked into place (a link never
// replaces an existing name, so two hand-overs at once cannot overwrite).
base::Result<Written> writeOnce(const std::string& path, std::string_view bytes, mode_t mode) {
  // The random name and O_EXCL keep two writers out of each other's bytes. The file sits beside
  // its target because a hard link can't cross file systems.
  std::string tmp = path + "." + base::randHex(6) + ".tmp";
  {
    int fd = TRY(base::sys::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    base::sys::FdCloser closer(fd);
    auto st = base::sys::writeAll(fd, bytes, tmp);
    // Synced before the link, so that the final name doesn't appear ahead of its contents reaching
    // the disk.
    if (st && ::fsync(fd) != 0) st = base::fail(base::Error::fromErrno("fsync", tmp, errno));
    if (st) st = closer.close(tmp);
    if (!st) {
      ::unlink(tmp.c_str());
      return std::unexpected(st.error());
    }
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  // Saved at once, since the unlink that follows may overwrite errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return Written::now;
  if (err == EEXIST) return Written::already;
  return base::fail(base::Error::fromErrno("link", path, err));
}

// The desk page's own keys, which the apps never had.
bool deskOwnKey(const std::string& key) {
  // The first two are prefixes, so "desk:v10" matches as well; the last two must match whole.
  return key.starts_with("desk:v1") || key.starts_with("desk:gemini") || key == "desk:catalog" ||
         key == "vellumark-theme";
}

}  // namespace

// Replaces the whole set: a hook left empty here goes back to its default, not to the one set
// earlier.
void setAppListNeighbours(AppListNeighbours n) { listNeighbours().set(appListResolve(std::move(n))); }
void setStillNeighbours(StillNeighbours n) { stillNeighbours().set(appListResolve(std::move(n))); }

// ---- the app list -----------------------------------------------------------

std::string defaultModel(const core::Config& cfg, const AgentFacts& agent) {
  // The first non-blank text wins: the agent's entry in `Models`, then `Model` for "claude" only,
  // then the agent's own default. An entry of only spaces counts as missing. The hook has the last
  // word, even on an empty name.
  std::string model;
  if (auto it = cfg.Models.find(agent.id); it != cfg.Models.end()) {
    model = std::string(base::trimSpace(it->second));
  }
  if (model.empty() && agent.id == "claude") model = std::string(base::trimSpace(cfg.Model));
  if (model.empty()) model = agent.defaultModel;
  return listNeighbours().get()->effectiveModel(agent.id, model);
}

Response pluginList(Desk& d) {
  const core::Config& cfg = d.cfg();
  auto nb = listNeighbours().get();
  // The agent, its model and the workspaces as last saved, which builds
  // and the apps' agent sessions use at once.
  const core::Config now = core::currentConfig(cfg);
  AgentFacts agent = nb->agent(now);

  ordered_json plugins = ordered_json::array();
  for (const App& a : apps(d.dirs())) plugins.push_back(appJSON(a));
  ordered_json workspaces = ordered_json::array();
  for (const auto& w : now.Workspaces) {
    ordered_json o{{"name", w.Name}, {"path", w.Path}};
    if (!w.SSH.empty()) o["remote"] = w.SSH;
    workspaces.push_back(std::move(o));
  }
  auto listed = [](const AgentFacts& a) {
    ordered_json out = ordered_json::array();
    for (const auto& m : a.models) {
      ordered_json o{{"id", m.id}, {"label", m.label}};
      if (!m.minVersion.empty()) o["min_version"] = m.minVersion;
      out.push_back(std::move(o));
    }
    return out;
  };
  ordered_json models = ordered_json::array();
  // A starter agent, or one with its own AI, offers no choice of models, yet `model_default` is
  // still sent.
  if (!agent.starter && agent.ownAI.empty()) models = listed(agent);
  // Without the hook only "claude" doubles as the code agent. Otherwise `code` keeps its defaults,
  // and the empty id below gives an empty default model.
  AgentFacts code;
  if (nb->codeAgent) code = nb->codeAgent(now);
  else if (agent.id == "claude") code = agent;

  ordered_json o = ordered_json::object();
  o["plugins"] = std::move(plugins);
  o["repo"] = cfg.PluginsRepo;
  o["hub"] = true;
  o["python_available"] = nb->pythonAvailable();
  o["agent_label"] = agent.label;
  o["version"] = core::kVersion;
  o["extension_dir"] = d.extDir();
  o["workspaces"] = std::move(workspaces);
  o["app_origins"] = true;
  o["starter"] = agent.starter;
  o["own_ai"] = agent.ownAI;
  o["agent_id"] = agent.id;
  o["models"] = std::move(models);
  o["model_default"] = defaultModel(now, agent);
  o["model_recommended"] = agent.recommended;
  o["code_models"] = listed(code);
  o["code_model_default"] = code.id.empty() ? std::string() : defaultModel(now, code);
  return answer(200, o);
}

// ---- the look ---------------------------------------------------------------

std::string lookPath() { return core::DataDir() + "/desk_look.json"; }

TextMap look() { return appListReadTextMap(lookPath()); }

base::Status setLook(Desk& d, const std::string& key, const std::string& value) {
  if ((key != "desk:theme" && key != "desk:size") || value.size() > kLookValueLimit) {
    return base::fail(base::Error::badRequest("look: only desk:theme and desk:size, short values"));
  }
  // Held from the read to the write, so that two changes at once can't drop each other's key.
  std::lock_guard lock(d.kvMu);
  TextMap m = look();
  // An empty value removes the key instead of storing an empty text.
  if (value.empty()) {
    m.erase(key);
  } else {
    m[key] = value;
  }
  std::string text = TRY(base::encodeJSON(json(m)));
  return base::writeFileAtomic(lookPath(), text, 0644);
}

// ---- the storage hand-over --------------------------------------------------

std::string legacyPath() { return core::DataDir() + "/desk_legacy_storage.json"; }

bool legacyExists() { return base::fileExists(legacyPath()); }

TextMap legacy() { return appListReadTextMap(legacyPath()); }

Response saveLegacy(Desk&, const Request& r) {
  const ordered_json notKept{{"ok", true}, {"kept", false}};
  std::string path = legacyPath();
  // Answers before the body is read once a hand-over has been kept. This is only a shortcut: two
  // calls may both pass it, and the link in writeOnce decides between them.
  if (base::fileExists(path)) return answer(200, notKept);
  json body;
  if (auto st = base::readJSON(r, kLegacyBodyLimit, body); !st) {
    return refusal(400, st.error().message());
  }
  if (!body.is_object()) return refusal(400, "the body is not a JSON object");
  json items = body.value("items", json::object());
  // A missing or null "items" counts as empty. That still writes a file holding "{}", which ends
  // the hand-over for good.
  if (items.is_null()) items = json::object();
  if (!items.is_object()) return refusal(400, "items: not an object of texts");

  json kept = json::object();
  for (auto it = items.begin(); it != items.end(); ++it) {
    // One value that isn't text refuses the whole hand-over. Nothing has been written by then, so
    // the page can send it again.
    if (!it->is_string()) return refusal(400, base::format("items: the value of %q is not a text", it.key()));
    if (!deskOwnKey(it.key())) kept[it.key()] = *it;
  }
  auto text = base::encodeJSON(kept);
  if (!text) return refusal(200, text.error().message());
  auto written = writeOnce(path, *text, 0600);
  if (!written) return refusal(200, written.error().message());
  if (*written == Written::already) return answer(200, notKept);
  base::Logf("desk: kept %d localStorage keys from the shared origin for the apps' one-time copy",
             kept.size());
  return answer(200, ordered_json{{"ok", true}, {"kept", true}, {"keys", kept.size()}});
}

// ---- app stills -------------------------------------------------------------

namespace {

// The oldest kept version newer than `before`, or "" when none is: the app
// as the change after `before` left it is then the live one.
std::string versionAfter(const std::string& id, const std::string& before) {
  // Names are compared as text, so their sort order must follow their age. With "c", "b", "a" kept
  // and `before` "a", the loop takes "c", then "b", and returns "b".
  std::string newer;
  // Newest first: the last one that sorts after `before` is the oldest.
  for (const auto& v : snapshots(id)) {
    if (v > before) newer = v;
  }
  return newer;
}

}  // namespace

Response appStillAPI(Desk& d, const Request& r) {
  json body;
  if (auto st = base::readJSON(r, kStillBodyLimit, body); !st) {
    return refusal(400, st.error().message());
  }
  if (!body.is_object()) return refusal(400, "the body is not a JSON object");
  auto nb = stillNeighbours().get();

  auto a = app(d.dirs(), textInput(body, "id"));
  if (!a) return refusal(200, a.error().message());

  const std::string before = textInput(body, "before");
  // "side" counts only together with "before"; without one the live app is pictured.
  const bool after = !before.empty() && textInput(body, "side") == "after";
  // The version pictured, "" for the live app.
  std::string version = before;
  if (after) version = versionAfter(a->id, before);
  // An empty version means the live app, which needs no kept folder. "gone" lets the page tell a
  // dropped version from other failures.
  if (!version.empty() && !wasRoot(a->id, "~was/" + version + "/").kept) {
    return answer(200, ordered_json{{"ok", false},
                                    {"gone", true},
                                    {"error", "that version is not kept any more"}});
  }

  std::string css = textInput(body, "css");
  if (!css.empty()) {
    if (std::string problem = nb->cssProblem(css); !problem.empty()) {
      return refusal(200, "that look can't be shown: " + problem);
    }
  }

  StillRequest s;
  s.id = a->id;
  s.width = static_cast<int>(numberAt(body, "width"));
  s.height = static_cast<int>(numberAt(body, "height"));
  auto dark = body.find("dark");
  s.dark = dark != body.end() && dark->is_boolean() && dark->get<bool>();
  // Works the path out afresh from `version`, since it may run twice. For version "a" with a look
  // it is "~was/a/?desk_style=...", and for the live app just "?desk_style=...". The URL form of
  // base64 keeps the CSS from breaking the query.
  auto take = [&]() -> base::Result<Still> {
    s.path = version.empty() ? "" : "~was/" + version + "/";
    if (!css.empty()) {
      s.path += (s.path.find('?') == std::string::npos ? "?" : "&");
      s.path += "desk_style=" + base::base64URLEncode(css);
    }
    return nb->seeApp(d, s);
  };
  auto still = take();
  // Every change keeps a version before it touches the app: one kept while
  // the live app was being pictured means the picture may show that next
  // change. The version kept is the app as this change left it.
  if (still && after && version.empty()) {
    version = versionAfter(a->id, before);
    // One repeat is enough, as the path now names a kept version and no longer the live app.
    if (!version.empty()) still = take();
  }
  if (!still) return refusal(200, still.error().message());
  // Reports what was really pictured: after a repeat, "live" is false and "version" names the kept
  // one.
  return answer(200, ordered_json{{"ok", true},
                                  {"image", "data:" + still->mime + ";base64," + still->base64},
                                  {"live", version.empty()},
                                  {"version", version}});
}

}  // namespace tessary::apphost
