#include "hub/machines/files_session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>

#include "base/sys/clock.h"
#include "base/sys/process.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/core/targets.h"

namespace tessary::machines {
namespace {

// Every script's start: no file-name expansion, the root (with "~"), its
// physical path R, the target t below it, and the hide test on each part.
constexpr const char* kPrologue = R"SH(set -f
rel=$2
hide=$3
r=$1
case $r in "~") r=$HOME ;; "~/"*) r=$HOME/${r#"~/"} ;; esac
cd -- "$r" 2>/dev/null || { printf 'ERR no such folder: %s\n' "$1"; exit 3; }
R=$(pwd -P)
if [ -z "$rel" ]; then t=$R
else t=$(realpath -e -- "$R/$rel" 2>/dev/null) || { printf 'ERR not found: %s\n' "$rel"; exit 3; }
fi
# A real path inside R with no hidden part, else the script ends saying why.
judge() {
  case "$1/" in "${R%/}/"*) ;; *) printf 'ERR outside the folder: %s\n' "$rel"; exit 3 ;; esac
  p=${1#"$R"}
  p=${p#/}
  while [ -n "$p" ]; do
    c=${p%%/*}
    case $p in */*) p=${p#*/} ;; *) p= ;; esac
    for h in $hide; do
      case $c in $h) printf 'ERR hidden: %s\n' "$c"; exit 3 ;; esac
    done
  done
}
judge "$t"
)SH";

// The body continues in the prologue's shell: it finds $t and $rel set, and its own arguments
// start at $4, after root, path and hide patterns.
std::string withPrologue(const char* body) { return std::string(kPrologue) + body; }

constexpr const char* kListBody = R"SH([ -d "$t" ] || { printf 'ERR not a folder: %s\n' "$rel"; exit 3; }
echo OK
# Entries end in NUL, so a line break in a name is no entry's end: shown as ?.
find "$t" -mindepth 1 -maxdepth 1 -printf '%y\t%Y\t%s\t%T@\t%m\t%f\0' 2>/dev/null | tr '\n\0' '?\n' | head -n 5001
)SH";

// A negative offset asks for the last $5 bytes: with size 1000 and a count of 300 it becomes 700,
// with size 100 it becomes 0. An offset past the end is pulled back to the size and gives no
// bytes. The OK line carries the offset really used.
constexpr const char* kReadBody = R"SH([ -f "$t" ] || { printf 'ERR not a file: %s\n' "$rel"; exit 3; }
[ -r "$t" ] || { printf 'ERR not readable: %s\n' "$rel"; exit 3; }
s=$(stat -L -c '%s %Y' -- "$t" 2>/dev/null) || { printf 'ERR cannot read: %s\n' "$rel"; exit 3; }
size=${s% *}
mt=${s#* }
from=$4
n=$5
if [ "$from" -lt 0 ]; then from=$((size - n)); [ "$from" -lt 0 ] && from=0; fi
[ "$from" -gt "$size" ] && from=$size
w=0
[ -w "$t" ] && w=1
echo "OK $size $mt $from $w"
dd if="$t" bs=65536 iflag=skip_bytes,count_bytes skip="$from" count="$n" status=none
)SH";

