/*
 * Takes a picture of one app page with a headless browser and returns it as JSON holding a base64
 * PNG. seeApp does the work: it builds the app's local address, runs the browser in a scratch
 * folder under a time limit, and judges success by the picture file. appStill and seeAppTool wrap
 * it, the first turning the result into a Still, the second turning a failure into an ordinary
 * answer.
 */
#include "hub/builder/see_app.h"

#include <chrono>

#include "base/sys/files.h"
#include "base/sys/process.h"
#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/builder/chrome.h"

namespace tessary::builder {
namespace {

// The failure text in seeApp spells this number out, so the two have to change together.
constexpr auto kSeeLimit = std::chrono::seconds(45);
constexpr size_t kOutputTail = 300;

}  // namespace

base::Result<base::json> seeApp(apphost::Desk& desk, const std::string& appID, std::string page,
                                int width, int height, bool dark) {
  std::string browser = TRY(chromeBinary());
  int port = desk.cfg().DeskPort;
  if (port <= 0) return base::fail("Tessary's apps are not served on a port (set one in Settings)");
  while (page.starts_with('/')) page.erase(0, 1);
  // The whole string is searched, query included, so "list?range=1..5" is refused too.
  if (page.find("://") != std::string::npos || page.find("..") != std::string::npos) {
    return base::fail(base::Error::badRequest(
        "page is a path inside the app, like \"settings.html?tab=2\""));
  }
  std::string url = base::format("http://%s.localhost:%d/app/%s/%s", appID, port, appID, page);
  // "settings.html?tab=2" already has a query, so the theme follows with "&"; an empty page gets
  // "?".
  url += page.find('?') == std::string::npos ? "?" : "&";
  url += base::format("desk_theme=%s&desk_look=1", dark ? "dark" : "light");

  // Holds both the picture and the browser's profile. The profile path is also what the clean-up
  // after a timeout searches for, so it must belong to this call alone.
  auto dir = TRY(ScratchDir::make("desk-see-"));
  std::string shot = dir.path() + "/shot.png";
  // Settled before use, so the result's text reports the size the browser was really given.
  width = windowSide(width, 1280);
  height = windowSide(height, 860);

  base::RunOptions o;
  o.spawn.argv = {browser,
                  "--headless=new",
                  "--disable-gpu",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--password-store=basic",
                  "--no-proxy-server",
                  "--hide-scrollbars",
                  "--user-data-dir=" + dir.path() + "/profile",
                  base::format("--window-size=%d,%d", width, height),
                  "--virtual-time-budget=4000",
                  "--screenshot=" + shot};
  if (dark) {
    o.spawn.argv.push_back("--force-dark-mode");
    o.spawn.argv.push_back("--blink-settings=preferredColorScheme=0");
  }
  for (auto& s : chromeQuietSwitches()) o.spawn.argv.push_back(std::move(s));
  o.spawn.argv.push_back(url);
  o.spawn.pipeStdin = false;
  // The browser's complaints join its normal output, which the error text below quotes.
  o.spawn.stderrTo = base::StderrTo::stdout_;
  o.spawn.env = dir.tempEnv();
  // A picture nobody waits for any more is not taken: with the program gone
  // the page never ends loading, and the browser would run on.
  o.spawn.endsWithParent = true;
  o.timeout = kSeeLimit;
  o.keepHead = 0;
  o.keepTail = 4096;
  o.drainAfterExit = std::chrono::milliseconds(500);
  auto run = base::runProcess(o);
  // Its sandboxed helpers leave its group, and outlive a kill at the limit.
  if (run && run->timedOut) base::killProcessesWithArg("--user-data-dir=" + dir.path() + "/profile", std::chrono::seconds(5));
  if (!run) return base::fail(base::format("the browser took no picture (%s): ", run.error().message()));

  // The picture decides, not the way the browser ended: if the file is there and not empty it is
  // returned, even after a timeout or a non-zero exit status. Those only supply the reason when
  // there is no picture.
  auto png = base::readFile(shot);
  if (!png || png->empty()) {
    std::string why;
    if (run->timedOut) why = "killed after 45 seconds";
    else if (run->exitCode != 0) why = base::format("exit status %d", run->exitCode);
    else if (!png) why = png.error().message();
    else why = "the picture is empty";
    std::string out(base::trimSpace(run->output));
    // Keeps the end of the output: of 1000 bytes, the last 300.
    if (out.size() > kOutputTail) out = out.substr(out.size() - kOutputTail);
    return base::fail(base::format("the browser took no picture (%s): %s", why, out));
  }
  base::json result = {
      {"ok", true},
      {"text", base::format("%s at %d×%d, %s mode. Its console errors, if any, are in read_log.",
                            url, width, height, dark ? "dark" : "light")},
      {"image_b64", base::base64Encode(*png)},
      {"image_mime", "image/png"}};
  return result;
}

base::Result<apphost::Still> appStill(apphost::Desk& desk, const apphost::StillRequest& still) {
  auto shot = TRY(seeApp(desk, still.id, still.path, still.width, still.height, still.dark));
  return apphost::Still{shot.value("image_mime", ""), shot.value("image_b64", "")};
}

base::json seeAppTool(apphost::Desk& desk, const apphost::App& target, const std::string& page,
                      int width, int height, bool dark) {
  auto shot = seeApp(desk, target.id, page, width, height, dark);
  return shot ? *shot : base::json{{"ok", false}, {"text", shot.error().message()}};
}

}  // namespace tessary::builder
