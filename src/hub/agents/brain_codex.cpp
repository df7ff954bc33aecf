/*
 * Runs `codex exec` for builds and one-shot prompts and reads the JSON lines it prints. All
 * settings travel on the command line as -c overrides: Prepare puts the token in a file and
 * collects the overrides, Args sets them between the subcommand and the prompt, and Parse turns
 * records into events until the turn completes or fails. The one-shot variants all start from
 * OneShotArgs and rely on the prompt being its last element. Error texts pass through
 * codexMessage, which unwraps them and rewords one known refusal.
 */
#include "hub/agents/brain_codex.h"

#include <re2/re2.h>
#include <unistd.h>

#include "base/text/format.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "hub/agents/mcp.h"
#include "hub/agents/record_fields.h"

namespace tessary::agents {
namespace {

using fields::copied;
using fields::str;
using fields::trimmed;
using fields::object;


// Codex's own tools that would reach past the build's: shell, browsers,
// the computer, connectors and its picture viewer.
constexpr const char* kDisabled[] = {"shell_tool",   "unified_exec",         "shell_snapshot",
                                     "browser_use",  "browser_use_external", "in_app_browser",
                                     "computer_use", "apps",                 "view_image"};

// The value must already be written as TOML, so plain strings go through tomlString first:
// web_search with disabled becomes web_search="disabled".
std::string configOverride(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + std::string(value);
}

// TOML's basic strings share JSON's double quotes and usual escapes, so the JSON writer serves for
// both.
std::string tomlString(std::string_view s) { return base::jsonString(s); }

// The names under which an agent's message is accepted; Parse and OneShotParse both rely on this
// test.
bool isMessageItem(const json& item) {
  std::string type = str(item, "type");
  return type == "agent_message" || type == "assistant_message" || type == "message";
}

}  // namespace

// Writes an inline table with the listed keys in the order given, skipping those not in the map:
// A=1 and B=2 with the keys B, C give {B="2"}. Keys are written without quotes, so they must be
// letters, digits, underscores or dashes.
std::string tomlTable(const std::map<std::string, std::string>& env,
                      std::initializer_list<const char*> keys) {
  std::string out = "{";
  bool first = true;
  for (const char* k : keys) {
    auto it = env.find(k);
    if (it == env.end()) continue;
    if (!first) out += ",";
    first = false;
    out += k;
    out += "=";
    out += tomlString(it->second);
  }
  return out + "}";
}

// Replaces one known refusal with advice the user can act on; any other text comes back unchanged.
std::string codexPlainError(std::string_view text) {
  // Compiled once, on first use. The group captures the model's name between the single quotes.
  static const RE2 kRefused(
      "The '([^']+)' model is not supported when using Codex with a ChatGPT account");
  std::string model;
  // A partial match, so the sentence is found even with other text around it.
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), kRefused, &model)) {
    return std::string(text);
  }
  auto feed = agentFeed();
  const AgentFeedEntry* e = feed->agent("codex");
  std::string recommended = e ? e->Recommended : "";
  std::string out = "Your ChatGPT plan can't use the model \"";
  out += model;
  out += "\" that this computer's Codex settings ask for. ";
  out += "In Vellumark Tessary, open Settings → Your AI → Model and enter a current one";
  // The example is left out when there is no recommendation or when it is the very model just
  // refused.
  if (!recommended.empty() && recommended != model) out += " (for example " + recommended + ")";
  out += ", or remove the model line from ~/.codex/config.toml.";
  return out;
}

// The message may itself be JSON: {"error":{"message":"m"}} is reduced to m. Text of another
// shape, or with an empty message, is used as it stands.
std::string codexMessage(std::string_view text) {
  if (auto parsed = base::parseJSON(text); parsed && parsed->is_object()) {
    if (const json* err = object(*parsed, "error")) {
      std::string m = str(*err, "message");
      if (!m.empty()) return codexPlainError(m);
    }
  }
  return codexPlainError(text);
}

CodexBrain::CodexBrain()
    : FixedBrain({"codex", "ChatGPT (Codex)", true, true, "", "", &core::Config::Codex, "codex"}) {}

