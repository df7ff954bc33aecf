// This computer's membership in teams: the store teams/teams.json (the team
// sign-in, one device record per team, pinned publisher keys, published
// content keys, recorded Python checks), the last catalog and status text
// of each team, the stop signals of the per-team sync loops, and the one way
// to call the team service. One object per desk; any thread may call it.
//
// Locks: `mu` guards the store, `loaded`, catalogs, status texts and loops;
// it is never held across a service call. `instMu` (installs, later) is
// always taken before `mu`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sys/clock.h"
#include "base/sys/folder_swap.h"
#include "base/sys/kept_makes.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/app.h"
#include "hub/core/crypto.h"
#include "hub/teams/host.h"
#include "hub/teams/inspect.h"
#include "hub/teams/team_apps.h"
#include "hub/teams/team_data.h"

namespace tessary::apphost {
class Desk;
}

namespace tessary::teams {

using base::json;
using base::ordered_json;

// A failure of a team operation: its text, and for an answer of the team
// service that is not a success, the HTTP status and the service's code.
struct TeamError {
  TeamError() = default;
  TeamError(base::Error e) : message(e.message()) {}  // NOLINT: converts on TRY
  explicit TeamError(std::string text) : message(std::move(text)) {}
  // "<code> (HTTP <status>)".
  static TeamError relay(int status, std::string code);

