#include "base/sys/folder_swap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/sys/log.h"
#include "base/sys/sys.h"

namespace tessary::base {
namespace {

std::string asideOf(const std::string& dir) { return dir + ".old"; }

}  // namespace

bool somethingAt(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool realFolder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void recoverSwap(const std::string& dir, std::string_view who) {
  std::string aside = asideOf(dir);
  if (!realFolder(aside)) return;
  std::string fresh = dir + ".new";
  if (!somethingAt(dir)) {
    // Stopped before the new folder took its place: the old one comes back
    // whole, with its data wherever the swap had moved it.
    if (!somethingAt(aside + "/data") && realFolder(fresh + "/data")) {
      if (::rename((fresh + "/data").c_str(), (aside + "/data").c_str()) != 0) {
        Logf("%s: could not give %s its data back: %s", who, dir, std::strerror(errno));
        return;
      }
    }
    if (::rename(aside.c_str(), dir.c_str()) != 0) {
      Logf("%s: could not put %s back: %s", who, dir, std::strerror(errno));
      return;
    }
    // The new folder never took its place: what is left of it goes.
    removeTree(fresh);
    Logf("%s: put %s back after an interrupted install", who, std::filesystem::path(dir).filename().string());
    return;
  }
  // Stopped after the swap: the new folder is in place; data the old one
  // still holds goes across before the old folder goes.
  if (realFolder(aside + "/data") && !somethingAt(dir + "/data")) {
    if (::rename((aside + "/data").c_str(), (dir + "/data").c_str()) != 0) {
      Logf("%s: could not give %s its data back: %s", who, dir, std::strerror(errno));
      return;
    }
  }
  if (somethingAt(aside + "/data")) return;  // both have data: keep the old one for the person
  removeTree(aside);
}

void recoverSwapsIn(const std::string& parent, std::string_view who, SwapRoot root) {
  auto settle = [&](const std::string& dir) {
    if (root == SwapRoot::person && !realFolder(dir + ".new")) return;
    recoverSwap(dir, who);
  };
  std::error_code ec;
  std::vector<std::string> names, fresh;
  for (const auto& e : std::filesystem::directory_iterator(parent, ec)) names.push_back(e.path().filename().string());
  for (const auto& name : names) {
    std::string path = parent + "/" + name;
    if (name.size() > 4 && name.ends_with(".old")) {
      settle(path.substr(0, path.size() - 4));
    } else if (realFolder(path) && realFolder(path + "/data.old")) {
      settle(path + "/data");
    } else if (root == SwapRoot::program && name.size() > 4 && name.ends_with(".new")) {
      fresh.push_back(path);
    }
  }
  // A new folder that no swap took up (stopped while it was written, or
  // before the old one went aside) is no app: it goes.
  for (const auto& path : fresh) {
    if (realFolder(path) && !somethingAt(path.substr(0, path.size() - 4) + ".old")) removeTree(path);
  }
}

Status swapFolder(const std::string& dir, const std::string& fresh, const SwapOptions& o) {
  auto move = [&](const std::string& from, const std::string& to) {
    return o.rename ? o.rename(from, to) : sys::rename(from, to);
  };
  auto stop = [&](std::string_view step) { return o.stopAt && o.stopAt(step); };
  const std::string aside = asideOf(dir);
  bool had = somethingAt(dir);
  if (had) {
    removeTree(aside);
    if (auto moved = move(dir, aside); !moved) {
      removeTree(fresh);
      return fail(moved.error());
    }
    if (stop("aside")) return fail("stopped after moving the old app aside");
    if (o.data == SwapData::installed && realFolder(aside + "/data")) {
      // The installed data wins over any the new folder brings.
      removeTree(fresh + "/data");
      if (auto moved = move(aside + "/data", fresh + "/data"); !moved) {
        recoverSwap(dir, o.who);
        removeTree(fresh);
        return fail(moved.error());
      }
    }
    if (stop("data")) return fail("stopped after moving the data across");
  }
  if (auto placed = move(fresh, dir); !placed) {
    if (o.data == SwapData::installed) {
      recoverSwap(dir, o.who);
    } else if (had) {
      // The old folder kept its data: it only has to come back.
      if (auto back = move(aside, dir); !back) Logf("%s: could not put %s back: %s", o.who, dir, back.error().message());
    }
    removeTree(fresh);
    return fail(placed.error());
  }
  if (stop("placed")) return fail("stopped before removing the old app");
  if (had) removeTree(aside);
  return {};
}

}  // namespace tessary::base
