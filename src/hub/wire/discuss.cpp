// Discussions: the "threads", "discuss_docs" and "discuss" ops, the chat
// op's way into a thread's chat.json, and the threads' documents on the
// Documents page (apps' and spaces').
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/docs/documents.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/space_store.h"
#include "hub/talk/discuss.h"
#include "hub/talk/threads.h"
#include "hub/wire/hook_sets.h"
#include "hub/wire/research.h"
#include "hub/wire/web.h"

namespace tessary::wire {
namespace {

// Flattens the threads under one key into a single list, thread by thread; a thread with no
// documents adds nothing. The key is an app's id or "space:" plus a space's id. Name and icon stay
// unset here, and spaceThreadDocItems fills them in for spaces.
std::vector<docs::DocItem> threadDocItems(const std::string& key) {
  std::vector<docs::DocItem> out;
  for (const auto& t : talk::listThreads(key)) {
    for (const auto& d : talk::listDocs(key, t.id)) {
      docs::DocItem item;
      item.src = "discuss";
      item.app = key;
      item.thread = t.id;
      item.title = t.title;
      item.path = d.path;
      item.size = d.size;
      item.when = d.when;
      item.kind = docs::docKind(d.path);
      out.push_back(std::move(item));
    }
  }
  return out;
}

std::vector<docs::DocItem> spaceThreadDocItems() {
  std::vector<docs::DocItem> out;
  auto prefs = spaces::readDeskPrefsOf(false);
  auto raw = prefs.find(spaces::kSpacesKey);
  // With no spaces value in the preferences there is nothing to walk, so the list is empty.
  if (raw == prefs.end()) return out;
  for (const auto& id : spaces::spaceIDsIn(raw->second)) {
    auto space = spaces::readSpace(id);
    // An id whose space can't be read is skipped, and the other spaces still list theirs.
    if (!space) continue;
    // The type is checked first because get<std::string>() throws on a number or null; such an
    // icon becomes empty.
    std::string icon =
        space->contains("icon") && (*space)["icon"].is_string() ? (*space)["icon"].get<std::string>() : "";
    for (auto& item : threadDocItems("space:" + id)) {
      item.name = spaces::spaceName(*space);
      item.icon = icon;
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace

void wireDiscuss(HookSets& sets) {
  // The remote desk looks up this hook and writeInThread at each call: without threadDir it
  // refuses a discussion's log, and without writeInThread it writes directly.
  sets.chats.threadDir = [](apphost::Desk&, const std::string& id, const std::string& thread) {
    return talk::threadDir(id, thread);
  };
  sets.chats.readThread = [](apphost::Desk&, const std::string& id, const std::string& thread) {
    return talk::readThread(id, thread).has_value();
  };
  // The callback holds write by reference, so it may run only until this call returns.
  sets.chats.writeInThread = [](apphost::Desk&, const std::string& id, const std::string& thread,
                                const std::function<void()>& write) {
    return talk::writeInThread(id, thread, [&](const std::string&) { write(); });
  };

  talk::DiscussNeighbours n;
  addResearchHooks(n);
  n.withWeb = withWebTools;
  systemDiscuss(n);
  // Research (tools, lead notes, briefs) joins here once it is built.
  talk::setDiscussNeighbours(std::move(n));

  // Starts from a copy of the current set, so hooks filled in earlier survive the handover below.
  docs::DocNeighbours dn = docs::docNeighbours();
  dn.discussDocs = [](apphost::Desk&, const std::string& key) { return threadDocItems(key); };
  // The earlier hook is captured before the assignment replaces it, and its items come first: 2 of
  // its own and 3 from threads give 5. If none was set, only the threads' documents are listed.
  dn.spaceDocs = [own = dn.spaceDocs](apphost::Desk& desk) {
    std::vector<docs::DocItem> out = own ? own(desk) : std::vector<docs::DocItem>{};
    for (auto& item : spaceThreadDocItems()) out.push_back(std::move(item));
    return out;
  };
  dn.discussDocFile = [](apphost::Desk&, const std::string& key, const std::string& thread,
                         const std::string& path) -> base::Result<std::string> {
    auto file = talk::docPath(key, thread, path);
    std::error_code ec;
    // symlink_status looks at the link itself, so a symlink is refused even when it points to a
    // regular file. With ec a missing file doesn't throw, and it ends in the same error as a path
    // that docPath rejects.
    if (!file || !std::filesystem::is_regular_file(std::filesystem::symlink_status(*file, ec))) {
      return base::fail("no such document");
    }
    return *file;
  };
  dn.deleteDiscussDoc = [](apphost::Desk&, const std::string& key, const std::string& thread,
                           const std::string& path) { return talk::deleteDoc(key, thread, path); };
  docs::setDocNeighbours(std::move(dn));

  builder::registerOp("threads", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return talk::threadsAPI(d, r);
  });
  builder::registerOp("discuss_docs", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return talk::discussDocsAPI(d, r);
  });
  builder::registerOp("discuss", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return talk::discussApp(d, r);
  });
}

}  // namespace tessary::wire
