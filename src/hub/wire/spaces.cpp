// The spaces' answers: the store behind the desk preferences, Undo of a
// space, holders that builds claim, the apps beside an app in its builds'
// brief, the Agent's aliases, folder spaces (their apps found by the app
// host) and git for them and for component libraries.
#include <mutex>

#include "base/sys/log.h"
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/code/libraries.h"
#include "hub/repair/drive_records.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/spaces/folder_git.h"
#include "hub/spaces/folder_spaces.h"
#include "hub/spaces/holders.h"
#include "hub/spaces/space_store.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireSpaces(HookSets& sets) {
  sets.chats.aliases = [](apphost::Desk&) { return spaces::aliases(); };
  sets.chats.readDeskPrefs = spaces::readDeskPrefsOf;
  sets.chats.writeDeskPrefs = spaces::writeDeskPrefs;
  sets.chats.spacesLock = spaces::spacesLock;

  builder::registerOp("space_undo", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return spaces::spaceUndoAPI(d, r);
  });
  sets.buildAsk.claimHolder = [](apphost::Desk&, const std::string& spaceID, const std::string& holderID,
                                 const std::string& appID) {
    return spaces::claimHolder(spaceID, holderID, appID);
  };
  sets.buildAsk.putSpaceBack = [](apphost::Desk&, const std::string& spaceID, const base::json& before,
                                   const std::string& holderID, const std::string& appID) {
    if (auto st = spaces::giveHolderBack(spaceID, before, holderID, appID); st) {
      base::Logf("desk: space %s is back as it was before the build", spaceID);
    } else if (st.error().is(base::ErrorKind::notFound)) {
      base::Logf("desk: space %s was deleted during the build: nothing to give back", spaceID);
    } else {
      base::Logf("desk: space %s could not be put back: %v", spaceID, st.error().message());
    }
  };
  sets.builder.spaceNeighbours = spaces::spaceNeighbours;
  // A new app asked in a folder space is made in the folder's apps/.
  sets.buildAsk.folderSpace = [](apphost::Desk&, const std::string& spaceID) { return spaces::spaceFolder(spaceID); };

  sets.apps.folderSpaces = [] {
    std::vector<apphost::FolderSpace> out;
    for (auto& s : spaces::folderSpaces()) out.push_back({std::move(s.id), std::move(s.folder)});
    return out;
  };
  sets.apps.folderOfAppsDir = spaces::folderOfAppsDir;
  builder::registerOp("folders", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return spaces::foldersAPI(d, r);
  });
  builder::registerOp("to_folder", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return spaces::toFolderAPI(d, r);
  });
  builder::registerOp("folder_git", [](apphost::Desk& d, const base::Request& r, const base::json&) {
    return spaces::folderGitAPI(d, r);
  });
  spaces::FolderGitNeighbours git;
  git.libraryFolder = [](apphost::Desk& d, const std::string& id) -> base::Result<std::string> {
    auto lib = code::findLibrary(d, id);
    if (!lib) return base::fail(lib.error());
    return lib->folder;
  };
  git.addLibraryFolder = [](const std::string& folder) {
    std::lock_guard lock(code::componentsLock());
    return code::addLibraryFolder(folder, "");
  };
  git.foldersElsewhere = repair::foldersElsewhereJSON;
  spaces::setFolderGitNeighbours(std::move(git));
}

}  // namespace tessary::wire