constexpr const char* kWriteBody = R"SH([ -f "$t" ] || { printf 'ERR not a file: %s\n' "$rel"; exit 3; }
[ -w "$t" ] || { printf 'ERR not writable on the machine: %s\n' "$rel"; exit 3; }
h=$(sha256sum < "$t" 2>/dev/null) || { printf 'ERR cannot read: %s\n' "$rel"; exit 3; }
h=${h%% *}
[ "$h" = "$4" ] || { printf 'ERR changed on the machine since it was opened: %s\n' "$rel"; exit 3; }
src=$5
dec() {
  case $src in
    -) base64 -d ;;
    _) : ;;
    *) printf '%s' "$src" | base64 -d ;;
  esac
}
d=${t%/*}
[ -n "$d" ] || d=/
b=${t##*/}
if [ -w "$d" ] && [ -O "$t" ]; then
  # Made new (O_EXCL) under a name nobody can guess; written and renamed
  # only while the name still holds the regular file made here.
  mine() { [ -f "$tmp" ] && [ ! -L "$tmp" ] && [ -O "$tmp" ] && [ "$(stat -c '%d %i' -- "$tmp" 2>/dev/null)" = "$id" ]; }
  nok() { mine && rm -f -- "$tmp"; printf 'ERR could not write: %s\n' "$rel"; exit 3; }
  tmp=$(mktemp -- "$d/.$b.tessary-XXXXXXXXXX" 2>/dev/null) || { printf 'ERR could not write: %s\n' "$rel"; exit 3; }
  id=$(stat -c '%d %i' -- "$tmp" 2>/dev/null) || id=-
  mine || { printf 'ERR could not write: %s\n' "$rel"; exit 3; }
  # Read-write opens a FIFO without waiting; what was opened is checked
  # before a byte goes into it.
  { [ -f /dev/fd/3 ] && [ "$(stat -L -c '%d %i' /dev/fd/3)" = "$id" ] && dec >&3 &&
    { chmod --reference="$t" /dev/fd/3; :; }; } 2>/dev/null 3<>"$tmp" || nok
  mine || nok
  # Looked at again just before the rename: a save that took long here
  # (its link cut meanwhile, a later save already told done) lays nothing
  # over what the file became.
  h=$(sha256sum < "$t" 2>/dev/null) && [ "${h%% *}" = "$4" ] || {
    mine && rm -f -- "$tmp"; printf 'ERR changed on the machine since it was opened: %s\n' "$rel"; exit 3; }
  mv -f -- "$tmp" "$t" || nok
else
  dec > "$t" || { printf 'ERR could not write all of it: %s\n' "$rel"; exit 3; }
fi
s=$(stat -L -c '%s %Y' -- "$t" 2>/dev/null)
h=$(sha256sum < "$t" 2>/dev/null)
echo "OK ${s% *} ${s#* } ${h%% *}"
)SH";

// tmux writes a tab of a -F format as "_": the numbers come first, blank
// separated, and awk puts the name (which may hold blanks) in front with tabs.
constexpr const char* kTmuxScript = R"SH(command -v tmux >/dev/null 2>&1 || { echo 'OK none'; exit 0; }
echo OK
tmux ls -F '#{session_windows} #{session_attached} #{session_activity} #{session_name}' 2>/dev/null |
  awk '{ n = $0; sub(/^[^ ]* [^ ]* [^ ]* /, "", n); printf "%s\t%s\t%s\t%s\n", n, $1, $2, $3 }'
exit 0
)SH";

