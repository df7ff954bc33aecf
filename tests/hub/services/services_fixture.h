// What the deployment tests share: a desk with the person's apps in a
// temporary folder, computer.json removed before and after each test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "hub/apphost/desk.h"
#include "hub/core/config.h"
#include "hub/core/dirs.h"
#include "hub/machines/computer_file.h"
#include "hub/machines/prod_marks.h"
#include "hub/services/declarations.h"
#include "hub/services/servers_api.h"
#include "test_support.h"

namespace tessary::services {

inline std::string addApp(const std::string& root, const std::string& id, const std::string& manifest,
                          const std::map<std::string, std::string>& files = {}) {
  namespace fs = std::filesystem;
  std::string dir = root + "/" + id;
  fs::create_directories(dir);
  testing::writeAll(dir + "/plugin.json", manifest);
  for (const auto& [path, bytes] : files) {
    fs::create_directories(fs::path(dir + "/" + path).parent_path());
    testing::writeAll(dir + "/" + path, bytes);
  }
  return dir;
}

// The servers' desk operation asked with `body`; its answer, which must be
// a JSON object.
inline base::json serversCall(apphost::Desk& desk, const base::json& body) {
  base::Request r;
  r.method = "POST";
  r.body = body.dump();
  auto w = serversAPI(desk, r);
  auto parsed = base::json::parse(w.body, nullptr, false);
  EXPECT_TRUE(parsed.is_object()) << w.body;
  return parsed;
}

inline settingSpec settingOf(std::string key, std::string type, base::json def = nullptr) {
  settingSpec s;
  s.key = std::move(key);
  s.type = std::move(type);
  s.def = std::move(def);
  return s;
}

// Another Host block of the test sshd's client configuration under a new
// name, so that the machine reads as the person's own alias. An older
// block of that name (another suite's sshd, on another port) gives way.
inline void addHostAlias(const std::string& from, const std::string& name) {
  std::string config = base::userHomeDir() + "/.ssh/config";
  std::string text = testing::readAll(config);
  auto blockAt = [&text](const std::string& host) -> std::pair<size_t, size_t> {
    std::string head = "Host " + host + "\n";
    size_t at = text.starts_with(head) ? 0 : text.find("\n" + head);
    if (at == std::string::npos) return {at, at};
    if (at > 0) at++;  // past the line feed before it
    size_t end = text.find("\nHost ", at + 1);
    return {at, end == std::string::npos ? text.size() : end + 1};
  };
  if (auto [at, end] = blockAt(name); at != std::string::npos) text.erase(at, end - at);
  auto [at, end] = blockAt(from);
  ASSERT_NE(at, std::string::npos);
  std::string block = text.substr(at, end - at);
  if (!block.ends_with("\n")) block += "\n";
  block.replace(0, 5 + from.size(), "Host " + name);
  if (!text.empty() && !text.ends_with("\n")) text += "\n";
  testing::writeAll(config, text + block);
  // What the names stood for before is looked up again.
  machines::clearRealHostsForTest();
}

// A desk whose apps folder and plugins repository lie in `tmp`, with no
// computer.json yet.
inline std::shared_ptr<apphost::Desk> freshDesk(const testing::TempDir& tmp) {
  ::umask(022);
  EXPECT_TRUE(base::makeDirs(core::DataDir()).has_value());
  ::unlink(machines::computerPath().c_str());
  core::Config cfg = core::Defaults();
  cfg.DeskPort = 0;
  cfg.PluginsRepo = tmp.file("repo");
  cfg.AppsDir = tmp.file("mine");
  return apphost::Desk::NewDesk(cfg);
}

class DeskFixture : public ::testing::Test {
 protected:
  void SetUp() override { desk = freshDesk(tmp); }
  void TearDown() override { ::unlink(machines::computerPath().c_str()); }

  std::string mine() const { return desk->dirs().mine; }

  testing::TempDir tmp;
  std::shared_ptr<apphost::Desk> desk;
};

}  // namespace tessary::services
