#include "hub/memory/model_download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/net/http_client.h"
#include "base/sys/digest.h"
#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/dirs.h"
#include "hub/memory/config.h"

namespace tessary::memory {

namespace {

using base::fail;
using base::format;
using base::Status;

// The six files in the order of download. A build accepts each file whose
// SHA-256 it was given (the TESSARY_MODEL_SHA256 build setting: "path=digest"
// pairs separated by blanks); a file without one is never downloaded.
constexpr const char* kModelFiles[] = {
    "onnx/model.onnx", "tokenizer.json", "config.json", "tokenizer_config.json", "vocab.txt",
    "special_tokens_map.json",
};
#ifndef TESSARY_MODEL_SHA256
#define TESSARY_MODEL_SHA256 ""
#endif
constexpr const char* kBuildDigests = TESSARY_MODEL_SHA256;

// The two mirrors, tried in this order: the maker's download site, then the
// public model hub.
struct Mirror {
  const char* host;
  const char* base;
};
constexpr Mirror kMirrors[] = {
    {"https://vellumark.com", "/download/models/bge-small-en-v1.5/"},
    {"https://huggingface.co", "/BAAI/bge-small-en-v1.5/resolve/main/"},
};

// Only a test binary reads these: the two mirrors' hosts, separated by a
// blank, and "path=digest" pairs, separated by blanks.
constexpr const char* kTestHostsVar = "TESSARY_MODEL_MIRRORS";
constexpr const char* kTestDigestsVar = "TESSARY_MODEL_SHA256";

constexpr std::chrono::minutes kFetchLimit{20};
constexpr int kMaxRedirects = 10;

std::vector<std::string> mirrorHosts() {
  std::vector<std::string> hosts;
  for (const auto& m : kMirrors) hosts.emplace_back(m.host);
  if (core::underTest()) {
    if (auto v = base::getEnv(kTestHostsVar); v && !v->empty()) {
      auto given = base::split(*v, " ");
      for (size_t i = 0; i < hosts.size() && i < given.size(); i++) hosts[i] = std::string(given[i]);
    }
  }
  return hosts;
}

// The digest for `path` in "path=digest" pairs separated by blanks.
std::string digestIn(std::string_view pairs, std::string_view path) {
  for (auto pair : base::split(pairs, " ")) {
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == path) return std::string(pair.substr(eq + 1));
  }
  return "";
}

std::string digestOf(std::string_view path) {
  if (core::underTest()) {
    if (auto v = base::getEnv(kTestDigestsVar); v && !v->empty()) return digestIn(*v, path);
  }
  return digestIn(kBuildDigests, path);
}

bool entryThere(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The ".part" file opened without emptying it and locked for this process
// alone; none when the target turned up meanwhile (another downloader put
// it there). A ".part" file removed while this one waited is opened again.
base::Result<std::optional<int>> lockPart(std::stop_token stop, const std::string& part, const std::string& target) {
  using namespace std::chrono_literals;
  for (;;) {
    int fd = TRY(base::sys::open(part, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    base::sys::FdCloser closer(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return fail(base::Error::fromErrno("flock", part, errno));
      if (stop.stop_requested()) return fail(base::Error::cancelled(part + ": download cancelled"));
      std::this_thread::sleep_for(50ms);
    }
    if (entryThere(target)) return std::optional<int>();
    struct ::stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(part.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      int kept = ::dup(fd);
      if (kept < 0) return fail(base::Error::fromErrno("dup", part, errno));
      ::fcntl(kept, F_SETFD, FD_CLOEXEC);
      return std::optional<int>(kept);
    }
  }
}

}  // namespace

std::string downloadModelDir() { return HomeDir() + "/models/" + kDownloadModel; }

Status fetch(std::stop_token stop, const std::string& url, const std::string& target,
             const std::string& expectedSHA256) {
  std::string expected = base::toLowerASCII(base::trimSpace(expectedSHA256));
  if (expected.empty()) return fail(url + ": no checksum for this file in this build");
  TRY(base::makeDirs(std::filesystem::path(target).parent_path().string(), 0755));
  std::string part = target + ".part";
  auto locked = TRY(lockPart(stop, part, target));
  if (!locked) return {};
  int fd = *locked;
  base::sys::FdCloser closer(fd);  // closing lets a waiting downloader in
  bool keep = false;
  struct RemovePart {
    const std::string& path;
    const bool& keep;
    ~RemovePart() {
      if (!keep) ::unlink(path.c_str());
    }
  } removePart{part, keep};
  if (::ftruncate(fd, 0) != 0) return fail(base::Error::fromErrno("truncate", part, errno));

  base::Sha256 sha;
  std::optional<base::Error> writeError;
  int status = 0;
  base::HttpRequest req;
  req.url = url;
  req.timeout = kFetchLimit;
  req.maxBytes = base::kNoLimit;
  req.maxRedirects = kMaxRedirects;
  req.stop = stop;
  req.onHead = [&](int s, const auto&) { status = s; };
  req.onBody = [&](std::string_view chunk) {
    if (status != 200) return false;
    if (auto st = base::sys::writeAll(fd, chunk, part); !st) {
      writeError = st.error();
      return false;
    }
    sha.update(chunk);
    return true;
  };
  auto resp = base::httpRequest(req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(format("%s: HTTP %d", url, resp->status));
  if (writeError) return fail(*writeError);
  if (::fsync(fd) != 0) return fail(base::Error::fromErrno("fsync", part, errno));
  std::string got = sha.hexDigest();
  if (got != expected) {
    return fail(format("%s: checksum %s, expected %s", url, got.substr(0, 12), expected.substr(0, 12)));
  }
  // Renamed while still locked: a downloader waiting for the lock finds the
  // target in place.
  TRY(base::sys::rename(part, target));
  keep = true;
  return closer.close(target);
}

Status EnsureModel(std::stop_token stop) {
  std::string dir = downloadModelDir();
  std::vector<std::string> hosts = mirrorHosts();
  for (std::string_view f : kModelFiles) {
    std::string target = dir + "/" + std::string(f);
    if (entryThere(target)) continue;
    std::string digest = digestOf(f);
    std::optional<base::Error> last;
    for (size_t m = 0; m < hosts.size(); m++) {
      auto st = fetch(stop, hosts[m] + kMirrors[m].base + std::string(f), target, digest);
      if (st) {
        last.reset();
        break;
      }
      last = st.error();
      if (stop.stop_requested()) break;
    }
    if (last) return fail(*last);
  }
  return {};
}

}  // namespace tessary::memory
