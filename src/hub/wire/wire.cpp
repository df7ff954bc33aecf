/*
 * Joins the subsystems through one local HookSets, which is handed to each wire call in turn. Once
 * those calls are done, its sets are moved into the setters of apphost and builder, so a hook
 * added to it afterwards would be lost. Some calls also change process-wide hooks directly, where
 * order counts: wireTeams wraps the startDesk hook that wireTalk has already wrapped.
 */
#include "hub/wire/wire.h"

#include <utility>

#include "hub/builder/history.h"
#include "hub/wire/hook_sets.h"

namespace tessary {

void wireSubsystems() {
  wire::HookSets sets;
  wire::wireCore(sets);
  wire::wireApphost(sets);
  wire::wireAgents(sets);
  wire::wireBuilder(sets);
  wire::wireSpaces(sets);
  wire::wireSpaceWork(sets);
  wire::wireSpaceBuild(sets);
  wire::wireTalk(sets);
  wire::wireCode(sets);
  wire::wireCodeChat(sets);
  wire::wireCodeMap(sets);
  wire::wireCodeView(sets);
  wire::wireMemory(sets);
  wire::wireMachines(sets);
  wire::wireFiles(sets);
  wire::wireServices(sets);
  wire::wireSystem(sets);
  wire::wireSites(sets);
  wire::wirePublic(sets);
  wire::wirePhone(sets);
  wire::wirePhoneRemote(sets);
  wire::wireLibrary(sets);
  wire::wireDocs(sets);
  wire::wireDiscuss(sets);
  wire::wireTeams(sets);
  wire::wireAppLinks(sets);
  wire::wireRepair(sets);
  wire::wireDrive(sets);
  wire::wireGlances(sets);
  wire::wireShell(sets);

  // withHistory takes the apps hooks over whole, so it has to run after the calls that fill them.
  apphost::setAppNeighbours(builder::withHistory(std::move(sets.apps)));
  apphost::setAppListNeighbours(std::move(sets.appList));
  apphost::setBridgeNeighbours(std::move(sets.bridge));
  apphost::setServingNeighbours(std::move(sets.serving));
  apphost::setStillNeighbours(std::move(sets.stills));
  builder::setBuildAskNeighbours(std::move(sets.buildAsk));
  builder::setChatNeighbours(std::move(sets.chats));
  builder::setAppToolNeighbours(std::move(sets.appTools));
  builder::setBuilderNeighbours(std::move(sets.builder));
}

}  // namespace tessary