  std::string message;
  bool isRelay = false;
  int status = 0;
  std::string code;
};
template <typename T>
using TeamResult = std::expected<T, TeamError>;
using TeamStatus = std::expected<void, TeamError>;

inline std::unexpected<TeamError> teamFail(std::string text) {
  return std::unexpected<TeamError>(TeamError(std::move(text)));
}

// The member under `key` (any letter case) when it is a text, else "".
std::string textMember(const json& object, std::string_view key);
// The sequence number of a service answer ("seq"), when it has one.
std::optional<int64_t> seqOf(const json& answer);

// The sentence the person sees for an error: the table's sentence for a
// known service code, another code itself, any other error's own text.
std::string friendly(const TeamError& e);
std::string friendly(const std::optional<TeamError>& e);
// Surrounding white space removed, lower case.
std::string normEmail(std::string_view text);

// The team sign-in.
struct TeamIdentity {
  std::string Token, Email, Account;
  double Expires = 0;  // Unix seconds; 0: no end
  bool CanCreate = false;
};

// This computer as a device of one team.
struct TeamDevice {
  std::string Business, Name, Member, Token, Role, Kind = "person", Account, PersonName;
  core::JWK ECDH, Sign;
  bool Pending = true;
  bool SignkeyOK = false;
  int64_t Joined = 0;
};

// An owner's or co-owner's device of a person.
inline bool adminDevice(const TeamDevice& d) {
  return (d.Role == "owner" || d.Role == "coowner") && d.Kind == "person";
}
// A device that may publish: an owner, co-owner or builder of a person,
// approved.
inline bool publishingDevice(const TeamDevice& d) {
  return (d.Role == "owner" || d.Role == "coowner" || d.Role == "builder") && d.Kind == "person" && !d.Pending;
}

struct TeamStore {
  std::optional<TeamIdentity> identity;
  std::map<std::string, TeamDevice> devices;
  // Kept as they read; later parts give them their types.
  std::map<std::string, json> pins;
  std::map<std::string, std::string> published;
  std::map<std::string, json> pychecks;
};

ordered_json identityJSON(const TeamIdentity& id);
ordered_json deviceJSON(const TeamDevice& d);
// The file's text: keys in order, the four maps always, one-blank indent.
std::string encodeStore(const TeamStore& st);
// Reads what reads; `problems` lists what did not (an entry of the wrong shape).
[[nodiscard]] base::Result<TeamStore> decodeStore(std::string_view text, std::vector<std::string>& problems);

// A team app version's files by path.
using TeamFiles = std::map<std::string, std::string>;
// What a version that wraps a Gallery app installed in its place.
struct GalleryPick {
  std::string id, sha;
};
// The files of a version whose plugin.json names a Gallery app: the
// Gallery's own, within what the signed manifest allows, with the team's
// name and icon laid over its plugin.json (gallery_share.cpp).
[[nodiscard]] TeamResult<GalleryPick> galleryVersionFiles(const json& pluginJSON, const json& manifest,
                                                          TeamFiles& files);

// The work that later parts do, reached through hooks that do nothing until
// they are filled. applyCatalog and removeTeamApps, when set, stand in for
// Teams' own (tests watch the loops with them).
struct TeamNeighbours {
  std::function<void(const TeamDevice& device, const json& catalog)> applyCatalog;
  std::function<void(const std::string& team)> removeTeamApps;
  // A version whose plugin.json names a Gallery app: its files replace
  // `files`; the signed manifest bounds what they may ask for.
  std::function<TeamResult<GalleryPick>(const TeamDevice& device, const json& pluginJSON,
                                        const json& manifest, TeamFiles& files)>
      galleryFiles;
  std::function<void(const std::string& team)> forgetTeamData;
  std::function<void()> startHosts;
  std::function<void(const TeamDevice& device)> startHost;
  // Refuses while the person's app is being built (builder::notBusy), whose
  // agent goes on writing its files; unset: never.
  std::function<base::Status(const std::string& app)> ownAppBusy;
  // Puts a version's folder in the place of the installed one as the served
  // desk swaps its apps' folders (apphost::swapAppFolder, under its
  // key-value lock), so a write of the app's page never meets the swap
  // half-way. Until set (no desk, so no page that writes): the plain swap.
  std::function<base::Status(const std::string& dir, const std::string& fresh, const base::SwapOptions& options)>
      swapAppFolder = base::swapFolder;
};

// One version to post to the team depot: an own app or a Gallery entry.
struct DepotVersion {
  std::string app, name, icon;
  std::vector<std::string> permissions, hosts;  // in manifest order
  std::string python = "none";
  std::vector<std::string> files;
  std::map<std::string, std::string> bodies;
  std::vector<TeamDataDecl> teamData;
  std::string gallery;               // empty for an own app
  std::vector<std::string> members;  // chosen persons
};

struct PublishAsk {
  std::string app, business;
  std::vector<std::string> roles, members;
  std::string notes;
  std::optional<std::vector<std::string>> hosts;  // none: the inspected ones
  std::string python;                             // empty: the inspected shape
  std::string press;                              // the sheet's key; empty: none
};

struct GalleryAsk {
  std::string business, gallery, name, icon, setup;
  std::vector<std::string> roles, members;
  std::string notes;
  std::string press;  // the sheet's key; empty: none
};

struct Posted {
  int64_t version = 0;
  std::string state;
  int64_t devices = 0;
  // The publication's answer: version, state, devices and the team's name.
  ordered_json answer(const std::string& team) const {
    return {{"version", version}, {"state", state}, {"devices", devices}, {"team", team}};
  }
};

inline constexpr size_t kNotesLimit = 2000;         // characters
inline constexpr size_t kPackedLimit = 5'242'880;   // bytes of the bundle
inline constexpr int64_t kPyCheckFresh = 3600;      // seconds
inline constexpr size_t kPyCheckErrorLimit = 2000;  // bytes

// Whether a member record of the service counts now (Unix seconds).
bool memberActive(const json& record, int64_t now);
// One entry per person, from their first active device, in service order.
ordered_json shareMembers(const json& records);
// Device id -> public key of every active device that receives a version's
// key: owners, co-owners, the given roles and the chosen persons.
std::map<std::string, core::JWK> recipients(const json& records, const std::vector<std::string>& roles,
                                            const std::vector<std::string>& persons);

struct TeamsOptions {
  std::string dataDir;
  // One of the person's own apps by id, or why not (the builder's rule).
  std::function<base::Result<apphost::App>(const std::string& id)> ownApp;
  // The settings key "teams_relay", read when the address is needed.
  std::function<std::string()> relaySetting;
  TeamNeighbours neighbours;
  // How the loops wait (tests run them on their own time).
  base::Waiter wait = base::waitFor;
  // Runs a loop in a task of its own (tests keep the threads to join them).
  std::function<void(std::function<void()>)> spawn = [](std::function<void()> task) {
    std::thread(std::move(task)).detach();
  };
  std::chrono::milliseconds timeout{60'000};
  // The renames of an install's swap (tests make one fail); empty: the system's.
  std::function<base::Status(const std::string& from, const std::string& to)> rename;
  // Called as an act starts waiting for another of the same thing: "join"
  // (a join of its team), "host copy" (a write of the app's host copy),
  // "host settings" (a change of a hosted app's settings).
  // Tests let the first go on from there.
  std::function<void(std::string_view what)> waits;
};

// The latest catalog of a team as the service gave it, with the lists the
// device may see. Never changed once held but for updatesLost, so readers
// keep it past `mu`.
struct HeldCatalog {
  json body;
  uint64_t turn = 0;  // when it was taken (Teams::catalogTurns)
  json members = json::array();  // admins: GET /<team>/members
  json roster = json::array();   // cashiers and builders: GET /<team>/targets
  // A list's look got no answer: it is empty here, and the loop's next turn
  // hands the catalog again to fetch it, though the catalog is the same.
  bool listsLost = false;
  // A key granted to a device added later did not land: the next turn
  // hands the catalog again to grant it.
  bool grantsLost = false;
  // An automatic update's download got no answer: the next turn tries it again.
  std::atomic<bool> updatesLost{false};
  // The catalog's pass left something for the loop's next turn.
  bool unfinished() const { return listsLost || grantsLost || updatesLost; }
};

// The device label the service shows for this computer.
inline constexpr const char* kDeviceLabel = "Linux · Tessary";
// An answer body is read up to this many bytes, and cut there.
inline constexpr size_t kAnswerCap = size_t{16} << 20;

class Teams : public std::enable_shared_from_this<Teams> {
 public:
  static std::shared_ptr<Teams> make(TeamsOptions options);
  ~Teams();

