/*
 * Starts further processes of the program for extra and remote windows, and reads the addresses
 * they are given. Both kinds go through spawn, and a detached thread waits for each child. Only
 * extra windows enter the shared set, which closeWindows kills from; the waiting threads hold that
 * state themselves, so they never touch the OtherWindows object.
 */
#include "shell/other_windows.h"

#include <thread>

#include "base/net/http_request.h"
#include "base/net/url.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/machines/remote.h"

namespace tessary::shell {

// Outlives the object for the waiting threads of children still running.
struct OtherWindows::Shared {
  std::mutex mu;
  std::set<std::shared_ptr<base::Child>> extra;
  bool closed = false;  // closeWindows ran: the main window is going
};

OtherWindows::OtherWindows(std::function<std::string()> self)
    : self_(std::move(self)), shared_(std::make_shared<Shared>()) {}

OtherWindows::~OtherWindows() = default;

bool ownDeskAddress(const std::string& url) { return base::startsWith(url, "http://127.0.0.1:"); }

std::string remoteOfAddress(const std::string& url) {
  if (!base::parseURL(url)) return "";
  std::string_view rest(url);
  rest = rest.substr(0, rest.find('#'));
  auto q = rest.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = rest.substr(q + 1);
  for (const auto& pair : base::split(query, "&")) {
    auto eq = pair.find('=');
    // A bare "remote" without '=' is passed over; the first pair with one wins, even when its
    // value is empty.
    if (base::urlDecode(pair.substr(0, eq)) == "remote" && eq != std::string::npos) {
      return base::urlDecode(pair.substr(eq + 1));
    }
  }
  return "";
}

std::string remoteHostRefusal() {
  return base::format("--remote: a host name from ~/.ssh/config, like %s", machines::kExampleHost);
}

base::Result<std::shared_ptr<base::Child>> OtherWindows::spawn(const std::vector<std::string>& args) {
  std::string self = self_ ? self_() : "";
  base::SpawnOptions o;
  o.argv = {self.empty() ? "?" : self};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipeStdin = false;
  o.pipeStdout = false;
  o.stderrTo = base::StderrTo::inherit;
  auto child = base::Child::spawn(o);
  if (!child) return base::fail(child.error());
  return std::make_shared<base::Child>(std::move(*child));
}

base::Status OtherWindows::openWindow(const std::string& deskURL) {
  if (!ownDeskAddress(deskURL)) return base::fail("not Tessary's address");
  constexpr const char* kQuitting = "Tessary is quitting";
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->closed) return base::fail(kQuitting);
  }
  // Started without the lock, so a slow start does not hold up closeWindows. That is why `closed`
  // is tested again below.
  auto child = TRY(spawn({"--window", deskURL}));
  bool kept;
  {
    std::lock_guard lock(shared_->mu);
    // Test and insert share one lock: either closeWindows finds the child in the set, or this call
    // sees `closed` and ends the child itself.
    kept = !shared_->closed;
    if (kept) shared_->extra.insert(child);
  }
  if (!kept) {
    // Closed while it started: it would outlive the window that closed.
    child->killTree();
    child->wait();
    return base::fail(kQuitting);
  }
  base::Logf("window: another one opened");
  std::thread([shared = shared_, child] {
    child->wait();
    std::lock_guard lock(shared->mu);
    shared->extra.erase(child);
  }).detach();
  return {};
}

void OtherWindows::closeWindows() {
  std::lock_guard lock(shared_->mu);
  // Never reset, so openWindow refuses from here on. The killed children stay in the set, and in
  // extraCount, until their waiting threads erase them.
  shared_->closed = true;
  for (const auto& child : shared_->extra) child->killTree();
}

int OtherWindows::extraCount() {
  std::lock_guard lock(shared_->mu);
  return static_cast<int>(shared_->extra.size());
}

base::Status OtherWindows::startSelf(const std::vector<std::string>& args) {
  auto child = TRY(spawn(args));
  std::thread([child] { child->wait(); }).detach();
  return {};
}

base::Status OtherWindows::startRemoteApp(const std::string& host, const std::string& folder) {
  if (!machines::RemoteHostOK(host)) {
    return base::fail(base::format("%q is not a host name from ~/.ssh/config", host));
  }
  std::vector<std::string> args = {"--remote", host};
  // An empty folder adds no argument: host "box" gives {"--remote", "box"}.
  if (!folder.empty()) args.push_back(folder);
  return startSelf(args);
}

}  // namespace tessary::shell