Prepared CodexBrain::Prepare(const BuilderInfo& b, Build& build) const {
  Prepared p;
  MCPCommand c = mcpCommand(b, build);
  // The server finds the token in a file: an override on the command line
  // is there for every local user to read.
  auto file = writeTokenFile(b.token);
  if (!file) {
    p.error = base::errorf("could not write the hub token file: %v", file.error().message());
    return p;
  }
  // Set as soon as the file exists, so the returned value already knows how to remove it. The path
  // is copied because the local is gone by then.
  p.cleanup = [path = *file] { ::unlink(path.c_str()); };
  // Built afresh instead of copied from c.env: the table ends up on the command line, so only the
  // token file's path, the port and the scheme go in.
  std::map<std::string, std::string> env;
  env[kHubTokenFileEnv] = *file;
  for (const char* k : {"CORVANE_HUB_PORT", "CORVANE_HUB_SCHEME"}) {
    if (auto it = c.env.find(k); it != c.env.end()) env[k] = it->second;
  }
  std::string table = tomlTable(env, {kHubTokenFileEnv, "CORVANE_HUB_PORT", "CORVANE_HUB_SCHEME"});
  // The empty server table has to come before the mcp_servers.corvane keys, which add to it;
  // placed after them it would replace what they set. Nobody can answer an approval question
  // during the run, so the server's tools are approved beforehand and the general policy is to
  // never ask.
  const std::string overrides[] = {
      configOverride("mcp_servers", "{}"),
      configOverride("mcp_servers.corvane.command", tomlString(c.command)),
      configOverride("mcp_servers.corvane.args", base::toJSON(json(c.args))),
      configOverride("mcp_servers.corvane.env", table),
      configOverride("mcp_servers.corvane.default_tools_approval_mode", tomlString("approve")),
      configOverride("approval_policy", tomlString("never")),
      configOverride("web_search", tomlString("disabled")),
      configOverride("sandbox_mode", tomlString("read-only")),
  };
  // Each override needs a -c of its own.
  for (const auto& o : overrides) p.extra.insert(p.extra.end(), {"-c", o});
  for (const char* f : kDisabled) p.extra.insert(p.extra.end(), {"--disable", f});
  return p;
}

std::vector<std::string> CodexBrain::Args(const BuilderInfo& b, Build& build,
                                          const BuildRequest& req,
                                          const std::vector<std::string>& extra) const {
  std::vector<std::string> a;
  std::string session = build.SessionID();
  // Without a session id this starts a new thread; with one, `exec resume` continues the thread
  // whose id Parse stored earlier.
  if (session.empty()) {
    a = {"exec", "--json", "--skip-git-repo-check"};
  } else {
    a = {"exec", "resume", session, "--json", "--skip-git-repo-check"};
  }
  a.insert(a.end(), extra.begin(), extra.end());
  addModelArgs(*this, b, req, "-m", a);
  // The prompt is a positional argument and comes after the options, with the system text in front
  // of it, parted by a blank line.
  a.push_back(buildSystemText(req) + "\n\n" + req.Prompt);
  return a;
}

// True only for "turn.completed" and "turn.failed", which end the turn; other records return
// false, and lines that are no record are ignored.
bool CodexBrain::Parse(std::string_view line, Build& build) const {
  auto parsed = fields::record(line);
  if (!parsed) return false;
  const json& rec = *parsed;
  std::string type = str(rec, "type");
  // Both endings share these fields; what is passed in is merged on top, as the usage of a
  // completed turn is.
  auto done = [&build](json extra) {
    json d{{"type", "done"}, {"changed_plugins", build.changed()}, {"session_id", build.SessionID()}};
    d.update(extra);
    build.emit(std::move(d));
  };
  if (type == "thread.started") {
    std::string id = trimmed(rec, "thread_id");
    if (id.empty()) return false;
    build.setSessionID(id);
    build.emit(json{{"type", "session"}, {"session_id", id}});
    return false;
  }
  if (type == "item.completed" || type == "item.updated") {
    const json* item = object(rec, "item");
    if (!item) return false;
    if (isMessageItem(*item)) {
      // Takes the text from whichever of these fields has it, in this order.
      std::string t = text(*item, {"text", "message", "content"});
      if (!t.empty()) build.emit(json{{"type", "assistant"}, {"text", t}});
    } else if (str(*item, "type") == "error") {
      std::string m = trimmed(*item, "message");
      if (!m.empty()) build.emit(json{{"type", "error"}, {"message", cutBytes(m, kErrorText)}});
    }
    return false;
  }
  if (type == "error") {
    std::string m = trimmed(rec, "message");
    if (!m.empty()) {
      build.emit(json{{"type", "error"}, {"message", cutBytes(codexMessage(m), kErrorText)}});
    }
    // Not the end of the turn: "turn.failed" or "turn.completed" is what closes it.
    return false;
  }
  if (type == "turn.failed") {
    const json* err = object(rec, "error");
    std::string m = err ? trimmed(*err, "message") : "";
    // A failed turn is reported even when it gives no reason, and "done" still follows the error.
    m = m.empty() ? "the turn failed" : codexMessage(m);
    build.emit(json{{"type", "error"}, {"message", cutBytes(m, kErrorText)}});
    done(json::object());
    return true;
  }
  if (type == "turn.completed") {
    json usage = json::object();
    // Without a usage object the event carries an empty one. The cached count is renamed to the
    // key the other back-ends emit.
    if (const json* u = object(rec, "usage")) {
      usage = {{"input_tokens", copied(u, "input_tokens")},
               {"output_tokens", copied(u, "output_tokens")},
               {"cache_read_input_tokens", copied(u, "cached_input_tokens")}};
    }
    done(json{{"usage", usage}});
    return true;
  }
  return false;
}

