/*
 * Assembles a locked-down OpenCode run and reads its JSON lines. For a build, Args makes the
 * server entry and the prompt file, opencodeConfig lays them with the fixed settings over what
 * opencodeUserConfig keeps, and opencodeEnv packs the result into variables that are stored on the
 * Build. Parse then turns the records into events, ending with "done". One-shot runs share the
 * same configuration path through OneShotEnv, but without a server or prompt file. The name
 * "corvane" ties the pieces together: the agent chosen on the command line, the agent and server
 * keys, and the permission pattern must all agree.
 */
#include "hub/agents/brain_opencode.h"

#include <algorithm>

#include "base/sys/env.h"
#include "base/sys/files.h"
#include "base/sys/log.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/agents/record_fields.h"
#include "hub/core/dirs.h"

namespace tessary::agents {
namespace {

using fields::copied;
using fields::object;
using fields::str;
using fields::trimmed;

// Any other key in the person's files, such as "mcp" or "permission", is dropped and never reaches
// a run.
constexpr const char* kKept[] = {"provider", "model", "small_model", "enabled_providers",
                                 "disabled_providers"};
// Read in this order, so a later file wins over an earlier one.
constexpr const char* kUserFiles[] = {"config.json", "opencode.json", "opencode.jsonc"};

// OpenCode lets the last matching rule win, so the general denial has to come before the
// exception. MCP tools carry their server's name as a prefix, which is what "corvane_*" matches.
json lockDown() { return json{{"*", "deny"}, {"corvane_*", "allow"}}; }

// The configuration folder OpenCode runs with: its own, beside this
// program's settings.
std::string privateConfigHome() {
  // Without a home folder the temporary folder takes its place. The path is returned whether or
  // not the folder could be made.
  const std::string& home = core::HomeDir();
  std::string dir = (home.empty() ? base::tempDir() : home) + "/opencode-config";
  (void)base::makeDirs(dir, 0700);
  return dir;
}

const std::vector<std::string> kRunArgs = {"run",     "--format", "json",  "--pure",
                                           "--agent", "corvane",  "--title", "Tessary"};

class OpenCodeBrain final : public FixedBrain, public StdinPrompter, public OneShotEnver {
 public:
  OpenCodeBrain()
      : FixedBrain({"opencode", "GitHub Copilot or any key (OpenCode)", false, true,
                    "Sign in once in a terminal with \"opencode auth login\" (GitHub Copilot, or "
                    "a key for any AI service). Claude Pro or Max does not work in OpenCode; for "
                    "Claude, use Claude Code.",
                    "", &core::Config::OpenCode, "opencode"}) {}

  // A configured path comes first, then the copy in the person's ".opencode" folder if it is
  // there, and last the general lookup by name.
  std::string Binary(const core::Config& cfg) const override {
    if (!cfg.OpenCode.empty()) return core::expand(cfg.OpenCode);
    std::string home = base::userHomeDir();
    if (!home.empty()) {
      std::string own = home + "/.opencode/bin/opencode";
      if (found(own)) return own;  // a path: an existing file
    }
    return resolve("", "opencode");
  }

  // Nothing to do here: Args does the per-build set-up, and it travels in the environment.
  Prepared Prepare(const BuilderInfo&, Build&) const override { return {}; }

  // Besides returning the arguments this sets the agent's environment on the build, so it has to
  // run before the agent is started. The person's prompt is not among the arguments.
  std::vector<std::string> Args(const BuilderInfo& b, Build& build, const BuildRequest& req,
                                const std::vector<std::string>& extra) const override {
    MCPCommand c = mcpCommand(b, build);
    // The server is a copy of this program: it keeps the person's own
    // configuration home, which OpenCode itself does not get.
    if (std::string home = realConfigHome(); !home.empty()) c.env["XDG_CONFIG_HOME"] = home;
    // OpenCode takes the program and its arguments as one list: command "hub" with arguments {"a",
    // "b"} becomes ["hub", "a", "b"].
    std::vector<std::string> command = {c.command};
    command.insert(command.end(), c.args.begin(), c.args.end());
    json entry{{"type", "local"},
               {"command", command},
               {"environment", c.env},
               {"enabled", true}};
    // Stays empty when the file can't be written; opencodeConfig then leaves the agent's "prompt"
    // out.
    std::string prompt;
    if (auto file = promptFile(build.ID(), buildSystemText(req))) {
      prompt = *file;
    } else {
      base::Logf("opencode: could not write the brief (%v); the build runs with OpenCode's own",
                 file.error().message());
    }
    build.setAgentEnv(opencodeEnv(opencodeConfig(entry, prompt)));
    std::vector<std::string> a = kRunArgs;
    a.insert(a.end(), extra.begin(), extra.end());
    addModelArgs(*this, b, req, "-m", a);
    std::string session = build.SessionID();
    // A known session is continued; without an id OpenCode opens a new one, and Parse picks its id
    // up from the output.
    if (!session.empty()) a.insert(a.end(), {"--session", session});
    return a;
  }

