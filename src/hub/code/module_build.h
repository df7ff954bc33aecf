// AI builds of one module of a retired C++ workspace: the agent changes
// only files inside the module's folder, reads the rest of the workspace,
// and runs the workspace's own confirmed commands. The module is copied
// aside once per ask before its first change; Undo puts the newest copy
// back. Builds run in the runner's single side slot; an executor serves one
// ask, and its tools may be called from several threads at once.
#pragma once

#include <string>
#include <vector>

#include "base/net/http_request.h"
#include "base/net/http_response.h"
#include "base/sys/result.h"
#include "base/text/json.h"
#include "hub/apphost/desk.h"
#include "hub/code/comp_versions.h"
#include "hub/core/builds.h"

namespace tessary::code {

struct CppWorkspace;
struct CppModule;

// <data folder>/module-builds/<workspace id>/<module id>.
std::string moduleBuildDir(const std::string& ws, const std::string& module);
// The kept versions' names, oldest first.
std::vector<std::string> moduleVersions(const std::string& ws, const std::string& module);
// Puts the newest version back and uses it up; "nothing to undo". With
// `at`, the newest version the page showed, as undoFolder.
[[nodiscard]] base::Status undoModule(const CppWorkspace& w, const CppModule& m, std::string_view at = {},
                                      const UndoCheck& check = {});

// The ten definitions, in order.
base::json moduleBuildTools();
// The executor of one ask; `w` as read when the ask started.
core::LocalTools moduleBuildLocal(const CppWorkspace& w, const CppModule& m);

// POST /api/apps/module_build.
base::Response moduleBuildAPI(apphost::Desk& desk, const base::Request& r);

extern const char* const kModuleBrief;

}  // namespace tessary::code
