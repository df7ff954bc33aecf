/*
 * Keeps the discussions of a target as folders on disk and answers the requests that list and
 * change them. A thread exists when its id passes validThreadID and its meta.json reads as an
 * object; readThread makes that test and the other operations build on it. Records change by read,
 * edit and save under threadsMu(), a plain mutex, so code holding it must not call listThreads,
 * docPath or anything else that locks it. Locks nest in one order: the apps lock, then
 * threadsMu(), then the watch lock inside endThreadWatches.
 */
#include "hub/talk/threads.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>

#include "base/sys/clock.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/kept_makes.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/builder/router.h"
#include "hub/spaces/discussable.h"
#include "hub/talk/watches.h"

namespace tessary::talk {
namespace {

namespace fs = std::filesystem;
using base::json;

constexpr const char* kNoSuchDiscussion = "no such discussion";

std::string threadText(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Counts only a JSON true: the string "true" or the number 1 leaves the flag off, so a loosely
// typed body starts no delete.
bool threadFlag(const json& body, std::string_view key) {
  const json* v = builder::bodyKey(body, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t threadInt(const json& v, const char* key) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_number_integer()) return 0;
  return v[key].get<int64_t>();
}

// Answers whose records keep their key order.
base::Response threadsOrdered(const char* key, base::ordered_json value) {
  base::ordered_json o;
  o["ok"] = true;
  o[key] = std::move(value);
  return builder::rawJSONAnswer(200, o.dump());
}

int64_t threadMtimeMs(const struct ::stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Walks the tree depth first; rel is the path so far, empty at the top. A file plan.md met with
// rel "notes" is recorded as "notes/plan.md", the form docPath takes as a name. A folder that
// cannot be opened adds nothing, so a thread without docs/ gives an empty list.
void walkThreadDocs(const std::string& root, const std::string& rel, const std::string& thread,
              std::vector<DiscussDoc>& out) {
  std::error_code ec;
  fs::directory_iterator it(rel.empty() ? root : root + "/" + rel, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::string relName = rel.empty() ? name : rel + "/" + name;
    struct ::stat st;
    // lstat looks at the entry itself: a symbolic link is neither folder nor regular file here, so
    // it is not listed, not followed out of the tree and cannot make the walk loop.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkThreadDocs(root, relName, thread, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({thread, relName, static_cast<int64_t>(st.st_size), threadMtimeMs(st)});
    }
  }
}

// Left, the name directly in the history folder; right, the name inside the new thread's folder.
// "docs" has to match docsRoot, or moved documents would not be listed.
const std::pair<const char*, const char*> kMigration[] = {
    {"discuss.json", "chat.json"},
    {"discuss-session", "session"},
    {"discuss-saw-data", "saw-data"},
    {"discuss-docs", "docs"},
};

}  // namespace

// Serves both as the page's answer and as the content of meta.json: a key renamed here needs
// readThread changed too, and records already saved would lose that field.
base::ordered_json threadJSON(const ThreadMeta& t) {
  base::ordered_json o;
  o["id"] = t.id;
  o["title"] = t.title;
  o["created"] = t.created;
  o["updated"] = t.updated;
  if (t.legacy) o["legacy"] = true;
  o["docs"] = t.docs;
  return o;
}

base::ordered_json discussDocJSON(const DiscussDoc& d) {
  base::ordered_json o;
  o["thread"] = d.thread;
  o["path"] = d.path;
  o["size"] = d.size;
  o["when"] = d.when;
  return o;
}

// Ids become folder names, so this keeps the path inside threadsDir: no slash or dot gets through.
// An empty id fails on length; it would otherwise name the folder of all the threads, which
// deleteThread would then remove.
bool validThreadID(std::string_view id) {
  if (id.size() < 6 || id.size() > 24) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string threadsDir(const std::string& target) { return builder::histDir(target) + "/discuss"; }

base::Result<std::string> threadDir(const std::string& target, const std::string& thread) {
  if (!validThreadID(thread)) return base::fail(kNoSuchDiscussion);
  return threadsDir(target) + "/" + thread;
}

std::optional<ThreadMeta> readThread(const std::string& target, const std::string& thread) {
  auto dir = threadDir(target, thread);
  if (!dir) return std::nullopt;
  json v;
  if (!base::readJSONFile(*dir + "/meta.json", v) || !v.is_object()) return std::nullopt;
  ThreadMeta t;
  // The id comes from the folder asked for, so a different "id" in the file has no effect. The
  // docs count stays 0 here; listThreads fills it from the disk.
  t.id = thread;
  if (v.contains("title") && v["title"].is_string()) t.title = v["title"].get<std::string>();
  t.created = threadInt(v, "created");
  t.updated = threadInt(v, "updated");
  t.legacy = v.contains("legacy") && v["legacy"] == true;
  return t;
}

base::Status saveThread(const std::string& target, const ThreadMeta& t) {
  auto dir = TRY(threadDir(target, t.id));
  // This can bring back the folder of a deleted thread, which is why touchThread and renameThread
  // read the record first, under the same lock as the save.
  TRY(base::makeDirs(dir, 0755));
  ThreadMeta kept = t;
  kept.docs = 0;
  return base::writeFileAtomic(dir + "/meta.json", threadJSON(kept).dump(), 0644);
}

// Takes no lock: threadsAPI and migrateDiscussion call it with threadsMu() held, and locking it
// again would deadlock.
base::Result<ThreadMeta> newThread(const std::string& target, const std::string& title) {
  ThreadMeta t;
  t.id = base::randHex(6);
  t.title = title;
  t.created = t.updated = base::nowMs();
  TRY(saveThread(target, t));
  return t;
}

// Runs of white space shrink to one space: "  fix   the  log " becomes "fix the log". A prompt of
// white space alone gives an empty title, which leaves touchThread free to name the thread from a
// later question.
std::string titleFromPrompt(std::string_view prompt) {
  // Any Unicode white space parts words: an ideographic or no-break space
  // typed in a question is not kept in its title.
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < prompt.size();) {
    auto d = base::utf8::decode(prompt, i);
    if (d.valid && base::utf8::isSpace(d.rune)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(prompt.substr(i, d.size));
    }
    i += d.size;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::string title = base::join(words, " ");
  // The ellipsis counts as one character: 61 characters become the first 59 plus "…", 60 in all,
  // while exactly 60 stay whole.
  if (base::utf8::runeCount(title) > 60) title = base::utf8::headRunes(title, 59) + "…";
  return title;
}

// One writer of the threads' records at a time: a turn's touch, a rename
// and a delete from two requests never undo one another.
std::mutex& threadsMu() {
  static std::mutex mu;
  return mu;
}

// The latest new threads by the key the page sent with the app and title:
// a New whose answer was lost, sent again, is given that thread instead of
// a second. Read and written under threadsMu().
base::KeptMakes<std::string>& keptNewThreads() {
  static base::KeptMakes<std::string> kept;
  return kept;
}

void touchThread(const std::string& target, const std::string& thread, const std::string& prompt) {
  std::lock_guard lock(threadsMu());
  auto t = readThread(target, thread);
  if (!t) return;
  t->updated = base::nowMs();
  if (t->title.empty() && !prompt.empty()) t->title = titleFromPrompt(prompt);
  (void)saveThread(target, *t);
}

base::Status renameThread(const std::string& target, const std::string& thread, const std::string& title) {
  std::lock_guard lock(threadsMu());
  auto t = readThread(target, thread);
  if (!t) return base::fail(kNoSuchDiscussion);
  // `updated` is not changed, so a rename does not move the thread in listThreads' order. With
  // legacy false, threadJSON leaves the key out of the saved record.
  t->title = title;
  t->legacy = false;
  return saveThread(target, *t);
}

base::Status deleteThread(const std::string& target, const std::string& thread) {
  std::string dir = TRY(threadDir(target, thread));
  std::lock_guard lock(threadsMu());
  std::error_code ec;
  // A folder that is already gone is no error for remove_all, so a repeated delete succeeds.
  fs::remove_all(dir, ec);
  if (ec) return base::fail(ec.message());
  // Comes after the removal, so a failed delete leaves the watches running. It takes the watch
  // lock while threadsMu() is held; code under the watch lock must not reach for threadsMu().
  endThreadWatches(target, thread);
  return {};
}

bool writeInThread(const std::string& target, const std::string& thread,
                   const std::function<void(const std::string& folder)>& write) {
  auto dir = threadDir(target, thread);
  if (!dir) return false;
  std::lock_guard lock(threadsMu());
  // The test has to follow the lock: made earlier, a delete could slip in between and `write`
  // would put files where no thread is left. `write` runs before this returns, so docPath and
  // writeDoc can pass their result out through a captured local.
  if (!readThread(target, thread)) return false;
  write(*dir);
  return true;
}

void migrateDiscussion(const std::string& target) {
  // Under the writer lock: of two listings at once, one moves the older
  // discussion and the other finds it moved, instead of making a second,
  // empty legacy thread.
  std::lock_guard lock(threadsMu());
  const std::string hist = builder::histDir(target);
  bool any = false;
  std::error_code ec;
  for (const auto& [old, fresh] : kMigration) {
    if (fs::exists(fs::symlink_status(hist + "/" + old, ec))) any = true;
  }
  if (!any) return;
  auto t = newThread(target, "");
  if (!t) return;
  t->legacy = true;
  // The legacy record is saved before the first move, so nothing is moved into a folder that
  // readThread would not recognise.
  if (!saveThread(target, *t)) return;
  const std::string dir = threadsDir(target) + "/" + t->id;
  for (const auto& [old, fresh] : kMigration) {
    std::string from = hist + "/" + old;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::rename(from, dir + "/" + fresh, ec);
  }
}

std::vector<ThreadMeta> listThreads(const std::string& target) {
  migrateDiscussion(target);
  std::vector<ThreadMeta> out;
  std::error_code ec;
  fs::directory_iterator it(threadsDir(target), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_directory(ec)) continue;
    std::string name = it->path().filename().string();
    auto t = readThread(target, name);
    if (!t) continue;
    t->docs = static_cast<int64_t>(listDocs(target, name).size());
    out.push_back(std::move(*t));
  }
  std::sort(out.begin(), out.end(), [](const ThreadMeta& a, const ThreadMeta& b) { return a.updated > b.updated; });
  return out;
}

base::Result<std::string> docsRoot(const std::string& target, const std::string& thread) {
  return TRY(threadDir(target, thread)) + "/docs";
}

std::vector<DiscussDoc> listDocs(const std::string& target, const std::string& thread) {
  std::vector<DiscussDoc> out;
  auto root = docsRoot(target, thread);
  if (!root) return out;
  walkThreadDocs(*root, "", thread, out);
  std::sort(out.begin(), out.end(), [](const DiscussDoc& a, const DiscussDoc& b) { return a.when > b.when; });
  return out;
}

base::Result<std::string> docPath(const std::string& target, const std::string& thread, const std::string& name) {
  std::string root = TRY(docsRoot(target, thread));
  base::Status made;
  // makeDirs would bring back the folder of a deleted thread, so docs/ is made inside
  // writeInThread. Even a read creates it, which gives the path checks below a root that is there.
  if (!writeInThread(target, thread, [&](const std::string&) { made = base::makeDirs(root, 0755); })) {
    return base::fail(kNoSuchDiscussion);
  }
  TRY(made);
  if (base::trimSpace(name).empty()) return base::fail("a document needs a name");
  auto joined = base::jail(root, name);
  if (!joined) return base::fail(base::format("a name inside the discussion's documents, please: %s", name));
  std::error_code ec;
  // A name such as "." or "notes/.." would mean the docs folder itself. One comparison resolves
  // links, the other goes by spelling alone. When neither path resolves, both come back empty,
  // compare equal, and the name is refused.
  fs::path a = fs::weakly_canonical(*joined, ec);
  fs::path b = fs::weakly_canonical(root, ec);
  if (a == b || fs::path(*joined).lexically_normal() == fs::path(root).lexically_normal()) {
    return base::fail("a document needs a name");
  }
  return *joined;
}

base::Result<std::string> readDoc(const std::string& target, const std::string& thread, const std::string& name) {
  std::string file = TRY(docPath(target, thread, name));
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return base::fail(base::format("no such document: %s", name));
  auto text = base::readFile(file);
  if (!text) return base::fail(base::format("no such document: %s", name));
  return *text;
}

base::Status writeDoc(const std::string& target, const std::string& thread, const std::string& name,
                      std::string_view content) {
  std::string file = TRY(docPath(target, thread, name));
  if (content.size() > kDocMaxBytes) return base::fail("more than 1 MB in one document: split it");
  if (!base::utf8::valid(content)) return base::fail("a document is text");
  std::error_code ec;
  // Replacing a document adds none, so the count matters just for a new path: with 200 in the
  // thread, a rewrite of one goes through and a 201st is refused.
  if (!fs::exists(fs::symlink_status(file, ec)) && listDocs(target, thread).size() >= kDocMaxCount) {
    return base::fail(base::format("this discussion has %d documents: delete some first", kDocMaxCount));
  }
  base::Status written;
  // docPath has released the lock, so the thread may have been deleted since; writeInThread looks
  // again. The parent folders of a name like "notes/plan.md" are made under the same lock, as
  // making them could bring the thread's folder back.
  if (!writeInThread(target, thread, [&](const std::string&) {
        written = base::makeDirs(fs::path(file).parent_path().string(), 0755);
        if (written) written = base::writeFileAtomic(file, content, 0644);
      })) {
    return base::fail(kNoSuchDiscussion);
  }
  return written;
}

base::Status deleteDoc(const std::string& target, const std::string& thread, const std::string& name) {
  std::string file = TRY(docPath(target, thread, name));
  struct ::stat st;
  // fs::remove would also take an empty folder, so folders are turned away first. lstat does not
  // follow a link, so a link to a folder is not mistaken for one.
  if (::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return base::fail(base::format("no such document: %s", name));
  std::error_code ec;
  if (!fs::remove(file, ec)) return base::fail(ec ? ec.message() : base::format("no such document: %s", name));
  return {};
}

// The body picks the action in this order: "new" makes a thread; "thread" with "delete" removes
// it; "thread" alone renames it; with neither, nothing changes. Delete and rename fall through to
// the list, so the page gets the state after its change, while "new" answers with the one thread.
// Refusals come with status 200 and an error; 400 is for a body that does not read as an object.
base::Response threadsAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kThreadsBodyLimit, body); !st) return builder::errorAnswer(400, st.error().message());
  if (!body.is_object()) return builder::errorAnswer(400, "the body is not a JSON object");
  auto app = spaces::discussableApp(desk, threadText(body, "id"));
  if (!app) return builder::errorAnswer(200, app.error().message());
  const std::string target = app->id;
  if (threadFlag(body, "new")) {
    std::string title(base::trimSpace(threadText(body, "title")));
    auto asked = base::KeptMakes<std::string>::asked(threadText(body, "key"), {target, title});
    if (!asked) return builder::errorAnswer(200, asked.error().message());
    // One lock covers looking up, making and keeping, so the same New arriving twice at once
    // cannot make two threads.
    std::lock_guard lock(threadsMu());
    auto& kept = keptNewThreads();
    std::optional<ThreadMeta> was;
    // A kept id counts only while its thread can still be read; for one deleted meanwhile the
    // callback says no. The callback also fills `was`, which the answer below relies on.
    if (kept.made(*asked,
                  [&](const std::string& id) { return (was = readThread(target, id)).has_value(); })) {
      return threadsOrdered("thread", threadJSON(*was));
    }
    auto t = newThread(target, title);
    if (!t) return builder::errorAnswer(200, t.error().message());
    kept.keep(*asked, t->id);
    return threadsOrdered("thread", threadJSON(*t));
  }
  if (std::string thread = threadText(body, "thread"); !thread.empty()) {
    auto t = readThread(target, thread);
    if (!t) return builder::errorAnswer(200, kNoSuchDiscussion);
    if (threadFlag(body, "delete")) {
      // A turn checks its thread and starts under the apps lock: under it,
      // a turn that started is seen here, and one that comes later finds no
      // thread.
      std::lock_guard apps(desk.appsMu);
      auto b = desk.builder();
      // The project names the app and no thread, so a discussion in another thread of the same app
      // refuses the delete too.
      if (auto side = b ? b->Side() : nullptr; side && side->Project() == "desk-app:" + target) {
        return builder::errorAnswer(200, "a discussion is running: stop it first");
      }
      if (auto st = deleteThread(target, thread); !st) return builder::errorAnswer(200, st.error().message());
    } else {
      std::string title(base::trimSpace(threadText(body, "title")));
      size_t n = base::utf8::runeCount(title);
      if (n < 1 || n > 80) return builder::errorAnswer(200, "a title of 1 to 80 characters");
      if (auto st = renameThread(target, thread, title); !st) return builder::errorAnswer(200, st.error().message());
    }
  }
  base::ordered_json list = base::ordered_json::array();
  for (const auto& t : listThreads(target)) list.push_back(threadJSON(t));
  return threadsOrdered("threads", std::move(list));
}