  bool Parse(std::string_view line, Build& build) const override {
    auto parsed = fields::record(line);
    if (!parsed) return false;
    const json& rec = *parsed;
    std::string id = trimmed(rec, "sessionID");
    // The id is looked for in every record, but the event goes out only when it changes: three
    // records with the same new id give one "session" event.
    if (!id.empty() && id != build.SessionID()) {
      build.setSessionID(id);
      build.emit(json{{"type", "session"}, {"session_id", id}});
    }
    std::string type = str(rec, "type");
    // Both endings share this; the fields of `extra` are laid over the basic ones.
    auto done = [&build](json extra) {
      json d{{"type", "done"}, {"changed_plugins", build.changed()}, {"session_id", build.SessionID()}};
      d.update(extra);
      build.emit(std::move(d));
    };
    if (type == "text") {
      const json* part = object(rec, "part");
      std::string t = part ? trimmed(*part, "text") : "";
      if (!t.empty()) build.emit(json{{"type", "assistant"}, {"text", t}});
      return false;
    }
    if (type == "step_finish") {
      const json* part = object(rec, "part");
      // A step that ended in tool calls is followed by another step, so it doesn't end the turn.
      // Steps with the reasons "tool-calls", "tool-calls" and "stop" give a single "done", at the
      // third.
      if (!part || str(*part, "reason") == "tool-calls") return false;
      // The turn ends here either way; a cut or failed one must not read as done.
      std::string reason = str(*part, "reason");
      if (reason == "length") {
        build.emit(json{{"type", "error"},
                        {"message", "the answer stopped part way: it reached the model's length "
                                    "limit"}});
      } else if (reason == "error") {
        build.emit(json{{"type", "error"}, {"message", "the turn failed"}});
      }
      // These are the counts of the closing step alone. Without "tokens" the usage is an empty
      // object.
      json usage = json::object();
      if (const json* tokens = object(*part, "tokens")) {
        usage = {{"input_tokens", copied(*tokens, "input")},
                 {"output_tokens", copied(*tokens, "output")}};
        if (const json* cache = object(*tokens, "cache"))
          usage["cache_read_input_tokens"] = copied(*cache, "read");
      }
      done(json{{"usage", usage}});
      return true;
    }
    if (type == "error") {
      build.emit(json{{"type", "error"}, {"message", cutBytes(opencodeError(rec), kErrorText)}});
      done(json::object());
      return true;
    }
    return false;
  }

  std::vector<std::string> OneShotArgs(const std::string& prompt, const std::string& system,
                                       const std::string& model) const override {
    std::vector<std::string> a = kRunArgs;
    if (!model.empty()) a.insert(a.end(), {"-m", model});
    // "--" ends the options, so a prompt that begins with a dash is still read as text. This pair
    // must stay last, because OneShotStdinArgs cuts it off.
    a.insert(a.end(), {"--", withSystem(system, prompt)});
    return a;
  }

  std::pair<std::vector<std::string>, std::string> OneShotStdinArgs(
      const std::string& prompt, const std::string& system,
      const std::string& model) const override {
    auto a = OneShotArgs("", "", model);
    // Drops "--" and the empty prompt. With a model that is 8 + 2 + 2 = 12 arguments cut to 10.
    a.resize(a.size() - 2);
    return {std::move(a), withSystem(system, prompt)};
  }

  std::vector<std::string> OneShotEnv() const override {
    return opencodeEnv(opencodeConfig(std::nullopt, ""));
  }

