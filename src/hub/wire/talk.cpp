// Talk's answers: the Agent's id and the note on what the screen shows.
#include "hub/talk/agent_id.h"
#include "hub/talk/screen_note.h"
#include "hub/wire/hook_sets.h"

namespace tessary::wire {

void wireTalk(HookSets& sets) {
  sets.chats.agentID = talk::agentID;
  sets.chats.screenNote = talk::screenNote;
}

}  // namespace tessary::wire
