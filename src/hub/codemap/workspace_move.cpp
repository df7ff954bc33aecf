/*
 * Turns a stored C++ workspace into a space's code folder and map components. It builds a code
 * project from the record, saves it if the space has none, adds the modules to the map settings,
 * and only then erases the record. That order matters: a failure before the last save leaves the
 * workspace stored, so the move can be asked for again.
 */
#include "hub/codemap/workspace_move.h"

#include <mutex>

#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/code/code_project.h"
#include "hub/code/workspaces.h"
#include "hub/codemap/map_settings.h"
#include "hub/spaces/space_store.h"

namespace tessary::codemap {

base::Result<std::string> moveWorkspace(const std::string& ws, const std::string& space) {
  if (auto rec = spaces::readSpace(space); !rec) return std::unexpected(rec.error());
  std::lock_guard lock(code::workspacesLock());
  auto all = code::readCppWorkspaces();
  auto it = all.find(ws);
  if (it == all.end()) return base::fail("no such workspace");
  const code::CppWorkspace& w = it->second;

  code::CodeProject p;
  p.path = w.root;
  // A root inside WSL is split into the machine and the path within the distribution; another root
  // is kept as it stands.
  if (auto wsl = code::wslPath(w.root); wsl.ok) {
    p.machine = "wsl:" + wsl.distro;
    p.path = wsl.path;
  }
  std::string note;
  if (auto build = base::trimSpace(w.build); !build.empty()) p.commands.push_back({"Build", std::string(build)});
  if (auto test = base::trimSpace(w.test); !test.empty()) {
    if (test.find("{module}") == std::string_view::npos) p.commands.push_back({"Test", std::string(test)});
    else note = "Its test command named {module}; it was left out: ask the space's Build to set the Test command.";
  }

  code::CodeProject now;
  if (code::readCodeProj(space, now)) {
    // When machine and path agree, the space's project stays untouched, and the workspace's
    // commands are not added to it.
    if (now.machine != p.machine || now.path != p.path)
      return base::fail(base::format("this space works on %s already: pick another space, or a new one", now.path));
  } else {
    auto clean = code::cleanCodeProj(p);
    if (!clean) return std::unexpected(clean.error());
    if (auto st = code::saveCodeProj(space, *clean); !st) return std::unexpected(st.error());
  }

  auto added = changeRepoSettings(space, "", [&](CodeMapSettings s) -> base::Result<CodeMapSettings> {
    for (const auto& m : w.modules) {
      // Folders are compared in their cleaned form, and empty or already listed ones are skipped,
      // so a repeated move adds no component twice.
      std::string f = cleanFolder(m.path);
      if (!f.empty() && std::find(s.components.begin(), s.components.end(), f) == s.components.end())
        s.components.push_back(f);
    }
    return cleanCodeMapSettings(s);
  });
  if (!added) return std::unexpected(added.error());

  std::string root = p.path;
  // `w` refers into `all`, so the modules are counted before the erase ends that record.
  size_t modules = w.modules.size();
  all.erase(it);
  if (auto st = code::saveCppWorkspaces(all); !st) return std::unexpected(st.error());
  base::Logf("desk: components: C++ workspace %s moved to space %s (%s, %d modules as components)", ws, space,
             root, static_cast<int>(modules));
  return note;
}

}  // namespace tessary::codemap
