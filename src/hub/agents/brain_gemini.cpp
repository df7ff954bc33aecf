/*
 * Feeds a Gemini CLI run and reads it back. For a build, Prepare writes the settings file and
 * returns extra arguments and a clean-up, Args appends those extras to the command line, and Parse
 * turns output lines into events until a closing record makes it return true. The session id and
 * the changed plugins live in the Build, not in the brain. One-shot prompts need neither Prepare
 * nor a Build: OneShotArgs asks for a single JSON answer and OneShotParse picks the text out of
 * it.
 */
#include "hub/agents/brain_gemini.h"

#include <unistd.h>

#include "base/sys/files.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/agents/record_fields.h"

namespace tessary::agents {
namespace {


// Args runs builds in "yolo" mode, which approves tool calls without asking, so a built-in tool is
// kept from the agent by its name standing in this list.
constexpr const char* kExcluded[] = {
    "run_shell_command", "write_file",  "replace",     "edit",
    "read_file",         "read_many_files", "list_directory", "glob",
    "search_file_content", "grep",      "web_fetch",   "google_web_search",
    "save_memory",       "write_todos", "codebase_investigator"};
// Adding or dropping a name stops compilation until this count is changed with it.
static_assert(std::size(kExcluded) == 15);

class GeminiBrain final : public FixedBrain {
 public:
  GeminiBrain()
      : FixedBrain({"gemini", "Gemini (Gemini CLI)", false, true,
                    "Untested by us: this CLI now refuses personal Google logins and points them "
                    "at Antigravity. Written from its documented interface; tell us if it works "
                    "for you.",
                    "", &core::Config::Gemini, "gemini"}) {}

  // On failure only the error is set, with no extra arguments and no clean-up.
  Prepared Prepare(const BuilderInfo& b, Build& build) const override {
    Prepared p;
    std::string dir = b.cfg.BuildCwd + "/.gemini";
    if (auto made = base::makeDirs(dir, 0755); !made) {
      p.error = made.error();
      return p;
    }
    std::string path = dir + "/settings.json";
    // Mode 0600 because the text carries the MCP server's environment.
    if (auto written = base::writeFileAtomic(path, geminiSettings(mcpCommand(b, build)), 0600);
        !written) {
      p.error = written.error();
      return p;
    }
    // The name must equal the server's key in geminiSettings.
    p.extra = {"--allowed-mcp-server-names", "corvane"};
    // The folder stays: it is the person's too.
    p.cleanup = [path] { ::unlink(path.c_str()); };
    return p;
  }

  // A session id given is not passed on: every build starts afresh.
  std::vector<std::string> Args(const BuilderInfo& b, Build&, const BuildRequest& req,
                                const std::vector<std::string>& extra) const override {
    std::vector<std::string> a = {"-p",       buildSystemText(req) + "\n\n" + req.Prompt,
                                  "-o",       "stream-json",
                                  "--approval-mode", "yolo",
                                  "--skip-trust"};
    addModelArgs(*this, b, req, "-m", a);
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  bool Parse(std::string_view line, Build& build) const override {
    auto parsed = fields::record(line);
    if (!parsed) return false;
    const json& rec = *parsed;
    std::string kind = text(rec, {"type", "event"});
    if (kind == "init" || kind == "system" || kind == "session") {
      std::string id = text(rec, {"session_id", "sessionId", "conversation_id"});
      if (!id.empty()) {
        // Stored before the event goes out, and read again through SessionID() for the "done"
        // event.
        build.setSessionID(id);
        build.emit(json{{"type", "session"}, {"session_id", id}});
      }
      return false;
    }
    if (kind == "text" || kind == "content" || kind == "message" || kind == "assistant") {
      std::string t = text(rec, {"text", "content", "delta"});
      if (!t.empty()) build.emit(json{{"type", "assistant"}, {"text", t}});
      return false;
    }
    if (kind == "error") {
      std::string m = text(rec, {"message", "error"});
      if (!m.empty()) build.emit(json{{"type", "error"}, {"message", cutBytes(m, kErrorText)}});
      return false;
    }
    if (kind == "done" || kind == "result" || kind == "turn.completed") {
      std::string t = text(rec, {"response", "text"});
      if (!t.empty()) build.emit(json{{"type", "assistant"}, {"text", t}});
      // A failed turn ends with a result record too; it must not read as done.
      std::string status = base::toLowerASCII(text(rec, {"status"}));
      // "error" may be an object with a message or a plain string. The object alone marks a
      // failure, even without a message.
      const json* err = fields::object(rec, "error");
      std::string m = err ? text(*err, {"message"}) : text(rec, {"error"});
      // A missing status counts as success when there is no error.
      // {"type":"result","status":"error"} has no message, so it emits "the turn failed", then
      // "done", and returns true.
      if (err || !m.empty() || (!status.empty() && status != "success")) {
        if (m.empty()) m = "the turn failed";
        build.emit(json{{"type", "error"}, {"message", cutBytes(m, kErrorText)}});
      }
      build.emit(json{{"type", "done"},
                      {"changed_plugins", build.changed()},
                      {"session_id", build.SessionID()}});
      return true;
    }
    return false;
  }

  std::vector<std::string> OneShotArgs(const std::string& prompt, const std::string& system,
                                       const std::string& model) const override {
    // "plan" is the CLI's read-only mode, so a one-shot answer changes no files.
    std::vector<std::string> a = {"-p", asArgument(withSystem(system, prompt)), "-o", "json",
                                  "--approval-mode", "plan", "--skip-trust"};
    // Without a model the flag is left out and the CLI uses its own default.
    if (!model.empty()) a.insert(a.end(), {"-m", model});
    return a;
  }

  std::pair<std::string, bool> OneShotParse(std::string_view out) const override {
    if (auto parsed = fields::record(out)) {
      std::string t = text(*parsed, {"response", "text", "result"});
      if (!t.empty()) return {std::move(t), true};
    }
    auto t = base::trimSpace(out);
    // A leading brace means JSON that gave no answer, which must not be shown as one:
    // {"response":""} fails, while the bare output "Hello" is returned as text.
    if (!t.empty() && t.front() != '{') return {std::string(t), true};
    return {"", false};
  }
};

}  // namespace

const Brain& geminiBrain() {
  static const auto* brain = new GeminiBrain;  // never destroyed, as the registry's
  return *brain;
}

std::span<const char* const> geminiExcludedTools() { return kExcluded; }

std::string geminiSettings(const MCPCommand& c) {
  // Starting from object() makes an empty environment print as {} and not as null.
  base::ordered_json env = base::ordered_json::object();
  for (const auto& [k, v] : c.env) env[k] = v;
  base::ordered_json excluded = base::ordered_json::array();
  for (const char* t : kExcluded) excluded.push_back(t);
  // "trust" lets the CLI call this server's tools without a confirmation.
  base::ordered_json server{{"command", c.command}, {"args", c.args}, {"env", env}, {"trust", true}};
  base::ordered_json settings{{"mcpServers", {{"corvane", server}}},
                              {"excludeTools", excluded},
                              {"tools", {{"exclude", excluded}}}};
  return base::toJSON(settings);
}

}  // namespace tessary::agents
