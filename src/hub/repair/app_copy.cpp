#include "hub/repair/app_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/folder_swap.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "hub/apphost/desk.h"
#include "hub/builder/build_state.h"

namespace tessary::repair {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

// Folders a copy never carries, at any depth.
bool skippedFolder(const std::string& name) {
  return name == "data" || name == ".git" || name == "__pycache__" || name == "node_modules";
}

// The names in a folder in byte order; none when it cannot be listed.
std::optional<std::vector<std::string>> namesIn(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

enum class Kind { folder, file, other };

Kind kindOf(const std::string& path) {
  struct ::stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Kind::other;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  if (S_ISREG(st.st_mode)) return Kind::file;
  return Kind::other;
}

// Calls `file` with each regular file below `root` ("/"-separated path)
// in walking order; `enter` decides on each folder below the root.
template <typename Enter, typename File>
void walk(const std::string& root, const std::string& rel, Enter&& enter, File&& file) {
  auto names = namesIn(rel.empty() ? root : root + "/" + rel);
  if (!names) return;
  for (const auto& name : *names) {
    std::string sub = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + sub;
    switch (kindOf(full)) {
      case Kind::folder:
        if (enter(name)) walk(root, sub, enter, file);
        break;
      case Kind::file:
        file(sub, full);
        break;
      case Kind::other:
        break;
    }
  }
}

// JSON numbers are doubles to the apps, as the key-value store reads them.
void toDoubles(json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& item : v) toDoubles(item);
  }
}

// A copy does not say which entries were strings. An entry whose text is
// JSON of another kind, and that the app's store writes back as the very
// same text, goes back as that value, so an app keeps its lists and
// numbers and a copy made again carries the same text. Anything else
// (null too, which the store drops) stays a string.
json kvValue(const std::string& text) {
  auto parsed = base::parseJSON(text);
  if (!parsed || parsed->is_string() || parsed->is_null()) return text;
  toDoubles(*parsed);
  if (base::toJSON(*parsed) != text) return text;
  return std::move(*parsed);
}

ordered_json textMap(const std::map<std::string, std::string>& m) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// A member of an object, case-blind; null when absent.
const json& member(const json& obj, std::string_view key) {
  static const json none;
  const json* v = base::memberFold(obj, key);
  return v ? *v : none;
}

base::Status textMapFrom(const json& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail("not an object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) return base::fail(base::format("%q is not text", it.key()));
    out[it.key()] = it->get<std::string>();
  }
  return {};
}

// The path `rel` under `dataDir`, refusing what leads out or names
// data/kv.json itself; none when the copy passes it over.
std::optional<std::string> dataTarget(const std::string& dataDir, const std::string& rel) {
  auto path = base::jail(dataDir, rel);
  if (!path) return std::nullopt;
  if (*path == base::jail(dataDir, "kv.json").value_or("")) return std::nullopt;
  return *path;
}

base::Status writeAt(const std::string& path, std::string_view bytes) {
  TRY(base::makeDirs(fs::path(path).parent_path().string(), 0755));
  // plain write: into the fresh copy, which the swap puts in place whole.
  return base::writeFile(path, bytes, 0644);
}

// Into the app's folder as it stands (only its data is swapped): a cut
// write leaves the old file.
base::Status writeBeside(const std::string& path, std::string_view bytes) {
  TRY(base::makeDirs(fs::path(path).parent_path().string(), 0755));
  return base::writeFileAtomic(path, bytes, 0644);
}

// Calls `file` with each large file of a data folder (no link, and the
// folder itself no link) that the copy does not carry.
template <typename File>
void eachLarge(const std::string& dataDir, const AppEntryData* data, File&& file) {
  if (kindOf(dataDir) != Kind::folder) return;
  // The copy's paths as they land ("./a" is "a"), so a file the copy
  // carries is never kept over the copy's version.
  std::set<std::string> carried;
  if (data) {
    for (const auto& [rel, _] : data->py) {
      if (auto clean = base::insidePath(rel)) carried.insert(*clean);
    }
  }
  walk(
      dataDir, "", [](const std::string&) { return true; },
      [&](const std::string& rel, const std::string& full) {
        struct ::stat st{};
        if (::lstat(full.c_str(), &st) != 0 || st.st_size < kLargeFile) return;
        if (rel == "kv.json" || carried.contains(rel)) return;
        file(rel, full);
      });
}

