// The status probe: one shell run on a deployment's machine that reports
// the folder, the deployed files' sums, the process, its crontab lines, the
// runner's services, streams and alerts, and the machine tunnel, read back
// into a deployStatus. It changes and stores nothing and holds no lock; any
// number may run at once on any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/core/targets.h"
#include "hub/services/deployments.h"

namespace tessary::services {

// The type is machines::deployStatus; here that name is the look.
using machines::alertState;
using machines::streamState;
using machines::svcState;

// The heartbeat age above which a running service is "stale", in seconds.
inline constexpr double kStaleBeat = 10;

// What the public-address part tells the probe about a machine's tunnel,
// by machine key ("<machine>|<via>"). Empty: no tunnels, publishing on.
struct ProbeHooks {
  std::function<std::string(const std::string& machineKey)> tunnelID;
  std::function<bool(const std::string& machineKey)> tunnelOff;
};
void setProbeHooks(ProbeHooks hooks);

// "<machine>|<via>"; "|" alone is this computer.
std::string machineKey(const deployRecord& record);


// The runner's status command and the stream piece; empty without services.
std::string svcStatusScript(const deployRecord& record);
std::string streamsStatusScript(const deployRecord& record);
// The whole script for a record (the tunnel piece included when it applies).
std::string probeScript(const deployRecord& record);

// A look being read: the status and what is only needed while reading.
struct ProbeReading {
  machines::deployStatus status;
  std::vector<std::pair<std::string, std::string>> alerting;  // (service, reason)
  std::map<std::string, std::string> there;                   // path → sum on the machine
};

// The look itself; never fails: an unreached machine is `reached` false
// with the reason. The cancellation bounds the one run.
machines::deployStatus deployStatus(apphost::Desk& desk, const core::Cancel& cancel,
                                    const deployRecord& record);
// The same look with the sums found on the machine (`there`).
ProbeReading deployLook(apphost::Desk& desk, const core::Cancel& cancel, const deployRecord& record);

// One "SVC\t..." line; nullopt when it is not a service line.
std::optional<svcState> parseSvcLine(std::string_view line);
struct StreamLine {
  std::string name;
  double last = 0, age = -1;
};
// One "STREAM\t..." line; nullopt when it is not valid.
std::optional<StreamLine> parseStreamLine(std::string_view line);

// An "ALERTS" or "ALERT" line; anything else changes nothing.
void parseAlertLine(ProbeReading& reading, std::string_view line);
// Every line of a reached machine's reply, then the changed files and the
// alerts put on their services. The behind list is the caller's.
void readProbeReply(ProbeReading& reading, const deployRecord& record, std::string_view output);

}  // namespace tessary::services
