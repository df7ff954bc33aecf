/*
 * Sends "space:abc" to the record of space "abc" and any other target through the plugin id check,
 * then refuses ids containing "--t-" before looking the app up among those in use.
 */
#include "hub/spaces/discussable.h"

#include "hub/core/plugin_id.h"
#include "hub/spaces/space_store.h"

namespace tessary::spaces {

base::Result<apphost::App> discussableApp(apphost::Desk& desk, const std::string& target) {
  constexpr std::string_view kSpace = "space:";
  if (target.starts_with(kSpace)) {
    auto space = TRY(readSpace(target.substr(kSpace.size())));
    apphost::App a;
    a.id = target;
    a.name = spaceName(space);
    return a;
  }
  TRY(core::pluginID(target));
  if (target.find("--t-") != std::string::npos) return base::fail("a team's apps can't be discussed here");
  return apphost::app(desk.dirs(), target, apphost::AppFacts::inUse);
}

}  // namespace tessary::spaces
