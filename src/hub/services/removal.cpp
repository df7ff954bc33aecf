#include "hub/services/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/sys/kept_makes.h"
#include "base/sys/log.h"
#include "base/sys/secrets.h"
#include "base/sys/unpack.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/app_ops.h"
#include "hub/core/dirs.h"
#include "hub/machines/checks.h"
#include "hub/services/control.h"
#include "hub/services/deploy_files.h"
#include "hub/services/history.h"
#include "hub/services/install.h"

namespace tessary::services {
namespace {

constexpr size_t kFlushBytes = 1 << 20;
const char* const kNotWhole = "could not keep a copy first (the copy did not come back whole), so nothing was removed";

// Letters give 0 to 51, digits 52 to 61, then "+" and "/". The padding sign is not a value here
// and gives -1, so the decoder handles it before calling.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The kept copy as the machine's base64 arrives: decoded into the file
// piece by piece, so no more than a buffer of it is ever held here. The
// file is made on the first bytes (0600) and removed unless kept.
class CopyWriter {
 public:
  explicit CopyWriter(std::string path) : path_(std::move(path)) {}
  // The early returns of a removal rely on this: a copy not marked as kept is deleted when the
  // writer goes out of scope.
  ~CopyWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_ && opened_) ::unlink(path_.c_str());
  }

  void add(std::string_view chunk) {
    // Counts the text as it arrived, before decoding, and goes on counting after a write error,
    // when the data itself is dropped.
    received_ += chunk.size();
    if (!writeError_.empty()) return;
    decoder_.add(chunk, pending_);
    if (pending_.size() >= kFlushBytes) flush();
  }

  // Writes what is left and closes the file; the write's error, if any.
  base::Status finish() {
    flush();
    // Forced to the disk before success is reported, because the folder this is a copy of is
    // deleted afterwards.
    if (writeError_.empty() && fd_ >= 0 && ::fsync(fd_) != 0)
      writeError_ = base::Error::fromErrno("fsync", path_, errno).message();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!writeError_.empty()) return base::fail(writeError_);
    return {};
  }

  // To be asked after finish: a small copy opens its file only in that last flush. A stream
  // without any bytes opens none and is not whole.
  bool whole() const { return decoder_.whole() && opened_; }
  size_t received() const { return received_; }
  void keep() { kept_ = true; }

 private:
  void flush() {
    if (pending_.empty() || !writeError_.empty()) return;
    if (!opened_) {
      opened_ = true;
      // plain write: a copy streamed to a new stamped name, removed unless whole.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd_ < 0) {
        writeError_ = base::Error::fromErrno("open", path_, errno).message();
        return;
      }
      (void)::fchmod(fd_, 0600);
    }
    // write may take just a part of the buffer, so the loop goes on from what was taken, and a
    // call broken off by a signal is tried again.
    size_t done = 0;
    while (done < pending_.size()) {
      ssize_t w = ::write(fd_, pending_.data() + done, pending_.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        writeError_ = base::Error::fromErrno("write", path_, errno).message();
        return;
      }
      done += static_cast<size_t>(w);
    }
    pending_.clear();
  }

  std::string path_;
  detail::Base64Stream decoder_;
  std::string pending_;
  std::string writeError_;
  size_t received_ = 0;
  int fd_ = -1;
  bool opened_ = false, kept_ = false;
};

// The "<nil>" is used when the run itself succeeded but its output lacked the expected word.
std::string why(const core::ShResult& run) { return run.ok() ? std::string("<nil>") : run.status.error().message(); }

std::mutex& commandLock(const std::string& id) {
  static base::KeyedLocks locks;
  return locks.of(id);
}

// The starts done lately, by what each was asked as (the page's key, the
// deployment, its command).
base::KeptAnswers<core::ShResult>& keptStarts() {
  static base::KeptAnswers<core::ShResult> kept;
  return kept;
}

}  // namespace