std::vector<std::string> CodexBrain::OneShotArgs(const std::string& prompt,
                                                 const std::string& system,
                                                 const std::string& model) const {
  // A one-shot run has no build tools: the server table is emptied, the sandbox is read-only, and
  // --ephemeral keeps the session from being saved.
  std::vector<std::string> a = {"exec",
                                "--json",
                                "--skip-git-repo-check",
                                "--ephemeral",
                                "-c",
                                configOverride("approval_policy", tomlString("never")),
                                "-c",
                                configOverride("mcp_servers", "{}"),
                                "-c",
                                configOverride("web_search", tomlString("disabled")),
                                "--sandbox",
                                "read-only",
                                "--disable",
                                "shell_tool",
                                "--disable",
                                "browser_use",
                                "--disable",
                                "computer_use",
                                "--disable",
                                "apps"};
  if (!model.empty()) a.insert(a.end(), {"-m", model});
  // Must stay the last element, since OneShotStdinArgs and OneShotImageArgs both replace or move
  // it.
  a.push_back(withSystem(system, prompt));
  return a;
}

std::pair<std::vector<std::string>, std::string> CodexBrain::OneShotStdinArgs(
    const std::string& prompt, const std::string& system, const std::string& model) const {
  auto a = OneShotArgs("", "", model);
  // A dash in the prompt's place makes `codex exec` read it from standard input; the empty prompt
  // passed above only holds the position.
  a.back() = "-";
  return {std::move(a), withSystem(system, prompt)};
}

ImageRun CodexBrain::OneShotImageArgs(const std::string& prompt, const std::string& system,
                                      const std::string& model,
                                      const std::vector<std::string>& files,
                                      std::span<const Image>) const {
  ImageRun run;
  run.args = OneShotArgs(prompt, system, model);
  // The prompt is taken off the end so that the picture options can go before it.
  std::string text = std::move(run.args.back());
  run.args.pop_back();
  for (const auto& f : files) run.args.push_back("--image=" + f);
  // Ends the options, so what follows is read as the prompt even if it begins with a dash:
  // --image=a.png -- text.
  run.args.push_back("--");
  run.args.push_back(std::move(text));
  // Holds a pointer to this object, which therefore has to outlive the returned run.
  run.parse = [this](std::string_view out) { return OneShotParse(out); };
  return run;
}

// Reads the whole output before deciding. The last non-empty message is the answer and outranks
// any failure: "A", an error, then "B" gives "B" and true.
std::pair<std::string, bool> CodexBrain::OneShotParse(std::string_view out) const {
  std::optional<std::string> answer;
  std::string failure;
  for (const auto& line : base::split(out, "\n")) {
    if (base::trimSpace(line).empty()) continue;
    auto rec = fields::record(line);
    if (!rec) continue;
    if (const json* item = object(*rec, "item"); item && isMessageItem(*item)) {
      std::string t = text(*item, {"text", "message", "content"});
      if (!t.empty()) answer = std::move(t);
    }
    std::string type = str(*rec, "type");
    if (type == "error") {
      std::string m = trimmed(*rec, "message");
      if (!m.empty()) failure = codexMessage(m);
    } else if (type == "turn.failed") {
      const json* err = object(*rec, "error");
      std::string m = err ? trimmed(*err, "message") : "";
      if (!m.empty()) failure = codexMessage(m);
    }
  }
  // Without a message the last error text is returned as the reason, or an empty string if there
  // was none.
  if (answer) return {std::move(*answer), true};
  return {std::move(failure), false};
}

}  // namespace tessary::agents