// A path picks one document, to delete or to read. Without one the answer lists the documents of
// the target's threads together, and "thread" and "delete" in the body have no effect.
base::Response discussDocsAPI(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kThreadsBodyLimit, body); !st) return builder::errorAnswer(400, st.error().message());
  if (!body.is_object()) return builder::errorAnswer(400, "the body is not a JSON object");
  auto app = spaces::discussableApp(desk, threadText(body, "id"));
  if (!app) return builder::errorAnswer(400, app.error().message());
  const std::string target = app->id, thread = threadText(body, "thread"), path = threadText(body, "path");
  if (!path.empty() && threadFlag(body, "delete")) {
    if (auto st = deleteDoc(target, thread, path); !st) return builder::errorAnswer(200, st.error().message());
    return builder::okAnswer();
  }
  if (!path.empty()) {
    auto text = readDoc(target, thread, path);
    if (!text) return builder::errorAnswer(200, text.error().message());
    return builder::okAnswer(json{{"text", *text}});
  }
  std::vector<DiscussDoc> all;
  for (const auto& t : listThreads(target)) {
    auto docs = listDocs(target, t.id);
    all.insert(all.end(), docs.begin(), docs.end());
  }
  // Stable, so documents with equal times stay in listThreads' order, the most recently updated
  // thread first.
  std::stable_sort(all.begin(), all.end(), [](const DiscussDoc& a, const DiscussDoc& b) { return a.when > b.when; });
  base::ordered_json list = base::ordered_json::array();
  for (const auto& d : all) list.push_back(discussDocJSON(d));
  return threadsOrdered("docs", std::move(list));
}

}  // namespace tessary::talk