namespace detail {

// Four characters of 6 bits make three bytes: "TWFu" is 19, 22, 5, 46 and gives "Man", while
// "TQ==" gives the single byte "M". An unfinished group waits in vals_ for the next call.
bool Base64Stream::add(std::string_view text, std::string& out) {
  for (char c : text) {
    if (bad_) return false;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v') continue;
    // A padded group is the last one, so anything but white space after it is an error.
    if (ended_) {
      bad_ = true;
      return false;
    }
    int v;
    if (c == '=') {
      // Padding can stand in the third or fourth place only; one character carries 6 bits, too few
      // for a byte.
      if (n_ < 2) {
        bad_ = true;
        return false;
      }
      v = 0;
      ++pad_;
    } else {
      v = base64Value(c);
      // After the first "=" a group may hold nothing but another "=", so "TQ=A" is refused.
      if (v < 0 || pad_ > 0) {
        bad_ = true;
        return false;
      }
    }
    vals_[n_++] = v;
    if (n_ < 4) continue;
    uint32_t bits = (uint32_t(vals_[0]) << 18) | (uint32_t(vals_[1]) << 12) | (uint32_t(vals_[2]) << 6) |
                    uint32_t(vals_[3]);
    char bytes[3] = {char(bits >> 16), char((bits >> 8) & 0xff), char(bits & 0xff)};
    out.append(bytes, 3 - pad_);
    if (pad_ > 0) ended_ = true;
    n_ = 0;
  }
  return !bad_;
}

}  // namespace detail

std::string removedDir() { return core::DataDir() + "/servers-removed"; }

RemoveOutcome removeDeployment(apphost::Desk&, const core::Cancel& cancel, const deployRecord& given) {
  // After a deploy or undo under way: its files are the ones kept and
  // deleted, and none land in the folder after it is gone. A removal that
  // waited behind another finds nothing left to remove.
  DeployTurn turn(given.id);
  RemoveOutcome out;
  auto stored = getDeployment(given.id);
  if (!stored) {
    out.error = base::fail(stored.error());
    return out;
  }
  const deployRecord r = std::move(*stored);
  if (auto clash = clashesOf(listDeployments(), r); !clash.empty()) {
    out.error = base::fail(
        base::format("%s also holds %s: removing the folder would take that app's files too. Forget this one instead",
                     where(r), base::join(clash, ", ")));
    return out;
  }
  auto target = targetOf(r);
  const std::string dir = shellDir(r.dir);

  // The copy comes first: a removal that cannot keep one leaves the
  // services running and their crontab lines in place. Tar's own messages
  // (a socket it skips) stay out of the copy's text; its status decides.
  std::string path = removedDir() + "/" + r.id + "-" + builder::stamp() + ".tar.gz";
  if (auto made = base::makeDirs(removedDir(), 0700); !made) {
    out.error = made;
    return out;
  }
  ::chmod(removedDir().c_str(), 0700);
  CopyWriter copy(path);
  core::ShResult run = target->shStreamed(
      cancel,
      base::format("d=%s; [ -d \"$d\" ] || { echo NODIR; exit 0; }\n"
                   "t=$(mktemp -d) || exit 1\n"
                   "{ tar -czf - -C \"$d\" . 2>\"$t/err\"; echo $? >\"$t/status\"; } | base64\n"
                   "st=$(cat \"$t/status\" 2>/dev/null); m=$(tail -n 2 \"$t/err\"); rm -rf \"$t\"\n"
                   // 1: a file changed while it was read; the copy is whole.
                   "case \"$st\" in 0|1) exit 0;; esac\n"
                   "printf '\\n%%s\\n' \"$m\"; exit 1\n",
                   dir),
      "", [&](std::string_view chunk) { copy.add(chunk); });
  if (!run.ok()) {
    out.error = base::fail(base::format("could not keep a copy first, so nothing was removed: %v %s", why(run),
                                        base::lastLines(run.output, 2)));
    return out;
  }
  bool noFolder = copy.received() <= core::kStreamedTail && base::trimSpace(run.output) == "NODIR";
  if (!noFolder) {
    if (auto written = copy.finish(); !written) {
      out.error = written;
      return out;
    }
    // The gzip and the tar are read back whole before anything is stopped.
    if (!copy.whole() || !base::checkArchive(path, base::ArchiveFormat::tarGz)) {
      out.error = base::fail(kNotWhole);
      return out;
    }
    copy.keep();
    out.kept = path;
  }

  if (!r.stop.empty()) (void)target->sh(cancel, base::format("cd %s 2>/dev/null || exit 0\n%s", dir, r.stop), "");
  core::ShResult down = target->sh(cancel,
                                   base::format("cd %s 2>/dev/null && [ -f .tessary/svc.sh ] && { sh .tessary/svc.sh "
                                                "purge >/dev/null 2>&1 || sh .tessary/svc.sh down; echo HAD; }; true",
                                                dir),
                                   "");
  if (down.output.find("HAD") != std::string::npos)
    (void)machines::cronEdit(cancel, *target, [&](std::vector<std::string> lines) {
      return withoutTag(std::move(lines), cronTag(r.id));
    });

  if (!r.cron.empty()) {
    auto edited = machines::cronEdit(cancel, *target, [&](std::vector<std::string> lines) {
      std::erase_if(lines, [&](const std::string& l) { return l.find(r.cron) != std::string::npos; });
      return lines;
    });
    if (!edited) {
      out.error = edited;
      return out;
    }
  }
  core::ShResult gone = target->sh(cancel, base::format("rm -rf %s && echo GONE", dir), "");
  if (!gone.ok() || gone.output.find("GONE") == std::string::npos) {
    out.error =
        base::fail(base::format("deleting the folder: %v %s", why(gone), base::lastLines(gone.output, 2)));
    return out;
  }
  (void)saveDeployment(r.id, std::nullopt);
  base::Logf("desk: servers: %s removed from %s (a copy kept in %s)", r.id, where(r), out.kept);
  return out;
}