// The follow sends each piece as "<offset> <base64>" on a line of its own,
// so that the reader knows where in the file every byte lies: a file cut
// short, or moved away and made anew, begins again at 0, and a follow
// started again goes on from the file as it is then. The file open on fd 3
// is read to its end before a new file under the name is taken, and only
// when the name still leads to a file inside the folder, by no hidden name
// (else "ERR ..." ends the follow); the name is looked at once a second,
// until the process that started this ends.
constexpr const char* kFollowScriptBody = R"SH([ -f "$t" ] || { printf 'ERR not a file: %s\n' "$rel"; exit 3; }
[ -r "$t" ] || { printf 'ERR not readable: %s\n' "$rel"; exit 3; }
exec 3<"$t"
id=$(stat -L -c '%d:%i' /dev/fd/3 2>/dev/null)
at=$4
echo OK
while kill -0 "$PPID" 2>/dev/null; do
  size=$(stat -L -c '%s' /dev/fd/3 2>/dev/null) || size=0
  [ "$size" -lt "$at" ] && at=0
  if [ "$size" -gt "$at" ]; then
    b=$(dd if=/dev/fd/3 bs=65536 iflag=skip_bytes,count_bytes skip="$at" count=65536 status=none | base64 -w0)
    case $b in *==) p=2 ;; *=) p=1 ;; *) p=0 ;; esac
    n=$((${#b} / 4 * 3 - p))
    if [ "$n" -gt 0 ]; then
      printf '%s %s\n' "$at" "$b" || exit 0
      at=$((at + n))
      continue
    fi
  fi
  now=$(stat -L -c '%d:%i' -- "$t" 2>/dev/null) || now=$id
  if [ "$now" != "$id" ] && u=$(realpath -e -- "$t" 2>/dev/null); then
    judge "$u"
    if [ -f "$u" ] && [ -r "$u" ]; then
      exec 3<"$u"
      id=$(stat -L -c '%d:%i' /dev/fd/3 2>/dev/null)
      at=0
      continue
    fi
  fi
  sleep 1
done
)SH";

// The longest answer line: a read's 1 MiB or a list's 5001 entries of
// names up to 255 bytes, in base64, with room to spare. A machine that
// sends more on one line ends its session.
constexpr size_t kMaxAnswerLine = 8 << 20;

struct sessEntry {
  char op;
  const std::string* script;
};

// Both the choice of op for a script and the remote functions are built from this one table, so
// the two sides cannot disagree. The pointers stay valid because each script is a function's
// static.
const std::vector<sessEntry>& sessTable() {
  static const std::vector<sessEntry> table = {
      {'l', &filesListScript()},
      {'r', &filesReadScript()},
      {'w', &filesWriteScript()},
      {'t', &filesTmuxScript()},
  };
  return table;
}

struct sessTimes {
  // Idleness is tested once per tick, so with these values an unused session ends roughly 90 to
  // 100 s after its last request.
  std::atomic<int64_t> idleMs{90'000};
  std::atomic<int64_t> tickMs{10'000};
  std::atomic<int64_t> startMs{30'000};
};
sessTimes& sessTimesOf() {
  static sessTimes t;
  return t;
}

// One waiting request: the answer's bytes, or closed without any.
struct sessSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> bytes;
  bool closed = false;

  // The first outcome wins: an answer that comes after a close, or a close after an answer,
  // changes nothing. No value means the request ended without an answer.
  void put(std::optional<std::string> b) {
    std::lock_guard lock(mu);
    if (closed) return;
    bytes = std::move(b);
    closed = true;
    cv.notify_all();
  }
};

class filesSess;

struct sessRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<filesSess>> sessions;
};
sessRegistry& sessRegistryOf() {
  static sessRegistry r;
  return r;
}

class filesSess : public std::enable_shared_from_this<filesSess> {
 public:
  explicit filesSess(std::string m) : machine(std::move(m)), used(base::nowMs()) {}

  const std::string machine;

  // The start's outcome.
  std::mutex readyMu;
  std::condition_variable readyCv;
  bool readyFired = false;
  // Empty means the start succeeded. It is set once, before readyFired, so callers may read it
  // without the lock after awaitReady().
  std::string startErr;

  filesTail errb;

  std::mutex mu;  // next, wait, dead and used; never held while a line is written
  int64_t next = 0;
  std::map<int64_t, std::shared_ptr<sessSlot>> wait;
  // Never goes back to false. It is tested under mu before a slot is added, so no slot can slip in
  // after close() has emptied the map.
  bool dead = false;
  int64_t used;
  std::condition_variable deadCv;  // wakes the reaper

  // Stays null if the process could not be spawned, which close() allows for.
  std::unique_ptr<base::Child> child;

  void fireReady(std::string err) {
    std::lock_guard lock(readyMu);
    startErr = std::move(err);
    readyFired = true;
    readyCv.notify_all();
  }
  void awaitReady() {
    std::unique_lock lock(readyMu);
    readyCv.wait(lock, [&] { return readyFired; });
  }

  std::string lastWords() {
    std::string e = errb.String();
    return e.empty() ? std::string("the connection closed") : e;
  }

  void start();
  void close();
  bool isDead() {
    std::lock_guard lock(mu);
    return dead;
  }
  // Writes the line of request `id` whole before `deadline`, under the
  // write lock alone; a line that cannot go over in time (the machine takes
  // no more) or goes over only in part ends the session before the next
  // line could follow it. Takes writeMu, then mu.
  [[nodiscard]] base::Status send(int64_t id, std::string_view line,
                                  std::chrono::steady_clock::time_point deadline, int seconds);

 private:
  void readLoop(std::shared_ptr<filesSess> self);
  void reap(std::shared_ptr<filesSess> self);
  void onLine(std::string_view line);

  // The first line's hand-over from the reader to the start.
  std::mutex firstMu;
  std::condition_variable firstCv;
  bool firstDone = false;
  std::optional<std::string> firstLine;
  // Lines go over one at a time, whole; the reader never waits for this.
  std::timed_mutex writeMu;
  // The end of standard error.
  std::mutex errMu;
  std::condition_variable errCv;
  bool errDone = false;
};

// May be called repeatedly and from several threads; only the first call finds waiters to release.
// Killing the process also ends the reader's blocking read.
void filesSess::close() {
  std::map<int64_t, std::shared_ptr<sessSlot>> waiting;
  {
    std::lock_guard lock(mu);
    if (!dead) {
      dead = true;
      waiting.swap(wait);
    }
    deadCv.notify_all();
  }
  for (auto& [id, slot] : waiting) slot->put(std::nullopt);
  if (child) child->killTree();
  auto& reg = sessRegistryOf();
  std::lock_guard lock(reg.mu);
  // Once dead is set, another call may already have registered a new session for this machine;
  // that one must stay.
  if (auto it = reg.sessions.find(machine); it != reg.sessions.end() && it->second.get() == this) {
    reg.sessions.erase(it);
  }
}

// An answer is the number, a blank and base64: "7 T0sK" gives "OK" and a newline to request 7.
// Lines without a number, or with one nobody waits for, are dropped.
void filesSess::onLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t blank = line.find(' ');
  std::string_view num = line.substr(0, blank);
  std::string_view rest = blank == line.npos ? std::string_view() : line.substr(blank + 1);
  int64_t id = 0;
  if (num.empty() || !base::parseInt(num, id)) return;
  std::shared_ptr<sessSlot> slot;
  {
    std::lock_guard lock(mu);
    auto it = wait.find(id);
    if (it == wait.end()) return;
    slot = it->second;
    wait.erase(it);
  }
  // The remote loop's reply to an op it does not know.
  if (rest == "E") {
    slot->put(std::nullopt);
    return;
  }
  slot->put(base::base64Decode(rest));
}

void filesSess::readLoop(std::shared_ptr<filesSess> self) {
  int fd = child->stdoutFd();
  std::string buf;
  char chunk[65536];
  bool first = true;
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t seen = buf.size();
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    size_t from = seen;
    while (true) {
      size_t nl = buf.find('\n', from);
      if (nl == buf.npos) break;
      std::string_view line(buf.data() + start, nl - start);
      if (first) {
        first = false;
        std::lock_guard lock(firstMu);
        firstLine = std::string(line);
        firstDone = true;
        firstCv.notify_all();
      } else {
        onLine(line);
      }
      start = from = nl + 1;
    }
    buf.erase(0, start);
    if (buf.size() > kMaxAnswerLine) break;
  }
  if (first) {
    std::lock_guard lock(firstMu);
    firstDone = true;
    firstCv.notify_all();
  }
  close();
  child->wait();
  (void)self;
}

void filesSess::reap(std::shared_ptr<filesSess> self) {
  std::unique_lock lock(mu);
  while (!dead) {
    deadCv.wait_for(lock, std::chrono::milliseconds(sessTimesOf().tickMs.load()));
    if (dead) break;
    // A request still waiting keeps the session open, however long ago it was sent.
    if (wait.empty() && base::nowMs() - used > sessTimesOf().idleMs.load()) {
      // close() takes mu itself, so it must be free here.
      lock.unlock();
      close();
      return;
    }
  }
  (void)self;
}

void filesSess::start() {
  base::SpawnOptions o;
  o.argv = {"ssh",
            "-o", "BatchMode=yes",
            "-o", "ConnectTimeout=15",
            "-o", "ServerAliveInterval=15",
            "-o", "ServerAliveCountMax=3",
            "--", machine,
            "sh -c " + core::detail::shellQuote(filesSessScript())};
  o.stderrTo = base::StderrTo::separate;
  auto spawned = base::Child::spawn(o);
  if (!spawned) {
    close();
    fireReady(spawned.error().message());
    return;
  }
  child = std::make_unique<base::Child>(std::move(*spawned));
  // A machine that stops taking lines must not hold a writer past its time.
  int in = child->stdinFd();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  auto self = shared_from_this();
  std::thread([self] {
    int fd = self->child->stderrFd();
    char chunk[4096];
    while (true) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      self->errb.Write(std::string_view(chunk, static_cast<size_t>(n)));
    }
    std::lock_guard lock(self->errMu);
    self->errDone = true;
    self->errCv.notify_all();
  }).detach();
  std::thread([self] { self->readLoop(self); }).detach();

  std::optional<std::string> line;
  bool got = false;
  {
    std::unique_lock lock(firstMu);
    got = firstCv.wait_for(lock, std::chrono::milliseconds(sessTimesOf().startMs.load()), [&] { return firstDone; });
    line = firstLine;
  }
  if (!got) {
    close();  // the reader then sees the end and reaps the process
    fireReady(base::format("no answer in %ds", static_cast<int>(sessTimesOf().startMs.load() / 1000)));
    return;
  }
  if (!line || base::trimSpace(*line) != "READY") {
    close();
    // SSH's last words may still be on their way: its standard error ends
    // with the process, which the stop gives 3 s.
    {
      std::unique_lock lock(errMu);
      errCv.wait_for(lock, std::chrono::seconds(3), [&] { return errDone; });
    }
    fireReady(lastWords());
    return;
  }
  std::thread([self] { self->reap(self); }).detach();
  fireReady("");
}

