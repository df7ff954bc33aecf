// App origins and serving: every app on an origin of its own,
// http://<id>.localhost:<desk port>, told apart by the Host header; its
// files read afresh at every request, with the bridge script put into its
// pages before any script of its own; and the program's embedded files.
// Serving holds no lock, so any request thread may call; an I/O thread
// gives a page again from what it was made of while the file watch says all
// of that holds (serving.cpp).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "hub/core/build_settings.h"
#include "platform/window.h"

namespace tessary::apphost {

class Desk;
struct App;

// Build settings: the maker's shared-data service for apps.
inline constexpr const char* kShareAPI = "https://vellumark.com/apps-api";
// The document viewer's page (/desk/viewer/): a sandbox with scripts and
// dialogs only, nothing from any network.
inline constexpr const char* kViewerPolicy =
    "sandbox allow-scripts allow-modals; default-src 'none'; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; font-src 'self'; img-src data: blob:; "
    "frame-src data: blob: about:; connect-src 'none'; form-action 'none'; base-uri 'none'";
// The origins the window's framing page is served from, each with a
// leading blank: the scheme the window serves its page under.
inline const std::string kWindowPageOrigins = " " + std::string(platform::kPageScheme) + ":";

// Host and port of a Host value ("[::1]:8898", "a.localhost:8898",
// "127.0.0.1"); the port is empty when there is none.
// Both are parts of `hostport`.
std::pair<std::string_view, std::string_view> hostAndPort(std::string_view hostport);

// The app id that a request's Host names ("<id>.localhost"), if any.
std::optional<std::string> appHostID(const base::Request& r);
// "http://<id>.localhost" and ":<port>" when the request's Host has one.
std::string appOrigin(const base::Request& r, const std::string& id);
// The request comes from a browser page (it has Origin or Sec-Fetch-Site).
bool browserPage(const base::Request& r);

// Who may frame an app page: the desk on either loopback name, the
// program's window and a Chrome extension page.
std::string appFrameAncestors(const base::Request& r);

// The content type for a file name's extension, in any case.
std::string_view mimeOf(std::string_view name);

enum class Kit { no, yes };
// The page with the bridge script (then the kit, then `extra`) right after
// its <head ...> tag, else after its <html ...> tag, else in front.
std::string injectShim(std::string_view page, Kit kit, std::string_view extra);
// What injectShim puts in, and the same insertion of a given text.
std::string shimText(Kit kit, std::string_view extra);
std::string injectShimText(std::string_view page, std::string_view insert);
// The insertion without copying the page: `buffer` holds insert.size()
// bytes free in front of the page.
void placeShim(std::string& buffer, std::string_view insert);

// An app origin's routes, for a request whose Host names the app `id`.
base::Response serveAppHost(Desk& desk, const base::Request& r, const std::string& id);
// One app file; `rest` is the app id, "/" and the path inside the app (as
// the request's path has it, not yet decoded).
base::Response serveApp(Desk& desk, const base::Request& r, const std::string& rest);
// The answer for an app id that is gone but is an alias of a current link
// (a redirect to the same place there, or 404 for a change); none else.
std::optional<base::Response> movedAppAnswer(Desk& desk, const base::Request& r, const std::string& id);
// One embedded file, such as "assets/desk/index.html"; a path ending in "/"
// (or "assets/desk" itself) means its index.html. Given the request, a copy
// the browser already holds is answered 304.
base::Response serveEmbedded(std::string path, const base::Request* request = nullptr);

// Where a path inside an app leads when it names a kept version
// ("~was/<version>/<rest>"): that version's folder and the rest.
struct KeptPath {
  std::string folder;  // empty unless a kept version
  std::string rest;    // the path inside that folder, or the path unchanged
  bool version = false;
  bool kept = false;
};
KeptPath wasRoot(const std::string& id, const std::string& path);

// What serving needs of the neighbouring subsystems, filled in at start-up.
// An empty hook reads as nothing: no link changes, no build button, team
// origins not served. What a hook reads for a page must come from the
// request or from values kept under the file watch (file_stamp.h): a page
// is given again while those hold.
struct ServingNeighbours {
  // Old app id -> the app's new id.
  std::function<std::map<std::string, std::string>(Desk&)> aliases;
  // The script tag of the build button for this app and request, or "".
  std::function<std::string(Desk&, const base::Request&, const App&)> buildButtonTag;
  // A team app's origin.
  std::function<base::Response(Desk&, const base::Request&, const std::string& hostID)>
      serveTeamHost;
};
void setServingNeighbours(ServingNeighbours n);

}  // namespace tessary::apphost
