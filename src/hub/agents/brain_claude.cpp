/*
 * Turns a build or a one-shot prompt into arguments for `claude`, and the JSON it prints into
 * events or an answer. For a build, Prepare writes the MCP configuration to a temporary file and
 * hands its path to Args through the extra arguments; parseClaudeLine then sorts each output line
 * by its type until a result, or a start without the build tools, makes it return true. The
 * session id, the tool names and the halted state are kept in the Build, so the parser itself
 * remembers nothing between lines. One-shot runs get an empty server list and take their answer
 * from the result record.
 */
#include "hub/agents/brain_claude.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/sys/env.h"
#include "base/sys/log.h"
#include "base/sys/sys.h"
#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/agents/record_fields.h"

namespace tessary::agents {
namespace {

using fields::copied;
using fields::member;
using fields::str;
using fields::trimmed;
using fields::object;
using fields::array;
using fields::isTrue;

// Bound on a tool result's text in a trace event.
constexpr size_t kTraceText = 4000;
constexpr std::string_view kNoServers = R"({"mcpServers":{}})";
// Used by one-shot runs when the caller names no model; builds ask modelFor instead.
constexpr const char* kOneShotModel = "claude-opus-5";
// The key in the configuration and the name looked for in the init record. Args spells it out
// again in "mcp__corvane", so the two must change together.
constexpr const char* kServerName = "corvane";

// A desk build of an app or a space may also search the web.
bool webSearchOffered(const BuildRequest& req) {
  // Both conditions count: "desk-app:notes" qualifies in a local request and not in any other.
  return req.Local &&
         (req.Project.starts_with("desk-app:") || req.Project.starts_with("desk-space:"));
}

// Gives each non-blank text block its own event. Tool calls are reported only in a traced build.
void parseAssistant(const json& rec, Build& build) {
  const json* msg = object(rec, "message");
  const json* content = msg ? array(*msg, "content") : nullptr;
  if (!content) return;
  for (const auto& el : *content) {
    if (!el.is_object()) continue;
    std::string type = str(el, "type");
    if (type == "text") {
      std::string t = trimmed(el, "text");
      if (!t.empty()) build.emit(json{{"type", "assistant"}, {"text", t}});
    } else if (type == "tool_use" && build.traced()) {
      std::string id = str(el, "id");
      std::string name = str(el, "name");
      // The later result carries only the call's id; parseUser gets the name back through
      // toolName.
      if (!id.empty()) build.noteTool(id, name);
      const json* input = object(el, "input");
      build.emit(json{{"type", "tool_call"},
                      {"name", name},
                      {"input", input ? *input : json(nullptr)},
                      {"trace", true}});
    }
  }
}

// Emits one trace event for each tool result in the record, even when its text is empty.
void parseUser(const json& rec, Build& build) {
  const json* msg = object(rec, "message");
  const json* content = msg ? array(*msg, "content") : nullptr;
  if (!content) return;
  for (const auto& el : *content) {
    if (!el.is_object() || str(el, "type") != "tool_result") continue;
    std::string text;
    const json* c = member(el, "content");
    // The content is either a list of parts or a plain string. Text parts are joined with nothing
    // between them, so "a" and "b" give "ab", and parts of other types are dropped.
    if (c && c->is_array()) {
      for (const auto& part : *c) {
        if (part.is_object() && str(part, "type") == "text") text += str(part, "text");
      }
    } else if (c && c->is_string()) {
      text = c->get<std::string>();
    }
    build.emit(json{{"type", "tool_result"},
                    {"name", build.toolName(str(el, "tool_use_id"))},
                    {"ok", !isTrue(el, "is_error")},
                    {"text", cutBytes(base::trimSpace(text), kTraceText)},
                    {"trace", true}});
  }
}

// Ends the turn: true on every path. Apart from the retry case, an error event, if there is one,
// goes out before "done".
bool parseResult(const json& rec, Build& build) {
  bool isError = isTrue(rec, "is_error");
  if (isError) {
    // A resumed session that fails before anything was said is most likely
    // gone: the run loop starts over without it, and this attempt says
    // nothing.
    if (build.armRetryIfUnanswered()) return true;
    // Takes the result text if there is one, then the subtype, and a fixed message when both are
    // empty.
    std::string message = text(rec, {"result", "subtype"});
    if (message.empty()) message = "build failed";
    build.emit(json{{"type", "error"}, {"message", cutBytes(message, kErrorText)}});
  } else {
    std::string subtype = str(rec, "subtype");
    // A record not marked as an error can still name an early stop: a subtype "x" is reported as
    // "stopped: x".
    if (!subtype.empty() && subtype != "success") {
      build.emit(json{{"type", "error"}, {"message", "stopped: " + subtype}});
    }
  }
  const json* usage = object(rec, "usage");
  // The session id is the one held by the Build; this record is not asked for it.
  json done{{"type", "done"},
            {"changed_plugins", build.changed()},
            {"session_id", build.SessionID()},
            {"turns", copied(&rec, "num_turns")},
            {"cost_usd", copied(&rec, "total_cost_usd")},
            {"usage",
             {{"input_tokens", copied(usage, "input_tokens")},
              {"output_tokens", copied(usage, "output_tokens")},
              {"cache_read_input_tokens", copied(usage, "cache_read_input_tokens")},
              {"cache_creation_input_tokens", copied(usage, "cache_creation_input_tokens")}}}};
  build.emit(std::move(done));
  return true;
}

// The name and status of the program's own MCP server when the init
// record lists it as not connected ("failed", "pending"): the agent would go
// on without a single build tool. None when it connected, and for runs that
// were not given it (workspace runs).
std::optional<std::pair<std::string, std::string>> toolsNotConnected(const json& rec) {
  const json* servers = array(rec, "mcp_servers");
  if (!servers) return std::nullopt;
  for (const auto& s : *servers) {
    // Other servers in the list are ignored, whatever their status; the first entry with our name
    // decides.
    if (str(s, "name") != kServerName) continue;
    std::string status = str(s, "status");
    if (status == "connected") return std::nullopt;
    // A missing status is reported as "unknown" and stops the build just as "failed" does.
    return std::pair{std::string(kServerName), status.empty() ? std::string("unknown") : status};
  }
  return std::nullopt;
}

// Text and success flag of a result record. An error keeps its text, so the caller can show it; an
// empty answer counts as a failure.
std::pair<std::string, bool> answerOf(const json& rec) {
  std::string result = trimmed(rec, "result");
  if (isTrue(rec, "is_error")) return {result, false};
  bool ok = !result.empty();
  return {std::move(result), ok};
}

}  // namespace

bool parseClaudeLine(std::string_view line, Build& build) {
  // After a halt the "done" event has already gone out, so whatever the agent still prints is
  // dropped here.
  if (build.halted()) return false;
  auto parsed = fields::record(line);
  if (!parsed) return false;
  const json& rec = *parsed;
  std::string type = str(rec, "type");
  if (type == "stream_event") {
    // A sub-agent's output is its own business.
    if (const json* parent = member(rec, "parent_tool_use_id"); parent && !parent->is_null()) {
      return false;
    }
    const json* ev = object(rec, "event");
    // Only visible text is passed on; other stream events, such as the pieces of a tool's input,
    // are skipped.
    if (!ev || str(*ev, "type") != "content_block_delta") return false;
    const json* delta = object(*ev, "delta");
    if (!delta || str(*delta, "type") != "text_delta") return false;
    std::string t = str(*delta, "text");
    // These are live fragments. The finished text comes again in an "assistant" record, which
    // parseAssistant emits whole.
    if (!t.empty()) build.emit(json{{"type", "delta"}, {"text", t}});
    return false;
  }
  if (type == "system") {
    if (str(rec, "subtype") != "init") return false;
    std::string id = str(rec, "session_id");
    if (!id.empty()) build.setSessionID(id);
    // Reports the id held by the Build, so a record without one does not blank out a session
    // already known.
    build.emit(json{{"type", "session"}, {"session_id", build.SessionID()}});
    if (auto down = toolsNotConnected(rec)) {
      std::string message = base::format(
          "Claude Code could not reach this program's build tools (MCP server %q: %s), so the "
          "build was stopped before it changed anything",
          down->first, down->second);
      base::Logf("%s: WARNING: the agent's MCP server %s is %s; build stopped", build.logName(),
                 down->first, down->second);
      build.emit(json{{"type", "error"}, {"message", message}});
      // The run ends here without a result record, so the closing "done" has to be sent from this
      // branch, with neither turns nor usage.
      build.emit(json{{"type", "done"},
                      {"changed_plugins", build.changed()},
                      {"session_id", build.SessionID()}});
      build.halt();
      return true;
    }
    return false;
  }
  if (type == "assistant") {
    parseAssistant(rec, build);
    return false;
  }
  if (type == "user") {
    // These records bring tool results, which go out only as trace events.
    if (build.traced()) parseUser(rec, build);
    return false;
  }
  if (type == "result") return parseResult(rec, build);
  return false;
}

std::string claudeMCPConfig(const MCPCommand& c) {
  // Starts as an object so that an empty environment is written as {} and not as null.
  json env = json::object();
  for (const auto& [k, v] : c.env) env[k] = v;
  json server{{"command", c.command}, {"args", c.args}, {"env", env}};
  // The inner braces hold one name and value pair, which the JSON library reads as an object with
  // a single key.
  return base::toJSON(json{{"mcpServers", {{kServerName, server}}}});
}

ClaudeBrain::ClaudeBrain()
    : FixedBrain({"claude", "Claude (Claude Code)", true, true, "", "claude-opus-5",
                  &core::Config::Claude, "claude"}) {}

Prepared prepareMCPConfigFile(const BuilderInfo& b, Build& build, std::string& path) {
  Prepared p;
  std::string config = claudeMCPConfig(mcpCommand(b, build));
  // mkstemps fills in the six X's in place, so from then on this string is the file's real name.
  // Its second argument, 5, is the length of ".json".
  std::string tmpl = base::tempDir() + "/corvane-mcp-XXXXXX.json";
  int fd = ::mkstemps(tmpl.data(), 5);  // mode 0600
  if (fd < 0) {
    p.error = base::Error::fromErrno("open", tmpl, errno);
    return p;
  }
  auto written = base::sys::writeAll(fd, config, tmpl);
  // A failed write may show up only at close, so that result is checked too. Its errno is saved at
  // once, because the unlink below can overwrite it.
  int closed = ::close(fd);
  int closeErr = errno;
  if (!written || closed != 0) {
    ::unlink(tmpl.c_str());
    // When both failed, the write's error is the one reported, as it came first.
    std::string why = !written ? written.error().message()
                               : base::Error::fromErrno("close", tmpl, closeErr).message();
    p.error = base::errorf("could not write the MCP config: %v", why);
    return p;
  }
  // Set only on success; on failure the caller's string stays as it was.
  path = tmpl;
  p.cleanup = [tmpl] { ::unlink(tmpl.c_str()); };
  return p;
}

Prepared ClaudeBrain::Prepare(const BuilderInfo& b, Build& build) const {
  std::string path;
  Prepared p = prepareMCPConfigFile(b, build, path);
  // The strict option keeps `claude` to the servers in this file and leaves out those the user has
  // configured.
  if (!p.error) p.extra = {"--mcp-config", path, "--strict-mcp-config"};
  return p;
}

std::vector<std::string> ClaudeBrain::Args(const BuilderInfo& b, Build& build,
                                           const BuildRequest& req,
                                           const std::vector<std::string>& extra) const {
  std::vector<std::string> a = {"-p", req.Prompt, "--model", modelFor(*this, b, req)};
  std::string system = buildSystemText(req);
  // When no prompt file can be had, the system text goes on the command line instead.
  if (auto file = promptFile(build.ID(), system)) {
    a.insert(a.end(), {"--system-prompt-file", *file});
  } else {
    a.insert(a.end(), {"--system-prompt", system});
  }
  a.insert(a.end(), extra.begin(), extra.end());
  bool web = webSearchOffered(req);
  // This list says which built-in tools exist at all, while --allowedTools says which may run
  // unasked. WebSearch needs to be in both, because "dontAsk" refuses what is not allowed
  // beforehand.
  a.insert(a.end(), {"--tools", web ? "ToolSearch,WebSearch" : "ToolSearch"});
  // Leaves the user's own settings out of the run.
  a.insert(a.end(), {"--setting-sources", "project,local"});
  a.insert(a.end(), {"--allowedTools", web ? "mcp__corvane,WebSearch" : "mcp__corvane"});
  a.insert(a.end(), {"--permission-mode", "dontAsk"});
  a.insert(a.end(), {"--max-turns", std::to_string(b.cfg.BuildMaxTurns)});
  // The stream format needs --verbose in print mode, and the partial messages are the source of
  // the "stream_event" records that parseClaudeLine reads.
  a.insert(a.end(), {"--output-format", "stream-json", "--verbose", "--include-partial-messages"});
  addSessionArgs(build, a);
  return a;
}

bool ClaudeBrain::Parse(std::string_view line, Build& build) const {
  return parseClaudeLine(line, build);
}

std::vector<std::string> ClaudeBrain::OneShotArgs(const std::string& prompt,
                                                  const std::string& system,
                                                  const std::string& model) const {
  // The prompt must stay second: OneShotStdinArgs removes it by position.
  std::vector<std::string> a = {"-p",
                                prompt,
                                "--model",
                                model.empty() ? kOneShotModel : model,
                                "--strict-mcp-config",
                                "--mcp-config",
                                std::string(kNoServers),
                                "--tools",
                                "",
                                "--max-turns",
                                "1",
                                "--output-format",
                                "json"};
  // A blank system text leaves the option out, so the agent's own default stands.
  if (!base::trimSpace(system).empty()) a.insert(a.end(), {"--system-prompt", system});
  return a;
}

std::pair<std::vector<std::string>, std::string> ClaudeBrain::OneShotStdinArgs(
    const std::string& prompt, const std::string& system, const std::string& model) const {
  // With no text after "-p", `claude` reads the prompt from standard input, where the limits on
  // command line length do not apply.
  auto a = OneShotArgs("", system, model);
  a.erase(a.begin() + 1);  // the empty prompt after "-p"
  return {std::move(a), prompt};
}

ImageRun ClaudeBrain::OneShotImageArgs(const std::string& prompt, const std::string& system,
                                       const std::string& model, const std::vector<std::string>&,
                                       std::span<const Image> images) const {
  // The pictures travel inside the message as base64, so the list of files is not used.
  ImageRun run;
  run.args = {"-p",
              "--input-format",
              "stream-json",
              "--output-format",
              "stream-json",
              "--verbose",
              "--model",
              model.empty() ? kOneShotModel : model,
              "--strict-mcp-config",
              "--mcp-config",
              std::string(kNoServers),
              "--tools",
              "",
              "--max-turns",
              "1"};
  if (!base::trimSpace(system).empty())
    run.args.insert(run.args.end(), {"--system-prompt", system});
  json blocks = json::array();
  for (const auto& img : images) {
    blocks.push_back(
        json{{"type", "image"},
             {"source", {{"type", "base64"}, {"media_type", img.Mime}, {"data", img.Data}}}});
  }
  // The text comes after the pictures: two images and a prompt give the blocks image, image, text.
  blocks.push_back(json{{"type", "text"}, {"text", prompt}});
  run.input =
      base::toJSON(json{{"type", "user"}, {"message", {{"role", "user"}, {"content", blocks}}}}) +
      "\n";
  run.parse = [](std::string_view out) -> std::pair<std::string, bool> {
    // The streamed output has other records before the answer; the first "result" is taken, and
    // output without one is a failure.
    for (const auto& line : base::split(out, "\n")) {
      auto rec = fields::record(line);
      if (!rec || str(*rec, "type") != "result") continue;
      return answerOf(*rec);
    }
    return {"", false};
  };
  return run;
}

std::pair<std::string, bool> ClaudeBrain::OneShotParse(std::string_view out) const {
  // In the "json" format the whole output is a single record, so it is not split into lines.
  auto rec = fields::record(out);
  if (!rec) return {"", false};
  return answerOf(*rec);
}

}  // namespace tessary::agents
