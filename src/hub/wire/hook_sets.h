// The wiring's own parts: one function per subsystem fills the hooks that
// subsystem answers. Hook sets that several subsystems fill are made once
// in wireSubsystems(); each function adds its own fields, and the set is
// handed over once when all have added theirs (a second set... call would
// replace the first). Only wireSubsystems() calls these.
#pragma once

#include "hub/apphost/app.h"
#include "hub/apphost/app_list.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/serving.h"
#include "hub/builder/app_tools.h"
#include "hub/builder/build_ask.h"
#include "hub/builder/builder_tools.h"
#include "hub/builder/chat.h"

namespace tessary::spaces {
struct SpaceToolNeighbours;
}
namespace tessary::talk {
struct DiscussNeighbours;
}

namespace tessary::wire {

struct HookSets {
  apphost::AppNeighbours apps;  // handed over through builder::withHistory
  apphost::AppListNeighbours appList;
  apphost::BridgeNeighbours bridge;
  apphost::ServingNeighbours serving;
  apphost::StillNeighbours stills;
  builder::BuildAskNeighbours buildAsk;
  builder::ChatNeighbours chats;
  builder::AppToolNeighbours appTools;
  builder::BuilderNeighbours builder;
};

// In the order of building.
void wireCore(HookSets& sets);
void wireApphost(HookSets& sets);
void wireAgents(HookSets& sets);
void wireBuilder(HookSets& sets);
void wireSpaces(HookSets& sets);
void wireSpaceWork(HookSets& sets);
void wireSpaceBuild(HookSets& sets);
void wireAppLinks(HookSets& sets);
void wireGlances(HookSets& sets);
void wireTalk(HookSets& sets);
void wireCode(HookSets& sets);
void wireCodeChat(HookSets& sets);
void wireCodeMap(HookSets& sets);
void wireCodeView(HookSets& sets);
void wireMemory(HookSets& sets);
void wireMachines(HookSets& sets);
void wireFiles(HookSets& sets);
void wireServices(HookSets& sets);
void wireSites(HookSets& sets);
void wirePublic(HookSets& sets);
void wirePhone(HookSets& sets);
void wirePhoneRemote(HookSets& sets);
void wireLibrary(HookSets& sets);
void wireDocs(HookSets& sets);
void wireDiscuss(HookSets& sets);
void wireTeams(HookSets& sets);
void wireRepair(HookSets& sets);
void wireDrive(HookSets& sets);
void wireShell(HookSets& sets);
void wireSystem(HookSets& sets);

// The system view's hooks in the space tools' and the discussions' sets.
void systemSpaceTools(spaces::SpaceToolNeighbours& n);
void systemDiscuss(talk::DiscussNeighbours& n);

}  // namespace tessary::wire