// The large files the copy lacks, linked from the old data folder into the
// new one (copied where the file system links none), so the old folder
// stays whole until the swap.
base::Status linkLarge(const std::string& dataDir, const std::string& freshData, const AppEntryData* data) {
  base::Status out;
  eachLarge(dataDir, data, [&](const std::string& rel, const std::string& full) {
    if (!out) return;
    std::string target = freshData + "/" + rel;
    out = base::makeDirs(fs::path(target).parent_path().string(), 0755);
    if (!out || ::link(full.c_str(), target.c_str()) == 0) return;
    std::error_code ec;
    if (!fs::copy_file(full, target, ec)) out = base::fail(base::Error::fromErrno("copy", full, ec.value()));
  });
  return out;
}


}  // namespace

std::mutex& layDownLock() {
  static std::mutex mu;
  return mu;
}

namespace {

std::mutex layHookMu;
std::function<void(std::string_view)>& layHookSlot() {
  static std::function<void(std::string_view)> h;
  return h;
}

}  // namespace

void detail::layStep(std::string_view step) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(layHookMu);
    hook = layHookSlot();
  }
  if (hook) hook(step);
}

namespace detail {
void setLayHook(std::function<void(std::string_view step)> hook) {
  std::lock_guard lock(layHookMu);
  layHookSlot() = std::move(hook);
}
}  // namespace detail

std::optional<std::string> decodeStdBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  return base::base64Decode(text);
}

base::Result<AppEntry> exportApp(const std::string& folder, const apphost::KVMap& kv) {
  {
    std::error_code ec;
    fs::directory_iterator probe(folder, ec);
    if (ec) return base::fail(base::format("%s: %s", folder, ec.message()));
  }
  AppEntry e;
  walk(
      folder, "", [](const std::string& name) { return !skippedFolder(name); },
      [&](const std::string& rel, const std::string& full) {
        if (rel.ends_with(".pyc")) return;
        auto bytes = base::readFile(full);
        if (!bytes || !base::utf8::valid(*bytes)) return;
        e.files[rel] = std::move(*bytes);
      });

  AppEntryData data;
  for (const auto& [key, value] : kv) {
    data.kv[key] = value.is_string() ? value.get<std::string>() : base::toJSON(value);
  }
  std::string dataDir = folder + "/data";
  if (kindOf(dataDir) == Kind::folder) {
    walk(
        dataDir, "", [](const std::string&) { return true; },
        [&](const std::string& rel, const std::string& full) {
          if (rel == "kv.json") return;
          auto bytes = base::readFile(full);
          if (!bytes) return;
          data.py[rel] = base::base64Encode(*bytes);
        });
  }
  if (!data.kv.empty() || !data.py.empty()) e.data = std::move(data);
  return e;
}

ordered_json entryJSON(const AppEntry& e) {
  ordered_json out = ordered_json::object();
  out["id"] = e.id;
  out["files"] = textMap(e.files);
  if (e.data) {
    ordered_json data = ordered_json::object();
    data["kv"] = textMap(e.data->kv);
    data["files"] = textMap(e.data->files);
    ordered_json py = ordered_json::object();
    for (const auto& [path, b64] : e.data->py) py[path] = ordered_json{{"b64", b64}};
    data["py"] = std::move(py);
    out["data"] = std::move(data);
  }
  return out;
}

std::string serializeEntry(const AppEntry& e) { return base::toJSON(entryJSON(e)); }