base::Error timedOut(const std::string& machine, int seconds) {
  return base::Error::timeout(base::format("%s did not answer in %ds", machine, seconds));
}

base::Status filesSess::send(int64_t id, std::string_view line, std::chrono::steady_clock::time_point deadline,
                             int seconds) {
  std::unique_lock lock(writeMu, std::defer_lock);
  if (!lock.try_lock_until(deadline)) {
    // Nothing of this line went over: the line ahead, if it is stuck, ends
    // the session at its own time.
    std::lock_guard l(mu);
    wait.erase(id);
    return base::fail(timedOut(machine, seconds));
  }
  // A line before this one that went over only in part ended the session.
  if (isDead()) return base::fail(lastWords());
  const int fd = child->stdinFd();
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        close();
        return base::fail(timedOut(machine, seconds));
      }
      // The end of the process shows here as an error on the pipe.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1'000'000))) < 0 && errno != EINTR) {
        break;
      }
      continue;
    }
    break;
  }
  if (!line.empty()) {
    close();
    return base::fail(lastWords());
  }
  return {};
}

// The first caller for a machine registers the session and starts it; callers arriving meanwhile
// find the same one and share its outcome. A dead entry is replaced.
base::Result<std::shared_ptr<filesSess>> filesSessGet(const std::string& machine) {
  std::shared_ptr<filesSess> s;
  bool mine = false;
  {
    auto& reg = sessRegistryOf();
    std::lock_guard lock(reg.mu);
    auto it = reg.sessions.find(machine);
    if (it != reg.sessions.end()) {
      std::lock_guard sl(it->second->mu);
      if (!it->second->dead) s = it->second;
    }
    if (!s) {
      s = std::make_shared<filesSess>(machine);
      reg.sessions[machine] = s;
      mine = true;
    }
  }
  // Outside the registry's lock, so a slow connection does not hold up other machines.
  if (mine) s->start();
  s->awaitReady();
  if (!s->startErr.empty()) return base::fail(s->startErr);
  return s;
}

}  // namespace

