// The agents' own browser: one Chromium-family browser for the whole hub,
// with a profile of its own in the data folder, started detached so that it
// outlives the hub and is attached to again on the next run. This is its
// client: mode and profile, start or attach, page targets and their
// connections, method calls that notice JavaScript dialogs, scripts,
// navigation, pictures, and the page read as text with numbered refs.
//
// Everything but WebTab::event runs under WebBrowser::mu, which the web
// tools hold for a whole tool call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sys/result.h"
#include "hub/builder/cdp_page.h"

namespace tessary::builder {

inline constexpr const char* kNoWebBrowser =
    "browsing the web needs Chrome, Chromium or Edge on this computer, and none was found";

// TESSARY_WEB_HIDDEN is exactly "1", or there is no screen (neither DISPLAY
// nor WAYLAND_DISPLAY is set).
bool webHidden();
// TESSARY_WEB_PROFILE when set and non-empty; else the data folder's
// "browser/profile" or "browser/profile-hidden".
std::string webProfileDir(bool hidden);

struct WebAlive {
  std::string userAgent;
  bool alive = false;
};
// GET /json/version on the port: alive when it names a browser.
WebAlive webAlive(const std::string& port);

// Part `part` (from 1) of a text cut into parts of at most 30,000 bytes,
// with its footer; a part past the end is an error naming the count.
[[nodiscard]] base::Result<std::string> webCut(const std::string& text, int part);

// The pid lives and its command line holds "--user-data-dir=<profile>", so
// a reused pid never counts; an empty profile only checks the pid.
bool webPidAlive(int64_t pid, const std::string& profile = "");
// Asks the process to end (SIGTERM), without force.
void webPidClose(int64_t pid);
// Closes a sign-in window recorded in the profile's "tessary-signin.pid".
void webEndSignin(const std::string& profile);

// "on"/"off" words of a check step.
[[nodiscard]] base::Result<bool> webOn(const std::string& value);

struct WebTarget {
  std::string ID, Type, Title, URL, WS;
};

struct WebDialog {
  std::string Kind, Message;
};

struct WebPage {
  std::string URL, Title, Text;
  bool Cut = false;
};

struct WebPoint {
  bool Gone = false;
  double X = 0, Y = 0, W = 0, H = 0;
  std::string Covered;
  bool Big = false, On = false, Editable = false, Disabled = false, Link = false;
  std::string Tag, Type, Role, Label;
};

struct CdpEval {
  nlohmann::json value;  // null when the script gave none
  std::string objectId;
};

// One connected page target.
class WebTab {
 public:
  using Limit = std::chrono::milliseconds;
  std::string id;
  std::unique_ptr<CdpPage> p;
  std::string snap;  // the last snapshot: header and text
  std::string url;   // the address of that snapshot

  // Waits for the calls still running on their own, then for the reader,
  // before the state the reader's events touch goes.
  ~WebTab();
  void close();
  // The page client's event callback (runs on the reader thread).
  void event(const std::string& method, const nlohmann::json& params);
  // The sentence about a dialog on show, or "".
  std::string asked();
  std::optional<WebDialog> dialog();
  void clearDialog();
  // A file chooser's backend node id, waiting up to `limit` for one.
  std::optional<int64_t> takeChooser(Limit limit);
  void dropChooser();

  [[nodiscard]] base::Result<nlohmann::json> call(const std::string& method,
                                                  const nlohmann::json& params, Limit limit);
  [[nodiscard]] base::Result<CdpEval> evalRaw(const std::string& expression, bool byValue);
  [[nodiscard]] base::Result<nlohmann::json> eval(const std::string& expression);
  [[nodiscard]] base::Status open(const std::string& address);
  void settle();
  [[nodiscard]] base::Result<std::string> shot();
  [[nodiscard]] base::Result<WebPage> read();

  // Element actions by ref (the number in a page read's tokens).
  [[nodiscard]] base::Result<WebPoint> point(int64_t ref);
  [[nodiscard]] base::Status mouse(double x, double y);
  [[nodiscard]] base::Status press(int64_t ref, const WebPoint& at);
  void mark(int64_t ref);
  // Gives the element the focus by script.
  [[nodiscard]] base::Status focus(int64_t ref);
  [[nodiscard]] base::Status key(const std::string& name);
  [[nodiscard]] base::Status typeIn(int64_t ref, const std::string& text);
  [[nodiscard]] base::Status choose(int64_t ref, const std::string& text);
  [[nodiscard]] base::Status check(int64_t ref, const std::string& value);
  [[nodiscard]] base::Status upload(int64_t ref, const std::vector<std::string>& paths);

 private:
  // Calls given up by their caller that still run in a task of their own.
  struct Running {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
  std::mutex mu_;
  std::optional<WebDialog> dialog_;
  std::optional<int64_t> chooser_;
  std::condition_variable chooserCv_;
};

class WebBrowser {
 public:
  std::mutex mu;
  std::string port;
  bool hidden = false;
  std::string userAgent;
  bool noted = false;
  std::map<std::string, std::unique_ptr<WebTab>> tabs;
  std::string current;

  // Attaches to the running browser or starts one.
  [[nodiscard]] base::Status ensure();
  [[nodiscard]] base::Result<std::vector<WebTarget>> targets();
  [[nodiscard]] base::Result<std::string> newTab();
  [[nodiscard]] base::Result<WebTab*> tab();
  std::string header(const WebPage& page);
  // Reads the page, keeps the snapshot on the tab and gives part `part`.
  [[nodiscard]] base::Result<std::string> page(WebTab& tab, int part);
  // The port's base address, "http://127.0.0.1:<port>".
  std::string base() const { return "http://127.0.0.1:" + port; }
};

// The program's one browser.
WebBrowser& webBrowser();

}  // namespace tessary::builder
