/*
 * Drives the `agy` command line and turns its output into build events. Prepare registers the
 * hub's MCP server with `agy` before the run and hands back the clean-up that undoes it. Args
 * makes the command line, and Parse reads the output line by line, gathering text per step until
 * the step is done and closing with one "done" event for the result. The one-shot pair works apart
 * from this and touches no Build. What changes during a run is kept in the Build, not in the
 * back-end.
 */
#include "hub/agents/brain_antigravity.h"

#include <unistd.h>

#include <cmath>

#include "base/sys/process.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/agents/mcp.h"
#include "hub/agents/record_fields.h"

namespace tessary::agents {
namespace {

using fields::copied;
using fields::member;
using fields::object;
using fields::str;
using fields::trimmed;

constexpr size_t kOutputTail = 200;

// Runs `agy` with the arguments in this program's folder and environment,
// with its two outputs together.
base::Result<base::RunResult> runAgy(const std::string& exe, std::vector<std::string> args) {
  base::RunOptions ro;
  ro.spawn.argv.push_back(exe);
  ro.spawn.argv.insert(ro.spawn.argv.end(), args.begin(), args.end());
  ro.spawn.pipeStdout = true;
  ro.spawn.stderrTo = base::StderrTo::stdout_;
  // Only the end of the output is kept, which is enough for the 200 bytes Prepare quotes. With
  // both outputs joined, a message on either one can be in it.
  ro.keepHead = 0;
  ro.keepTail = 4096;
  return base::runProcess(ro);
}

// The step's key: the integer part of its index, in decimal.
std::string stepKey(const json& step) {
  // 3 and 3.0 both give "3", so the pieces of a step meet under one key whichever form the index
  // takes. A missing or non-numeric index gives "0".
  const json* index = member(step, "step_index");
  if (!index || !index->is_number()) return "0";
  if (index->is_number_integer()) return index->dump();
  double n = std::trunc(index->get<double>());
  // Casting a double that long long cannot hold is undefined, so only sizes below 9e18, just under
  // 2^63 (about 9.22e18), are cast. Larger ones are printed without decimals.
  if (std::fabs(n) < 9e18) return std::to_string(static_cast<long long>(n));
  return base::format("%.0f", n);
}

class AntigravityBrain final : public FixedBrain {
 public:
  // The two flags are `verified` and `builds`, in the order of BrainFacts. With `builds` false,
  // PickBrain takes this back-end only when it is named in the setting or no building one is
  // found.
  AntigravityBrain()
      : FixedBrain({"antigravity", "Google Antigravity", true, false,
                    "Antigravity's command line does not reach MCP servers in print mode yet, so "
                    "it cannot build apps — it can only answer questions inside an app.",
                    "", &core::Config::Antigravity, "agy"}) {}

  // The token file must exist before the registration that names it. Both error returns leave
  // `cleanup` as the default that does nothing, so a failed registration has to delete the file
  // itself.
  Prepared Prepare(const BuilderInfo& b, Build& build) const override {
    Prepared p;
    MCPCommand c = mcpCommand(b, build);
    std::string exe = Binary(b.cfg);
    // The registration outlives a crash and its command line is there for
    // every local user to read: it names a file that holds the token.
    auto file = writeTokenFile(b.token);
    if (!file) {
      p.error = base::errorf("could not write the hub token file: %v", file.error().message());
      return p;
    }
    // Each variable becomes an "--env" argument below, so the token that mcpCommand put there is
    // swapped for the path of its file before the loop.
    c.env.erase("CORVANE_HUB_TOKEN");
    c.env[kHubTokenFileEnv] = *file;
    std::vector<std::string> args = {"mcp", "add"};
    for (const auto& [k, v] : c.env) args.insert(args.end(), {"--env", k + "=" + v});
    args.push_back("corvane");
    args.push_back(c.command);
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto ran = runAgy(exe, args);
    if (!ran || ran->exitCode != 0) {
      ::unlink(file->c_str());
      std::string out = ran ? ran->output : ran.error().message();
      p.error = base::errorf("could not register the phone with Antigravity: %s",
                             std::string(base::trimSpace(tailBytes(out, kOutputTail))));
      return p;
    }
    // Runs after Prepare has returned, so it holds copies of both paths. The registration goes
    // first, so that it does not name a file already deleted; a failed removal does not stop the
    // deletion.
    p.cleanup = [exe, path = *file] {
      (void)runAgy(exe, {"mcp", "remove", "corvane"});
      ::unlink(path.c_str());
    };
    return p;
  }