const std::string& filesListScript() {
  static const std::string s = withPrologue(kListBody);
  return s;
}
const std::string& filesReadScript() {
  static const std::string s = withPrologue(kReadBody);
  return s;
}
const std::string& filesWriteScript() {
  static const std::string s = withPrologue(kWriteBody);
  return s;
}
const std::string& filesTmuxScript() {
  static const std::string s = kTmuxScript;
  return s;
}
const std::string& filesFollowScript() {
  static const std::string s = withPrologue(kFollowScriptBody);
  return s;
}

// Compares the text itself. A script outside the table, such as the follow script, which has no
// end to answer with, gives no value.
std::optional<char> filesSessOp(const std::string& script) {
  for (const auto& e : sessTable()) {
    if (*e.script == script) return e.op;
  }
  return std::nullopt;
}

// Each script becomes a function with a subshell body, f_l for 'l', so its exit, cd and set -f end
// with that request. The loop serves one line at a time. /dev/null as input keeps a script from
// eating the next requests, and base64 -w0 holds any answer on one line. The fifth field of a
// write is passed on still encoded, as the write script decodes it.
const std::string& filesSessScript() {
  static const std::string s = [] {
    std::string out;
    for (const auto& e : sessTable()) {
      out += std::string("f_") + e.op + "() (\n" + *e.script + "\n)\n";
    }
    // An absent field costs no decoding process.
    out += R"SH(d() { printf '%s' "$1" | base64 -d; }
echo READY
while IFS=' ' read -r id op a1 a2 a3 a4 a5 rest; do
  case $op in l|r|w|t) ;; *) echo "$id E"; continue ;; esac
  printf '%s ' "$id"
  x1=; [ "$a1" = _ ] || x1=$(d "$a1")
  x2=; [ "$a2" = _ ] || x2=$(d "$a2")
  x3=; [ "$a3" = _ ] || x3=$(d "$a3")
  x4=; [ "$a4" = _ ] || x4=$(d "$a4")
  if [ "$op" = w ]; then x5=$a5; else x5=; [ "$a5" = _ ] || x5=$(d "$a5"); fi
  "f_$op" "$x1" "$x2" "$x3" "$x4" "$x5" </dev/null 2>/dev/null | base64 -w0
  echo
