// App screenshots: the browser search, seeApp's refusals and command line,
// and the desk's app_still and the see_app tool with a real headless
// Chromium on fixture apps of the real desk server.
#include "hub/builder/see_app.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/text/encoding.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "browser_fixture.h"
#include "hub/builder/chrome.h"
#include "skip_outside_ci.h"

namespace tessary::builder {
namespace {

using base::json;
using testing::BrowserDesk;
using tessary::testing::readAll;
using tessary::testing::TempDir;
using tessary::testing::writeAll;

// Sets an environment variable for one scope.
class EnvFor {
 public:
  // Reads the old value before setting the new one, and keeps the name because the destructor
  // needs it to put things back.
  EnvFor(std::string name, const std::string& value) : name_(std::move(name)) {
    auto old = base::getEnv(name_);
    if (old) old_ = *old;
    had_ = old.has_value();
    base::setEnv(name_, value);
  }
  // Two of these in one scope unwind in reverse order, so nested changes of the same variable
  // still end at its first value.
  ~EnvFor() {
    if (had_) base::setEnv(name_, old_);
    else base::unsetEnv(name_);
  }

 private:
  std::string name_, old_;
  // Tells a variable that was unset from one set to an empty string; old_ is empty in both cases.
  bool had_ = false;
};

// Makes missing parent folders first, then sets mode 0755, because a file without the execute bit
// cannot be started by name from the search path.
void writeScript(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  writeAll(path, text);
  ::chmod(path.c_str(), 0755);
}

TEST(ChromeBinary, TheFirstNameOnTheSearchPathOrNone) {
  TempDir dir;
  EnvFor path("PATH", dir.file("a") + ":" + dir.file("b"));
  // Neither folder exists yet, so the search also meets PATH entries that are not there.
  EXPECT_EQ(chromeBinary().error().message(), kNoBrowser);
  writeScript(dir.file("b/chrome"), "#!/bin/sh\n");
  EXPECT_EQ(chromeBinary().value(), dir.file("b/chrome"));
  writeScript(dir.file("b/chromium"), "#!/bin/sh\n");
  // Both names now sit in one folder, so this shows the order of the names themselves: chromium
  // before chrome.
  EXPECT_EQ(chromeBinary().value(), dir.file("b/chromium"));
  // An earlier name wins over an earlier folder.
  writeScript(dir.file("a/microsoft-edge"), "#!/bin/sh\n");
  EXPECT_EQ(chromeBinary().value(), dir.file("b/chromium"));
  writeScript(dir.file("b/google-chrome"), "#!/bin/sh\n");
  EXPECT_EQ(chromeBinary().value(), dir.file("b/google-chrome"));
  // The Windows program folders come first, a folder in their place does not count.
  std::filesystem::create_directories(dir.file("pf\\Google\\Chrome\\Application\\chrome.exe"));
  // Outside Windows a backslash is an ordinary character in a file name, so this makes one file
  // whose name begins with "pf\" and no folder pf. It is found because the search joins the value
  // of ProgramFiles and the rest with backslashes too.
  writeScript(dir.file("pf\\Microsoft\\Edge\\Application\\msedge.exe"), "");
  EnvFor pf("ProgramFiles", dir.file("pf"));
  EXPECT_EQ(chromeBinary().value(), dir.file("pf\\Microsoft\\Edge\\Application\\msedge.exe"));
}

// Adds one app, notes, to the desk of the base fixture, and skips the tests where no browser is
// found.
class SeeApp : public BrowserDesk {
 protected:
  void SetUp() override {
    BrowserDesk::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the code below would go on with a half-made desk.
    if (HasFatalFailure()) return;
    if (!testing::haveBrowser()) TESSARY_SKIP_OUTSIDE_CI("no Chromium here");
    // The script writes the desk_theme parameter into the page, so the kept picture shows which
    // theme the address asked for.
    addApp(mineDir(), "notes", R"({"name": "Notes"})",
           {{"index.html",
             "<!doctype html><html><body style=\"background:#3a7\"><h1>Notes</h1>"
             "<p id=\"t\"></p><script>document.getElementById('t').textContent = "
             "new URLSearchParams(location.search).get('desk_theme');</script></body></html>"},
            {"settings.html", "<!doctype html><p>Settings</p>"}});
  }
  // Uses EXPECT because ASSERT returns without a value and does not compile in a function that
  // returns one. A body that is not JSON gives a null value.
  json still(const json& body) {
    auto w = send("POST", "/api/apps/app_still", at("127.0.0.1"), base::toJSON(body));
    EXPECT_EQ(w.status, 200) << w.body;
    return base::parseJSON(w.body).value_or(json());
  }
};

TEST_F(SeeApp, AppStillAnswersAPictureOfTheApp) {
  json j = still({{"id", "notes"}});
  ASSERT_EQ(j.value("ok", false), true) << base::toJSON(j);
  EXPECT_EQ(j["live"], true);
  std::string image = j["image"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(image.starts_with(prefix));
  auto png = base::base64Decode(image.substr(prefix.size()));
  ASSERT_TRUE(png.has_value());
  // The eight signature bytes of a PNG. None of them is zero, so the comparison with a C string
  // covers them all.
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  testing::keepArtifact("app-still-notes.png", *png);
  // The picture is taken in a temporary folder with this prefix, which must be gone once the
  // answer is there.
  EXPECT_TRUE(leftovers("desk-see-").empty());
}

TEST_F(SeeApp, TheToolGivesThePictureAndWhereItLooked) {
  apphost::App app;
  app.id = "notes";
  // The height of 2401 is not accepted and becomes 860 in the text below, while the width of 400
  // stays. The page already has a query, so the desk's own parameters follow with "&".
  json r = seeAppTool(*desk, app, "/settings.html?tab=2", 400, 2401, true);
  ASSERT_EQ(r.value("ok", false), true) << r.value("text", "");
  EXPECT_EQ(r["text"], base::format("http://notes.localhost:%d/app/notes/settings.html?tab=2&"
                                    "desk_theme=dark&desk_look=1 at 400×860, dark mode. Its "
                                    "console errors, if any, are in read_log.",
                                    cfg.DeskPort));
  EXPECT_EQ(r["image_mime"], "image/png");
  auto png = base::base64Decode(r.value("image_b64", ""));
  ASSERT_TRUE(png.has_value());
  testing::keepArtifact("see-app-settings-dark.png", *png);
  EXPECT_TRUE(leftovers("desk-see-").empty());
}

TEST_F(SeeApp, TheBrowserGetsItsArgumentsInOrder) {
  std::string bin = scratch.path() + "/bin";
  std::string log = scratch.path() + "/args.log";
  // Writes its arguments to the log, one on a line, and then becomes the real browser through
  // exec, so the picture and the exit status are still the browser's own.
  writeScript(bin + "/chromium",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log + "'\nexec /usr/bin/chromium \"$@\"\n");
  EnvFor path("PATH", bin + ":" + base::envOr("PATH"));
  // A width of 319 is not accepted and becomes 1280 in --window-size, while the height of 500
  // stays. The page is a bare query, so the address is the app's root.
  auto r = seeApp(*desk, "notes", "?tab=2", 319, 500, true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto args = base::split(base::trimSpace(readAll(log)), "\n");
  // Stops here on a short list, since args[7] is read next.
  ASSERT_GE(args.size(), 15u);
  // The folder has a new name on each run, so it is cut out of the argument:
  // "--user-data-dir=F/profile" gives F, which the expected list then uses for the profile and the
  // picture.
  std::string folder = args[7].substr(std::string("--user-data-dir=").size());
  folder = folder.substr(0, folder.size() - std::string("/profile").size());
  EXPECT_TRUE(std::filesystem::path(folder).filename().string().starts_with("desk-see-")) << folder;
  std::vector<std::string> want = {
      "--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
      "--password-store=basic", "--no-proxy-server", "--hide-scrollbars",
      "--user-data-dir=" + folder + "/profile", "--window-size=1280,500",
      "--virtual-time-budget=4000", "--screenshot=" + folder + "/shot.png", "--force-dark-mode",
      "--blink-settings=preferredColorScheme=0"};
  // The quiet switches stand between the fixed ones and the address, which comes last.
  for (auto& s : chromeQuietSwitches()) want.push_back(s);
  want.push_back(base::format(
      "http://notes.localhost:%d/app/notes/?tab=2&desk_theme=dark&desk_look=1", cfg.DeskPort));
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end()), want);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(SeeApp, Refusals) {
  std::string bin = scratch.path() + "/bin";
  // $2 is the second argument, --disable-gpu, so the expected error shows it in place of a profile
  // name. One line goes to each output stream, and both must come back in the error.
  writeScript(bin + "/broken/chromium",
              "#!/bin/sh\necho 'starting up'\necho \"the profile $2 is locked\" >&2\nexit 3\n");
  std::filesystem::create_directories(bin + "/none");
  struct Case {
    const char* name;
    std::string page;
    std::string path;  // the search path; empty: as it is
    bool noPort;
    std::string error;
  };
  const Case cases[] = {
      {"a page that leaves the app", "../x", "", false,
       "page is a path inside the app, like \"settings.html?tab=2\""},
      {"a full address", "http://example.com/", "", false,
       "page is a path inside the app, like \"settings.html?tab=2\""},
      {"no browser", "", bin + "/none", false, kNoBrowser},
      {"no desk port", "", "", true, "Tessary's apps are not served on a port (set one in Settings)"},
      {"a browser that exits at once", "", bin + "/broken", false,
       "the browser took no picture (exit status 3): starting up\nthe profile --disable-gpu is "
       "locked"},
  };
  // Differs from the fixture's desk in its port alone, so the refusal can only come from that.
  core::Config noPort = cfg;
  noPort.DeskPort = 0;
  auto unserved = apphost::Desk::NewDesk(noPort);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes PATH only for the cases that name one and restores it at the end of each round. It
    // is built in place: assigning from a temporary would restore the old PATH as soon as the
    // temporary died.
    std::optional<EnvFor> path;
    if (!c.path.empty()) path.emplace("PATH", c.path);
    auto r = seeApp(c.noPort ? *unserved : *desk, "notes", c.page, 0, 0, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    // Holds for the browser that started and failed as well as for the calls refused before that.
    EXPECT_TRUE(leftovers("desk-see-").empty());
  }
}

}  // namespace
}  // namespace tessary::builder
