// The main window's extra windows and remote windows: each a process of the
// program itself. Extra windows are kept in one set (ended with the main
// window); remote windows are only waited for and outlive it. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/sys/process.h"
#include "base/sys/result.h"

namespace tessary::shell {

class OtherWindows {
 public:
  // `self` gives the program's path ("" when it cannot be found).
  explicit OtherWindows(std::function<std::string()> self);
  ~OtherWindows();
  OtherWindows(const OtherWindows&) = delete;
  OtherWindows& operator=(const OtherWindows&) = delete;

  // An extra window on a desk address of this computer's desk.
  [[nodiscard]] base::Status openWindow(const std::string& deskURL);
  // Ends every extra window.
  void closeWindows();
  int extraCount();
  // A remote window for an SSH host and an optional folder on it.
  [[nodiscard]] base::Status startRemoteApp(const std::string& host, const std::string& folder);
  // The program itself with these arguments, waited for on a thread of its
  // own and not kept.
  [[nodiscard]] base::Status startSelf(const std::vector<std::string>& args);

 private:
  struct Shared;
  [[nodiscard]] base::Result<std::shared_ptr<base::Child>> spawn(const std::vector<std::string>& args);
  std::function<std::string()> self_;
  std::shared_ptr<Shared> shared_;
};

// Refusals of `--window` and `--remote`, for the process entries.
inline constexpr const char* kOwnAddressOnly = "--window: only Tessary's own address";
std::string remoteHostRefusal();
// Whether an extra window may show this address.
bool ownDeskAddress(const std::string& url);
// The address's `remote` query value, decoded; empty when there is none.
std::string remoteOfAddress(const std::string& url);

}  // namespace tessary::shell
