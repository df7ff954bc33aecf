// The spaces' answers: the Agent's aliases and the desk preferences that
// conversations keep.
#include "hub/apphost/desk.h"
#include "hub/spaces/desk_prefs.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireSpaces(HookSets& sets) {
  sets.chats.aliases = [](apphost::Desk&) { return spaces::aliases(); };
  sets.chats.readDeskPrefs = spaces::readDeskPrefsOf;
  sets.chats.writeDeskPrefs = spaces::writeDeskPrefs;
  sets.chats.spacesLock = spaces::spacesLock;
}

}  // namespace tessary::wire
