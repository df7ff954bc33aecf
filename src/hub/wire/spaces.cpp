// The spaces' answers: the store behind the desk preferences, Undo of a
// space, holders that builds claim, the apps beside an app in its builds'
// brief, and the Agent's aliases.
#include "base/sys/log.h"
#include "hub/apphost/desk.h"
#include "hub/builder/ops.h"
#include "hub/spaces/desk_prefs.h"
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
  sets.buildAsk.putSpaceBack = [](apphost::Desk&, const std::string& spaceID, const base::json& record) {
    if (auto st = spaces::writeSpace(spaceID, record); !st) {
      base::Logf("desk: space %s could not be put back: %v", spaceID, st.error().message());
    } else {
      base::Logf("desk: space %s is back as it was before the build", spaceID);
    }
  };
  sets.builder.spaceNeighbours = spaces::spaceNeighbours;
}

}  // namespace tessary::wire
