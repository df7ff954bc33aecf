// A desk server on a free port of 127.0.0.1 with the app host's routes put
// in as the program wires them, apps laid out in its roots, and requests
// sent to any origin through the Host header.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "hub/apphost/app_list.h"
#include "hub/apphost/bridge.h"
#include "hub/apphost/desk.h"
#include "hub/apphost/serving.h"
#include "hub/core/dirs.h"
#include "test_support.h"

namespace tessary::apphost::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the server puts in front of an app's page: the shim, and the kit
// for an app that asks for it.
inline const std::string kShim =
    "<script>window.OSTREL_SHARE_API=\"https://vellumark.com/apps-api\"</script>"
    "<script src=\"/ostrel-shim.js\"></script>";
inline const std::string kKit =
    "<link rel=\"stylesheet\" href=\"/kit/1/kit.css\"><script src=\"/kit/1/kit.js\"></script>";

// The routes as the wiring fills them.
inline void installAppHostRoutes() {
  auto& d = deskRoutes();
  d.serveAppHost = serveAppHost;
  d.pluginList = [](Desk& desk, const base::Request&, const std::string&) {
    return pluginList(desk);
  };
  d.saveLegacy = [](Desk& desk, const base::Request& r, const std::string&) {
    return saveLegacy(desk, r);
  };
  d.bridgeCall = [](Desk& desk, const base::Request& r, const std::string& rest) {
    auto slash = rest.rfind('/');
    return bridge(desk, r, rest.substr(0, slash), rest.substr(slash + 1));
  };
  d.appsAPI = [](Desk& desk, const base::Request& r, const std::string& op) {
    if (op == "app_still") return appStillAPI(desk, r);
    base::Response w;
    w.status = 501;
    return w;
  };
}

class AppHostServer : public ::testing::Test {
 protected:
  void SetUp() override {
    installAppHostRoutes();
    setServingNeighbours({});
    setAppNeighbours({});
    setAppListNeighbours({});
    setStillNeighbours({});
    // The data folder is the process's: start each test without its files.
    std::filesystem::remove(lookPath());
    std::filesystem::remove(legacyPath());
    std::filesystem::remove_all(core::DataDir() + "/apps");
    std::filesystem::remove_all(core::DataDir() + "/drive-apps");

    cfg = core::Defaults();
    cfg.DeskPort = 0;
    cfg.PluginsRepo = tmp.file("repo");
    cfg.AppsDir = tmp.file("apps");
    configure(cfg);
    desk = Desk::NewDesk(cfg);
    auto s = ListenDesk(cfg);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    port = server->ports()[0];
    serving = std::thread([this] { (void)ServeDesk(stop.get_token(), *server, desk); });
  }
  void TearDown() override {
    stop.request_stop();
    if (serving.joinable()) serving.join();
    setServingNeighbours({});
    setAppNeighbours({});
    setAppListNeighbours({});
    setStillNeighbours({});
  }
  // Settings a test changes before the desk is made.
  virtual void configure(core::Config&) {}

  std::string mineDir() const { return cfg.AppsDir; }
  std::string pluginsDir() const { return cfg.PluginsRepo + "/plugins"; }

  // An app folder `root`/`id` with the manifest and files (path -> bytes).
  std::string addApp(const std::string& root, const std::string& id, const std::string& manifest,
                     const std::map<std::string, std::string>& files = {}) {
    std::string dir = root + "/" + id;
    std::filesystem::create_directories(dir);
    tessary::testing::writeAll(dir + "/plugin.json", manifest);
    for (const auto& [path, bytes] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + path).parent_path());
      tessary::testing::writeAll(dir + "/" + path, bytes);
    }
    return dir;
  }

  std::string at(const std::string& name) const { return name + ":" + std::to_string(port); }
  std::string origin(const std::string& id) const { return "http://" + at(id + ".localhost"); }

  base::HttpResponse send(std::string method, std::string path, const std::string& host,
                          std::string body = "", Headers headers = {}) {
    base::HttpRequest r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    r.redirects = base::RedirectMode::none;
    r.headers = std::move(headers);
    r.headers.emplace_back("Host", host);
    if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    r.maxBytes = size_t{16} << 20;
    auto a = base::httpRequest(r);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    return a ? *a : base::HttpResponse{};
  }
  // A page of the app's own origin calling its bridge.
  base::HttpResponse call(const std::string& id, const std::string& op, const std::string& body) {
    return send("POST", "/bridge/" + id + "/" + op, at(id + ".localhost"), body,
                {{"Origin", origin(id)}, {"Sec-Fetch-Site", "same-origin"}});
  }

  tessary::testing::TempDir tmp;
  core::Config cfg;
  std::shared_ptr<Desk> desk;
  std::unique_ptr<base::HttpServer> server;
  int port = 0;
  std::stop_source stop;
  std::thread serving;
};

inline int fileMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

}  // namespace tessary::apphost::testing