base::Result<AppEntry> entryFromJSON(const json& v) {
  if (!v.is_object()) return base::fail("not an object");
  AppEntry e;
  const json& id = member(v, "id");
  if (!id.is_null() && !id.is_string()) return base::fail("the id is not text");
  if (id.is_string()) e.id = id.get<std::string>();
  TRY(textMapFrom(member(v, "files"), e.files));
  const json& data = member(v, "data");
  if (data.is_null()) return e;
  if (!data.is_object()) return base::fail("data is not an object");
  AppEntryData d;
  TRY(textMapFrom(member(data, "kv"), d.kv));
  TRY(textMapFrom(member(data, "files"), d.files));
  const json& py = member(data, "py");
  if (!py.is_null()) {
    if (!py.is_object()) return base::fail("py is not an object");
    for (auto it = py.begin(); it != py.end(); ++it) {
      if (it->is_null()) continue;
      if (!it->is_object()) return base::fail(base::format("%q is not a data file", it.key()));
      const json& b64 = member(*it, "b64");
      if (!b64.is_null() && !b64.is_string()) return base::fail(base::format("%q is not a data file", it.key()));
      d.py[it.key()] = b64.is_string() ? b64.get<std::string>() : "";
    }
  }
  e.data = std::move(d);
  return e;
}

base::Result<AppEntry> parseEntry(const std::string& id, std::string_view bytes) {
  auto damaged = [&] { return base::fail(base::format("the copy in Drive is damaged: %s", id)); };
  auto v = base::parseJSON(bytes);
  if (!v) return damaged();
  auto e = entryFromJSON(*v);
  if (!e || e->id != id || !e->files.contains("plugin.json")) return damaged();
  return e;
}

std::string hashOf(std::string_view bytes) { return base::sha256Hex(bytes); }

Trimmed trimEntry(const std::string& id, const std::map<std::string, std::string>& files,
                  const AppEntryData* data) {
  AppEntry e{id, files, std::nullopt};
  if (!data) return {serializeEntry(e), {}};
  e.data = *data;
  struct Big {
    std::string path;
    int64_t size;
  };
  std::vector<Big> big;
  for (const auto& [path, b64] : data->py) {
    int64_t size = static_cast<int64_t>(b64.size() / 4 * 3);
    if (size >= kLargeFile) big.push_back({path, size});
  }
  std::sort(big.begin(), big.end(), [](const Big& a, const Big& b) {
    return a.size != b.size ? a.size > b.size : a.path < b.path;
  });
  Trimmed t{serializeEntry(e), {}};
  for (const auto& b : big) {
    if (t.text.size() <= kDriveCopyLimit) break;
    e.data->py.erase(b.path);
    t.left.push_back(base::format("%s (%.1f MB)", b.path, static_cast<double>(b.size) / 1048576.0));
    t.text = serializeEntry(e);
  }
  return t;
}

std::vector<KeptFile> keepLarge(const std::string& dataDir, const AppEntryData* data) {
  std::vector<KeptFile> kept;
  std::string parent = fs::path(dataDir).parent_path().string();
  eachLarge(dataDir, data, [&](const std::string& rel, const std::string& full) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::string tmp = parent + "/" + base::format(".kept-%d-%s", ns, fs::path(rel).filename().string());
    if (::rename(full.c_str(), tmp.c_str()) == 0) kept.push_back({rel, tmp});
  });
  return kept;
}

void restoreKept(const std::string& dataDir, const std::vector<KeptFile>& kept) {
  for (const auto& k : kept) {
    std::string target = dataDir + "/" + k.rel;
    auto made = base::makeDirs(fs::path(target).parent_path().string(), 0755);
    if (made && ::rename(k.tmp.c_str(), target.c_str()) == 0) continue;
    std::string why = made ? base::Error::fromErrno("rename", k.tmp, errno).message() : made.error().message();
    base::Logf("drive: could not put back %s: %v (it is at %s)", k.rel, why, k.tmp);
  }
}