  std::vector<std::string> Args(const BuilderInfo& b, Build& build, const BuildRequest& req,
                                const std::vector<std::string>& extra) const override {
    std::vector<std::string> a = {"--print",  buildSystemText(req) + "\n\n" + req.Prompt,
                                  "--output-format", "stream-json",
                                  "--mode",   "accept-edits"};
    addModelArgs(*this, b, req, "--model", a);
    // The id that Parse stored during an earlier turn; passing it back continues that
    // conversation. Without one the option is left out.
    std::string session = build.SessionID();
    if (!session.empty()) a.insert(a.end(), {"--conversation", session});
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Only a "result" event returns true. A line that is no record, or an event not handled here, is
  // ignored and reading goes on.
  bool Parse(std::string_view line, Build& build) const override {
    auto parsed = fields::record(line);
    if (!parsed) return false;
    const json& rec = *parsed;
    std::string event = str(rec, "event");
    if (event == "init") {
      std::string id = trimmed(rec, "conversation_id");
      if (!id.empty()) {
        build.setSessionID(id);
        build.emit(json{{"type", "session"}, {"session_id", id}});
      }
      return false;
    }
    if (event == "step_update") {
      const json* step = object(rec, "step_update");
      if (!step || str(*step, "step_type") != "agent_response") return false;
      std::string key = stepKey(*step);
      std::string piece = str(*step, "text_delta");
      // Added before the state is looked at, because one update may carry both the last piece and
      // "DONE". "Hel", then "lo" with "DONE", ends as one assistant event, "Hello".
      if (!piece.empty()) build.deltas(key, piece);
      if (str(*step, "state") == "DONE") {
        std::string t(base::trimSpace(build.takeDeltas(key)));
        if (!t.empty()) build.emit(json{{"type", "assistant"}, {"text", t}});
      }
      return false;
    }
    if (event != "result") return false;
    static const json kNone = json::object();
    const json* found = object(rec, "result");
    // A result event without a result object still ends the turn: the empty object stands in, and
    // "done" is emitted.
    const json& r = found ? *found : kNone;
    std::string id = trimmed(r, "conversation_id");
    if (!id.empty()) build.setSessionID(id);
    std::string status = trimmed(r, "status");
    // A missing status counts as success. Otherwise the error event comes before "done", not in
    // its place: "FAILED" without any text gives "the turn ended as FAILED".
    if (!status.empty() && status != "SUCCESS") {
      std::string m = text(r, {"error", "response"});
      if (m.empty()) m = "the turn ended as " + status;
      build.emit(json{{"type", "error"}, {"message", cutBytes(m, kErrorText)}});
    }
    json usage = json::object();
    if (const json* u = object(r, "usage")) {
      usage = {{"input_tokens", copied(*u, "input_tokens")},
               {"output_tokens", copied(*u, "output_tokens")},
               {"cache_read_input_tokens", copied(*u, "cache_read_tokens")}};
    }
    // The session id is read back from the build, so the one from "init" serves when the result
    // carries none.
    build.emit(json{{"type", "done"},
                    {"changed_plugins", build.changed()},
                    {"session_id", build.SessionID()},
                    {"turns", copied(r, "num_turns")},
                    {"usage", usage}});
    return true;
  }

  std::vector<std::string> OneShotArgs(const std::string& prompt, const std::string& system,
                                       const std::string& model) const override {
    // With a blank system text the prompt itself comes first and may begin with "-", hence
    // asArgument.
    std::vector<std::string> a = {"--print", asArgument(withSystem(system, prompt)), "--output-format",
                                  "json",    "--mode",                   "plan",
                                  "--sandbox"};
    if (!model.empty()) a.insert(a.end(), {"--model", model});
    return a;
  }

  // The first line with a result object decides; blank lines and other records before it are
  // passed over. Success with an empty response is still no answer. A failed status returns its
  // message with false, so the caller has the reason, and output without a result gives an empty
  // text.
  std::pair<std::string, bool> OneShotParse(std::string_view out) const override {
    for (const auto& line : base::split(out, "\n")) {
      if (base::trimSpace(line).empty()) continue;
      auto rec = fields::record(line);
      if (!rec) continue;
      const json* r = object(*rec, "result");
      if (!r) continue;
      std::string status = trimmed(*r, "status");
      if (status.empty() || status == "SUCCESS") {
        std::string answer = trimmed(*r, "response");
        bool ok = !answer.empty();
        return {std::move(answer), ok};
      }
      return {text(*r, {"error", "response"}), false};
    }
    return {"", false};
  }
};

}  // namespace

const Brain& antigravityBrain() {
  static const auto* brain = new AntigravityBrain;  // never destroyed, as the registry's
  return *brain;
}

}  // namespace tessary::agents
