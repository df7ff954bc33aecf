// The phone working this computer's desk from afar: POST /hub/desk/<route>
// on the hub port (directly or through the relay), gated by the setting
// phone_remote, answering the space list itself and handing a fixed set of
// desk operations to the desk API router. The AI turns that run this way are
// recorded in their chat logs as from the phone. Keeps no state; any
// request thread may call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/core/hub.h"

namespace tessary::phone {

// The most of a body the phone's desk calls take.
inline constexpr size_t kRemoteBodyMax = 45'139'242;

// What the remote desk needs of later subsystems, set at start-up. An empty
// hook is a part not there yet: no spaces listed, no code folders shown, no
// turn recorded in that kind of chat.
struct RemoteNeighbours {
  // The desk preferences' "desk:spaces" value as raw JSON, folder spaces
  // filled in; empty when missing.
  std::function<std::string()> spacesValue;
  // The space's code folder and its machine, when it has one.
  std::function<std::optional<std::pair<std::string, std::string>>(const std::string& space)> codeProject;
  // The Code chat's log of a space.
  std::function<std::string(const std::string& space)> codeChatLog;
  // The chat log of discussion `thread` about `id` (a discussable target).
  std::function<base::Result<std::string>(apphost::Desk& desk, const std::string& id,
                                          const std::string& thread)>
      discussLog;
  // Runs `write` while that discussion stands, under the lock its delete
  // takes; false when it is gone.
  std::function<bool(apphost::Desk& desk, const std::string& id, const std::string& thread,
                     const std::function<void()>& write)>
      inDiscussion;
};
void setRemoteNeighbours(RemoteNeighbours n);

// One space as the phone sees it.
struct PhoneSpace {
  std::string id, name, icon;
  int64_t apps = 0;
  std::string code, machine;
  bool research = false;
};
base::ordered_json phoneSpaceJSON(const PhoneSpace& s);

// The handler of POST /hub/desk/<route>.
base::Response deskRemote(core::Hub& hub, const base::Request& r, const std::string& route);
// The setting phone_remote as it is now: the running runner's, else the
// hub's own copy.
bool phoneRemoteOn(const core::Hub& hub);
// Empty when the phone may make this call, else why not.
std::string phoneRemoteCheck(const std::string& route, std::string_view body);
// The spaces that are not archived, in the order of the spaces list.
std::vector<PhoneSpace> spacesForPhone();
// The host name without a trailing ".local"; empty when it cannot be read.
std::string computerName();

// Runs the desk operation for the phone and records the turn when it is an
// AI turn with a log.
base::Response phoneChatCall(apphost::Desk& desk, const base::Request& r, const std::string& route,
                             const std::string& body);
struct ChatPlace {
  std::string path, prompt;
  // Runs the turn's write while its chat still stands (a discussion deleted
  // during the turn is not made again); false when it is gone. None: the
  // chat always stands.
  std::function<bool(const std::function<void()>& write)> within;
};
// Where the turn goes; both empty when it is not recorded.
ChatPlace phoneChatPath(apphost::Desk* desk, const std::string& route, std::string_view body);

// A host name as computerName shows it: a trailing ".local" dropped.
std::string shownHostName(std::string_view host);

}  // namespace tessary::phone
