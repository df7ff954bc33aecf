// The conversations with the AI that the desk keeps: each one a chat.json
// list in its history folder (an app's build chat, a space's, an Agent's,
// the repair assistant's, a component's or a module's build, a discussion
// thread), read and written whole by the desk page through the "chat" op,
// and its earlier chats in "build-chats". Any thread may call these; the
// writes of one chat file are serialised by that file's own lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::builder {

inline constexpr size_t kChatBodyLimit = 4 << 20;
inline constexpr size_t kPrefsBodyLimit = 1 << 20;
// The newest entries a chat keeps when the program appends to it.
inline constexpr size_t kChatKeep = 150;

// What the conversations need of later subsystems, set at start-up. An
// empty hook is a part not there yet: no Agent chats, no discussions, no
// aliases, no screen notes, and "prefs" answers that it is not built.
struct ChatNeighbours {
  // The Agent key of a chat id "agent:<key>"; none for anything else.
  std::function<std::optional<std::string>(std::string_view chatID)> agentID;
  // A discussion thread's folder; the error "no such discussion" when the
  // thread id is malformed. readThread: whether its record reads.
  std::function<base::Result<std::string>(apphost::Desk&, const std::string& id,
                                          const std::string& thread)>
      threadDir;
  std::function<bool(apphost::Desk&, const std::string& id, const std::string& thread)> readThread;
  // Runs `write` while the thread's record reads, under the threads' writer
  // lock, so a delete of the thread never meets a write half done and no
  // write makes a deleted thread's folder again; false when it is gone.
  std::function<bool(apphost::Desk&, const std::string& id, const std::string& thread,
                     const std::function<void()>& write)>
      writeInThread;
  // An app's old id -> its new id.
  std::function<std::map<std::string, std::string>(apphost::Desk&)> aliases;
  // What the person sees in the app, as a paragraph of the prompt; empty
  // when there is nothing to say.
  std::function<std::string(const base::json& screen)> screenNote;
  // The desk preferences store: key -> raw JSON text. readDeskPrefs with
  // `serve` for a copy handed to a page; writeDeskPrefs under spacesLock.
  std::function<std::map<std::string, std::string>(bool serve)> readDeskPrefs;
  std::function<base::Status(std::map<std::string, std::string>& prefs)> writeDeskPrefs;
  std::function<std::mutex&()> spacesLock;
};
void setChatNeighbours(ChatNeighbours n);
ChatNeighbours chatNeighbours();

// The "chat" op: reads or replaces a conversation's chat.json, or hands
// a history operation ("op") to chatHistoryOp.
base::Response appChat(apphost::Desk& desk, const base::Request& r);

// The build-chat history of `key`: "new", "history", "old", "rename",
// "delete" and "undelete".
base::Response chatHistoryOp(const std::string& key, const std::string& op, const std::string& at,
                             const std::string& q, const std::string& name);

// "names.json" in the history folder's "build-chats": stamp -> name; empty
// when missing or not an object of texts.
std::map<std::string, std::string> chatNames(const std::string& histFolder);
// The snippet around the first entry whose "text" holds `query` (already
// lower-cased); empty when none does.
std::string chatFind(const base::json& entries, std::string_view query);

// The "prefs" op: reads the desk preferences, or writes the keys of "set"
// with the spaces' revision check.
base::Response deskPrefs(apphost::Desk& desk, const base::Request& r);

// Writes a chat file whole, atomically (folder 0755, file 0644), under the
// file's lock.
[[nodiscard]] base::Status writeChatFile(const std::string& path, std::string_view bytes);

// A chat file's version as the desk page is given it with a reading: a
// digest of the file's bytes (a missing file's is that of no bytes). Any
// change, the page's or the program's, gives another one, and a chat.json
// of any age has one without a file beside it.
std::string chatVersion(std::string_view bytes);
// The file's bytes ("" when it cannot be read) and their version.
struct ChatText {
  std::string bytes;
  std::string version;
};
ChatText readChatText(const std::string& path);
inline constexpr const char* kChatChanged =
    "this conversation changed since this page read it: read it again";
// As writeChatFile when `version` is empty or is the file's version now;
// gives the version of what was written. A file changed since `version` is
// left as it is: a busy error with kChatChanged.
[[nodiscard]] base::Result<std::string> writeChatAt(const std::string& path, std::string_view bytes,
                                                    std::string_view version);
// The version a conversation write names: "" when it names none; a bad
// request when "version" is there but no non-empty text, which taken as none
// would let the write go over another tab's turn.
[[nodiscard]] base::Result<std::string> writeVersionOf(const base::json& body);
// The 409 answer to a write made on an older version: {"ok": false, "error":
// kChatChanged, "version": the file's version now}.
base::Response chatChangedAnswer(const std::string& version);
// Reads the chat as a list (missing, unreadable or not a list: empty),
// appends `entries`, keeps the newest kChatKeep and writes it back, all
// under the file's lock.
[[nodiscard]] base::Status appendChat(const std::string& path, const base::json& entries);
// The same read, `change` applied to the list, the newest kChatKeep kept
// and written back, all under the file's lock.
[[nodiscard]] base::Status updateChat(const std::string& path,
                                      const std::function<void(base::json& list)>& change);

// Registers "chat" and "prefs" with the desk API router.
void registerChatOps();

}  // namespace tessary::builder
