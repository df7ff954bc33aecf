/*
 * Drives Qwen Code with parts of the Claude Code back-end: prepareMCPConfigFile writes the server
 * configuration and parseClaudeLine reads a build's output. Prepare must run before Args, which
 * takes the configuration path in through `extra`. One-shot prompts use no server, and their whole
 * output is read as one JSON array.
 */
#include "hub/agents/brain_qwen.h"

#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/agents/brain_claude.h"
#include "hub/agents/record_fields.h"

namespace tessary::agents {
namespace {

constexpr const char* kBrainQwenExcluded[] = {
    "read_file",      "write_file", "edit",       "notebook_edit",    "run_shell_command",
    "glob",           "grep",       "list_directory", "read_many_files", "web_fetch",
    "web_search",     "save_memory", "task",      "todo_write",       "skill",
    "exit_plan_mode", "get_goal",   "update_goal", "ask_user_question"};
static_assert(std::size(kBrainQwenExcluded) == 19);

// The names follow the flag as separate arguments, so a bare word after them would be taken for
// another tool. Both callers therefore add this last and put the prompt first.
void excludeTools(std::vector<std::string>& a) {
  a.emplace_back("--exclude-tools");
  a.insert(a.end(), std::begin(kBrainQwenExcluded), std::end(kBrainQwenExcluded));
}

}  // namespace

std::span<const char* const> qwenExcludedTools() { return kBrainQwenExcluded; }

QwenBrain::QwenBrain()
    : FixedBrain({"qwen", "Qwen (Qwen Code)", true, true, "", "", &core::Config::Qwen, "qwen"}) {}

Prepared QwenBrain::Prepare(const BuilderInfo& b, Build& build) const {
  std::string path;
  Prepared p = prepareMCPConfigFile(b, build, path);
  // Only `extra` is replaced, so the clean-up that prepareMCPConfigFile set stays in place. On an
  // error the path is not used.
  if (!p.error) p.extra = {"--mcp-config", path, "--allowed-mcp-server-names", "corvane"};
  return p;
}

std::vector<std::string> QwenBrain::Args(const BuilderInfo& b, Build& build,
                                         const BuildRequest& req,
                                         const std::vector<std::string>& extra) const {
  std::vector<std::string> a = {asArgument(req.Prompt), "--system-prompt", buildSystemText(req)};
  a.insert(a.end(), extra.begin(), extra.end());
  // "yolo" approves tool calls without asking, and the turn limit from the settings bounds how
  // long the agent may go on.
  a.insert(a.end(), {"--approval-mode", "yolo", "--max-session-turns",
                     std::to_string(b.cfg.BuildMaxTurns), "--output-format", "stream-json"});
  addModelArgs(*this, b, req, "-m", a);
  addSessionArgs(build, a);
  excludeTools(a);
  return a;
}

bool QwenBrain::Parse(std::string_view line, Build& build) const {
  return parseClaudeLine(line, build);
}

std::vector<std::string> QwenBrain::OneShotArgs(const std::string& prompt,
                                                const std::string& system,
                                                const std::string& model) const {
  std::vector<std::string> a = {asArgument(prompt), "--approval-mode", "plan", "--output-format", "json"};
  // A blank system text is left out, so the CLI keeps its own.
  if (!base::trimSpace(system).empty()) a.insert(a.end(), {"--system-prompt", system});
  if (!model.empty()) a.insert(a.end(), {"-m", model});
  excludeTools(a);
  return a;
}

std::pair<std::string, bool> QwenBrain::OneShotParse(std::string_view out) const {
  auto parsed = base::parseJSON(out);
  // Null elements are let through here and skipped below; any other non-object rejects the whole
  // array. An empty array passes and ends as a failure with no text.
  bool records = parsed && parsed->is_array() &&
                 std::all_of(parsed->begin(), parsed->end(), [](const json& el) {
                   return el.is_object() || el.is_null();
                 });
  if (!records) {
    auto t = base::trimSpace(out);
    // Plain text, not a JSON answer that failed to read.
    if (!t.empty() && t.front() != '[' && t.front() != '{') return {std::string(t), true};
    return {"", false};
  }
  for (const auto& el : *parsed) {
    if (!el.is_object()) continue;
    auto type = el.find("type");
    // The first "result" record decides: [{"type":"system"},null,{"type":"result","result":"Hi"}]
    // returns "Hi" and true.
    if (type == el.end() || *type != "result") continue;
    std::string result = fields::trimmed(el, "result");
    auto err = el.find("is_error");
    // Only a real boolean true counts as a failure. The words returned with false are the
    // result's, or the error object's message when the result is empty.
    if (err != el.end() && err->is_boolean() && err->get<bool>()) {
      if (result.empty()) {
        auto e = el.find("error");
        if (e != el.end() && e->is_object()) result = fields::trimmed(*e, "message");
      }
      return {result, false};
    }
    // A result without text is a failure even when no error is flagged.
    bool ok = !result.empty();
    return {result, ok};
  }
  return {"", false};
}

}  // namespace tessary::agents