done
)SH";
    return out;
  }();
  return s;
}

void filesTail::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  // Keeps the newest bytes: 4000 held plus 200 new drops the oldest 104.
  if (buf_.size() > 4096) buf_.erase(0, buf_.size() - 4096);
}

std::string filesTail::String() const {
  std::lock_guard lock(mu_);
  return std::string(base::trimSpace(buf_));
}

// Arguments "~", "" and "a" for request 7, op 'r', give "7 r fg== _ YQ== _ _". The "_" is needed
// because the remote read merges neighbouring blanks, so an empty field would shift those after
// it; base64 never produces it.
std::string filesRequestLine(int64_t id, char op, const std::vector<std::string>& args) {
  std::string line = std::to_string(id) + " " + op;
  for (size_t i = 0; i < 5; ++i) {
    line += ' ';
    if (i < args.size() && !args[i].empty()) line += base::base64Encode(args[i]);
    else line += '_';
  }
  line += '\n';
  return line;
}

base::Result<std::string> filesSessCall(const std::string& machine, int seconds, char op,
                                        const std::vector<std::string>& args) {
  if (args.size() > 5) return base::fail(std::string("too many arguments"));
  auto s = TRY(filesSessGet(machine));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto slot = std::make_shared<sessSlot>();
  int64_t id = 0;
  {
    std::lock_guard lock(s->mu);
    if (s->dead) return base::fail(s->lastWords());
    id = ++s->next;
    s->wait[id] = slot;
    s->used = base::nowMs();
  }
  TRY(s->send(id, filesRequestLine(id, op, args), deadline, seconds));
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_until(lock, deadline, [&] { return slot->closed; })) {
    lock.unlock();
    s->close();
    return base::fail(timedOut(machine, seconds));
  }
  if (!slot->bytes) {
    lock.unlock();
    return base::fail(s->lastWords());
  }
  return std::move(*slot->bytes);
}

// Also true while the session is still connecting, as only close() marks it dead.
bool filesSessLive(const std::string& machine) {
  auto& reg = sessRegistryOf();
  std::lock_guard lock(reg.mu);
  auto it = reg.sessions.find(machine);
  if (it == reg.sessions.end()) return false;
  std::lock_guard sl(it->second->mu);
  return !it->second->dead;
}

void closeFilesSessionsForTest() {
  std::vector<std::shared_ptr<filesSess>> all;
  {
    // Copied first, because close() takes this lock and erases from the map.
    auto& reg = sessRegistryOf();
    std::lock_guard lock(reg.mu);
    for (auto& [m, s] : reg.sessions) all.push_back(s);
  }
  for (auto& s : all) s->close();
}

void setFilesSessTimesForTest(std::chrono::milliseconds idle, std::chrono::milliseconds tick,
                              std::chrono::milliseconds startWait) {
  // A reaper already waiting finishes its old tick before it uses the new one.
  sessTimesOf().idleMs = idle.count();
  sessTimesOf().tickMs = tick.count();
  sessTimesOf().startMs = startWait.count();
}

}  // namespace tessary::machines
