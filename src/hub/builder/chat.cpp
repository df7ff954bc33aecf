/*
 * Keeps one current build chat per key as a JSON list in the key's history folder, with earlier
 * chats beside it in build-chats, each named by a time stamp. A "chat" request goes through
 * appChat, which checks the id, finds the folder and then either runs a history operation, writes
 * the list it was sent or answers with the stored one. Writers of a chat file hold that file's
 * lock, and a version hashed from the bytes tells a writer that the text changed since it was
 * read. Discussions reach the same code through callbacks that share one mutex-guarded slot.
 */
#include "hub/builder/chat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include <re2/re2.h>

#include "base/sys/digest.h"
#include "base/sys/file_lock.h"
#include "base/sys/files.h"
#include "base/sys/jail.h"
#include "base/sys/log.h"
#include "base/sys/stamps.h"
#include "base/text/format.h"
#include "base/text/raw_json.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "hub/apphost/app.h"
#include "hub/builder/app_ops.h"
#include "hub/builder/build_state.h"
#include "hub/builder/history.h"
#include "hub/builder/ops.h"
#include "hub/builder/router.h"
#include "hub/core/plugin_id.h"

namespace tessary::builder {
namespace {

namespace fs = std::filesystem;
using base::json;
using base::Response;

constexpr int kGoneDays = 7;
// 604,800 seconds. The 64-bit start keeps the product in the type that history() compares file
// ages in.
constexpr int64_t kGoneSeconds = int64_t{kGoneDays} * 24 * 3600;
constexpr size_t kTitleBytes = 120;
constexpr size_t kNameBytes = 80;
constexpr const char* kChatsDir = "build-chats";

// Held for both the store in setChatNeighbours and the copy in chatNeighbours, the two users of
// chatNeighboursRef().
std::mutex chatNeighboursMu;
ChatNeighbours& chatNeighboursRef() {
  static ChatNeighbours n;
  return n;
}

// Eight digits, "T", six digits, a dot and three digits. chatHistoryOp relies on this before it
// lets `at` become part of a file path: a text with a slash or ".." cannot match.
bool isStamp(std::string_view s) {
  static const RE2 re("^[0-9]{8}T[0-9]{6}\\.[0-9]{3}$");
  return RE2::FullMatch(s, re);
}

// A missing key and a value that is not text both give "", so callers cannot tell them apart.
std::string chatTextOf(const json& body, std::string_view key) {
  const json* v = bodyKey(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A missing file, one that does not read as JSON and one that holds something other than a list
// all count as an empty chat.
json readList(const std::string& path) {
  json v;
  if (!base::readJSONFile(path, v) || !v.is_array()) return json::array();
  return v;
}

// ---- history ------------------------------------------------------------------

// The stamp a chat moved into build-chats is named by: now's, or just after
// the newest in use there (a chat, a removed one, a name kept for one) when
// the clock has gone back behind it. A stamp in use again would have the
// move write over that chat, or give the new one the old one's name.
std::string freshChatStamp(const std::string& hd) {
  std::vector<std::string> used;
  std::error_code ec;
  for (fs::directory_iterator it(hd + "/" + kChatsDir, ec), end; !ec && it != end; it.increment(ec)) {
    used.push_back(it->path().filename().string());
  }
  // A name can outlive its chat: history() removes old ".gone" files but leaves their entries in
  // names.json, so those stamps must count as used too.
  for (const auto& named : chatNames(hd)) used.push_back(named.first);
  return stampOf(base::keptStampTime(used));
}

// Puts the current chat aside by renaming it. No new chat.json is written, since a missing one
// already reads as an empty list.
Response newChat(const std::string& key) {
  std::string hd = histDir(key);
  std::string chat = hd + "/chat.json";
  {
    // Covers both the reading and the rename, so an entry added under the same lock lands either
    // in the chat put aside or in the new one.
    std::lock_guard lock(base::fileLock(chat));
    json v = readList(chat);
    // An empty chat is not kept, so asking for a new one twice leaves no blank entry in the
    // history.
    if (!v.empty()) {
      std::string dir = hd + "/" + kChatsDir;
      if (auto st = base::makeDirs(dir, 0755); !st) return errorAnswer(200, st.error().message());
      std::error_code ec;
      fs::rename(chat, dir + "/" + freshChatStamp(hd) + ".json", ec);
      if (ec) return errorAnswer(200, ec.message());
    }
  }
  // Reached with an empty chat too, but not after a failed rename: then the chat stays current and
  // keeps its sessions. A session file that does not exist is no error.
  std::error_code ec;
  fs::remove(hd + "/session", ec);
  fs::remove(hd + "/build-session", ec);
  base::Logf("desk: %s: a new build chat (the last one is in History)", key);
  return okAnswer();
}

std::string titleOf(const json& entries) {
  for (const auto& e : entries) {
    // The json default keeps the comparison between json values: a missing or non-text role is
    // simply unequal, where a string default would throw on a role of another type.
    if (!e.is_object() || e.value("role", json()) != "user") continue;
    auto t = e.find("text");
    // The first user entry decides. Without a text of its own the title is empty, and later
    // entries are not tried.
    if (t == e.end() || !t->is_string()) return "";
    return base::clipText(t->get<std::string>(), kTitleBytes);
  }
  return "";
}

// Lists the chats put aside, newest first, and on the way removes those deleted too long ago;
// nothing else here clears them.
Response history(const std::string& key, const std::string& q) {
  std::string dir = histDir(key) + "/" + kChatsDir;
  // Lowered once here, because chatFind and the name test below compare it with lowered text.
  std::string query = base::utf8::toLowerText(base::trimSpace(q));
  std::vector<std::string> names;
  std::error_code ec;
  // The names are gathered before anything is removed, so the folder does not change under the
  // iterator.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Stamps have a fixed width with the largest unit first, so descending text order is newest
  // first.
  std::sort(names.begin(), names.end(), std::greater<>());
  auto chatNamesOf = chatNames(histDir(key));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  json chats = json::array();
  for (const auto& name : names) {
    std::string path = dir + "/" + name;
    if (base::endsWith(name, ".json.gone")) {
      // The file's time is the moment of removal, set by deleteChat. One removed 604,800 seconds
      // ago still stays; a second later it goes.
      struct ::stat st{};
      if (::stat(path.c_str(), &st) != 0) continue;
      if (now - st.st_mtim.tv_sec > kGoneSeconds) fs::remove(path, ec);
      continue;
    }
    if (!base::endsWith(name, ".json")) continue;
    // Cuts the five bytes of ".json". The names file becomes "names", which is no stamp, so it is
    // not listed as a chat.
    std::string at = name.substr(0, name.size() - 5);
    if (!isStamp(at)) continue;
    json entries = readList(path);
    json item = {{"at", at}, {"when", stampTime(at)}, {"title", titleOf(entries)}, {"n", entries.size()}};
    auto named = chatNamesOf.find(at);
    if (named != chatNamesOf.end()) item["name"] = named->second;
    if (!query.empty()) {
      // A chat stays in the list when its text or its given name matches; "found" is empty when
      // only the name did.
      std::string found = chatFind(entries, query);
      bool byName = named != chatNamesOf.end() &&
                    base::utf8::toLowerText(named->second).find(query) != std::string::npos;
      if (found.empty() && !byName) continue;
      item["found"] = found;
    }
    chats.push_back(std::move(item));
  }
  return okAnswer({{"chats", chats}});
}

Response oldChat(const std::string& key, const std::string& at) {
  auto text = base::readFile(histDir(key) + "/" + kChatsDir + "/" + at + ".json");
  // The file's text is spliced into the answer as it stands, so it must be valid JSON or the whole
  // reply would be broken.
  if (!text || !json::accept(*text)) return errorAnswer(200, "no such chat");
  return rawJSONAnswer(200, "{\"log\":" + std::string(base::trimSpace(*text)) + ",\"ok\":true}");
}

Response renameChat(const std::string& key, const std::string& at, const std::string& given) {
  std::string hd = histDir(key);
  if (!base::fileExists(hd + "/" + kChatsDir + "/" + at + ".json")) return errorAnswer(200, "no such chat");
  std::string name = base::clipText(base::oneLine(given), kNameBytes);
  std::string namesPath = hd + "/" + kChatsDir + "/names.json";
  // Two renames at once (two tabs) would each write back the names they read.
  std::lock_guard lock(base::fileLock(namesPath));
  auto names = chatNames(hd);
  // An empty name takes the given one away, and does nothing when there was none.
  if (name.empty()) names.erase(at);
  else names[at] = name;
  auto text = base::encodeJSON(json(names));
  if (!text) return errorAnswer(200, text.error().message());
  if (auto st = base::writeFileAtomic(namesPath, *text, 0644); !st) return errorAnswer(200, st.error().message());
  return okAnswer({{"name", name}});
}

// Removal only adds ".gone" to the file name, which hides the chat from the list. Its entry in
// names.json stays, so a chat brought back has its name again.
Response deleteChat(const std::string& key, const std::string& at) {
  std::string path = histDir(key) + "/" + kChatsDir + "/" + at + ".json";
  std::error_code ec;
  fs::rename(path, path + ".gone", ec);
  if (ec) return errorAnswer(200, "no such chat");
  // The 7 days count from the removal.
  (void)::utimensat(AT_FDCWD, (path + ".gone").c_str(), nullptr, 0);
  base::Logf("desk: %s: an earlier build chat was removed (%s); it can be brought back for %d days",
             key, at, kGoneDays);
  return okAnswer();
}

// Works until a listing has cleared the ".gone" file; after that the rename fails.
Response undeleteChat(const std::string& key, const std::string& at) {
  std::string path = histDir(key) + "/" + kChatsDir + "/" + at + ".json";
  std::error_code ec;
  fs::rename(path + ".gone", path, ec);
  if (ec) return errorAnswer(200, "no such chat");
  return okAnswer();
}

// ---- the chat id ----------------------------------------------------------------

bool specialID(const ChatNeighbours& n, const std::string& id) {
  // An id accepted here skips the pluginID check in appChat.
  if (specialKey(id)) return true;
  return n.agentID && n.agentID(id).has_value();
}

// The id whose history folder holds the chat: an old app id that an alias
// leads away from, when no app has that id any more, is its new id.
std::string chatKey(apphost::Desk& desk, const ChatNeighbours& n, const std::string& id) {
  if (specialKey(id) || !n.aliases) return id;
  auto table = n.aliases(desk);
  auto it = table.find(id);
  if (it == table.end() || it->second.empty()) return id;
  // An app that still has this id keeps its own chat, whatever the alias says. Otherwise one step
  // is followed: with a to b and b to c, a gives b.
  if (apphost::app(desk.dirs(), id)) return id;
  return it->second;
}

}  // namespace

base::Response chatChangedAnswer(const std::string& version) {
  Response w;
  base::writeJSONTo(w, 409, json{{"error", kChatChanged}, {"ok", false}, {"version", version}});
  return w;
}

void setChatNeighbours(ChatNeighbours n) {
  std::lock_guard lock(chatNeighboursMu);
  chatNeighboursRef() = std::move(n);
}

// Hands out a copy, so the callbacks run without the mutex and a request works with the same set
// from start to end.
ChatNeighbours chatNeighbours() {
  std::lock_guard lock(chatNeighboursMu);
  return chatNeighboursRef();
}

// Replaces the file without looking at its version; writeChatAt is the one that checks.
base::Status writeChatFile(const std::string& path, std::string_view bytes) {
  std::lock_guard lock(base::fileLock(path));
  TRY(base::makeDirs(fs::path(path).parent_path().string(), 0755));
  return base::writeFileAtomic(path, bytes, 0644);
}

// The first 32 hex digits, 128 of the hash's 256 bits. It depends on the bytes alone, so equal
// texts have equal versions.
std::string chatVersion(std::string_view bytes) { return base::sha256Hex(bytes).substr(0, 32); }

ChatText readChatText(const std::string& path) {
  // A file that cannot be read counts as no bytes and still gets a version. A page that read a
  // chat not yet written can send that version back, and its first write passes if nobody wrote
  // meanwhile.
  auto text = base::readFile(path);
  ChatText out;
  if (text) out.bytes = std::move(*text);
  out.version = chatVersion(out.bytes);
  return out;
}

base::Result<std::string> writeChatAt(const std::string& path, std::string_view bytes,
                                      std::string_view version) {
  // The check and the write share one lock. Two tabs may both hold version A: the first write
  // makes it B, and the second, still naming A, is refused as busy. With separate locks both could
  // pass and one text would be lost.
  std::lock_guard lock(base::fileLock(path));
  // An empty version means the caller asked for no check.
  if (!version.empty() && readChatText(path).version != version) {
    return base::fail(base::Error::busy(kChatChanged));
  }
  TRY(base::makeDirs(fs::path(path).parent_path().string(), 0755));
  TRY(base::writeFileAtomic(path, bytes, 0644));
  // The version of what was just written, so the caller can write again without reading first.
  return chatVersion(bytes);
}

base::Result<std::string> writeVersionOf(const json& body) {
  const json* v = bodyKey(body, "version");
  if (!v) return std::string();
  // An empty text is refused, not taken as "left out", since it would switch off the check in
  // writeChatAt.
  if (!v->is_string() || v->get_ref<const std::string&>().empty()) {
    return base::fail(base::Error::badRequest("version must be the text a reading gave, or left out"));
  }
  return v->get<std::string>();
}

base::Status appendChat(const std::string& path, const json& entries) {
  return updateChat(path, [&](json& list) {
    for (const auto& e : entries) list.push_back(e);
  });
}

// Reads, changes, trims and writes under one lock, so two updates cannot each write back the list
// they read. `change` runs while the lock is held.
base::Status updateChat(const std::string& path, const std::function<void(json& list)>& change) {
  std::lock_guard lock(base::fileLock(path));
  json list = readList(path);
  change(list);
  if (list.size() > kChatKeep) {
    json newest = json::array();
    // Keeps the tail: with kChatKeep + 3 entries the copy starts at index 3 and the three oldest
    // are dropped.
    for (size_t i = list.size() - kChatKeep; i < list.size(); i++) newest.push_back(std::move(list[i]));
    list = std::move(newest);
  }
  auto text = base::encodeJSON(list);
  if (!text) return base::fail(text.error());
  TRY(base::makeDirs(fs::path(path).parent_path().string(), 0755));
  return base::writeFileAtomic(path, *text, 0644);
}

std::map<std::string, std::string> chatNames(const std::string& histFolder) {
  json v;
  std::map<std::string, std::string> out;
  if (!base::readJSONFile(histFolder + "/" + kChatsDir + "/names.json", v) || !v.is_object()) {
    return out;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Values that are not text are skipped, and since renameChat writes this map back, the next
    // rename drops them from the file.
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

// Gives a snippet around the first hit in the first entry that has one, or "" for none. The query
// must already be in lower case.
std::string chatFind(const json& entries, std::string_view query) {
  if (query.empty() || !entries.is_array()) return "";
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto t = e.find("text");
    if (t == e.end() || !t->is_string()) continue;
    const std::string& text = t->get_ref<const std::string&>();
    std::string lower = base::utf8::toLowerText(text);
    size_t hit = std::string::npos;
    // Lowering can change how many bytes a letter takes, and a position in the lowered text would
    // then point elsewhere in the original. With different lengths the text is searched as
    // written, where case counts.
    if (lower.size() == text.size()) hit = lower.find(query);
    if (hit == std::string::npos) hit = text.find(query);
    if (hit == std::string::npos) continue;
    // 40 characters before the hit, 80 after its end.
    size_t from = hit;
    // Each turn goes back one byte, then on over continuation bytes (10xxxxxx), so the cut falls
    // at the start of a character. From just after "é" (C3 A9) it passes A9 and stops at C3.
    for (int i = 0; i < 40 && from > 0; i++) {
      do from--;
      while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80);
    }
    size_t to = std::min(hit + query.size(), text.size());
    for (int i = 0; i < 80 && to < text.size(); i++) to += base::utf8::decode(text, to).size;
    std::string snippet = base::oneLine(text.substr(from, to - from));
    if (from > 0) snippet = "…" + snippet;
    if (to < text.size()) snippet += "…";
    return snippet;
  }
  return "";
}

Response chatHistoryOp(const std::string& key, const std::string& op, const std::string& at,
                       const std::string& q, const std::string& name) {
  bool needsAt = op == "old" || op == "rename" || op == "delete" || op == "undelete";
  // Checked before any of the four operations builds a path from it; "new" and "history" do not
  // use `at`.
  if (needsAt && !isStamp(at)) return errorAnswer(400, "which chat");
  if (op == "new") return newChat(key);
  if (op == "history") return history(key, q);
  if (op == "old") return oldChat(key, at);
  if (op == "rename") return renameChat(key, at, name);
  if (op == "delete") return deleteChat(key, at);
  if (op == "undelete") return undeleteChat(key, at);
  return errorAnswer(400, "new, history, old, rename, delete or undelete");
}

Response appChat(apphost::Desk& desk, const base::Request& r) {
  json body;
  if (auto st = base::readJSON(r, kChatBodyLimit, body); !st) return errorAnswer(400, st.error().message());
  if (!body.is_object()) return errorAnswer(400, "the body is not a JSON object");
  ChatNeighbours n = chatNeighbours();
  std::string id = chatTextOf(body, "id");
  // The id is checked before histDir makes a folder path of it.
  if (!specialID(n, id)) {
    if (auto ok = core::pluginID(id); !ok) return errorAnswer(400, ok.error().message());
  }
  std::string key = chatKey(desk, n, id);
  std::string file = histDir(key) + "/chat.json";
  std::string kind = chatTextOf(body, "kind");
  std::string op = chatTextOf(body, "op");
  // For a discussion `op` is ignored, and the request goes on as a write or a reading of its
  // thread.
  if (!op.empty() && kind != "discuss") {
    // A run still under way would keep its session for the next ask, and
    // the new chat would go on with the conversation put aside.
    if (op == "new" && chatInUse(desk, key)) return errorAnswer(200, kChatInUse);
    return chatHistoryOp(key, op, chatTextOf(body, "at"), chatTextOf(body, "q"), chatTextOf(body, "name"));
  }
  const std::string thread = kind == "discuss" ? chatTextOf(body, "thread") : "";
  if (kind == "discuss") {
    // A discussion needs all three callbacks, and its thread must be readable, before `file` is
    // turned to the thread's own chat.
    if (!n.threadDir || !n.readThread || !n.writeInThread) return errorAnswer(400, "no such discussion");
    auto dir = n.threadDir(desk, key, thread);
    if (!dir || !n.readThread(desk, key, thread)) return errorAnswer(400, "no such discussion");
    file = *dir + "/chat.json";
  }
  if (bodyKey(body, "log")) {
    // The page's own bytes are kept: the list as it was sent.
    auto members = base::rawMembers(r.body);
    const std::string* raw = members ? rawBodyKey(*members, "log") : nullptr;
    // The body has already been parsed as a whole, so the opening bracket is enough to tell a
    // list.
    if (!raw || !base::startsWith(*raw, "[")) return errorAnswer(400, "log must be a list");
    auto version = writeVersionOf(body);
    if (!version) return errorAnswer(400, version.error().message());
    // Starts as a failure, so a write that was never run cannot pass for a success.
    base::Result<std::string> written = base::fail("no such discussion");
    auto write = [&] { written = writeChatAt(file, *raw, *version); };
    if (kind != "discuss") {
      write();
    } else if (!n.writeInThread(desk, key, thread, write)) {
      return errorAnswer(400, "no such discussion");
    }
    if (!written && written.error().is(base::ErrorKind::busy)) {
      // Read again after the write's lock is released, so the answer carries the version at this
      // moment, which may be newer than the one that caused the refusal.
      return chatChangedAnswer(readChatText(file).version);
    }
    if (!written) return errorAnswer(200, written.error().message());
    return okAnswer({{"version", *written}});
  }
  auto text = readChatText(file);
  // A missing or broken file shows as an empty list, but the version sent is still that of the
  // bytes on disk, so a write based on this answer can replace them.
  std::string log = json::accept(text.bytes) ? std::string(base::trimSpace(text.bytes)) : "[]";
  return rawJSONAnswer(200, "{\"log\":" + log + ",\"ok\":true,\"version\":\"" + text.version + "\"}");
}

void registerChatOps() {
  // The parsed body that the handler is given goes unused: appChat reads the request itself, with
  // its own size limit and for the raw bytes of "log".
  registerOp("chat", [](apphost::Desk& d, const base::Request& r, const json&) { return appChat(d, r); });
  registerOp("prefs", [](apphost::Desk& d, const base::Request& r, const json&) { return deskPrefs(d, r); });
}

}  // namespace tessary::builder
