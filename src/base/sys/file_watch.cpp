#include "base/sys/file_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>

namespace tessary::base {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                           IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_ONLYDIR | IN_DONT_FOLLOW;
// Past these a thread stops adding: its lookups stat as before.
constexpr size_t kMostDirs = 4096;
constexpr size_t kMostKept = 4096;

enum class State { off, on, failed };
thread_local State tState = State::off;
thread_local std::unique_ptr<FileWatch> tWatch;
thread_local FileWatch::Record* tRecord = nullptr;
std::atomic<uint64_t> gForgets{0};

std::string watchParentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string watchNameOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The key of a kept value, made in this thread's one buffer: every request
// looks several up, and none should allocate for it.
const std::string& keyOf(const void* owner, const std::string& path) {
  thread_local std::string key;
  key.assign(reinterpret_cast<const char*>(&owner), sizeof owner);
  key += path;
  return key;
}

}  // namespace

struct FileWatchMaker {
  static std::unique_ptr<FileWatch> make() {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::unique_ptr<FileWatch>(new FileWatch(fd));
  }
};

void FileWatch::enableHere() {
  if (tState == State::off) tState = State::on;
}

FileWatch* FileWatch::here() {
  if (tState != State::on) return nullptr;
  if (!tWatch) {
    tWatch = FileWatchMaker::make();
    if (!tWatch) {
      tState = State::failed;
      return nullptr;
    }
  }
  return tWatch.get();
}

FileWatch::Scope::Scope() {
  if (auto* w = tWatch.get(); w && w->scopes_++ == 0) w->drained_ = false;
}

FileWatch::Scope::~Scope() {
  if (auto* w = tWatch.get(); w && w->scopes_ > 0) --w->scopes_;
}

FileWatch::~FileWatch() { ::close(fd_); }

void FileWatch::forgetPaths(const std::string& prefix) {
  auto it = wds_.lower_bound(prefix);
  while (it != wds_.end() && it->first.starts_with(prefix) &&
         (it->first.size() == prefix.size() || it->first[prefix.size()] == '/')) {
    it = wds_.erase(it);
  }
}

void FileWatch::drain() {
  alignas(inotify_event) char buf[16384];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN: nothing more. Anything else: the watch cannot be trusted.
      if (n < 0 && errno != EAGAIN) ++overflow_;
      return;
    }
    for (ssize_t at = 0; at < n;) {
      auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        ++overflow_;
        continue;
      }
      auto d = dirs_.find(ev->wd);
      if (d == dirs_.end()) continue;
      if (ev->len > 0) {
        std::string name(ev->name);
        if (auto it = d->second.names.find(name); it != d->second.names.end()) ++it->second;
        // A folder of that name may now be another one.
        forgetPaths(d->second.path == "/" ? "/" + name : d->second.path + "/" + name);
        continue;
      }
      ++d->second.self;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        forgetPaths(d->second.path);
      }
      if (ev->mask & IN_IGNORED) dirs_.erase(d);
    }
    // A read takes every event queued that fits: with room left over, the
    // queue was empty, and another read would only say so.
    if (static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) return;
  }
}

void FileWatch::drainOnce() {
  if (scopes_ > 0 && drained_) return;
  drain();
  drained_ = scopes_ > 0;
}

int FileWatch::watchDir(const std::string& dir) {
  if (auto it = wds_.find(dir); it != wds_.end()) return it->second;
  if (dirs_.size() >= kMostDirs) {
    errno = ENOSPC;
    return -1;
  }
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) return -1;
  auto& d = dirs_[wd];
  if (d.path.empty()) d.path = dir;
  wds_[dir] = wd;
  return wd;
}

std::optional<FileWatch::Token> FileWatch::token(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  drainOnce();
  // A link's target may change where no watch here would see it.
  struct ::stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::nullopt;
  Token t;
  t.overflow = overflow_;
  std::string dir = watchParentOf(path), name = watchNameOf(path);
  while (t.count < kLevels && !dir.empty()) {
    int wd = watchDir(dir);
    if (wd >= 0) {
      auto& d = dirs_[wd];
      auto [it, added] = d.names.try_emplace(name, 0);
      t.levels[static_cast<size_t>(t.count++)] = Level{wd, name, d.self, it->second};
    } else if (errno != ENOENT || t.count > 0) {
      // A folder that is a link (ENOTDIR with IN_DONT_FOLLOW), no room for
      // another watch, or a folder gone between two steps.
      return std::nullopt;
    }
    if (dir == "/") break;
    name = watchNameOf(dir);
    dir = watchParentOf(dir);
  }
  if (t.count == 0) return std::nullopt;
  return t;
}

bool FileWatch::holds(const Token& t) {
  drainOnce();
  if (t.overflow != overflow_) return false;
  for (int i = 0; i < t.count; ++i) {
    const Level& l = t.levels[static_cast<size_t>(i)];
    auto d = dirs_.find(l.wd);
    if (d == dirs_.end() || d->second.self != l.self) return false;
    auto it = d->second.names.find(l.name);
    if (it == d->second.names.end() || it->second != l.named) return false;
  }
  return true;
}

void FileWatch::remember(const void* owner, const std::string& path, const Token& t,
                         uint64_t version) {
  if (kept_.size() >= kMostKept) kept_.clear();
  kept_[keyOf(owner, path)] = Kept{t, version};
  if (tRecord) tRecord->uses_.push_back(Use{owner, path, version});
}

std::optional<uint64_t> FileWatch::kept(const void* owner, const std::string& path) {
  auto it = kept_.find(keyOf(owner, path));
  if (it == kept_.end()) return std::nullopt;
  if (!holds(it->second.token)) {
    kept_.erase(it);
    return std::nullopt;
  }
  if (tRecord) tRecord->uses_.push_back(Use{owner, path, it->second.version});
  return it->second.version;
}

FileWatch::Record::Record() : outer_(tRecord), forgets_(gForgets.load(std::memory_order_acquire)) {
  tRecord = this;
}

FileWatch::Record::~Record() {
  tRecord = outer_;
  if (!outer_) return;
  // What this one was made from, the answer around it was made from too.
  outer_->whole_ = outer_->whole_ && whole_;
  for (auto& u : uses_) outer_->uses_.push_back(std::move(u));
}

bool FileWatch::Record::whole() const {
  return whole_ && gForgets.load(std::memory_order_acquire) == forgets_;
}

void FileWatch::unwatched() {
  if (tRecord) tRecord->whole_ = false;
}

void FileWatch::forgotten() { gForgets.fetch_add(1, std::memory_order_acq_rel); }

bool FileWatch::stillHold(const std::vector<Use>& uses, uint64_t forgets) {
  if (gForgets.load(std::memory_order_acquire) != forgets) return false;
  for (const Use& u : uses) {
    if (kept(u.owner, u.path) != u.version) return false;
  }
  return true;
}

}  // namespace tessary::base