  std::string teamsFile() const;
  // The team service address without a trailing "/".
  std::string base() const;

  // Copies; "this computer is not in that team" for another team.
  TeamResult<TeamDevice> device(const std::string& team);
  std::optional<TeamIdentity> identity();
  // Changes the team's record in place and saves (a failed save is not
  // reported); nothing for a team this computer is not in. Takes `mu`.
  void update(const std::string& team, const std::function<void(TeamDevice&)>& change);

  // One request to the team service; takes `mu` only to read the sign-in.
  [[nodiscard]] TeamStatus callWith(const std::string& method, const std::string& path,
                                    const TeamDevice* device, const json* body, json* answer,
                                    std::chrono::milliseconds timeout = {});

  // Signing in and joining.
  [[nodiscard]] TeamResult<json> signin(const std::string& email);
  [[nodiscard]] TeamStatus verify(const std::string& email, const std::string& code);
  void signout();
  struct JoinLink {
    std::string team, invite, pair;
  };
  [[nodiscard]] static TeamResult<JoinLink> parseJoinLink(std::string_view link);
  [[nodiscard]] TeamResult<json> peek(const std::string& link);
  // Holds the team's join lock (holdJoin) across its service calls.
  [[nodiscard]] TeamResult<TeamDevice> join(const std::string& link, const std::string& name);
  [[nodiscard]] TeamStatus activate(const TeamDevice& device);
  void forget(const std::string& team);

  // The sync loops and the state. Each takes `mu` briefly.
  void startAll();
  void start(const std::string& team);
  void setStatus(const std::string& team, const std::string& text);
  void refreshNow();
  ordered_json state();

  const TeamNeighbours& neighbours() const { return opts_.neighbours; }
  const std::string& dataDir() const { return opts_.dataDir; }

  // Team apps. install takes instMu; installVersion wants it held.
  // `shown`: the version the person saw and pressed for; another one served
  // meanwhile is not taken as allowed.
  [[nodiscard]] TeamStatus install(const std::string& team, const std::string& app, bool update,
                                   std::optional<int64_t> shown = std::nullopt);
  // `shown`: what the person saw when consenting (the catalog's unsigned
  // copy of the manifest); a signed version asking for more is not consented.
  [[nodiscard]] TeamStatus installVersion(const TeamDevice& device, const std::string& app, int64_t version,
                                          bool consented, const TeamAppState* shown = nullptr);
  [[nodiscard]] TeamResult<core::JWK> signerKey(const TeamDevice& device, const std::string& publisher,
                                                const json& offered);
  void pinKey(const std::string& team, const std::string& publisher, const core::JWK& key);
  [[nodiscard]] TeamStatus removeApp(const std::string& team, const std::string& app);
  // Takes instMu; removeAppsLocked wants it held.
  void removeApps(const std::string& team);
  void removeAppsLocked(const std::string& team);

  // The catalog pass (takes instMu, then `mu` briefly) and the shelves.
  // `asked` is catalogTurn() as the catalog's request was sent: an answer
  // older than the catalog held (a lower "seq") that was asked for before
  // the held one was taken is dropped, so two fetchers that finish out of
  // order never put an older catalog over a newer one.
  void applyCatalog(const TeamDevice& device, const json& catalog,
                    uint64_t asked = std::numeric_limits<uint64_t>::max());
  uint64_t catalogTurn();
  ordered_json shelves();
  std::shared_ptr<const HeldCatalog> heldCatalog(const std::string& team);
  static std::string publisherName(const HeldCatalog& c, const TeamDevice& device, const json* publisher);

