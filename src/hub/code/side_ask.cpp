/*
 * Reads and starts one ask of a side build. readSideAsk checks the JSON body strictly.
 * startSideAsk then waits out the earlier ask of the same key, picks up the kept session, lays out
 * the attachments and starts the build. The closure it hands to keepSide finishes the build,
 * stores its session for the next ask and marks the ask as ended. The "build-session" file in the
 * build folder is what carries a conversation from one ask to the next.
 */
#include "hub/code/side_ask.h"

#include <sys/stat.h>

#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/format.h"
#include "base/text/text.h"
#include "hub/builder/build_state.h"
#include "hub/builder/router.h"

namespace tessary::code {
namespace {

using base::json;

}  // namespace

std::string componentBuildProject(const std::string& lib, const std::string& comp) {
  return "desk-component:" + lib + "/" + comp;
}

std::string moduleBuildProject(const std::string& ws, const std::string& module) {
  return "desk-module:" + ws + "/" + module;
}

// A finished build can still sit in the side slot, so a matching project alone is not enough: its
// Finished signal must not have fired yet.
bool sideBuildRuns(apphost::Desk& desk, const std::string& project) {
  auto runner = desk.builder();
  if (!runner) return false;
  auto side = runner->Side();
  return side && side->Project() == project && !side->Finished().fired();
}

base::Result<SideAskBody> readSideAsk(const base::Request& r, const std::vector<std::string>& keys) {
  json body;
  TRY(base::readJSON(r, kSideAskBodyLimit, body));
  if (!body.is_object()) return base::fail(base::Error::badRequest("the body is not a JSON object"));
  SideAskBody out;
  for (const auto& key : keys) {
    const json* v = builder::bodyKey(body, key);
    if (v && !v->is_null() && !v->is_string())
      return base::fail(base::Error::badRequest(base::format("%q must be a string", key)));
    // Each requested key gets an entry, with a missing or null value read as "", so callers can
    // look keys up without testing for them.
    out.text[key] = v && v->is_string() ? v->get<std::string>() : "";
  }
  if (const json* v = builder::bodyKey(body, "fresh"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::fail(base::Error::badRequest("\"fresh\" must be true or false"));
    out.fresh = v->get<bool>();
  }
  if (const json* v = builder::bodyKey(body, "attachments"); v && !v->is_null()) {
    if (!v->is_array()) return base::fail(base::Error::badRequest("\"attachments\" must be a list"));
    out.attachments = builder::attachmentsFromJSON(*v);
  }
  return out;
}

base::Response startSideAsk(apphost::Desk& desk, const std::shared_ptr<core::Builder>& builder,
                            SideAsk ask) {
  // Must come before the session file is read: the earlier ask writes that file at its end, and
  // reading sooner would resume an outdated session.
  builder::awaitEarlierAsk(ask.key);
  if (auto st = base::makeDirs(ask.buildDir, 0700); !st)
    return builder::errorAnswer(500, st.error().message());
  ::chmod(ask.buildDir.c_str(), 0700);
  const std::string sessionFile = ask.buildDir + "/build-session";
  std::string session;
  if (!ask.fresh) {
    if (auto text = base::readFile(sessionFile)) session = std::string(base::trimSpace(*text));
  }

  auto attached = builder::withAskAttachments(ask.buildDir, ask.attachments, ask.tools, ask.run);
  if (!attached) return builder::errorAnswer(500, "could not keep the attached files: " + attached.error().message());

  core::BuildRequest req;
  req.Project = ask.project;
  req.System = ask.system;
  req.Prompt = ask.prompt + attached->note;
  req.Model = ask.model;
  // A model of blanks only counts as not chosen, though Model still carries the text as given.
  req.ModelChosen = !base::trimSpace(ask.model).empty();
  req.SessionID = session;
  req.Tools = attached->tools;
  auto build = builder::startSideWhenFree(*builder, attached->run, std::move(req));
  if (!build) {
    // With no build there is no `after` to run the cleanup, so it happens here.
    attached->cleanup();
    return builder::errorAnswer(409, kSideBusy);
  }
  base::Logf("desk: %s (session %s)", ask.logName, build->ID().substr(0, 8));

  auto ending = builder::beginAsk(ask.key, build);
  auto cleanup = attached->cleanup;
  // Captures by value, since it runs after this function's locals are gone. endAsk comes last: an
  // ask waiting on this key must find the new session written and the old attachments cleaned up.
  auto after = [builder, build, sessionFile, cleanup, ending, key = ask.key] {
    // Finish waits for the build's thread, so the session is final.
    builder->Finish(build);
    if (std::string kept = build->KeptSession(); !kept.empty()) {
      // A failed write only starts the next ask afresh.
      (void)base::writeFileAtomic(sessionFile, kept, 0600);
    }
    cleanup();
    builder::endAsk(key, ending);
  };
  return builder::keepSide(desk, build, ask.watcher, ask.key, ask.buildDir + "/chat.json", ask.title, "",
                           after, core::KeepFrom::start);
}

}  // namespace tessary::code
