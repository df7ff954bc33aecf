// The side panel's two apps, "library" and "build": small frame pages in the
// desk's folder of built-in apps that show the library site's panel pages.
// Called by the runner's library step, one start at a time.
#pragma once

#include <string>

namespace tessary::library {

// Writes both apps for the site on `port`; files already holding the same
// bytes are left alone. Failures are ignored. `appsDir` empty: the data
// folder's "apps".
void EnsureLibraryApp(int port, const std::string& appsDir = "");
// Takes out the apps whose frame page is ours; an app of the person's own
// with the same id stays.
void RemoveLibraryApp(const std::string& appsDir = "");

// The two files of an app, as EnsureLibraryApp writes them.
std::string panelPluginJSON(const std::string& id);
std::string panelFramePage(const std::string& id, int port);

}  // namespace tessary::library
