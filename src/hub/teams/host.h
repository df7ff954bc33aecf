// Hosted team backends: this computer's own copy of each app whose Python
// it runs for a team (under <data>/team-apps/.host/), the app's team
// settings, and one Python process per hosted app speaking team_runner.py's
// line protocol. Any thread may call these: the pool has a lock of its own,
// each process another that makes one app's calls run one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sys/process.h"
#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::teams {

struct HostedApp {
  std::string business, id, name, icon;
  int64_t version = 0;
  std::string entry;
  std::vector<std::string> functions;
  int64_t published = 0;
};
base::ordered_json hostedJSON(const HostedApp& h);

inline constexpr size_t kSettingValueLimit = 8192;
inline constexpr size_t kSettingsLimit = 50;
inline constexpr std::chrono::seconds kHostCallLimit{30};

std::string hostRoot(const std::string& dataDir);
std::string hostDir(const std::string& dataDir, const std::string& team, const std::string& app);
std::string hostStatePath(const std::string& dataDir, const std::string& team, const std::string& app);
std::string hostSettingsPath(const std::string& dataDir, const std::string& team, const std::string& app);
std::string hostRuntimeDir(const std::string& dataDir);

[[nodiscard]] base::Status mkPrivateDir(const std::string& path);
std::optional<HostedApp> readHosted(const std::string& dataDir, const std::string& team, const std::string& app);
std::vector<HostedApp> hostedApps(const std::string& dataDir, const std::string& team);
std::vector<std::string> hostBusinesses(const std::string& dataDir);

bool settingKeyOK(std::string_view name);
std::map<std::string, std::string> readHostSettings(const std::string& dataDir, const std::string& team,
                                                    const std::string& app);
// The backend's whole environment, name=value, in its fixed order.
std::vector<std::string> hostEnv(const std::string& folder, const std::map<std::string, std::string>& settings);

// One hosted backend process.
struct HostProc {
  std::mutex mu;  // one call at a time
  std::optional<base::Child> child;
  bool exited = false;  // under mu
  // Answer lines as the output reader hands them over.
  std::mutex linesMu;
  std::condition_variable linesCv;
  std::vector<std::string> lines;
  bool outputEnded = false;
  std::thread reader, waiter;
  ~HostProc();
};

class HostProcs {
 public:
  explicit HostProcs(std::string dataDir) : dataDir_(std::move(dataDir)) {}
  ~HostProcs() { stopAll(); }
  [[nodiscard]] base::Status prepare();
  [[nodiscard]] base::Result<std::shared_ptr<HostProc>> get(const HostedApp& record);
  // The backend's answer object (values kept as they came), or the failure.
  [[nodiscard]] base::Result<base::json> run(const HostedApp& record, const std::string& function,
                                             std::string_view args);
  void kill(const std::string& key, const std::shared_ptr<HostProc>& proc);
  void stop(const std::string& key);
  void stopAll();
  // For tests.
  void setCallLimit(std::chrono::milliseconds limit) { limit_ = limit; }
  bool running(const std::string& key);

 private:
  std::string dataDir_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<HostProc>> procs_;
  std::chrono::milliseconds limit_ = kHostCallLimit;
};

// The program's one pool for a data folder.
HostProcs& hostPool(const std::string& dataDir);

}  // namespace tessary::teams
