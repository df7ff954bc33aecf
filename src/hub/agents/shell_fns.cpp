/*
 * Binds operation names to handlers that unpack a page's JSON argument, call the agents' functions
 * and answer in JSON. The handlers hold no state: SignIn answers while the login still runs, and
 * the page then asks SignInState how it goes. The number in that status ties a later code or
 * cancel to the same sign-in.
 */
#include "hub/agents/shell_fns.h"

#include "hub/agents/agent_install.h"
#include "hub/agents/brain.h"
#include "hub/agents/signin.h"
#include "hub/agents/workspace_check.h"
#include "hub/core/runner.h"
#include "hub/core/shell_api.h"

namespace tessary::agents {

using base::json;
using base::ordered_json;

namespace {
// A sign-in's or an install's number as a page sends it; 0 (none) else.
int64_t taskNumber(const json& arg) { return arg.is_number_integer() ? arg.get<int64_t>() : 0; }
}  // namespace

void registerShellFns() {
  core::registerShellFn("Agents", [](const json&, const base::Request&, core::Runner& runner) {
    return ordered_json(Agents(runner.config()));
  });
  core::registerShellFn("SignIn", [](const json& arg, const base::Request&, core::Runner& runner) {
    // Text that names no known agent signs in the one chosen from the settings.
    auto st = SignInAgent(core::shellText(arg), runner.config());
    if (st) return signInToJSON(*st);
    // A failed start is answered as a finished status, so the page reads one shape either way.
    SignInStatus failed;
    failed.Done = true;
    failed.Error = st.error().message();
    return signInToJSON(failed);
  });
  core::registerShellFn("SignInState", [](const json&, const base::Request&, core::Runner&) {
    return signInToJSON(SignInState());
  });
  // The code, and the number of the sign-in the page showed (if it sent one).
  core::registerShellFn("SignInCode", [](const json& arg, const base::Request& r, core::Runner&) {
    auto sent = SignInCode(core::shellText(arg), taskNumber(core::shellArgAt(r, 1)));
    // Empty means the code reached the login's input, not that it was accepted.
    return ordered_json(sent ? std::string() : sent.error().message());
  });
  core::registerShellFn("CancelSignIn", [](const json& arg, const base::Request&, core::Runner&) {
    // A number sent as text, such as "17", counts as 0 and so cancels whichever sign-in is
    // current.
    CancelSignIn(taskNumber(arg));
    return ordered_json(nullptr);
  });
  core::registerShellFn("Install", [](const json& arg, const base::Request&, core::Runner& runner) {
    std::string id = core::shellText(arg);
    auto st = StartInstall(id, runner.config());
    if (st) return installToJSON(*st);
    InstallStatus failed;
    failed.Agent = id;
    failed.Done = true;
    failed.Error = st.error().message();
    return installToJSON(failed);
  });
  core::registerShellFn("InstallState", [](const json&, const base::Request&, core::Runner&) {
    return installToJSON(InstallState());
  });
  core::registerShellFn("CancelInstall", [](const json& arg, const base::Request&, core::Runner&) {
    CancelInstall(taskNumber(arg));
    return ordered_json(nullptr);
  });
  core::registerShellFn("CheckWorkspace", [](const json& arg, const base::Request&, core::Runner&) {
    core::Workspace ws;
    // An argument that is no object, or fails to parse, is checked as a default workspace.
    if (arg.is_object() && !core::workspaceFromJSON(arg, ws)) ws = core::Workspace{};
    return workspaceCheckToJSON(CheckWorkspace(ws));
  });
}

}  // namespace tessary::agents
