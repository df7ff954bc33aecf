#include "hub/apphost/kv.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"

namespace tessary::apphost {
namespace {

using base::Error;
using base::json;
using base::Status;
using base::fail;

// Enough for any history of damage; past it a set fails instead of losing
// a damaged copy.
constexpr int kMaxBadCopies = 1000;

enum class Found { missing, store, damaged };

struct Loaded {
  KVMap store;
  Found found = Found::missing;
  Error why;  // what was wrong with a damaged file
};

// JSON numbers are doubles to the apps that keep them: 2^53 + 1 reads back
// as 2^53, and a whole double writes without a fraction.
void toDoubles(json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& item : v) toDoubles(item);
  }
}

// A null value is never stored.
KVMap withoutNulls(KVMap m) {
  std::erase_if(m, [](const auto& kv) { return kv.second.is_null(); });
  return m;
}

Loaded load(const std::string& path) {
  Loaded l;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return l;
    l.found = Found::damaged;
    l.why = Error::fromErrno("stat", path, errno);
    return l;
  }
  auto text = base::readFile(path);
  if (!text) {
    l.found = Found::damaged;
    l.why = text.error();
    return l;
  }
  l.found = Found::store;
  // An empty file holds no key: nothing to keep.
  if (base::trimSpace(*text).empty()) return l;
  auto parsed = base::parseJSON(*text);
  if (!parsed || !parsed->is_object()) {
    l.found = Found::damaged;
    l.why = parsed ? Error("not a JSON object") : parsed.error();
    return l;
  }
  toDoubles(*parsed);
  l.store = withoutNulls(std::move(parsed->get_ref<json::object_t&>()));
  return l;
}

Status keepDamaged(const App& app, const std::string& path, const Error& why) {
  for (int n = 1; n <= kMaxBadCopies; ++n) {
    std::string to = n == 1 ? path + ".bad" : base::format("%s.bad.%d", path, n);
    // Held under kvMu: the look of a file system without the flag is safe.
    int err = base::renameNoReplace(path, to);
    if (err == EEXIST) continue;
    if (err != 0) return fail(Error::fromErrno("rename", path, err));
    base::Logf("Desk: %s's data/kv.json could not be read (%v); it is kept as %s", app.id, why, to);
    return {};
  }
  return fail(base::errorf("%s: data/kv.json could not be read (%v) and there is no room to keep it",
                           app.id, why));
}

std::mutex hookMu;
std::shared_ptr<const std::function<void(const std::string&)>>& hookSlot() {
  static std::shared_ptr<const std::function<void(const std::string&)>> slot;
  return slot;
}

void tellSiteDataChanged(const std::string& id) {
  std::shared_ptr<const std::function<void(const std::string&)>> hook;
  {
    std::lock_guard lock(hookMu);
    hook = hookSlot();
  }
  if (hook && *hook) (*hook)(id);
}

Status writeStore(const App& app, const KVMap& store, const Loaded& current) {
  std::string dataDir = app.dir + "/data";
  // Only the data folder: a vanished app folder is not made again here.
  if (::mkdir(dataDir.c_str(), 0755) != 0) {
    int err = errno;
    struct stat st{};
    if (err == EEXIST && (::stat(dataDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) err = ENOTDIR;
    if (err != EEXIST) return fail(Error::fromErrno("mkdir", dataDir, err));
  }
  std::string path = kvPath(app);
  if (current.found == Found::damaged) TRY(keepDamaged(app, path, current.why));

  json j = withoutNulls(store);
  toDoubles(j);
  std::string text = TRY(base::encodeJSON(j));
  TRY(base::writeFileAtomicIn(path, text, 0644));
  tellSiteDataChanged(app.id);
  return {};
}

}  // namespace

std::string kvPath(const App& app) { return app.dir + "/data/kv.json"; }

KVMap kvAll(const App& app) { return load(kvPath(app)).store; }

Status kvSet(std::mutex& kvMu, const App& app, std::string_view key, const json& value) {
  std::lock_guard lock(kvMu);
  Loaded current = load(kvPath(app));
  KVMap store = std::move(current.store);
  if (value.is_null()) {
    store.erase(std::string(key));
  } else {
    store[std::string(key)] = value;
  }
  return writeStore(app, store, current);
}

Status kvWriteLocked(const App& app, const KVMap& store) {
  return writeStore(app, store, load(kvPath(app)));
}

Status swapAppFolder(std::mutex& kvMu, const std::string& dir, const std::string& fresh,
                     const base::SwapOptions& options) {
  std::lock_guard lock(kvMu);
  return base::swapFolder(dir, fresh, options);
}

base::Result<App> appPastSwaps(std::mutex& kvMu, const AppDirs& dirs, std::string_view id, AppFacts facts) {
  auto a = app(dirs, id, facts);
  if (a || !a.error().is(base::ErrorKind::notFound)) return a;
  // The folder locks before kvMu, as a restore under them takes it.
  auto changes = holdFolders(dirs, std::string(id));
  std::lock_guard swaps(kvMu);
  return app(dirs, id, facts);
}

void setSiteDataChanged(std::function<void(const std::string& appID)> hook) {
  auto h = std::make_shared<const std::function<void(const std::string&)>>(std::move(hook));
  std::lock_guard lock(hookMu);
  hookSlot() = std::move(h);
}

}  // namespace tessary::apphost
