// Discussion threads of an app or a space and their documents: each thread
// a folder "discuss/<id>" in the target's history folder with its record
// meta.json, its chat, its session and its docs/. Records and documents are
// replaced whole, so any thread may call these without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"

namespace tessary::talk {

inline constexpr size_t kThreadsBodyLimit = 10'000;
inline constexpr size_t kDocMaxBytes = 1'048'576;
inline constexpr size_t kDocMaxCount = 200;

struct ThreadMeta {
  std::string id;
  std::string title;
  int64_t created = 0;
  int64_t updated = 0;
  bool legacy = false;
  int64_t docs = 0;
};
// Keys in record order; "legacy" left out when false.
base::ordered_json threadJSON(const ThreadMeta& t);

struct DiscussDoc {
  std::string thread;
  std::string path;  // "/" between parts
  int64_t size = 0;
  int64_t when = 0;  // ms since the epoch
};
base::ordered_json discussDocJSON(const DiscussDoc& d);

bool validThreadID(std::string_view id);
std::string threadsDir(const std::string& target);
// "no such discussion" for a malformed id; the disk is not looked at.
[[nodiscard]] base::Result<std::string> threadDir(const std::string& target, const std::string& thread);
// None unless the id is well formed and meta.json reads; the id is the
// folder's name.
std::optional<ThreadMeta> readThread(const std::string& target, const std::string& thread);
[[nodiscard]] base::Status saveThread(const std::string& target, const ThreadMeta& t);
[[nodiscard]] base::Result<ThreadMeta> newThread(const std::string& target, const std::string& title);
// A turn started: the time, and the title from the first question.
// touchThread, renameThread and deleteThread take the threads' writer lock.
void touchThread(const std::string& target, const std::string& thread, const std::string& prompt);
// A title the person gave: no longer the legacy thread's.
[[nodiscard]] base::Status renameThread(const std::string& target, const std::string& thread, const std::string& title);
// The thread's folder, its documents with it.
[[nodiscard]] base::Status deleteThread(const std::string& target, const std::string& thread);
// Runs `write` with the thread's folder while the thread is still there,
// under the threads' writer lock: a delete either comes first, and nothing
// is written, or takes what was written with the folder. False when the
// thread is gone. `write` must not call the other writers above.
bool writeInThread(const std::string& target, const std::string& thread,
                   const std::function<void(const std::string& folder)>& write);
// The title a first question gives: its words, at most 60 characters.
std::string titleFromPrompt(std::string_view prompt);
// Moves the discussion kept before threads into a legacy thread. Takes the
// threads' writer lock, as listThreads does through it.
void migrateDiscussion(const std::string& target);
// Newest first, after the migration.
std::vector<ThreadMeta> listThreads(const std::string& target);

// The thread's documents.
[[nodiscard]] base::Result<std::string> docsRoot(const std::string& target, const std::string& thread);
std::vector<DiscussDoc> listDocs(const std::string& target, const std::string& thread);
[[nodiscard]] base::Result<std::string> docPath(const std::string& target, const std::string& thread,
                                                const std::string& name);
[[nodiscard]] base::Result<std::string> readDoc(const std::string& target, const std::string& thread,
                                                const std::string& name);
[[nodiscard]] base::Status writeDoc(const std::string& target, const std::string& thread,
                                    const std::string& name, std::string_view content);
[[nodiscard]] base::Status deleteDoc(const std::string& target, const std::string& thread,
                                     const std::string& name);

// POST /api/apps/threads and /api/apps/discuss_docs.
base::Response threadsAPI(apphost::Desk& desk, const base::Request& r);
base::Response discussDocsAPI(apphost::Desk& desk, const base::Request& r);

}  // namespace tessary::talk
