/*
 * Serves the files of one pinned Pyodide release from a local cache, downloading each on first
 * use. servePyodide strips the versioned prefix and hands the name to pyodideFile, which checks
 * its form, looks up its expected digest, tries the cache and only then the network. Core files
 * have digests built in; a package's digest comes from the lock file, which pyodideSum obtains
 * through pyodideFile itself. Bytes are returned only when they match their digest, whether they
 * come from disk or from the network.
 */
#include "hub/apphost/pyodide.h"

#include <map>
#include <mutex>

#include "base/net/http_client.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/apphost/serving.h"
#include "hub/core/build_settings.h"
#include "hub/core/dirs.h"

namespace tessary::apphost {

using base::fail;

namespace {

// 128 MiB, for both a cached file and a download body.
constexpr size_t kFileLimit = 134'217'728;
constexpr std::chrono::seconds kPyodideDownloadLimit{300};
// The version is spelled out here apart from kPyodideVersion, which names the cache folder; a
// change of release has to touch both, and the digests below.
constexpr std::string_view kServedPrefix = "v0.28.3/full/";

// The published files of npm's pyodide@0.28.3 (the CDN's full folder holds
// the same bytes).
const std::map<std::string, std::string, std::less<>> kCoreSums = {
    {"pyodide.js", "24a458425dcb4ea9836eb5ce26701d18cb769374e2b79247602ba605bf093278"},
    {"pyodide.mjs", "635a6da3218fe4e5668da595acfe8b5ce77453d597d602f19a423dd250653441"},
    {"pyodide.asm.js", "b22e5831eade9ff10e6fe2c811c68688cd91f10154377b4f80debcf5bafa1e56"},
    {"pyodide.asm.wasm", "5effb6a1a6cc4a1a85bec4622701aa797c031e1de923cbbaf2ad47abdc4ab325"},
    {"python_stdlib.zip", "71fee17f88a6260ec8c9c7c063533ee59c021fdc88a1ce76247378d3c4a35f4c"},
    {"pyodide-lock.json", "f6e6f42f451f42affbbcddb00e8c9a3278dcbf399f57aab9f3f568839a7ff4a6"},
};

// Not recursive: pyodideFile must have its digest before locking, since that lookup may enter
// pyodideFile again for the lock file.
std::mutex downloadMu;  // one download at a time, for every file

// A core file's digest; a test binary may pin others in TESSARY_PYODIDE_PINS
// ("name=digest,name=digest") for a lock file and packages of its own.
std::string coreSum(const std::string& name) {
  if (core::underTest()) {
    for (const auto& pin : base::split(base::envOr("TESSARY_PYODIDE_PINS"), ",")) {
      auto eq = pin.find('=');
      if (eq != std::string::npos && pin.substr(0, eq) == name) return std::string(pin.substr(eq + 1));
    }
  }
  auto it = kCoreSums.find(name);
  return it == kCoreSums.end() ? "" : it->second;
}

// The name is appended to the cache folder and to the download URL, so it may hold no slash and
// must begin with a letter or digit: "../x" and ".x" are refused.
bool fileName(const std::string& name) {
  auto ok = [](char c, bool first) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return alnum || (!first && (c == '.' || c == '_' || c == '+' || c == '-'));
  };
  if (name.empty() || name.size() > 201) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!ok(name[i], i == 0)) return false;
  }
  return true;
}

// The cached file when it is there and matches.
std::optional<std::string> cached(const std::string& path, const std::string& sum) {
  // Hashed at every read, so a damaged or truncated cache file counts as absent and is fetched
  // anew.
  auto bytes = base::readRegularFile(path, kFileLimit);
  if (bytes && base::sha256Hex(*bytes) == sum) return bytes;
  return std::nullopt;
}

}  // namespace

// An override that is set but empty counts as unset.
std::string pyodideDir() {
  if (auto dir = base::getEnv("CORVANE_PYODIDE_DIR"); dir && !dir->empty()) return *dir;
  return core::DataDir() + "/pyodide/" + kPyodideVersion;
}

