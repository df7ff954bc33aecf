// A space's documents, tasks and notes, and an app's own settings: their
// desk ops, the notes in every build's brief, the build button on own
// apps' pages, the done task of a build made from a planned app, and the
// space documents in the Documents view.
#include <filesystem>
#include <string>
#include <vector>

#include "base/sys/log.h"
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/docs/documents.h"
#include "hub/spaces/app_settings.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/notes_brief.h"
#include "hub/spaces/space_docs.h"
#include "hub/spaces/space_store.h"
#include "hub/spaces/tasks.h"
#include "hub/talk/threads.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {
namespace {

// Every space's own documents as the Documents view lists them, in record
// order.
std::vector<docs::DocItem> spaceDocItems() {
  std::vector<docs::DocItem> out;
  // Read at each call, so a new or removed space shows the next time the list is asked for. No
  // saved spaces value means no spaces, and the list is empty.
  auto prefs = spaces::readDeskPrefsOf(false);
  auto raw = prefs.find(spaces::kSpacesKey);
  if (raw == prefs.end()) return out;
  for (const auto& id : spaces::spaceIDsIn(raw->second)) {
    auto space = spaces::readSpace(id);
    // A listed space whose record cannot be read is left out, and the others still show their
    // documents.
    if (!space) continue;
    // The type is checked first because get<std::string>() throws on anything else: a single
    // record with the icon 5 would otherwise cost the whole list. Such an icon becomes empty.
    std::string icon = space->contains("icon") && (*space)["icon"].is_string() ? (*space)["icon"].get<std::string>() : "";
    for (const auto& d : spaces::listSpaceDocs(id)) {
      docs::DocItem item;
      item.src = "space";
      // The prefix marks the owner as a space where other items name an app: the space garden
      // gives "space:garden".
      item.app = "space:" + id;
      item.name = spaces::spaceName(*space);
      item.icon = icon;
      item.title = d.title;
      item.path = d.path;
      item.size = d.size;
      item.when = d.when;
      item.kind = docs::docKind(d.path);
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace

void wireSpaceWork(HookSets& sets) {
  // The four ops here leave their JSON argument unused; the handlers get the request itself.
  builder::registerOp("space_docs", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return spaces::spaceDocsAPI(d, r);
  });
  builder::registerOp("tasks", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return spaces::tasksAPI(d, r);
  });
  builder::registerOp("notes", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return spaces::notesAPI(d, r);
  });
  builder::registerOp("settings", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return spaces::appSettingsAPI(d, r);
  });

  sets.builder.notesBrief = spaces::notesBrief;
  sets.apps.settings = spaces::settings;
  sets.serving.buildButtonTag = [](apphost::Desk&, const base::Request& r, const apphost::App& a) {
    return spaces::buildButtonTag(r, a);
  };
  sets.buildAsk.giveBuildButton = [](apphost::Desk&, const std::string& appID) {
    // The hook returns nothing, so a failed save is only logged: the caller goes on, and the app
    // stays without its button.
    if (auto st = spaces::saveSettings(appID, true, false); !st) {
      base::Logf("desk: %s: the build button was not switched on: %v", appID, st.error().message());
    }
  };
  sets.buildAsk.noteHolderBuilt = [](apphost::Desk&, const std::string& spaceID, const base::json& before,
                                     const std::string& holderID, const std::string& appID) {
    spaces::noteHolderBuilt(spaceID, before, holderID, appID);
  };

  // Through this set the space documents reach the Documents view's kinds and the discussions'
  // files. It is moved away below, so fill it before that.
  spaces::SpaceDocNeighbours sd;
  sd.docKind = [](std::string_view name) { return docs::docKind(name); };
  sd.readDiscussDoc = [](apphost::Desk&, const std::string& key, const std::string& thread, const std::string& name) {
    return talk::readDoc(key, thread, name);
  };
  sd.deleteDiscussDoc = [](apphost::Desk&, const std::string& key, const std::string& thread,
                           const std::string& name) {
    // As with the build button, a failure ends in the log. The caller is not told that the
    // discussion still has its copy.
    if (auto st = talk::deleteDoc(key, thread, name); !st) {
      base::Logf("desk: %s: the discussion's copy of %s stays: %v", key, name, st.error().message());
    }
  };
  spaces::setSpaceDocNeighbours(std::move(sd));
  // Discussions add their documents to this set when they are built.
  docs::DocNeighbours dn;
  dn.spaceDocs = [](apphost::Desk&) { return spaceDocItems(); };
  dn.spaceDocFile = [](apphost::Desk&, const std::string& spaceID,
                       const std::string& path) -> base::Result<std::string> {
    // Checked before the path, so an unknown space answers with the reason from readSpace and not
    // with "no such document".
    if (auto space = spaces::readSpace(spaceID); !space) return base::fail(space.error());
    auto at = TRY(spaces::spaceDocFile(spaceID, path));
    std::error_code ec;
    // symlink_status looks at the entry itself and does not follow a link, so a link inside the
    // space's folder is refused even if it points to a regular file elsewhere. Plain status would
    // accept it. A folder or a missing file fails the same test, and with ec given a missing file
    // does not throw.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(at.file, ec))) {
      return base::fail("no such document");
    }
    // The answer is where the file lies, not its text; opening it is left to the caller, so it may
    // be gone by then.
    return at.file;
  };
  dn.deleteSpaceDoc = [](apphost::Desk&, const std::string& spaceID, const std::string& path) {
    return spaces::deleteSpaceDoc(spaceID, path);
  };
  // Hands over the whole set at once; a hook for space documents added later belongs above this
  // line.
  docs::setDocNeighbours(std::move(dn));
}

}  // namespace tessary::wire