  // Any text makes the answer a success, even beside an error record: "A", an error and "B" give
  // "A" and "B" joined by a blank line. Without text the last error's words are returned with
  // false, or an empty string if there was none.
  std::pair<std::string, bool> OneShotParse(std::string_view out) const override {
    std::vector<std::string> texts;
    std::string failure;
    for (const auto& line : base::split(out, "\n")) {
      if (base::trimSpace(line).empty()) continue;
      auto rec = fields::record(line);
      if (!rec) continue;
      std::string type = str(*rec, "type");
      if (type == "text") {
        const json* part = object(*rec, "part");
        std::string t = part ? trimmed(*part, "text") : "";
        if (!t.empty()) texts.push_back(std::move(t));
      } else if (type == "error") {
        failure = opencodeError(*rec);
      }
    }
    if (texts.empty()) return {std::move(failure), false};
    return {base::join(texts, "\n\n"), true};
  }
};

}  // namespace

const Brain& opencodeBrain() {
  static const auto* brain = new OpenCodeBrain;  // never destroyed, as the registry's
  return *brain;
}

json opencodeConfig(const std::optional<json>& mcp, const std::string& promptFile) {
  json c = opencodeUserConfig();
  // The fixed settings are written after the person's keys, so they would win if a kept key ever
  // had the same name.
  c["permission"] = lockDown();
  c["autoupdate"] = false;
  c["share"] = "disabled";
  json agent{{"mode", "primary"}, {"permission", lockDown()}};
  if (!promptFile.empty()) {
    std::string path = promptFile;
    // Forward slashes keep a Windows path free of backslashes inside the {file:...} reference,
    // which OpenCode replaces with the file's text: C:\t\p.md becomes {file:C:/t/p.md}.
    std::replace(path.begin(), path.end(), '\\', '/');
    agent["prompt"] = "{file:" + path + "}";
  }
  c["agent"] = json{{"corvane", agent}};
  if (mcp) c["mcp"] = json{{"corvane", *mcp}};
  return c;
}

// XDG_CONFIG_HOME points at the private folder here, which is why Args hands the real value back
// to the MCP server.
std::vector<std::string> opencodeEnv(const json& config) {
  return {"OPENCODE_CONFIG_CONTENT=" + base::toJSON(config),
          "OPENCODE_CONFIG=",
          "OPENCODE_CONFIG_DIR=",
          "XDG_CONFIG_HOME=" + privateConfigHome(),
          "OPENCODE_DISABLE_CLAUDE_CODE=1",
          "OPENCODE_DISABLE_PROJECT_CONFIG=1",
          "OPENCODE_DISABLE_EXTERNAL_SKILLS=1",
          "OPENCODE_DISABLE_AUTOUPDATE=1",
          "OPENCODE_DISABLE_LSP_DOWNLOAD=1"};
}

// Reads this program's own environment, which the entries made by opencodeEnv don't alter.
std::string realConfigHome() { return base::envOr("XDG_CONFIG_HOME"); }

json opencodeUserConfig() {
  std::string home = realConfigHome();
  if (home.empty()) {
    // Without a home folder, the working folder's.
    std::string user = base::userHomeDir();
    home = user.empty() ? ".config" : user + "/.config";
  }
  json kept = json::object();
  for (const char* name : kUserFiles) {
    auto bytes = base::readFile(home + "/opencode/" + name);
    // A file that can't be read is passed over silently; one that doesn't parse is logged, and the
    // other files still count.
    if (!bytes) continue;
    auto parsed = base::parseJSON(stripJSONC(*bytes));
    if (!parsed || !parsed->is_object()) {
      base::Logf("opencode: could not read %s; its providers are left out of builds", name);
      continue;
    }
    for (const char* key : kKept) {
      // Replaces the whole value without merging: if two files have "provider", only the later
      // file's providers remain.
      if (auto it = parsed->find(key); it != parsed->end()) kept[key] = *it;
    }
  }
  return kept;
}

// Lets stripJSONC see past comments when it decides whether a comma is a trailing one. An unclosed
// comment runs to the end of the text.
size_t nextSignificant(std::string_view s, size_t pos) {
  size_t n = s.size();
  while (pos < n) {
    char ch = s[pos];
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      ++pos;
    } else if (s.substr(pos, 2) == "//") {
      size_t nl = s.find('\n', pos + 2);
      pos = nl == std::string_view::npos ? n : nl;
    } else if (s.substr(pos, 2) == "/*") {
      size_t end = s.find("*/", pos + 2);
      pos = end == std::string_view::npos ? n : end + 2;
    } else {
      return pos;
    }
  }
  return n;
}

std::string stripJSONC(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    char ch = s[i];
    if (ch == '"') {
      // Strings are copied untouched, so "a//b" keeps its slashes. A backslash takes the next
      // character with it, so an escaped quote doesn't end the string.
      size_t j = i + 1;
      while (j < n && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      // An unclosed string, or a backslash as the last character, can carry j past the end.
      j = std::min(j + 1, n);
      out.append(s.substr(i, j - i));
      i = j;
    } else if (s.substr(i, 2) == "//") {
      size_t nl = s.find('\n', i + 2);
      if (nl == std::string_view::npos) break;
      // The line break survives the comment, so the text on either side stays apart.
      out += '\n';
      i = nl + 1;
    } else if (s.substr(i, 2) == "/*") {
      size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
    } else {
      // Only a comma looks ahead. A comma with nothing after it gets n as well and is kept,
      // leaving the JSON parser to refuse the text.
      size_t next = ch == ',' ? nextSignificant(s, i + 1) : n;
      if (next < n && (s[next] == '}' || s[next] == ']')) {
        ++i;  // a trailing comma
        continue;
      }
      out += ch;
      ++i;
    }
  }
  return out;
}

// Goes from the most specific words to the least and never returns an empty string. The record's
// own "message" is tried only when there is no "error" object: {"error":{"name":"X"}} gives "X".
std::string opencodeError(const json& rec) {
  if (const json* err = object(rec, "error")) {
    if (const json* data = object(*err, "data")) {
      std::string m = trimmed(*data, "message");
      if (!m.empty()) return m;
    }
    std::string m = text(*err, {"message", "name"});
    if (!m.empty()) return m;
  } else {
    std::string m = trimmed(rec, "message");
    if (!m.empty()) return m;
  }
  return "OpenCode stopped with an error";
}

}  // namespace tessary::agents
