#include "hub/apphost/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/net/http_client.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/folder_swap.h"
#include "base/sys/hook_slot.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/sys/sys.h"
#include "base/sys/unpack.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/apps_dir.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/gallery.h"
#include "hub/apphost/kv.h"
#include "hub/core/build_settings.h"
#include "hub/core/dirs.h"
#include "hub/core/plugin_id.h"

namespace tessary::apphost {

using base::Error;
using base::fail;
using base::json;
using base::ordered_json;

namespace {

namespace fs = std::filesystem;

constexpr size_t kInstallBodyLimit = 10'000;
constexpr std::chrono::seconds kDownloadLimit{120};
constexpr const char* kOnlyMarketplace = "apps install only from the Vellumark marketplace";

std::mutex faultMu;
std::function<bool(std::string_view)>& faultHook() {
  static std::function<bool(std::string_view)> f;
  return f;
}

// The hook runs with faultMu held, so it must not call setInstallFault, which takes the same
// mutex. With no hook set the answer is false and the swap goes on.
bool faultAt(std::string_view step) {
  std::lock_guard lock(faultMu);
  return faultHook() && faultHook()(step);
}

// A download of one bundle, to a name of its own in the Gallery folder
// (installs wait for each other, but another process may download too).
struct Downloaded {
  std::string path;
  std::string sha256;
  uint64_t bytes = 0;
  // Runs on success as well as on errors, since the zip is of no use once unpacked. Pass this
  // struct by reference: a copy would remove the file when it goes out of scope.
  ~Downloaded() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

base::Status download(const std::string& folder, const std::string& url, Downloaded& out) {
  // What a download killed part way left.
  base::removeStaleFiles(folder, ".download-");
  out.path = base::format("%s/.download-%s", folder, base::hexEncode(base::randomBytes(8)));
  base::HttpRequest req;
  req.url = url;
  req.timeout = kDownloadLimit;
  req.maxBytes = kBundleLimit;
  int status = 0;
  req.onHead = [&](int s, const auto&) { status = s; };
  auto got = base::httpDownload(req, out.path);
  if (!got) {
    // A longer body is cut at the limit, and a cut body never matches.
    if (got.error().is(base::ErrorKind::tooLarge)) {
      return fail("the download does not match the checksum the marketplace published — not installed");
    }
    if (status != 0 && status != 200) return fail(base::format("could not download the app (HTTP %d)", status));
    return fail("could not download the app: " + got.error().message());
  }
  if (got->status != 200) return fail(base::format("could not download the app (HTTP %d)", got->status));
  out.sha256 = got->sha256;
  out.bytes = got->bytes;
  return {};
}

// The swap's own names beside the app's folder.
std::string freshDir(const std::string& dir) { return dir + ".new"; }

}  // namespace

void recoverInstall(const std::string& dir) { base::recoverSwap(dir, "Desk apps"); }

void recoverInstalls(Desk& d) {
  // scoped_lock takes the two mutexes together without risking a deadlock over their order.
  std::scoped_lock lock(d.installMu, d.appsMu);
  base::recoverSwapsIn(d.builtin(), "Desk apps", base::SwapRoot::program);
  base::recoverSwapsIn(d.mine(), "Desk apps", base::SwapRoot::person);
  base::recoverSwapsIn(d.drive(), "drive", base::SwapRoot::program);
}

std::vector<std::string> installsUnderway(Desk& d) {
  std::lock_guard lock(d.installingMu);
  std::vector<std::string> ids;
  for (const auto& [id, n] : d.installing) ids.push_back(id);
  return ids;
}

InstallUnderway::InstallUnderway(Desk& d, std::string id) : d_(d), id_(std::move(id)) {
  std::lock_guard lock(d_.installingMu);
  ++d_.installing[id_];
  d_.installFailed.erase(id_);
}

InstallUnderway::~InstallUnderway() {
  std::lock_guard lock(d_.installingMu);
  if (--d_.installing[id_] <= 0) d_.installing.erase(id_);
}

bool installUnderway(Desk& d, const std::string& id) {
  std::lock_guard lock(d.installingMu);
  return d.installing.contains(id);
}

std::string installFailure(Desk& d, const std::string& id) {
  std::lock_guard lock(d.installingMu);
  auto it = d.installFailed.find(id);
  return it == d.installFailed.end() ? std::string() : it->second;
}

base::Result<App> installBundle(Desk& d, const std::string& idText, const std::string& url,
                                const std::string& sha256, int64_t version,
                                const std::function<bool()>& stillWanted) {
  std::string id = TRY(core::pluginID(idText));
  if (!url.starts_with(core::makerWeb()) || sha256.size() != 64) {
    return fail(Error::badRequest(kOnlyMarketplace));
  }
  // Under way from here, also while it waits for another install, until it
  // ends whichever way.
  InstallUnderway underway(d, id);
  std::lock_guard lock(d.installMu);
  if (stillWanted && !stillWanted()) return fail(Error::cancelled(id + ": no longer to be installed"));

  Downloaded bundle;
  TRY(download(d.builtin(), url, bundle));
  if (bundle.sha256 != base::toLowerASCII(sha256)) {
    return fail("the download does not match the checksum the marketplace published — not installed");
  }

  const std::string dir = d.builtin() + "/" + id;
  const std::string fresh = freshDir(dir);
  // Every lay-down of an app folder (a restore, a Drive copy) writes the
  // same "<id>.new" and "<id>.old" and swaps under the apps lock, and what
  // must never find the app missing mid-swap (a backup's list, a reminder
  // tick) looks under it: held from the left-overs to the swap's end.
  std::lock_guard apps(d.appsMu);
  recoverInstall(dir);
  base::removeTree(fresh);

  base::UnpackOptions o;
  o.format = base::ArchiveFormat::zip;
  o.links = base::ArchiveLinks::skip;
  o.modes = base::ArchiveModes::plain;
  o.entryLimit = kBundleEntryLimit;
  o.notArchive = "the bundle is not a zip file";
  o.unsafe = [](const std::string& name) { return Error("the bundle has an unsafe path: " + name); };
  o.tooBig = [](const std::string& name) {
    return Error(base::format("the bundle's %s is larger than 100 MiB — not installed", name));
  };
  if (auto st = base::unpack(bundle.path, fresh, o); !st) {
    base::removeTree(fresh);
    return fail(st.error());
  }
  struct stat st{};
  if (::lstat((fresh + "/plugin.json").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    base::removeTree(fresh);
    return fail("the bundle has no plugin.json");
  }

  // The old folder goes aside first and is removed last: whatever stops the
  // program on the way, its data lies in one of the two folders, and
  // recoverInstall puts it back.
  d.py().closeApp(id);
  base::SwapOptions swap;
  swap.who = "Desk apps";
  swap.stopAt = faultAt;
  TRY(swapAppFolder(d.kvMu, dir, fresh, swap));

  base::Logf("installed %s v%d from the marketplace (%d bytes)", id, version, bundle.bytes);
  return app(d.dirs(), id);
}

base::Response install(Desk& d, const base::Request& r) {
  auto answer = [](int status, const ordered_json& v) {
    base::Response w;
    base::writeJSONTo(w, status, v);
    return w;
  };
  auto refuse = [&](int status, const std::string& text) {
    return answer(status, ordered_json{{"ok", false}, {"error", text}});
  };
  json body;
  if (auto st = base::readJSON(r, kInstallBodyLimit, body); !st) return refuse(400, st.error().message());
  if (!body.is_object()) return refuse(400, "the body is not a JSON object");
  std::string fields[3];
  const char* names[3] = {"id", "url", "sha256"};
  for (int i = 0; i < 3; ++i) {
    const json* v = base::memberFold(body, names[i]);
    // A missing or null field stays empty; in a direct install an empty sum does not pass
    // installBundle's length check.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return refuse(400, base::format("%s: not a text", names[i]));
    fields[i] = v->get<std::string>();
  }
  int64_t version = 0;
  if (const json* v = base::memberFold(body, "version"); v && !v->is_null()) {
    if (!v->is_number_integer()) return refuse(400, "version: not a whole number");
    version = v->get<int64_t>();
  }
  bool fromGallery = false;
  if (const json* v = base::memberFold(body, "gallery"); v && !v->is_null()) {
    if (!v->is_boolean()) return refuse(400, "gallery: not true or false");
    fromGallery = v->get<bool>();
  }
  // The Gallery names the app only: what a page kept of the index is for
  // showing, and the bundle comes from the index as the program reads it.
  auto installed = [&]() -> base::Result<App> {
    // The lambda is called at once so that a failing TRY returns into `installed`, not out of the
    // handler, and meets the same error answer below.
    if (!fromGallery) return installBundle(d, fields[0], fields[1], fields[2], version);
    return installFromGallery(d, TRY(core::pluginID(fields[0])));
  }();
  if (!installed) {
    // Only badRequest becomes a 400. A failed download or a wrong sum is answered 200 with ok
    // false, so a client has to read `ok`.
    return refuse(installed.error().is(base::ErrorKind::badRequest) ? 400 : 200, installed.error().message());
  }
  return answer(200, ordered_json{{"ok", true}, {"app", appJSON(*installed)}});
}

base::Result<ExtensionCopy> extensionLink(const std::string& extensionDir) {
  std::string home = base::userHomeDir();
  if (home.empty()) return fail("cannot find your home folder");
  std::string place = base::realFolder(home + "/Desktop") ? home + "/Desktop" : home;
  // The first name found wins and nothing is copied over it, so an existing copy is not refreshed
  // from `extensionDir`.
  for (const char* name : {"Tessary for Chrome", "Desk extension"}) {
    std::string at = place + "/" + name;
    if (base::somethingAt(at)) return ExtensionCopy{at, false};
  }
  std::string at = place + "/Tessary for Chrome";
  TRY(copyTree(extensionDir, at));
  return ExtensionCopy{at, true};
}

base::Response extensionLinkRoute(Desk& d) {
  base::Response w;
  auto copy = extensionLink(d.extDir());
  if (!copy) {
    base::writeJSONTo(w, 200, ordered_json{{"ok", false}, {"error", copy.error().message()}});
  } else {
    base::writeJSONTo(w, 200, ordered_json{{"ok", true}, {"path", copy->path}, {"made", copy->made}});
  }
  return w;
}

namespace detail {
void setInstallFault(std::function<bool(std::string_view step)> fault) {
  std::lock_guard lock(faultMu);
  faultHook() = std::move(fault);
}
}  // namespace detail

}  // namespace tessary::apphost