  // Team data of an installed app (team_data.cpp): the bridge's "team"
  // call, a refresh, the cache (refreshed first when 2 s old), storing one
  // record sealed to every target, and dropping a team's caches. Each takes
  // the team data lock `dataMu_` only for work in memory.
  [[nodiscard]] TeamResult<ordered_json> dataOp(const TeamAppState& app, const json& body);
  [[nodiscard]] TeamResult<std::vector<std::string>> dataRefresh(const TeamAppState& app);
  [[nodiscard]] TeamResult<TeamDataCache> dataCache(const TeamAppState& app);
  [[nodiscard]] TeamResult<int64_t> dataPut(const TeamAppState& app, const TeamDevice& device,
                                            const std::string& path, const std::string& valueJSON,
                                            const std::string& collection, const std::string& id,
                                            int64_t version, bool sendVersion);
  void forgetTeamData(const std::string& team);

  // Sharing (share.cpp): the share sheet's report, the recorded sandbox
  // check, the teams an app may go to, and this computer's publishing
  // devices (copies). Each takes `mu` only to read or write teams.json.
  [[nodiscard]] TeamResult<ordered_json> shareCheck(const std::string& app);
  [[nodiscard]] TeamStatus recordPyCheck(const std::string& app, const std::string& digest, bool ok,
                                         const std::string& error);
  ordered_json shareTeams(const std::string& app);
  std::vector<TeamDevice> adminDevices();

  // Publishing (publish.cpp). Takes `mu` only briefly, never across a call.
  [[nodiscard]] TeamResult<ordered_json> publish(const PublishAsk& ask);
  // The state the team service gives version `number` of `app` when it holds
  // it with `signature` (an upload whose answer was lost); none otherwise.
  std::optional<std::string> takenState(const TeamDevice& device, const std::string& app, int64_t number,
                                        const std::string& signature);
  [[nodiscard]] TeamResult<Posted> postVersion(const TeamDevice& device, const std::vector<std::string>& roles,
                                               const std::string& notes, const DepotVersion& v);
  [[nodiscard]] TeamStatus ensureSignKey(const TeamDevice& device);
  // Seals the live and waiting versions' keys to devices that lack them;
  // logs, never fails. Runs on the team's sync loop. False when a grant
  // did not reach the team service.
  bool grantMissing(const TeamDevice& device, const HeldCatalog& catalog);
  [[nodiscard]] TeamResult<std::string> contentKey(const TeamDevice& device, const std::string& app,
                                                   int64_t version);

  // Hosting (host.cpp, host_loop.cpp): the host snapshot and settings, the
  // host loops serving members' calls. `hostMu_` guards the host state; it
  // is never held across a service or Python call.
  [[nodiscard]] TeamStatus writeHostSnapshot(const std::string& team, const HostedApp& record,
                                             const TeamFiles& files);
  [[nodiscard]] TeamStatus setHostSettings(const std::string& team, const std::string& app,
                                           const std::map<std::string, std::string>& set,
                                           const std::vector<std::string>& del);
  // A stop sent again under its `key` once the first has stopped the app
  // (its answer was lost) is done; takes stopsMu_.
  [[nodiscard]] TeamStatus stopHostingApp(const std::string& team, const std::string& app, bool drop,
                                          const std::string& key = "");
  void startHost(const std::string& team);
  void startHosts();
  void stopHosting();
  ordered_json hostedList();
  std::optional<TeamError> callerAllowed(const TeamDevice& device, const std::string& signedBytes,
                                         const json& call);
  json rosterOf(const TeamDevice& device, bool fresh);
  void serveCall(const TeamDevice& device, const json& call);
  HostProcs& hostPool() { return teams::hostPool(opts_.dataDir); }

  // Calls from a member to a team's host (rpc.cpp).
  [[nodiscard]] TeamResult<std::string> rpcCall(const TeamAppState& state, const std::string& fn,
                                                std::string_view args);
  void noteHost(const std::string& team, const std::string& app, bool online);
  std::pair<bool, bool> hostOnline(const std::string& team, const std::string& app);

  // Gallery apps for a team (gallery_share.cpp).
  [[nodiscard]] TeamResult<ordered_json> galleryCheck(const std::string& id);
  [[nodiscard]] TeamResult<ordered_json> publishGallery(const GalleryAsk& ask);