base::Status importApp(std::mutex& kvMu, const std::string& folder, const std::string& id,
                       const std::map<std::string, std::string>& files, const AppEntryData* data,
                       bool replaceCode, const BeforeSwap& beforeSwap) {
  // The new tree is laid out beside the old one and swapped in whole, so a
  // copy that cannot be written (a full disk, a name no folder takes) leaves
  // the app as it was, and nothing is written through a link the old tree
  // holds. Without `replaceCode` only the data folder is swapped.
  const std::string dataDir = folder + "/data";
  const std::string swapped = replaceCode ? folder : dataDir;
  const std::string fresh = swapped + ".new";
  const std::string freshData = replaceCode ? fresh + "/data" : fresh;
  base::recoverSwap(swapped, "drive");
  base::removeTree(fresh);

  // A copy comes from outside (a backup, Drive): everything that can refuse
  // it is looked at before the first file goes, so a refused copy leaves
  // the app as it was.
  std::vector<std::pair<std::string, const std::string*>> code, extra, dataFiles;
  if (replaceCode) {
    for (const auto& [rel, text] : files) code.emplace_back(TRY(base::jail(fresh, rel)), &text);
  }
  std::vector<std::string> decoded;
  if (data) {
    for (const auto& [rel, text] : data->files) {
      extra.emplace_back(TRY(base::jail(replaceCode ? fresh : folder, rel)), &text);
    }
    for (const auto& [rel, b64] : data->py) {
      auto target = dataTarget(freshData, rel);
      if (!target) continue;
      auto bytes = decodeStdBase64(b64);
      if (!bytes) return base::fail(base::format("the copy in Drive is damaged: %s/%s", id, rel));
      decoded.push_back(std::move(*bytes));
      dataFiles.emplace_back(*target, nullptr);
    }
  }

  auto failed = [&](base::Error e) {
    base::removeTree(fresh);
    return base::fail(std::move(e));
  };
  if (auto made = base::makeDirs(fresh, 0755); !made) return failed(made.error());
  for (const auto& [path, text] : code) {
    if (auto st = writeAt(path, *text); !st) return failed(st.error());
  }
  if (auto made = base::makeDirs(freshData, 0755); !made) return failed(made.error());
  if (auto st = linkLarge(dataDir, freshData, data); !st) return failed(st.error());

  json store = json::object();
  if (data) {
    for (const auto& [key, text] : data->kv) store[key] = kvValue(text);
    // A file the disk does not take fails the lay-down as kv.json would:
    // swapped in without it, the app's own copy of that file would be gone.
    if (replaceCode) {
      for (const auto& [path, text] : extra) {
        if (auto st = writeAt(path, *text); !st) return failed(st.error());
      }
    }
    for (size_t i = 0; i < dataFiles.size(); ++i) {
      if (auto st = writeAt(dataFiles[i].first, decoded[i]); !st) return failed(st.error());
    }
  }
  // Under the key-value lock up to the swap, so no write of the app's own
  // lands in the old data between the two.
  std::lock_guard lock(kvMu);
  if (beforeSwap) {
    if (auto st = beforeSwap(); !st) return failed(st.error());
  }
  // Into the app's folder as it stands only once nothing can refuse the
  // copy: a refused one leaves every file of the app as it was.
  if (!replaceCode) {
    for (const auto& [path, text] : extra) {
      if (auto st = writeBeside(path, *text); !st) return failed(st.error());
    }
  }
  // plain write: into the fresh copy, which the swap puts in place whole.
  if (auto st = base::writeFile(freshData + "/kv.json", base::toJSON(store), 0644); !st) return failed(st.error());
  base::SwapOptions swap;
  swap.who = "drive";
  swap.data = base::SwapData::fresh;
  detail::layStep("swap");
  if (auto st = base::swapFolder(swapped, fresh, swap); !st) return st;
  detail::layStep("swapped");
  return {};
}

base::Status importApp(apphost::Desk& d, const std::string& folder, const std::string& id,
                       const std::map<std::string, std::string>& files, const AppEntryData* data,
                       bool replaceCode, const BeforeSwap& beforeSwap) {
  if (!replaceCode) return importApp(d.kvMu, folder, id, files, data, replaceCode, beforeSwap);
  TRY(builder::notBusy(d, id));
  // The app's Python is stopped only once nothing can refuse the copy any
  // more: a refused one leaves it running the code that stays.
  auto thenStop = [&]() -> base::Status {
    if (beforeSwap) TRY(beforeSwap());
    d.py().closeApp(id);
    return {};
  };
  return importApp(d.kvMu, folder, id, files, data, replaceCode, thenStop);
}

}  // namespace tessary::repair
