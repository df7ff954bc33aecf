#include "base/sys/folder_swap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/sys/log.h"
#include "base/sys/sys.h"

namespace tessary::base {
namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string asideOf(const std::string& dir) { return dir + ".old"; }

}  // namespace

void recoverSwap(const std::string& dir, std::string_view who) {
  std::string aside = asideOf(dir);
  if (!isFolder(aside)) return;
  std::string fresh = dir + ".new";
  if (!exists(dir)) {
    // Stopped before the new folder took its place: the old one comes back
    // whole, with its data wherever the swap had moved it.
    if (!exists(aside + "/data") && isFolder(fresh + "/data")) {
      if (::rename((fresh + "/data").c_str(), (aside + "/data").c_str()) != 0) {
        Logf("%s: could not give %s its data back: %s", who, dir, std::strerror(errno));
        return;
      }
    }
    if (::rename(aside.c_str(), dir.c_str()) != 0) {
      Logf("%s: could not put %s back: %s", who, dir, std::strerror(errno));
      return;
    }
    Logf("%s: put %s back after an interrupted install", who, std::filesystem::path(dir).filename().string());
    return;
  }
  // Stopped after the swap: the new folder is in place; data the old one
  // still holds goes across before the old folder goes.
  if (isFolder(aside + "/data") && !exists(dir + "/data")) {
    if (::rename((aside + "/data").c_str(), (dir + "/data").c_str()) != 0) {
      Logf("%s: could not give %s its data back: %s", who, dir, std::strerror(errno));
      return;
    }
  }
  if (exists(aside + "/data")) return;  // both have data: keep the old one for the person
  removeAll(aside);
}

Status swapFolder(const std::string& dir, const std::string& fresh, const SwapOptions& o) {
  auto move = [&](const std::string& from, const std::string& to) {
    return o.rename ? o.rename(from, to) : sys::rename(from, to);
  };
  auto stop = [&](std::string_view step) { return o.stopAt && o.stopAt(step); };
  const std::string aside = asideOf(dir);
  bool had = exists(dir);
  if (had) {
    removeAll(aside);
    if (auto moved = move(dir, aside); !moved) {
      removeAll(fresh);
      return fail(moved.error());
    }
    if (stop("aside")) return fail("stopped after moving the old app aside");
    if (isFolder(aside + "/data")) {
      // The installed data wins over any the new folder brings.
      removeAll(fresh + "/data");
      if (auto moved = move(aside + "/data", fresh + "/data"); !moved) {
        recoverSwap(dir, o.who);
        removeAll(fresh);
        return fail(moved.error());
      }
    }
    if (stop("data")) return fail("stopped after moving the data across");
  }
  if (auto placed = move(fresh, dir); !placed) {
    recoverSwap(dir, o.who);
    removeAll(fresh);
    return fail(placed.error());
  }
  if (stop("placed")) return fail("stopped before removing the old app");
  if (had) removeAll(aside);
  return {};
}

}  // namespace tessary::base
