#include "hub/phone/peeks.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/folder_swap.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "hub/apphost/app.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/kv.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/builder/router.h"
#include "hub/core/code_file.h"
#include "hub/core/dirs.h"
#include "hub/core/hub.h"
#include "hub/phone/args.h"
#include "hub/phone/outbox.h"
#include "hub/phone/photos.h"
#include "hub/phone/steps.h"

namespace tessary::phone {
namespace {

using namespace std::chrono_literals;
using base::json;
using base::ordered_json;

constexpr size_t kPeekAnswerBody = 20'000'000;
constexpr size_t kPeekDeskBody = 10'000;
// Longer than kPeekWait, so a silent phone ends in peekAsk's own timeout message before this limit
// fires.
constexpr auto kPeekDeskLimit = 50s;
// Bytes of one file's text; a larger file is skipped and the rest of the app is still brought.
constexpr size_t kBringFileMax = 5'000'000;

constexpr auto kPeekWait = 45s;

// Guards only the replaceable waiter. peekAsk copies it out, so no wait runs under this lock.
std::mutex peekWaiterMu;
detail::PeekWaiter& peekWaiter() {
  static detail::PeekWaiter w;
  return w;
}

// One question to the phone. Everything but `answer` is set before the request enters the table
// and stays as it is; `answer` is written and read under PeekTable::mu, and while it is empty the
// request counts as pending.
struct PeekReq {
  std::string id, op, app;
  int64_t at = 0;
  std::optional<std::string> answer;
  std::shared_ptr<WakeChannel> done = std::make_shared<WakeChannel>();
};

// An entry lives as long as the peekAsk call that added it, so an id found here has an asker that
// has not returned yet.
struct PeekTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<PeekReq>> open;
};

PeekTable& peeks() {
  static PeekTable t;
  return t;
}

// Held over the whole read, change and write in setPhoneOrigin, so two brings at once cannot lose
// each other's entry. readPhoneOrigins does not take it.
std::mutex originsMu;

std::string originsPath() { return core::DataDir() + "/phone-origins.json"; }

// The keys go in in the order the outbox lists them, which ordered_json keeps; peekItem appends
// its own after these.
ordered_json peekShort(const PeekReq& q) {
  ordered_json item = ordered_json::object();
  item["kind"] = "peek";
  item["id"] = q.id;
  item["name"] = "";
  item["at"] = q.at;
  return item;
}

// 1 to 64 lower-case letters, digits, "_" or "-", starting with a letter or digit: "notes-2"
// passes, "-notes" and "Notes" do not.
bool phoneAppID(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!plain(id[0])) return false;
  for (char c : id) {
    if (!plain(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// setPhoneOrigin only adds or overwrites entries, so an entry alone does not prove that its app is
// still here.
bool appExists(apphost::Desk& desk, const std::string& id) {
  return apphost::app(desk.dirs(), id, apphost::AppFacts::inUse).has_value();
}

base::Response deskAnswer(const ordered_json& fields) {
  base::Response w;
  base::writeJSONTo(w, 200, fields);
  return w;
}

// Passes the phone's own entries on and adds "here" to those already brought. An answer that is
// not JSON or has no "apps" array gives an empty list, not an error.
base::Response listApps(apphost::Desk& desk, std::stop_token stop) {
  auto answer = peekAsk(stop, "apps", "");
  if (!answer) return builder::errorAnswer(200, answer.error().message());
  ordered_json apps = ordered_json::array();
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
  // next line tests.
  auto parsed = ordered_json::parse(*answer, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto it = parsed.find("apps");
    if (it != parsed.end() && it->is_array()) apps = *it;
  }
  // The origins turned round: own app "memo" brought from phone app "notes" becomes notes -> memo,
  // so a phone entry with id "notes" gets "here": "memo".
  std::map<std::string, std::string> here;  // phone app id -> own app id
  for (const auto& [own, phoneID] : readPhoneOrigins()) {
    if (appExists(desk, own)) here[phoneID] = own;
  }
  for (auto& a : apps) {
    if (!a.is_object()) continue;
    auto id = a.find("id");
    if (id == a.end() || !id->is_string()) continue;
    if (auto h = here.find(id->get<std::string>()); h != here.end()) a["here"] = h->second;
  }
  base::Logf("phone: its apps (%d)", apps.size());
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["apps"] = std::move(apps);
  return deskAnswer(out);
}

// Expects an answer like {"bundle":{"files":{"plugin.json":"..."}}} and hands the files to
// bringFromPhone. The id is checked first, so a malformed one never reaches the phone.
base::Response bringApp(apphost::Desk& desk, std::stop_token stop, const std::string& id) {
  if (!phoneAppID(id)) return builder::errorAnswer(200, "which app?");
  auto answer = peekAsk(stop, "app", id);
  if (!answer) return builder::errorAnswer(200, answer.error().message());
  auto parsed = base::parseJSON(*answer);
  // Both pointers lead into `parsed`, which must outlive the bringFromPhone call; a failed step
  // leaves null, so one test below covers them all.
  const json* bundle = parsed ? base::memberFold(*parsed, "bundle") : nullptr;
  const json* files = bundle ? base::memberFold(*bundle, "files") : nullptr;
  if (!files || !files->is_object() || files->empty()) return builder::errorAnswer(200, "the phone sent no app");
  auto brought = bringFromPhone(desk, id, *files);
  if (!brought) return builder::errorAnswer(200, brought.error().message());
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["app"] = apphost::appJSON(*brought);
  return deskAnswer(out);
}

// The manifest without "inbox", written back sorted with two-space indents.
void dropInbox(const std::string& dir) {
  std::lock_guard held(apphost::manifestLock(dir));
  json manifest;
  if (!base::readJSONFile(dir + "/plugin.json", manifest) || !manifest.is_object()) return;
  manifest.erase("inbox");
  (void)base::writeFileAtomic(dir + "/plugin.json", base::toJSONIndent(manifest) + "\n", 0644);
}

// Everything of the app folder `from` but its data, links as links, into
// `to`.
base::Status copyAllButData(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "data") continue;
    std::error_code cec;
    fs::copy(it->path(), to + "/" + it->path().filename().string(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, cec);
    if (cec) return base::fail(base::format("copy %s: %s", it->path().string(), cec.message()));
  }
  if (ec) return base::fail(base::format("read %s: %s", from, ec.message()));
  return {};
}

}  // namespace

// Fails at once when no phone is paired or its latest look is too old, since waiting would be
// pointless. Otherwise it adds a request, waits, and takes the answer out under the table's lock.
// The bytes are returned even if they are not JSON; the callers parse them.
base::Result<std::string> peekAsk(std::stop_token stop, const std::string& op, const std::string& app) {
  PhoneState st = phoneState();
  if (!st.paired) return base::fail("no phone is paired with this computer");
  if (!st.open) return base::fail("open Tessary on your phone: it answers only while it is open");
  auto q = std::make_shared<PeekReq>();
  q->id = base::randHex(8);
  q->op = op;
  q->app = app;
  q->at = base::nowMs();
  PeekTable& t = peeks();
  {
    std::lock_guard lock(t.mu);
    // Must come before outboxWake, or the woken look could list the table without this request.
    t.open[q->id] = q;
  }
  // Takes the request out on every way out of this function, so a late answer gets "nothing
  // asked". It locks the table itself, so no return below may happen with t.mu held. `id` refers
  // into `q`, which is declared earlier and so outlives this guard.
  struct Remove {
    PeekTable& t;
    const std::string& id;
    ~Remove() {
      std::lock_guard lock(t.mu);
      t.open.erase(id);
    }
  } cleanup{t, q->id};
  outboxWake();
  detail::PeekWaiter waiter;
  {
    std::lock_guard lock(peekWaiterMu);
    waiter = peekWaiter();
  }
  bool answered = waiter ? waiter(*q->done, stop, kPeekWait) : q->done->wait(stop, kPeekWait);
  std::optional<std::string> got;
  if (answered) {
    std::lock_guard lock(t.mu);
    got = q->answer;
  }
  if (!got) {
    // Without an answer, a fired `stop` is reported as cancelled and anything else as a timeout.
    if (stop.stop_requested()) return base::fail(base::Error::cancelled("the request ended"));
    return base::fail(base::Error::timeout("the phone did not answer: is Tessary open there, and is the phone online?"));
  }
  std::string answer = std::move(*got);
  // An object with a non-empty "refused" is a no from the phone: "off" means sharing is switched
  // off there, other text is passed on as the reason.
  auto parsed = base::parseJSON(answer);
  if (parsed && parsed->is_object()) {
    std::string refused = argText(*parsed, "refused");
    if (refused == "off") {
      return base::fail("the phone doesn't share its apps: on the phone, Settings → Let my computer see this phone's apps");
    }
    if (!refused.empty()) return base::fail("the phone said no: " + refused);
  }
  return answer;
}

std::vector<ordered_json> peekPending() {
  PeekTable& t = peeks();
  std::lock_guard lock(t.mu);
  std::vector<ordered_json> out;
  for (const auto& [id, q] : t.open) {
    // An answered request can stay in the table until its asker wakes; it must not be offered to
    // the phone again.
    if (!q->answer) out.push_back(peekShort(*q));
  }
  return out;
}

std::optional<ordered_json> peekItem(const std::string& id) {
  PeekTable& t = peeks();
  std::lock_guard lock(t.mu);
  auto it = t.open.find(id);
  if (it == t.open.end() || it->second->answer) return std::nullopt;
  ordered_json item = peekShort(*it->second);
  item["op"] = it->second->op;
  if (!it->second->app.empty()) item["app"] = it->second->app;
  return item;
}

// Keeps the whole body, "id" included, as the answer. The first answer wins: a repeat while the
// request is still in the table also gets ok but changes nothing.
base::Response peekAnswer(const base::Request& r) {
  if (r.bodyTooLarge || r.body.size() > kPeekAnswerBody) return core::Hub::fail(400, "too big");
  auto parsed = base::parseJSON(r.body);
  std::string id = parsed ? argText(*parsed, "id") : "";
  if (id.empty()) return core::Hub::fail(400, "which request?");
  PeekTable& t = peeks();
  {
    std::lock_guard lock(t.mu);
    auto it = t.open.find(id);
    if (it == t.open.end()) return core::Hub::fail(404, "nothing asked");
    if (!it->second->answer) {
      // Stored before the channel closes, so the woken asker finds it.
      it->second->answer = r.body;
      it->second->done->close();
    }
  }
  return core::Hub::writeJSON(200, json{{"ok", true}});
}

std::map<std::string, std::string> readPhoneOrigins() {
  std::map<std::string, std::string> out;
  json v;
  if (!base::readJSONFile(originsPath(), v) || !v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Entries whose value is not a string are passed over.
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

namespace {

// Every change of the origins is read, changed and written here, under the
// origins lock; `change` says whether it changed anything.
void updateOrigins(const std::function<bool(json&)>& change) {
  std::lock_guard lock(originsMu);
  json v;
  if (!base::readJSONFile(originsPath(), v) || !v.is_object()) v = json::object();
  if (!change(v)) return;
  (void)base::makeDirs(core::DataDir(), 0755);
  (void)base::writeFileAtomic(originsPath(), base::toJSON(v), 0644);
}

}  // namespace

void setPhoneOrigin(const std::string& ownID, const std::string& phoneID) {
  updateOrigins([&](json& v) {
    v[ownID] = phoneID;
    return true;
  });
}

void renamePhoneOrigin(const std::string& from, const std::string& to) {
  updateOrigins([&](json& v) {
    auto it = v.find(from);
    if (it == v.end() || to.empty() || from == to) return false;
    json phoneID = *it;
    v.erase(from);
    v[to] = std::move(phoneID);
    return true;
  });
}

base::Response phoneAppsAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kPeekDeskBody, body); !st) return builder::errorAnswer(400, st.error().message());
  std::string op = argText(body, "op");
  // Fires when the client goes away or the limit runs out; it has to live until the op returns.
  base::LimitedStop limit(r.gone, kPeekDeskLimit);
  if (op == "list") return listApps(desk, limit.token());
  if (op == "bring") return bringApp(desk, limit.token(), argText(body, "app"));
  return builder::errorAnswer(200, "unknown op");
}

base::Result<apphost::App> bringFromPhone(apphost::Desk& desk, const std::string& phoneID, const json& files) {
  // One bring at a time: a second bring of the same phone app finds the
  // copy the first one made and updates it, never making another.
  static std::mutex bringing;
  std::lock_guard one(bringing);
  // A lay-down of an app folder, as every other: under the apps lock, and
  // from the look-up to the swap under the app folder's lock, so a hand
  // save, a delete or an Undo of the app comes before or after the whole
  // bring, never between its copy and its swap, which would put the folder
  // back as the copy found it.
  std::lock_guard apps(desk.appsMu);
  std::string id;
  std::optional<apphost::App> before;
  std::vector<std::unique_lock<std::mutex>> held;
  for (const auto& [own, from] : readPhoneOrigins()) {
    if (from != phoneID) continue;
    held = builder::holdAppFolders(desk.dirs(), own);
    // Looked up once held: an app deleted meanwhile is no copy to update.
    if (auto a = apphost::app(desk.dirs(), own); a) {
      id = own;
      before = std::move(*a);
      break;
    }
    held.clear();
  }
  if (id.empty()) id = builder::newAppID(desk, phoneID);
  const std::string& mine = desk.dirs().mine;
  // The app brought before is updated where it lives (a folder space's apps
  // folder too), so no second copy of the id shadows it.
  std::string dir = before && before->own ? before->dir : mine.empty() ? "" : mine + "/" + id;
  if (dir.empty()) return base::fail("there is no folder for your apps");
  const bool update = before && before->dir == dir;
  if (!update && !base::isDir(dir)) {
    // Held while absent, so a writer that lays an app down there waits.
    apphost::App folder;
    folder.id = id;
    folder.dir = dir;
    held.push_back(builder::holdAppFolder(folder));
  }
  // Not over a build of the app under way, whose agent would go on writing
  // into the brought copy.
  if (update) TRY(builder::notBusy(desk, id));
  // A second bring writes over the person's later edits: keep them as a
  // version first, so "restore" brings them back.
  if (update) TRY(builder::snapshotHeld(*before));
  // The app is laid out whole beside its folder (what it holds now, the
  // phone's files over it) and swapped in: a bring cut part-way leaves the
  // app as it was, or no app at all, never a half one holding its id.
  const std::string fresh = dir + ".new";
  base::recoverSwap(dir, "Desk apps");
  base::removeTree(fresh);
  auto failed = [&fresh](base::Error e) -> base::Result<apphost::App> {
    base::removeTree(fresh);
    return base::fail(std::move(e));
  };
  if (auto made = base::makeDirs(fresh, 0755); !made) return failed(made.error());
  if (update) {
    if (auto copied = copyAllButData(dir, fresh); !copied) return failed(copied.error());
  }
  int written = 0;
  for (auto it = files.begin(); it != files.end(); ++it) {
    const std::string& path = it.key();
    if (!it->is_string() || !core::codeFileOK(path) || path.starts_with("data/")) continue;
    const std::string& text = it->get_ref<const std::string&>();
    if (text.size() > kBringFileMax) continue;
    // Inside the folder, and not the folder itself ("." and the like).
    auto rel = base::insidePath(path);
    if (!rel || rel->empty() || *rel == ".") continue;
    auto target = base::jail(fresh, *rel);
    if (!target) continue;
    if (auto made = base::makeDirs(target->substr(0, target->rfind('/')), 0755); !made) return failed(made.error());
    if (auto put = base::writeFileAtomic(*target, text, 0644); !put) return failed(put.error());
    ++written;
  }
  if (written == 0) return failed(base::Error("the phone's app had no files to bring"));
  dropInbox(fresh);
  phoneStep("laid");
  desk.py().closeApp(id);
  base::SwapOptions swap;
  swap.who = "Desk apps";
  TRY(apphost::swapAppFolder(desk.kvMu, dir, fresh, swap));
  setPhoneOrigin(id, phoneID);
  base::Logf("phone: brought %s here as %s (%d files)", phoneID, id, written);
  return apphost::app(desk.dirs(), id);
}

namespace detail {
// A peek already waiting keeps the waiter it copied; the new one counts from the next ask.
void setPeekWaiter(PeekWaiter waiter) {
  std::lock_guard lock(peekWaiterMu);
  peekWaiter() = std::move(waiter);
}
}  // namespace detail

}  // namespace tessary::phone