 private:
  explicit Teams(TeamsOptions options) : opts_(std::move(options)) {}
  // A share pressed again with the same key and the same `words` (what it
  // shares; the page's answer was lost) waits for the first and answers what
  // it did, instead of sharing again.
  TeamResult<ordered_json> oncePerPress(const std::string& press, std::initializer_list<std::string_view> words,
                                        const std::function<TeamResult<ordered_json>()>& share);
  TeamResult<ordered_json> publishAsked(const PublishAsk& ask);
  TeamResult<ordered_json> publishGalleryAsked(const GalleryAsk& ask);
  base::KeptAnswers<TeamResult<ordered_json>> presses_;  // the shares done and under way
  void loadLocked();
  [[nodiscard]] base::Status saveLocked();
  void loop(const std::string& team, std::stop_token stop);
  TeamStatus pollTurn(const std::string& team, std::optional<int64_t>& since);

  TeamsOptions opts_;
  std::mutex mu;
  TeamStore st;
  bool loaded = false;
  // Set when teams.json could neither be read nor moved aside: saving
  // would destroy it.
  std::string unsafeToSave_;
  void handCatalog(const TeamDevice& device, const json& answer, uint64_t asked);
  // The lists a device may see: the member list or the roster (none fail;
  // a list that fails is empty). False when a look got no answer.
  bool fetchLists(const TeamDevice& device, json& members, json& roster);

  std::map<std::string, std::shared_ptr<const HeldCatalog>> catalog;
  uint64_t catalogTurns = 0;
  std::map<std::string, std::string> status;
  std::map<std::string, std::stop_source> loops;
  // Devices whose claim got no answer, with the pairing link's look, by the
  // team and code of the link: the next join with that link claims the same
  // device.
  struct UnansweredJoin {
    TeamDevice device;
    json look;
  };
  std::map<std::string, UnansweredJoin> unanswered_;
  // One join of a team at a time, held across its service calls; takes
  // joinsMu_ only to find the team's lock, which is never removed.
  std::unique_lock<std::mutex> holdJoin(const std::string& team);
  // `m` held; opts_.waits hears `what` first when another holds it.
  std::unique_lock<std::mutex> holdNoting(std::mutex& m, std::string_view what);
  std::mutex joinsMu_;
  std::map<std::string, std::mutex> joins_;
  // The e-mail and code of the sign-in stored: the same ask again (its
  // answer was lost) answers that it is done, the code being used up.
  std::string verified_;

  void hostLoop(const std::string& team, std::shared_ptr<std::stop_source> stop);
  struct HostStat {
    int64_t calls = 0, errors = 0, last = 0;
    bool online = false;
    std::string error;
  };
  struct HostRoster {
    int64_t at = 0;
    json members = json::array();
  };
  std::mutex hostMu_;
  std::map<std::string, std::shared_ptr<std::stop_source>> hostLoops_;
  std::map<std::string, HostStat> hostStats_;
  std::map<std::string, int64_t> hostSeen_;
  std::map<std::string, HostRoster> hostRosters_;
  std::mutex stopsMu_;
  base::KeptMakes<bool> stops_;  // the stops done, by key and app; under stopsMu_
  std::mutex notesMu_;
  struct HostNote {
    bool online = false;
    int64_t atMs = 0;
  };
  std::map<std::string, HostNote> hostNotes_;

  std::mutex dataMu_;
  std::map<std::string, TeamDataCache> dataCaches_;  // "<team>/<app>"

 public:
  std::mutex instMu;
};

// The one error value of a call whose team host is away, recognised by
// isHostOffline; rpcFriendly gives the member's words for service errors.
const TeamError& hostOfflineError();
bool isHostOffline(const TeamError& e);
TeamError rpcFriendly(const TeamError& e);
// "tessary-team-rpc-v1|<team>|<app>|<call>|<caller>", and the bytes a call's
// signature covers.
std::string rpcLabel(const std::string& team, const std::string& app, const std::string& call,
                     const std::string& caller);
[[nodiscard]] base::Result<std::string> rpcSigned(const std::string& label, const core::Sealed& sealed);
bool hostFunctionNameOK(std::string_view name);

// The process's Teams, the same for every desk, made on first use with the
// neighbours set by setTeamNeighbours.
std::shared_ptr<Teams> teamsOf();
void setTeamNeighbours(TeamNeighbours n);

}  // namespace tessary::teams

// TRY passes a TeamError up as it does a base::Error.
namespace tessary::base::detail {
template <typename T>
T tryValue(std::expected<T, teams::TeamError>&& r) { return std::move(*r); }
inline void tryValue(std::expected<void, teams::TeamError>&&) {}
}  // namespace tessary::base::detail
