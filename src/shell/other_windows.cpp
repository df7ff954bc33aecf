#include "shell/other_windows.h"

#include <thread>

#include "hub/core/format.h"
#include "hub/core/http_request.h"
#include "hub/core/log.h"
#include "hub/core/text.h"
#include "hub/core/url.h"
#include "hub/machines/remote.h"

namespace tessary::shell {

// Outlives the object for the waiting threads of children still running.
struct OtherWindows::Shared {
  std::mutex mu;
  std::set<std::shared_ptr<core::Child>> extra;
};

OtherWindows::OtherWindows(std::function<std::string()> self)
    : self_(std::move(self)), shared_(std::make_shared<Shared>()) {}

OtherWindows::~OtherWindows() = default;

bool ownDeskAddress(const std::string& url) { return core::startsWith(url, "http://127.0.0.1:"); }

std::string remoteOfAddress(const std::string& url) {
  if (!core::parseURL(url)) return "";
  std::string_view rest(url);
  rest = rest.substr(0, rest.find('#'));
  auto q = rest.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = rest.substr(q + 1);
  for (const auto& pair : core::split(query, "&")) {
    auto eq = pair.find('=');
    if (core::urlDecode(pair.substr(0, eq)) == "remote" && eq != std::string::npos) {
      return core::urlDecode(pair.substr(eq + 1));
    }
  }
  return "";
}

std::string remoteHostRefusal() {
  return core::format("--remote: a host name from ~/.ssh/config, like %s", machines::kExampleHost);
}

core::Result<std::shared_ptr<core::Child>> OtherWindows::spawn(const std::vector<std::string>& args) {
  std::string self = self_ ? self_() : "";
  core::SpawnOptions o;
  o.argv = {self.empty() ? "?" : self};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipeStdin = false;
  o.pipeStdout = false;
  o.stderrTo = core::StderrTo::inherit;
  auto child = core::Child::spawn(o);
  if (!child) return core::fail(child.error());
  return std::make_shared<core::Child>(std::move(*child));
}

core::Status OtherWindows::openWindow(const std::string& deskURL) {
  if (!ownDeskAddress(deskURL)) return core::fail("not Tessary's address");
  auto child = TRY(spawn({"--window", deskURL}));
  {
    std::lock_guard lock(shared_->mu);
    shared_->extra.insert(child);
  }
  core::Logf("window: another one opened");
  std::thread([shared = shared_, child] {
    child->wait();
    std::lock_guard lock(shared->mu);
    shared->extra.erase(child);
  }).detach();
  return {};
}

void OtherWindows::closeWindows() {
  std::lock_guard lock(shared_->mu);
  for (const auto& child : shared_->extra) child->killTree();
}

int OtherWindows::extraCount() {
  std::lock_guard lock(shared_->mu);
  return static_cast<int>(shared_->extra.size());
}

core::Status OtherWindows::startSelf(const std::vector<std::string>& args) {
  auto child = TRY(spawn(args));
  std::thread([child] { child->wait(); }).detach();
  return {};
}

core::Status OtherWindows::startRemoteApp(const std::string& host, const std::string& folder) {
  if (!machines::RemoteHostOK(host)) {
    return core::fail(core::format("%q is not a host name from ~/.ssh/config", host));
  }
  std::vector<std::string> args = {"--remote", host};
  if (!folder.empty()) args.push_back(folder);
  return startSelf(args);
}

}  // namespace tessary::shell
