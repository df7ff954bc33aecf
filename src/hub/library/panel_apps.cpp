/*
 * Puts the two side panel tabs into the folder of apps and takes them out again, with kApps as the
 * one list behind both. An app is a folder with a frame page and a plugin.json. Ownership is read
 * from the frame page itself: panelFramePage writes the page's path in single quotes, tabsOwn
 * looks for the start of it, and both writing and removal ask tabsOwn first.
 */
#include "hub/library/panel_apps.h"

#include <filesystem>
#include <system_error>

#include "base/sys/files.h"
#include "base/sys/folder_swap.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "hub/core/dirs.h"

namespace tessary::library {
namespace {

struct PanelApp {
  const char* id;
  const char* name;
  const char* icon;
  // A path on the library site. It has to begin with "/library/_", or tabsOwn would not know the
  // written frame page again.
  const char* page;
  int order;
  const char* description;
};

constexpr PanelApp kApps[] = {
    {"library", "Library", "📚", "/library/_panel", 1,
     "Your documents and internal sites, as a tree: click to read in the tab, right-click to "
     "change, or change the structure by talking."},
    {"build", "Build", "🛠", "/library/_build", 2,
     "Your agent works on the page in the browser tab — a page of one of your websites, or a "
     "Library page: say what should change, review, publish, undo."},
};

const PanelApp* appOf(const std::string& id) {
  for (const PanelApp& a : kApps) {
    if (id == a.id) return &a;
  }
  return nullptr;
}

std::string appsDirOr(const std::string& appsDir) {
  return appsDir.empty() ? core::DataDir() + "/apps" : appsDir;
}

// What the tabs know their own frame page by.
constexpr const char* kOurs = "'/library/_";

// Whether the app folder holds the tab's frame page.
bool tabsOwn(const std::string& dir) {
  // Reads at most 1 MiB. A page that is missing or cannot be read counts as not the tab's, so
  // RemoveLibraryApp leaves such a folder in place.
  auto page = base::readRegularFile(dir + "/index.html", 1 << 20);
  return page && page->find(kOurs) != std::string::npos;
}

}  // namespace

std::string panelPluginJSON(const std::string& id) {
  const PanelApp* a = appOf(id);
  if (!a) return "";
  base::json j = {{"description", a->description},
                  {"entry", "index.html"},
                  {"icon", a->icon},
                  {"name", a->name},
                  {"order", a->order},
                  {"permissions", {"panel"}},
                  {"sites", base::json::array()},
                  {"version", 3}};
  return base::toJSON(j) + "\n";
}

std::string panelFramePage(const std::string& id, int port) {
  const PanelApp* a = appOf(id);
  if (!a) return "";
  std::string origin = base::format("http://127.0.0.1:%d", port);
  std::string page = a->page;
  // The text is a format string, so the style's percent signs are doubled. The script decodes the
  // frame's own url value and encodes it again for the inner page, so "a/b" goes on as "a%2Fb".
  // Messages pass both ways, but those going up only when they come from the inner frame and from
  // the library's origin.
  return base::format(R"(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>%s</title>
<style>
html, body { margin: 0; height: 100%%; background: transparent; overflow: hidden; }
iframe { display: block; border: 0; width: 100%%; height: 100%%; }
</style>
</head>
<body>
<iframe id="panel" title="%s" allow="clipboard-write"></iframe>
<script>
(function () {
  var origin = "%s";
  var frame = document.getElementById("panel");
  var url = new URLSearchParams(location.search).get("url") || "";
  frame.src = origin + '%s' + "?url=" + encodeURIComponent(url);
  window.addEventListener("message", function (e) {
    if (e.source === window.parent) {
      frame.contentWindow.postMessage(e.data, origin);
    } else if (e.source === frame.contentWindow && e.origin === origin) {
      window.parent.postMessage(e.data, "*");
    }
  });
})();
</script>
</body>
</html>
)",
                      a->name, a->name, origin, page);
}

void EnsureLibraryApp(int port, const std::string& appsDir) {
  std::string root = appsDirOr(appsDir);
  // Each tab is judged by itself: one that is skipped does not keep the other from being written.
  // A folder holding neither file counts as free and is filled.
  for (const PanelApp& a : kApps) {
    std::string dir = root + "/" + a.id;
    // An app the person made under this name while the tabs were off is
    // theirs: it is never written over. The frame page goes first, so a
    // folder cut off between the two files is still known as the tab's.
    if (!tabsOwn(dir) && (base::somethingAt(dir + "/index.html") || base::somethingAt(dir + "/plugin.json"))) {
      base::Logf("Library: the %s tab is not put in the panel: an app of yours is named %s", a.id, a.id);
      continue;
    }
    (void)base::makeDirs(dir, 0755);
    (void)base::writeIfChanged(dir + "/index.html", panelFramePage(a.id, port));
    (void)base::writeIfChanged(dir + "/plugin.json", panelPluginJSON(a.id));
  }
}

void RemoveLibraryApp(const std::string& appsDir) {
  std::string root = appsDirOr(appsDir);
  for (const PanelApp& a : kApps) {
    std::string dir = root + "/" + a.id;
    // Removal takes the whole folder, with whatever else lies in it, so the ownership check has to
    // come first.
    if (!tabsOwn(dir)) continue;
    // With an error_code, remove_all reports a failure here instead of throwing, so it is logged
    // and the loop goes on to the other tab.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      base::Logf("Library: could not take the %s tab out of the panel: %s", a.id, ec.message());
    }
  }
}

}  // namespace tessary::library