// Empty means the name is unknown or the lock file could not be had. The recursion through
// pyodideFile ends after one step, because the lock file's own digest is found by coreSum.
std::string pyodideSum(const std::string& name) {
  if (std::string sum = coreSum(name); !sum.empty()) return sum;
  // Other names are turned away here, before they can cause a download of the lock file.
  if (!name.ends_with(".whl") && !name.ends_with(".zip") && !name.ends_with(".tar")) return "";
  auto lock = pyodideFile("pyodide-lock.json");
  if (!lock) return "";
  auto doc = base::parseJSON(*lock);
  if (!doc || !doc->is_object()) return "";
  auto packages = doc->find("packages");
  if (packages == doc->end() || !packages->is_object()) return "";
  for (const auto& [_, p] : packages->items()) {
    if (!p.is_object()) continue;
    auto file = p.find("file_name");
    auto sum = p.find("sha256");
    // Matches the entry's file_name, not its key in the packages object.
    if (file != p.end() && file->is_string() && *file == name && sum != p.end() && sum->is_string()) {
      // Digests are compared as text with sha256Hex's lower-case output.
      return base::toLowerASCII(sum->get<std::string>());
    }
  }
  return "";
}

base::Result<std::string> pyodideFile(const std::string& name) {
  if (!fileName(name)) return fail("not a Pyodide file");
  std::string sum = pyodideSum(name);
  if (sum.empty()) return fail(base::format("not a Pyodide v%s file", kPyodideVersion));
  std::string path = pyodideDir() + "/" + name;
  if (auto bytes = cached(path, sum)) return std::move(*bytes);

  std::lock_guard lock(downloadMu);
  // A thread that waited for the lock while another fetched the same file finds it here and skips
  // a second download.
  if (auto bytes = cached(path, sum)) return std::move(*bytes);  // fetched meanwhile
  base::HttpRequest req;
  req.url = core::pyodideFolder() + name;
  req.timeout = kPyodideDownloadLimit;
  req.maxBytes = kFileLimit;
  auto resp = base::httpRequest(req);
  // An oversized body is kept apart from other transport errors, so that it is reported as a
  // checksum mismatch and not as being offline.
  bool cut = !resp && resp.error().is(base::ErrorKind::tooLarge);
  if (!resp && !cut) {
    return fail(base::format("Pyodide is not on this computer yet and could not be downloaded (offline?): %s",
                             resp.error().message()));
  }
  if (!cut && resp->status != 200) {
    return fail(base::format("could not download Pyodide's %s (HTTP %d)", name, resp->status));
  }
  // A body cut at the limit never matches.
  if (cut || base::sha256Hex(resp->body) != sum) {
    return fail(base::format("Pyodide's %s did not match its pinned checksum: refused", name));
  }
  // A cache that cannot be written still serves this download.
  if (base::makeDirs(pyodideDir(), 0755)) (void)base::writeFileAtomic(path, resp->body, 0644);
  return std::move(resp->body);
}

base::Response servePyodide(Desk&, const base::Request& r, const std::string& rest) {
  if ((r.method != "GET" && r.method != "HEAD") || !rest.starts_with(kServedPrefix)) {
    return base::plainAnswer(404, "not found");
  }
  std::string name = rest.substr(kServedPrefix.size());
  auto bytes = pyodideFile(name);
  // Every failure becomes a 404, a failed download included; the message tells them apart.
  if (!bytes) return base::plainAnswer(404, bytes.error().message());
  base::Response w;
  if (name.ends_with(".zip")) {
    w.setHeader("content-type", "application/zip");
  } else if (name.ends_with(".whl") || name.ends_with(".tar")) {
    w.setHeader("content-type", "application/octet-stream");
  } else {
    w.setHeader("content-type", mimeOf(name));
  }
  // One year (365 × 86,400 s). A browser may keep the file without asking again, since the version
  // is part of its path and the bytes are fixed by digest.
  w.setHeader("cache-control", "public, max-age=31536000, immutable");
  w.body = std::move(*bytes);  // a HEAD answer keeps only its length
  return w;
}

}  // namespace tessary::apphost