base::Result<std::string> deploymentLog(apphost::Desk&, const core::Cancel& cancel, int64_t lines,
                                        const deployRecord& r) {
  if (r.log.empty()) return base::fail("no log file is registered for it");
  // A count out of range is replaced by the default, not cut to the nearest limit.
  if (lines < 1 || lines > kMaxLogLines) lines = kLogLines;
  core::ShResult run =
      targetOf(r)->sh(cancel, base::format("tail -n %d %s/%s 2>&1", lines, shellDir(r.dir), shellWord(r.log)), "");
  if (!run.ok()) return base::fail(base::format("%v %s", why(run), base::lastLines(run.output, 2)));
  // Masked here, after the run, so callers get the log text with secret-looking values already
  // covered.
  return base::maskSecrets(run.output).text;
}

core::ShResult runDeployCommand(apphost::Desk& desk, const core::Cancel& cancel, bool start, const deployRecord& r,
                                const std::string& key) {
  const char* word = start ? "start" : "stop";
  const std::string& command = start ? r.start : r.stop;
  if (command.empty()) return {"", base::fail(base::format("no %s command is registered for it", word))};
  if (start && !key.empty()) {
    auto asked = base::KeptMakes<int>::asked(key, {r.id, command});
    if (!asked) return {"", base::fail(asked.error())};
    return keptStarts().once(
        *asked, [&] { return runDeployCommand(desk, cancel, true, r); },
        [](const core::ShResult& run) { return run.ok(); });
  }
  // One start of a deployment at a time, and a start that finds the
  // process its pattern names leaves it: Start pressed in two tabs, or
  // again after a lost answer, starts it once. A stop never waits for a
  // start that hangs. The look is a run of its own, as the probe's: a
  // script that holds the start command would find itself.
  std::unique_lock<std::mutex> turn;
  if (start) turn = std::unique_lock<std::mutex>(commandLock(r.id));
  if (start && !r.running.empty()) {
    core::ShResult look = targetOf(r)->sh(
        cancel,
        "pgrep -f -- " + shellWord(selfProof(r.running)) + " >/dev/null 2>&1 && echo RUN || echo NORUN", "");
    if (look.ok() && base::trimSpace(look.output) == "RUN") {
      base::Logf("desk: servers: %s start: it runs already", r.id);
      return {"it runs already: nothing was started\n", {}};
    }
  }
  core::ShResult run = targetOf(r)->sh(cancel, base::format("cd %s || exit 1\n%s", shellDir(r.dir), command), "");
  base::Logf("desk: servers: %s %s: %v", r.id, word, why(run));
  if (!run.ok())
    run.status = base::fail(base::maskSecrets(base::format("%v %s", why(run), base::lastLines(run.output, 3))).text);
  return run;
}

}  // namespace tessary::services
