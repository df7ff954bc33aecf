/*
 * Answers the Files requests of a space: it lists, reads, saves and follows files under the
 * space's configured roots, on this computer, in WSL or over ssh. filesAPI and filesFollow check
 * the space, read its configuration afresh and resolve the root by index before they touch a
 * folder. The one-shot operations go through filesRunIn, and filesSplit turns the script's first
 * line, OK or ERR, into a result or a message. A save holds the machine's save lock while it
 * compares, keeps a copy and writes. A follow runs its own process and streams JSON lines until
 * the page goes, the output ends or a limit passes.
 */
#include "hub/machines/files_ops.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/net/http_server.h"
#include "base/sys/clock.h"
#include "base/sys/kept_makes.h"
#include "base/sys/digest.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/core/command.h"
#include "hub/core/dirs.h"
#include "hub/core/targets.h"
#include "hub/machines/files_session.h"
#include "hub/machines/files_term.h"
#include "hub/machines/prod_marks.h"

namespace tessary::machines {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::ordered_json;

constexpr size_t kDetail = 300;
constexpr size_t kMaxEntries = 5000;
constexpr int kListSeconds = 30;
constexpr int kReadSeconds = 60;
constexpr std::chrono::hours kFollowLimit{12};
constexpr size_t kFollowPiece = 64 << 10;

bool filesHostOK(std::string_view h) { return core::isSSHHost(h); }

// Seconds between ssh's keep-alive probes. With ServerAliveCountMax=3, 15 lets a silent machine go
// after about 45 seconds. Atomic because request threads read it in filesCmd while
// setFilesFollowAliveForTest may change it.
std::atomic<int64_t> followAliveSeconds{15};

// Two minutes, counted from the moment the answer came, not from the request.
constexpr int64_t kTermKeptMs = 120000;

// Terminals opened lately by the key the page sent with what it asked: a
// press whose answer was lost, sent again, gets the first one's answer
// instead of a second window. One still under way (its folder checked on
// the machine) is waited for; one that failed is forgotten.
struct termAsk {
  // False while the terminal is still being opened; a repeat of the request then waits on the
  // entry.
  bool done = false;
  ordered_json answer;
  // The start time while under way, the time of the answer once done. Expiry looks at it only in
  // the second case.
  int64_t at = 0;
};
// mu guards byKey. cv is signalled whenever an entry is finished or erased, whatever its key, so a
// waiter has to look up its own key again.
struct termAsks {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, termAsk> byKey;
};
termAsks& openedTerms() {
  static termAsks t;
  return t;
}

base::Result<ordered_json> termOnce(const std::string& asked,
                                    const std::function<base::Result<ordered_json>()>& open) {
  // Without a key a repeat cannot be told from a new press, so each request opens.
  if (asked.empty()) return open();
  auto& t = openedTerms();
  {
    std::unique_lock lock(t.mu);
    const int64_t now = base::nowMs();
    // Old answers are dropped when the next keyed request comes, not by a timer. Entries under way
    // stay however old they are, since another request may be waiting for them.
    std::erase_if(t.byKey, [&](const auto& k) { return k.second.done && now - k.second.at > kTermKeptMs; });
    // Looked up anew after each wait, because the entry may have been erased meanwhile and the
    // iterator with it. If the first attempt failed, its entry is gone, the loop ends and this
    // request opens the terminal itself; further waiters then find the new entry and wait for that
    // one.
    for (auto it = t.byKey.find(asked); it != t.byKey.end(); it = t.byKey.find(asked)) {
      if (it->second.done) return it->second.answer;
      t.cv.wait(lock);
    }
    // Entered before the lock is released, so a repeat that arrives during open() finds it and
    // waits.
    t.byKey[asked] = termAsk{false, {}, now};
  }
  // Runs without the lock: opening can wait on a machine, and requests with other keys must not
  // wait with it.
  auto got = open();
  std::lock_guard lock(t.mu);
  if (got) {
    t.byKey[asked] = termAsk{true, *got, base::nowMs()};
  } else {
    t.byKey.erase(asked);
  }
  // All waiters share one condition variable, so waking a single one could wake a request for
  // another key and leave the right one asleep.
  t.cv.notify_all();
  return got;
}

base::Response filesAnswer(int status, const json& v) {
  base::Response w;
  base::writeJSONTo(w, status, v);
  return w;
}
// A refusal goes out with status 200 and "ok": false; 400 is kept for a body that could not be
// read as a JSON object.
base::Response filesFailed(const std::string& message) { return filesAnswer(200, {{"ok", false}, {"error", message}}); }

// A missing key and a value of another type both read as empty. Code that must tell them apart
// asks memberFold itself, as rootOf does for "at".
std::string filesBodyText(const json& body, std::string_view key) {
  const json* v = base::memberFold(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
bool filesBodyFlag(const json& body, std::string_view key) {
  const json* v = base::memberFold(body, key);
  return v && v->is_boolean() && v->get<bool>();
}
std::optional<int64_t> filesBodyInt(const json& body, std::string_view key) {
  const json* v = base::memberFold(body, key);
  if (!v || !v->is_number()) return std::nullopt;
  // A fraction is cut toward zero, so "root": 1.7 means root 1.
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  // A number above the int64_t range comes out negative here, and the callers' range checks then
  // refuse it or pass over it.
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  return v->get<int64_t>();
}

// The id names a folder of this computer: one plain name.
bool spaceFolderOK(std::string_view id) {
  // The id becomes one part of a path under the data folder. Refusing a leading dot rules out "."
  // and "..", and the letters allowed below include no slash.
  if (id.empty() || id.size() > 128 || id[0] == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Status spaceOf(const SpaceCheck& check, const std::string& space) {
  // The caller's check comes first; the test of the name then holds whatever that check accepts.
  TRY(check(space));
  if (!spaceFolderOK(space)) return base::fail(std::string("no such space"));
  return {};
}

// One pattern to a line, so that the whole list travels as a single script argument.
std::string joinHide(const std::vector<std::string>& hide) { return base::join(hide, "\n"); }

std::vector<std::string> lineFields(std::string_view text) {
  std::vector<std::string> out;
  for (auto& f : base::split(text, " ")) {
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

// For numbers in a script's answer: one that does not parse becomes 0 rather than failing the
// whole answer.
int64_t decimalOr0(std::string_view s) {
  int64_t v = 0;
  return base::parseInt(s, v) ? v : 0;
}

// Every run of invalid UTF-8 bytes as `mark`.
std::string invalidRunsAs(std::string_view s, std::string_view mark) {
  std::string out;
  bool inRun = false;
  for (size_t i = 0; i < s.size();) {
    auto d = base::utf8::decode(s, i);
    if (!d.valid) {
      if (!inRun) out += mark;
      inRun = true;
      // One byte at a time, so a valid character right after a bad byte is still found. With the
      // mark "?", "a", two bad bytes and "b" become "a?b".
      i += 1;
      continue;
    }
    inRun = false;
    out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

std::string entryType(std::string_view letter) {
  if (letter == "d") return "dir";
  if (letter == "f") return "file";
  if (letter == "l") return "link";
  return "other";
}

// A link that leads to a folder sorts among the folders.
bool folderFirst(const filesEntry& e) { return e.type == "dir" || (e.type == "link" && e.to == "dir"); }

std::string unexpectedFrom(const filesRoot& root) {
  return base::format("an unexpected answer from %s", filesWhere(root));
}

// from is the offset the script reports, not the one asked for: readOp may ask with -1 and learns
// only here where the piece begins.
struct readPiece {
  int64_t size = 0, mtime = 0, from = 0;
  bool writable = false;
  std::string bytes;
};

base::Result<readPiece> readScript(const filesRoot& root, const std::string& rel, const std::string& hide,
                                   int64_t from, int64_t n) {
  auto out = TRY(filesRunIn(root, kReadSeconds, std::nullopt, filesReadScript(),
                            {root.path, rel, hide, std::to_string(from), std::to_string(n)}));
  auto f = lineFields(out.first);
  // The line has to be OK, size, modification time, offset and a writable flag: "OK 120 1700000000
  // 0 1" is a writable file of 120 bytes read from its start.
  if (f.size() != 5 || f[0] != "OK") return base::fail(unexpectedFrom(root));
  readPiece p;
  p.size = decimalOr0(f[1]);
  p.mtime = decimalOr0(f[2]);
  p.from = decimalOr0(f[3]);
  p.writable = f[4] == "1";
  p.bytes = std::move(out.rest);
  return p;
}

constexpr const char* kFoldersChanged =
    "the folders of this space were changed in another window meanwhile: look at them again, then go on";

// A refusal the page answers by reading the folders again.
base::Response foldersChanged() {
  return filesAnswer(200, {{"ok", false}, {"error", kFoldersChanged}, {"changed", true}});
}

// The configuration as the page last read it: a save names it, so that one
// from a page that read it before another's save changes nothing.
std::string confVersion(const filesConf& conf) { return base::sha256Hex(filesConfText(conf)).substr(0, 16); }

// One root of the configuration, by the body's index; none when there is
// none at the index, or when "at" names another folder than the one there
// (the roots were changed since the page read them, so the index now means
// another folder).
const filesRoot* rootOf(const filesConf& conf, const json& body, bool& moved) {
  moved = false;
  auto i = filesBodyInt(body, "root");
  if (!i || *i < 0 || *i >= static_cast<int64_t>(conf.roots.size())) {
    // With "at" in the body the page did know a folder at this index, so the answer is that the
    // folders changed, not that there is no such folder.
    moved = base::memberFold(body, "at") != nullptr;
    return nullptr;
  }
  // Points into conf, so the caller has to keep conf alive and unchanged for as long as it uses
  // the root.
  const filesRoot* root = &conf.roots[static_cast<size_t>(*i)];
  // A body without "at" gets the folder by its index alone.
  if (const json* at = base::memberFold(body, "at"); at && at->is_object()) {
    if (filesBodyText(*at, "machine") != root->machine || filesBodyText(*at, "path") != root->path) {
      moved = true;
      return nullptr;
    }
  }
  return root;
}

base::Response getOp(const filesConf& conf) {
  std::vector<std::string> machines;
  for (const auto& r : conf.roots) machines.push_back(r.machine);
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["roots"] = filesRootsJSON(conf.roots);
  out["hide"] = conf.hide;
  out["machines"] = core::sshHosts();
  out["default_hide"] = defaultFilesHide();
  out["production"] = rootsProd(machines);
  // The page sends this back as "version" with its save, and setOp compares it with the file as it
  // stands then.
  out["version"] = confVersion(conf);
  base::Response w;
  base::writeJSONTo(w, 200, out);
  return w;
}

base::Response setOp(const std::string& space, const json& body) {
  const json* c = base::memberFold(body, "conf");
  if (!c || !c->is_object()) return filesFailed("nothing to save");
  // All that follows uses the cleaned form. Versions are hashes of the text to be written, so
  // hashing the form as sent could tell equal folders apart.
  auto clean = cleanFilesConf(filesConfFrom(*c));
  if (!clean) return filesFailed(clean.error().message());
  // The check and the write are one step against another window's save.
  static std::mutex saves;
  // One lock for the saves of every space. Without it two saves could both pass the version check
  // and the later write would undo the earlier one.
  std::lock_guard hold(saves);
  // A save that names no version is written without the comparison.
  if (const json* v = base::memberFold(body, "version"); v && v->is_string()) {
    // Say the page read version A and the file is now at B. The save is refused, unless the
    // folders it asks for also hash to B.
    std::string now = confVersion(readFilesConf(space));
    // Folders that are what this save asks already are no change of
    // another window's: a save sent again after its answer was lost.
    if (v->get<std::string>() != now && now != confVersion(*clean)) return foldersChanged();
  }
  if (auto st = writeFilesConf(space, *clean); !st) return filesFailed(st.error().message());
  base::Logf("files: %s watches %d folder(s)", space, static_cast<int>(clean->roots.size()));
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["roots"] = filesRootsJSON(clean->roots);
  out["hide"] = clean->hide;
  out["version"] = confVersion(*clean);
  base::Response w;
  base::writeJSONTo(w, 200, out);
  return w;
}

base::Response listOp(const filesRoot& root, const filesConf& conf, const json& body) {
  std::string dir = filesBodyText(body, "dir");
  if (!filesRelOK(dir)) return filesFailed("not a path inside the folder");
  auto out = filesRunIn(root, kListSeconds, std::nullopt, filesListScript(), {root.path, dir, joinHide(conf.hide)});
  if (!out) return filesFailed(out.error().message());
  // The patterns went to the script and are applied again here, to the names in the form the page
  // will see.
  auto [entries, more] = parseFilesList(out->rest, conf.hide);
  ordered_json list = ordered_json::array();
  for (const auto& e : entries) list.push_back(filesEntryJSON(e));
  ordered_json o = ordered_json::object();
  o["ok"] = true;
  o["entries"] = std::move(list);
  o["more"] = more;
  base::Response w;
  base::writeJSONTo(w, 200, o);
  return w;
}

base::Response readOp(const filesRoot& root, const filesConf& conf, const json& body) {
  std::string file = filesBodyText(body, "file");
  if (file.empty() || !filesRelOK(file)) return filesFailed("not a file inside the folder");
  int64_t n = kFilesPiece;
  // A length outside 1 to kFilesPiece is ignored rather than clamped, which leaves a full piece.
  if (auto len = filesBodyInt(body, "len"); len && *len >= 1 && *len <= kFilesPiece) n = *len;
  // Stays -1 when "end" is true or there is no usable "from"; the offset in the answer then tells
  // the page where the piece begins.
  int64_t from = -1;
  if (auto f = filesBodyInt(body, "from"); !filesBodyFlag(body, "end") && f && *f >= 0) from = *f;
  auto p = readScript(root, file, joinHide(conf.hide), from, n);
  if (!p) return filesFailed(p.error().message());
  auto [text, binary] = filesText(p->bytes);
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  out["size"] = p->size;
  out["mtime"] = p->mtime;
  out["from"] = p->from;
  // Counted in bytes of the file. "text" can differ in length, since invalid runs are replaced by
  // a mark, so the next piece starts at from + len and not at the length of the text.
  out["len"] = p->bytes.size();
  out["text"] = text;
  out["binary"] = binary;
  // The hash marks a reading that may be saved back, so it is given only for a complete file in
  // valid UTF-8. A part would replace the whole file on saving, and replaced bytes would be
  // written back as marks. A file of 120 bytes read as 120 from offset 0 is whole; the same bytes
  // from offset 10 of a bigger file are not.
  bool whole = p->from == 0 && static_cast<int64_t>(p->bytes.size()) == p->size;
  if (whole && !binary && base::utf8::valid(p->bytes)) {
    out["hash"] = base::sha256Hex(p->bytes);
    // Needs both the root's own permission to edit and a file that is writable on the machine.
    out["editable"] = root.edit && p->writable;
    out["writable"] = p->writable;
  }
  base::Response w;
  base::writeJSONTo(w, 200, out);
  return w;
}

base::Response writeOp(const std::string& space, const filesRoot& root, const filesConf& conf,
                       const json& body) {
  if (!root.edit) return filesFailed("this folder is read-only (Folders… → Allow editing)");
  std::string file = filesBodyText(body, "file");
  if (file.empty() || !filesRelOK(file)) return filesFailed("not a file inside the folder");
  std::string text = filesBodyText(body, "text");
  if (static_cast<int64_t>(text.size()) > kFilesPiece) return filesFailed("too big to save here (over 1 MB)");
  std::string hash = filesBodyText(body, "hash");
  std::string hide = joinHide(conf.hide);
  // The machine's own check hashes, then renames: two saves from one
  // reading (two windows, or the code page's) would both pass it.
  auto one = core::holdMachineSaves(root.machine);
  auto now = readScript(root, file, hide, 0, kFilesPiece);
  if (!now) return filesFailed(now.error().message());
  // At most kFilesPiece bytes were asked for, so a bigger file shows as a size above the bytes
  // received. It is refused because neither the hash nor the backup would cover all of it.
  if (now->size != static_cast<int64_t>(now->bytes.size())) return filesFailed("too big to save here (over 1 MB)");
  // A file that holds the text already is no conflict: a save sent again
  // after its answer was lost. Nothing is written, no copy kept.
  if (now->bytes == text) {
    return filesAnswer(200, {{"ok", true},
                             {"size", now->size},
                             {"mtime", now->mtime},
                             {"hash", base::sha256Hex(text)},
                             {"unchanged", true}});
  }
  // The hash is the one readOp gave with the text. A body without one never matches, so a save has
  // to start from a whole reading.
  if (base::sha256Hex(now->bytes) != hash) {
    return filesFailed(base::format(
        "%s changed on %s since you opened it, so it was not saved. Your edit is still here: copy it, then "
        "open the file again.",
        file, filesWhere(root)));
  }
  // Keeps the very bytes whose hash was just checked. It comes before the write, so when no copy
  // can be kept the file is still untouched.
  auto copy = filesBackup(space, root, file, now->bytes);
  if (!copy) return filesFailed("could not keep a copy first, so nothing was saved: " + copy.error().message());
  // The expected hash goes along for the machine's own check, which covers a change made there
  // after the reading above.
  auto saved = filesWrite(root, kReadSeconds, file, hide, hash, text);
  if (!saved) return filesFailed(saved.error().message());
  // For the log line only: "/srv/" and "a.txt" are shown as "/srv/a.txt".
  std::string rootPath = root.path;
  if (rootPath.size() > 1 && rootPath.ends_with('/')) rootPath.pop_back();
  base::Logf("files: saved %s:%s (%d bytes; the copy before is kept in %s)", filesWhere(root),
             rootPath + "/" + file, saved->size, *copy);
  return filesAnswer(200, {{"ok", true},
                      {"size", saved->size},
                      {"mtime", saved->mtime},
                      {"hash", saved->hash},
                      {"backup", *copy}});
}

std::string ndLine(const json& v) { return base::toJSON(v) + "\n"; }

// The follow of one file, on the stream's worker thread until it ends.
// `ended` is what the page is told when the output ends and the machine's
// ssh said nothing.
void runFollow(const std::shared_ptr<base::ResponseStream>& out, const base::SpawnOptions& cmd, int64_t from,
               const std::string& ended) {
  // One token for two reasons to stop: the page has gone, or kFollowLimit has passed.
  auto limit = std::make_shared<base::LimitedStop>(
      out->goneToken(), std::chrono::duration_cast<std::chrono::milliseconds>(kFollowLimit));
  std::stop_token stop = limit->token();
  base::SpawnOptions o = cmd;
  o.stderrTo = base::StderrTo::separate;
  o.pipeStdin = true;
  auto spawned = base::Child::spawn(o);
  if (!spawned) {
    out->write(ndLine({{"error", spawned.error().message()}}));
    out->end();
    return;
  }
  auto child = std::make_shared<base::Child>(std::move(*spawned));
  auto errb = std::make_shared<filesTail>();
  // Errors are drained on a thread of their own. If their pipe filled up, the child would block
  // writing to it and its output would fall silent.
  std::thread errReader([child, errb] {
    char chunk[4096];
    while (true) {
      ssize_t n = ::read(child->stderrFd(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      errb->Write(std::string_view(chunk, static_cast<size_t>(n)));
    }
  });
  // The order matters: ending the process tree closes the writing side of the pipe, so the
  // reader's read returns and the join comes back. The collected error text is complete only after
  // the join, which is why the paths that quote it call this first. Each way out from here on has
  // to call it once, since destroying a thread that was not joined ends the program.
  auto finish = [&] {
    child->killTree();
    child->wait();
    errReader.join();
  };

  int fd = child->stdoutFd();
  std::string line;     // the script's output not yet taken: its frames
  std::string held;     // the bytes of an unfinished character, for the next piece
  int64_t pos = from;   // where in the file the next byte of the script lies
  int64_t sent = from;  // where the next piece starts
  bool anew = false;    // the next piece names its start: the file began again
  bool first = true;
  char chunk[kFollowPiece];
  while (true) {
    if (stop.stop_requested()) break;
    pollfd p{fd, POLLIN, 0};
    // The wait of 250 ms bounds how long a stop goes unnoticed while the file is quiet.
    int ready = ::poll(&p, 1, 250);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!stop.stop_requested())
        out->write(ndLine({{"error", base::Error::fromErrno("read", "", errno).message()}}));
      break;
    }
    if (n == 0) {
      // After a stop the page is told nothing: it has gone, or the time is up.
      if (stop.stop_requested()) break;
      // The output ended before the script's opening line, so the follow never began and the
      // message says so instead of using `ended`.
      if (first) {
        finish();
        std::string e = base::clipText(errb->String(), kDetail);
        out->write(ndLine({{"error", e.empty() ? std::string("could not follow it") : e}}));
        out->end();
        return;
      }
      // The page stops following at an error: it says why, rather than
      // stopping without a word.
      finish();
      std::string e = base::clipText(errb->String(), kDetail);
      out->write(ndLine({{"end", true}, {"error", e.empty() ? ended : e}}));
      out->end();
      return;
    }
    line.append(chunk, static_cast<size_t>(n));
    bool failed = false;
    // One read may bring several frames or a part of one; an unfinished line stays in `line` for
    // the next read. The erase sits in the loop header so that the `continue` after the opening
    // line removes that frame too. frame is a view into `line` and is valid only until that erase.
    for (size_t nl; !failed && (nl = line.find('\n')) != line.npos; line.erase(0, nl + 1)) {
      std::string_view frame(line.data(), nl);
      if (first) {
        first = false;
        std::string head(base::trimSpace(frame));
        if (head.starts_with("ERR ")) {
          finish();
          std::string e(base::trimSpace(std::string_view(head).substr(4)));
          if (e.empty()) e = base::clipText(errb->String(), kDetail);
          out->write(ndLine({{"error", e.empty() ? std::string("could not follow it") : e}}));
          out->end();
          return;
        }
        out->write(ndLine({{"ok", true}}));
        continue;
      }
      // The name no longer leads to a file the follow may read.
      if (frame.starts_with("ERR ")) {
        out->write(ndLine({{"error", std::string(base::trimSpace(frame.substr(4)))}}));
        failed = true;
        break;
      }
      // "<offset> <base64>": a piece of the file from that offset.
      size_t blank = frame.find(' ');
      // For example, "10 aGVsbG8=" carries the five bytes of "hello" from offset 10, after which
      // pos is 15. A frame that then starts at 0 means the file began again.
      int64_t at = 0;
      auto bytes = blank == frame.npos ? std::nullopt : base::base64Decode(frame.substr(blank + 1));
      if (blank == frame.npos || !base::parseInt(frame.substr(0, blank), at) || at < 0 || !bytes) {
        out->write(ndLine({{"error", "could not follow it"}}));
        failed = true;
        break;
      }
      if (at != pos) {
        // The file began again (cut short, or a new file under its name),
        // here or since the page read it: an unfinished character of
        // before is gone.
        anew = true;
        held.clear();
        sent = pos = at;
      }
      held += *bytes;
      pos += static_cast<int64_t>(bytes->size());
      size_t cut = wholeRunes(held);
      std::string_view piece(held.data(), cut);
      // Each piece is judged by itself, so a file that turns binary later ends the follow at that
      // point.
      auto [text, binary] = filesText(piece);
      if (binary) {
        out->write(ndLine({{"error", "the file is not text"}}));
        failed = true;
        break;
      }
      // n counts bytes of the file, so the page can add it up to an offset even where the text
      // holds replacement marks. It can be 0, when a frame brought only part of a character; the
      // line is sent all the same.
      json m = {{"text", text}, {"n", cut}};
      if (anew) m["at"] = sent;
      anew = false;
      out->write(ndLine(m));
      // Here and after each frame pos equals sent plus the size of held. With ten bytes held, the
      // last two being the start of a three-byte character, cut is 8: sent moves on by 8 and two
      // bytes wait for the next frame.
      sent += static_cast<int64_t>(cut);
      held.erase(0, cut);
    }
    if (failed) break;
  }
  finish();
  out->end();
}

}  // namespace

void setFilesFollowAliveForTest(std::chrono::seconds every) { followAliveSeconds = every.count(); }

std::string filesWhere(const filesRoot& root) { return root.machine.empty() ? "this computer" : root.machine; }

std::string filesCommandText(const std::string& script, const std::vector<std::string>& args) {
  // ssh and WSL take the command as one text that a shell parses, so the script and each argument
  // are quoted. The last "sh" becomes $0, which makes the first argument $1.
  std::string out = "sh -c " + core::detail::shellQuote(script) + " sh";
  for (const auto& a : args) out += " " + core::detail::shellQuote(a);
  return out;
}

base::Result<base::SpawnOptions> filesCmd(const filesRoot& root, const std::string& script,
                                          const std::vector<std::string>& args) {
  std::string text = filesCommandText(script, args);
  base::SpawnOptions o;
  if (root.machine.starts_with("wsl:")) {
    o.argv = TRY(core::wslCommand(root.machine, text));
    return o;
  }
  // This computer runs the same script with its own shell, as a machine
  // reached over ssh would.
  if (root.machine.empty()) {
    // No shell parses this form, so the arguments go in as they are. The second "sh" is $0, as in
    // filesCommandText.
    o.argv = {"/bin/sh", "-c", script, "sh"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return o;
  }
  if (!filesHostOK(root.machine)) return base::fail(std::string("not a host name"));
  // A follow waits on the machine for hours: a machine gone silent ends it.
  std::string alive = "ServerAliveInterval=" + std::to_string(followAliveSeconds.load());
  // BatchMode makes ssh fail instead of asking for a password, since nobody is there to type one.
  // "--" ends the options, so the machine's name cannot be read as one.
  o.argv = {"ssh", "-o", "BatchMode=yes",         "-o", "ConnectTimeout=15", "-o",
            alive, "-o", "ServerAliveCountMax=3", "--", root.machine,        text};
  return o;
}

base::Result<filesOutput> filesSplit(const filesRoot& root, std::string_view errText, std::string_view output,
                                     std::string_view runErr) {
  size_t nl = output.find('\n');
  std::string_view first = base::trimSpace(output.substr(0, nl));
  if (first.starts_with("ERR ")) return base::fail(std::string(first.substr(4)));
  // What follows the first line is kept byte for byte, as it can be file content: "OK 5 1 0 1", a
  // line break and "hello" give that line and the rest "hello".
  if (first.starts_with("OK")) {
    return filesOutput{std::string(first), nl == output.npos ? std::string() : std::string(output.substr(nl + 1))};
  }
  // With neither OK nor ERR the script gave no answer of its own, for instance because ssh failed.
  // The error text is preferred, then the output, and the run's own error only when both are
  // empty.
  std::string detail(errText.empty() ? base::trimSpace(output) : errText);
  if (detail.find("Permission denied") != detail.npos) {
    detail += " (Tessary logs in with your SSH keys only, never a password)";
  }
  if (detail.empty()) detail = runErr.empty() ? std::string("no answer") : std::string(runErr);
  return base::fail(base::format("could not read on %s: %s", filesWhere(root), base::clipText(detail, kDetail)));
}

base::Result<filesOutput> filesRunIn(const filesRoot& root, int seconds, const std::optional<std::string>& input,
                                     const std::string& script, const std::vector<std::string>& args) {
  auto op = filesSessOp(script);
  // For a machine reached over ssh, a script that has a session operation goes through
  // filesSessCall. WSL, this computer and the other scripts start a process below.
  if (op && !root.machine.empty() && !root.machine.starts_with("wsl:")) {
    if (!filesHostOK(root.machine)) return base::fail(std::string("not a host name"));
    auto got = filesSessCall(root.machine, seconds, *op, args);
    if (!got) {
      // A timeout is passed on as it is. Other session errors are treated like ssh's error text,
      // so that filesSplit words them as it does those of a started process.
      if (got.error().kind() == base::ErrorKind::timeout) return base::fail(got.error());
      return filesSplit(root, got.error().message(), "", "");
    }
    return filesSplit(root, "", *got, "");
  }
  auto cmd = TRY(filesCmd(root, script, args));
  base::RunOptions o;
  o.spawn = std::move(cmd);
  o.spawn.stderrTo = base::StderrTo::separate;
  o.spawn.pipeStdin = true;
  if (input) o.input = *input;
  o.timeout = std::chrono::seconds(seconds);
  o.drainAfterExit = std::chrono::seconds(3);
  o.keepErr = 64 << 10;
  auto run = base::runProcess(o);
  if (!run) return filesSplit(root, "", "", run.error().message());
  if (run->timedOut) return base::fail(base::format("%s did not answer in %ds", filesWhere(root), seconds));
  // The exit status matters only when the script said nothing: filesSplit looks at the first line
  // before it, so an OK counts even after a nonzero exit.
  std::string runErr = run->exitCode == 0 ? std::string() : base::format("exit status %d", run->exitCode);
  return filesSplit(root, base::trimSpace(run->errOutput), run->output, runErr);
}

base::Result<filesSaved> filesWrite(const filesRoot& root, int seconds, const std::string& rel,
                                    const std::string& hide, const std::string& expected,
                                    const std::string& content) {
  bool ssh = !root.machine.empty() && !root.machine.starts_with("wsl:");
  filesOutput out;
  // For an ssh machine the content travels as an argument. Otherwise it goes base64-encoded
  // through standard input, with "-" in its place, which keeps a large text out of the command
  // line.
  if (ssh) {
    out = TRY(filesRunIn(root, seconds, std::nullopt, filesWriteScript(), {root.path, rel, hide, expected, content}));
  } else {
    out = TRY(filesRunIn(root, seconds, base::base64Encode(content), filesWriteScript(),
                         {root.path, rel, hide, expected, "-"}));
  }
  auto f = lineFields(out.first);
  // The answer is OK, the new size, the modification time and the hash of the saved content.
  if (f.size() != 4 || f[0] != "OK") return base::fail(unexpectedFrom(root));
  return filesSaved{decimalOr0(f[1]), decimalOr0(f[2]), f[3]};
}

std::string filesBackupsDir(const std::string& space) {
  return core::DataDir() + "/desk-spaces/" + space + "/files-backups";
}

base::Result<std::string> filesBackup(const std::string& space, const filesRoot& root, const std::string& rel,
                                      std::string_view content) {
  std::string dir = filesBackupsDir(space) + "/" + filesRootKey(root);
  std::string name = rel;
  // The copy keeps the file's place under the root: "a/b.txt" goes to the folder "a" below the
  // root's key, under the name "b.txt." and the stamp.
  if (size_t slash = rel.rfind('/'); slash != rel.npos) {
    dir += "/" + rel.substr(0, slash);
    name = rel.substr(slash + 1);
  }
  TRY(base::makeDirs(dir, 0700));
  int64_t ms = base::nowMs();
  std::string path = dir + "/" + name + "." + filesStamp(ms);
  // Two saves in one millisecond keep two copies.
  while (base::fileExists(path)) path = dir + "/" + name + "." + filesStamp(++ms);
  // plain write: a backup copy at a name no copy has yet.
  TRY(base::writeFile(path, content, 0600));
  std::vector<std::string> copies;
  std::error_code ec;
  // An error while listing only ends the clean-up. The new copy is already written, so the backup
  // still counts as made.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    // The stamp test keeps other files' copies out. For a file "a", the copy "a.txt." plus a stamp
    // also starts with "a.", but the rest, "txt." plus a stamp, is not a stamp.
    if (n.size() > name.size() + 1 && n.starts_with(name + ".") && isFilesStamp(std::string_view(n).substr(name.size() + 1))) {
      copies.push_back(n);
    }
  }
  // The names differ only in stamps of fixed width, year first, so sorting by name puts the
  // earliest stamps in front, where the loop below removes them.
  std::sort(copies.begin(), copies.end());
  // Written as a sum because size() - kKeptCopies would wrap round, being unsigned, when there are
  // fewer copies than may be kept.
  for (size_t i = 0; i + kKeptCopies < copies.size(); ++i) {
    ::unlink((dir + "/" + copies[i]).c_str());
  }
  return path;
}

base::ordered_json filesEntryJSON(const filesEntry& e) {
  ordered_json o = ordered_json::object();
  o["name"] = e.name;
  o["type"] = e.type;
  if (!e.to.empty()) o["to"] = e.to;
  o["size"] = e.size;
  o["mtime"] = e.mtime;
  if (!e.mode.empty()) o["mode"] = e.mode;
  return o;
}

std::pair<std::vector<filesEntry>, bool> parseFilesList(std::string_view out, const std::vector<std::string>& hide) {
  std::vector<filesEntry> entries;
  bool more = false;
  size_t count = 0;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view ln = out.substr(0, nl);
    out = nl == out.npos ? std::string_view() : out.substr(nl + 1);
    std::vector<std::string_view> f;
    std::string_view rest = ln;
    // Only the first five tabs separate fields: type, link target's type, size, time and mode. The
    // name is all that is left, so a tab inside a name survives. A line with fewer tabs is
    // skipped.
    while (f.size() < 5) {
      size_t tab = rest.find('\t');
      if (tab == rest.npos) break;
      f.push_back(rest.substr(0, tab));
      rest = rest.substr(tab + 1);
    }
    if (f.size() < 5) continue;
    f.push_back(rest);
    // Hidden entries count too, as this stands before the hide test. The entry after the 5000th
    // sets more and ends the parsing.
    if (++count > kMaxEntries) {
      more = true;
      break;
    }
    filesEntry e;
    e.name = invalidRunsAs(f[5], "?");
    bool hidden = false;
    for (const auto& h : hide) {
      // A malformed pattern gives no result and hides nothing.
      if (nameMatch(h, e.name).value_or(false)) {
        hidden = true;
        break;
      }
    }
    if (hidden) continue;
    e.type = entryType(f[0]);
    if (e.type == "link") e.to = entryType(f[1]);
    e.size = decimalOr0(f[2]);
    try {
      // The time may carry a fraction, hence not decimalOr0. stod throws on text that is not a
      // number, and the entry is then kept with time 0.
      e.mtime = std::stod(std::string(f[3]));
    } catch (...) {
      e.mtime = 0;
    }
    e.mode = std::string(f[4]);
    entries.push_back(std::move(e));
  }
  // Folders first, then by name without regard to ASCII case. The sort is stable, so "A" and "a"
  // stay in the order the script gave them.
  std::stable_sort(entries.begin(), entries.end(), [](const filesEntry& a, const filesEntry& b) {
    bool fa = folderFirst(a), fb = folderFirst(b);
    if (fa != fb) return fa;
    return base::toLowerASCII(a.name) < base::toLowerASCII(b.name);
  });
  return {std::move(entries), more};
}

std::pair<std::string, bool> filesText(std::string_view bytes) {
  if (bytes.find('\0') != bytes.npos) return {"", true};
  size_t bad = 0;
  // The first and last four bytes are not counted: a piece cut at any offset may begin or end
  // inside a character, and such halves say nothing about the file.
  for (size_t i = 4; i + 4 < bytes.size();) {
    auto d = base::utf8::decode(bytes, i);
    if (!d.valid) ++bad;
    i += d.size;
  }
  // Up to one bad spot in twenty bytes still passes as text. In 100 bytes, 5 bad ones pass, as 100
  // >= 100, while 6 need 120 and make it binary.
  if (bytes.empty() || bytes.size() >= 20 * bad) return {invalidRunsAs(bytes, "\xEF\xBF\xBD"), false};
  return {"", true};
}

size_t wholeRunes(std::string_view b) {
  size_t n = b.size();
  // Looks back from the end for the last lead byte, at most four bytes, the longest UTF-8
  // character. For "a" E2 82, back is 2 when it reaches E2, which needs 3, so the result is 1 and
  // two bytes are held. Once AC follows, need equals back and all four bytes are whole.
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(b[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c >= 0xF8 || c < 0xC0) return n;  // ASCII or not a lead byte: nothing to hold
    return need > back ? n - back : n;
  }
  // Empty input, or an end with no lead byte in its last four: nothing is held back, so at most
  // three bytes ever wait and bad input cannot stall a follow.
  return n;
}

base::Response filesAPI(const base::Request& r, const SpaceCheck& spaceOK) {
  json body;
  if (auto st = base::readJSON(r, kFilesBody, body); !st) return filesAnswer(400, {{"ok", false}, {"error", st.error().message()}});
  if (!body.is_object()) return filesAnswer(400, {{"ok", false}, {"error", "the body is not a JSON object"}});
  std::string space = filesBodyText(body, "space");
  if (auto st = spaceOf(spaceOK, space); !st) return filesFailed(st.error().message());
  filesConf conf = readFilesConf(space);
  std::string op = filesBodyText(body, "op");
  // get and set concern the configuration as a whole, so they are answered before a root is looked
  // up and need none in the body.
  if (op == "get") return getOp(conf);
  if (op == "set") return setOp(space, body);
  bool moved = false;
  const filesRoot* root = rootOf(conf, body, moved);
  if (moved) return foldersChanged();
  if (!root) return filesFailed("no such folder in this space");
  if (op == "list") return listOp(*root, conf, body);
  if (op == "read") return readOp(*root, conf, body);
  if (op == "write") return writeOp(space, *root, conf, body);
  if (op == "tmux" || op == "terminal") {
    std::string dir = filesBodyText(body, "dir"), tmux = filesBodyText(body, "tmux");
    bool watch = filesBodyFlag(body, "watch"), create = filesBodyFlag(body, "create");
    // The same key asking another terminal is another press.
    auto asked = base::KeptMakes<int>::asked(op == "terminal" ? filesBodyText(body, "key") : "",
                                            {space, root->machine, root->path, dir, tmux, watch ? "w" : "",
                                             create ? "c" : ""});
    if (!asked) return filesFailed(asked.error().message());
    // The lambda refers to locals of this function, which still exist because termOnce calls it on
    // this thread before it returns.
    auto got = termOnce(
        *asked, [&] { return filesTermAPI(op, *root, joinHide(conf.hide), dir, tmux, watch, create); });
    if (!got) return filesFailed(got.error().message());
    base::Response w;
    base::writeJSONTo(w, 200, *got);
    return w;
  }
  return filesFailed("unknown op");
}

base::Response filesFollow(const base::Request& r, const SpaceCheck& spaceOK) {
  json body;
  if (auto st = base::readJSON(r, kFollowBody, body); !st) return filesAnswer(400, {{"ok", false}, {"error", st.error().message()}});
  if (!body.is_object()) return filesAnswer(400, {{"ok", false}, {"error", "the body is not a JSON object"}});
  std::string space = filesBodyText(body, "space");
  // Once the body is read, a refusal is sent as the only line of a stream with status 200, so the
  // page meets it where it reads the follow's own errors.
  std::string first;  // an answer that ends the stream at once
  std::optional<base::SpawnOptions> cmd;
  int64_t start = 0;
  std::string ended;
  if (auto st = spaceOf(spaceOK, space); !st) {
    first = ndLine({{"error", st.error().message()}});
  } else {
    filesConf conf = readFilesConf(space);
    bool moved = false;
    const filesRoot* root = rootOf(conf, body, moved);
    std::string file = filesBodyText(body, "file");
    auto from = filesBodyInt(body, "from");
    if (moved) {
      first = ndLine({{"error", kFoldersChanged}});
    } else if (!root || file.empty() || !filesRelOK(file) || (from && *from < 0)) {
      first = ndLine({{"error", "not a file inside the folder"}});
    } else {
      auto built = filesCmd(*root, filesFollowScript(),
                            {root->path, file, joinHide(conf.hide), std::to_string(from.value_or(0))});
      // Has to be the offset handed to the script above. runFollow compares the first frame with
      // it, and any difference would be taken for a file that began again.
      start = from.value_or(0);
      bool ssh = !root->machine.empty() && !root->machine.starts_with("wsl:");
      ended = ssh ? base::format("the connection to %s closed", root->machine)
                  : base::format("it ended on %s", filesWhere(*root));
      if (!built)
        first = ndLine({{"error", built.error().message()}});
      else
        cmd = std::move(*built);
    }
  }
  // The callback captures copies, since it gets its stream only later and must not depend on the
  // locals of this function.
  return base::streamResponse(200, {{"content-type", "application/x-ndjson"}, {"cache-control", "no-store"}},
                              [first, cmd, start, ended](std::shared_ptr<base::ResponseStream> out) {
                                if (!cmd) {
                                  out->write(first);
                                  out->end();
                                  return;
                                }
                                runFollow(out, *cmd, start, ended);
                              });
}

}  // namespace tessary::machines
